// SPDX-License-Identifier: MIT
// The system-threads library: many OS threads run Zarn code in each domain
// of the runtime, one at a time.
//
// Concepts
//   domain        one of the runtime's parallel contexts: its own state
//                 record (zarn_state), domain lock and backup thread.
//   master lock   per domain (st_masterlock); its holder is the one thread
//                 of the domain that runs Zarn code, and holds the domain
//                 lock with it.
//   thread record zarn_thread_struct, one per OS thread that runs or will
//                 run Zarn code; found through the key zarn_thread_key,
//                 and through self_cached, a thread-local that every
//                 store to the key updates with it.
//   ring          the circular list of a domain's records, entered through
//                 its table entry's active_thread.
//   slice         the twelve per-thread fields of the domain state. The
//                 state holds the active record's slice; every other
//                 record holds its own.
//   tick thread   per domain, started with the first thread creation or
//                 registration; each tick it asks the domain to switch,
//                 ending the holder's turn.
//   turn          a thread's time at the lock between two ticks: the tick
//                 interval (50 ms unless set otherwise), counted from the
//                 yield at the tick that began it, less what the thread
//                 owes for the time it held the lock past its turns' ends.
//   lot           with thread reuse on (a setting, off by default), the
//                 OS threads of ended Zarn threads, parked for a while;
//                 a creation hands its record to the newest of them, with
//                 one wake (none if it still spins), instead of making an
//                 OS thread.
//   statistics    per domain and per thread (zarn/thread_stats.h): its
//                 holdings, waits by kind, handoffs by cause, and time held
//                 with others waiting; changed by the holder alone, copied
//                 whole by anyone under a sequence count.
//
// Handoff protocol
//   - A thread releases the master lock with its slice left in the state:
//     entering a blocking section or yielding saves nothing.
//   - A thread takes the master lock, then switches to its own record: if
//     another record is active, it saves the state's slice into that
//     record and loads its own, which makes its record the active one. A
//     thread whose record is still the active one (no other thread took
//     the lock meanwhile) finds its slice loaded, and copies nothing.
//   - Release tells the backup thread that the domain leaves Zarn code only
//     when nobody waits; a yield hands over without telling it anything,
//     since the domain never leaves Zarn code.
//   - Every tick the tick thread sets requested_external_interrupt; the
//     interrupt hook consumes it with one compare-and-swap and yields if
//     somebody waits. With nobody waiting a tick costs one load.
//   - Turns are measured by the clock, not by the ticks' schedule: the
//     holding that follows a tick's yield publishes when its turn ends,
//     counted from that yield, and the tick thread sleeps until then; a
//     thread that yields at a tick later than its turn's end owes the
//     difference, which comes off its next turns. So a tick thread that
//     wakes late, sharing a CPU with the thread it must stop, costs that
//     thread, not the next one. A request that no holding is left to
//     answer (the lock was free, or its holding blocked first) is claimed
//     by the next holding as it takes the lock, as the start of a turn of
//     its own. Only ticks end and begin turns: handoffs of other causes
//     leave the turn as it is.
//   - In prompt-return mode (a setting, off by default) threads back from
//     blocking sections that find the lock held queue, each asleep on a
//     futex word of its own; the oldest asks the holder, through the
//     interrupt path that ticks use, to give it up once the holding has
//     lasted a minimum slice, counted from the holding's start where a
//     slow path stamped it (the master lock's holding_began_ns), at once
//     if it has lasted that long already. A holding that ends while they
//     queue opens a window in which those queued are granted the lock in
//     turn, ahead of threads waiting in yields, and after which the others
//     get theirs.
//     Each grant wakes at most the waiter granted and one behind it; a
//     give-up that finds a yielder spinning offers it the lock, which it
//     claims without the mutex, and a yielder's grant leaves the wakes of
//     those behind to whoever gives the lock up next. A
//     waiter's futex word is in a node of its OS thread's, from a pool
//     that is never freed, so that a wake made late still reaches memory
//     of ours; where the process may use one CPU, nothing spins. The
//     master lock's state table (st_pthreads.h) has the details.
//   - A thread ends by triggering its status, unlinking and freeing its
//     record (handing the slice to the next record if it was active) and
//     releasing the master lock as its very last step. A registered thread
//     whose OS thread ends without unregistering is unregistered then, by
//     the key's destructor; one that ends inside Zarn code, with its
//     master lock, ends the process.
//   - Each handoff sends events (zarn/thread_events.h) and passes a static
//     probe: started, ready, resumed, suspended, exited. With no hook
//     installed an event site is one relaxed load of event_mask.
//   - Each holding counts itself, a plain increment by the holder. A
//     taking that has to wait stamps the start on its slow path, and the
//     thread counts its wait once it holds the lock; a holder that gives
//     the lock up to waiters counts the handoff, and the time it held the
//     lock with others waiting, before it lets go. No fast path reads a
//     clock.
//   - With stall reports on (a setting, off by default), a tick's request
//     still pending the time set after it was made, with others waiting,
//     is a stall: the holder has reached no polling point since. The tick
//     thread reports that holding once, in one write to standard error,
//     with the holder's native stack (taken on the holder by a real-time
//     signal's handler, named by the tick thread), and as a stalled event;
//     the holding's end is one line more, by whoever sees it end first. It
//     reads only what slow paths publish (the holder's identity at each
//     switch to a record, the holding's start, the oldest wait's start),
//     so the holder pays nothing. Stalls has the details.
//   - With thread reuse on, an OS thread whose Zarn thread has ended parks
//     on the lot (if it holds fewer than its maximum, and has no signal
//     pending for it, which a new thread would not have) until a creation
//     hands it a record or its idle time is up. A reused OS thread starts
//     its Zarn thread as a new one would: the creator's signal mask and
//     name, a fresh record, descriptor and identifier; only its alternate
//     signal stack stays, installed and unused, from one Zarn thread to
//     the next. Domain stop, cleanup and process exit never wait for the
//     lot; a fork child has an empty one. An ending thread joins the lot
//     before it releases its master lock, so that the creation that
//     follows its joiner's return finds it there.
//   - Spins, where the process may use more than one CPU: the newest
//     parked thread, and a joiner whose thread has not ended, spin before
//     they sleep, for as long as such waits have lately taken (a spinner's
//     budget, grown as spins pay and shrunk as waits outlast them), and
//     one whose spin paid goes on to spin for the master lock, which the
//     thread it came from gives up at once. Where the process may use one
//     CPU nothing spins, and a creation that hands its record to a parked
//     thread defers its wake until it gives the master lock up: woken at
//     once, the thread would only take the creator's CPU to wait for it.
//
// What an ended registration leaves goes to the next registration or
// creation, on whatever thread, so that a fresh foreign thread allocates
// nothing as a rule: its record (kept_records), its event once its
// termination status is finalized (events of statuses are kept, and made
// ahead in batches for registrations), and, in the runtime, its Zarn stack
// and profiler state. Each is bounded, goes out as a new one, and a fork
// child keeps none.
//
// Settings come from the environment, once, at initialization, all of
// them or none (read_settings): ZARN_THREADS_TICK_MS,
// ZARN_THREADS_PROMPT_RETURN, ZARN_THREADS_MIN_SLICE_US, ZARN_THREADS_REUSE,
// ZARN_THREADS_REUSE_MAX, ZARN_THREADS_REUSE_IDLE_MS, ZARN_THREADS_STALL_MS.
//
// A signal stack belongs to the OS thread, not to the record: the runtime
// makes one per OS thread at its first zarn_init_signal_stack and hands it
// back at no cost after. A created thread frees it as it ends; a
// registered one keeps it from one registration to the next, and the
// runtime frees it when the OS thread ends, or in a fork child that does
// not have the thread.
//
// Polling points inside the library's own operations (heap allocations,
// blocking-section entries) may run a signal handler that raises, forks or
// enters a blocking section. Every such point therefore finds the state
// whole: a domain's first record is current and active before its
// descriptor is built, and Thread.self refuses to name it until then; a
// created thread's record is linked only after; a domain stop goes on
// whatever its joins raise; initialization looks again, after its polling
// points, that its domain still runs alone.
//
// Misuse is caught where it would otherwise corrupt state or hang. With
// the runtime's checks on (ZARN_RUNTIME_CHECKS), every primitive but a
// repeated initialization first checks that its caller runs Zarn code,
// holding its domain's lock, and ends the process naming the call if not:
// nothing can be raised outside Zarn code. Without the checks that costs
// nothing. In every build a join refuses a value that is no descriptor,
// and unregistration a call from Zarn code or from an event callback.
//
// Not done here: no fairness beyond what the condition variable gives (a
// thread that arrives at a free lock takes it before a woken waiter) and,
// in prompt-return mode, the returning threads' FIFO and precedence; no
// priorities; no broadcast on any handoff; no lock of the library's own
// around the ring: the master lock is the only guard; no spin where the
// process may use one CPU, nor by a parked thread other than the newest; no
// reuse of the records of created threads: only ended registrations'
// records are kept; no clock read where a holding begins or ends on a
// fast path, so a holding that blocks before it answers its tick owes
// nothing for its overrun, and one that began after its turn's due time,
// before a late tick asked, owes from that due time; no record of a
// holder's last polling point, so a stall counts from the tick's request
// that it leaves unanswered.
//
// Lock order
//   master lock (the holder's right to run)
//     master lock's mutex `lock` (inside a contended acquire or release,
//     and the handoff; an uncontended one takes no mutex)
//       the runtime's domain lock: taken by a thread that holds the master
//       lock, given up by one that still does (a prompt waiter granted the
//       lock while it spins, and a yielder that claims an offer, take it
//       without `lock`, as fast paths do)
//       the runtime's backup-thread mutex: a prompt waiter's request
//         interrupts the domain under `lock`
//     a termination status's event mutex: taken by a holder that triggers
//       its own status; a joiner gives its master lock up before taking it
//     the tick thread's join: a holder waits for it; the tick thread takes
//       no lock of the library's but event_hooks_lock, as a reader
//       delivering a stalled event, whose callbacks take none of the
//       library's, and waits for nothing but, a bounded time, a stalled
//       holder's signal handler. Naming a stalled holder's frames takes
//       the C library's own (the loader's, in `dladdr`; the allocator's,
//       in demangling), holding none of the library's
//   the list of events' mutex: a leaf, taken to link or unlink an event,
//     or to take or keep a spare one
//   the kept records' mutex (kept_records.lock): a leaf, taken by a holder
//     of a master lock that makes or ends a record
//   the lot's mutex (st_lot_lock): a leaf, taken by a creator that holds
//     its master lock, by an ending thread that joins the lot holding its
//     own, and by a parked thread that holds no lock
//   the prompt waiters' pool's mutex: a leaf, taken by a returning thread
//     before its master lock's mutex, and by an ending OS thread
//   event_hooks_lock: read by event deliveries, with or without a master
//     lock held, and by the tick thread; written by hook adds and removes,
//     which hold no lock of the library. Callbacks take none of the
//     library's locks, and a thread that delivers never writes it: its
//     adds and removes, from a callback or a signal handler, are refused.
//   The lock statistics take no lock: holders change them, under their
//   sequence count, which readers only read; their stretch of holding with
//   others waiting is guarded by the master lock's mutex `lock`.
//   Futex words are no locks: a prompt waiter's is changed under `lock`
//   (or by the waiter itself), and its wakes are made once `lock` is given
//   up, some by the next thread to give the master lock up or by a
//   spinning yielder, holding nothing; the tick thread's is bumped and
//   woken by a holder, holding nothing else of the library's but its
//   master lock; a stall capture's is changed by the tick thread and by a
//   signal handler on the holder, which takes no lock at all. The offer
//   word is claimed by one compare-and-swap, and held for no time.
//   In the fork child the domain lock is taken before the master lock is
//   made again. No thread takes a master lock while holding an event mutex.
#include <assert.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "st_posix.h"
#include "st_pthreads.h"
#include "zarn/domain.h"
#include "zarn/fail.h"
#include "zarn/io.h"
#include "zarn/memory.h"
#include "zarn/roots.h"
#include "zarn/thread_events.h"
#include "zarn/thread_stats.h"
#include "zarn/threads.h"
#include "zarn/values.h"
#include "zarn/zarn.hpp"

// ---- Data ----

// Lock statistics (zarn/thread_stats.h). Each set of figures has one
// writer at a time and is copied whole by any thread without a lock: a
// sequence count, odd while a change is under way, brackets each change,
// and a copy that finds it odd, or changed when the copy is done, is taken
// again. Each figure is an atomic, stored with release and loaded with
// acquire ordering, so that a copy that sees any store of a change also
// sees the count as that change made it odd. A few figures are changed
// outside the count, each alone: a copy takes them as they stand.
using stat_word = std::atomic<uint64_t>;

struct wait_stats {
  stat_word count, total_ns, longest_ns;
  stat_word buckets[ZARN_LOCK_WAIT_BUCKETS];
};

// A domain's, changed under seq by the holder of its master lock alone: a
// thread counts its wait once it holds the lock, a holder its handoff
// before it gives the lock up.
struct lock_stats {
  stat_word seq; // 0 until the domain id is first set up
  stat_word handoffs[ZARN_LOCK_HANDOFF_CAUSES];
  wait_stats waits[ZARN_LOCK_WAIT_KINDS];
  stat_word contended_ns;
  // Outside seq: a stall report counts itself here, on the tick thread.
  stat_word stall_reports;
  // Guarded by the master lock's mutex, and changed by waiters too: whether
  // the current holding has others waiting, as the last look under the
  // mutex found it (st_stats_look_locked), and since when.
  bool contended;
  uint64_t contended_since_ns;
};

// A thread's, in its record: changed by the thread itself, while it holds
// its domain's master lock; read by the thread, its signal handlers and
// holders of that lock.
struct thread_stats {
  stat_word seq;
  stat_word waits, wait_total_ns, wait_longest_ns;
};

// One record per OS thread of a domain that runs Zarn code or has been made
// to. Fields from current_stack on, but memprof and signal_stack, are the
// saved slice; they are meaningful only while the record is not active.
struct zarn_thread_struct {
  value descr;                     // the descriptor Zarn code sees
  struct zarn_thread_struct *next; // the ring, changed by the holder only
  struct zarn_thread_struct *prev;
  int domain_id;
  // Its holdings, counted by itself as each begins, outside stats.seq:
  // beside domain_id, which every taking of the lock reads anyway.
  stat_word holdings;
  struct stack_info *current_stack;
  struct c_stack_link *c_stack;
  struct zarn__roots_block *local_roots;
  int backtrace_pos; // the state's intnat, narrowed
  backtrace_slot *backtrace_buffer;
  value backtrace_last_exn;
  value *gc_regs;
  value *gc_regs_buckets;
  void *exn_handler;
  memprof_thread_t memprof;
  void *signal_stack; // the OS thread's (zarn_init_signal_stack); NULL for a domain's main thread
  intnat trap_sp_off;
  intnat trap_barrier_off;
  struct zarn_exception_context *external_raise;
  bool registered; // made by zarn_c_thread_register, and so undone only by its unregister
  intnat ident;    // the descriptor's identifier, for events; -1 until it is built
  // Whether its started event has been sent: only then is exited sent for
  // it. Written once, by the thread itself as it starts, which a created
  // thread does before it has the master lock; read by whoever sends its
  // exited, a fork child's repair included.
  std::atomic<bool> started;
  // How far its turns ran past the ticks they were due to end at, not yet
  // taken off its next ones: a late tick costs the thread that kept the
  // lock for it. The thread's own, written while it holds the lock.
  uint64_t turn_owed_ns;
  thread_stats stats;
  // Its OS thread's kernel id, for stall reports: written by that thread
  // before its record is first switched to, and by a fork child's repair.
  pid_t os_tid;
};

// The holder's native stack, taken on the holder by the stall signal's
// handler for its domain's tick thread (Stalls). word is seq << 2 | a
// state: idle -> asked (the tick thread, tid written first) -> writing
// (the handler on thread tid) -> answered (the handler) -> idle (the tick
// thread, once it has read the stack); asked -> idle when the tick thread
// gives up waiting, so that a late handler, whose seq or state no longer
// matches, writes nothing. The frames are written only while writing, by
// the handler, and read only once answered, by the tick thread.
constexpr int stall_frames_max = 64;
enum : uint32_t { capture_idle, capture_asked, capture_writing, capture_answered, capture_state_bits = 2 };
struct stall_capture {
  std::atomic<uint32_t> word;
  std::atomic<pid_t> tid;
  int depth;
  uintptr_t interrupted_pc; // where the signal found the thread, 0 if unknown
  void *pcs[stall_frames_max];
};

// Where spins do not pay, a creation that hands its record to a parked
// thread defers that thread's wake until the creator gives its master lock
// up: woken at once, the thread would take the creator's CPU only to wait
// for that lock. The giver makes the wakes, once it has given the lock up.
// A few at most: the wakes of further creations are made at once.
struct deferred_wakes {
  static constexpr int most = 8;
  int n;
  st_parked *parked[most];
};

// One entry per domain id. active_thread, the ring and the tick fields are
// changed only by the holder of the master lock, by the domain-initialize
// hook before other threads can reach the entry, or in a fork child.
struct zarn_thread_table {
  zarn_thread_t active_thread;
  // The domain's holdings, counted by each holder as its holding begins,
  // outside stats.seq: beside active_thread, which every taking reads.
  stat_word holdings;
  deferred_wakes wakes_at_give_up; // guarded by the master lock
  st_masterlock thread_lock;
  int tick_thread_running;
  st_thread_id tick_thread_id;
  atomic_uintnat tick_thread_stop; // written by the holder, read by the tick thread
  // Turns at the lock, which ticks end (zarn_thread_tick, end_turn).
  // turn_begins and turn_from_ns are guarded by the master lock;
  // turn_end_ns is written by the holder and read by the tick thread,
  // which sleeps on tick_word.
  bool turn_begins;                  // the next holding to switch to its record begins a turn
  uint64_t turn_from_ns;             // which counts from then: the tick's yield that ended the last, or a claim
  std::atomic<uint64_t> turn_end_ns; // when the current turn is due to end
  std::atomic<uint32_t> tick_word;   // bumped, and woken, when turn_end_ns changes or the tick is to stop
  // When the turn that the pending tick's request ends was due to end.
  // Written by the tick thread only while no request of its is pending,
  // so that it stays the pending request's until that is consumed; read
  // by the holder that consumes it.
  std::atomic<uint64_t> tick_due_ns;
  lock_stats stats; // the figures of thread_lock, which points here
  // Stalls. Who holds the lock, published by every switch to a record (a
  // slow path) and read by the tick thread, which reads no record: its
  // thread may free it meanwhile. A thread that takes the lock back with
  // its record still active is still the one published.
  std::atomic<intnat> holder_ident; // the descriptor's identifier, -1 for none
  std::atomic<pid_t> holder_tid;
  // The stall reported and not over yet: its holder's identifier, or -1.
  // Stored by the tick thread once its report is out, and taken, by an
  // exchange for -1, by whichever sees the stalled holding end first
  // (stall_over): the holder at the polling point that consumes its
  // request, the next holding as it claims the request, or the tick
  // thread itself. stall_since_ns, stored before it, is when the holding
  // began, or, where that is unknown (stall_since_known false), when its
  // request was made.
  std::atomic<intnat> stall_ident;
  std::atomic<uint64_t> stall_since_ns;
  std::atomic<bool> stall_since_known;
  stall_capture capture;
};

struct zarn_thread_tick_args {
  int domain_id;
  zarn_thread_table *entry; // the table never moves
};

ZARN_THREADS_EXPORT st_tlskey zarn_thread_key;

namespace {

// Written once by initialization, while one domain runs and before any hook
// is installed; read without synchronization afterwards.
zarn_thread_table *thread_table = nullptr;
uintnat thread_table_entries = 0;
// Set last by initialization; read by foreign-thread registration.
std::atomic<bool> threads_initialized{false};
// Shared by all domains: identifiers are never reused.
atomic_uintnat thread_next_id{0};
// The root-scanning hook installed before ours; written once at
// initialization, read by every scan.
scan_roots_hook prev_scan_roots_hook = nullptr;

// Settings, read from the environment by initialization, before any tick
// thread or domain lock exists; read without synchronization afterwards.
long tick_interval_msec = 50;
bool prompt_return = false;
uint64_t prompt_min_slice_ns = 1000000;
// Thread reuse, and its bounds: the threads the lot may hold at once, and
// how long each stays parked unused.
constexpr long reuse_max_parked_default = 64;
constexpr long reuse_idle_msec_default = 10000;
bool reuse_threads = false;
long reuse_max_parked = reuse_max_parked_default;
uint64_t reuse_idle_ns = (uint64_t)reuse_idle_msec_default * nanoseconds_per_millisecond;
// How long handoffs to the lot's newest thread, and the ends of the
// threads that joiners wait for, have lately taken: what their spins are
// given.
st_spinner lot_spinner, join_spinner;
// Joiners spinning now, for tests that count waits once no spin runs.
// Changed by each as its spin begins and ends.
std::atomic<long> joiners_spinning{0};
// How many prompt waiters grants keep awake and spinning at the queue's
// front, so that a wake-up's latency overlaps the handoffs ahead of it;
// and whether the process may use one CPU, where nothing spins. Both are
// read from the CPUs the process may use, once, with the settings.
int prompt_awake_max = 1;
bool one_cpu = false;
// How long a holder may keep a tick's request unanswered, with others
// waiting, before its stall is reported; 0 for never.
uint64_t stall_ns = 0;

// The calling thread's record, as the key holds it: read on every
// blocking section, where the key's lookup would cost a call. Set only
// with the key, by set_self_record.
thread_local zarn_thread_t self_cached = nullptr;
// The calling OS thread's kernel id, for stall reports: a system call to
// read, so read once per OS thread, which a reused or registering thread
// outlives; made anew in a fork child, whose thread has an id of its own.
thread_local pid_t self_tid_cached = 0;
pid_t self_tid()
{
  if (__builtin_expect(self_tid_cached == 0, 0)) self_tid_cached = gettid();
  return self_tid_cached;
}

zarn_thread_table &entry_of(int domain_id)
{
  assert((uintnat)domain_id < thread_table_entries);
  return thread_table[domain_id];
}
zarn_thread_table &calling_entry() { return entry_of(zarn_state->id); }
zarn_thread_t self_record() { return self_cached; }
// Whether a tick's request waits in the calling domain: one relaxed load
// of a word that the tick thread writes once per tick (Turns).
[[gnu::always_inline]] inline bool tick_request_pending()
{
  return zarn_state->requested_external_interrupt.load(std::memory_order_relaxed) != 0;
}
void set_self_record(zarn_thread_t th)
{
  st_tls_set(zarn_thread_key, th);
  self_cached = th;
}

// The paths that every blocking section, yield and tick takes start on a
// cache line of their own, so that what surrounds them in the library does
// not decide how many lines they take.
#define ZARN_HOT [[gnu::aligned(64)]]

// The holder of a domain's master lock holds its domain lock too.
void assert_master_lock_held() { assert(zarn_domain_lock_held()); }

// A thread of no domain (before the runtime starts, or a foreign thread
// that did not register) has nothing to raise into, as an exception needs
// a domain's state and heap: the process ends, naming the call.
[[noreturn, gnu::cold, gnu::noinline]] void fail_no_domain(const char *call)
{
  char msg[160];
  snprintf(msg, sizeof msg,
           "%s: called on a thread of no domain (the runtime is not started, or the thread is not registered)", call);
  zarn_fatal_error(msg);
}

// A thread of a domain that does not hold its domain's lock is outside
// Zarn code: a registered foreign thread before zarn_leave_blocking_section,
// any thread inside a blocking section, a thread bound to a domain that
// has no record. A primitive run there would read and allocate on a heap
// that the holder is using, and name the holder as itself. Nothing can be
// raised there either (a raise allocates): the process ends, naming the
// call.
[[noreturn, gnu::cold, gnu::noinline]] void fail_outside_zarn_code(const char *call)
{
  char msg[320];
  snprintf(msg, sizeof msg,
           "%s: called outside Zarn code, by a thread that does not hold the lock of domain %d: call it between "
           "zarn_leave_blocking_section and zarn_enter_blocking_section (a foreign thread, once registered)",
           call, zarn_state->id);
  zarn_fatal_error(msg);
}

// The precondition of every primitive but a repeated initialization: its
// caller runs Zarn code, and so holds its domain's lock. Checked with the
// runtime's checks on; without them this is nothing at all, no call and no
// load, so that the primitives are what they would be without it.
inline void check_runs_zarn_code(const char *call)
{
  if constexpr (ZARN_RUNTIME_CHECKS != 0) {
    if (zarn_state == nullptr) fail_no_domain(call);
    if (!zarn_domain_lock_held()) fail_outside_zarn_code(call);
  }
  (void)call;
}

// A primitive that needs the library set up, called before: Zarn code gets
// an exception naming the call instead of a crash on the missing table.
[[noreturn, gnu::cold, gnu::noinline]] void fail_uninitialized(const char *call)
{
  if (zarn_state == nullptr) fail_no_domain(call);
  check_runs_zarn_code(call);
  char msg[160];
  snprintf(msg, sizeof msg, "%s: the threads library is not initialized", call);
  zarn_failwith(msg);
}

// ---- Events ----

// Hooks live in a fixed array of slots, so that adding and removing one
// allocates nothing. A slot is in use while its mask is not 0: an add
// fills the slot and stores its mask last, a remove clears the mask, so
// that a fork child, which may copy the slots mid-change, finds each slot
// either whole or free.
struct event_hook_slot {
  std::atomic<unsigned> mask; // guarded by event_hooks_lock; read atomically by a fork child
  zarn_thread_event_callback callback;
  void *user;
  zarn_thread_event_hook id;
};

// Readers: every delivery of an event, for the length of its callbacks.
// Writers: adds and removes, so that a remove waits for the callbacks
// running. No other lock is taken under it, and callbacks take none of
// the library's.
st_rwlock event_hooks_lock;
event_hook_slot event_hooks[ZARN_THREAD_EVENT_HOOKS_MAX]; // guarded by event_hooks_lock
int event_hooks_used = 0;                                 // slots below it may be in use; likewise
zarn_thread_event_hook event_hooks_last_id = 0;           // likewise
// The kinds some hook wants: the one relaxed load of every event site.
// Written under the writer's lock.
std::atomic<unsigned> event_mask{0};

// Set while this thread delivers an event, from before it takes the
// hooks' lock as a reader until after it gives it up. A hook change made
// meanwhile on this thread, from a callback or from a signal handler that
// interrupts the delivery, would wait as a writer for its own reading:
// it is refused instead. Lock-free, so that a signal handler may read it.
thread_local std::atomic<bool> delivering_here{false};

// The hooks' lock failing leaves nothing sound to go on with: an event
// not delivered breaks the order the interface promises, and a lock left
// in an unknown state hangs the next change or delivery.
[[noreturn, gnu::cold, gnu::noinline]] void event_hooks_lock_failed(const char *call, const char *step, int err)
{
  char reason[128], msg[256];
  snprintf(msg, sizeof msg, "%s: failed to %s the event hooks' lock: %s", call, step,
           zarn_strerror(err, reason, sizeof reason));
  zarn_fatal_error(msg);
}

void begin_delivery()
{
  delivering_here.store(true);
  if (int rc = st_rwlock_read(&event_hooks_lock)) event_hooks_lock_failed("deliver_event", "take", rc);
}

void end_delivery()
{
  if (int rc = st_rwlock_unlock(&event_hooks_lock)) event_hooks_lock_failed("deliver_event", "release", rc);
  delivering_here.store(false);
}

void end_hook_change(const char *call)
{
  if (int rc = st_rwlock_unlock(&event_hooks_lock)) event_hooks_lock_failed(call, "release", rc);
}

// Unreferenced in a build with the event sites compiled out
// (ZARN_NO_THREAD_EVENTS), which keeps the hooks' interface all the same.
[[gnu::cold, gnu::noinline, maybe_unused]] void deliver_event(zarn_thread_event_kind kind, int domain_id, intnat ident,
                                                              int cause, uint64_t now, uint64_t held_ns = 0,
                                                              uintnat waiting = 0)
{
  // A thread whose descriptor is not built yet has not started: a
  // registering thread, or a domain's first thread being set up, handing
  // the lock over at a polling point of that step. Its handoffs are
  // nobody's to hear of; they pass the probes with thread -1.
  if (ident < 0) return;
  zarn_thread_event ev = {kind, domain_id, ident, cause, now, held_ns, waiting};
  begin_delivery();
  for (int i = 0; i < event_hooks_used; i++) {
    event_hook_slot &h = event_hooks[i];
    if (h.mask.load(std::memory_order_relaxed) & kind) h.callback(&ev, h.user);
  }
  end_delivery();
}

[[gnu::always_inline]] inline void thread_event(zarn_thread_event_kind kind, zarn_thread_t th, int cause)
{
#ifndef ZARN_NO_THREAD_EVENTS
  if (__builtin_expect((event_mask.load(std::memory_order_relaxed) & kind) != 0, 0))
    deliver_event(kind, th->domain_id, th->ident, cause, st_now_ns());
#else
  (void)kind, (void)th, (void)cause;
#endif
}

// Each event site is a probe and a hook event, with the same arguments.
[[gnu::always_inline]] inline void event_started(zarn_thread_t th)
{
  th->started.store(true, std::memory_order_relaxed);
  ST_PROBE2(started, th->domain_id, th->ident);
  thread_event(ZARN_THREAD_STARTED, th, 0);
}
[[gnu::always_inline]] inline void event_ready(zarn_thread_t th)
{
  ST_PROBE2(ready, th->domain_id, th->ident);
  thread_event(ZARN_THREAD_READY, th, 0);
}
[[gnu::always_inline]] inline void event_resumed(zarn_thread_t th)
{
  ST_PROBE2(resumed, th->domain_id, th->ident);
  thread_event(ZARN_THREAD_RESUMED, th, 0);
}
[[gnu::always_inline]] inline void event_suspended(zarn_thread_t th, zarn_thread_suspend_cause cause)
{
  ST_PROBE3(suspended, th->domain_id, th->ident, (int)cause);
  thread_event(ZARN_THREAD_SUSPENDED, th, cause);
}
// Only for a thread whose started event was sent: a created thread whose
// creator forks before it runs leaves the child without ever starting.
void event_exited(zarn_thread_t th, zarn_thread_exit_cause cause)
{
  if (!th->started.load(std::memory_order_relaxed)) return;
  ST_PROBE3(exited, th->domain_id, th->ident, (int)cause);
  thread_event(ZARN_THREAD_EXITED, th, cause);
}

// From the tick thread, which holds no lock of the library's: the holder
// named may still be stalled.
void event_stalled(int domain_id, intnat ident, uint64_t held_ns, uintnat waiting, uint64_t now)
{
  ST_PROBE4(stalled, domain_id, ident, held_ns, waiting);
#ifndef ZARN_NO_THREAD_EVENTS
  if (__builtin_expect((event_mask.load(std::memory_order_relaxed) & ZARN_THREAD_STALLED) != 0, 0))
    deliver_event(ZARN_THREAD_STALLED, domain_id, ident, 0, now, held_ns, waiting);
#else
  (void)domain_id, (void)ident, (void)held_ns, (void)waiting, (void)now;
#endif
}

void recompute_event_mask_locked()
{
  unsigned mask = 0;
  for (int i = 0; i < event_hooks_used; i++) mask |= event_hooks[i].mask.load(std::memory_order_relaxed);
  event_mask.store(mask, std::memory_order_relaxed);
}

// A fork child starts with its parent's hooks, and a lock that no thread
// of the child holds. Run for every fork, whoever makes it, before the
// runtime's own repair, which sends events.
void renew_event_hooks_in_child()
{
  st_rwlock_renew(&event_hooks_lock);
  recompute_event_mask_locked();
}

// ---- Master lock and the runtime ----

void claim_pending_tick();

// The master lock is just taken, the domain lock not yet: a tick's request
// already pending is claimed here, at the holding's very start, so that
// one made while the domain lock is being taken is this holding's to
// answer.
void st_bt_lock_acquire()
{
  if (__builtin_expect(tick_request_pending(), 0)) claim_pending_tick();
  zarn_bt_acquire_domain_lock_fast();
}

// The backup thread hears that the domain leaves Zarn code only when it
// does as a whole: the next holder, if any, is already waiting.
void st_bt_lock_release(bool other_threads_waiting) { zarn_bt_release_domain_lock_fast(other_threads_waiting); }

// A prompt waiter asks the holder to give the lock up at its next polling
// point, where the interrupt hook finds the lock asked; the waiter is
// bound to the holder's domain. The tick's own request is left alone, so
// that neither can swallow the other.
void st_request_handoff() { zarn_interrupt_self(); }

// Returns when the caller began to wait, or 0 if it took the lock at once.
uint64_t thread_lock_acquire(int dom_id) { return st_masterlock_acquire(&entry_of(dom_id).thread_lock); }

// Makes the wakes that creations deferred: by the holder, after it gave the
// lock up (from a copy taken before), or with the lock still held where
// the handed threads are to wait for it now.
void make_wakes(const deferred_wakes &w)
{
  for (int i = 0; i < w.n; i++) st_wake_handed(w.parked[i]);
}

[[gnu::noinline]] void release_and_wake(zarn_thread_table &e, zarn_thread_suspend_cause cause)
{
  deferred_wakes w = e.wakes_at_give_up;
  e.wakes_at_give_up.n = 0;
  st_masterlock_release(&e.thread_lock, cause);
  make_wakes(w);
}

void thread_lock_release(int dom_id, zarn_thread_suspend_cause cause)
{
  zarn_thread_table &e = entry_of(dom_id);
  if (__builtin_expect(e.wakes_at_give_up.n != 0, 0)) return release_and_wake(e, cause);
  st_masterlock_release(&e.thread_lock, cause);
}

// ---- Lock statistics ----

// A change by the one writer of figures under seq.
class stats_change {
 public:
  explicit stats_change(stat_word &seq) : seq_(seq), begun_(seq.load(std::memory_order_relaxed))
  {
    seq_.store(begun_ + 1, std::memory_order_relaxed);
  }
  ~stats_change() { seq_.store(begun_ + 2, std::memory_order_release); }
  stats_change(const stats_change &) = delete;
  stats_change &operator=(const stats_change &) = delete;

 private:
  stat_word &seq_;
  uint64_t begun_;
};

void stat_add(stat_word &w, uint64_t n) { w.store(w.load(std::memory_order_relaxed) + n, std::memory_order_release); }
void stat_raise(stat_word &w, uint64_t n)
{
  if (n > w.load(std::memory_order_relaxed)) w.store(n, std::memory_order_release);
}
uint64_t stat_get(const stat_word &w) { return w.load(std::memory_order_acquire); }
// A figure outside seq, bumped by its one writer: a plain increment.
[[gnu::always_inline]] inline void stat_bump(stat_word &w)
{
  w.store(w.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Tries before a copy gives up: the first spin, the others yield the CPU
// to a writer that may have been preempted mid-change. A change takes some
// tens of nanoseconds, so a copy that still fails after them all is one
// that a signal handler makes on the writer's own thread.
constexpr int stats_spin_tries = 16;
constexpr int stats_tries = 64;

// Copies figures under seq with copy, whole, in at most tries tries.
template <class F>
bool copy_whole(const stat_word &seq, int tries, F copy)
{
  for (int i = 0; i < tries; i++) {
    uint64_t begun = seq.load(std::memory_order_acquire);
    if ((begun & 1) == 0) {
      copy();
      if (seq.load(std::memory_order_relaxed) == begun) return true;
    }
    if (i < stats_spin_tries) st_cpu_relax();
    else (void)sched_yield();
  }
  return false;
}

int wait_bucket(uint64_t ns)
{
  int b = ns < 2 ? 0 : 63 - __builtin_clzll(ns);
  return std::min(b, ZARN_LOCK_WAIT_BUCKETS - 1);
}

uint64_t since_then(uint64_t then, uint64_t now) { return now > then ? now - then : 0; }

// A holding has others waiting from the first look under the mutex that
// finds it so: that of a waiter that finds the lock held, or that of the
// holding as it begins with waiters left; a give-up ends it. Looks that
// find the lock free, or held by a holder that nobody waits for, clear
// what an earlier look left, so that a holding taken on the fast path
// never inherits a stretch: between a woken waiter's uncounting and its
// counting again, when it finds the lock taken first, a holder may give
// the lock up and another take it, each on its fast path, and the
// stretch then runs on through those few nanoseconds.
void st_stats_look_locked(lock_stats *s, uintnat state)
{
  bool contended = (state & st_busy) != 0 && state >= st_one_waiter;
  if (contended == s->contended) return;
  s->contended = contended;
  if (contended) s->contended_since_ns = st_now_ns();
}

uint64_t st_stats_give_up_locked(lock_stats *s, int cause)
{
  uint64_t now = st_now_ns();
  {
    stats_change change(s->seq);
    // A cause of none only from the tests' own uses of a domain's lock.
    stat_add(s->handoffs[(unsigned)cause < ZARN_LOCK_HANDOFF_CAUSES ? cause : 0], 1);
    if (s->contended) stat_add(s->contended_ns, since_then(s->contended_since_ns, now));
  }
  s->contended = false;
  return now;
}

void reset_thread_stats(zarn_thread_t th)
{
  th->holdings.store(0, std::memory_order_relaxed);
  th->stats.seq.store(0, std::memory_order_relaxed);
  th->stats.waits.store(0, std::memory_order_relaxed);
  th->stats.wait_total_ns.store(0, std::memory_order_relaxed);
  th->stats.wait_longest_ns.store(0, std::memory_order_relaxed);
}

void count_thread_wait(zarn_thread_t th, uint64_t ns)
{
  stats_change change(th->stats.seq);
  stat_add(th->stats.waits, 1);
  stat_add(th->stats.wait_total_ns, ns);
  stat_raise(th->stats.wait_longest_ns, ns);
}

// By the thread that waited, once it holds the lock; th is null for a
// registration whose record is not made yet. Returns the wait's length.
[[gnu::noinline]] uint64_t count_wait(zarn_thread_table &e, zarn_thread_t th, zarn_lock_wait_kind kind, uint64_t since)
{
  uint64_t ns = since_then(since, st_now_ns());
  {
    stats_change change(e.stats.seq);
    wait_stats &w = e.stats.waits[kind];
    stat_add(w.count, 1);
    stat_add(w.total_ns, ns);
    stat_raise(w.longest_ns, ns);
    stat_add(w.buckets[wait_bucket(ns)], 1);
  }
  if (th != nullptr) count_thread_wait(th, ns);
  return ns;
}

// A holding began, for the caller, which has taken the lock: its count,
// and its wait if it began to wait at waited_since (0 if it took the lock
// at once). The fast paths' whole cost of the statistics is the two
// increments, which a build for the benchmarks alone leaves out
// (ZARN_NO_HOLDING_COUNTS) to measure them; the wait's figures are counted
// out of line.
[[gnu::always_inline]] inline uint64_t took_lock(zarn_thread_table &e, zarn_thread_t th, zarn_lock_wait_kind kind,
                                                 uint64_t waited_since)
{
#ifndef ZARN_NO_HOLDING_COUNTS
  stat_bump(e.holdings);
  if (th != nullptr) stat_bump(th->holdings);
#endif
  if (__builtin_expect(waited_since == 0, 1)) return 0;
  return count_wait(e, th, kind, waited_since);
}

// The figures of a domain set up on e, by its first thread, which holds
// its new lock with nobody waiting: they go on from those of an earlier
// domain with the same id, and exist from now on.
void begin_domain_stats(zarn_thread_table &e)
{
  e.stats.contended = false;
  if (e.stats.seq.load(std::memory_order_relaxed) == 0) e.stats.seq.store(2, std::memory_order_release);
  stat_bump(e.holdings);
}

// The caller's structure, of the size its size field says, gets as much
// of ours as it has room for, is told how much, and gets zeroes past it.
void hand_over(void *to, const void *ours, size_t ours_size)
{
  size_t room;
  memcpy(&room, to, sizeof room);
  size_t n = std::min(room, ours_size);
  memcpy(to, ours, n);
  memcpy(to, &n, sizeof n);
  if (room > n) memset(static_cast<char *>(to) + n, 0, room - n);
}

// A thread's figures, read by the thread itself or by a holder of its
// domain's lock: their writer never runs meanwhile, so a copy that finds
// a change under way is one a signal handler makes in the middle of it,
// and one try is all there is.
int copy_thread_stats(zarn_thread_t th, zarn_thread_lock_stats *stats)
{
  zarn_thread_lock_stats mine;
  memset(&mine, 0, sizeof mine);
  bool whole = copy_whole(th->stats.seq, 1, [&] {
    mine.holdings = th->holdings.load(std::memory_order_relaxed);
    mine.waits = stat_get(th->stats.waits);
    mine.wait_total_ns = stat_get(th->stats.wait_total_ns);
    mine.wait_longest_ns = stat_get(th->stats.wait_longest_ns);
  });
  if (!whole) return EAGAIN;
  mine.size = sizeof mine;
  mine.domain_id = th->domain_id;
  mine.thread_id = th->ident;
  hand_over(stats, &mine, sizeof mine);
  return 0;
}

void copy_waits(const wait_stats &from, zarn_lock_waits &to)
{
  to.count = stat_get(from.count);
  to.total_ns = stat_get(from.total_ns);
  to.longest_ns = stat_get(from.longest_ns);
  for (int i = 0; i < ZARN_LOCK_WAIT_BUCKETS; i++) to.buckets[i] = stat_get(from.buckets[i]);
}

// ---- Termination status and descriptors ----

st_event &threadstatus_event(value status) { return *static_cast<st_event *>(Data_custom_val(status)); }

// Nobody can reach the event any more: it is kept for a new status.
void zarn_threadstatus_finalize(value status) { st_event_retire(threadstatus_event(status)); }

int zarn_threadstatus_compare(value a, value b)
{
  uintnat p = (uintnat)threadstatus_event(a), q = (uintnat)threadstatus_event(b);
  return p == q ? 0 : p < q ? -1 : 1;
}

const custom_operations zarn_threadstatus_ops = {
    "_threadstatus", zarn_threadstatus_finalize, zarn_threadstatus_compare, nullptr, nullptr,
    nullptr,         nullptr,                    nullptr};

value zarn_threadstatus_new()
{
  st_event e = nullptr;
  zarn_check_error(st_event_create(&e), "Thread.create");
  value status;
  try {
    status = zarn_alloc_custom(&zarn_threadstatus_ops, sizeof(st_event), 0, 1);
  } catch (...) {
    // Nothing else owns the event yet.
    (void)st_event_destroy(e);
    throw;
  }
  threadstatus_event(status) = e;
  return status;
}

void zarn_threadstatus_terminate(value status) { (void)st_event_trigger(threadstatus_event(status)); }

// A thread whose wait the spin ended, in a stream of handoffs, goes on to
// spin for the master lock, which the thread it came from gives up at
// once: its creator as it joins, or the thread it joined as it ends.
// Bounded by the same budget, and the holding may be another thread's.
void spin_while_held(st_masterlock *m, const st_spinner &spinner)
{
  if (st_masterlock_busy(m)) (void)st_spin(spinner, st_now_ns(), [m] { return !st_masterlock_busy(m); });
}

// The status stays a root while the caller blocks, so that its event cannot
// be finalized under a waiting joiner. A joiner whose thread has not ended
// spins first, as joins have lately paid (join_spinner); one whose spin saw
// the end goes on to spin for the master lock, which the ending thread
// gives up right after, rather than sleep for it.
st_retcode zarn_threadstatus_wait(value status)
{
  zarn::roots roots(status);
  st_event e = threadstatus_event(status);
  st_masterlock *m = &calling_entry().thread_lock;
  zarn_enter_blocking_section();
  bool waits = !one_cpu && !st_event_triggered(e);
  uint64_t start = waits ? st_now_ns() : 0;
  bool spun = false;
  if (waits) {
    joiners_spinning.fetch_add(1, std::memory_order_relaxed);
    spun = st_spin(join_spinner, start, [e] { return st_event_triggered(e); });
    joiners_spinning.fetch_sub(1, std::memory_order_relaxed);
  }
  st_retcode rc = st_event_wait(e);
  if (waits) {
    uint64_t took = st_now_ns() - start;
    if (spun)
      st_spin_paid(join_spinner, took);
    else
      st_spin_slept(join_spinner, took);
  }
  if (spun) spin_while_held(m, join_spinner);
  zarn_leave_blocking_section();
  return rc;
}

// Called by a holder of its domain's master lock: it allocates.
value zarn_thread_new_descriptor(value clos)
{
  value status = Val_unit;
  zarn::roots roots(clos, status);
  status = zarn_threadstatus_new();
  // After the status: a failed status consumes no identifier.
  value ident = Val_long(thread_next_id.fetch_add(1));
  return zarn_alloc_3(0, ident, clos, status);
}

// ---- Slice switching ----

// th is the active record: the state holds its slice.
void save_runtime_state(zarn_thread_t th)
{
  assert_master_lock_held();
  assert(th == entry_of(zarn_state->id).active_thread);
  zarn_domain_state *s = zarn_state;
  th->current_stack = s->current_stack;
  th->c_stack = s->c_stack;
  th->gc_regs = s->gc_regs;
  th->gc_regs_buckets = s->gc_regs_buckets;
  th->exn_handler = s->exn_handler;
  th->local_roots = s->local_roots;
  th->backtrace_pos = (int)s->backtrace_pos;
  th->backtrace_buffer = s->backtrace_buffer;
  th->backtrace_last_exn = s->backtrace_last_exn;
  th->trap_sp_off = s->trap_sp_off;
  th->trap_barrier_off = s->trap_barrier_off;
  th->external_raise = s->external_raise;
}

// For the tick thread's stall reports: copies, since it may read no record.
void publish_holder(zarn_thread_table &e, zarn_thread_t th)
{
  e.holder_ident.store(th != nullptr ? th->ident : -1, std::memory_order_relaxed);
  e.holder_tid.store(th != nullptr ? th->os_tid : 0, std::memory_order_relaxed);
}

[[gnu::noinline]] void restore_runtime_state(zarn_thread_t th)
{
  assert_master_lock_held();
  zarn_domain_state *s = zarn_state;
  entry_of(s->id).active_thread = th;
  publish_holder(entry_of(s->id), th);
  s->current_stack = th->current_stack;
  s->c_stack = th->c_stack;
  s->gc_regs = th->gc_regs;
  s->gc_regs_buckets = th->gc_regs_buckets;
  s->exn_handler = th->exn_handler;
  s->local_roots = th->local_roots;
  s->backtrace_pos = th->backtrace_pos;
  s->backtrace_buffer = th->backtrace_buffer;
  zarn_modify_generational_global_root(&s->backtrace_last_exn, th->backtrace_last_exn);
  s->trap_sp_off = th->trap_sp_off;
  s->trap_barrier_off = th->trap_barrier_off;
  s->external_raise = th->external_raise;
  zarn_memprof_enter_thread(th->memprof);
}

void take_turn(zarn_thread_table &e, zarn_thread_t th);

// The caller has just taken the master lock, and th is its own record. Done
// before anything can poll: until then the collector would scan the
// previous active record's slice in the state, and th's in its record.
[[gnu::noinline]] void switch_to(zarn_thread_table &e, zarn_thread_t th)
{
  if (e.active_thread != nullptr) save_runtime_state(e.active_thread);
  restore_runtime_state(th);
  take_turn(e, th);
}

// The state of a domain whose last record has gone names no thread's
// stack, buffers or frames: they went with the record.
void clear_runtime_state()
{
  zarn_domain_state *s = zarn_state;
  s->current_stack = nullptr;
  s->c_stack = nullptr;
  s->gc_regs = nullptr;
  s->gc_regs_buckets = nullptr;
  s->exn_handler = nullptr;
  s->local_roots = nullptr;
  s->backtrace_pos = 0;
  s->backtrace_buffer = nullptr;
  zarn_modify_generational_global_root(&s->backtrace_last_exn, Val_unit);
  s->trap_sp_off = 0;
  s->trap_barrier_off = 0;
  s->external_raise = nullptr;
}

// A thread with no record holds its domain lock alone: a domain's first
// thread inside the domain-initialize hook, before the record exists, when
// the master lock could not be made and the exception's allocation runs a
// handler. No other thread of that domain exists to want the master lock.
ZARN_HOT void zarn_thread_enter_blocking_section()
{
  zarn_thread_t th = self_record();
  if (__builtin_expect(th == nullptr, 0)) return st_bt_lock_release(false);
  event_suspended(th, ZARN_SUSPENDED_BLOCKING_SECTION);
  thread_lock_release(th->domain_id, ZARN_SUSPENDED_BLOCKING_SECTION);
}

// A thread whose record is still the active one when it has the lock back
// saw no other thread of its domain take the lock meanwhile (each switches
// to its own record as it takes it): its slice is still the one loaded,
// the profiler still attributes to it, and the collector has kept its last
// exception and the state's in step.
ZARN_HOT void zarn_thread_leave_blocking_section()
{
  zarn_thread_t th = self_record();
  if (__builtin_expect(th == nullptr, 0)) return zarn_bt_acquire_domain_lock_fast();
  event_ready(th);
  zarn_thread_table &e = entry_of(th->domain_id);
  uint64_t waited_since = st_masterlock_acquire(&e.thread_lock, true);
  (void)took_lock(e, th, ZARN_LOCK_WAIT_RETURN, waited_since);
  if (e.active_thread != th) switch_to(e, th);
  event_resumed(th);
}

// ---- Records ----

// The records of ended registrations, kept for the next registration or
// creation, which takes one instead of allocating it: a fresh foreign
// thread's first registration would otherwise allocate on a CPU that last
// saw the allocator elsewhere. A kept record holds nothing: what it owned
// went back to the runtime, which keeps stacks and profiler states in the
// same way; one taken is filled as a new one is. Emptied in a fork child.
// The last one kept waits in a slot of its own, taken and filled with one
// exchange, so that a thread that registers again and again takes no lock
// for its record (its event still comes from the events' list).
constexpr int kept_records_max = 64;
struct kept_record_cache {
  std::atomic<zarn_thread_t> last{nullptr};
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER; // a leaf
  int n = 0;                                        // guarded by lock
  zarn_thread_t record[kept_records_max - 1];       // likewise, the others
};
kept_record_cache kept_records;

zarn_thread_t take_kept_record()
{
  if (zarn_thread_t th = kept_records.last.exchange(nullptr, std::memory_order_acquire)) return th;
  zarn_thread_t th = nullptr;
  pthread_mutex_lock(&kept_records.lock);
  if (kept_records.n > 0) th = kept_records.record[--kept_records.n];
  pthread_mutex_unlock(&kept_records.lock);
  return th;
}

zarn_thread_t zarn_thread_new_info()
{
  zarn_domain_state *domain_state = zarn_state;
  uintnat stack_wsize = zarn_get_init_stack_wsize();
  zarn_thread_t th = take_kept_record();
  if (th == nullptr) th = static_cast<zarn_thread_t>(zarn_stat_alloc_noexc(sizeof(zarn_thread_struct)));
  if (th == nullptr) return nullptr;
  th->descr = Val_unit;
  th->next = nullptr;
  th->prev = nullptr;
  th->domain_id = domain_state->id;
  th->signal_stack = nullptr;
  th->registered = false;
  th->ident = -1;
  th->started.store(false, std::memory_order_relaxed);
  th->turn_owed_ns = 0;
  reset_thread_stats(th);
  th->os_tid = 0;
  th->current_stack = zarn_alloc_main_stack(stack_wsize);
  if (th->current_stack == nullptr) {
    zarn_stat_free(th);
    return nullptr;
  }
  th->memprof = zarn_memprof_new_thread(domain_state);
  if (th->memprof == nullptr) {
    zarn_free_stack(th->current_stack);
    zarn_stat_free(th);
    return nullptr;
  }
  // Values that make a scan of the record harmless before its thread runs.
  th->c_stack = nullptr;
  th->local_roots = nullptr;
  th->backtrace_pos = 0;
  th->backtrace_buffer = nullptr;
  th->backtrace_last_exn = Val_unit;
  th->gc_regs = nullptr;
  th->gc_regs_buckets = nullptr;
  th->exn_handler = nullptr;
  th->trap_sp_off = 1;
  th->trap_barrier_off = 2;
  th->external_raise = nullptr;
  return th;
}

// Links a new record right after the active one, where root scanning sees
// it at once. A domain whose last record has gone (a fork child whose
// forking thread then ended) starts a ring again with it. The caller holds
// the calling domain's master lock.
void thread_link(zarn_thread_t th)
{
  assert_master_lock_held();
  zarn_thread_t active = calling_entry().active_thread;
  if (active == nullptr) {
    th->next = th;
    th->prev = th;
    return;
  }
  th->next = active->next;
  th->prev = active;
  active->next->prev = th;
  active->next = th;
}

zarn_thread_t thread_alloc_and_add()
{
  zarn_thread_t th = zarn_thread_new_info();
  if (th != nullptr) thread_link(th);
  return th;
}

} // namespace

namespace {

void free_what_the_record_owns(zarn_thread_t th)
{
  zarn_memprof_delete_thread(th->memprof);
  zarn_free_stack(th->current_stack);
  zarn_free_backtrace_buffer(th->backtrace_buffer);
  zarn_free_gc_regs_buckets(th->gc_regs_buckets);
}

// An ended registration's record, released as zarn_thread_free_info would,
// but kept while the cache has room.
void keep_record(zarn_thread_t th)
{
  free_what_the_record_owns(th);
  th = kept_records.last.exchange(th, std::memory_order_acq_rel);
  if (th == nullptr) return;
  pthread_mutex_lock(&kept_records.lock);
  bool kept = kept_records.n < kept_records_max - 1;
  if (kept) kept_records.record[kept_records.n++] = th;
  pthread_mutex_unlock(&kept_records.lock);
  if (!kept) zarn_stat_free(th);
}

// In a fork child, the only thread, whatever thread held the lock: the
// kept records go, as every other cache of the library does.
void drop_kept_records_in_child()
{
  kept_records.lock = PTHREAD_MUTEX_INITIALIZER;
  if (zarn_thread_t th = kept_records.last.exchange(nullptr)) zarn_stat_free(th);
  for (int i = 0; i < kept_records.n; i++) zarn_stat_free(kept_records.record[i]);
  kept_records.n = 0;
}

} // namespace

// Releases what the record owns; its caller deals with the ring.
void zarn_thread_free_info(zarn_thread_t th)
{
  free_what_the_record_owns(th);
  zarn_stat_free(th);
}

namespace {

std::exception_ptr domain_takedown();

// The identifier is published with the record if its thread holds the lock.
void set_descriptor(zarn_thread_t th, value descr)
{
  th->descr = descr;
  th->ident = Long_val(Thread_ident(descr));
  zarn_thread_table &e = entry_of(th->domain_id);
  if (e.active_thread == th) publish_holder(e, th);
}

// On the domain's first thread, before it enters a blocking section. The
// record is complete, current and active before the descriptor is built:
// that allocation is a polling point, where a handler may enter a blocking
// section (which saves into the record under the key), create threads
// (linked after the active record) or fork (whose child keeps the active
// record). Until the descriptor is stored, the record's descr is unit, as
// for every record being made. The thread is not started yet: its caller
// sends started once nothing can undo the set-up any more.
void set_up_domain()
{
  zarn_thread_table &e = calling_entry();
  e.tick_thread_stop.store(0);
  e.turn_begins = false;
  e.turn_end_ns.store(0, std::memory_order_relaxed);
  e.stall_ident.store(-1);
  e.thread_lock.prompt = prompt_return;
  e.thread_lock.min_slice_ns = prompt_min_slice_ns;
  e.thread_lock.awake_max = prompt_awake_max;
  e.thread_lock.one_cpu = one_cpu;
  e.thread_lock.stats = &e.stats;
  zarn_check_error(st_masterlock_init(&e.thread_lock), "zarn_thread_domain_initialize_hook");
  begin_domain_stats(e);
  zarn_thread_t th = static_cast<zarn_thread_t>(zarn_stat_alloc(sizeof(zarn_thread_struct)));
  th->descr = Val_unit;
  th->next = th;
  th->prev = th;
  th->domain_id = zarn_state->id;
  th->backtrace_last_exn = Val_unit;
  th->memprof = zarn_memprof_main_thread(zarn_state);
  th->signal_stack = nullptr;
  th->registered = false;
  th->ident = -1;
  th->started.store(false, std::memory_order_relaxed);
  th->turn_owed_ns = 0;
  reset_thread_stats(th);
  stat_bump(th->holdings);
  th->os_tid = self_tid();
  set_self_record(th);
  e.active_thread = th;
  publish_holder(e, th);
  zarn_memprof_enter_thread(th->memprof);
  try {
    set_descriptor(th, zarn_thread_new_descriptor(Val_unit));
  } catch (...) {
    // Undone as a stop undoes a domain, threads a handler made included;
    // the descriptor's exception is the one that leaves.
    std::exception_ptr failure = std::current_exception();
    (void)domain_takedown();
    std::rethrow_exception(failure);
  }
}

void zarn_thread_domain_initialize_hook()
{
  set_up_domain();
  event_started(self_record());
}

// ---- Root scanning ----

// Reports every record's descriptor and last exception, and the stack,
// local roots and register area of every record but the active one, whose
// slice is the one loaded in the domain state. The collector calls this for
// a domain only while that domain's lock is held, which keeps the ring
// still.
void zarn_thread_scan_roots(scanning_action action, scanning_action_flags fflags, void *fdata,
                            zarn_domain_state *domain_state)
{
  zarn_thread_t active = entry_of(domain_state->id).active_thread;
  if (active != nullptr) {
    zarn_thread_t th = active;
    do {
      action(fdata, th->descr, &th->descr);
      action(fdata, th->backtrace_last_exn, &th->backtrace_last_exn);
      if (th != active && th->current_stack != nullptr)
        zarn_do_local_roots(action, fflags, fdata, th->local_roots, th->current_stack, th->gc_regs);
      th = th->next;
    } while (th != active);
  }
  if (prev_scan_roots_hook != nullptr) prev_scan_roots_hook(action, fflags, fdata, domain_state);
}

// ---- Tick thread ----

uint64_t tick_interval_ns() { return (uint64_t)tick_interval_msec * nanoseconds_per_millisecond; }

// A request still pending when the next tick is due is asked again, and
// stays due when it first was: the holding it was made of has not answered
// yet, and owes from the turn's end on. Only the tick thread makes the
// request 1, so the due time it stores belongs to the request it then
// makes; holders only consume it. Returns whether it made a new request.
bool ask_for_switch(zarn_thread_table &e, zarn_domain_state *domain, uint64_t due)
{
  bool made = domain->requested_external_interrupt.load() == 0;
  if (made) {
    e.tick_due_ns.store(due, std::memory_order_relaxed);
    domain->requested_external_interrupt.store(1);
  }
  zarn_interrupt_self();
  return made;
}

// A wait that keeps failing would spin, asking for a switch at every
// pass once its due time has come: nothing sound is left to go on with.
[[noreturn, gnu::cold, gnu::noinline]] void tick_wait_failed(int err)
{
  char reason[128], msg[192];
  snprintf(msg, sizeof msg, "zarn_thread_tick: the tick thread's wait failed: %s",
           zarn_strerror(err, reason, sizeof reason));
  zarn_fatal_error(msg);
}

// ---- Stalls ----

// A holder stalls when it leaves its tick's request unanswered for
// stall_ns while others wait: it has reached no polling point since the
// request was made. The tick thread, which knows when it asked and sees
// whether the request is still pending, reports it; the holder's paths
// gain nothing. A pending request is the current holding's: a holding
// that begins with one pending claims it (claim_pending_tick), so the
// holding began before the request.
//
// A report is one write to standard error: who holds the lock, for how
// long, who waits and since when, and the holder's native stack, taken on
// the holder by stall_signal's handler. When the holding ends one more
// line says how long it lasted, written by whoever sees it end first, as
// the owner of stall_ident. The tick thread publishes the stall only once
// its report is out, and then looks at the request again: a holding that
// ended meanwhile, unseen by its ender, is ended by the tick thread. The
// ender consumed the request before it looks at stall_ident, the tick
// thread stored stall_ident before it looks at the request, both
// sequentially consistent: one of the two sees the other.

// A real-time signal, so that it is queued rather than merged with one
// the program sends, and none that the C library keeps for itself.
constexpr int stall_signal_above_rtmin = 5;
int stall_signal() { return SIGRTMIN + stall_signal_above_rtmin; }

// How long the tick thread waits for the holder's handler to answer, in
// slices of the kernel's own time: the wait is for a signal's delivery,
// which no clock of the library's measures.
constexpr int stall_answer_slices = 100;
constexpr uint64_t stall_answer_slice_ns = nanoseconds_per_millisecond;
constexpr uint64_t stall_answer_ms = stall_answer_slices * stall_answer_slice_ns / nanoseconds_per_millisecond;

constexpr uint32_t capture_state_mask = (1u << capture_state_bits) - 1;

uint32_t capture_word_of(uint32_t seq, uint32_t state) { return seq << capture_state_bits | state; }

// Where the signal found the thread, from its context; 0 where unknown.
uintptr_t interrupted_pc(const void *context)
{
  const ucontext_t *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
  return (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
  return (uintptr_t)uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

// On the holder, async-signal-safe: backtrace was called once at
// initialization, so that its first call's loading of the unwinder is
// done outside any handler. A signal not asked of this thread (a late
// one, or one whose id the kernel has reused since) finds the word or
// the tid changed and writes nothing. A holder that has answered its
// request since it was asked has left the stall: its stack would show
// wherever it went next, so it answers with none (depth -1).
void stall_signal_handler(int, siginfo_t *, void *context)
{
  int saved_errno = errno;
  zarn_domain_state *s = zarn_state;
  if (s != nullptr && thread_table != nullptr && (uintnat)s->id < thread_table_entries) {
    stall_capture &c = thread_table[s->id].capture;
    uint32_t w = c.word.load(std::memory_order_acquire);
    uint32_t seq = w >> capture_state_bits;
    if ((w & capture_state_mask) == capture_asked && c.tid.load(std::memory_order_relaxed) == gettid() &&
        c.word.compare_exchange_strong(w, capture_word_of(seq, capture_writing), std::memory_order_acquire,
                                       std::memory_order_relaxed)) { // asked -> writing
      c.interrupted_pc = interrupted_pc(context);
      c.depth = s->requested_external_interrupt.load() != 0 ? backtrace(c.pcs, stall_frames_max) : -1;
      c.word.store(capture_word_of(seq, capture_answered), std::memory_order_release); // writing -> answered
      st_futex_wake(&c.word);
    }
  }
  errno = saved_errno;
}

// Once per process, by initialization with stall reports on.
void install_stall_handler()
{
  static bool installed = false;
  if (installed) return;
  void *warm[1];
  (void)backtrace(warm, 1);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = stall_signal_handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(stall_signal(), &sa, nullptr);
  installed = true;
}

// The holder's frames, asked of thread tid by the signal and waited for:
// the number of frames, or 0 with why in *why.
int take_stack(stall_capture &c, pid_t tid, void **pcs, uintptr_t *pc, const char **why)
{
  uint32_t w = c.word.load(std::memory_order_acquire);
  if ((w & capture_state_mask) == capture_writing) {
    *why = "the handler of an earlier report still runs";
    return 0;
  }
  uint32_t seq = (w >> capture_state_bits) + 1, asked = capture_word_of(seq, capture_asked);
  c.tid.store(tid, std::memory_order_relaxed);
  c.word.store(asked, std::memory_order_release); // idle or answered -> asked
  if (tgkill(getpid(), tid, stall_signal()) != 0) {
    c.word.store(capture_word_of(seq, capture_idle), std::memory_order_relaxed); // asked -> idle
    *why = "its thread could not be sent the signal";
    return 0;
  }
  for (int i = 0; i < stall_answer_slices; i++) {
    w = c.word.load(std::memory_order_acquire);
    if ((w & capture_state_mask) == capture_answered) break;
    (void)st_futex_wait_for_ns(&c.word, w, stall_answer_slice_ns);
  }
  w = asked;
  if (c.word.compare_exchange_strong(w, capture_word_of(seq, capture_idle), std::memory_order_acquire)) {
    *why = "it did not answer the signal: it blocks it, or the handler did not run in time";
    return 0;
  }
  if ((w & capture_state_mask) != capture_answered) {
    *why = "its handler did not finish in time";
    return 0;
  }
  if (c.depth < 0) {
    c.word.store(capture_word_of(seq, capture_idle), std::memory_order_relaxed); // answered -> idle
    *why = "its holding ended before the signal reached it";
    return 0;
  }
  int depth = std::min(c.depth, stall_frames_max);
  memcpy(pcs, c.pcs, (size_t)depth * sizeof(void *));
  *pc = c.interrupted_pc;
  c.word.store(capture_word_of(seq, capture_idle), std::memory_order_relaxed); // answered -> idle
  return depth;
}

size_t show_setting(const char *text, size_t length, char *out);
constexpr size_t shown_name_size = 4 * 16 + 1;

// The OS thread's name, as a message shows a text, or "?".
void thread_name_of(pid_t tid, char *out)
{
  char path[64], name[17];
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", (int)tid);
  ssize_t n = -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = read(fd, name, sizeof name - 1);
    (void)close(fd);
  }
  if (n > 0 && name[n - 1] == '\n') n--;
  if (n <= 0) {
    snprintf(out, shown_name_size, "?");
    return;
  }
  (void)show_setting(name, (size_t)n, out);
}

// A report's text, bounded: what does not fit is cut, and the text still
// ends with a newline.
constexpr size_t stall_report_max = 16384;
struct report_text {
  char buf[stall_report_max];
  size_t n = 0;
  [[gnu::format(printf, 2, 3)]] void add(const char *format, ...)
  {
    va_list ap;
    va_start(ap, format);
    int k = vsnprintf(buf + n, sizeof buf - n, format, ap);
    va_end(ap);
    if (k > 0) n = std::min(n + (size_t)k, sizeof buf - 1);
  }
  // One write: the report reaches a terminal or a log whole, between the
  // lines of other writers.
  void write_out()
  {
    if (n > 0 && buf[n - 1] != '\n') buf[n - 1] = '\n';
    for (size_t done = 0; done < n;) {
      ssize_t k = write(STDERR_FILENO, buf + done, n - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return;
      done += (size_t)k;
    }
  }
};

// A length in milliseconds, to a tenth.
struct ms_text {
  char s[32];
  explicit ms_text(uint64_t ns)
  {
    uint64_t tenths = ns / (nanoseconds_per_millisecond / 10);
    snprintf(s, sizeof s, "%llu.%llu ms", (unsigned long long)(tenths / 10), (unsigned long long)(tenths % 10));
  }
};

const char *plural(uintnat n, const char *one, const char *many) { return n == 1 ? one : many; }

// A frame as the dynamic symbol tables name it. A return address is looked
// up one byte back, inside the call it returns from; the frame the signal
// interrupted is at its own address.
void add_frame(report_text &t, int i, void *pc, bool exact)
{
  uintptr_t at = (uintptr_t)pc - (exact ? 0 : 1);
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(at), &info) == 0 || info.dli_fname == nullptr) {
    t.add("    #%d %p\n", i, pc);
    return;
  }
  if (info.dli_sname == nullptr) {
    t.add("    #%d %p (%s+0x%lx)\n", i, pc, info.dli_fname, (unsigned long)((uintptr_t)pc - (uintptr_t)info.dli_fbase));
    return;
  }
  int status = -1;
  char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  t.add("    #%d %p %.200s+0x%lx (%s)\n", i, pc, status == 0 ? demangled : info.dli_sname,
        (unsigned long)((uintptr_t)pc - (uintptr_t)info.dli_saddr), info.dli_fname);
  free(demangled);
}

// Where the frames of the holder's own stack begin: at the frame the
// signal interrupted, or, where a sanitizer ran the handler later from a
// call of its own, which the context does not name, after the handler's
// frame, the first in this library.
int first_frame_of_holder(void **pcs, int depth, uintptr_t pc)
{
  for (int i = 0; i < depth; i++)
    if ((uintptr_t)pcs[i] == pc) return i;
  Dl_info mine, info;
  if (dladdr(reinterpret_cast<void *>(&stall_signal_handler), &mine) == 0) return 0;
  for (int i = 0; i < depth; i++)
    if (dladdr(pcs[i], &info) != 0 && info.dli_fbase == mine.dli_fbase) return i + 1 < depth ? i + 1 : 0;
  return 0;
}

// The frames from the holder's own on: those before are the handler's.
void add_stack(report_text &t, intnat ident, pid_t tid, stall_capture &c)
{
  void *pcs[stall_frames_max];
  uintptr_t pc = 0;
  const char *why = nullptr;
  int depth = take_stack(c, tid, pcs, &pc, &why);
  if (depth == 0) {
    t.add("zarn_threads: no native stack of thread %ld could be taken: %s (signal %d, %llu ms)\n", (long)ident,
          why != nullptr ? why : "the unwinder found no frame", stall_signal(), (unsigned long long)stall_answer_ms);
    return;
  }
  int first = first_frame_of_holder(pcs, depth, pc);
  bool exact = (uintptr_t)pcs[first] == pc;
  t.add("zarn_threads: native stack of thread %ld:\n", (long)ident);
  for (int i = first; i < depth; i++) add_frame(t, i - first, pcs[i], i == first && exact);
}

// The end of a reported stall, by whichever sees it first; waited is how
// many threads waited as it ended.
[[gnu::cold, gnu::noinline]] void stall_over(zarn_thread_table &e, int domain_id, uint64_t now, uintnat waited)
{
  intnat ident = e.stall_ident.exchange(-1);
  if (ident < 0) return;
  uint64_t since = e.stall_since_ns.load();
  ms_text held(since_then(since, now));
  report_text t;
  t.add("zarn_threads: stall in domain %d over: thread %ld held the master lock for %s%s; %lu %s\n", domain_id,
        (long)ident, e.stall_since_known.load() ? "" : "at least ", held.s, (unsigned long)waited,
        plural(waited, "thread waited", "threads waited"));
  t.write_out();
}

// By a holder that has just consumed or claimed a tick's request, whose
// holding, or the one before, may be a reported stall.
inline void end_reported_stall(zarn_thread_table &e, int domain_id, uintnat waited)
{
  if (__builtin_expect(e.stall_ident.load() >= 0, 0)) stall_over(e, domain_id, st_now_ns(), waited);
}

// The report of the holding that left the request made at asked_ns
// unanswered until now. Returns false, reporting nothing, for a holding
// that began after the request: it is about to claim it.
[[gnu::cold, gnu::noinline]] bool report_stall(zarn_thread_table &e, int domain_id, zarn_domain_state *domain,
                                               uint64_t asked_ns, uint64_t now)
{
  st_masterlock *m = &e.thread_lock;
  uint64_t began = st_masterlock_holding_began_ns(m);
  if (began > asked_ns) return false;
  bool known = began != 0;
  uint64_t since = known ? began : asked_ns;
  intnat ident = e.holder_ident.load(std::memory_order_relaxed);
  pid_t tid = e.holder_tid.load(std::memory_order_relaxed);
  uintnat waiting = st_masterlock_waiters(m);
  uint64_t oldest = st_masterlock_oldest_wait_ns(m);
  char name[shown_name_size];
  thread_name_of(tid, name);
  ms_text held(now - since);
  report_text t;
  t.add("zarn_threads: stall in domain %d: thread %ld \"%s\" (kernel thread %d) has held the master lock for %s%s "
        "without reaching a polling point; %lu %s",
        domain_id, (long)ident, name, (int)tid, known ? "" : "at least ", held.s, (unsigned long)waiting,
        plural(waiting, "thread waits for it", "threads wait for it"));
  if (oldest != 0 && oldest <= now) t.add(", the oldest for %s", ms_text(now - oldest).s);
  t.add("\n");
  add_stack(t, ident, tid, e.capture);
  t.write_out();
  e.stats.stall_reports.fetch_add(1, std::memory_order_relaxed);
  event_stalled(domain_id, ident, now - since, waiting, now);
  if (ident < 0) return true;
  e.stall_since_ns.store(since);
  e.stall_since_known.store(known);
  e.stall_ident.store(ident);
  if (domain->requested_external_interrupt.load() == 0) stall_over(e, domain_id, st_now_ns(), st_masterlock_waiters(m));
  return true;
}

// When the tick thread must look again for the sake of the request it made
// last, at asked_ns (0 for none left to watch): at its stall's due time,
// while others wait; else at its next tick, as it does anyway. A request
// answered, or whose holding was reported, is no longer watched.
uint64_t watch_for_stall(zarn_thread_table &e, int domain_id, zarn_domain_state *domain, uint64_t &asked_ns,
                         uint64_t now)
{
  if (asked_ns == 0) return UINT64_MAX;
  if (domain->requested_external_interrupt.load() == 0) {
    asked_ns = 0;
    return UINT64_MAX;
  }
  st_masterlock *m = &e.thread_lock;
  if (st_masterlock_waiters(m) == 0 || !st_masterlock_busy(m)) return UINT64_MAX;
  uint64_t due = asked_ns + stall_ns;
  if (now < due) return due;
  if (report_stall(e, domain_id, domain, asked_ns, now)) asked_ns = 0;
  return UINT64_MAX;
}

// A tick ends a thread's turn at the lock. Each is due when the current
// turn ends: a turn that begins after a tick publishes its end
// (turn_end_ns), and the tick thread, woken for it, sleeps until then;
// otherwise a whole interval after its last request, however late that
// came, so that a late wake neither shortens the next turn nor makes a
// burst of ticks. A late tick still gives the thread that held the lock
// for it a longer turn: that thread pays it back from its next one
// (end_turn, begin_turn). With stall reports on, it also wakes when a
// request left pending, with others waiting, is due to be reported.
void *zarn_thread_tick(void *arg)
{
  zarn_thread_tick_args *args = static_cast<zarn_thread_tick_args *>(arg);
  int domain_id = args->domain_id;
  zarn_thread_table &e = *args->entry;
  zarn_stat_free(args);
  zarn_init_domain_self(domain_id);
  zarn_domain_state *domain = zarn_state;
  const uint64_t interval = tick_interval_ns();
  uint64_t due = st_now_ns() + interval, seen_end = e.turn_end_ns.load(std::memory_order_relaxed);
  uint64_t watched_ns = 0; // when the request the stall watch is on was made
  for (;;) {
    uint32_t word = e.tick_word.load(std::memory_order_acquire);
    if (e.tick_thread_stop.load() != 0) break;
    uint64_t now = st_now_ns(), end = e.turn_end_ns.load(std::memory_order_relaxed);
    if (end != seen_end) due = seen_end = end;
    if (now >= due) {
      if (ask_for_switch(e, domain, due)) watched_ns = now;
      due = now + interval;
    }
    uint64_t wake = due;
    if (stall_ns != 0) wake = std::min(wake, watch_for_stall(e, domain_id, domain, watched_ns, now));
    int rc = st_futex_wait(&e.tick_word, word, true, wake);
    if (rc != 0 && rc != EAGAIN && rc != EINTR && rc != ETIMEDOUT) tick_wait_failed(rc);
  }
  return nullptr;
}

// The tick thread wakes to look at its entry again.
void wake_tick_thread(zarn_thread_table &e)
{
  e.tick_word.fetch_add(1, std::memory_order_release);
  st_futex_wake(&e.tick_word);
}

// The tick thread runs with every signal blocked: it takes the creator's
// mask of the moment of creation and never changes it.
st_retcode create_tick_thread()
{
  assert_master_lock_held();
  int d = zarn_state->id;
  zarn_thread_table &e = entry_of(d);
  if (e.tick_thread_running) return 0;
  sigset_t mask, old_mask;
  sigfillset(&mask);
  (void)pthread_sigmask(SIG_BLOCK, &mask, &old_mask);
  zarn_thread_tick_args *args =
      static_cast<zarn_thread_tick_args *>(zarn_stat_alloc_noexc(sizeof(zarn_thread_tick_args)));
  if (args == nullptr) zarn_fatal_error("create_tick_thread: failed to allocate thread args");
  args->domain_id = d;
  args->entry = &e;
  st_retcode err = st_thread_create(&e.tick_thread_id, zarn_thread_tick, args);
  (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (err != 0) {
    zarn_stat_free(args);
    return err;
  }
  e.tick_thread_running = 1;
  return 0;
}

} // namespace

// The join keeps the master lock: the tick thread takes no lock, and,
// woken, does not wait out its sleep, so the wait is short whatever the
// interval.
value zarn_thread_cleanup(value)
{
  if (zarn_state == nullptr || thread_table == nullptr) fail_uninitialized("zarn_thread_cleanup");
  check_runs_zarn_code("zarn_thread_cleanup");
  assert_master_lock_held();
  zarn_thread_table &e = calling_entry();
  if (e.tick_thread_running) {
    e.tick_thread_stop.store(1);
    wake_tick_thread(e);
    st_thread_join(e.tick_thread_id);
    e.tick_thread_stop.store(0);
    e.tick_thread_running = 0;
  }
  return Val_unit;
}

namespace {

// ---- Yield ----

// Turns. A turn that a tick ended late ran past its due time by the
// tick's lateness and the holder's way to its polling point: the holder
// owes that much, and its next turns are the shorter for it, each by up to
// most of an interval, until it is paid back. The holding that comes next,
// whoever's it is, begins a turn, counted from the yield that ended the
// last one. A thread owes only for time it held the lock past its turn's
// end, so two requests are answered by nobody:
// - one still pending when a holding begins: it was made of no holding
//   left to answer it (the lock was free, or the holding ended in a
//   blocking section, whose release reads no clock to charge it by). The
//   new holding claims it as the start of a turn of its own, owing nothing
//   for the time before, and tells the tick thread when that turn ends;
// - one due before the current turn's end: the tick thread looked at the
//   turn's end just before a new turn published its own, and asked for the
//   turn that had just ended.
// Yields of other causes (an explicit yield, a request from a thread back
// from a blocking section) neither end nor begin a turn, so that frequent
// handoffs cannot hold the tick off.
constexpr uint64_t turn_floor_divisor = 4; // a turn lasts at least this part of the interval
constexpr uint64_t turn_debt_intervals = 8; // what a thread may owe at most

// By the holder that consumed a tick's request, due when the turn it asks
// to end was due to end: whether the request ends the current turn.
bool end_turn(zarn_thread_table &e, zarn_thread_t th, uint64_t due)
{
  if (due < e.turn_end_ns.load(std::memory_order_relaxed)) return false;
  uint64_t now = st_now_ns();
  if (now > due) th->turn_owed_ns = std::min(th->turn_owed_ns + (now - due), turn_debt_intervals * tick_interval_ns());
  e.turn_begins = true;
  e.turn_from_ns = now;
  return true;
}

// By the new holder: its turn, counted from `from`, less what it pays back
// of its debt, ends the tick thread's sleep at its end.
void begin_turn(zarn_thread_table &e, zarn_thread_t th, uint64_t from)
{
  uint64_t interval = tick_interval_ns();
  uint64_t paid = std::min(th->turn_owed_ns, interval - interval / turn_floor_divisor);
  th->turn_owed_ns -= paid;
  e.turn_begins = false;
  e.turn_end_ns.store(from + interval - paid, std::memory_order_relaxed);
  if (e.tick_thread_running) wake_tick_thread(e);
}

// A holding that begins with a tick's request pending claims it: its turn
// counts from now, which is read here, off the fast path. The holding's
// own record pays its debt from that turn, at once if it is the active
// one, else once it switches to its record (take_turn).
[[gnu::cold, gnu::noinline]] void claim_pending_tick()
{
  uintnat on = 1;
  if (!zarn_state->requested_external_interrupt.compare_exchange_strong(on, 0)) return;
  zarn_thread_table &e = calling_entry();
  // A stall reported of the holding before is over: the threads that
  // waited as it ended are those still waiting and this one, if it waited
  // (took the lock on a slow path).
  st_masterlock *m = &e.thread_lock;
  end_reported_stall(e, zarn_state->id, st_masterlock_waiters(m) + (st_masterlock_holding_began_ns(m) != 0 ? 1 : 0));
  uint64_t now = st_now_ns();
  zarn_thread_t th = self_record();
  if (th != nullptr && th == e.active_thread) return begin_turn(e, th, now);
  e.turn_begins = true;
  e.turn_from_ns = now;
}

// By a thread that has just taken the master lock and switched to its
// record.
void take_turn(zarn_thread_table &e, zarn_thread_t th)
{
  if (__builtin_expect(e.turn_begins, 0)) begin_turn(e, th, e.turn_from_ns);
}

// Out of line, so that the fast path below saves no registers. For a tick,
// due is its request's.
[[gnu::noinline]] void thread_yield_handoff(st_masterlock *m, zarn_thread_suspend_cause cause, uint64_t due)
{
  zarn_thread_t th = self_record();
  zarn_thread_table &e = entry_of(th->domain_id);
  end_reported_stall(e, th->domain_id, st_masterlock_waiters(m));
  if (cause == ZARN_SUSPENDED_TICK && !end_turn(e, th, due)) return;
  event_suspended(th, cause);
  event_ready(th);
  uint64_t gave_up_at = st_thread_yield(m, cause);
  if (__builtin_expect(tick_request_pending(), 0)) claim_pending_tick();
  if (gave_up_at != 0) (void)took_lock(e, th, ZARN_LOCK_WAIT_YIELD, gave_up_at);
  if (e.active_thread != th) switch_to(e, th);
  else take_turn(e, th);
  event_resumed(th);
  if (zarn_check_pending_signals()) zarn_set_action_pending(zarn_state);
}

// Threads handed records whose wakes wait for the lock's give-up are woken
// now, so that they wait for the lock, and may take it at this yield.
[[gnu::noinline]] void make_wakes_now(zarn_thread_table &e)
{
  make_wakes(e.wakes_at_give_up);
  e.wakes_at_give_up.n = 0;
}

// Nobody waits at most ticks: then a yield is this one load, and one more
// of the entry's first line, for deferred wakes. Only for a thread of an
// initialized library's domain.
void thread_yield(zarn_thread_suspend_cause cause, uint64_t due = 0)
{
  zarn_thread_table &e = thread_table[zarn_state->id];
  if (__builtin_expect(e.wakes_at_give_up.n != 0, 0)) make_wakes_now(e);
  st_masterlock *m = &e.thread_lock;
  if (st_masterlock_waiters(m) == 0) return;
  thread_yield_handoff(m, cause, due);
}

} // namespace

// The state and the table are loaded anyway, so testing them for a call
// before initialization, or on a thread of no domain, is all but free.
ZARN_HOT value zarn_thread_yield(value)
{
  if (__builtin_expect(zarn_state == nullptr || thread_table == nullptr, 0)) fail_uninitialized("zarn_thread_yield");
  check_runs_zarn_code("zarn_thread_yield");
  zarn_process_pending_actions_fast();
  thread_yield(ZARN_SUSPENDED_YIELD);
  return Val_unit;
}

// On the backup thread a tick's request stays for the next thread that
// runs Zarn code: only the holder can give the master lock away. A tick's
// due time is read once its request is seen and before it is consumed,
// while the tick thread leaves it alone. A prompt waiter's request is the
// lock's own, and names the holding it was made for; a tick consumed with
// it makes one yield.
ZARN_HOT void zarn_thread_interrupt_hook(void)
{
  if (zarn_bt_is_self()) return;
  zarn_thread_table &e = calling_entry();
  atomic_uintnat &request = zarn_state->requested_external_interrupt;
  bool tick = false;
  uint64_t due = 0;
  if (request.load() != 0) {
    due = e.tick_due_ns.load(std::memory_order_relaxed);
    uintnat is_on = 1;
    tick = request.compare_exchange_strong(is_on, 0);
  }
  st_masterlock *m = &e.thread_lock;
  if (__builtin_expect(st_masterlock_asked_at_poll(m), 0)) thread_yield(ZARN_SUSPENDED_PROMPT);
  else if (tick)
    thread_yield(ZARN_SUSPENDED_TICK, due);
}

// ---- Descriptors for Zarn code ----

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void fail_not_started(const char *call)
{
  char msg[128];
  snprintf(msg, sizeof msg, "%s: the calling thread is being set up and has no descriptor yet", call);
  zarn_failwith(msg);
}

// The calling domain's active thread, for a primitive that names it. A
// domain's first thread and a registering one run Zarn code at the polling
// points of their own descriptor's building, a signal handler's: until the
// descriptor is stored there is no thread to name.
zarn_thread_t active_thread_for(const char *call)
{
  if (zarn_state == nullptr || thread_table == nullptr || calling_entry().active_thread == nullptr)
    fail_uninitialized(call);
  check_runs_zarn_code(call);
  zarn_thread_t th = calling_entry().active_thread;
  if (!Is_block(th->descr)) fail_not_started(call);
  return th;
}

} // namespace

value zarn_thread_self(value) { return active_thread_for("zarn_thread_self")->descr; }

value zarn_thread_id(value descr)
{
  check_runs_zarn_code("zarn_thread_id");
  return Thread_ident(descr);
}

namespace {

// A block of tag 0 whose three fields end with a termination status: what
// a join reads as a descriptor, so that anything else is refused at the
// call instead of failing inside it, naming a runtime check.
bool is_descriptor(value v)
{
  if (v == 0 || !Is_block(v) || Tag_val(v) != 0 || Wosize_val(v) != 3) return false;
  value status = Thread_terminated(v);
  return status != 0 && Is_block(status) && Tag_val(status) == Custom_tag &&
         Custom_ops_val(status) == &zarn_threadstatus_ops;
}

} // namespace

// A thread that waits for its own end would wait for ever: refused, as a
// deadlock. Longer cycles are not looked for. A value that is not a
// descriptor is no thread to wait for: a program that passes one is
// broken, as one that applies a closure to a non-closure is, and ends.
value zarn_thread_join(value descr)
{
  if (zarn_state == nullptr || thread_table == nullptr) fail_uninitialized("zarn_thread_join");
  check_runs_zarn_code("zarn_thread_join");
  if (!is_descriptor(descr)) zarn_bad_value(descr, "zarn_thread_join: its argument is not a thread descriptor");
  zarn_thread_t self = self_record();
  if (self != nullptr && Is_block(self->descr) &&
      Thread_terminated(self->descr) == Thread_terminated(descr))
    zarn_check_error(EDEADLK, "Thread.join");
  st_retcode rc = zarn_threadstatus_wait(Thread_terminated(descr));
  zarn_check_error(rc, "Thread.join");
  return Val_unit;
}

namespace {

// ---- Thread creation, start and exit ----

void reset_active()
{
  calling_entry().active_thread = nullptr;
  publish_holder(calling_entry(), nullptr);
  zarn_thread_cleanup(Val_unit);
}

// On the calling domain's ring, by the holder of its master lock. An active
// record is freed only once its slice has been saved into it: it then owns
// what the state names. The slice is not saved anywhere else: the next
// record's is loaded over it, or, for the last record, the state is
// cleared.
// The record of a registration that got as far as its thread's start is
// kept for the next one (kept_records); one undone on its way is not.
void zarn_thread_remove_and_free(zarn_thread_t th)
{
  assert_master_lock_held();
  bool last = th->next == th;
  if (last) reset_active();
  else if (th == calling_entry().active_thread) restore_runtime_state(th->next);
  th->next->prev = th->prev;
  th->prev->next = th->next;
  if (th->registered && th->started.load(std::memory_order_relaxed))
    keep_record(th);
  else
    zarn_thread_free_info(th);
  if (last) clear_runtime_state();
}

// ---- OS threads and their reuse ----

// The OS thread of a created Zarn thread, in the frame of zarn_thread_start
// for as long as the OS thread lives: with reuse on, across every Zarn
// thread it is handed. Its own.
struct os_thread {
  st_parked spot;     // its place on the lot while parked
  bool spot_made;     // whether the spot's condition exists
  bool on_lot;        // its last Zarn thread's end put it on the lot
  void *signal_stack; // its alternate signal stack, kept while it is on the lot, to free as it ends
};
static_assert(offsetof(os_thread, spot) == 0, "a parked thread's spot is its OS thread");

// The calling thread's, for an OS thread made by zarn_thread_new; set by
// zarn_thread_start alone.
thread_local os_thread *self_os = nullptr;
// The OS threads made by zarn_thread_new that have not ended yet, parked
// or not; changed by each as it begins and, last of all, as it ends.
std::atomic<long> os_threads_alive{0};

void thread_init_current(zarn_thread_t th)
{
  th->os_tid = self_tid();
  set_self_record(th);
  switch_to(calling_entry(), th);
  th->signal_stack = zarn_init_signal_stack();
}

// Whether the OS thread of the created thread th, which ends, parks for the
// next Zarn thread: it joins the lot while it still holds its master lock,
// so that a creation that follows its joiner's return, the lock's next
// holding, finds it parked. A spot whose condition cannot be made parks
// nowhere: the OS thread ends as if the lot were full.
bool join_lot(zarn_thread_t th)
{
  if (!reuse_threads || th->registered || self_os == nullptr) return false;
  os_thread &os = *self_os;
  if (!os.spot_made) {
    if (st_parked_init(&os.spot) != 0) return false;
    os.spot_made = true;
  }
  return st_park_join(&os.spot, reuse_max_parked, reuse_idle_ns) == st_park_joined;
}

// The end of a thread's membership, for an exit and for an undone
// registration alike. Until the release, which comes last, no other thread
// of the domain can run, so nobody sees the ring or the slice half-changed,
// nor a signal stack that an ending thread has not freed yet. The signal
// stack belongs to the OS thread: one that parks keeps it for its next
// Zarn thread, and frees it if it ends unhanded; a registered thread keeps
// it for its next registration, and the runtime frees it as the OS thread
// ends; a created thread that does not park frees it now.
void thread_leave_domain(zarn_thread_t th)
{
  // Sent while the record is whole; only a started thread sends them.
  if (th->started.load(std::memory_order_relaxed)) {
    event_suspended(th, ZARN_SUSPENDED_END);
    event_exited(th, th->registered ? ZARN_EXITED_UNREGISTERED : ZARN_EXITED_END);
  }
  bool parks = join_lot(th);
  if (self_os != nullptr) {
    self_os->on_lot = parks;
    self_os->signal_stack = parks ? th->signal_stack : nullptr;
  }
  if (!parks && !th->registered) zarn_free_signal_stack(th->signal_stack);
  // The key first, as in a domain's takedown.
  set_self_record(nullptr);
  zarn_thread_remove_and_free(th);
  thread_lock_release(zarn_state->id, ZARN_SUSPENDED_END);
}

// The holder ends: its stack, buckets and buffer, saved first, go with its
// record; joiners woken by the trigger go on only after the release.
void thread_detach_from_runtime()
{
  zarn_thread_t th = self_record();
  save_runtime_state(th);
  zarn_threadstatus_terminate(Thread_terminated(th->descr));
  thread_leave_domain(th);
}

// One Zarn thread, on an OS thread made for it or handed it from the lot
// (while it spun, if spun).
void run_zarn_thread(zarn_thread_t th, bool spun)
{
  int dom = th->domain_id;
  // Bound first: taking the master lock takes the bound domain's lock too.
  zarn_init_domain_self(dom);
  // The record's identifier and domain were set before this thread was
  // made, and never change: readable without the lock.
  event_started(th);
  event_ready(th);
  if (spun) spin_while_held(&entry_of(dom).thread_lock, lot_spinner);
  uint64_t waited_since = thread_lock_acquire(dom);
  (void)took_lock(entry_of(dom), th, ZARN_LOCK_WAIT_START, waited_since);
  thread_init_current(th);
  event_resumed(th);
  value descr = calling_entry().active_thread->descr;
  value clos = Thread_start_closure(descr);
  zarn_modify(&Thread_start_closure(descr), Val_unit);
  // A closure that raises ends the thread like one that returns.
  (void)zarn_callback_exn(clos, Val_unit);
  thread_detach_from_runtime();
}

// The body of each OS thread that zarn_thread_new makes: the Zarn thread it
// was made for, then, with reuse on, every one it is handed while parked.
// As it ends it gives back what it kept, the signal stack, before its place
// in the lot's count: a lot found empty holds nothing.
void *zarn_thread_start(void *arg)
{
  os_threads_alive.fetch_add(1);
  os_thread os{};
  self_os = &os;
  void *work = arg;
  st_park_outcome parked = st_park_handed;
  bool spun = false;
  for (;;) {
    run_zarn_thread(static_cast<zarn_thread_t>(work), spun);
    if (!os.on_lot) break;
    parked = st_park_wait(&os.spot, !one_cpu ? &lot_spinner : nullptr, &work, &spun);
    if (parked != st_park_handed) break;
  }
  if (os.signal_stack != nullptr) zarn_free_signal_stack(os.signal_stack);
  if (os.spot_made) st_parked_destroy(&os.spot);
  self_os = nullptr;
  if (parked == st_park_expired) st_park_leave();
  os_threads_alive.fetch_sub(1);
  return nullptr;
}

// A parked OS thread when reuse is on and one is parked, else a new one.
// The thread handed th cannot end before st_unpark returns, as st_unpark
// requires: its Zarn thread first needs the master lock, which the caller
// holds until its creation returns.
st_retcode start_os_thread(zarn_thread_t th)
{
  assert_master_lock_held();
  if (reuse_threads) {
    deferred_wakes &w = calling_entry().wakes_at_give_up;
    bool defer = one_cpu && w.n < deferred_wakes::most;
    if (st_parked *p = st_unpark(th, defer)) {
      if (defer) w.parked[w.n++] = p;
      return 0;
    }
  }
  return st_thread_create(nullptr, zarn_thread_start, th);
}

} // namespace

// The record is made first and linked only once its descriptor is built:
// that allocation is the creation's one polling point, and a handler that
// forks there leaves the child a record of its own to link (the fork child
// releases every linked record but the active one), while one that raises
// leaves nothing in the ring to take out.
value zarn_thread_new(value clos)
{
  // Before the roots, which need the domain's state.
  if (zarn_state == nullptr || !threads_initialized.load()) fail_uninitialized("zarn_thread_new");
  check_runs_zarn_code("zarn_thread_new");
  zarn::roots roots(clos);
  // A thread that runs Zarn code with no record is the first thread of a
  // domain that was never set up (or is taken down): its entry has no
  // master lock and no ring to link into, and a thread made there would
  // load its slice over the creator's.
  if (self_record() == nullptr) zarn_failwith("zarn_thread_new: the calling domain is not set up for threads");
  if (zarn_debugger_in_use) zarn_fatal_error("zarndebug does not support multithreaded programs");
  zarn_check_error(create_tick_thread(), "Thread.create");
  zarn_thread_t th = zarn_thread_new_info();
  if (th == nullptr) zarn_raise_out_of_memory();
  try {
    set_descriptor(th, zarn_thread_new_descriptor(clos));
  } catch (...) {
    zarn_thread_free_info(th);
    throw;
  }
  // From here on nothing polls or gives the master lock up, so the new
  // thread cannot touch its record, or run, before this returns.
  thread_link(th);
  st_retcode err = start_os_thread(th);
  if (err != 0) {
    zarn_thread_remove_and_free(th);
    zarn_check_error(err, "Thread.create");
  }
  return th->descr;
}

// ---- Foreign threads ----

int zarn_c_thread_register(void)
{
  // The flag first: the key exists only once it is set.
  if (!threads_initialized.load()) return 0;
  if (st_tls_get(zarn_thread_key) != nullptr) return 0;
  // A created thread sends its started and ready events before its key is
  // set: registered from their callbacks, it would be bound to domain 0
  // and given a second record. Any delivery goes on with the thread it
  // was made for, whose record a registration would replace.
  if (self_os != nullptr || delivering_here.load()) return 0;
  // A thread that ends registered waits for the lock in the key's
  // destructor, after its C++ thread-locals are gone: it takes no prompt
  // waiter's node there that nobody would give back.
  st_own_prompt_waiter_watch_end();
  zarn_init_domain_self(0);
  // The tick fields and the ring belong to the holder. The holding and its
  // wait are the domain's at once, and the thread's once it has a record.
  uint64_t waited_since = thread_lock_acquire(0);
  uint64_t waited_ns = took_lock(entry_of(0), nullptr, ZARN_LOCK_WAIT_REGISTER, waited_since);
  if (create_tick_thread() != 0) {
    thread_lock_release(0, ZARN_SUSPENDED_END);
    return 0;
  }
  zarn_thread_t th = thread_alloc_and_add();
  if (th == nullptr) {
    thread_lock_release(0, ZARN_SUSPENDED_END);
    return 0;
  }
  stat_bump(th->holdings);
  if (waited_since != 0) count_thread_wait(th, waited_ns);
  thread_init_current(th);
  // Foreign code has no handler for an exception: a descriptor that cannot
  // be built undoes the registration instead.
  th->registered = true;
  value descr = zarn::protect([] { return zarn_thread_new_descriptor(Val_unit); });
  if (Is_exception_result(descr)) {
    save_runtime_state(th);
    thread_leave_domain(th);
    return 0;
  }
  set_descriptor(th, descr);
  event_started(th);
  st_events_make_ahead();
  zarn_enter_blocking_section_no_pending();
  return 1;
}

namespace {

// A callback runs inside a delivery, which goes on with the thread's record
// once the callback returns, and may hold the master lock that the
// unregistration would wait for: a thread that unregistered there would
// wait for ever, or leave the delivery with a freed record.
[[noreturn, gnu::cold, gnu::noinline]] void fail_unregister_in_callback()
{
  zarn_fatal_error("zarn_c_thread_unregister: called from an event callback, which must not unregister its thread: "
                   "unregister once the callback has returned");
}

// Registration leaves the thread outside Zarn code, and unregistration
// takes the lock back first: from Zarn code it would wait for the lock the
// thread holds, which the runtime's checks report as a leave without an
// enter, a call the program did not make.
[[noreturn, gnu::cold, gnu::noinline]] void fail_unregister_in_zarn_code()
{
  char msg[256];
  snprintf(msg, sizeof msg,
           "zarn_c_thread_unregister: called from Zarn code, holding the lock of domain %d: call "
           "zarn_enter_blocking_section first, as registration left the thread",
           zarn_state->id);
  zarn_fatal_error(msg);
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_ended_inside_zarn_code(zarn_thread_t th)
{
  char msg[256];
  snprintf(msg, sizeof msg,
           "thread %ld of domain %d ended inside Zarn code, holding the domain's master lock, which no other thread "
           "of the domain could then take: a thread must leave Zarn code before its OS thread ends",
           (long)th->ident, th->domain_id);
  zarn_fatal_error(msg);
}

// The key's destructor, for an OS thread that ends with a record: the C
// library calls it with the key's value already cleared (self_cached still
// names the record). A registered thread outside Zarn code, where the
// header asks a thread to unregister, is unregistered as its own call
// would: its status is triggered, its record and Zarn stack given back
// (kept for the next registration), and the runtime frees its signal stack
// after, its destructor letting this round go first. This waits for domain
// 0's master lock, as the call does. A registered or created thread that
// ends inside Zarn code would keep its domain's master lock for ever: the
// process ends, naming it. A domain's first thread is its domain's stop's
// to take down.
void thread_ends_with_record(void *arg)
{
  zarn_thread_t th = static_cast<zarn_thread_t>(arg);
  if (!th->registered && self_os == nullptr) return;
  if (zarn_domain_lock_held()) fail_ended_inside_zarn_code(th);
  if (!th->registered) return;
  zarn_leave_blocking_section();
  thread_detach_from_runtime();
}

} // namespace

int zarn_c_thread_unregister(void)
{
  if (delivering_here.load()) fail_unregister_in_callback();
  // Before initialization there is no key to read.
  if (!threads_initialized.load()) return 0;
  zarn_thread_t th = self_record();
  // Only what registration made: a created thread, or a domain's first
  // thread, would free the record it still runs on.
  if (th == nullptr || !th->registered) return 0;
  if (zarn_domain_lock_held()) fail_unregister_in_zarn_code();
  zarn_leave_blocking_section();
  thread_detach_from_runtime();
  return 1;
}

// ---- Initialization and domain stop ----

namespace {

void zarn_thread_domain_stop_hook();
void zarn_thread_reinitialize();

} // namespace

namespace {

// Whether text is a run of decimal digits, and its value, or hi + 1 for
// one above hi. Nothing else is a whole number here: not a sign, not a
// space on either side, not a base prefix.
bool parse_digits(const char *text, long hi, long *res)
{
  long v = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    long digit = *p - '0';
    v = v > (hi - digit) / 10 ? hi + 1 : v * 10 + digit;
  }
  *res = v;
  return true;
}

// How much of a refused value its message shows: at most this many bytes,
// cut back to a character's start; a longer one is cut, and the message
// says so. Each byte shown takes at most four characters of the message.
constexpr size_t setting_shown_max = 64;
constexpr size_t setting_shown_size = 4 * setting_shown_max + 1;

// The length of the UTF-8 character that p starts, of the n bytes there,
// or 0 if p starts none: a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, or a character cut short.
size_t utf8_length(const unsigned char *p, size_t n)
{
  if (p[0] < 0x80) return 1;
  size_t length = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : 2;
  // Lead bytes run from 0xc2 to 0xf4: 0xc0 and 0xc1 begin overlong forms
  // only, and those above 0xf4 code points past U+10FFFF.
  if (p[0] < 0xc2 || p[0] > 0xf4 || n < length) return 0;
  uint32_t code = p[0] & (0x7f >> length);
  for (size_t i = 1; i < length; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    code = code << 6 | (p[i] & 0x3f);
  }
  if (length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) return 0;
  if (length == 4 && (code < 0x10000 || code > 0x10ffff)) return 0;
  return length;
}

// A refused value as its message shows it, into out (setting_shown_size
// bytes): a message goes to a terminal or a log, where a byte that is not
// a printable character would break the line or the encoding. Printable
// ASCII and whole UTF-8 characters other than controls are shown as they
// are; a newline, tab or carriage return, the quote and the backslash are
// escaped as in C; every other byte, a control or no character's, is
// shown as \xNN. Returns how many bytes of text are shown.
size_t show_setting(const char *text, size_t length, char *out)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0, o = 0;
  while (i < length) {
    size_t n = utf8_length(p + i, length - i), bytes = n == 0 ? 1 : n;
    if (i + bytes > setting_shown_max) break;
    unsigned char c = p[i];
    const char *named = c == '\n'   ? "\\n"
                        : c == '\t' ? "\\t"
                        : c == '\r' ? "\\r"
                        : c == '"'  ? "\\\""
                        : c == '\\' ? "\\\\"
                                    : nullptr;
    bool control = c < 0x20 || c == 0x7f || (c == 0xc2 && n == 2 && p[i + 1] < 0xa0); // C0, DEL, C1
    if (named != nullptr) {
      memcpy(out + o, named, 2);
      o += 2;
    } else if (n == 0 || control) {
      for (size_t k = 0; k < bytes; k++) o += (size_t)snprintf(out + o, 5, "\\x%02x", p[i + k]);
    } else {
      memcpy(out + o, p + i, bytes);
      o += bytes;
    }
    i += bytes;
  }
  out[o] = '\0';
  return i;
}

// A setting from the environment: its default when unset or empty, else a
// run of digits whose value lies in [lo, hi], where lo >= 0, or
// initialization fails naming it. hi must be below the largest long.
long read_setting(const char *name, long lo, long hi, long fallback, const char *unit)
{
  assert(lo >= 0 && hi > lo && hi < LONG_MAX);
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  long v = 0;
  if (parse_digits(text, hi, &v) && v >= lo && v <= hi) return v;
  size_t length = strlen(text);
  char shown[setting_shown_size], cut[64] = "";
  size_t shown_bytes = show_setting(text, length, shown);
  if (shown_bytes < length) snprintf(cut, sizeof cut, " (its first %zu of %zu bytes)", shown_bytes, length);
  char msg[512];
  snprintf(msg, sizeof msg, "zarn_thread_initialize: %s is \"%s\"%s, not a whole number of %s from %ld to %ld", name,
           shown, cut, unit, lo, hi);
  zarn_failwith(msg);
}

constexpr long tick_msec_max = 1000;
constexpr long min_slice_usec_max = 10000000;
constexpr uint64_t nanoseconds_per_microsecond = 1000;
constexpr long reuse_max_parked_max = 100000;
constexpr long reuse_idle_msec_max = 3600000;
constexpr long stall_msec_max = 3600000;

// The CPUs the process may use, as its affinity says when it is read; one
// when it cannot be read, so that nothing spins.
int usable_cpus()
{
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

// Two awake at the queue's front, the head and the one after it, as each
// grant wakes two: measured beside 2 CPU-bound threads with 16 and 64
// returning threads, a deeper front of spinning waiters took CPUs from the
// threads being woken, and made them later. On fewer than four CPUs the
// head alone, and on one CPU nobody spins at all: a spinner there only
// takes the time of the thread it waits for.
int awake_waiters_for_cpus(int cpus) { return cpus >= 4 ? 2 : 1; }

// All or nothing: a bad value leaves every setting as it was.
void read_settings()
{
  long tick = read_setting("ZARN_THREADS_TICK_MS", 1, tick_msec_max, 50, "milliseconds");
  long prompt = read_setting("ZARN_THREADS_PROMPT_RETURN", 0, 1, 0, "(0 for off, 1 for on)");
  long slice = read_setting("ZARN_THREADS_MIN_SLICE_US", 0, min_slice_usec_max, 1000, "microseconds");
  long reuse = read_setting("ZARN_THREADS_REUSE", 0, 1, 0, "(0 for off, 1 for on)");
  long parked = read_setting("ZARN_THREADS_REUSE_MAX", 1, reuse_max_parked_max, reuse_max_parked_default, "threads");
  long idle = read_setting("ZARN_THREADS_REUSE_IDLE_MS", 1, reuse_idle_msec_max, reuse_idle_msec_default,
                           "milliseconds");
  long stall = read_setting("ZARN_THREADS_STALL_MS", 0, stall_msec_max, 0, "milliseconds");
  tick_interval_msec = tick;
  prompt_return = prompt != 0;
  prompt_min_slice_ns = (uint64_t)slice * nanoseconds_per_microsecond;
  reuse_threads = reuse != 0;
  reuse_max_parked = parked;
  reuse_idle_ns = (uint64_t)idle * nanoseconds_per_millisecond;
  stall_ns = (uint64_t)stall * nanoseconds_per_millisecond;
  int cpus = usable_cpus();
  prompt_awake_max = awake_waiters_for_cpus(cpus);
  one_cpu = cpus == 1;
}

// The table and the key, made together or not at all: a key that could not
// be made would leave every record stored under whatever key 0 names. A
// max_domains of 0 still runs one domain, which needs its entry.
void make_table_and_key()
{
  uintnat entries = zarn_params.max_domains > 0 ? zarn_params.max_domains : 1;
  zarn_thread_table *table =
      static_cast<zarn_thread_table *>(zarn_stat_calloc_noexc(entries, sizeof(zarn_thread_table)));
  if (table == nullptr) zarn_fatal_error("zarn_thread_initialize: failed to allocate thread table");
  st_retcode rc = st_tls_newkey(&zarn_thread_key, thread_ends_with_record);
  if (rc != 0) {
    zarn_stat_free(table);
    zarn_check_error(rc, "zarn_thread_initialize");
  }
  thread_table = table;
  thread_table_entries = entries;
}

[[noreturn]] void fail_several_domains()
{
  zarn_failwith("zarn_thread_initialize: cannot initialize Thread while several domains are running.");
}

} // namespace

// Steps, in an order that makes each safe:
// 0. the settings, which a bad value fails before anything is made;
// 1. the table and the key, which everything below reads;
// 2. the calling domain, so that the first blocking section after the hooks
//    finds its master lock held and its record active;
// 3. one domain still running: a signal handler at the polling points of
//    step 2 may have spawned another, which started with no hook to set it
//    up. The set-up is undone and the call fails as if that domain had
//    run from the start; from here on nothing polls;
// 4. the calling thread's started event, once nothing undoes its set-up;
// 5. the hooks, root scanning first;
// 6. the flag last, so that a foreign thread that sees it sees all above.
// A step that raises leaves the library uninitialized; a call whose domain
// setup raised leaves the table and key for the next call to use.
value zarn_thread_initialize(value)
{
  if (threads_initialized.load()) return Val_unit;
  if (zarn_state == nullptr) fail_no_domain("zarn_thread_initialize");
  check_runs_zarn_code("zarn_thread_initialize");
  if (zarn_num_domains_running.load() != 1) fail_several_domains();
  read_settings();
  if (stall_ns != 0) install_stall_handler();
  if (thread_table == nullptr) make_table_and_key();
  set_up_domain();
  if (zarn_num_domains_running.load() != 1) {
    // No join can raise: creation and registration wait for the flag, so
    // no other thread has joined the domain.
    (void)domain_takedown();
    fail_several_domains();
  }
  event_started(self_record());
  prev_scan_roots_hook = zarn_scan_roots_hook.exchange(zarn_thread_scan_roots);
  zarn_enter_blocking_section_hook = zarn_thread_enter_blocking_section;
  zarn_leave_blocking_section_hook = zarn_thread_leave_blocking_section;
  zarn_domain_external_interrupt_hook = zarn_thread_interrupt_hook;
  zarn_domain_initialize_hook = zarn_thread_domain_initialize_hook;
  zarn_domain_stop_hook = zarn_thread_domain_stop_hook;
  zarn_atfork_hook = zarn_thread_reinitialize;
  threads_initialized.store(true);
  return Val_unit;
}

namespace {

// Takes the calling domain's thread state down, on its first thread, which
// holds the master lock and is the active thread. Steps:
// 1. join every other thread; each join gives the lock up only inside its
//    blocking section, and an ending thread unlinks itself before releasing,
//    so the ring shrinks by one per join. A join may raise at its polling
//    point (a handler) or when its wait fails: the loop goes on regardless,
//    since a domain that retired with threads in its ring would hand them
//    to the next domain with its id;
// 2. wake those joining this thread, in any domain (once it has a
//    descriptor: the domain-initialize hook undoes a domain before that);
// 3. clear the active thread and stop the tick thread;
// 4. free this thread's record alone (its stack and buffers are the ones
//    loaded in the domain state, which the runtime releases) and clear the
//    key, which must not name it any more.
// Returns the first exception a join raised, for the caller to raise once
// the domain is down.
std::exception_ptr domain_takedown()
{
  zarn_thread_t self = self_record();
  std::exception_ptr first;
  while (self->next != self) {
    try {
      zarn_thread_join(self->next->descr);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (Is_block(self->descr)) zarn_threadstatus_terminate(Thread_terminated(self->descr));
  event_exited(self, ZARN_EXITED_DOMAIN_STOP);
  reset_active();
  // The key is cleared first: a signal handler that reads the thread's own
  // statistics must find no record, not a freed one.
  set_self_record(nullptr);
  zarn_stat_free(self);
  return first;
}

// A domain that stops while others run; the stop of the last one leaves
// everything as it is.
void zarn_thread_domain_stop_hook()
{
  if (zarn_num_domains_running.load() == 1) return;
  if (std::exception_ptr raised = domain_takedown()) std::rethrow_exception(raised);
}

// A thread that the child does not have will never trigger its own status:
// joins in the child must find it triggered, as for a thread that ended.
void mark_ended_in_child(value descr)
{
  if (Is_block(descr)) threadstatus_event(Thread_terminated(descr))->status.store(true, std::memory_order_relaxed);
}

// In the child of a fork, on the forking thread, which is the active thread
// of its domain and the only thread of the process. What is true here: the
// other records name threads that do not exist; the master lock, the domain
// lock, the channels' mutexes and the events behind termination statuses
// may be held, or waited on, by such threads; the domain's tick thread
// is gone though its entry still says it runs; the signal stacks of every
// vanished OS thread, with a record or without, are already freed by the
// runtime's fork; and the lock's statistics are whole, since only a
// holder, this thread, changes them, though a vanished waiter may have
// begun a stretch of holding with others waiting.
// Steps, each resetting rather than unlocking:
// 1. release the other records where they lie, marking their statuses
//    triggered;
// 2. close the ring on the active record;
// 3. forget the tick thread, so that the next creation or registration
//    starts one and a cleanup never joins it, and any stall it reported:
//    the child's holder is this thread, with its own kernel id; and forget
//    the statistics' stretch of holding with others waiting, which no
//    thread of the child began: the child's next one would count from a
//    vanished arrival;
// 4. take a fresh domain lock, before
// 5. making the master lock anew, held by this thread with no waiters;
// 6. make every open channel's mutex anew;
// 7. make every event's mutex and condition anew, whatever thread it
//    belongs to: an ended thread's status may still count a vanished
//    joiner, and its finalizer would wait for that joiner for ever; then
//    empty the library's caches, the kept events and records;
// 8. count this thread alone among the OS threads made for Zarn threads,
//    and none among the spinning joiners, and, with reuse on, empty the
//    lot, discarding the signal stacks its threads kept: a creation in the
//    child must make an OS thread, not hand its record to one that is not
//    there;
// 9. give the prompt waiters' nodes of the vanished threads back to their
//    pool, whose lock one of them may have held.
void zarn_thread_reinitialize()
{
  zarn_thread_table &e = calling_entry();
  self_tid_cached = gettid();
  if (zarn_thread_t active = e.active_thread) {
    for (zarn_thread_t th = active->next; th != active;) {
      zarn_thread_t next = th->next;
      event_exited(th, ZARN_EXITED_FORK_CHILD);
      mark_ended_in_child(th->descr);
      zarn_thread_free_info(th);
      th = next;
    }
    active->next = active;
    active->prev = active;
    active->os_tid = self_tid_cached;
  }
  publish_holder(e, e.active_thread);
  e.tick_thread_running = 0;
  e.turn_begins = false;
  e.stats.contended = false;
  e.stall_ident.store(-1);
  e.capture.word.store(capture_idle);
  zarn_reset_domain_lock();
  zarn_acquire_domain_lock();
  st_masterlock *m = &e.thread_lock;
  m->init = false;
  if (st_masterlock_init(m) != 0) zarn_fatal_error("Unix.fork: failed to reinitialize master lock");
  for (channel *chan = zarn_all_opened_channels; chan != nullptr; chan = chan->next)
    zarn_plat_mutex_reinit(&chan->mutex);
  st_events_renew_in_child();
  drop_kept_records_in_child();
  os_threads_alive.store(self_os != nullptr ? 1 : 0);
  joiners_spinning.store(0, std::memory_order_relaxed);
  // Deferred wakes name threads the child does not have; one owed to this
  // thread was its creator's, which the child does not have either. That
  // creator may even have been inside its signal of this thread's
  // condition, which is therefore made anew.
  e.wakes_at_give_up.n = 0;
  if (self_os != nullptr) {
    self_os->spot.wakes_owed.store(0, std::memory_order_relaxed);
    if (st_parked_init(&self_os->spot) != 0) zarn_fatal_error("Unix.fork: failed to reinitialize a park condition");
  }
  // The parked threads' signal stacks went with them: the runtime's fork
  // frees those of the threads the child does not have.
  if (reuse_threads) st_lot_forget_in_child();
  st_waiter_pool_renew_in_child();
}

} // namespace

// ---- Diagnostics ----

value zarn_thread_uncaught_exception(value exn)
{
  zarn_thread_t active = active_thread_for("zarn_thread_uncaught_exception");
  char *msg = zarn_format_exception(exn);
  fprintf(stderr, "Thread %d killed on uncaught exception %s\n", Int_val(Thread_ident(active->descr)), msg);
  zarn_stat_free(msg);
  if (zarn_state->backtrace_active) zarn_print_exception_backtrace();
  (void)fflush(stderr);
  return Val_unit;
}

value zarn_set_current_thread_name(value name)
{
  check_runs_zarn_code("zarn_set_current_thread_name");
  int ret = prctl(PR_SET_NAME, String_val(name));
  int err = errno;
  if (ret == -1 && zarn_runtime_warnings_active()) {
    char buf[1024];
    fprintf(stderr, "[zarn] error while setting thread name: %s\n", zarn_strerror(err, buf, sizeof buf));
    (void)fflush(stderr);
  }
  return Val_unit;
}

// ---- Event hooks ----

int zarn_thread_event_hook_add(unsigned mask, zarn_thread_event_callback callback, void *user,
                               zarn_thread_event_hook *hook)
{
  if (mask == 0 || (mask & ~ZARN_THREAD_ALL_EVENTS) != 0 || callback == nullptr || hook == nullptr)
    return EINVAL;
  if (delivering_here.load()) return EDEADLK;
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  (void)pthread_once(&once, [] { (void)pthread_atfork(nullptr, nullptr, renew_event_hooks_in_child); });
  if (int rc = st_rwlock_write(&event_hooks_lock)) return rc;
  int i = 0;
  while (i < ZARN_THREAD_EVENT_HOOKS_MAX && event_hooks[i].mask.load(std::memory_order_relaxed) != 0) i++;
  if (i == ZARN_THREAD_EVENT_HOOKS_MAX) {
    end_hook_change("zarn_thread_event_hook_add");
    return EAGAIN;
  }
  event_hook_slot &h = event_hooks[i];
  h.callback = callback;
  h.user = user;
  h.id = ++event_hooks_last_id;
  if (i >= event_hooks_used) event_hooks_used = i + 1;
  h.mask.store(mask, std::memory_order_release);
  recompute_event_mask_locked();
  *hook = h.id;
  end_hook_change("zarn_thread_event_hook_add");
  return 0;
}

// Taking the lock as a writer waits for every callback running: after the
// unlock no delivery can find the slot in use.
int zarn_thread_event_hook_remove(zarn_thread_event_hook hook)
{
  if (delivering_here.load()) return EDEADLK;
  if (int rc = st_rwlock_write(&event_hooks_lock)) return rc;
  int rc = EINVAL;
  for (int i = 0; i < event_hooks_used; i++) {
    event_hook_slot &h = event_hooks[i];
    if (h.mask.load(std::memory_order_relaxed) != 0 && h.id == hook) {
      h.mask.store(0, std::memory_order_release);
      recompute_event_mask_locked();
      rc = 0;
      break;
    }
  }
  end_hook_change("zarn_thread_event_hook_remove");
  return rc;
}

// ---- Lock statistics ----

int zarn_thread_domain_lock_stats(int domain_id, zarn_domain_lock_stats *stats)
{
  if (stats == nullptr || stats->size < sizeof stats->size || domain_id < 0) return EINVAL;
  // The flag first: the table exists only once it is set.
  if (!threads_initialized.load()) return ESRCH;
  if ((uintnat)domain_id >= thread_table_entries) return EINVAL;
  const zarn_thread_table &e = thread_table[domain_id];
  if (e.stats.seq.load(std::memory_order_acquire) == 0) return ESRCH;
  zarn_domain_lock_stats mine;
  memset(&mine, 0, sizeof mine);
  bool whole = copy_whole(e.stats.seq, stats_tries, [&] {
    mine.holdings = e.holdings.load(std::memory_order_relaxed);
    for (int c = 0; c < ZARN_LOCK_HANDOFF_CAUSES; c++) mine.handoffs[c] = stat_get(e.stats.handoffs[c]);
    for (int k = 0; k < ZARN_LOCK_WAIT_KINDS; k++) copy_waits(e.stats.waits[k], mine.waits[k]);
    mine.contended_ns = stat_get(e.stats.contended_ns);
    mine.stall_reports = e.stats.stall_reports.load(std::memory_order_relaxed);
  });
  if (!whole) return EAGAIN;
  mine.size = sizeof mine;
  hand_over(stats, &mine, sizeof mine);
  return 0;
}

int zarn_thread_self_lock_stats(zarn_thread_lock_stats *stats)
{
  if (stats == nullptr || stats->size < sizeof stats->size) return EINVAL;
  zarn_thread_t th = self_record();
  if (th == nullptr) return ESRCH;
  return copy_thread_stats(th, stats);
}

// The ring is the holder's: no record leaves it while the caller looks.
int zarn_thread_lock_stats_of(value descr, zarn_thread_lock_stats *stats)
{
  if (stats == nullptr || stats->size < sizeof stats->size) return EINVAL;
  if (zarn_state == nullptr || !threads_initialized.load()) return ESRCH;
  if (!zarn_domain_lock_held()) return EPERM;
  if (!is_descriptor(descr)) return EINVAL;
  zarn_thread_t active = calling_entry().active_thread;
  if (active == nullptr) return ESRCH;
  intnat ident = Long_val(Thread_ident(descr));
  zarn_thread_t th = active;
  while (th->ident != ident) {
    th = th->next;
    if (th == active) return ESRCH;
  }
  return copy_thread_stats(th, stats);
}
