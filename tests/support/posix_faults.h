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
// The next wait on c fails with err at once, leaving the mutex held.
void fail_next_wait(pthread_cond_t *c, int err);
// Counts the waits begun on c from now on.
void watch_waits(pthread_cond_t *c);
uint64_t waits_begun(pthread_cond_t *c);

} // namespace pf
