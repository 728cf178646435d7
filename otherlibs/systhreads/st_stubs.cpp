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
//                 interval (50 ms unless set otherwise), measured from the
//                 tick that began it, less what the thread owes for turns
//                 that a late tick let run long.
//   lot           with thread reuse on (a setting, off by default), the
//                 OS threads of ended Zarn threads, parked for a while;
//                 a creation hands its record to the newest of them, with
//                 one wake (none if it still spins), instead of making an
//                 OS thread.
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
//     and the tick thread sleeps until then; a thread that yields at a tick
//     later than its turn's end owes the difference, which comes off its
//     next turns. So a tick thread that wakes late, sharing a CPU with the
//     thread it must stop, costs that thread, not the next one. Only ticks
//     end and begin turns: handoffs of other causes leave the turn as it is.
//   - In prompt-return mode (a setting, off by default) threads back from
//     blocking sections that find the lock held queue, each asleep on a
//     futex word of its own; the oldest asks the holder, through the
//     interrupt path that ticks use, to give it up once the holding has
//     lasted a minimum slice. A holding that ends while they queue opens a
//     window in which those queued are granted the lock in turn, ahead of
//     threads waiting in yields, and after which the others get theirs.
//     Each grant wakes at most the waiter granted and one behind it. The
//     master lock's state table (st_pthreads.h) has the details.
//
// Settings come from the environment, once, at initialization:
// ZARN_THREADS_TICK_MS, ZARN_THREADS_PROMPT_RETURN, ZARN_THREADS_MIN_SLICE_US,
// ZARN_THREADS_REUSE, ZARN_THREADS_REUSE_MAX, ZARN_THREADS_REUSE_IDLE_MS.
//   - A thread ends by triggering its status, unlinking and freeing its
//     record (handing the slice to the next record if it was active) and
//     releasing the master lock as its very last step. A registered thread
//     whose OS thread ends without unregistering is unregistered then, by
//     the key's destructor; one that ends inside Zarn code, with its
//     master lock, ends the process.
//   - Each handoff sends events (zarn/thread_events.h) and passes a static
//     probe: started, ready, resumed, suspended, exited. With no hook
//     installed an event site is one relaxed load of event_mask.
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
// Not done here: no fairness beyond what the condition variable gives (a
// thread that arrives at a free lock takes it before a woken waiter) and,
// in prompt-return mode, the returning threads' FIFO and precedence; no
// priorities; no broadcast on any handoff; no lock of the library's own
// around the ring: the master lock is the only guard; no spin where the
// process may use one CPU, nor by any but the newest parked thread; and no
// reuse of the records of created threads: only ended registrations'
// records are kept.
//
// Lock order
//   master lock (the holder's right to run)
//     master lock's mutex `lock` (inside a contended acquire or release,
//     and the handoff; an uncontended one takes no mutex)
//       the runtime's domain lock: taken by a thread that holds the master
//       lock, given up by one that still does (a prompt waiter granted the
//       lock while it spins takes it without `lock`, as fast paths do)
//       the runtime's backup-thread mutex: a prompt waiter's request
//         interrupts the domain under `lock`
//     a termination status's event mutex: taken by a holder that triggers
//       its own status; a joiner gives its master lock up before taking it
//     the tick thread's join: a holder waits for it; the tick thread takes
//       no lock at all
//   the list of events' mutex: a leaf, taken to link or unlink an event,
//     or to take or keep a spare one
//   the kept records' mutex (kept_records.lock): a leaf, taken by a holder
//     of a master lock that makes or ends a record
//   the lot's mutex (st_lot_lock): a leaf, taken by a creator that holds
//     its master lock, by an ending thread that joins the lot holding its
//     own, and by a parked thread that holds no lock
//   event_hooks_lock: read by event deliveries, with or without a master
//     lock held; written by hook adds and removes, which hold no lock of
//     the library. Callbacks take none of the library's locks, and a
//     thread that delivers never writes it: its adds and removes, from a
//     callback or a signal handler, are refused.
//   Futex words are no locks: a prompt waiter's is changed under `lock`
//   (or by the waiter itself), and its wakes are made once `lock` is given
//   up; the tick thread's is bumped and woken by a holder, holding
//   nothing else of the library's but its master lock.
//   In the fork child the domain lock is taken before the master lock is
//   made again. No thread takes a master lock while holding an event mutex.
#include <assert.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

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
#include "zarn/threads.h"
#include "zarn/values.h"
#include "zarn/zarn.hpp"

// ---- Data ----

// One record per OS thread of a domain that runs Zarn code or has been made
// to. Fields from current_stack on, but memprof and signal_stack, are the
// saved slice; they are meaningful only while the record is not active.
struct zarn_thread_struct {
  value descr;                     // the descriptor Zarn code sees
  struct zarn_thread_struct *next; // the ring, changed by the holder only
  struct zarn_thread_struct *prev;
  int domain_id;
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
  deferred_wakes wakes_at_give_up; // guarded by the master lock
  st_masterlock thread_lock;
  int tick_thread_running;
  st_thread_id tick_thread_id;
  atomic_uintnat tick_thread_stop; // written by the holder, read by the tick thread
  // Turns at the lock, which ticks end (zarn_thread_tick). turn_begins is
  // guarded by the master lock; turn_end_ns is written by the holder and
  // read by the tick thread, which sleeps on tick_word.
  bool turn_begins;                  // the next holding begins a turn: the last one ended at a tick
  std::atomic<uint64_t> turn_end_ns; // when the current turn is due to end
  std::atomic<uint32_t> tick_word;   // bumped, and woken, when turn_end_ns changes or the tick is to stop
  // Written by the tick thread as it asks for a switch, read by the holder
  // that yields at its request and the one that takes over: when the turn
  // was due to end, and when the tick asked.
  std::atomic<uint64_t> tick_due_ns;
  std::atomic<uint64_t> tick_asked_ns;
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
// Whether spins pay: not where the process may use one CPU, on which a
// spinner would hold off the very thread it waits for. Read at
// initialization.
bool spins_pay = false;
// How long handoffs to the lot's newest thread, and the ends of the
// threads that joiners wait for, have lately taken: what their spins are
// given.
st_spinner lot_spinner, join_spinner;
// Joiners spinning now, for tests that count waits once no spin runs.
// Changed by each as its spin begins and ends.
std::atomic<long> joiners_spinning{0};
// How many prompt waiters grants keep awake and spinning at the queue's
// front, so that a wake-up's latency overlaps the handoffs ahead of it.
int prompt_awake_max = 1;

// The calling thread's record, as the key holds it: read on every
// blocking section, where the key's lookup would cost a call. Set only
// with the key, by set_self_record.
thread_local zarn_thread_t self_cached = nullptr;

zarn_thread_table &entry_of(int domain_id)
{
  assert((uintnat)domain_id < thread_table_entries);
  return thread_table[domain_id];
}
zarn_thread_table &calling_entry() { return entry_of(zarn_state->id); }
zarn_thread_t self_record() { return self_cached; }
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

// A primitive that needs the library set up, called before: Zarn code gets
// an exception naming the call instead of a crash on the missing table. A
// thread of no domain (before the runtime starts, or a foreign thread that
// did not register) has nothing to raise into, as an exception needs a
// domain's state and heap: the process ends, naming the call.
[[noreturn, gnu::cold, gnu::noinline]] void fail_uninitialized(const char *call)
{
  char msg[160];
  if (zarn_state == nullptr) {
    snprintf(msg, sizeof msg,
             "%s: called on a thread of no domain (the runtime is not started, or the thread is not registered)",
             call);
    zarn_fatal_error(msg);
  }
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
                                                              int cause)
{
  // A thread whose descriptor is not built yet has not started: a
  // registering thread, or a domain's first thread being set up, handing
  // the lock over at a polling point of that step. Its handoffs are
  // nobody's to hear of; they pass the probes with thread -1.
  if (ident < 0) return;
  zarn_thread_event ev = {kind, domain_id, ident, cause, st_now_ns()};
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
    deliver_event(kind, th->domain_id, th->ident, cause);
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

void st_bt_lock_acquire() { zarn_bt_acquire_domain_lock_fast(); }

// The backup thread hears that the domain leaves Zarn code only when it
// does as a whole: the next holder, if any, is already waiting.
void st_bt_lock_release(bool other_threads_waiting) { zarn_bt_release_domain_lock_fast(other_threads_waiting); }

// A prompt waiter asks the holder to give the lock up at its next polling
// point, where the interrupt hook finds the lock asked; the waiter is
// bound to the holder's domain. The tick's own request is left alone, so
// that neither can swallow the other.
void st_request_handoff() { zarn_interrupt_self(); }

void thread_lock_acquire(int dom_id) { st_masterlock_acquire(&entry_of(dom_id).thread_lock); }

// Makes the wakes that creations deferred: by the holder, after it gave the
// lock up (from a copy taken before), or with the lock still held where
// the handed threads are to wait for it now.
void make_wakes(const deferred_wakes &w)
{
  for (int i = 0; i < w.n; i++) st_wake_handed(w.parked[i]);
}

[[gnu::noinline]] void release_and_wake(zarn_thread_table &e)
{
  deferred_wakes w = e.wakes_at_give_up;
  e.wakes_at_give_up.n = 0;
  st_masterlock_release(&e.thread_lock);
  make_wakes(w);
}

void thread_lock_release(int dom_id)
{
  zarn_thread_table &e = entry_of(dom_id);
  if (__builtin_expect(e.wakes_at_give_up.n != 0, 0)) return release_and_wake(e);
  st_masterlock_release(&e.thread_lock);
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
  bool waits = spins_pay && !st_event_triggered(e);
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

[[gnu::noinline]] void restore_runtime_state(zarn_thread_t th)
{
  assert_master_lock_held();
  zarn_domain_state *s = zarn_state;
  entry_of(s->id).active_thread = th;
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
  thread_lock_release(th->domain_id);
}

// A thread whose record is still the active one when it has the lock back
// saw no other thread of its domain take the lock meanwhile (each switches
// to its own record as it takes it): its slice is still the one loaded,
// the profiler still attributes to it, and the collector has kept its last
// exception and the state's in step.
ZARN_HOT void zarn_thread_leave_blocking_section()
{
  zarn_thread_t th = self_record();
  if (__builtin_expect(th == nullptr, 0)) return st_bt_lock_acquire();
  event_ready(th);
  zarn_thread_table &e = entry_of(th->domain_id);
  st_masterlock_acquire(&e.thread_lock, true);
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
// exchange, so that a thread that registers again and again takes no lock.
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

void set_descriptor(zarn_thread_t th, value descr)
{
  th->descr = descr;
  th->ident = Long_val(Thread_ident(descr));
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
  e.thread_lock.prompt = prompt_return;
  e.thread_lock.min_slice_ns = prompt_min_slice_ns;
  e.thread_lock.awake_max = prompt_awake_max;
  zarn_check_error(st_masterlock_init(&e.thread_lock), "zarn_thread_domain_initialize_hook");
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
  set_self_record(th);
  e.active_thread = th;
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

// A tick ends a thread's turn at the lock. Each is due when the current
// turn ends: a turn that begins after a tick publishes its end
// (turn_end_ns), and the tick thread, woken for it, sleeps until then;
// otherwise a whole interval after its last request, however late that
// came, so that a late wake neither shortens the next turn nor makes a
// burst of ticks. A late tick still gives the thread that held the lock
// for it a longer turn: that thread pays it back from its next one
// (end_turn, begin_turn).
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
  for (;;) {
    uint32_t word = e.tick_word.load(std::memory_order_acquire);
    if (e.tick_thread_stop.load() != 0) break;
    uint64_t now = st_now_ns(), end = e.turn_end_ns.load(std::memory_order_relaxed);
    if (end != seen_end) due = seen_end = end;
    if (now >= due) {
      e.tick_due_ns.store(due, std::memory_order_relaxed);
      e.tick_asked_ns.store(now, std::memory_order_relaxed);
      domain->requested_external_interrupt.store(1);
      zarn_interrupt_self();
      due = now + interval;
    }
    (void)st_futex_wait(&e.tick_word, word, true, due);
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
// whoever's it is, begins a turn. Yields of other causes (an explicit
// yield, a request from a thread back from a blocking section) neither end
// nor begin one, so that frequent handoffs cannot hold the tick off.
constexpr uint64_t turn_floor_divisor = 4; // a turn lasts at least this part of the interval
constexpr uint64_t turn_debt_intervals = 8; // what a thread may owe at most

void end_turn(zarn_thread_table &e, zarn_thread_t th)
{
  uint64_t now = st_now_ns(), due = e.tick_due_ns.load(std::memory_order_relaxed);
  if (now > due) th->turn_owed_ns = std::min(th->turn_owed_ns + (now - due), turn_debt_intervals * tick_interval_ns());
  e.turn_begins = true;
}

// By the new holder: its turn, less what it pays back of its debt, ends the
// tick thread's sleep at its end. It counts from the tick's request, so
// that the handoff, which every turn has, is not added to each.
void begin_turn(zarn_thread_table &e, zarn_thread_t th)
{
  uint64_t interval = tick_interval_ns();
  uint64_t paid = std::min(th->turn_owed_ns, interval - interval / turn_floor_divisor);
  th->turn_owed_ns -= paid;
  e.turn_end_ns.store(e.tick_asked_ns.load(std::memory_order_relaxed) + interval - paid, std::memory_order_relaxed);
  if (e.tick_thread_running) wake_tick_thread(e);
}

void take_turn(zarn_thread_table &e, zarn_thread_t th)
{
  if (__builtin_expect(e.turn_begins, 0)) {
    e.turn_begins = false;
    begin_turn(e, th);
  }
}

// Out of line, so that the fast path below saves no registers.
[[gnu::noinline]] void thread_yield_handoff(st_masterlock *m, zarn_thread_suspend_cause cause)
{
  zarn_thread_t th = self_record();
  zarn_thread_table &e = entry_of(th->domain_id);
  if (cause == ZARN_SUSPENDED_TICK) end_turn(e, th);
  event_suspended(th, cause);
  event_ready(th);
  st_thread_yield(m);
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

// Nobody waits at most ticks: then a yield is this one load, and one of the
// same line for deferred wakes. Only for a thread of an initialized
// library's domain.
void thread_yield(zarn_thread_suspend_cause cause)
{
  zarn_thread_table &e = thread_table[zarn_state->id];
  if (__builtin_expect(e.wakes_at_give_up.n != 0, 0)) make_wakes_now(e);
  st_masterlock *m = &e.thread_lock;
  if (st_masterlock_waiters(m) == 0) return;
  thread_yield_handoff(m, cause);
}

} // namespace

// The state and the table are loaded anyway, so testing them for a call
// before initialization, or on a thread of no domain, is all but free.
ZARN_HOT value zarn_thread_yield(value)
{
  if (__builtin_expect(zarn_state == nullptr || thread_table == nullptr, 0)) fail_uninitialized("zarn_thread_yield");
  zarn_process_pending_actions_fast();
  thread_yield(ZARN_SUSPENDED_YIELD);
  return Val_unit;
}

// On the backup thread a tick's request stays for the next thread that
// runs Zarn code: only the holder can give the master lock away. A prompt
// waiter's request is the lock's own, and names the holding it was made
// for; a tick consumed with it makes one yield.
ZARN_HOT void zarn_thread_interrupt_hook(void)
{
  if (zarn_bt_is_self()) return;
  uintnat is_on = 1;
  bool tick = zarn_state->requested_external_interrupt.compare_exchange_strong(is_on, 0);
  st_masterlock *m = &calling_entry().thread_lock;
  if (__builtin_expect(st_masterlock_asked(m), 0)) thread_yield(ZARN_SUSPENDED_PROMPT);
  else if (tick) thread_yield(ZARN_SUSPENDED_TICK);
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
  zarn_thread_t th = calling_entry().active_thread;
  if (!Is_block(th->descr)) fail_not_started(call);
  return th;
}

} // namespace

value zarn_thread_self(value) { return active_thread_for("zarn_thread_self")->descr; }

value zarn_thread_id(value descr) { return Thread_ident(descr); }

// A thread that waits for its own end would wait for ever: refused, as a
// deadlock. Longer cycles are not looked for.
value zarn_thread_join(value descr)
{
  if (zarn_state == nullptr || thread_table == nullptr) fail_uninitialized("zarn_thread_join");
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
  zarn_thread_remove_and_free(th);
  set_self_record(nullptr);
  thread_lock_release(zarn_state->id);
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
  thread_lock_acquire(dom);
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
    parked = st_park_wait(&os.spot, spins_pay ? &lot_spinner : nullptr, &work, &spun);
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
    bool defer = !spins_pay && w.n < deferred_wakes::most;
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
  zarn_init_domain_self(0);
  // The tick fields and the ring belong to the holder.
  thread_lock_acquire(0);
  if (create_tick_thread() != 0) {
    thread_lock_release(0);
    return 0;
  }
  zarn_thread_t th = thread_alloc_and_add();
  if (th == nullptr) {
    thread_lock_release(0);
    return 0;
  }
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
// after, its destructor letting this round go first. This waits for domain 0's master lock, as the call does. A
// registered or created thread that ends inside Zarn code would keep its
// domain's master lock for ever: the process ends, naming it. A domain's
// first thread is its domain's stop's to take down.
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
  // Before initialization there is no key to read.
  if (!threads_initialized.load()) return 0;
  zarn_thread_t th = self_record();
  // Only what registration made: a created thread, or a domain's first
  // thread, would free the record it still runs on.
  if (th == nullptr || !th->registered) return 0;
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

// How much of a refused value its message shows; a longer one is cut, and
// the message says so.
constexpr int setting_shown_max = 64;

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
  char cut[64] = "";
  size_t length = strlen(text);
  if (length > (size_t)setting_shown_max)
    snprintf(cut, sizeof cut, " (its first %d of %zu bytes)", setting_shown_max, length);
  char msg[320];
  snprintf(msg, sizeof msg, "zarn_thread_initialize: %s is \"%.*s\"%s, not a whole number of %s from %ld to %ld", name,
           setting_shown_max, text, cut, unit, lo, hi);
  zarn_failwith(msg);
}

constexpr long tick_msec_max = 1000;
constexpr long min_slice_usec_max = 10000000;
constexpr uint64_t nanoseconds_per_microsecond = 1000;
constexpr long reuse_max_parked_max = 100000;
constexpr long reuse_idle_msec_max = 3600000;

// The CPUs the process may use, as its affinity says at initialization.
int usable_cpus()
{
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

// Two awake at the queue's front, the head and the one after it, as each
// grant wakes two: measured beside 2 CPU-bound threads with 16 and 64
// returning threads, a deeper front of spinning waiters took CPUs from the
// threads being woken, and made them later. On fewer than four CPUs the
// head alone, so that spinners never crowd out the holder.
int awake_waiters_for_cpus()
{
  cpu_set_t cpus;
  int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return n >= 4 ? 2 : 1;
}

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
  tick_interval_msec = tick;
  prompt_return = prompt != 0;
  prompt_min_slice_ns = (uint64_t)slice * nanoseconds_per_microsecond;
  reuse_threads = reuse != 0;
  reuse_max_parked = parked;
  reuse_idle_ns = (uint64_t)idle * nanoseconds_per_millisecond;
  prompt_awake_max = awake_waiters_for_cpus();
  spins_pay = usable_cpus() > 1;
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
  if (zarn_state == nullptr) fail_uninitialized("zarn_thread_initialize");
  if (zarn_num_domains_running.load() != 1) fail_several_domains();
  read_settings();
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
  zarn_stat_free(self);
  set_self_record(nullptr);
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
// is gone though its entry still says it runs; and the signal stacks of
// every vanished OS thread, with a record or without, are already freed by
// the runtime's fork.
// Steps, each resetting rather than unlocking:
// 1. release the other records where they lie, marking their statuses
//    triggered;
// 2. close the ring on the active record;
// 3. forget the tick thread, so that the next creation or registration
//    starts one and a cleanup never joins it;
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
//    there.
void zarn_thread_reinitialize()
{
  zarn_thread_table &e = calling_entry();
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
  }
  e.tick_thread_running = 0;
  e.turn_begins = false;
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
  // thread was its creator's, which the child does not have either.
  e.wakes_at_give_up.n = 0;
  if (self_os != nullptr) self_os->spot.wakes_owed.store(0, std::memory_order_relaxed);
  // The parked threads' signal stacks went with them: the runtime's fork
  // frees those of the threads the child does not have.
  if (reuse_threads) st_lot_forget_in_child();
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
