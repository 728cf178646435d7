// SPDX-License-Identifier: MIT
// The operating-system layer for time (timeouts, sleeping on a futex word
// until woken or a deadline, and the clock), and the platform's static
// tracing notes.
#ifndef ST_POSIX_H
#define ST_POSIX_H

#include <errno.h>
#include <linux/futex.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "zarn/fail.h"

// A static probe is a note in the ELF file and a no-op instruction at its
// site, until a tracer (perf, bpftrace, gdb) puts a breakpoint there. Built
// without the header, or with events compiled out, probes are nothing.
#if defined(ZARN_THREAD_PROBES) && !defined(ZARN_NO_THREAD_EVENTS)
#include <sys/sdt.h>
#define ST_PROBE2(name, a, b) STAP_PROBE2(zarn_threads, name, a, b)
#define ST_PROBE3(name, a, b, c) STAP_PROBE3(zarn_threads, name, a, b, c)
#define ST_PROBE4(name, a, b, c, d) STAP_PROBE4(zarn_threads, name, a, b, c, d)
#else
#define ST_PROBE2(name, a, b) ((void)0)
#define ST_PROBE3(name, a, b, c) ((void)0)
#define ST_PROBE4(name, a, b, c, d) ((void)0)
#endif

typedef struct timespec st_timeout;

namespace {

constexpr uint64_t nanoseconds_per_millisecond = 1000000;
constexpr uint64_t nanoseconds_per_second = 1000000000;

st_timeout st_timeout_of_nsec(uint64_t nsec)
{
  st_timeout t;
  t.tv_sec = (time_t)(nsec / nanoseconds_per_second);
  t.tv_nsec = (long)(nsec % nanoseconds_per_second);
  return t;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain word");

// Sleeping, on a futex word: sleeps while *w holds expected, until woken,
// interrupted or, if timed, until the monotonic clock reads deadline_ns:
// 0, EAGAIN (*w no longer held expected), EINTR, ETIMEDOUT or an error
// number.
int st_futex_wait(std::atomic<uint32_t> *w, uint32_t expected, bool timed, uint64_t deadline_ns)
{
  st_timeout deadline = st_timeout_of_nsec(deadline_ns);
  long rc = syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAIT_BITSET_PRIVATE, expected,
                    timed ? &deadline : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return rc == 0 ? 0 : errno;
}

// The same, for at most ns of the kernel's own time, whatever clock the
// library reads: a bound on a wait for another thread's answer, not a
// deadline. 0, EAGAIN, EINTR, ETIMEDOUT or an error number.
int st_futex_wait_for_ns(std::atomic<uint32_t> *w, uint32_t expected, uint64_t ns)
{
  st_timeout length = st_timeout_of_nsec(ns);
  long rc = syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAIT_PRIVATE, expected, &length, nullptr, 0);
  return rc == 0 ? 0 : errno;
}

// Wakes one thread asleep on *w. It writes nothing, so *w may be gone.
void st_futex_wake(std::atomic<uint32_t> *w)
{
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}


[[noreturn, gnu::cold, gnu::noinline]] void st_clock_failed(int err)
{
  char reason[128], msg[192];
  snprintf(msg, sizeof msg, "st_now_ns: failed to read the monotonic clock: %s",
           zarn_strerror(err, reason, sizeof reason));
  zarn_fatal_error(msg);
}

// The monotonic clock, in nanoseconds. Every deadline and every measure of
// a holding is taken on it, and nothing else would do in its place: a
// clock that cannot be read ends the process, where a guess would make a
// sleep or a slice of any length.
uint64_t st_now_ns()
{
  struct timespec t;
  if (__builtin_expect(clock_gettime(CLOCK_MONOTONIC, &t) != 0, 0)) st_clock_failed(errno);
  return (uint64_t)t.tv_sec * nanoseconds_per_second + (uint64_t)t.tv_nsec;
}

} // namespace

#endif
