// SPDX-License-Identifier: MIT
// The operating-system layer over POSIX threads: the master lock, one-shot
// events, thread creation and joining, the thread-local key, and parked
// threads.
//
// Contract: every function that returns an int returns 0 or an errno value.
// The master lock and the yield do not examine the results of locking,
// unlocking, waiting and signalling; events and the reader-writer lock
// return them, and a prompt waiter's own wait that fails ends the process.
// Nothing here holds scheduling policy beyond the master lock's own state
// machine.
#ifndef ST_PTHREADS_H
#define ST_PTHREADS_H

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "st_posix.h"
#include "zarn/config.h"
#include "zarn/domain.h"
#include "zarn/fail.h"
#include "zarn/memory.h"

typedef int st_retcode;
typedef pthread_t st_thread_id;
typedef pthread_key_t st_tlskey;

// The master lock of a domain: its holder runs Zarn code and holds the
// domain lock too. A zero-filled lock is a valid uninitialized one. busy
// and waiters share one atomic word, state (busy is its bit 0, waiters the
// rest), so that an uncontended acquire or release is one compare-and-swap
// on it, Free <-> Held, with no mutex: such a fast path applies only when
// state reads exactly Free or Held. Every other change of state is made
// under the mutex, but one: a spinning yielder that claims an offer
// (Offered) counts itself out of the waiters without it, as the holder.
//
// | State              | init | busy | waiters | Meaning                               |
// |--------------------|------|------|---------|---------------------------------------|
// | Uninitialized      | 0    | 0    | 0       | no mutex or condition yet             |
// | Held               | 1    | 1    | 0       | one thread runs Zarn code             |
// | Held, contended    | 1    | 1    | >= 1    | others wait to run                    |
// | Free               | 1    | 0    | 0       | domain outside Zarn code              |
// | Free, handing over | 1    | 0    | >= 1    | is_free signalled, or a spinning      |
// |                    |      |      |         | yielder to take it; not yet taken     |
// | Granted            | 1    | 1    | >= 0    | given to a prompt waiter, which holds |
// |                    |      |      |         | it from then on, awake or not yet     |
// | Offered            | 1    | 1    | >= 1    | given up to the spinning yielders     |
// |                    |      |      |         | (offer): the first to claim it holds  |
//
// Granted and Offered exist only in prompt-return mode (`prompt`). There a thread
// that leaves a blocking section and finds the lock held, or other
// returning threads queued, joins the FIFO of prompt waiters. Each sleeps
// on a futex word of its own, or spins on it while the lock is about to
// come to it; nobody else wakes it. Only the oldest, the head, times the
// holding: from when it began, which every holding begun on a slow path
// records (holding_began_ns), or else from the moment the head learns of
// it (its own arrival, or being told of a new holding); once the holding
// has lasted min_slice_ns, at once if it has already, the head asks the
// holder to give way, through the interrupt path that ticks use
// (`asked`). The holder's fast paths read no clock: a fast release marks
// the start of whatever holding follows unknown.
//
// A window for the prompt waiters opens whenever a holding not granted to
// one of them ends (by a release or a yield, asked for or not) while they
// queue: the lock is then granted to each waiter queued at that moment,
// oldest first (Held, contended -> Granted). Within the window the head
// asks at once, without a minimum slice, a holding that was not granted.
// The lock never waits for a waiter's wake-up while a thread that yielded
// to the window spins to take it back: such a give-up offers the lock to
// the spinning yielder instead (-> Offered), which claims it by a
// compare-and-swap, without the mutex, and the head, woken meanwhile,
// comes to ask for it. A grant wakes at most two threads: the waiter
// granted, if asleep, and those next in line, so that they are running
// when their turn comes. A yielder's grant leaves the wakes of those next
// in line (wakes_ahead) to its grantee's give-up, which is about to block
// anyway, and to the yielder itself only after a spin round with no
// offer: the yielder spins at once, and the lock is never idle while it
// makes system calls. Once the window's grants are made, the lock goes
// back to the other waiters if any; if nobody else waits, a window opens
// again.
//
// So a returning thread waits at most about the minimum slice, plus the
// window ahead of it; every holding outside a window lasts at least the
// minimum slice before a request ends it, and no window outgrows the queue
// it opened with: threads that do not block keep their turns.
//
// Invariants:
// - whenever no thread holds `lock`, `waiters` is the number of threads
//   waiting on is_free, in acquire or in a yield handoff (spinning ones
//   included), plus the number of prompt waiters queued;
// - a waiter counts itself in before it looks at busy, and stays counted
//   until it holds `lock` again (a prompt waiter, until it is granted the
//   lock or takes it): a release that it must hear of then fails the fast
//   path and signals under `lock`, which the waiter gives up only as its
//   wait begins. While anybody is counted, state is never Free or Held, so
//   nobody takes or gives the lock up past the mutex;
// - prompt waiters take the lock only by a grant, or as head when it is
//   free with no other waiter: Free, handing over with prompt waiters
//   queued is for the ordinary waiters;
// - a give-up that finds a yielder spinning signals nobody and leaves busy
//   set: it offers the lock, with the new holding's books kept, and a
//   spinner claims it; a spinner that gives up spinning counts itself out
//   and looks at the offer under `lock` before it sleeps, so an offer is
//   out only while somebody spins to claim it (offer = 1 implies
//   spinners >= 1). The claimer counts itself out of the waiters without
//   `lock`: it holds the lock by then, and only a holder gives it up;
// - a queued waiter's word is written only under `lock`, but by the
//   waiter itself; once granted, by nobody: the waiter may return at once,
//   and only a futex wake, which writes nothing, may still reach its word.
//   That word is its OS thread's node, which outlives every wake made to
//   it (st_own_prompt_waiter): a late wake at worst ends a later wait of
//   the node's next user early, which every waiter takes as it takes a
//   spurious wake-up;
// - asked names the current holding: it is cleared whenever one begins;
// - holding_began_ns is the current holding's start if it began under
//   `lock`, and 0 if it began by a fast acquire or the lock is free; so a
//   granted mark left from a holding before a fast release is void;
// - where the process may use one CPU (one_cpu), nothing spins: a spinner
//   would take the CPU of the very thread it waits for.

// A prompt waiter's futex word: awake (running, or about to sleep), asleep
// (in its futex wait, or about to), poked (to look at the lock again
// before it sleeps) or granted (the holder).
enum : uint32_t { st_waiter_awake, st_waiter_asleep, st_waiter_poked, st_waiter_granted };

// A wait for the master lock, from its slow path's entry to its taking of
// the lock: one per waiter, on its stack or in its prompt node, linked
// under the lock's mutex in the order the waits reach it, so that the
// oldest is known without a walk (st_masterlock_oldest_wait_ns).
struct st_wait_stamp {
  uint64_t since_ns = 0;
  st_wait_stamp *prev = nullptr, *next = nullptr;
};

// A node per OS thread, on a cache line of its own: a spinning waiter
// reads its word, and nothing else of another waiter's shares the line.
struct alignas(64) st_prompt_waiter {
  std::atomic<uint32_t> word{st_waiter_awake};
  st_wait_stamp stamp; // guarded by the master lock's mutex while queued
  // Guarded by the master lock's mutex while queued.
  st_prompt_waiter *next = nullptr; // the queue, oldest first
  bool woken = false;               // woken ahead of its turn, and not gone back to sleep since
  bool spinning = false;            // spinning now: a grant reaches it at once
  uint64_t seen_holding = 0;        // as head, the holding it times and since when it
  uint64_t seen_ns = 0;             // knows of it
  // Guarded by the pool's lock (st_waiter_pool).
  st_prompt_waiter *pool_next = nullptr; // the free nodes
  st_prompt_waiter *all_next = nullptr;  // every node made
};

constexpr uintnat st_busy = 1, st_one_waiter = 2;

// The core's statistics of a lock.
struct lock_stats;

struct st_masterlock {
  bool init;            // written only with no other user of the lock
  pthread_mutex_t lock; // guards every wait, and every change of state but the fast paths'
  // busy | waiters * st_one_waiter. Changed under lock, except by the fast
  // paths (Free <-> Held); read without lock by the yield and the tick,
  // and by spinning waiters.
  std::atomic<uintnat> state;
  pthread_cond_t is_free; // signalled once per give-up that leaves a sleeping thread to take it
  // Prompt-return mode. prompt, min_slice_ns, awake_max and one_cpu are
  // written only with no other user of the lock; the rest is guarded by
  // lock.
  bool prompt;
  uint64_t min_slice_ns;
  int awake_max; // how many waiters at the queue's front grants keep awake
  bool one_cpu;  // the process may use one CPU: no waiter or yielder spins
  st_prompt_waiter *prompt_head, *prompt_tail;
  uintnat prompt_count; // the queue's length, all counted in waiters
  bool granted;         // the current holding was granted to a prompt waiter
  // Grants the open window may still make; 0 when closed. Also read
  // without lock by a spinning yielder, which takes the lock back soon
  // while a window lasts.
  std::atomic<uintnat> window_left;
  // Yielders spinning to take the lock back: counted in under lock, and
  // out under it too, but by one that claims an offer, which leaves the
  // count at once, holding nothing. Read without lock by nobody else.
  std::atomic<uintnat> spinners;
  uint64_t spins; // spins begun, by prompt waiters and yielders: none with one_cpu
  // 1 while a give-up's offer of the lock to the spinning yielders waits
  // to be claimed (Offered): set under lock, with the new holding's books
  // already kept, and claimed, by one spinner alone, by a compare-and-swap
  // to 0, with or without lock.
  std::atomic<uint32_t> offer;
  // The wakes ahead that a yielder's grant left to be made later, so that
  // the yielder spins at once: made by whoever gives the lock up next, or
  // by the yielder after a spin round with no offer. Set under lock, each
  // taken by an exchange with null, with or without it. The words are
  // nodes that outlive every wake made to them.
  std::atomic<std::atomic<uint32_t> *> wakes_ahead[2];
  // Counts the holdings that begin under lock, for a head to name the one
  // it times; also read without lock by spinners, to see the queue move.
  std::atomic<uint64_t> holding;
  // When the current holding began, on the monotonic clock, if it began on
  // a slow path (an acquire that went past the fast path, a grant, a
  // yielder's take-back); 0, unknown, for one begun by a fast acquire, and
  // while the lock is free. Written under lock by whoever begins the
  // holding (a granter writes its grantee's), and cleared by the holder's
  // fast release and by every give-up that leaves the lock free, so that
  // the fast paths read no clock; read without lock by anyone, as good as
  // the moment it was read (st_masterlock_holding_began_ns).
  std::atomic<uint64_t> holding_began_ns;
  // Set by the head as it asks the holder to give way; read without lock
  // by the holder's interrupt hook, at a polling point whose interrupt
  // word the runtime has just cleared. The request is a store-release of
  // asked, then a full fence, then the interrupt (st_request_handoff); the
  // hook puts a full fence between the word's clear and its acquire load
  // of asked (st_masterlock_asked_at_poll). So either the hook sees the
  // request, and through the release the head counted among the waiters,
  // or the clear came first and the head's interrupt stays set for the
  // next polling point: on no CPU, however weakly ordered, can a request
  // fall between the two and wait for the next tick.
  std::atomic<bool> asked;
  // The core's statistics of the lock, or null for a lock that keeps none;
  // written only with no other user of the lock.
  lock_stats *stats;
  // The waits under way, oldest first; guarded by lock. The first's start
  // is published in oldest_wait_ns (0 with nobody waiting), written under
  // lock and read without it by the tick thread, for its stall reports.
  st_wait_stamp *waits_first, *waits_last;
  std::atomic<uint64_t> oldest_wait_ns;
};
// A one-shot event: untriggered until the first trigger, then for good.
struct st_event_struct {
  pthread_mutex_t lock; // guards every wait, and every change of status
  // Written under lock; also read without it, by a waiter that spins
  // before it waits.
  std::atomic<bool> status;
  pthread_cond_t triggered; // broadcast when status becomes true
};
typedef st_event_struct *st_event;

// A parked thread's place on the lot, which the section "Parked threads"
// describes.
constexpr size_t st_thread_name_size = 16; // the kernel's limit, with the NUL

struct st_parked {
  st_parked *prev, *next; // the lot, newest first; guarded by st_lot_lock
  // Set by the taker that unlinks it, under st_lot_lock, after mask and
  // name; read without the lock by the parked thread as it spins.
  std::atomic<void *> work;
  sigset_t mask;                      // the taker's
  char name[st_thread_name_size];     // likewise
  char own_name[st_thread_name_size]; // the parked thread's own, as it parked
  uint64_t parked_ns;                 // when it parked; its own
  uint64_t deadline_ns;               // when it leaves unhanded; its own
  pthread_cond_t wake;                // signalled once per handoff, by the taker
  // Wakes that takers have deferred and not yet made: the spot outlives
  // them (st_parked_destroy waits for none to be owed).
  std::atomic<uint32_t> wakes_owed{0};
};

namespace {

// How long a head that expects the lock next spins before it sleeps: a
// pause is some tens of nanoseconds, so this is about the latency of a
// wake-up across CPUs, which a spinning head does not pay.
constexpr int st_prompt_spin_rounds = 2000;

// A full fence, between a store and a later load, which no other ordering
// of the language gives. ThreadSanitizer models no fences, and warns of
// each: the accesses ordered by this one are all atomic, so that it has no
// race to miss.
inline void st_full_fence()
{
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic pop
#endif
}

inline void st_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Waits on c, with m, until woken or until the monotonic clock reads
// deadline_ns: 0, ETIMEDOUT or an error number.
int st_cond_wait_until_ns(pthread_cond_t *c, pthread_mutex_t *m, uint64_t deadline_ns)
{
  struct timespec deadline = {(time_t)(deadline_ns / nanoseconds_per_second),
                              (long)(deadline_ns % nanoseconds_per_second)};
  return pthread_cond_clockwait(c, m, CLOCK_MONOTONIC, &deadline);
}

// Supplied by the core: what taking and giving up the master lock tells the
// runtime, and how a prompt waiter asks the holder to give the lock up.
// The taking runs once the caller holds the master lock; the giving up
// while it still does; the request under the master lock's mutex.
void st_bt_lock_acquire();
void st_bt_lock_release(bool other_threads_waiting);
void st_request_handoff();

// Supplied by the core too, for its statistics of a lock, under lock. A
// look follows each change of state that may begin or end a holding with
// others waiting: a waiter that counts itself and finds the lock held, a
// holding that begins, a yielder that took the lock back and is counted
// no more. A give-up comes from a holder that leaves the lock to those
// waiting, before it changes hands, with a cause the core names, and
// returns when it happened. The slow paths that wait stamp when they
// began, which their callers pass on to the core.
void st_stats_look_locked(lock_stats *s, uintnat state);
uint64_t st_stats_give_up_locked(lock_stats *s, int cause);

void st_masterlock_look_locked(st_masterlock *m)
{
  if (m->stats != nullptr) st_stats_look_locked(m->stats, m->state.load());
}
uint64_t st_masterlock_give_up_stats_locked(st_masterlock *m, int cause)
{
  return m->stats != nullptr ? st_stats_give_up_locked(m->stats, cause) : 0;
}

// The wakes a step of the master lock found to make: made once its mutex
// is given up, since a wake is a system call and the mutex is the queue's
// only lock. One step makes them under it: a yield that does not spin,
// which must keep the mutex until its condition wait begins (else the
// signal that the lock is free could come before it waits, and none
// after), and whose grantees do not need the mutex to run.
struct st_wakes {
  static constexpr int most = 6;
  std::atomic<uint32_t> *words[most];
  int n = 0;
  void add(std::atomic<uint32_t> *w)
  {
    assert(n < most);
    words[n++] = w;
  }
  void run()
  {
    for (int i = 0; i < n; i++) st_futex_wake(words[i]);
    n = 0;
  }
};

// ---- Prompt waiters' nodes ----

// One node per OS thread that has waited as a prompt waiter: taken from a
// process-wide pool at its first such wait, kept for its next ones, and
// given back as the OS thread ends. Nodes are never freed: a grant or a
// poke may leave its futex wake to be made once the master lock's mutex is
// given up, when the waiter may have returned, or ended, and that wake
// must still reach memory of ours. The pool grows by a page at a time,
// mapped for good, and its lock is a leaf, taken by a thread that holds no
// lock of the library's.
struct st_waiter_pool {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  st_prompt_waiter *free = nullptr; // guarded by lock
  st_prompt_waiter *all = nullptr;  // every node made; guarded by lock
};
st_waiter_pool st_waiters;

// Made a page at a time; the first node goes to the caller, the others to
// the free nodes. Null when no page can be mapped.
st_prompt_waiter *st_waiter_pool_grow_locked()
{
  long page = sysconf(_SC_PAGESIZE);
  size_t bytes = page > 0 ? (size_t)page : 4096;
  void *chunk = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (chunk == MAP_FAILED) return nullptr;
  st_prompt_waiter *nodes = static_cast<st_prompt_waiter *>(chunk);
  size_t n = bytes / sizeof(st_prompt_waiter);
  for (size_t i = 0; i < n; i++) {
    st_prompt_waiter *w = new (&nodes[i]) st_prompt_waiter;
    w->all_next = st_waiters.all;
    st_waiters.all = w;
    if (i != 0) {
      w->pool_next = st_waiters.free;
      st_waiters.free = w;
    }
  }
  return &nodes[0];
}

void st_waiter_give_back(st_prompt_waiter *w)
{
  pthread_mutex_lock(&st_waiters.lock);
  w->pool_next = st_waiters.free;
  st_waiters.free = w;
  pthread_mutex_unlock(&st_waiters.lock);
}

// The calling OS thread's node. Trivially destructible, so that it stays
// readable as the thread ends: the C library destroys a thread's C++
// thread-locals before it runs the keys' destructors, and one of those may
// still wait for a master lock (a registered thread unregistered as it
// ends). Once the node has gone back to the pool (gone), the thread takes
// none again, and waits as a thread that cannot have one does.
struct st_own_waiter {
  st_prompt_waiter *node;
  bool gone;
};
thread_local st_own_waiter st_own_waiter_slot = {nullptr, false};

// Gives the calling thread's node back among its C++ thread-locals, as it
// ends. Made at the thread's first look for a node, or before, by a thread
// that may wait for a master lock in a key's destructor
// (st_own_prompt_waiter_watch_end): one that has taken no node by the time
// it is destroyed takes none after.
struct st_own_waiter_end {
  bool made = false;
  ~st_own_waiter_end()
  {
    st_own_waiter &own = st_own_waiter_slot;
    if (own.node != nullptr) st_waiter_give_back(own.node);
    own.node = nullptr;
    own.gone = true;
  }
};
thread_local st_own_waiter_end st_own_waiter_end_slot;

void st_own_prompt_waiter_watch_end() { st_own_waiter_end_slot.made = true; }

// The calling thread's node, taken from the pool at its first call; null
// when the pool is empty and cannot grow, or the thread ends.
st_prompt_waiter *st_own_prompt_waiter()
{
  st_own_waiter &own = st_own_waiter_slot;
  if (__builtin_expect(own.node != nullptr, 1)) return own.node;
  if (own.gone) return nullptr;
  st_own_prompt_waiter_watch_end();
  pthread_mutex_lock(&st_waiters.lock);
  st_prompt_waiter *w = st_waiters.free;
  if (w != nullptr) st_waiters.free = w->pool_next;
  else w = st_waiter_pool_grow_locked();
  pthread_mutex_unlock(&st_waiters.lock);
  own.node = w;
  return w;
}

// In a fork child, the only thread: the pool's lock may have been held by
// a thread the child does not have, and every node but the forking
// thread's own belonged to such threads, which will never give theirs
// back. The child's queues are empty (the master lock is made anew).
void st_waiter_pool_renew_in_child()
{
  pthread_mutex_init(&st_waiters.lock, nullptr);
  st_prompt_waiter *mine = st_own_waiter_slot.node;
  st_waiters.free = nullptr;
  for (st_prompt_waiter *w = st_waiters.all; w != nullptr; w = w->all_next) {
    if (w == mine) continue;
    w->pool_next = st_waiters.free;
    st_waiters.free = w;
  }
}

// ---- Master lock ----

// A holding's stamp: 0 means unknown, which a clock that reads 0 (a test's
// may) must not say.
uint64_t st_holding_stamp(uint64_t now_ns) { return now_ns != 0 ? now_ns : 1; }

// Called with no other user of m; on success the caller is the holder. The
// mode (prompt, min_slice_ns, awake_max), one_cpu and stats are the
// caller's to set first.
int st_masterlock_init(st_masterlock *m)
{
  if (!m->init) {
    int rc = pthread_mutex_init(&m->lock, nullptr);
    if (rc != 0) return rc;
    rc = pthread_cond_init(&m->is_free, nullptr);
    if (rc != 0) {
      pthread_mutex_destroy(&m->lock);
      return rc;
    }
    m->init = true;
  }
  m->state.store(st_busy);
  m->prompt_head = m->prompt_tail = nullptr;
  m->prompt_count = 0;
  m->granted = false;
  m->window_left.store(0, std::memory_order_relaxed);
  m->spinners.store(0, std::memory_order_relaxed);
  m->spins = 0;
  m->offer.store(0, std::memory_order_relaxed);
  for (auto &w : m->wakes_ahead) w.store(nullptr, std::memory_order_relaxed);
  m->holding.fetch_add(1, std::memory_order_relaxed);
  m->holding_began_ns.store(st_holding_stamp(st_now_ns()), std::memory_order_relaxed);
  m->asked.store(false, std::memory_order_relaxed);
  m->waits_first = m->waits_last = nullptr;
  m->oldest_wait_ns.store(0, std::memory_order_relaxed);
  return 0;
}

uintnat st_masterlock_waiters(st_masterlock *m) { return m->state.load() / st_one_waiter; }
bool st_masterlock_busy(st_masterlock *m) { return (m->state.load() & st_busy) != 0; }
void st_masterlock_count_waiter(st_masterlock *m) { m->state.fetch_add(st_one_waiter); }
void st_masterlock_uncount_waiter(st_masterlock *m) { m->state.fetch_sub(st_one_waiter); }
// The threads waiting on is_free, as opposed to prompt waiters.
uintnat st_masterlock_ordinary_waiters_locked(st_masterlock *m)
{
  return st_masterlock_waiters(m) - m->prompt_count;
}
uint64_t st_masterlock_holding(st_masterlock *m) { return m->holding.load(std::memory_order_relaxed); }
// When the current holding began, or 0 when that is unknown (holding_began_ns).
uint64_t st_masterlock_holding_began_ns(st_masterlock *m)
{
  return m->holding_began_ns.load(std::memory_order_relaxed);
}
// Whether the current holding was granted to a prompt waiter: the mark
// stays from the last holding that began under lock, and a holding of
// unknown start began by a fast acquire since.
bool st_masterlock_granted_locked(st_masterlock *m) { return m->granted && st_masterlock_holding_began_ns(m) != 0; }
uintnat st_prompt_window_left(st_masterlock *m) { return m->window_left.load(std::memory_order_relaxed); }

// Since when the oldest of the threads waiting for m waits, or 0 when none
// does: as good as the moment it was read.
uint64_t st_masterlock_oldest_wait_ns(st_masterlock *m) { return m->oldest_wait_ns.load(std::memory_order_relaxed); }

void st_wait_begin_locked(st_masterlock *m, st_wait_stamp *w)
{
  w->next = nullptr;
  w->prev = m->waits_last;
  (m->waits_last != nullptr ? m->waits_last->next : m->waits_first) = w;
  m->waits_last = w;
  if (w->prev == nullptr) m->oldest_wait_ns.store(w->since_ns, std::memory_order_relaxed);
}

void st_wait_end_locked(st_masterlock *m, st_wait_stamp *w)
{
  (w->prev != nullptr ? w->prev->next : m->waits_first) = w->next;
  (w->next != nullptr ? w->next->prev : m->waits_last) = w->prev;
  if (w->prev == nullptr)
    m->oldest_wait_ns.store(m->waits_first != nullptr ? m->waits_first->since_ns : 0, std::memory_order_relaxed);
}

// A wait that left the list goes back to where its start puts it, among
// those that came while it was out: a spinner's, whose spin is short.
void st_wait_rejoin_locked(st_masterlock *m, st_wait_stamp *w)
{
  st_wait_stamp *after = m->waits_last;
  while (after != nullptr && after->since_ns > w->since_ns) after = after->prev;
  w->prev = after;
  w->next = after != nullptr ? after->next : m->waits_first;
  (w->next != nullptr ? w->next->prev : m->waits_last) = w;
  (after != nullptr ? after->next : m->waits_first) = w;
  if (w->prev == nullptr) m->oldest_wait_ns.store(w->since_ns, std::memory_order_relaxed);
}

// Whether a prompt waiter asked the current holding to give way: under
// lock, or by the holder itself.
bool st_masterlock_asked(st_masterlock *m) { return m->asked.load(std::memory_order_relaxed); }

// The same, by the holder's interrupt hook, once the runtime has cleared
// the interrupt word that brought it there: the fence orders that clear
// before the load, as the asker's orders its store before the interrupt
// (asked, at the field). Without prompt-return mode nobody asks, and the
// hook pays nothing for it.
bool st_masterlock_asked_at_poll(st_masterlock *m)
{
  if (!m->prompt) return false;
  st_full_fence();
  return m->asked.load(std::memory_order_acquire);
}

// Makes w look at the lock again: wakes it if asleep, keeps it from going
// to sleep if not. Returns whether it is to be woken. By a holder of the
// master lock's mutex, under which w stays queued.
bool st_prompt_poke_locked(st_prompt_waiter *w, st_wakes &wakes)
{
  uint32_t s = w->word.load(std::memory_order_relaxed);
  while (s == st_waiter_awake || s == st_waiter_asleep) {
    if (w->word.compare_exchange_weak(s, st_waiter_poked, std::memory_order_release, std::memory_order_relaxed)) {
      if (s != st_waiter_asleep) return false;
      wakes.add(&w->word);
      return true;
    }
  }
  return false;
}

// Wakes, of the first awake_max waiters, those not woken yet, oldest
// first, as many as the budget allows: the head first, since it must time
// the new holding or ask for the lock, and the others so that they are
// running when their turn comes.
void st_prompt_wake_ahead_locked(st_masterlock *m, int budget, st_wakes &wakes)
{
  st_prompt_waiter *x = m->prompt_head;
  for (int i = 0; x != nullptr && i < m->awake_max && budget > 0; i++, x = x->next) {
    if (x->woken || x->spinning) continue;
    x->woken = true;
    if (st_prompt_poke_locked(x, wakes)) budget--;
  }
}

// A holding begins, taken by a thread that saw busy clear under lock, or
// granted: it is stamped, on this slow path. The head learns of it, so
// that it times it from then on; a grant wakes the head itself, with those
// behind it. Only prompt-return mode keeps the other books.
void st_masterlock_begin_holding_locked(st_masterlock *m, bool granted, st_wakes &wakes)
{
  m->holding_began_ns.store(st_holding_stamp(st_now_ns()), std::memory_order_relaxed);
  st_masterlock_look_locked(m);
  if (__builtin_expect(!m->prompt, 1)) return;
  m->holding.fetch_add(1, std::memory_order_relaxed);
  m->asked.store(false, std::memory_order_relaxed);
  m->granted = granted;
  if (!granted && m->prompt_head != nullptr) (void)st_prompt_poke_locked(m->prompt_head, wakes);
}

// By a thread that is counted among the waiters, or with no fast path
// able to take the lock meanwhile.
void st_masterlock_take_locked(st_masterlock *m, st_wakes &wakes)
{
  m->state.fetch_or(st_busy); // free -> held, or held, contended
  st_masterlock_begin_holding_locked(m, false, wakes);
}

// A waiter that arrives near the front while a window is open is awake,
// and spins as one woken ahead of its turn would.
void st_prompt_enqueue_locked(st_masterlock *m, st_prompt_waiter *w, uint64_t since_ns)
{
  // The node's last wait ended granted, or taking the lock as head.
  w->word.store(st_waiter_awake, std::memory_order_relaxed);
  w->next = nullptr;
  w->spinning = false;
  w->woken = st_prompt_window_left(m) > 0 && m->prompt_count < (uintnat)m->awake_max;
  w->seen_holding = st_masterlock_holding(m);
  w->seen_ns = since_ns;
  w->stamp.since_ns = since_ns;
  st_wait_begin_locked(m, &w->stamp);
  (m->prompt_tail != nullptr ? m->prompt_tail->next : m->prompt_head) = w;
  m->prompt_tail = w;
  m->prompt_count++;
  st_masterlock_count_waiter(m);
  st_masterlock_look_locked(m);
}

void st_prompt_dequeue_head_locked(st_masterlock *m)
{
  st_prompt_waiter *w = m->prompt_head;
  st_wait_end_locked(m, &w->stamp);
  m->prompt_head = w->next;
  if (m->prompt_head == nullptr) m->prompt_tail = nullptr;
  m->prompt_count--;
  st_masterlock_uncount_waiter(m);
}

// Whether the lock, given up now, is the prompt waiters': while a window
// is open; and a window opens, for those queued now, when a holding that
// was not granted ends, or when nobody else waits.
bool st_prompt_window_open_locked(st_masterlock *m, uintnat others)
{
  if (m->prompt_head == nullptr) return false;
  if (st_prompt_window_left(m) == 0 && (!st_masterlock_granted_locked(m) || others == 0))
    m->window_left.store(m->prompt_count, std::memory_order_relaxed);
  return st_prompt_window_left(m) > 0;
}

// At most two wake-ups per grant.
constexpr int st_prompt_grant_wakes = 2;

// The wakes ahead left for later, taken into wakes, to be made by the
// caller; by a thread that gives the lock up, or a spinning yielder.
void st_prompt_take_wakes_ahead(st_masterlock *m, st_wakes &wakes)
{
  for (auto &slot : m->wakes_ahead)
    if (std::atomic<uint32_t> *w = slot.exchange(nullptr, std::memory_order_acquire)) wakes.add(w);
}

// held, contended -> granted. Wakes the waiter granted, if asleep, and
// with what is left of two wake-ups those next in line: at once, or, for
// a yielder about to spin (defer), later (wakes_ahead).
void st_prompt_grant_head_locked(st_masterlock *m, bool defer, st_wakes &wakes)
{
  st_prompt_waiter *w = m->prompt_head;
  st_prompt_dequeue_head_locked(m);
  m->window_left.fetch_sub(1, std::memory_order_relaxed);
  st_masterlock_begin_holding_locked(m, true, wakes);
  // The last touch of w: granted, it may return, and its word go, at once.
  bool asleep = w->word.exchange(st_waiter_granted, std::memory_order_release) == st_waiter_asleep;
  if (asleep) wakes.add(&w->word);
  st_wakes ahead;
  st_prompt_wake_ahead_locked(m, st_prompt_grant_wakes - (asleep ? 1 : 0), defer ? ahead : wakes);
  for (int i = 0; i < ahead.n; i++) m->wakes_ahead[i].store(ahead.words[i], std::memory_order_release);
}

// held, contended -> offered: the holding begins now for whichever
// spinning yielder claims it, which finds its books kept.
// The statistics look at the lock as it will be once the claimer, still
// counted among the waiters, has counted itself out without the mutex.
void st_masterlock_offer_locked(st_masterlock *m, st_wakes &wakes)
{
  st_masterlock_begin_holding_locked(m, false, wakes);
  if (m->stats != nullptr) st_stats_look_locked(m->stats, m->state.load() - st_one_waiter);
  m->offer.store(1, std::memory_order_release);
}

// By a spinning yielder: whether it claimed the lock offered, and holds it.
bool st_masterlock_claim(st_masterlock *m)
{
  uint32_t offered = 1;
  return m->offer.load(std::memory_order_relaxed) == 1 &&
         m->offer.compare_exchange_strong(offered, 0, std::memory_order_acquire, std::memory_order_relaxed);
}

// The holder gives the lock up, the domain lock already given up; a
// yielder is counted among the waiters already, and is not one of those
// it gives the lock to, and spins after (spinning) if it was asked to.
// Whoever gives the lock up makes the wakes ahead that the last grant
// left. Returns whether the lock was granted.
bool st_masterlock_give_up_locked(st_masterlock *m, bool yielding, bool spinning, st_wakes &wakes)
{
  uintnat others = st_masterlock_ordinary_waiters_locked(m) - (yielding ? 1 : 0);
  bool spinners = m->spinners.load(std::memory_order_relaxed) != 0;
  if (__builtin_expect(m->prompt, 0)) {
    st_prompt_take_wakes_ahead(m, wakes);
    if (st_prompt_window_open_locked(m, others)) {
      // Not to a head that has yet to wake up, while a yielder can use the
      // lock meanwhile: the head, woken, asks for it.
      if (m->prompt_head->spinning || !spinners) {
        st_prompt_grant_head_locked(m, spinning, wakes);
        return true;
      }
      st_prompt_wake_ahead_locked(m, st_prompt_grant_wakes, wakes);
    }
    if (spinners) {
      st_masterlock_offer_locked(m, wakes);
      return false;
    }
  }
  m->holding_began_ns.store(0, std::memory_order_relaxed);
  m->state.fetch_and(~st_busy); // held -> free, or held, contended -> free, handing over
  if (others != 0) pthread_cond_signal(&m->is_free);
  return false;
}

// Under lock: waits until busy is clear, and takes the lock. Each pass
// counts the thread among the waiters for its own wait only, counted before
// it looks again: a fast release may clear busy until then. Once busy reads
// clear, only a fast acquire can set it first, and that only while nobody
// is counted.
void st_masterlock_wait_and_take_locked(st_masterlock *m, st_wakes &wakes)
{
  for (;;) {
    uintnat s = m->state.load();
    if ((s & st_busy) == 0) {
      if (m->state.compare_exchange_weak(s, s | st_busy)) break; // free -> held, or held, contended
      continue;
    }
    if (m->state.fetch_add(st_one_waiter) & st_busy) {
      st_masterlock_look_locked(m);
      pthread_cond_wait(&m->is_free, &m->lock);
    }
    m->state.fetch_sub(st_one_waiter);
  }
  st_masterlock_begin_holding_locked(m, false, wakes);
}

// The slow paths of an acquire tell the runtime themselves, and return
// when the wait began: nothing of the fast path lives across the call.
[[gnu::noinline]] uint64_t st_masterlock_acquire_slow(st_masterlock *m)
{
  st_wakes wakes;
  st_wait_stamp stamp;
  stamp.since_ns = st_now_ns();
  pthread_mutex_lock(&m->lock);
  st_wait_begin_locked(m, &stamp);
  st_masterlock_wait_and_take_locked(m, wakes);
  st_wait_end_locked(m, &stamp);
  pthread_mutex_unlock(&m->lock);
  wakes.run();
  st_bt_lock_acquire();
  return stamp.since_ns;
}

[[noreturn, gnu::cold]] void st_prompt_wait_failed(int rc)
{
  char msg[128];
  snprintf(msg, sizeof msg, "a prompt waiter's wait for the master lock failed: %s", strerror(rc));
  zarn_fatal_error(msg);
}

// As head: times the current holding from when it began, or, when that is
// unknown, from when the head learned of it, and asks the holder to give
// way once the minimum slice has passed, or at once, in an open window, a
// holding that was not granted. So a holding that has lasted the slice
// already is asked at once. Returns when the slice passes, the deadline
// to sleep until, or 0 when there is none to wait for.
uint64_t st_prompt_time_holding_locked(st_masterlock *m, st_prompt_waiter *me)
{
  if (!st_masterlock_busy(m) || st_masterlock_asked(m)) return 0;
  uint64_t now = st_now_ns();
  if (me->seen_holding != st_masterlock_holding(m)) {
    me->seen_holding = st_masterlock_holding(m);
    me->seen_ns = now;
  }
  // A stamp from ahead of now was taken on another clock than the one read
  // now (a test's): it is of no use.
  uint64_t began = st_masterlock_holding_began_ns(m);
  uint64_t from = began != 0 && began <= now ? began : me->seen_ns;
  bool at_once = st_prompt_window_left(m) > 0 && !st_masterlock_granted_locked(m);
  if (!at_once && now - from < m->min_slice_ns) return from + m->min_slice_ns;
  // Published before the interrupt, and fenced from it: the ordering that
  // the hook's own fence pairs with (asked, at the field).
  m->asked.store(true, std::memory_order_release);
  st_full_fence();
  st_request_handoff();
  return 0;
}

// Whether the lock comes to this waiter soon, so that it should spin: as
// head, once the holder was asked, or when a window goes on through a
// granted holding; behind it, once woken ahead of its turn in a window.
bool st_prompt_grant_is_near_locked(st_masterlock *m, st_prompt_waiter *me)
{
  if (!st_masterlock_busy(m)) return false;
  if (m->prompt_head != me) return me->woken && st_prompt_window_left(m) > 0;
  return st_masterlock_asked(m) || (st_masterlock_granted_locked(m) && st_prompt_window_left(m) > 0);
}

// A waiter that looks at the lock again, poked: whether it found itself
// granted instead.
bool st_prompt_unpoke(st_prompt_waiter *me, uint32_t s)
{
  if (s == st_waiter_poked &&
      me->word.compare_exchange_strong(s, st_waiter_awake, std::memory_order_acq_rel, std::memory_order_acquire))
    return false;
  return s == st_waiter_granted;
}

// Spins on the waiter's word while the queue moves. Returns whether the
// lock was granted.
bool st_prompt_spin(st_masterlock *m, st_prompt_waiter *me)
{
  uint64_t seen;
  do {
    seen = st_masterlock_holding(m);
    for (int i = 0; i < st_prompt_spin_rounds; i++) {
      uint32_t s = me->word.load(std::memory_order_acquire);
      if (s != st_waiter_awake) return st_prompt_unpoke(me, s);
      st_cpu_relax();
    }
  } while (st_masterlock_holding(m) != seen);
  return false;
}

// Sleeps on the waiter's word until granted, poked, or, if timed, the
// deadline. Returns whether the lock was granted.
bool st_prompt_sleep(st_prompt_waiter *me, bool timed, uint64_t deadline_ns)
{
  uint32_t s = st_waiter_awake;
  if (me->word.compare_exchange_strong(s, st_waiter_asleep, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) { // awake -> asleep
    int rc = st_futex_wait(&me->word, st_waiter_asleep, timed, deadline_ns);
    if (rc != 0 && rc != EAGAIN && rc != EINTR && rc != ETIMEDOUT) st_prompt_wait_failed(rc);
    s = st_waiter_asleep; // asleep -> awake, unless poked or granted meanwhile
    if (me->word.compare_exchange_strong(s, st_waiter_awake, std::memory_order_acq_rel, std::memory_order_acquire))
      return false;
  }
  return st_prompt_unpoke(me, s);
}

// Queued as a prompt waiter until granted the lock, or until, as head, it
// finds the lock free with nobody else to take it. Called with the lock's
// mutex held; returns with the master lock held and the mutex not. A
// waiter spins while the queue moves, once per holding, and sleeps when it
// stops.
void st_prompt_wait_locked(st_masterlock *m, st_prompt_waiter *me, uint64_t since_ns)
{
  st_wakes wakes;
  st_prompt_enqueue_locked(m, me, since_ns);
  uint64_t spun_for = st_masterlock_holding(m) - 1;
  for (;;) {
    if (me->word.load(std::memory_order_acquire) == st_waiter_granted) break;
    bool head = m->prompt_head == me;
    if (head && !st_masterlock_busy(m) && st_masterlock_ordinary_waiters_locked(m) == 0) {
      // Taken while still counted, so that no fast path can take it meanwhile.
      m->state.fetch_or(st_busy); // free, handing over -> held
      st_prompt_dequeue_head_locked(m);
      st_masterlock_begin_holding_locked(m, false, wakes);
      break;
    }
    uint64_t deadline_ns = head ? st_prompt_time_holding_locked(m, me) : 0;
    bool spin = !m->one_cpu && st_prompt_grant_is_near_locked(m, me) && spun_for != st_masterlock_holding(m);
    if (spin) {
      spun_for = st_masterlock_holding(m);
      m->spins++;
    } else {
      me->woken = false;
    }
    me->spinning = spin;
    pthread_mutex_unlock(&m->lock);
    if (spin ? st_prompt_spin(m, me) : st_prompt_sleep(me, deadline_ns != 0, deadline_ns)) return;
    pthread_mutex_lock(&m->lock);
    me->spinning = false;
  }
  pthread_mutex_unlock(&m->lock);
  wakes.run();
}

[[gnu::noinline]] uint64_t st_masterlock_acquire_prompt_slow(st_masterlock *m)
{
  // A thread that cannot have a node waits as the others do, without the
  // returning threads' precedence.
  st_prompt_waiter *me = st_own_prompt_waiter();
  if (__builtin_expect(me == nullptr, 0)) return st_masterlock_acquire_slow(m);
  uint64_t since = st_now_ns();
  pthread_mutex_lock(&m->lock);
  // Free with no prompt waiter: taken as a plain acquire would, by a
  // compare-and-swap, since an uncounted thread races the fast paths.
  uintnat s = m->state.load();
  if ((s & st_busy) == 0 && m->prompt_head == nullptr && m->state.compare_exchange_strong(s, s | st_busy)) {
    st_wakes none; // no head to tell
    st_masterlock_begin_holding_locked(m, false, none); // free -> held, or held, contended
    pthread_mutex_unlock(&m->lock);
    st_bt_lock_acquire();
    return since;
  }
  st_prompt_wait_locked(m, me, since);
  st_bt_lock_acquire();
  return since;
}

// The caller holds neither the master lock nor the domain lock; on return
// it holds both. A thread back from a blocking section (returning) queues
// as a prompt waiter in prompt-return mode. Inline, with its waits out of
// line: it is most of a blocking section's leave. Returns when the caller
// began to wait, or 0 if it took the lock at once.
[[gnu::always_inline]] inline uint64_t st_masterlock_acquire(st_masterlock *m, bool returning = false)
{
  uintnat free = 0;
  if (__builtin_expect(!m->state.compare_exchange_strong(free, st_busy, std::memory_order_acquire,
                                                         std::memory_order_relaxed),
                       0)) {
    if (returning && m->prompt) return st_masterlock_acquire_prompt_slow(m);
    return st_masterlock_acquire_slow(m);
  }
  st_bt_lock_acquire();
  return 0;
}

// told: the runtime has been told already, as for a release nobody waited
// for; somebody has come to wait since. Otherwise it hears before busy
// clears, as in the fast path.
[[gnu::noinline]] void st_masterlock_release_slow(st_masterlock *m, bool told, int cause)
{
  st_wakes wakes;
  pthread_mutex_lock(&m->lock);
  (void)st_masterlock_give_up_stats_locked(m, cause);
  if (!told) st_bt_lock_release(st_masterlock_waiters(m) != 0);
  (void)st_masterlock_give_up_locked(m, false, false, wakes);
  pthread_mutex_unlock(&m->lock);
  wakes.run();
}

// The caller is the holder; on return it holds neither lock. A signal that
// no thread waits for wakes nobody, and is left out. The runtime hears
// first, while the caller still holds the lock: once the lock is free, the
// next holder's news may not be overtaken by this one's. Inline: it is most
// of a blocking section's entry. The cause is for the statistics of a
// give-up that others wait for.
[[gnu::always_inline]] inline void st_masterlock_release(st_masterlock *m, int cause = 0)
{
  uintnat held = st_busy;
  if (__builtin_expect(m->state.load(std::memory_order_relaxed) != held, 0))
    return st_masterlock_release_slow(m, false, cause);
  // Still the holder's to write: a fast acquire's holding that may follow
  // has no known start.
  m->holding_began_ns.store(0, std::memory_order_relaxed);
  st_bt_lock_release(false);
  if (__builtin_expect(!m->state.compare_exchange_strong(held, 0, std::memory_order_release,
                                                          std::memory_order_relaxed),
                       0))
    st_masterlock_release_slow(m, true, cause);
}

// A yielder that was asked to give way, and granted the lock to a prompt
// waiter, whose holding is short as a rule, spins to take it back, instead
// of leaving it to wait for its wake-up, for as long as the window lasts
// or the queue moves: it claims the next give-up's offer. Each round that
// brings no offer, it makes the wakes ahead its grant left.
// Called with lock held, and the give-up's own wakes to make. Returns
// whether it claimed the lock, and says in locked whether it holds lock
// then: not when it claimed the lock spinning, always when it did not
// claim it.
bool st_masterlock_spin_for_offer_locked(st_masterlock *m, st_wakes &wakes, bool &locked)
{
  locked = false;
  m->spinners.fetch_add(1, std::memory_order_relaxed);
  m->spins++;
  pthread_mutex_unlock(&m->lock);
  wakes.run();
  uint64_t seen;
  do {
    seen = st_masterlock_holding(m);
    for (int i = 0; i < st_prompt_spin_rounds; i++) {
      if (st_masterlock_claim(m)) {
        m->spinners.fetch_sub(1, std::memory_order_relaxed);
        return true;
      }
      st_cpu_relax();
    }
    st_prompt_take_wakes_ahead(m, wakes);
    wakes.run();
  } while (st_masterlock_holding(m) != seen || st_prompt_window_left(m) > 0);
  pthread_mutex_lock(&m->lock);
  locked = true;
  m->spinners.fetch_sub(1, std::memory_order_relaxed);
  return st_masterlock_claim(m);
}

// The yield handoff: the holder gives the lock to a thread already waiting
// and waits to get it back, counted as a waiter for the whole wait. Unlike
// a release, it tells the backup thread nothing: the domain stays in Zarn
// code throughout. Returns when the yielder gave the lock up, for the
// statistics of a lock that keeps them, or 0 if it handed nothing over.
uint64_t st_thread_yield(st_masterlock *m, int cause = 0)
{
  st_wakes wakes;
  pthread_mutex_lock(&m->lock);
  // The fast path's read was unsynchronized; this one decides.
  if (st_masterlock_waiters(m) == 0) {
    pthread_mutex_unlock(&m->lock);
    return 0;
  }
  uint64_t since = st_masterlock_give_up_stats_locked(m, cause);
  // Counted before the lock goes: a prompt waiter granted it runs without
  // the mutex, and must find it contended, not take the fast paths. The
  // domain lock goes first, so that such a waiter takes it at once. The
  // yielder holds lock until its own wait begins, so that the give-up
  // reaches a thread already waiting.
  st_masterlock_count_waiter(m);
  st_wait_stamp stamp;
  stamp.since_ns = since != 0 ? since : st_now_ns();
  st_wait_begin_locked(m, &stamp);
  zarn_release_domain_lock_fast();
  // held, contended -> granted, and a yielder that was asked to may take
  // the lock back as soon as it is free, spinning where more than one CPU
  // runs; otherwise -> free, handing over, or granted, and it waits to be
  // woken at least once, so that another thread takes the lock first: a
  // tick's yield leaves the lock to the others as it does without the
  // mode.
  bool spin = st_masterlock_asked(m) && !m->one_cpu;
  if (st_masterlock_give_up_locked(m, true, spin, wakes) && spin) {
    // A spinner may claim the lock without the mutex, under which its wait
    // leaves the list of waits: it leaves before it spins, and goes back
    // to its place if its spin brings no offer.
    st_wait_end_locked(m, &stamp);
    bool locked;
    if (st_masterlock_spin_for_offer_locked(m, wakes, locked)) {
      // offered -> held, the books kept by the giver. Counted out, with or
      // without lock: no fast path can take a lock that this thread holds.
      st_masterlock_uncount_waiter(m);
      if (locked) pthread_mutex_unlock(&m->lock);
      zarn_acquire_domain_lock_fast();
      return since;
    }
    st_wait_rejoin_locked(m, &stamp);
    while (st_masterlock_busy(m)) pthread_cond_wait(&m->is_free, &m->lock);
    st_masterlock_take_locked(m, wakes); // free, handing over -> held
  } else {
    wakes.run();
    do {
      pthread_cond_wait(&m->is_free, &m->lock);
    } while (st_masterlock_busy(m));
    // Taken while still counted, so that no fast path can take it meanwhile.
    st_masterlock_take_locked(m, wakes); // free, handing over -> held
  }
  st_wait_end_locked(m, &stamp);
  st_masterlock_uncount_waiter(m);
  st_masterlock_look_locked(m);
  pthread_mutex_unlock(&m->lock);
  wakes.run();
  zarn_acquire_domain_lock_fast();
  return since;
}

// ---- Events ----

// Every live event is on one list, so that the child of a fork can make
// each one's mutex and condition anew: a thread that the child does not
// have may have held any of them, or be counted as waiting on any of them,
// at the fork — and a condition that counts a waiter can be neither waited
// on nor destroyed. The list's mutex is a leaf: nothing is taken under it.
struct st_event_node {
  st_event_struct event; // an st_event points here
  st_event_node *prev, *next;
};
static_assert(offsetof(st_event_node, event) == 0, "an event is its node");

pthread_mutex_t st_events_lock = PTHREAD_MUTEX_INITIALIZER;
st_event_node *st_events = nullptr; // guarded by st_events_lock

// Events kept for the next ones made, untriggered, up to this many: made
// ahead, in batches, for the next foreign threads' registrations (see
// st_events_make_ahead), so that most of those allocate nothing; and those
// of finalized termination statuses, which no waiter can be inside any
// more, so that none once triggered goes to a new thread as it was. They
// stay on the list of live events. Guarded by st_events_lock.
constexpr int st_spare_events_max = 64;
constexpr int st_event_batch = 16;
st_event st_spare_events[st_spare_events_max];
// Changed under st_events_lock; read without it as a hint, so that a look
// that finds none kept takes no lock.
std::atomic<int> st_spare_event_count{0};

// A new event, on the list: 0 or an error number, with nothing left made.
int st_event_make(st_event *res)
{
  st_event_node *node = static_cast<st_event_node *>(zarn_stat_alloc_noexc(sizeof(st_event_node)));
  if (node == nullptr) return ENOMEM;
  st_event e = &node->event;
  int rc = pthread_mutex_init(&e->lock, nullptr);
  if (rc != 0) {
    zarn_stat_free(node);
    return rc;
  }
  rc = pthread_cond_init(&e->triggered, nullptr);
  if (rc != 0) {
    pthread_mutex_destroy(&e->lock);
    zarn_stat_free(node);
    return rc;
  }
  e->status.store(false, std::memory_order_relaxed);
  pthread_mutex_lock(&st_events_lock);
  node->prev = nullptr;
  node->next = st_events;
  if (st_events != nullptr) st_events->prev = node;
  st_events = node;
  pthread_mutex_unlock(&st_events_lock);
  *res = e;
  return 0;
}

// A kept event, or else a new one.
int st_event_create(st_event *res)
{
  st_event spare = nullptr;
  if (st_spare_event_count.load(std::memory_order_relaxed) > 0) {
    pthread_mutex_lock(&st_events_lock);
    if (st_spare_event_count > 0) spare = st_spare_events[--st_spare_event_count];
    pthread_mutex_unlock(&st_events_lock);
  }
  if (spare != nullptr) {
    *res = spare;
    return 0;
  }
  return st_event_make(res);
}

int st_event_destroy(st_event e);

// With none kept, makes a batch to keep, as many as can be made: by a
// registration that has just succeeded, so that the next registrations,
// on threads that may never have allocated anything, allocate no event.
void st_events_make_ahead()
{
  if (st_spare_event_count.load(std::memory_order_relaxed) != 0) return;
  st_event batch[st_event_batch];
  int made = 0;
  while (made < st_event_batch && st_event_make(&batch[made]) == 0) made++;
  pthread_mutex_lock(&st_events_lock);
  int kept = std::min(made, st_spare_events_max - st_spare_event_count);
  for (int i = 0; i < kept; i++) st_spare_events[st_spare_event_count++] = batch[i];
  pthread_mutex_unlock(&st_events_lock);
  for (int i = kept; i < made; i++) (void)st_event_destroy(batch[i]);
}

// Returns the first failing code of the two destroys, though every step
// always runs.
int st_event_destroy(st_event e)
{
  st_event_node *node = reinterpret_cast<st_event_node *>(e);
  pthread_mutex_lock(&st_events_lock);
  if (node->prev != nullptr) node->prev->next = node->next;
  else st_events = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  pthread_mutex_unlock(&st_events_lock);
  int rc1 = pthread_mutex_destroy(&e->lock);
  int rc2 = pthread_cond_destroy(&e->triggered);
  zarn_stat_free(node);
  return rc1 != 0 ? rc1 : rc2;
}

// An event whose termination status is finalized: kept, untriggered,
// while there is room, else destroyed.
void st_event_retire(st_event e)
{
  pthread_mutex_lock(&st_events_lock);
  bool kept = st_spare_event_count < st_spare_events_max;
  if (kept) {
    e->status.store(false, std::memory_order_relaxed);
    st_spare_events[st_spare_event_count++] = e;
  }
  pthread_mutex_unlock(&st_events_lock);
  if (!kept) (void)st_event_destroy(e);
}

// In a fork child, the only thread: every event keeps its status, with a
// fresh mutex and condition; the kept ones go, as the library's caches do
// in a fork child (no thread of the child waits inside them, and none holds
// their mutex).
void st_events_renew_in_child()
{
  pthread_mutex_init(&st_events_lock, nullptr);
  int spares = st_spare_event_count;
  st_spare_event_count = 0;
  for (int i = 0; i < spares; i++) (void)st_event_destroy(st_spare_events[i]);
  for (st_event_node *node = st_events; node != nullptr; node = node->next) {
    pthread_mutex_init(&node->event.lock, nullptr);
    pthread_cond_init(&node->event.triggered, nullptr);
  }
}

int st_event_trigger(st_event e)
{
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0) return rc;
  e->status.store(true, std::memory_order_release);
  rc = pthread_mutex_unlock(&e->lock);
  if (rc != 0) return rc;
  return pthread_cond_broadcast(&e->triggered);
}

// A failed condition wait leaves the mutex held, as a wait does when it
// returns: it is unlocked before the code is returned, or the ending
// thread's trigger would wait for it under its master lock for ever.
int st_event_wait(st_event e)
{
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0) return rc;
  while (!e->status.load(std::memory_order_relaxed)) {
    rc = pthread_cond_wait(&e->triggered, &e->lock);
    if (rc != 0) {
      (void)pthread_mutex_unlock(&e->lock);
      return rc;
    }
  }
  return pthread_mutex_unlock(&e->lock);
}

// Whether the event has been triggered, as good as the moment it is read:
// once true, true for good.
bool st_event_triggered(st_event e) { return e->status.load(std::memory_order_acquire); }

// ---- Reader-writer lock ----

// A waiting writer goes before readers that come after it: readers that
// keep coming would otherwise hold a writer off for as long as they come.
// Readers must not nest, and a reader must not become a writer: either
// would wait for itself.
struct st_rwlock {
  pthread_rwlock_t rw = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

int st_rwlock_read(st_rwlock *l) { return pthread_rwlock_rdlock(&l->rw); }
int st_rwlock_write(st_rwlock *l) { return pthread_rwlock_wrlock(&l->rw); }
int st_rwlock_unlock(st_rwlock *l) { return pthread_rwlock_unlock(&l->rw); }

// In a fork child, where the lock may be held by a thread the child does
// not have.
void st_rwlock_renew(st_rwlock *l) { *l = st_rwlock{}; }

// ---- Threads and the thread-local key ----

// Detached when res is NULL, else joinable with its id stored at res.
int st_thread_create(st_thread_id *res, void *(*fn)(void *), void *arg)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (res == nullptr) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  st_thread_id thr{};
  int rc = pthread_create(&thr, &attr, fn, arg);
  if (res != nullptr) *res = thr;
  pthread_attr_destroy(&attr);
  return rc;
}

void st_thread_join(st_thread_id thr) { (void)pthread_join(thr, nullptr); }

// at_thread_end runs as a thread that has a value under the key ends.
int st_tls_newkey(st_tlskey *res, void (*at_thread_end)(void *)) { return pthread_key_create(res, at_thread_end); }
void *st_tls_get(st_tlskey k) { return pthread_getspecific(k); }
void st_tls_set(st_tlskey k, void *v) { (void)pthread_setspecific(k, v); }

// ---- Adaptive spins ----

// A waiter that expects what it waits for to come soon spins before it
// sleeps, for as long as such waits have lately taken: the budget of its
// spinner, one per kind of wait. A wait that the spin sees end sets the
// budget a quarter of the way toward twice what it took. One that ends
// within the longest spin after a sleep, its wake-up included, sets the
// budget to what it took, once waits have ended so soon twice in a row: a
// stream of waits now and then soon spins for none of those that are not.
// One that outlasts the longest spin halves the budget, so that waits that
// come too late for any spin soon cost none. A budget of 0 spins not at
// all. The clock is read only where a waiter is about to sleep anyway; a
// spin is bounded in rounds as well, since a test may hold the clock still.
constexpr uint64_t st_spin_max_ns = 50000;
constexpr uint64_t st_spin_least_ns = 2000;      // the budget a spin that paid leaves at least
constexpr uint64_t st_spin_least_round_ns = 4;   // what a round of the spin takes at least
constexpr uint64_t st_spin_rounds_per_look = 64; // rounds between two looks at the clock
constexpr uint32_t st_spin_soon_streak = 2;      // waits ended soon in a row that a sleep's lesson needs

struct st_spinner {
  // Read and written by every waiter of the kind, with no order: hints.
  std::atomic<uint64_t> budget_ns{0};
  std::atomic<uint32_t> soon{0}; // waits ended within the longest spin, in a row
};

// Spins until done() holds, or the spinner's budget has passed since
// start_ns; whether done() held. The budget is read again at each look at
// the clock: one that shrinks meanwhile, for another waiter's wait that
// outlasted it, ends the spins running.
template <class Done> bool st_spin(const st_spinner &s, uint64_t start_ns, Done done)
{
  uint64_t budget = s.budget_ns.load(std::memory_order_relaxed);
  uint64_t rounds = budget / st_spin_least_round_ns;
  for (uint64_t i = 1; i <= rounds; i++) {
    if (done()) return true;
    if (i % st_spin_rounds_per_look == 0 && st_now_ns() - start_ns >= s.budget_ns.load(std::memory_order_relaxed))
      break;
    st_cpu_relax();
  }
  return rounds != 0 && done();
}

void st_spin_count_soon(st_spinner &s, bool soon)
{
  uint32_t n = s.soon.load(std::memory_order_relaxed);
  s.soon.store(soon ? std::min(n + 1, st_spin_soon_streak) : 0, std::memory_order_relaxed);
}

// A wait that the spin saw end, took_ns after it began.
void st_spin_paid(st_spinner &s, uint64_t took_ns)
{
  st_spin_count_soon(s, true);
  int64_t budget = (int64_t)s.budget_ns.load(std::memory_order_relaxed);
  int64_t target = (int64_t)std::min(2 * took_ns, st_spin_max_ns);
  s.budget_ns.store(std::max((uint64_t)(budget + (target - budget) / 4), st_spin_least_ns), std::memory_order_relaxed);
}

// A wait that ended in a sleep, took_ns after it began.
void st_spin_slept(st_spinner &s, uint64_t took_ns)
{
  bool soon = took_ns <= st_spin_max_ns;
  st_spin_count_soon(s, soon);
  uint64_t budget = s.budget_ns.load(std::memory_order_relaxed);
  if (!soon)
    budget = budget / 2 < st_spin_least_ns ? 0 : budget / 2;
  else if (s.soon.load(std::memory_order_relaxed) >= st_spin_soon_streak)
    budget = took_ns;
  s.budget_ns.store(budget, std::memory_order_relaxed);
}

// ---- Parked threads ----

// A thread that has run its work may park, to be handed more in place of
// a new thread's creation. Handed work, it first takes on what a new
// thread inherits from the thread that creates it: the taker's signal mask
// and name; and errno reads 0, as in a new thread. While parked it blocks
// every signal: a signal sent to the process is not left to a thread that
// runs nothing. A new thread starts with no signal pending for it, so a
// thread that has one pending (sent to it while it blocked it) does not
// park: it ends, and the signal with it, as without parking.
//
// Each parked thread waits on a condition of its own, so that a handoff
// wakes exactly the thread it hands to, with one signal. The newest parked
// is handed work first: the oldest, idle longest, reach their deadlines
// and leave, and the lot shrinks to what its takers use. The newest alone
// spins before it sleeps, as long as its spinner allows: a thread parked
// on top of it ends its spin.
//
// Of the system calls of a handoff, those that a thread's own code could
// have made unnecessary behind the lot's back are made: the taker reads
// its mask and name as they are, and the parked thread its name as it
// parks. Skipped where the lot itself knows the outcome: the look at
// pending signals when the mask that the thread parks with blocked none
// (one that comes as it parks is one sent to a thread whose work had
// ended: it waits, blocked, like one sent while it is parked), the
// taker's mask when it blocks every signal, as the parked thread does, and
// the name when it is the parked thread's already.
enum st_park_outcome {
  st_park_joined,  // the caller is on the lot, to wait there next
  st_park_handed,  // the caller has work to run
  st_park_full,    // the lot held its maximum: the caller never parked
  st_park_pending, // a signal is pending for the caller: it never parked
  st_park_expired, // the deadline passed or the wait failed: the caller is
                   // still counted, until it calls st_park_leave
};

pthread_mutex_t st_lot_lock = PTHREAD_MUTEX_INITIALIZER;
// The newest parked thread. Written under st_lot_lock; read without it only
// as a hint, by st_unpark and by a spinning parked thread.
std::atomic<st_parked *> st_lot_newest{nullptr};
// The threads the lot holds: those parked, and those expired that have not
// yet called st_park_leave. Guarded by st_lot_lock.
long st_lot_held = 0;
// Parked threads spinning now, and asleep now (from their wait's first
// look at their work to its last), for tests that count waits once every
// parked thread sleeps. Changed by each as its spin and its wait begin and
// end.
std::atomic<long> st_lot_spinning{0}, st_lot_asleep{0};

int st_parked_init(st_parked *p) { return pthread_cond_init(&p->wake, nullptr); }

// A taker that deferred its wake makes it right after it gives its master
// lock up, by when this thread has run what it was handed, at the soonest:
// the wait is for a few instructions of a thread that runs, and almost
// never comes.
void st_parked_destroy(st_parked *p)
{
  while (p->wakes_owed.load(std::memory_order_acquire) != 0) (void)sched_yield();
  (void)pthread_cond_destroy(&p->wake);
}

void st_lot_unlink_locked(st_parked *p)
{
  if (p->prev != nullptr) p->prev->next = p->next;
  else st_lot_newest.store(p->next, std::memory_order_relaxed);
  if (p->next != nullptr) p->next->prev = p->prev;
}

void st_lot_push_locked(st_parked *p)
{
  p->work.store(nullptr, std::memory_order_relaxed);
  p->prev = nullptr;
  p->next = st_lot_newest.load(std::memory_order_relaxed);
  if (p->next != nullptr) p->next->prev = p;
  st_lot_newest.store(p, std::memory_order_relaxed);
}

// Whether the set of 64 signals that a status line of /proc shows, after
// its name, is not empty: at least one hexadecimal digit is not 0.
bool st_proc_signals_listed(const char *status, const char *name)
{
  const char *line = strstr(status, name);
  if (line == nullptr) return true;
  for (const char *c = line + strlen(name); *c != '\n' && *c != '\0'; c++)
    if ((*c >= '1' && *c <= '9') || (*c >= 'a' && *c <= 'f')) return true;
  return false;
}

// Whether a set holds some signal, or, as a mask, blocks every one that
// can be blocked (neither SIGKILL nor SIGSTOP, nor the signals the C
// library keeps to itself), looked at signal by signal: the C library's
// own emptiness test sees only the first 32 signals, and takes a set that
// holds only real-time ones for empty.
bool st_mask_blocks_some(const sigset_t &m)
{
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&m, sig) == 1) return true;
  return false;
}

// Whether a signal is pending for the calling thread itself, not only for
// the process: sigpending reports both at once, and only the thread's own
// status in /proc tells them apart, which is read only when something is
// pending at all. A process's pending signal goes to whichever thread
// unblocks it first, as with new threads; one of the thread's own would go
// to the work it is handed next. When the status cannot be read, whatever
// is pending counts as the thread's.
bool st_signal_pending_for_self()
{
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) == 0 && !st_mask_blocks_some(pending)) return false;
  char status[4096];
  int fd = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  size_t got = 0;
  for (ssize_t n; got < sizeof status - 1 && (n = read(fd, status + got, sizeof status - 1 - got)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += (size_t)n;
  }
  (void)close(fd);
  status[got] = '\0';
  return st_proc_signals_listed(status, "\nSigPnd:");
}

bool st_mask_blocks_all(const sigset_t &m)
{
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP || (sig >= __SIGRTMIN && sig < SIGRTMIN)) continue;
    if (sigismember(&m, sig) != 1) return false;
  }
  return true;
}

// Puts the caller on the lot at p, if it holds fewer than max threads, to
// wait there with st_park_wait for at most idle_ns. Made by a thread whose
// work has ended, which may hold locks of its own: the lot's is a leaf. p
// must outlive the caller's parkings: a taker signals it after its
// handoff. Every signal is blocked first, so that none is delivered once
// the look at what is pending is made.
st_park_outcome st_park_join(st_parked *p, long max, uint64_t idle_ns)
{
  sigset_t all, before;
  sigfillset(&all);
  sigemptyset(&before);
  (void)pthread_sigmask(SIG_SETMASK, &all, &before);
  if (st_mask_blocks_some(before) && st_signal_pending_for_self()) return st_park_pending;
  (void)prctl(PR_GET_NAME, p->own_name);
  p->parked_ns = st_now_ns();
  p->deadline_ns = p->parked_ns + idle_ns;
  pthread_mutex_lock(&st_lot_lock);
  if (st_lot_held >= max) {
    pthread_mutex_unlock(&st_lot_lock);
    return st_park_full;
  }
  st_lot_held++;
  st_lot_push_locked(p);
  pthread_mutex_unlock(&st_lot_lock);
  return st_park_joined;
}

// Handed work: the caller takes on what a new thread would have.
void st_park_take_on(st_parked *p)
{
  if (!st_mask_blocks_all(p->mask)) (void)pthread_sigmask(SIG_SETMASK, &p->mask, nullptr);
  if (strcmp(p->name, p->own_name) != 0) (void)prctl(PR_SET_NAME, p->name);
  errno = 0;
}

// Waits on the lot, after st_park_join, until the caller is handed work or
// its deadline passes; with a spinner, spins first while it is the
// newest. Sets *spun to whether the work came while it spun. A wait that
// fails ends the parking as the deadline does, rather than spin. Work
// handed as the wait timed out is run all the same: its taker has unlinked
// p and counts on it.
st_park_outcome st_park_wait(st_parked *p, st_spinner *spinner, void **work, bool *spun)
{
  *spun = false;
  // A spin ends as the thread is handed work or another parks on top; the
  // taker's unlinking may be seen before its work, which the lock then
  // shows.
  bool still_newest = false;
  if (spinner != nullptr) {
    st_lot_spinning.fetch_add(1, std::memory_order_relaxed);
    (void)st_spin(*spinner, p->parked_ns, [p] {
      return p->work.load(std::memory_order_acquire) != nullptr || st_lot_newest.load(std::memory_order_relaxed) != p;
    });
    st_lot_spinning.fetch_sub(1, std::memory_order_relaxed);
    still_newest = st_lot_newest.load(std::memory_order_relaxed) == p;
  }
  pthread_mutex_lock(&st_lot_lock);
  bool slept = false;
  if (p->work.load(std::memory_order_relaxed) == nullptr) {
    st_lot_asleep.fetch_add(1, std::memory_order_relaxed);
    int rc = 0;
    do {
      slept = true;
      rc = st_cond_wait_until_ns(&p->wake, &st_lot_lock, p->deadline_ns);
    } while (p->work.load(std::memory_order_relaxed) == nullptr && rc == 0);
    st_lot_asleep.fetch_sub(1, std::memory_order_relaxed);
  }
  void *handed = p->work.load(std::memory_order_relaxed);
  if (handed == nullptr) st_lot_unlink_locked(p);
  pthread_mutex_unlock(&st_lot_lock);
  if (handed == nullptr) return st_park_expired;
  // Only the newest's wait tells how soon handoffs come: an older one was
  // passed over for the threads parked after it.
  if (spinner != nullptr) {
    uint64_t took = st_now_ns() - p->parked_ns;
    *spun = !slept && !still_newest;
    if (*spun)
      st_spin_paid(*spinner, took);
    else if (still_newest)
      st_spin_slept(*spinner, took);
  }
  *work = handed;
  st_park_take_on(p);
  return st_park_handed;
}

// Hands work to the newest parked thread, which it returns: null when none
// is parked. The caller's contract: the thread it hands work to does not
// end before this returns, since the wake is signalled after the unlock (so
// that the woken thread does not find the lock still held). The signal is
// made even to a thread that spins: it costs no system call then, and the
// thread may have just gone to sleep. With defer, the wake is left to the
// caller, which must make it with st_wake_handed: for a taker that holds
// what the handed work needs first, and gives it up soon, where a thread
// woken at once would only wait for it.
st_parked *st_unpark(void *work, bool defer)
{
  // With none parked, a creation makes no call for what a thread inherits.
  if (st_lot_newest.load(std::memory_order_relaxed) == nullptr) return nullptr;
  sigset_t mask;
  sigemptyset(&mask);
  char name[st_thread_name_size] = {};
  (void)pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  (void)prctl(PR_GET_NAME, name);
  pthread_mutex_lock(&st_lot_lock);
  st_parked *p = st_lot_newest.load(std::memory_order_relaxed);
  if (p != nullptr) {
    st_lot_unlink_locked(p);
    st_lot_held--;
    p->mask = mask;
    memcpy(p->name, name, sizeof name);
    if (defer) p->wakes_owed.fetch_add(1, std::memory_order_relaxed);
    p->work.store(work, std::memory_order_release);
  }
  pthread_mutex_unlock(&st_lot_lock);
  if (p != nullptr && !defer) (void)pthread_cond_signal(&p->wake);
  return p;
}

// The wake that st_unpark left to its caller; the last touch of p.
void st_wake_handed(st_parked *p)
{
  (void)pthread_cond_signal(&p->wake);
  p->wakes_owed.fetch_sub(1, std::memory_order_release);
}

// An expired thread, once it has given back what it kept while parked.
void st_park_leave()
{
  pthread_mutex_lock(&st_lot_lock);
  st_lot_held--;
  pthread_mutex_unlock(&st_lot_lock);
}

// In a fork child, the only thread: the parked threads are gone. The lot
// is then empty, with a lock of its own, whatever thread held the old one.
void st_lot_forget_in_child()
{
  pthread_mutex_init(&st_lot_lock, nullptr);
  st_lot_newest.store(nullptr, std::memory_order_relaxed);
  st_lot_held = 0;
  st_lot_spinning.store(0, std::memory_order_relaxed);
  st_lot_asleep.store(0, std::memory_order_relaxed);
}

} // namespace

#endif
