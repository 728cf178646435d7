// SPDX-License-Identifier: MIT
// Lifetimes that the headers promise a C embedder: a closure's data until
// the collector finds the closure unreachable, and settings read by the
// initialization alone.
#include "fixture.h"

using namespace zarn_test;

namespace {

using ClosureRelease = ThreadsTest;
using RepeatedInitialization = ThreadsTest;

std::atomic<int> releases{0};
std::atomic<int> releases_seen_inside{-1};

void count_release(void *) { releases++; }

value collect_inside(value, value, void *)
{
  zarn_test_collect();
  releases_seen_inside = releases.load();
  return Val_unit;
}

// A thread's start closure is let go by its descriptor as the thread
// starts, and is released neither by a collection while it runs nor by
// the thread's end, but by the first collection after it: release's data
// must stay valid until then, whatever the thread does.
TEST_F(ClosureRelease, AStartClosureIsReleasedByTheCollectionAfterItsThreadEndsNotByTheEnd)
{
  value clos = zarn_alloc_closure(collect_inside, nullptr, count_release, 0);
  value d = zarn_thread_new(clos);
  zarn::roots roots(d);
  join(d);
  EXPECT_EQ(releases_seen_inside.load(), 0) << "released while the closure ran";
  EXPECT_EQ(releases.load(), 0) << "released as its thread ended";
  zarn_test_collect();
  EXPECT_EQ(releases.load(), 1);
  zarn_test_collect();
  EXPECT_EQ(releases.load(), 1);
}

// The settings are the environment's at the call that initializes; a
// later call returns at once and reads none of them, not even one that
// the first call would have refused.
TEST_F(RepeatedInitialization, ReadsNoSettingAgain)
{
  long tick = zt::tick_interval_msec();
  setenv("ZARN_THREADS_TICK_MS", "0", 1);
  EXPECT_EQ(raised_by([] { EXPECT_EQ(zarn_thread_initialize(Val_unit), Val_unit); }), "");
  unsetenv("ZARN_THREADS_TICK_MS");
  EXPECT_EQ(zt::tick_interval_msec(), tick);
}

} // namespace
