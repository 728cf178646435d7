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

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

#include <atomic>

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
// under the mutex.
//
// | State              | init | busy | waiters | Meaning                               |
// |--------------------|------|------|---------|---------------------------------------|
// | Uninitialized      | 0    | 0    | 0       | no mutex or condition yet             |
// | Held               | 1    | 1    | 0       | one thread runs Zarn code             |
// | Held, contended    | 1    | 1    | >= 1    | others wait to run                    |
// | Free               | 1    | 0    | 0       | domain outside Zarn code              |
// | Free, handing over | 1    | 0    | >= 1    | is_free signalled, not yet taken      |
// | Granted            | 1    | 1    | >= 0    | given to a prompt waiter, which holds |
// |                    |      |      |         | it from then on, awake or not yet     |
//
// Granted exists only in prompt-return mode (`prompt`). There a thread
// that leaves a blocking section and finds the lock held, or other
// returning threads queued, joins the FIFO of prompt waiters, where each
// sleeps on a condition of its own. Only the oldest, the head, times the
// holding, from the moment it learns of it (its own arrival, or being told
// of a new holding), and once the holding has lasted min_slice_ns asks the
// holder to give way, through the interrupt path that ticks use (`asked`).
// The holder's paths read no clock.
//
// Whenever a holding not granted to a prompt waiter ends, by a release or
// a yield, asked for or not, while prompt waiters queue, a batch begins:
// the lock is granted to each waiter queued at that moment, oldest first,
// one after another (Held, contended -> Granted), and after the last of
// them it goes back to the other waiters if any (Granted -> Free, handing
// over), whose holding the next head then times afresh. Nobody else waits
// for it: a batch then begins again. A grant wakes the waiter granted, if
// asleep, and tells the next head of the new holding, which wakes it
// ahead of its turn; that one spins a while, as queue locks do, when the
// lock will come to it next. No grant wakes a third thread.
//
// So a returning thread waits at most about the minimum slice, plus the
// batch ahead of it; and every holding outside a batch lasts at least the
// minimum slice before a request ends it, each batch is followed by such
// a holding when anybody else waits, and no batch outgrows the queue it
// began with: threads that do not block keep their turns.
//
// Invariants:
// - whenever no thread holds `lock`, `waiters` is the number of threads
//   blocked on is_free, in acquire or in a yield handoff, plus the number
//   of prompt waiters queued;
// - a waiter counts itself in before it looks at busy, and stays counted
//   until it holds `lock` again (a prompt waiter, until it is granted the
//   lock or takes it): a release that it must hear of then fails the fast
//   path and signals under `lock`, which the waiter gives up only as its
//   wait begins. While anybody is counted, state is never Free or Held, so
//   nobody takes or gives the lock up past the mutex;
// - prompt waiters take the lock only by a grant, or as head when it is
//   free with no other waiter: Free, handing over with prompt waiters
//   queued is for the waiters on is_free;
// - asked names the current holding: it is cleared whenever one begins.
struct st_prompt_waiter {
  st_prompt_waiter *next;  // the queue, oldest first; guarded by the lock's mutex, as is asleep
  bool asleep;             // waiting on wake
  pthread_cond_t wake;     // its own: signalled by its grant, or to tell it as head of a new holding
  uint64_t seen_holding;   // as head, the holding it times and since when it
  uint64_t seen_ns;        // knows of it; the waiter's own, under the mutex
  uint64_t spun_for;       // the holding it last spun for, so that it spins once per holding
  std::atomic<bool> granted; // set under the mutex, last of all, by its granter
};

constexpr uintnat st_busy = 1, st_one_waiter = 2;

struct st_masterlock {
  bool init;            // written only with no other user of the lock
  pthread_mutex_t lock; // guards every wait, and every change of state but the fast paths'
  // busy | waiters * st_one_waiter. Changed under lock, except by the fast
  // paths (Free <-> Held); read without lock by the yield and the tick.
  std::atomic<uintnat> state;
  pthread_cond_t is_free; // signalled once per give-up that leaves a thread waiting on it
  // Prompt-return mode. prompt and min_slice_ns are written only with no
  // other user of the lock; the rest is guarded by lock.
  bool prompt;
  uint64_t min_slice_ns;
  st_prompt_waiter *prompt_head, *prompt_tail;
  uintnat prompt_count; // the queue's length, all counted in waiters
  uint64_t holding;     // counts the holdings that begin under lock, for a head to name the one it times
  bool in_batch;        // the current holding was granted to a prompt waiter
  uintnat batch_left;   // grants the current batch may still make
  // Also read without lock, by the interrupt hook, as good as the moment
  // it was read.
  std::atomic<bool> asked;
};
// A one-shot event: untriggered until the first trigger, then for good.
struct st_event_struct {
  pthread_mutex_t lock; // guards status
  bool status;
  pthread_cond_t triggered; // broadcast when status becomes true
};
typedef st_event_struct *st_event;

namespace {

// How long a head that expects the lock next spins before it sleeps: a
// pause is some tens of nanoseconds, so this is about the latency of a
// wake-up across CPUs, which a spinning head does not pay.
constexpr int st_prompt_spin_rounds = 2000;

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

// ---- Master lock ----

// Called with no other user of m; on success the caller is the holder. The
// mode (prompt, min_slice_ns) is the caller's to set first.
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
  m->holding++;
  m->in_batch = false;
  m->batch_left = 0;
  m->asked.store(false, std::memory_order_relaxed);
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

// Whether a prompt waiter asked the current holding to give way.
bool st_masterlock_asked(st_masterlock *m) { return m->asked.load(std::memory_order_relaxed); }

// Whenever a holding begins the head learns of it, so that it times the
// holding from then on: asleep, it is woken for that. Whoever becomes head
// by the predecessor's leaving is told so in the same way.
void st_prompt_tell_head_locked(st_masterlock *m)
{
  st_prompt_waiter *h = m->prompt_head;
  if (h != nullptr && h->asleep) pthread_cond_signal(&h->wake);
}

// A holding begins, taken by a thread that saw busy clear under lock, or
// granted. Only prompt-return mode keeps these books.
void st_masterlock_begin_holding_locked(st_masterlock *m, bool granted)
{
  if (__builtin_expect(!m->prompt, 1)) return;
  m->holding++;
  m->asked.store(false, std::memory_order_relaxed);
  m->in_batch = granted;
  if (!granted) m->batch_left = 0;
  st_prompt_tell_head_locked(m);
}

// By a thread that is counted among the waiters, or with no fast path
// able to take the lock meanwhile.
void st_masterlock_take_locked(st_masterlock *m)
{
  m->state.fetch_or(st_busy); // free -> held, or held, contended
  st_masterlock_begin_holding_locked(m, false);
}

void st_prompt_enqueue_locked(st_masterlock *m, st_prompt_waiter *w)
{
  w->next = nullptr;
  w->asleep = false;
  w->wake = PTHREAD_COND_INITIALIZER;
  w->seen_holding = m->holding;
  w->seen_ns = st_now_ns();
  w->spun_for = m->holding - 1;
  w->granted.store(false, std::memory_order_relaxed);
  (m->prompt_tail != nullptr ? m->prompt_tail->next : m->prompt_head) = w;
  m->prompt_tail = w;
  m->prompt_count++;
  st_masterlock_count_waiter(m);
}

void st_prompt_dequeue_head_locked(st_masterlock *m)
{
  st_prompt_waiter *w = m->prompt_head;
  m->prompt_head = w->next;
  if (m->prompt_head == nullptr) m->prompt_tail = nullptr;
  m->prompt_count--;
  st_masterlock_uncount_waiter(m);
}

// Whether the lock, given up now, goes to the prompt waiters: always when
// a holding outside a batch ends, or when nobody else waits; within a
// batch, until it has served those queued when it began.
bool st_prompt_batch_goes_on_locked(st_masterlock *m, uintnat others)
{
  if (m->prompt_head == nullptr) return false;
  if (!m->in_batch || (m->batch_left == 0 && others == 0)) m->batch_left = m->prompt_count; // a batch begins
  return m->batch_left > 0;
}

// held, contended -> granted. Wakes the head, if asleep, and through the
// new holding the next head: no one else.
void st_prompt_grant_head_locked(st_masterlock *m)
{
  st_prompt_waiter *w = m->prompt_head;
  st_prompt_dequeue_head_locked(m);
  m->batch_left--;
  st_masterlock_begin_holding_locked(m, true);
  if (w->asleep) pthread_cond_signal(&w->wake);
  // The last touch of w: granted, it may return and its frame go at once.
  w->granted.store(true, std::memory_order_release);
}

// The holder gives the lock up, the domain lock already given up; a
// yielder is counted among the waiters already, and is not one of those
// it gives the lock to.
void st_masterlock_give_up_locked(st_masterlock *m, bool yielding)
{
  uintnat others = st_masterlock_ordinary_waiters_locked(m) - (yielding ? 1 : 0);
  if (__builtin_expect(m->prompt, 0) && st_prompt_batch_goes_on_locked(m, others))
    return st_prompt_grant_head_locked(m);
  m->state.fetch_and(~st_busy); // held -> free, or held, contended -> free, handing over
  if (others != 0) pthread_cond_signal(&m->is_free);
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
  st_masterlock_begin_holding_locked(m, false);
}

[[gnu::noinline]] void st_masterlock_acquire_slow(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  st_masterlock_wait_and_take_locked(m);
  pthread_mutex_unlock(&m->lock);
}

[[noreturn, gnu::cold]] void st_prompt_wait_failed(int rc)
{
  char msg[128];
  snprintf(msg, sizeof msg, "a prompt waiter's wait for the master lock failed: %s", strerror(rc));
  zarn_fatal_error(msg);
}

void st_prompt_sleep_locked(st_masterlock *m, st_prompt_waiter *me, bool timed, uint64_t deadline_ns)
{
  me->asleep = true;
  int rc = timed ? st_cond_wait_until_ns(&me->wake, &m->lock, deadline_ns) : pthread_cond_wait(&me->wake, &m->lock);
  me->asleep = false;
  if (rc != 0 && rc != ETIMEDOUT) st_prompt_wait_failed(rc);
}

// As head: times the current holding from when it learned of it, and asks
// the holder to give way once the minimum slice has passed. Returns
// whether it still has to wait for the slice to pass.
bool st_prompt_time_holding_locked(st_masterlock *m, st_prompt_waiter *me)
{
  if (!st_masterlock_busy(m) || st_masterlock_asked(m)) return false;
  uint64_t now = st_now_ns();
  if (me->seen_holding != m->holding) {
    me->seen_holding = m->holding;
    me->seen_ns = now;
  }
  if (now - me->seen_ns < m->min_slice_ns) return true;
  m->asked.store(true, std::memory_order_relaxed);
  st_request_handoff();
  return false;
}

// Whether the next give-up of the lock grants it to the head: the holder
// was asked, or holds it within a batch that goes on.
bool st_prompt_grant_is_near_locked(st_masterlock *m)
{
  return st_masterlock_busy(m) &&
         (st_masterlock_asked(m) ||
          (m->in_batch && (m->batch_left > 0 || st_masterlock_ordinary_waiters_locked(m) == 0)));
}

// A head that expects the lock next spins for it, once per holding, so
// that it is running when the grant comes.
bool st_prompt_spin(st_prompt_waiter *me)
{
  for (int i = 0; i < st_prompt_spin_rounds; i++) {
    if (me->granted.load(std::memory_order_acquire)) return true;
    st_cpu_relax();
  }
  return false;
}

// Queued as a prompt waiter until granted the lock, or until, as head, it
// finds the lock free with nobody else to take it. Returns whether the
// caller still holds lock: not when the grant came while it spun.
bool st_prompt_wait_locked(st_masterlock *m, st_prompt_waiter *me)
{
  st_prompt_enqueue_locked(m, me);
  for (;;) {
    if (me->granted.load(std::memory_order_relaxed)) return true;
    if (m->prompt_head != me) {
      st_prompt_sleep_locked(m, me, false, 0);
      continue;
    }
    if (!st_masterlock_busy(m) && st_masterlock_ordinary_waiters_locked(m) == 0) {
      // Taken while still counted, so that no fast path can take it meanwhile.
      m->state.fetch_or(st_busy); // free, handing over -> held
      st_prompt_dequeue_head_locked(m);
      st_masterlock_begin_holding_locked(m, false);
      return true;
    }
    bool slice_to_pass = st_prompt_time_holding_locked(m, me);
    if (st_prompt_grant_is_near_locked(m) && me->spun_for != m->holding) {
      me->spun_for = m->holding;
      pthread_mutex_unlock(&m->lock);
      if (st_prompt_spin(me)) return false;
      pthread_mutex_lock(&m->lock);
      continue;
    }
    st_prompt_sleep_locked(m, me, slice_to_pass, me->seen_ns + m->min_slice_ns);
  }
}

[[gnu::noinline]] void st_masterlock_acquire_prompt_slow(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  // Free with no prompt waiter: taken as a plain acquire would, by a
  // compare-and-swap, since an uncounted thread races the fast paths.
  uintnat s = m->state.load();
  if ((s & st_busy) == 0 && m->prompt_head == nullptr && m->state.compare_exchange_strong(s, s | st_busy)) {
    st_masterlock_begin_holding_locked(m, false); // free -> held, or held, contended
  } else {
    st_prompt_waiter me;
    bool locked = st_prompt_wait_locked(m, &me);
    (void)pthread_cond_destroy(&me.wake);
    if (!locked) return;
  }
  pthread_mutex_unlock(&m->lock);
}

// The caller holds neither the master lock nor the domain lock; on return
// it holds both. A thread back from a blocking section (returning) queues
// as a prompt waiter in prompt-return mode. Inline, with its waits out of
// line: it is most of a blocking section's leave.
[[gnu::always_inline]] inline void st_masterlock_acquire(st_masterlock *m, bool returning = false)
{
  uintnat free = 0;
  if (__builtin_expect(!m->state.compare_exchange_strong(free, st_busy, std::memory_order_acquire,
                                                         std::memory_order_relaxed),
                       0)) {
    if (returning && m->prompt) st_masterlock_acquire_prompt_slow(m);
    else st_masterlock_acquire_slow(m);
  }
  st_bt_lock_acquire();
}

// told: the runtime has been told already, as for a release nobody waited
// for; somebody has come to wait since. Otherwise it hears before busy
// clears, as in the fast path.
[[gnu::noinline]] void st_masterlock_release_slow(st_masterlock *m, bool told)
{
  pthread_mutex_lock(&m->lock);
  if (!told) st_bt_lock_release(st_masterlock_waiters(m) != 0);
  st_masterlock_give_up_locked(m, false);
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
  if (__builtin_expect(m->state.load(std::memory_order_relaxed) != held, 0))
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
  // Counted before the lock goes: a prompt waiter granted it runs without
  // the mutex, and must find it contended, not take the fast paths. The
  // domain lock goes first, so that such a waiter takes it at once. The
  // yielder holds lock until its own wait begins, so that the give-up
  // reaches a thread already waiting.
  st_masterlock_count_waiter(m);
  zarn_release_domain_lock_fast();
  st_masterlock_give_up_locked(m, true); // held, contended -> free, handing over, or granted
  do {
    pthread_cond_wait(&m->is_free, &m->lock);
  } while (st_masterlock_busy(m));
  // Taken while still counted, so that no fast path can take it meanwhile.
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

int st_tls_newkey(st_tlskey *res) { return pthread_key_create(res, nullptr); }
void *st_tls_get(st_tlskey k) { return pthread_getspecific(k); }
void st_tls_set(st_tlskey k, void *v) { (void)pthread_setspecific(k, v); }

// ---- Parked threads ----

// A thread that has run its work may park, to be handed more in place of
// a new thread's creation. Handed work, it first takes on what a new
// thread inherits from the thread that creates it: the taker's signal mask
// and name; and errno reads 0, as in a new thread. While parked it blocks
// every signal: a signal sent to the process is not left to a thread that
// runs nothing.
//
// Each parked thread waits on a condition of its own, so that a handoff
// wakes exactly the thread it hands to, with one signal. The newest parked
// is handed work first: the oldest, idle longest, reach their deadlines
// and leave, and the lot shrinks to what its takers use.
constexpr size_t st_thread_name_size = 16; // the kernel's limit, with the NUL

struct st_parked {
  st_parked *prev, *next;             // the lot, newest first; guarded by st_lot_lock
  void *work;                         // set by the taker that unlinks it; guarded by st_lot_lock
  sigset_t mask;                      // the taker's, written with work
  char name[st_thread_name_size];     // likewise
  char own_name[st_thread_name_size]; // the parked thread's own, as it parked
  pthread_cond_t wake;                // signalled once per handoff, by the taker
};

enum st_park_outcome {
  st_park_handed,  // the caller has work to run
  st_park_full,    // the lot held its maximum: the caller never parked
  st_park_expired, // the deadline passed or the wait failed: the caller is
                   // still counted, until it calls st_park_leave
};

pthread_mutex_t st_lot_lock = PTHREAD_MUTEX_INITIALIZER;
// The newest parked thread. Written under st_lot_lock; read without it only
// as a hint, by st_unpark.
std::atomic<st_parked *> st_lot_newest{nullptr};
// The threads the lot holds: those parked, and those expired that have not
// yet called st_park_leave. Guarded by st_lot_lock.
long st_lot_held = 0;

int st_parked_init(st_parked *p) { return pthread_cond_init(&p->wake, nullptr); }
void st_parked_destroy(st_parked *p) { (void)pthread_cond_destroy(&p->wake); }

void st_lot_unlink_locked(st_parked *p)
{
  if (p->prev != nullptr) p->prev->next = p->next;
  else st_lot_newest.store(p->next, std::memory_order_relaxed);
  if (p->next != nullptr) p->next->prev = p->prev;
}

void st_lot_push_locked(st_parked *p)
{
  p->work = nullptr;
  p->prev = nullptr;
  p->next = st_lot_newest.load(std::memory_order_relaxed);
  if (p->next != nullptr) p->next->prev = p;
  st_lot_newest.store(p, std::memory_order_relaxed);
}

// Parks the caller at p, if the lot holds fewer than max threads, until it
// is handed work or the monotonic clock reads deadline_ns. p must outlive
// the caller's parkings: a taker signals it after its handoff.
st_park_outcome st_park(st_parked *p, long max, uint64_t deadline_ns, void **work)
{
  sigset_t all;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, nullptr);
  (void)prctl(PR_GET_NAME, p->own_name);
  pthread_mutex_lock(&st_lot_lock);
  if (st_lot_held >= max) {
    pthread_mutex_unlock(&st_lot_lock);
    return st_park_full;
  }
  st_lot_held++;
  st_lot_push_locked(p);
  // A wait that fails ends the parking as the deadline does, rather than
  // spin. Work handed as the wait timed out is run all the same: its taker
  // has unlinked p and counts on it.
  int rc = 0;
  while (p->work == nullptr && rc == 0) rc = st_cond_wait_until_ns(&p->wake, &st_lot_lock, deadline_ns);
  void *handed = p->work;
  if (handed == nullptr) st_lot_unlink_locked(p);
  pthread_mutex_unlock(&st_lot_lock);
  if (handed == nullptr) return st_park_expired;
  (void)pthread_sigmask(SIG_SETMASK, &p->mask, nullptr);
  if (strcmp(p->name, p->own_name) != 0) (void)prctl(PR_SET_NAME, p->name);
  errno = 0;
  *work = handed;
  return st_park_handed;
}

// Hands work to the newest parked thread: false when none is parked. The
// caller's contract: the thread it hands work to does not end before this
// returns, since the wake is signalled after the unlock (so that the woken
// thread does not find the lock still held).
bool st_unpark(void *work)
{
  // With none parked, a creation makes no call for what a thread inherits.
  if (st_lot_newest.load(std::memory_order_relaxed) == nullptr) return false;
  sigset_t mask;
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
    p->work = work;
  }
  pthread_mutex_unlock(&st_lot_lock);
  if (p == nullptr) return false;
  (void)pthread_cond_signal(&p->wake);
  return true;
}

// An expired thread, once it has given back what it kept while parked.
void st_park_leave()
{
  pthread_mutex_lock(&st_lot_lock);
  st_lot_held--;
  pthread_mutex_unlock(&st_lot_lock);
}

// In a fork child, the only thread: the parked threads are gone. Returns
// them, newest first, for the caller to give back what each kept; the lot
// is then empty, with a lock of its own, whatever thread held the old one.
st_parked *st_lot_forget_in_child()
{
  st_parked *gone = st_lot_newest.load(std::memory_order_relaxed);
  pthread_mutex_init(&st_lot_lock, nullptr);
  st_lot_newest.store(nullptr, std::memory_order_relaxed);
  st_lot_held = 0;
  return gone;
}

} // namespace

#endif
