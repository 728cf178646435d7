// POSIX calls made by the threads library, counted and failed on demand.
// Test executables are linked with --wrap for each of these, so only calls
// from objects of the test build (the library compiled into it) pass
// through here; the runtime's own calls do not.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>

namespace pf {

enum call {
  mutex_init,
  mutex_destroy,
  cond_init,
  cond_destroy,
  thread_create,
  thread_join,
  set_name,
  key_create,
  cond_signal,    // counted only: every pthread_cond_signal, and
  cond_broadcast, // every pthread_cond_broadcast, the library makes
  timed_wait,     // pthread_cond_clockwait; fails as fail_next_wait says
  rwlock_read,
  rwlock_write,
  rwlock_unlock,
  clock_read,
  ncalls
};

// Calls seen since the process started (or the last reset).
uint64_t count(call c);
void reset();
// The nth next call of the kind fails with err; nothing is done then.
void fail_nth(call c, uint64_t nth, int err);
// Runs f once, just before the next pthread_mutex_lock of m.
void before_next_lock(pthread_mutex_t *m, std::function<void()> f);
// Whether m is destroyed from now on.
void watch_destroy(pthread_mutex_t *m);
bool destroyed();
// Sleeps of exactly msec milliseconds asked for since the process started.
uint64_t sleeps_of_msec(long msec);
// The next wait on c fails with err at once, leaving the mutex held; with
// err 0 it is a spurious wake-up.
void fail_next_wait(pthread_cond_t *c, int err);
// Counts the waits begun on c from now on.
void watch_waits(pthread_cond_t *c);
uint64_t waits_begun(pthread_cond_t *c);
// The next condition wait, timed or not, by the given thread returns 0 at
// once, as a spurious wake-up does.
void wake_spuriously(pthread_t thread);
// The next timed condition wait fails with err at once.
void fail_next_timed_wait(int err);
// Condition waits, timed or not, that ended because the thread was woken:
// neither timed out nor failed, nor made to return by wake_spuriously.
uint64_t wakes();
// Runs f once, on the waiting thread with the mutex held, just before the
// next wait on c begins.
void before_next_wait(pthread_cond_t *c, std::function<void()> f);

// A monotonic clock that the test moves: from now on the library's reads
// of CLOCK_MONOTONIC give the test's time, which starts at start_ns, and
// its timed condition waits end when that time passes their deadline.
void use_test_clock(uint64_t start_ns);
void advance_test_clock(uint64_t ns);
uint64_t test_clock_ns();
// The thread made by the next pthread_create runs nothing of its own
// until released: it exists, but has not begun.
void hold_next_thread();
void release_held_thread();

} // namespace pf
