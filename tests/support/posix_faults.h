// SPDX-License-Identifier: MIT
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
  timed_wait,     // pthread_cond_clockwait: a failure is returned at once, with the mutex still held
  rwlock_read,
  rwlock_write,
  rwlock_unlock,
  clock_read,
  futex_wait,   // the library's futex waits: a failure is returned at once
  futex_wake,   // counted only
  map_memory,   // mmap: a failure returns MAP_FAILED with errno set
  sigmask,      // counted only: every pthread_sigmask, a mere query included
  pending_read, // counted only: every sigpending
  ncalls
};

// Calls seen since the process started (or the last reset).
uint64_t count(call c);
// pthread_create calls by the calling thread that failed, made to fail
// here or refused by the system, and the error the last of them returned.
uint64_t thread_create_failures_here();
int last_thread_create_error_here();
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
// Counts the waits begun on c (timed or not), and the signals and
// broadcasts sent to it, from now on.
void watch_waits(pthread_cond_t *c);
uint64_t waits_begun(pthread_cond_t *c);
// The next condition or futex wait, timed or not, by the given thread
// returns at once, as a spurious wake-up does. Given then, it is the next
// futex wait, and runs then on that thread before it returns.
void wake_spuriously(pthread_t thread, std::function<void()> then = {});
// Condition and futex waits, timed or not, that ended because the thread
// was woken: neither timed out nor failed, nor made to return by
// wake_spuriously.
uint64_t wakes();
// The library's futex waits with a deadline, begun since the process
// started; and the futex wakes the calling thread made.
uint64_t futex_timed_waits();
uint64_t futex_wakes_by_this_thread();
// The same, of the calling thread's timed waits; and the word its last
// futex wake was made to.
uint64_t futex_timed_waits_by_this_thread();
const void *last_futex_woken_by_this_thread();
// Runs f once, on the waiting thread with the mutex held, just before the
// next wait on c begins.
void before_next_wait(pthread_cond_t *c, std::function<void()> f);

// A monotonic clock that the test moves: from now on the library's reads
// of CLOCK_MONOTONIC give the test's time, which starts at start_ns, and
// its timed condition and futex waits end when that time passes their
// deadline.
void use_test_clock(uint64_t start_ns);
void advance_test_clock(uint64_t ns);
uint64_t test_clock_ns();
// On the test's clock a timed futex wait returns every poll period, as a
// spurious wake-up does, so that its caller looks at the clock again;
// which hides whether the caller slept until the right deadline, or was
// woken when it had to be. With this on, such a wait runs as the kernel's
// does instead: until a futex wake reaches it or the test's time passes
// its deadline; its word changing meanwhile does not end it. One thread at
// a time may wait so.
void run_futex_waits_to_deadline(bool on);
// The deadline of the futex wait so run that nothing has woken yet: its
// thread sleeps until then. 0 while none does.
uint64_t futex_asleep_until();
// The thread made by the next pthread_create runs nothing of its own
// until released: it exists, but has not begun.
void hold_next_thread();
void release_held_thread();
uint64_t signals_sent(pthread_cond_t *c);
uint64_t broadcasts_sent(pthread_cond_t *c);
// Runs f in place of the next timed wait, with its mutex unlocked, as if
// the wait had lasted while f ran; the wait then returns ETIMEDOUT.
void on_next_timed_wait(std::function<void()> f);
// While on, every timed wait returns ETIMEDOUT at once.
void time_out_timed_waits(bool on);

} // namespace pf
