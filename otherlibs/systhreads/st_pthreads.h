// SPDX-License-Identifier: MIT
// The operating-system layer over POSIX threads: the master lock, one-shot
// events, thread creation and joining, and the thread-local key.
//
// Contract: every function that returns an int returns 0 or an errno value.
// The master lock and the yield do not examine the results of locking,
// unlocking, waiting and signalling; events return them. Nothing here holds
// scheduling policy beyond the master lock's own state machine.
#ifndef ST_PTHREADS_H
#define ST_PTHREADS_H

#include <errno.h>
#include <pthread.h>
#include <stddef.h>

#include <atomic>

#include "st_posix.h"
#include "zarn/config.h"
#include "zarn/domain.h"
#include "zarn/memory.h"

typedef int st_retcode;
typedef pthread_t st_thread_id;
typedef pthread_key_t st_tlskey;

// The master lock of a domain: its holder runs Zarn code and holds the
// domain lock too. A zero-filled lock is a valid uninitialized one. busy
// and waiters share one atomic word, state (busy is its bit 0, waiters the
// rest), so that an uncontended acquire or release is one compare-and-swap
// on it, Free <-> Held, with no mutex: such a fast path applies only when
// state reads exactly Free or Held, and never in prompt-return mode.
// Every other change of state is made under the mutex.
//
// | State              | init | busy | waiters | reserved_for | Meaning                     |
// |--------------------|------|------|---------|--------------|-----------------------------|
// | Uninitialized      | 0    | 0    | 0       | -            | no mutex or condition yet   |
// | Held               | 1    | 1    | 0       | NULL         | one thread runs Zarn code   |
// | Held, contended    | 1    | 1    | >= 1    | NULL         | others wait to run          |
// | Free               | 1    | 0    | 0       | NULL         | domain outside Zarn code    |
// | Free, handing over | 1    | 0    | >= 1    | NULL         | signalled, not yet taken    |
// | Reserved           | 1    | 1    | >= 1    | a waiter     | handed to one waiter, which |
// |                    |      |      |         |              | alone may take it           |
//
// Reserved exists only in prompt-return mode (`prompt`). There a thread
// that leaves a blocking section and finds the lock held queues up as a
// prompt waiter; once the holding has lasted min_slice_ns it asks the
// holder, through the interrupt path that ticks use, to give the lock up
// (at most one request per holding). A holder that then releases or yields
// while prompt waiters queue hands the lock to the oldest of them: Held,
// contended -> Reserved, with a broadcast of prompt_turn, on which prompt
// waiters alone wait, since the one waiter it is for must wake. Reserved ->
// Held when that waiter takes it. A release or yield
// not asked for behaves as without the mode, so that threads that do not
// block keep taking turns at the tick. A holding that began by such a
// handoff is never asked to give way: requested handoffs alternate with
// ordinary ones, at which every waiter has its chance.
//
// Invariants:
// - whenever no thread holds `lock`, `waiters` is the number of threads
//   blocked on `is_free`, in acquire or in a yield handoff, or on
//   prompt_turn, as prompt waiters;
// - a waiter counts itself in before it looks at busy, and stays counted
//   until it holds `lock` again: a release that it must hear of then
//   fails the fast path and signals under `lock`, which the waiter gives
//   up only as its wait begins. While anybody is counted, state is never
//   Free or Held, so nobody takes or gives the lock up past the mutex;
// - reserved_for, when set, is the oldest prompt waiter, and busy is 1;
// - requested names the current holding only if that holding was not
//   handed over on request;
// - every prompt waiter is counted in waiters while it waits.
struct st_prompt_waiter {
  st_prompt_waiter *prev, *next; // the queue, oldest first; guarded by the lock's mutex
};

constexpr uintnat st_busy = 1, st_one_waiter = 2;

struct st_masterlock {
  bool init;            // written only with no other user of the lock
  pthread_mutex_t lock; // guards every wait, and every change of state but the fast paths'
  // busy | waiters * st_one_waiter. Changed under lock, except by the fast
  // paths (Free <-> Held); read without lock by the yield and the tick.
  std::atomic<uintnat> state;
  pthread_cond_t is_free; // signalled once per release or yield
  // Prompt-return mode. prompt and min_slice_ns are written only with no
  // other user of the lock, and so is prompt_turn_made; the rest is
  // guarded by lock.
  bool prompt;
  uint64_t min_slice_ns;
  bool prompt_turn_made;
  pthread_cond_t prompt_turn; // prompt waiters' own: signalled with is_free, broadcast when reserved
  // holding and requested are also read without lock, by the interrupt
  // hook, to name the cause of a yield.
  std::atomic<uint64_t> holding;   // counts the holdings, so that a request names one
  uint64_t held_since_ns;          // when the current holding began
  std::atomic<uint64_t> requested; // the holding a request was sent for, 0 if none
  bool handed_on_request;          // the current holding began by a prompt handoff
  st_prompt_waiter *prompt_head, *prompt_tail;
  st_prompt_waiter *reserved_for;
};
// A one-shot event: untriggered until the first trigger, then for good.
struct st_event_struct {
  pthread_mutex_t lock; // guards status
  bool status;
  pthread_cond_t triggered; // broadcast when status becomes true
};
typedef st_event_struct *st_event;

namespace {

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

// ---- Master lock ----

// Called with no other user of m; on success the caller is the holder. The
// mode (prompt, min_slice_ns) is the caller's to set first. Prompt-return
// mode's condition is made only for it, and kept from then on.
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
    m->prompt_turn_made = false;
  }
  if (m->prompt && !m->prompt_turn_made) {
    int rc = pthread_cond_init(&m->prompt_turn, nullptr);
    if (rc != 0) return rc;
    m->prompt_turn_made = true;
  }
  m->state.store(st_busy);
  m->prompt_head = m->prompt_tail = m->reserved_for = nullptr;
  m->requested.store(0, std::memory_order_relaxed);
  m->handed_on_request = false;
  m->holding.fetch_add(1, std::memory_order_relaxed);
  m->held_since_ns = m->prompt ? st_now_ns() : 0;
  return 0;
}

uintnat st_masterlock_waiters(st_masterlock *m) { return m->state.load() / st_one_waiter; }
bool st_masterlock_busy(st_masterlock *m) { return (m->state.load() & st_busy) != 0; }
void st_masterlock_count_waiter(st_masterlock *m) { m->state.fetch_add(st_one_waiter); }
void st_masterlock_uncount_waiter(st_masterlock *m) { m->state.fetch_sub(st_one_waiter); }

// Whether a prompt waiter asked the current holding to give way. Exact
// under lock; without it, as good as the moment it was read.
bool st_masterlock_requested(st_masterlock *m)
{
  return m->requested.load(std::memory_order_relaxed) == m->holding.load(std::memory_order_relaxed);
}

[[gnu::noinline]] void st_masterlock_time_holding_locked(st_masterlock *m)
{
  m->holding.fetch_add(1, std::memory_order_relaxed);
  m->held_since_ns = st_now_ns();
  m->handed_on_request = false;
}

// A new holding begins, by a caller that saw busy clear under lock; only
// prompt-return mode measures holdings.
inline void st_masterlock_take_locked(st_masterlock *m)
{
  m->state.fetch_or(st_busy);
  if (__builtin_expect(m->prompt, 0)) st_masterlock_time_holding_locked(m);
}

// Whether the holder's giving up answers a request while prompt waiters
// queue: the lock is then theirs first.
bool st_masterlock_reserve_locked(st_masterlock *m)
{
  if (!m->prompt || !st_masterlock_requested(m) || m->prompt_head == nullptr) return false;
  m->reserved_for = m->prompt_head; // held, contended -> reserved
  pthread_cond_broadcast(&m->prompt_turn);
  return true;
}

// A lock given up as without the mode: one thread of each kind of waiter
// is woken, and whichever takes the lock first has it.
void st_masterlock_signal_locked(st_masterlock *m)
{
  pthread_cond_signal(&m->is_free);
  if (m->prompt_head != nullptr) pthread_cond_signal(&m->prompt_turn);
}

// Under lock: waits until busy is clear, and takes the lock. Each pass
// counts the thread among the waiters for its own wait only, counted before
// it looks again: a fast release may clear busy until then. Once busy reads
// clear, only a fast acquire can set it first, and that only while nobody
// is counted.
void st_masterlock_wait_and_take_locked(st_masterlock *m)
{
  for (;;) {
    uintnat s = m->state.load();
    if ((s & st_busy) == 0) {
      if (m->state.compare_exchange_weak(s, s | st_busy)) break; // free -> held, or held, contended
      continue;
    }
    if (m->state.fetch_add(st_one_waiter) & st_busy) pthread_cond_wait(&m->is_free, &m->lock);
    m->state.fetch_sub(st_one_waiter);
  }
  if (__builtin_expect(m->prompt, 0)) st_masterlock_time_holding_locked(m);
}

[[gnu::noinline]] void st_masterlock_acquire_slow(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  st_masterlock_wait_and_take_locked(m);
  pthread_mutex_unlock(&m->lock);
}

// The caller holds neither the master lock nor the domain lock; on return
// it holds both. Inline, with its wait out of line: it is most of a
// blocking section's leave.
[[gnu::always_inline]] inline void st_masterlock_acquire(st_masterlock *m)
{
  uintnat free = 0;
  if (__builtin_expect(m->prompt || !m->state.compare_exchange_strong(free, st_busy, std::memory_order_acquire,
                                                                       std::memory_order_relaxed),
                       0))
    st_masterlock_acquire_slow(m);
  st_bt_lock_acquire();
}

void st_prompt_dequeue_locked(st_masterlock *m, st_prompt_waiter *w)
{
  (w->prev != nullptr ? w->prev->next : m->prompt_head) = w->next;
  (w->next != nullptr ? w->next->prev : m->prompt_tail) = w->prev;
}

// Acquire for a thread that leaves a blocking section, in prompt-return
// mode: as acquire, but queued as a prompt waiter, asking the holder to give
// way once its holding has lasted the minimum slice. Returns whether the
// lock was handed to this thread, in answer to a request.
bool st_masterlock_acquire_prompt(st_masterlock *m)
{
  bool handed = false;
  pthread_mutex_lock(&m->lock);
  if (st_masterlock_busy(m)) {
    st_prompt_waiter me = {m->prompt_tail, nullptr};
    (m->prompt_tail != nullptr ? m->prompt_tail->next : m->prompt_head) = &me;
    m->prompt_tail = &me;
    while (st_masterlock_busy(m) && m->reserved_for != &me) {
      st_masterlock_count_waiter(m);
      if (st_masterlock_requested(m) || m->reserved_for != nullptr || m->handed_on_request) {
        pthread_cond_wait(&m->prompt_turn, &m->lock);
      } else if (st_now_ns() - m->held_since_ns >= m->min_slice_ns) {
        m->requested.store(m->holding.load(std::memory_order_relaxed), std::memory_order_relaxed);
        st_request_handoff();
        pthread_cond_wait(&m->prompt_turn, &m->lock);
      } else {
        (void)st_cond_wait_until_ns(&m->prompt_turn, &m->lock, m->held_since_ns + m->min_slice_ns);
      }
      st_masterlock_uncount_waiter(m);
    }
    st_prompt_dequeue_locked(m, &me);
    handed = m->reserved_for == &me;
    m->reserved_for = nullptr; // reserved -> held, or free -> held
  }
  st_masterlock_take_locked(m);
  m->handed_on_request = handed;
  pthread_mutex_unlock(&m->lock);
  st_bt_lock_acquire();
  return handed;
}

// told: the runtime has been told already, as for a release nobody waited
// for; somebody has come to wait since. Otherwise it hears before busy
// clears, as in the fast path.
[[gnu::noinline]] void st_masterlock_release_slow(st_masterlock *m, bool told)
{
  pthread_mutex_lock(&m->lock);
  bool waited_for = st_masterlock_waiters(m) != 0;
  if (!told) st_bt_lock_release(waited_for);
  if (!st_masterlock_reserve_locked(m)) m->state.fetch_and(~st_busy); // held -> free, or free, handing over
  if (waited_for && m->reserved_for == nullptr) st_masterlock_signal_locked(m);
  pthread_mutex_unlock(&m->lock);
}

// The caller is the holder; on return it holds neither lock. A signal that
// no thread waits for wakes nobody, and is left out. The runtime hears
// first, while the caller still holds the lock: once the lock is free, the
// next holder's news may not be overtaken by this one's. Inline: it is most
// of a blocking section's entry.
[[gnu::always_inline]] inline void st_masterlock_release(st_masterlock *m)
{
  uintnat held = st_busy;
  if (__builtin_expect(m->prompt || m->state.load(std::memory_order_relaxed) != held, 0))
    return st_masterlock_release_slow(m, false);
  st_bt_lock_release(false);
  if (__builtin_expect(!m->state.compare_exchange_strong(held, 0, std::memory_order_release,
                                                          std::memory_order_relaxed),
                       0))
    st_masterlock_release_slow(m, true);
}

// The yield handoff: the holder gives the lock to a thread already waiting
// and waits to get it back, counted as a waiter for the whole wait. Unlike
// a release, it tells the backup thread nothing: the domain stays in Zarn
// code throughout.
void st_thread_yield(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  // The fast path's read was unsynchronized; this one decides.
  if (st_masterlock_waiters(m) == 0) {
    pthread_mutex_unlock(&m->lock);
    return;
  }
  // The yielder holds lock until its own wait begins, so a signal reaches
  // one of the threads that were already waiting.
  if (!st_masterlock_reserve_locked(m)) {
    m->state.fetch_and(~st_busy); // held, contended -> free, handing over
    st_masterlock_signal_locked(m);
  }
  st_masterlock_count_waiter(m);
  zarn_release_domain_lock_fast();
  do {
    pthread_cond_wait(&m->is_free, &m->lock);
  } while (st_masterlock_busy(m));
  st_masterlock_take_locked(m); // free, handing over -> held
  st_masterlock_uncount_waiter(m);
  pthread_mutex_unlock(&m->lock);
  zarn_acquire_domain_lock_fast();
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

int st_event_create(st_event *res)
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
  e->status = false;
  pthread_mutex_lock(&st_events_lock);
  node->prev = nullptr;
  node->next = st_events;
  if (st_events != nullptr) st_events->prev = node;
  st_events = node;
  pthread_mutex_unlock(&st_events_lock);
  *res = e;
  return 0;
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

// In a fork child, the only thread: every event keeps its status, with a
// fresh mutex and condition.
void st_events_renew_in_child()
{
  pthread_mutex_init(&st_events_lock, nullptr);
  for (st_event_node *node = st_events; node != nullptr; node = node->next) {
    pthread_mutex_init(&node->event.lock, nullptr);
    pthread_cond_init(&node->event.triggered, nullptr);
  }
}

int st_event_trigger(st_event e)
{
  int rc = pthread_mutex_lock(&e->lock);
  if (rc != 0) return rc;
  e->status = true;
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
  while (!e->status) {
    rc = pthread_cond_wait(&e->triggered, &e->lock);
    if (rc != 0) {
      (void)pthread_mutex_unlock(&e->lock);
      return rc;
    }
  }
  return pthread_mutex_unlock(&e->lock);
}

// ---- Reader-writer lock ----

// A waiting writer goes before readers that come after it: readers that
// keep coming would otherwise hold a writer off for as long as they come.
// Readers must not nest. Returns nothing: the lock is only ever taken.
struct st_rwlock {
  pthread_rwlock_t rw = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

void st_rwlock_read(st_rwlock *l) { (void)pthread_rwlock_rdlock(&l->rw); }
void st_rwlock_write(st_rwlock *l) { (void)pthread_rwlock_wrlock(&l->rw); }
void st_rwlock_unlock(st_rwlock *l) { (void)pthread_rwlock_unlock(&l->rw); }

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

int st_tls_newkey(st_tlskey *res) { return pthread_key_create(res, nullptr); }
void *st_tls_get(st_tlskey k) { return pthread_getspecific(k); }
void st_tls_set(st_tlskey k, void *v) { (void)pthread_setspecific(k, v); }

} // namespace

#endif
