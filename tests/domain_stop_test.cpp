// Domains that stop while others run, and domains that reuse their ids.
#include "fixture.h"

using namespace zarn_test;

namespace {

using DomainStop = ThreadsTest;

TEST_F(DomainStop, EveryOtherThreadOfTheDomainIsJoinedFirst)
{
  constexpr int threads = 3;
  std::atomic<bool> returned{false}, release{false};
  std::atomic<int> ended{0};
  value dom = zarn_domain_spawn(zarn::closure([&](value) {
    for (int i = 0; i < threads; i++)
      spawn([&] {
        wait_until([&] { return release.load(); }, "the threads are released");
        ended++;
      });
    returned = true;
    return Val_unit;
  }));
  zarn::roots roots(dom);
  wait_until([&] { return returned.load(); }, "the domain's closure returns");
  EXPECT_EQ(ended.load(), 0);
  release = true;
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

} // namespace
