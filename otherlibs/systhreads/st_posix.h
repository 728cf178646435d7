// The operating-system layer for time: timeouts and sleeping.
#ifndef ST_POSIX_H
#define ST_POSIX_H

#include <time.h>

typedef struct timespec st_timeout;

namespace {

constexpr long nanoseconds_per_millisecond = 1000000;
constexpr long milliseconds_per_second = 1000;

st_timeout st_timeout_of_msec(long msec)
{
  st_timeout t;
  t.tv_sec = msec / milliseconds_per_second;
  t.tv_nsec = (msec % milliseconds_per_second) * nanoseconds_per_millisecond;
  return t;
}

// One sleep, not resumed when a signal cuts it short.
void st_msleep(st_timeout timeout) { (void)nanosleep(&timeout, nullptr); }

} // namespace

#endif
