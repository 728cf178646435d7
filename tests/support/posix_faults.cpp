// SPDX-License-Identifier: MIT
#include "posix_faults.h"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <mutex>

extern "C" {
int __real_pthread_mutex_init(pthread_mutex_t *, const pthread_mutexattr_t *);
int __real_pthread_mutex_destroy(pthread_mutex_t *);
int __real_pthread_mutex_lock(pthread_mutex_t *);
int __real_pthread_cond_init(pthread_cond_t *, const pthread_condattr_t *);
int __real_pthread_cond_destroy(pthread_cond_t *);
int __real_pthread_cond_wait(pthread_cond_t *, pthread_mutex_t *);
int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int __real_pthread_join(pthread_t, void **);
int __real_pthread_key_create(pthread_key_t *, void (*)(void *));
int __real_prctl(int, ...);
int __real_nanosleep(const struct timespec *, struct timespec *);
}

namespace pf {
namespace {

struct armed {
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> fail_at{0};
  std::atomic<int> err{0};
};
armed calls[ncalls];

// Returns the error to fail this call with, or 0.
int next(call c)
{
  armed &a = calls[c];
  uint64_t n = a.seen.fetch_add(1) + 1;
  uint64_t at = a.fail_at.load();
  if (at != 0 && n == at && a.fail_at.compare_exchange_strong(at, 0)) return a.err.load();
  return 0;
}

std::atomic<pthread_mutex_t *> lock_target{nullptr};
std::atomic<pthread_mutex_t *> destroy_target{nullptr};
std::atomic<bool> target_destroyed{false};
std::function<void()> *lock_action = nullptr;

constexpr int max_watched = 64;
std::atomic<pthread_cond_t *> watched[max_watched];
std::atomic<uint64_t> watched_waits[max_watched];

// Sleeps by length in whole milliseconds, up to a second.
constexpr long max_counted_msec = 1000;
std::atomic<uint64_t> sleeps_by_msec[max_counted_msec + 1];

std::atomic<pthread_cond_t *> failing_wait{nullptr};
std::atomic<int> failing_wait_err{0};

int watch_slot(pthread_cond_t *c, bool add)
{
  for (int i = 0; i < max_watched; i++) {
    pthread_cond_t *w = watched[i].load();
    if (w == c) return i;
    if (w == nullptr && add) {
      pthread_cond_t *expected = nullptr;
      if (watched[i].compare_exchange_strong(expected, c) || expected == c) return i;
    }
  }
  return -1;
}

} // namespace

uint64_t count(call c) { return calls[c].seen.load(); }

void reset()
{
  for (armed &a : calls) {
    a.seen.store(0);
    a.fail_at.store(0);
  }
}

void fail_nth(call c, uint64_t nth, int err)
{
  calls[c].err.store(err);
  calls[c].fail_at.store(nth == 0 ? 0 : calls[c].seen.load() + nth);
}

void watch_destroy(pthread_mutex_t *m)
{
  target_destroyed.store(false);
  destroy_target.store(m);
}

bool destroyed() { return target_destroyed.load(); }

void before_next_lock(pthread_mutex_t *m, std::function<void()> f)
{
  lock_action = new std::function<void()>(std::move(f));
  lock_target.store(m);
}

void watch_waits(pthread_cond_t *c)
{
  int i = watch_slot(c, true);
  if (i >= 0) watched_waits[i].store(0);
}

uint64_t sleeps_of_msec(long msec) { return msec >= 0 && msec <= max_counted_msec ? sleeps_by_msec[msec].load() : 0; }

void fail_next_wait(pthread_cond_t *c, int err)
{
  failing_wait_err.store(err);
  failing_wait.store(c);
}

uint64_t waits_begun(pthread_cond_t *c)
{
  int i = watch_slot(c, false);
  return i < 0 ? 0 : watched_waits[i].load();
}

} // namespace pf

using namespace pf;

extern "C" {

int __wrap_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a)
{
  int err = next(mutex_init);
  return err != 0 ? err : __real_pthread_mutex_init(m, a);
}

int __wrap_pthread_mutex_destroy(pthread_mutex_t *m)
{
  if (m == destroy_target.load()) target_destroyed.store(true);
  int err = next(mutex_destroy);
  return err != 0 ? err : __real_pthread_mutex_destroy(m);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t *m)
{
  pthread_mutex_t *target = m;
  if (lock_target.load(std::memory_order_relaxed) == m && lock_target.compare_exchange_strong(target, nullptr)) {
    std::function<void()> *f = lock_action;
    (*f)();
    delete f;
  }
  return __real_pthread_mutex_lock(m);
}

int __wrap_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *a)
{
  int err = next(cond_init);
  return err != 0 ? err : __real_pthread_cond_init(c, a);
}

int __wrap_pthread_cond_destroy(pthread_cond_t *c)
{
  int err = next(cond_destroy);
  return err != 0 ? err : __real_pthread_cond_destroy(c);
}

int __wrap_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
  int i = watch_slot(c, false);
  if (i >= 0) watched_waits[i].fetch_add(1);
  // As a wait that fails returns: with the mutex still held.
  pthread_cond_t *target = c;
  if (failing_wait.load(std::memory_order_relaxed) == c && failing_wait.compare_exchange_strong(target, nullptr))
    return failing_wait_err.load();
  return __real_pthread_cond_wait(c, m);
}

int __wrap_pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg)
{
  int err = next(thread_create);
  return err != 0 ? err : __real_pthread_create(t, a, fn, arg);
}

int __wrap_pthread_join(pthread_t t, void **res)
{
  (void)next(thread_join);
  return __real_pthread_join(t, res);
}

int __wrap_pthread_key_create(pthread_key_t *k, void (*destructor)(void *))
{
  int err = next(key_create);
  return err != 0 ? err : __real_pthread_key_create(k, destructor);
}

int __wrap_nanosleep(const struct timespec *req, struct timespec *rem)
{
  constexpr long nsec_per_msec = 1000000;
  if (req->tv_nsec % nsec_per_msec == 0) {
    long msec = req->tv_sec * 1000 + req->tv_nsec / nsec_per_msec;
    if (msec <= max_counted_msec) sleeps_by_msec[msec].fetch_add(1);
  }
  return __real_nanosleep(req, rem);
}

int __wrap_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
  int err = next(set_name);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return __real_prctl(option, a2, a3, a4, a5);
}

} // extern "C"
