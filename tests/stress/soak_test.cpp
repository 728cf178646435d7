// SPDX-License-Identifier: MIT
// Long runs of thread creation and of foreign registration, after which the
// runtime's live bytes outside the heap must be back where they started:
// every record, stack, profiler state, signal stack, register area,
// backtrace buffer and status event made along the way is freed again.
// Resident memory is printed, not asserted: the C library keeps freed
// thread stacks and arenas for reuse.
#include <cstdio>
#include <thread>

#include "fixture.h"
#include "stress_support.h"

using namespace zarn_test;

namespace {

using Soak = ThreadsTest;

constexpr int create_join_cycles = 100000;
constexpr int foreign_cycles = 10000;
constexpr int foreign_threads = 4;

// What the threads of the cycles do, in turn: each leaves something behind
// in its record for the exit to free.
const std::function<void()> thread_bodies[] = {
    [] {},
    [] { (void)zarn_alloc_string("a thread's string"); },
    // With backtraces on, the raise fills the thread's own buffer.
    [] { (void)raised_by([] { zarn_failwith("caught"); }); },
    [] { zarn_with_gc_regs([](value *regs, void *) { regs[0] = zarn_alloc_string("in a register"); }, nullptr); },
    // Past its first size the thread's stack is reallocated.
    [] {
      for (uintnat i = 0; i <= zarn_get_init_stack_wsize(); i++) zarn_stack_push(Val_long(i));
      for (uintnat i = 0; i <= zarn_get_init_stack_wsize(); i++) (void)zarn_stack_pop();
    },
    [] { zarn_thread_yield(Val_unit); },
    // An uncaught exception ends the thread like a return.
    [] { zarn_failwith("the thread's last act"); },
};
constexpr int body_count = sizeof thread_bodies / sizeof thread_bodies[0];

// The domain's tick thread frees its own arguments before its first tick:
// counted in the start only once that has happened.
intnat live_bytes_after_the_first_tick()
{
  wait_until([] { return zarn_test_interrupt_requests(0) > 0; }, "domain 0 ticks");
  return live_bytes_after_collection();
}

void report(const char *what, int cycles, intnat live_before, intnat live_after, long rss_before, long rss_after)
{
  printf("[ soak ] %d %s: live bytes %ld -> %ld, VmRSS %ld kB -> %ld kB\n", cycles, what, (long)live_before,
         (long)live_after, rss_before, rss_after);
  fflush(stdout);
}

TEST_F(Soak, CreateAndJoinCyclesLeaveTheLiveBytesWhereTheyWere)
{
  zarn_record_backtraces(1);
  for (const auto &body : thread_bodies) join(spawn(body));
  intnat live_before = live_bytes_after_the_first_tick();
  long rss_before = stress::resident_kb();
  for (int i = 0; i < create_join_cycles; i++) join(spawn(thread_bodies[i % body_count]));
  intnat live_after = live_bytes_after_collection();
  report("create and join cycles", create_join_cycles, live_before, live_after, rss_before, stress::resident_kb());
  EXPECT_EQ(live_after, live_before);
  EXPECT_EQ(zt::ring_size(0), 1);
}

// One registration with a little Zarn code: an allocation and a caught
// raise, which fills the thread's backtrace buffer.
void foreign_cycle()
{
  if (zarn_c_thread_register() != 1) ADD_FAILURE() << "a registration failed";
  zarn_leave_blocking_section();
  (void)zarn_alloc_string("a foreign thread's string");
  (void)raised_by([] { zarn_failwith("caught"); });
  zarn_enter_blocking_section();
  if (zarn_c_thread_unregister() != 1) ADD_FAILURE() << "an unregistration failed";
}

void foreign_cycles_on_threads(int threads, int cycles_each)
{
  std::vector<std::thread> foreign;
  for (int t = 0; t < threads; t++)
    foreign.emplace_back([cycles_each] {
      for (int i = 0; i < cycles_each; i++) foreign_cycle();
    });
  zarn_enter_blocking_section();
  for (std::thread &t : foreign) t.join();
  zarn_leave_blocking_section();
}

TEST_F(Soak, ForeignRegistrationCyclesLeaveTheLiveBytesWhereTheyWere)
{
  zarn_record_backtraces(1);
  foreign_cycles_on_threads(1, 1);
  intnat live_before = live_bytes_after_the_first_tick();
  long rss_before = stress::resident_kb();
  foreign_cycles_on_threads(foreign_threads, foreign_cycles / foreign_threads);
  intnat live_after = live_bytes_after_collection();
  report("foreign register and unregister cycles", foreign_cycles, live_before, live_after, rss_before,
         stress::resident_kb());
  EXPECT_EQ(live_after, live_before);
  EXPECT_EQ(zt::ring_size(0), 1);
}

} // namespace
