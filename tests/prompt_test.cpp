// SPDX-License-Identifier: MIT
// The settings read at initialization, and prompt-return mode: a thread
// back from a blocking section asks the holder to give the lock up once
// its holding has lasted the minimum slice, and gets it ahead of threads
// waiting in yields.
#include <stdlib.h>

#include <thread>

#include "fixture.h"
#include "zarn/thread_events.h"

using namespace zarn_test;

namespace {

st_masterlock *lock0() { return zt::domain_masterlock(0); }

// The library initialized with these settings in the environment.
class Settings : public RuntimeTest {
 protected:
  void initialize(std::initializer_list<std::pair<const char *, const char *>> vars)
  {
    for (const auto &[name, text] : vars) setenv(name, text, 1);
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  }
};

TEST_F(Settings, AValueThatIsNotAllowedFailsInitializationNamingIt)
{
  struct Case {
    const char *name, *text, *message;
  };
  const Case cases[] = {
      {"ZARN_THREADS_TICK_MS", "abc", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_TICK_MS", "0", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_TICK_MS", "1001", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_TICK_MS", "5ms", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_TICK_MS", "99999999999999999999", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_PROMPT_RETURN", "2", "not a whole number of (0 for off, 1 for on) from 0 to 1"},
      {"ZARN_THREADS_MIN_SLICE_US", "-5", "not a whole number of microseconds from 0 to 10000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    setenv(c.name, c.text, 1);
    EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }),
              std::string("zarn_thread_initialize: ") + c.name + " is \"" + c.text + "\", " + c.message);
    unsetenv(c.name);
    EXPECT_FALSE(zt::initialized());
    EXPECT_FALSE(zt::table_allocated());
    EXPECT_EQ(zarn_enter_blocking_section_hook, nullptr);
  }
  // Unset or empty: the default.
  initialize({{"ZARN_THREADS_TICK_MS", ""}});
  EXPECT_EQ(zt::tick_interval_msec(), 50);
  EXPECT_FALSE(zt::prompt_mode(0));
}

TEST_F(Settings, TheTickIntervalSetsTheTickThreadsSleep)
{
  initialize({{"ZARN_THREADS_TICK_MS", "7"}});
  uint64_t before = pf::sleeps_of_msec(7);
  start_tick_thread();
  // The first sleep lasts the interval; later ones make up for late wakes.
  wait_until([&] { return pf::sleeps_of_msec(7) > before; }, "the tick thread sleeps 7 ms");
  uintnat ticks = zarn_test_interrupt_requests(0);
  wait_until([&] { return zarn_test_interrupt_requests(0) > ticks + 2; }, "the tick thread goes on ticking");
  EXPECT_EQ(pf::sleeps_of_msec(50), 0u);
}

// Y holds the lock and the main thread waits in a yield handoff, when R
// comes back from a blocking section. With no minimum slice R asks at
// once; Y gives way at its next polling point, and the lock goes to R, not
// to the thread that yielded first. Without prompt-return mode nothing
// would ask Y: no tick thread runs.
TEST_F(Settings, AReturningThreadTakesTheLockBeforeThreadsWaitingInYields)
{
  initialize({{"ZARN_THREADS_PROMPT_RETURN", "1"}, {"ZARN_THREADS_MIN_SLICE_US", "0"}});
  ASSERT_TRUE(zt::prompt_mode(0));
  enum { nobody, returning_thread, yielder };
  std::atomic<int> first{nobody};
  std::atomic<bool> go{false}, parked{false};
  value r = spawn([&] {
    zarn_enter_blocking_section();
    parked = true;
    wait_outside([&] { return go.load(); }, "R may return");
    zarn_leave_blocking_section();
    int none = nobody;
    first.compare_exchange_strong(none, returning_thread);
  });
  zarn::roots roots(r);
  wait_until([&] { return parked.load(); }, "R blocks");
  value y = spawn([&] {
    go = true;
    while (first.load() == nobody) zarn_poll();
  });
  zarn::roots more(y);
  wait_outside([] { return zt::masterlock_waiters(lock0()) == 1; }, "Y waits for the lock");
  // No tick may ask Y to give way: only R's request can. A stopping tick
  // thread may send one last request; a polling point here takes it,
  // and may already hand the lock to Y.
  zarn_thread_cleanup(Val_unit);
  zarn_poll();
  zarn_thread_yield(Val_unit);
  int none = nobody;
  first.compare_exchange_strong(none, yielder);
  EXPECT_EQ(first.load(), returning_thread);
  join(r);
  join(y);
}

// R1 is handed the lock on its request; R2 comes back while R1 holds it
// and asks nothing, though R1's holding is past the minimum slice: a
// holding handed over on request is never cut short by another, so that
// requested handoffs alternate with ordinary ones.
TEST_F(Settings, AHoldingHandedOverOnRequestIsNotAskedToGiveWay)
{
  initialize({{"ZARN_THREADS_PROMPT_RETURN", "1"}, {"ZARN_THREADS_MIN_SLICE_US", "0"}});
  std::atomic<bool> go1{false}, go2{false}, parked1{false}, parked2{false}, done{false};
  std::atomic<uintnat> requests_when_queued{0}, requests_at_hand{0};
  auto returner = [&](std::atomic<bool> &parked, std::atomic<bool> &go) {
    zarn_enter_blocking_section();
    parked = true;
    wait_outside([&] { return go.load(); }, "the thread may return");
    zarn_leave_blocking_section();
  };
  value r1 = spawn([&] {
    returner(parked1, go1);
    requests_at_hand = zarn_test_interrupt_requests(0);
    go2 = true;
    while (zt::prompt_waiters(lock0()) != 1) zarn_poll();
    requests_when_queued = zarn_test_interrupt_requests(0);
    done = true;
  });
  value r2 = Val_unit;
  zarn::roots roots(r1, r2);
  r2 = spawn([&] { returner(parked2, go2); });
  wait_until([&] { return parked1 && parked2; }, "both threads block");
  zarn_thread_cleanup(Val_unit);
  zarn_poll();
  // A holding of this thread's own that no request handed over: it comes
  // back to a lock nobody holds.
  {
    zarn::blocking_section b;
  }
  go1 = true;
  // Holding the lock until R1 has it, by its request.
  while (!done) zarn_poll();
  EXPECT_GT(requests_at_hand.load(), 0u);
  EXPECT_EQ(requests_when_queued.load(), requests_at_hand.load());
  join(r1);
  join(r2);
}

// The holder gives the lock up by itself well within its minimum slice:
// the thread that came back meanwhile waits, and asks nothing.
TEST_F(Settings, AHolderThatReleasesWithinTheMinimumSliceIsNotAsked)
{
  initialize({{"ZARN_THREADS_PROMPT_RETURN", "1"}, {"ZARN_THREADS_MIN_SLICE_US", "10000000"}});
  std::atomic<bool> go{false}, parked{false}, back{false};
  value r = spawn([&] {
    zarn_enter_blocking_section();
    parked = true;
    wait_outside([&] { return go.load(); }, "R may return");
    zarn_leave_blocking_section();
    back = true;
  });
  zarn::roots roots(r);
  wait_until([&] { return parked.load(); }, "R blocks");
  zarn_thread_cleanup(Val_unit);
  uintnat requests = zarn_test_interrupt_requests(0);
  go = true;
  // Held from here on: R comes back and queues.
  while (zt::prompt_waiters(lock0()) != 1) zarn_poll();
  EXPECT_EQ(zarn_test_interrupt_requests(0), requests);
  EXPECT_EQ(zarn_state->requested_external_interrupt.load(), 0u);
  join(r);
  EXPECT_TRUE(back);
  EXPECT_EQ(zarn_test_interrupt_requests(0), requests);
}

// Threads come back from blocking sections all the time, each asking the
// holder to give way once its minimum slice is up: a thread that never
// blocks still gets the lock, again and again.
TEST_F(Settings, AStreamOfReturningThreadsStarvesNobody)
{
  initialize({{"ZARN_THREADS_PROMPT_RETURN", "1"}, {"ZARN_THREADS_MIN_SLICE_US", "100"}});
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> polls{0}, returns{0};
  value cpu = spawn([&] {
    while (!stop) {
      zarn_poll();
      polls++;
    }
  });
  zarn::roots roots(cpu);
  value io[3] = {Val_unit, Val_unit, Val_unit};
  zarn::roots more(io[0], io[1], io[2]);
  for (value &t : io)
    t = spawn([&] {
      while (!stop) {
        {
          zarn::blocking_section b;
          sched_yield();
        }
        returns++;
      }
    });
  // Each count must go on growing while the other does.
  for (int round = 0; round < 5; round++) {
    uint64_t p = polls, n = returns;
    wait_until([&] { return polls > p + 1000 && returns > n + 100; }, "both kinds of thread get the lock");
  }
  stop = true;
  join(cpu);
  for (value t : io) join(t);
}

} // namespace
