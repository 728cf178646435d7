// SPDX-License-Identifier: MIT
// The tick thread of a domain: how it starts, what it asks, how it stops.
#include <csignal>

#include "fixture.h"

using namespace zarn_test;

namespace {

using Tick = ThreadsTest;

bool same_mask(const sigset_t &a, const sigset_t &b)
{
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

sigset_t current_mask()
{
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return now;
}

TEST_F(Tick, TheTickThreadBlocksEverySignalAndTheCreatorKeepsItsMask)
{
  sigset_t mine;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &mine, nullptr);
  zarn_test_log_start();
  ASSERT_EQ(zt::create_tick_thread(), 0);
  EXPECT_TRUE(same_mask(current_mask(), mine));
  // The tick thread binds itself to the domain first thing.
  auto tick_bound = [&](zarn_call_record *found) {
    for (size_t i = 0, n = zarn_test_log_size(); i < n; i++) {
      *found = zarn_test_log_entry(i);
      if (std::string(found->what) == "zarn_init_domain_self") return true;
    }
    return false;
  };
  zarn_call_record bound{};
  wait_until([&] { return tick_bound(&bound); }, "the tick thread binds itself");
  zarn_test_log_stop();
  EXPECT_NE(bound.thread, zarn_thread_token());
  EXPECT_EQ(bound.arg, 0);
  EXPECT_EQ(bound.arg2, 1) << "the tick thread has a signal unblocked";

  // After a failed creation the creator's mask is the same too.
  zarn_thread_cleanup(Val_unit);
  intnat live = zarn_test_live_bytes();
  pf::fail_nth(pf::thread_create, 1, EAGAIN);
  EXPECT_EQ(zt::create_tick_thread(), EAGAIN);
  EXPECT_TRUE(same_mask(current_mask(), mine));
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(zarn_test_live_bytes(), live);
}

TEST_F(Tick, ARunningTickThreadIsNotStartedAgain)
{
  ASSERT_EQ(zt::create_tick_thread(), 0);
  uint64_t created = pf::count(pf::thread_create);
  intnat live = zarn_test_live_bytes();
  EXPECT_EQ(zt::create_tick_thread(), 0);
  EXPECT_EQ(pf::count(pf::thread_create), created);
  EXPECT_EQ(zarn_test_live_bytes(), live);
}

TEST_F(Tick, AStopFlagAlreadySetEndsTheTickThreadWithoutARequest)
{
  zt::set_tick_thread_stop(0, 1);
  ASSERT_EQ(zt::create_tick_thread(), 0);
  EXPECT_EQ(zt::tick_thread_running(0), 1);
  zarn_thread_cleanup(Val_unit);
  EXPECT_EQ(zarn_test_interrupt_requests(0), 0u);
  EXPECT_EQ(zt::tick_thread_stop(0), 0u);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
}

TEST_F(Tick, CleanupWithoutATickThreadDoesNothing)
{
  uint64_t joins = pf::count(pf::thread_join);
  EXPECT_EQ(zarn_thread_cleanup(Val_unit), Val_unit);
  EXPECT_EQ(pf::count(pf::thread_join), joins);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(zt::tick_thread_stop(0), 0u);
}

TEST_F(Tick, CleanupThenACreationStartsAFreshTickThread)
{
  join(spawn([] {}));
  ASSERT_EQ(zt::tick_thread_running(0), 1);
  wait_until([] { return zarn_test_interrupt_requests(0) >= 1; }, "a tick");
  zarn_thread_cleanup(Val_unit);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(zt::tick_thread_stop(0), 0u);
  uintnat requests = zarn_test_interrupt_requests(0);
  uint64_t created = pf::count(pf::thread_create);
  join(spawn([] {}));
  EXPECT_EQ(pf::count(pf::thread_create), created + 2);
  EXPECT_EQ(zt::tick_thread_running(0), 1);
  wait_until([&] { return zarn_test_interrupt_requests(0) > requests; }, "a tick of the new tick thread");
}

TEST_F(Tick, EachDomainTicksOnlyItsOwnAndStopsOnlyItsOwn)
{
  std::atomic<int> step{0};
  value dom = zarn_domain_spawn(zarn::closure([&](value) {
    join(spawn([] {}));
    step = 1;
    wait_until([&] { return step == 2; }, "domain 1 is told to clean up");
    zarn_thread_cleanup(Val_unit);
    step = 3;
    wait_until([&] { return step == 4; }, "domain 1 is told to stop");
    return Val_unit;
  }));
  zarn::roots roots(dom);
  wait_until([&] { return step == 1 && zarn_test_interrupt_requests(1) >= 2; }, "domain 1 ticks");
  EXPECT_EQ(zarn_test_interrupt_requests(0), 0u);
  EXPECT_EQ(zt::tick_thread_running(0), 0);

  join(spawn([] {}));
  wait_until([] { return zarn_test_interrupt_requests(0) >= 1; }, "domain 0 ticks");
  step = 2;
  wait_until([&] { return step == 3; }, "domain 1 cleans up");
  uintnat stopped_at = zarn_test_interrupt_requests(1), ours = zarn_test_interrupt_requests(0);
  wait_until([&] { return zarn_test_interrupt_requests(0) >= ours + 2; }, "domain 0 still ticks");
  EXPECT_EQ(zarn_test_interrupt_requests(1), stopped_at);
  EXPECT_EQ(zt::tick_thread_running(1), 0);
  EXPECT_EQ(zt::tick_thread_running(0), 1);
  step = 4;
  zarn_domain_join(dom);
}

} // namespace

// ---- The tick's schedule, on the test's clock ----

// The library with a tick of the given interval, on the test's clock: the
// tick thread's sleeps end only when the test moves the clock past them.
class TickSchedule : public RuntimeTest {
 protected:
  static constexpr uint64_t ms = 1000000, us = 1000, start = 1000 * ms;

  void initialize(const char *tick_ms)
  {
    setenv("ZARN_THREADS_TICK_MS", tick_ms, 1);
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
    pf::use_test_clock(start);
  }

  // The clock moved by ns; returns once the tick thread has looked at it
  // again (each of its sleeps is a timed wait, begun after a look).
  static void advance(uint64_t ns)
  {
    pf::advance_test_clock(ns);
    uint64_t waits = pf::futex_timed_waits();
    wait_outside([&] { return pf::futex_timed_waits() >= waits + 2; }, "the tick thread looks at the clock");
  }

  static uintnat ticks() { return zarn_test_interrupt_requests(0); }
};

// Nobody waits, so the only turns are the tick's own: each tick is due a
// whole interval after the one before, as late as that one came. It broke
// when ticks kept a fixed schedule: after a late wake the next one came
// early, cutting the next thread's turn short, and a wake a whole interval
// late was followed by one at once.
TEST_F(TickSchedule, EachTickIsDueAWholeIntervalAfterTheLastOneHoweverLateThatCame)
{
  initialize("7");
  ASSERT_EQ(zt::create_tick_thread(), 0);
  zarn::blocking_section b;
  wait_outside([] { return pf::futex_timed_waits() > 0; }, "the tick thread sleeps");
  uintnat n = ticks();
  advance(7 * ms - us);
  EXPECT_EQ(ticks(), n) << "early";
  advance(us);
  EXPECT_EQ(ticks(), n + 1) << "on time";
  // 3 ms late: one tick, and the next a whole interval after it.
  advance(10 * ms);
  EXPECT_EQ(ticks(), n + 2) << "late";
  advance(7 * ms - us);
  EXPECT_EQ(ticks(), n + 2) << "the interval after a late one";
  advance(us);
  EXPECT_EQ(ticks(), n + 3);
  // Three intervals late: one tick, no burst.
  advance(21 * ms);
  EXPECT_EQ(ticks(), n + 4) << "three intervals late";
}

// Two threads that only poll take turns at the ticks, on the test's
// clock; the test moves the clock step by step and says, at each step,
// whether a tick is due there and which thread then has the lock.
class Turns : public TickSchedule {
 protected:
  struct step {
    uint64_t to_ms_x10; // the clock's time since the start, in tenths of a millisecond
    bool tick;          // a tick comes at it
    const char *why;
  };

  void run(const char *tick_ms, const std::vector<step> &steps)
  {
    initialize(tick_ms);
    std::atomic<bool> stop{false};
    std::atomic<int> runner{-1};
    std::atomic<uint64_t> turns{0};
    thread_group group(2);
    for (int me = 0; me < 2; me++)
      group.spawn([&, me] {
        while (!stop) {
          if (runner.exchange(me) != me) turns++;
          zarn_poll();
        }
      });
    zarn_enter_blocking_section();
    // One thread has the lock, the other waits; the tick thread sleeps
    // until the interval's end.
    wait_outside([&] { return turns == 1 && zt::masterlock_waiters(zt::domain_masterlock(0)) == 1; },
                 "one thread runs, the other waits");
    wait_outside([] { return pf::futex_timed_waits() > 0; }, "the tick thread sleeps");
    uint64_t now = 0, expected_turns = 1;
    uintnat n = ticks();
    for (const step &st : steps) {
      SCOPED_TRACE(st.why);
      advance(st.to_ms_x10 * ms / 10 - now);
      now = st.to_ms_x10 * ms / 10;
      if (st.tick) {
        n++;
        expected_turns++;
        wait_outside([&] { return turns == expected_turns; }, "the lock changes hands");
      }
      EXPECT_EQ(ticks(), n);
    }
    stop = true;
    advance(100 * ms);
    zarn_leave_blocking_section();
    group.join_all();
  }
};

// A tick 3 ms late gives A a turn 3 ms too long: B's turn, which begins
// then, lasts the whole interval all the same, and A's next turn is 3 ms
// shorter. It broke twice: when ticks kept a fixed schedule, which cut B's
// turn short, and when turns were not charged, which left A ahead.
TEST_F(Turns, ALateTickCostsTheThreadThatKeptTheLockNotTheNextOne)
{
  run("10", {{130, true, "the tick due at 10 ms comes at 13: B's turn"},
             {200, false, "20 ms: where a fixed schedule ticked again"},
             {230, true, "23 ms: B's whole interval; A's turn"},
             {299, false, "A's turn, 3 ms short, is not over"},
             {300, true, "30 ms: A's turn, 3 ms short, is over"},
             {400, true, "40 ms: B's whole interval"}});
}

// A debt longer than most of an interval is paid back over several turns,
// each at least a quarter of the interval.
TEST_F(Turns, ADebtLongerThanATurnIsPaidBackOverSeveralTurns)
{
  run("10", {{220, true, "12 ms late: A owes 12 ms"},
             {320, true, "B's whole interval"},
             {344, false, "A's turn is a quarter of an interval"},
             {345, true, "A has paid 7.5 ms back"},
             {445, true, "B's whole interval"},
             {499, false, "A pays back the rest, 4.5 ms"},
             {500, true, "A's debt is paid"},
             {600, true, "B's whole interval"},
             {700, true, "A's whole interval"}});
}

// Stopping the tick thread wakes it from its sleep, instead of waiting it
// out: with a tick of a second, a cleanup held the master lock, and so
// its domain, for up to that second. The sleep that ends is one a wake
// ended, neither timed out nor interrupted.
TEST_F(Tick, CleanupWakesTheTickThreadRatherThanWaitOutItsSleep)
{
  setenv("ZARN_THREADS_TICK_MS", "1000", 1);
  zarn_thread_cleanup(Val_unit);
  ASSERT_EQ(zt::create_tick_thread(), 0);
  {
    zarn::blocking_section b;
    wait_outside([] { return pf::futex_timed_waits() > 0; }, "the tick thread sleeps");
  }
  uint64_t wakes = pf::wakes();
  zarn_thread_cleanup(Val_unit);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(pf::wakes(), wakes + 1);
}
