// SPDX-License-Identifier: MIT
// OS threads that the library did not create, registering with domain 0.
#include <thread>

#include "fixture.h"

using namespace zarn_test;

namespace {

using ForeignThread = ThreadsTest;
using ForeignThreadBeforeInitialization = RuntimeTest;

st_masterlock *lock0() { return zt::domain_masterlock(0); }

// Runs body on a foreign OS thread while the test's thread stays in a
// blocking section, so that domain 0's master lock is free for it.
void on_foreign_thread(const std::function<void()> &body)
{
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  zarn_enter_blocking_section();
  wait_outside([&] { return done.load(); }, "the foreign thread is done");
  t.join();
  zarn_leave_blocking_section();
}

TEST_F(ForeignThreadBeforeInitialization, RegistrationAndUnregistrationReturnZero)
{
  int registered = -1, unregistered = -1;
  std::thread([&] {
    registered = zarn_c_thread_register();
    unregistered = zarn_c_thread_unregister();
  }).join();
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(unregistered, 0);
}

TEST_F(ForeignThread, ARegisteredThreadRunsZarnCodeBetweenBlockingSections)
{
  static value published = Val_unit;
  zarn_register_generational_global_root(&published);
  std::atomic<bool> registered{false}, may_unregister{false};
  std::atomic<int> results[4] = {-1, -1, -1, -1};
  std::thread foreign([&] {
    results[0] = zarn_c_thread_register();
    results[1] = zarn_c_thread_register();
    registered = true;
    zarn_leave_blocking_section();
    value self = zarn_thread_self(Val_unit);
    results[2] = Thread_start_closure(self) == Val_unit && self == zt::descr(zt::self_record()) &&
                 zt::domain_id(zt::self_record()) == 0 && zt::signal_stack(zt::self_record()) != nullptr;
    zarn_modify_generational_global_root(&published, self);
    (void)zarn_alloc_string("foreign allocation");
    zarn_enter_blocking_section();
    wait_outside([&] { return may_unregister.load(); }, "the foreign thread may unregister");
    results[3] = zarn_c_thread_unregister();
  });
  // Registration returns outside Zarn code: domain 0 goes on meanwhile.
  wait_until([&] { return registered.load(); }, "the foreign thread registers");
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(zt::ring_size(0), 2);
  wait_until([&] { return Is_block(published); }, "the foreign thread runs Zarn code");
  EXPECT_EQ(results[2], 1);
  value joiner = spawn([] { join(published); });
  zarn::roots roots(joiner);
  may_unregister = true;
  join(joiner);
  zarn_enter_blocking_section();
  foreign.join();
  zarn_leave_blocking_section();
  EXPECT_EQ(results[3], 1);
  EXPECT_EQ(zt::ring_size(0), 1);
  // The test's thread has a record of its own, but it is not registered.
  EXPECT_EQ(zt::self_record(), zt::active_thread(0));
}

TEST_F(ForeignThread, ThreadsTheLibraryKnowsAreNotRegisteredAgain)
{
  EXPECT_EQ(zarn_c_thread_register(), 0);
  std::atomic<int> from_created{-1};
  join(spawn([&] { from_created = zarn_c_thread_register(); }));
  EXPECT_EQ(from_created.load(), 0);
  EXPECT_EQ(zt::ring_size(0), 1);
}

// Unregistration undoes a registration and nothing else: a created thread
// or a domain's first thread would free the record it still runs on.
TEST_F(ForeignThread, UnregistrationRefusesThreadsThatDidNotRegister)
{
  auto refused_inside_and_outside_zarn_code = [] {
    zt::record self = zt::self_record();
    bool inside = zarn_c_thread_unregister() == 0;
    zarn_enter_blocking_section();
    bool outside = zarn_c_thread_unregister() == 0;
    zarn_leave_blocking_section();
    return inside && outside && zt::self_record() == self && zt::active_thread(0) == self;
  };
  EXPECT_TRUE(refused_inside_and_outside_zarn_code());
  bool in_created = false;
  join(spawn([&] { in_created = refused_inside_and_outside_zarn_code(); }));
  EXPECT_TRUE(in_created);
  EXPECT_EQ(zt::ring_size(0), 1);
}

TEST_F(ForeignThread, RegisteringAgainAfterUnregisteringGivesANewIdentifier)
{
  intnat ids[2] = {-1, -1};
  on_foreign_thread([&] {
    for (intnat &id : ids) {
      if (zarn_c_thread_register() != 1) return;
      zarn_leave_blocking_section();
      id = id_of(zarn_thread_self(Val_unit));
      zarn_enter_blocking_section();
      zarn_c_thread_unregister();
    }
  });
  EXPECT_GE(ids[0], 1);
  EXPECT_GT(ids[1], ids[0]);
  EXPECT_EQ(zt::ring_size(0), 1);
}

// Every failure returns 0 with domain 0's master lock free and nothing
// left behind; a descriptor that cannot be built takes the record out
// again instead of raising into foreign code, which has no handler.
TEST_F(ForeignThread, AFailedRegistrationReturnsZeroAndLeavesTheLockFree)
{
  struct Case {
    const char *name;
    std::function<void()> arm;
    bool tick_thread_after;
  };
  const Case cases[] = {
      {"tick thread", [] { pf::fail_nth(pf::thread_create, 1, EAGAIN); }, false},
      // The tick thread's arguments take the first allocation.
      {"record", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_STAT, 2); }, true},
      {"stack", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_STACK, 1); }, true},
      {"status event", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_STAT, 3); }, true},
      {"status block", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_HEAP, 1); }, true},
      {"descriptor block", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_HEAP, 2); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zarn_thread_cleanup(Val_unit);
    intnat live = live_bytes_after_collection();
    int registered = -1;
    bool lock_free = false;
    on_foreign_thread([&] {
      c.arm();
      registered = zarn_c_thread_register();
      lock_free = !zt::masterlock_busy(lock0());
    });
    EXPECT_EQ(registered, 0);
    EXPECT_TRUE(lock_free);
    EXPECT_EQ(zt::ring_size(0), 1);
    EXPECT_EQ(zt::tick_thread_running(0), c.tick_thread_after ? 1 : 0);
    zarn_thread_cleanup(Val_unit);
    EXPECT_EQ(live_bytes_after_collection(), live);
  }
}

TEST_F(ForeignThread, ManyRegisteringAtOnceLeaveTheRingConsistent)
{
  constexpr int threads = 6, cycles = 40;
  std::atomic<int> done{0}, failures{0};
  std::vector<std::thread> foreign;
  for (int t = 0; t < threads; t++)
    foreign.emplace_back([&] {
      for (int i = 0; i < cycles; i++) {
        if (zarn_c_thread_register() != 1) failures++;
        zarn_leave_blocking_section();
        if (zt::ring_size(0) < 2) failures++;
        (void)zarn_alloc_string("foreign");
        zarn_enter_blocking_section();
        if (zarn_c_thread_unregister() != 1) failures++;
      }
      done++;
    });
  wait_until(
      [&] {
        EXPECT_GE(zt::ring_size(0), 1);
        return done == threads;
      },
      "every foreign thread is done");
  zarn_enter_blocking_section();
  for (std::thread &t : foreign) t.join();
  zarn_leave_blocking_section();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zt::ring_size(0), 1);
}

} // namespace
