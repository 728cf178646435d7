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

#include "zarn/config.h"
#include "zarn/domain.h"
#include "zarn/memory.h"

typedef int st_retcode;
typedef pthread_t st_thread_id;
typedef pthread_key_t st_tlskey;

// The master lock of a domain: its holder runs Zarn code and holds the
// domain lock too. A zero-filled lock is a valid uninitialized one.
//
// | State              | init | busy | waiters | Meaning                       |
// |--------------------|------|------|---------|-------------------------------|
// | Uninitialized      | 0    | 0    | 0       | no mutex or condition yet     |
// | Held               | 1    | 1    | 0       | one thread runs Zarn code     |
// | Held, contended    | 1    | 1    | >= 1    | others wait to run            |
// | Free               | 1    | 0    | 0       | domain outside Zarn code      |
// | Free, handing over | 1    | 0    | >= 1    | signalled, not yet taken      |
//
// Invariant: whenever no thread holds `lock`, `waiters` is the number of
// threads blocked on `is_free`, in acquire or in a yield handoff.
struct st_masterlock {
  bool init;              // written only with no other user of the lock
  pthread_mutex_t lock;   // guards busy and every change of waiters
  bool busy;              // guarded by lock
  atomic_uintnat waiters; // changed under lock; read without it by the yield
  pthread_cond_t is_free; // signalled once per release or yield
};

// A one-shot event: untriggered until the first trigger, then for good.
struct st_event_struct {
  pthread_mutex_t lock; // guards status
  bool status;
  pthread_cond_t triggered; // broadcast when status becomes true
};
typedef st_event_struct *st_event;

namespace {

// Supplied by the core: what taking and giving up the master lock tells the
// runtime. Both run under the master lock's mutex.
void st_bt_lock_acquire();
void st_bt_lock_release(bool other_threads_waiting);

// ---- Master lock ----

// Called with no other user of m; on success the caller is the holder.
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
  m->busy = true;
  m->waiters.store(0);
  return 0;
}

uintnat st_masterlock_waiters(st_masterlock *m) { return m->waiters.load(); }

// The caller holds neither the master lock nor the domain lock; on return
// it holds both.
void st_masterlock_acquire(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  while (m->busy) {
    m->waiters.fetch_add(1);
    pthread_cond_wait(&m->is_free, &m->lock);
    m->waiters.fetch_sub(1);
  }
  m->busy = true; // free -> held, or held, contended if others still wait
  st_bt_lock_acquire();
  pthread_mutex_unlock(&m->lock);
}

// The caller is the holder; on return it holds neither lock.
void st_masterlock_release(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  m->busy = false; // held -> free, or held, contended -> free, handing over
  st_bt_lock_release(st_masterlock_waiters(m) != 0);
  pthread_cond_signal(&m->is_free);
  pthread_mutex_unlock(&m->lock);
}

// The yield handoff: the holder gives the lock to a thread already waiting
// and waits to get it back, counted as a waiter for the whole wait. Unlike
// a release, it tells the backup thread nothing: the domain stays in Zarn
// code throughout.
void st_thread_yield(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  // The fast path's read was unsynchronized; this one decides.
  if (m->waiters.load() == 0) {
    pthread_mutex_unlock(&m->lock);
    return;
  }
  m->busy = false; // held, contended -> free, handing over
  m->waiters.fetch_add(1);
  // The yielder holds lock until its own wait begins, so this reaches one
  // of the threads that were already waiting.
  pthread_cond_signal(&m->is_free);
  zarn_release_domain_lock();
  do {
    pthread_cond_wait(&m->is_free, &m->lock);
  } while (m->busy);
  m->busy = true; // free, handing over -> held
  m->waiters.fetch_sub(1);
  zarn_acquire_domain_lock();
  pthread_mutex_unlock(&m->lock);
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
