// SPDX-License-Identifier: MIT
// Creating threads, their start, their exit, and what failures leave.
#include <algorithm>
#include <csignal>

#include "fixture.h"

using namespace zarn_test;

namespace {

using Creation = ThreadsTest;
using CreationDeathTest = ThreadsTest;
using Exit = ThreadsTest;

TEST_F(Creation, TheDescriptorComesBackBeforeTheNewThreadRunsAnything)
{
  std::atomic<bool> ran{false};
  value d = spawn([&] { ran = true; });
  zarn::roots roots(d);
  // The creator has not given the master lock up since: the new thread
  // cannot have run.
  EXPECT_FALSE(ran);
  EXPECT_EQ(Tag_val(Thread_start_closure(d)), (tag_t)Closure_tag);
  join(d);
  EXPECT_TRUE(ran);
}

TEST_F(Creation, AStartedThreadHoldsUnitAsItsStartClosure)
{
  std::atomic<bool> started{false}, finish{false}, unit_inside{false};
  value d = spawn([&] {
    unit_inside = Thread_start_closure(zarn_thread_self(Val_unit)) == Val_unit;
    started = true;
    wait_until([&] { return finish.load(); }, "the test lets the thread end");
  });
  zarn::roots roots(d);
  wait_until([&] { return started.load(); }, "the thread starts");
  EXPECT_TRUE(unit_inside);
  EXPECT_EQ(Thread_start_closure(d), Val_unit);
  finish = true;
  join(d);
}

TEST_F(Creation, AClosureThatRaisesEndsItsThreadQuietlyAndItsJoinersReturn)
{
  static value target = Val_unit;
  zarn_register_generational_global_root(&target);
  testing::internal::CaptureStderr();
  zarn_modify_generational_global_root(&target, spawn([] { zarn_failwith("boom"); }));
  std::vector<value> joiners(3, Val_unit);
  zarn::roots roots(joiners[0], joiners[1], joiners[2]);
  for (value &j : joiners) j = spawn([] { join(target); });
  join(target);
  for (value j : joiners) join(j);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Creation, FailuresLeaveTheRingAsItWas)
{
  struct Case {
    const char *name;
    std::function<void()> arm;
    std::string message;
    uintnat ids_taken;
  };
  const Case cases[] = {
      {"OS thread", [] { pf::fail_nth(pf::thread_create, 1, EAGAIN); },
       "Thread.create: Resource temporarily unavailable", 1},
      {"record", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_STAT, 1); }, "Out_of_memory", 0},
      {"stack", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_STACK, 1); }, "Out_of_memory", 0},
      {"profiler state", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_MEMPROF, 1); }, "Out_of_memory", 0},
      // The record is in the ring when the descriptor fails: it is taken
      // out again before the exception reaches Zarn code.
      {"status event", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_STAT, 2); },
       "Thread.create: Cannot allocate memory", 0},
      // The closure itself takes the first two heap blocks.
      {"status block", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_HEAP, 3); }, "Out_of_memory", 0},
      {"descriptor block", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_HEAP, 4); }, "Out_of_memory", 1},
  };
  start_tick_thread();
  zt::record a = zt::active_thread(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    intnat live = live_bytes_after_collection();
    uintnat next = zt::next_id();
    c.arm();
    EXPECT_EQ(raised_by([] { spawn([] { ADD_FAILURE() << "the thread ran"; }); }), c.message);
    EXPECT_EQ(zt::ring_size(0), 1);
    EXPECT_EQ(zt::active_thread(0), a);
    EXPECT_EQ(zt::next_id(), next + c.ids_taken);
    EXPECT_EQ(zt::tick_thread_running(0), 1);
    EXPECT_EQ(live_bytes_after_collection(), live);
  }
}

TEST_F(Creation, ATickThreadThatCannotStartFailsTheCreationWithNothingMade)
{
  pf::fail_nth(pf::thread_create, 1, EAGAIN);
  uintnat next = zt::next_id();
  EXPECT_EQ(raised_by([] { spawn([] {}); }), "Thread.create: Resource temporarily unavailable");
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(zt::ring_size(0), 1);
  EXPECT_EQ(zt::next_id(), next);
}

// A domain that starts while no domain-initialize hook is installed (as
// one spawned at a polling point of initialization did) runs with no
// record and an entry never set up. A thread created there used to take
// the entry's never-made master lock with one compare-and-swap, beside the
// creator, and load its slice over the creator's. The hooks are switched
// off by hand here, the stop hook too: there is no record to take down.
TEST_F(Creation, ADomainThatWasNeverSetUpCannotCreateThreads)
{
  zarn_domain_initialize_hook = nullptr;
  zarn_domain_stop_hook = nullptr;
  static std::string raised;
  value dom = zarn_domain_spawn(zarn::closure([](value) {
    raised = raised_by([] { spawn([] { ADD_FAILURE() << "the thread ran"; }); });
    return Val_unit;
  }));
  zarn_domain_join(dom);
  EXPECT_EQ(raised, "zarn_thread_new: the calling domain is not set up for threads");
  EXPECT_EQ(zt::ring_size(1), 0);
  EXPECT_EQ(zt::tick_thread_running(1), 0);
  EXPECT_FALSE(zt::masterlock_initialized(zt::domain_masterlock(1)));
}

// Any thread creation, the tick thread's included, would fail first with
// another message: the fatal error comes before anything is made.
TEST_F(CreationDeathTest, TheDebuggerFlagEndsTheProcessBeforeAnythingIsMade)
{
  EXPECT_EXIT(
      {
        pf::fail_nth(pf::thread_create, 1, EPERM);
        zarn_debugger_in_use = 1;
        spawn([] {});
      },
      testing::KilledBySignal(SIGABRT), "^Fatal error: zarndebug does not support multithreaded programs\n$");
}

TEST_F(Exit, AnActiveThreadThatEndsHandsTheDomainToItsRingSuccessor)
{
  std::atomic<uint32_t> token{0};
  std::atomic<memprof_thread_t> successor{nullptr};
  value d = spawn([&] {
    zt::record me = zt::self_record();
    successor = zt::memprof(zt::next(me));
    token = zarn_thread_token();
  });
  zarn::roots roots(d);
  zarn_test_log_start();
  join(d);
  zarn_test_log_stop();
  // The last calls of the ending thread: its successor's slice is loaded,
  // then its own record is released, and the master lock goes last.
  std::vector<std::string> calls;
  intnat entered = 0;
  for (size_t i = 0, n = zarn_test_log_size(); i < n; i++) {
    zarn_call_record r = zarn_test_log_entry(i);
    if (r.thread != token) continue;
    calls.push_back(r.what);
    if (std::string(r.what) == "zarn_memprof_enter_thread") entered = r.arg;
  }
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(entered, (intnat)successor.load());
  EXPECT_EQ(calls.back(), "zarn_release_domain_lock");
  auto at = [&](const char *name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
  EXPECT_LT(at("zarn_memprof_enter_thread"), at("zarn_memprof_delete_thread"));
  EXPECT_LT(at("zarn_free_stack"), at("zarn_release_domain_lock"));
  EXPECT_EQ(zt::active_thread(0), zt::self_record());
}

// An ending thread triggers its status while it still holds its master
// lock, its record whole and active: joiners woken by the trigger go on
// only after the release, and find the record gone. A trigger moved after
// the release read the descriptor outside Zarn code, which only
// ThreadSanitizer saw. Here the trigger's own lock of the status's mutex
// looks at what the ending thread holds at that moment.
TEST_F(Exit, AThreadTriggersItsStatusWhileItStillHoldsItsMasterLock)
{
  static std::atomic<bool> checked{false}, holding{false};
  std::atomic<bool> release{false};
  value t = spawn([&] { wait_until([&] { return release.load(); }, "the thread is released"); });
  zarn::roots roots(t);
  zt::event e = zt::threadstatus_event(Thread_terminated(t));
  // Nothing but the ending thread's trigger locks the status's mutex until
  // this test joins, once the check has run.
  pf::before_next_lock(zt::event_mutex(e), [] {
    zt::record self = zt::self_record();
    holding = zarn_domain_lock_held() && zt::masterlock_busy(zt::domain_masterlock(0)) && self != nullptr &&
              zt::active_thread(0) == self;
    checked = true;
  });
  release = true;
  wait_until([] { return checked.load(); }, "the thread triggers its status");
  EXPECT_TRUE(holding);
  join(t);
}

// The last record of a domain: the active thread becomes NULL and the tick
// thread is stopped and joined before the master lock is released. The
// test's thread is the last record here, and holds the lock throughout.
TEST_F(Exit, TheLastRecordOfADomainClearsTheActiveThreadAndStopsTheTickThread)
{
  start_tick_thread();
  ASSERT_EQ(zt::tick_thread_running(0), 1);
  uint64_t joins = pf::count(pf::thread_join);
  zt::remove_and_free(zt::self_record());
  EXPECT_EQ(zt::active_thread(0), nullptr);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(pf::count(pf::thread_join), joins + 1);
  EXPECT_TRUE(zt::masterlock_busy(zt::domain_masterlock(0)));
}

TEST_F(Exit, ThousandsOfCreateJoinCyclesLeakNothing)
{
  constexpr int cycles = 2000;
  start_tick_thread();
  intnat live = live_bytes_after_collection();
  for (int i = 0; i < cycles; i++) join(spawn([] {}));
  EXPECT_EQ(live_bytes_after_collection(), live);
  EXPECT_EQ(zt::ring_size(0), 1);
}

} // namespace
