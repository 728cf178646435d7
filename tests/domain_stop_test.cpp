// SPDX-License-Identifier: MIT
// Domains that stop while others run, and domains that reuse their ids.
#include "fixture.h"

using namespace zarn_test;

namespace {

using DomainStop = ThreadsTest;

// Each thread of the stopping domain stays until the stop joins it, so that
// the stop must join every one: a stop that joined only the first passed
// when the threads ended by themselves before it, which they did in some
// runs. A thread left in the ring would be handed to the next domain with
// the id; here it would never end at all.
TEST_F(DomainStop, EveryOtherThreadOfTheDomainIsJoinedFirst)
{
  constexpr int threads = 3;
  std::atomic<int> ended{0};
  value dom = zarn_domain_spawn(zarn::closure([&](value) {
    for (int i = 0; i < threads; i++) {
      value d = spawn([&] {
        zt::event own = zt::threadstatus_event(Thread_terminated(zarn_thread_self(Val_unit)));
        wait_until([own] { return pf::waits_begun(zt::event_cond(own)) > 0; }, "the stop joins this thread");
        ended++;
      });
      // Watched before the thread can run, or the stop's wait begin.
      pf::watch_waits(zt::event_cond(zt::threadstatus_event(Thread_terminated(d))));
    }
    return Val_unit;
  }));
  zarn::roots roots(dom);
  zarn_domain_join(dom);
  EXPECT_EQ(ended.load(), threads);
  EXPECT_EQ(zt::active_thread(1), nullptr);
  EXPECT_EQ(zt::tick_thread_running(1), 0);
}

// A thread of domain 0 joins the main thread of domain 1: the stop wakes it.
TEST_F(DomainStop, AJoinerInAnotherDomainReturnsWhenTheDomainStops)
{
  static value main_of_other = Val_unit;
  zarn_register_generational_global_root(&main_of_other);
  std::atomic<bool> published{false};
  std::atomic<zt::event> event{nullptr};
  value dom = zarn_domain_spawn(zarn::closure([&](value) {
    value self = zarn_thread_self(Val_unit);
    zt::event e = zt::threadstatus_event(Thread_terminated(self));
    pf::watch_waits(zt::event_cond(e));
    event = e;
    zarn_modify_generational_global_root(&main_of_other, self);
    published = true;
    wait_until([e] { return pf::waits_begun(zt::event_cond(e)) == 1; }, "the joiner waits");
    return Val_unit;
  }));
  zarn::roots roots(dom);
  wait_until([&] { return published.load(); }, "domain 1 publishes its main thread");
  value joiner = spawn([] { join(main_of_other); });
  zarn::roots more(joiner);
  join(joiner);
  EXPECT_TRUE(zt::event_status(event));
  zarn_domain_join(dom);
}

TEST_F(DomainStop, TheStopOfTheLastRunningDomainDoesNothing)
{
  join(spawn([] {}));
  zt::record a = zt::active_thread(0);
  zt::event own = zt::threadstatus_event(Thread_terminated(zarn_thread_self(Val_unit)));
  ASSERT_EQ(zarn_num_domains_running.load(), 1);
  zt::domain_stop_hook()();
  EXPECT_EQ(zt::active_thread(0), a);
  EXPECT_EQ(zt::self_record(), a);
  EXPECT_EQ(zt::ring_size(0), 1);
  EXPECT_EQ(zt::tick_thread_running(0), 1);
  EXPECT_FALSE(zt::event_status(own));
}

TEST_F(DomainStop, ADomainThatReusesAnIdIsSetUpAfresh)
{
  value first = zarn_domain_spawn(zarn::closure([](value) {
    join(spawn([] {}));
    return Val_int(id_of(zarn_thread_self(Val_unit)));
  }));
  zarn::roots roots(first);
  intnat first_id = Long_val(zarn_domain_join(first));
  uint64_t mutexes = pf::count(pf::mutex_init);
  std::atomic<uint64_t> mutexes_at_start{0};
  value second = zarn_domain_spawn(zarn::closure([&](value) {
    mutexes_at_start = pf::count(pf::mutex_init);
    EXPECT_EQ(zarn_state->id, 1);
    EXPECT_EQ(zt::ring_size(1), 1);
    EXPECT_EQ(zt::self_record(), zt::active_thread(1));
    EXPECT_EQ(zt::tick_thread_running(1), 0);
    EXPECT_EQ(zt::tick_thread_stop(1), 0u);
    EXPECT_TRUE(zt::masterlock_busy(zt::domain_masterlock(1)));
    EXPECT_EQ(zt::masterlock_waiters(zt::domain_masterlock(1)), 0u);
    join(spawn([] {}));
    return Val_int(id_of(zarn_thread_self(Val_unit)));
  }));
  EXPECT_GT(Long_val(zarn_domain_join(second)), first_id);
  // Only the new main thread's status made a mutex: the master lock's own
  // were kept.
  EXPECT_EQ(mutexes_at_start.load(), mutexes + 1);
}

// The stop hook frees the calling thread's record: the key must not name
// it afterwards. The hook is called here by hand on domain 1's thread; the
// runtime's own call at the end of the domain is then switched off.
TEST_F(DomainStop, AfterTheStopTheThreadsKeyNoLongerNamesItsRecord)
{
  value dom = zarn_domain_spawn(zarn::closure([](value) {
    join(spawn([] {}));
    EXPECT_NE(zt::self_record(), nullptr);
    zt::domain_stop_hook()();
    EXPECT_EQ(zt::self_record(), nullptr);
    EXPECT_EQ(zt::active_thread(1), nullptr);
    EXPECT_EQ(zt::tick_thread_running(1), 0);
    zarn_domain_stop_hook = nullptr;
    return Val_unit;
  }));
  zarn_domain_join(dom);
}

// A signal whose handler raises is pending as the stop's first join enters
// its blocking section, so the join raises before it waits. The stop must
// go on joining, stop the tick thread and free its record, and only then
// let the exception reach the domain's joiner: a stop abandoned there
// retires the domain with its thread still in the ring, parked on the
// master lock that the retired thread keeps for ever.
TEST_F(DomainStop, CompletesWhenAJoinRaises)
{
  static std::atomic<bool> handler_ran{false};
  std::atomic<bool> parked{false}, release{false};
  std::atomic<int> ended{0};
  value dom = zarn_domain_spawn(zarn::closure([&](value) {
    spawn([&] {
      // Outside Zarn code from here until released, so that no polling
      // point of this thread meets the signal armed below.
      zarn_enter_blocking_section();
      parked = true;
      wait_outside([&] { return release.load(); }, "the thread is released");
      zarn_leave_blocking_section();
      ended++;
    });
    wait_until([&] { return parked.load(); }, "the thread parks");
    zarn_test_raise_signal_after(zarn_state->id, 0, [](void *) {
      handler_ran = true;
      zarn_failwith("raised in the stop");
    }, nullptr);
    return Val_unit;
  }));
  zarn::roots roots(dom);
  wait_until([] { return handler_ran.load(); }, "the stop's first join raises");
  release = true;
  EXPECT_EQ(raised_by([&] { zarn_domain_join(dom); }), "raised in the stop");
  ASSERT_EQ(ended.load(), 1);
  EXPECT_EQ(zt::active_thread(1), nullptr);
  EXPECT_EQ(zt::tick_thread_running(1), 0);
  value next = zarn_domain_spawn(zarn::closure([](value) {
    join(spawn([] {}));
    return Val_int(zt::ring_size(zarn_state->id));
  }));
  EXPECT_EQ(zarn_domain_join(next), Val_int(1));
}

using DomainStart = ThreadsTest;

// A signal armed for the id that the next domain gets is handled at a
// polling point inside that domain's set-up: the two allocations of its
// first thread's descriptor. A handler that enters a blocking section must
// find the thread's record already current and active, or the enter hook
// has nothing to save into.
TEST_F(DomainStart, AHandlerAtASetUpPollingPointFindsTheRecordInPlace)
{
  static std::atomic<bool> ran{false}, record_in_place{false};
  for (uintnat polls : {0u, 1u}) {
    SCOPED_TRACE(polls);
    ran = record_in_place = false;
    zarn_test_raise_signal_after(1, polls, [](void *) {
      ran = true;
      record_in_place = zt::self_record() != nullptr && zt::self_record() == zt::active_thread(zarn_state->id);
      zarn_enter_blocking_section();
      zarn_leave_blocking_section();
    }, nullptr);
    value dom = zarn_domain_spawn(zarn::closure([](value) {
      return Val_int(zt::ring_size(zarn_state->id) == 1 && id_of(zarn_thread_self(Val_unit)) > 0);
    }));
    EXPECT_EQ(zarn_domain_join(dom), Val_true);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(record_in_place);
  }
}

// A handler at the set-up's first polling point creates a thread, and then
// the descriptor cannot be built. The failed start undoes the domain as a
// stop would: it joins that thread before the domain retires.
TEST_F(DomainStart, AFailedSetUpJoinsTheThreadsAHandlerMadeFirst)
{
  static std::atomic<int> ran{0};
  zarn_test_raise_signal_after(1, 0, [](void *) {
    value clos = zarn::closure([](value) {
      ran++;
      return Val_unit;
    });
    zarn::roots roots(clos);
    // The new thread's descriptor takes two allocations; the set-up's own,
    // which this handler interrupted, is the third.
    zarn_test_fail_nth_alloc(ZARN_ALLOC_HEAP, 3);
    zarn_thread_new(clos);
  }, nullptr);
  value dom = zarn_domain_spawn(zarn::closure([](value) { return Val_unit; }));
  zarn::roots roots(dom);
  EXPECT_EQ(raised_by([&] { zarn_domain_join(dom); }), "Out_of_memory");
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(zt::active_thread(1), nullptr);
  EXPECT_EQ(zt::tick_thread_running(1), 0);
}

} // namespace
