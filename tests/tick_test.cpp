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
