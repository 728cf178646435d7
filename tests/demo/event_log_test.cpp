// SPDX-License-Identifier: MIT
// The log that the demonstration's event hook writes into: many threads
// write at once, opening chunks as they go, and none may lose an event or
// see another's overwritten.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "event_log.h"

using namespace zarn_demo;

namespace {

constexpr uint64_t stamp_step_ns = 1000;

// Each writer's events carry its number as the thread, their place in its
// sequence as the cause, and a stamp made of both, which the log must keep
// as the event's time rather than read a clock of its own.
uint64_t stamp_of(int writer, int n) { return (uint64_t)n * stamp_step_ns + (uint64_t)writer; }
zarn_thread_event event_of(int writer, int n) { return {ZARN_THREAD_READY, 0, writer, n, stamp_of(writer, n), 0, 0}; }

TEST(DemoEventLog, ConcurrentWritersLoseNothingAndKeepTheirOrder)
{
  constexpr int writers = 4, per_writer = 5000;
  // Small chunks, so that writers race to open most of them.
  event_log log(64, writers * per_writer / 64 + 1);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; w++)
    threads.emplace_back([&log, w] {
      for (int n = 0; n < per_writer; n++) log.add(event_of(w, n));
    });
  for (std::thread &t : threads) t.join();

  std::vector<lock_event> events = log.events();
  EXPECT_EQ(log.lost(), 0u);
  ASSERT_EQ(events.size(), size_t{writers * per_writer});
  std::vector<int> next(writers, 0);
  for (const lock_event &e : events) {
    ASSERT_EQ(e.kind, ZARN_THREAD_READY);
    ASSERT_GE(e.thread, 0);
    ASSERT_LT(e.thread, writers);
    int w = static_cast<int>(e.thread);
    ASSERT_EQ(e.cause, next[w]) << "writer " << w;
    ASSERT_EQ(e.time_ns, stamp_of(w, e.cause)) << "writer " << w;
    next[w]++;
  }
}

TEST(DemoEventLog, EventsPastTheLastChunkAreCountedLost)
{
  event_log log(16, 4);
  for (int n = 0; n < 100; n++) log.add(event_of(0, n));
  std::vector<lock_event> events = log.events();
  ASSERT_EQ(events.size(), 64u);
  EXPECT_EQ(log.lost(), 36u);
  for (int n = 0; n < 64; n++) EXPECT_EQ(events[n].cause, n);
}

} // namespace
