// SPDX-License-Identifier: MIT
// One-shot events, termination statuses, and the descriptors built on them.
#include <thread>

#include "fixture.h"

using namespace zarn_test;

namespace {

using Event = RuntimeTest;
using ThreadStatus = ThreadsTest;
using Descriptor = ThreadsTest;
using DescriptorDeathTest = ThreadsTest;

TEST_F(Event, OneTriggerWakesEveryWaiterAndLaterWaitsReturnAtOnce)
{
  zt::event e;
  ASSERT_EQ(zt::event_create(&e), 0);
  EXPECT_FALSE(zt::event_status(e));
  pf::watch_waits(zt::event_cond(e));
  constexpr int waiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; i++)
    threads.emplace_back([&] {
      if (zt::event_wait(e) == 0) woken++;
    });
  wait_outside([&] { return pf::waits_begun(zt::event_cond(e)) == waiters; }, "every waiter waits");
  EXPECT_EQ(woken.load(), 0);
  EXPECT_EQ(zt::event_trigger(e), 0);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(woken.load(), waiters);
  for (int i = 0; i < 3; i++) EXPECT_EQ(zt::event_wait(e), 0);
  EXPECT_EQ(zt::event_trigger(e), 0);
  EXPECT_TRUE(zt::event_status(e));
  EXPECT_EQ(zt::event_destroy(e), 0);
}

TEST_F(Event, FailedCreationHandsOutNothingAndKeepsNothing)
{
  struct Case {
    const char *name;
    std::function<void()> arm;
    int err;
    uint64_t mutexes_destroyed;
  };
  const Case cases[] = {
      {"no memory", [] { zarn_test_fail_nth_alloc(ZARN_ALLOC_STAT, 1); }, ENOMEM, 0},
      {"no mutex", [] { pf::fail_nth(pf::mutex_init, 1, EAGAIN); }, EAGAIN, 0},
      {"no condition", [] { pf::fail_nth(pf::cond_init, 1, EBUSY); }, EBUSY, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    intnat live = zarn_test_live_bytes();
    uint64_t destroyed = pf::count(pf::mutex_destroy);
    zt::event untouched = reinterpret_cast<zt::event>(&live);
    zt::event e = untouched;
    c.arm();
    EXPECT_EQ(zt::event_create(&e), c.err);
    EXPECT_EQ(e, untouched);
    EXPECT_EQ(zarn_test_live_bytes(), live);
    EXPECT_EQ(pf::count(pf::mutex_destroy), destroyed + c.mutexes_destroyed);
  }
}

TEST_F(Event, DestroyDoesEveryStepWhenTheFirstFails)
{
  zt::event e;
  ASSERT_EQ(zt::event_create(&e), 0);
  intnat live = zarn_test_live_bytes();
  uint64_t conds = pf::count(pf::cond_destroy);
  pf::fail_nth(pf::mutex_destroy, 1, EBUSY);
  EXPECT_EQ(zt::event_destroy(e), EBUSY);
  EXPECT_EQ(pf::count(pf::cond_destroy), conds + 1);
  EXPECT_LT(zarn_test_live_bytes(), live);
}

TEST_F(ThreadStatus, IsACustomBlockComparedByEventAddress)
{
  value a = zt::threadstatus_new(), b = Val_unit;
  zarn::roots roots(a, b);
  b = zt::threadstatus_new();
  const custom_operations *ops = zt::threadstatus_ops();
  EXPECT_EQ(Custom_ops_val(a), ops);
  EXPECT_STREQ(ops->identifier, "_threadstatus");
  EXPECT_EQ(ops->hash, nullptr);
  EXPECT_EQ(ops->serialize, nullptr);
  EXPECT_EQ(ops->deserialize, nullptr);
  EXPECT_EQ(ops->compare_ext, nullptr);
  EXPECT_EQ(ops->fixed_length, nullptr);
  EXPECT_EQ(ops->compare(a, a), 0);
  bool a_below = (uintnat)zt::threadstatus_event(a) < (uintnat)zt::threadstatus_event(b);
  EXPECT_EQ(ops->compare(a, b), a_below ? -1 : 1);
  EXPECT_EQ(ops->compare(b, a), a_below ? 1 : -1);
  EXPECT_EQ(zarn_compare(a, b), ops->compare(a, b));
}

TEST_F(ThreadStatus, JoinAfterTheEndReturnsAtOnceAgainAndAgain)
{
  value d = zt::new_descriptor(Val_unit);
  zarn::roots roots(d);
  zt::threadstatus_terminate(Thread_terminated(d));
  for (int i = 0; i < 3; i++) EXPECT_EQ(raised_by([&] { EXPECT_EQ(zarn_thread_join(d), Val_unit); }), "");
}

TEST_F(ThreadStatus, AThreadThatJoinsItselfGetsADeadlockError)
{
  auto joins_itself = [] { return raised_by([] { join(zarn_thread_self(Val_unit)); }); };
  EXPECT_EQ(joins_itself(), "Thread.join: Resource deadlock avoided");
  std::string in_created;
  join(spawn([&] { in_created = joins_itself(); }));
  EXPECT_EQ(in_created, "Thread.join: Resource deadlock avoided");
}

// The ending thread triggers its status while holding its master lock: a
// joiner whose wait failed must not keep the status's mutex, or that
// trigger waits for it for ever and freezes the domain.
TEST_F(ThreadStatus, AJoinWhoseWaitFailsRaisesAndLeavesTheStatusFree)
{
  std::atomic<bool> release{false};
  value t = spawn([&] { wait_until([&] { return release.load(); }, "the thread is released"); });
  zarn::roots roots(t);
  zt::event e = zt::threadstatus_event(Thread_terminated(t));
  pf::fail_next_wait(zt::event_cond(e), EINVAL);
  EXPECT_EQ(raised_by([&] { join(t); }), "Thread.join: Invalid argument");
  ASSERT_EQ(pthread_mutex_trylock(zt::event_mutex(e)), 0);
  pthread_mutex_unlock(zt::event_mutex(e));
  release = true;
  join(t);
  EXPECT_TRUE(zt::event_status(e));
}

// A condition wait may return with nobody having signalled: a joiner woken
// so must find the status untriggered and wait again. The wrapper makes the
// joiner's first wait such a wake-up; a wait whose loop was an `if` came
// back from the join with the thread still running, which nothing else in
// the suite noticed.
TEST_F(ThreadStatus, AJoinWokenSpuriouslyWaitsAgain)
{
  std::atomic<bool> release{false}, joined{false};
  value t = spawn([&] { wait_until([&] { return release.load(); }, "the thread is released"); });
  zarn::roots roots(t);
  zt::event e = zt::threadstatus_event(Thread_terminated(t));
  pf::watch_waits(zt::event_cond(e));
  pf::fail_next_wait(zt::event_cond(e), 0);
  value joiner = spawn([&] {
    join(t);
    joined = true;
  });
  zarn::roots more(joiner);
  wait_until([&] { return joined || pf::waits_begun(zt::event_cond(e)) == 2; }, "the joiner waits again, or returns");
  EXPECT_FALSE(joined) << "the join returned on a wake-up that nobody signalled";
  EXPECT_FALSE(zt::event_status(e));
  release = true;
  join(joiner);
  EXPECT_TRUE(joined);
}

TEST_F(Descriptor, TheInitializingThreadIsThreadZero)
{
  value self = zarn_thread_self(Val_unit);
  EXPECT_EQ(Tag_val(self), 0u);
  EXPECT_EQ(Wosize_val(self), 3u);
  EXPECT_EQ(zarn_thread_id(self), Val_int(0));
  EXPECT_EQ(Thread_start_closure(self), Val_unit);
  EXPECT_EQ(Custom_ops_val(Thread_terminated(self)), zt::threadstatus_ops());
}

TEST_F(Descriptor, IdentifiersCountUpOverAllDomainsAndAreNeverReused)
{
  value clos = zarn::closure([](value) { return Val_unit; });
  value first = Val_unit, second = Val_unit;
  zarn::roots roots(clos, first, second);
  first = zt::new_descriptor(clos);
  EXPECT_EQ(Thread_start_closure(first), clos);
  second = zt::new_descriptor(Val_unit);
  // The identifier is stored as the immediate word 2n+1.
  EXPECT_EQ(zarn_thread_id(first), (value)(2 * 1 + 1));
  EXPECT_EQ(zarn_thread_id(second), (value)(2 * 2 + 1));
  // Another domain's main thread takes the next one, and so does a
  // descriptor it makes.
  value dom = zarn_domain_spawn(zarn::closure([](value) {
    value own = zarn_thread_id(zarn_thread_self(Val_unit));
    value made = zarn_thread_id(zt::new_descriptor(Val_unit));
    return Val_int(Long_val(own) * 100 + Long_val(made));
  }));
  EXPECT_EQ(zarn_domain_join(dom), Val_int(3 * 100 + 4));
  EXPECT_EQ(id_of(zt::new_descriptor(Val_unit)), 5);
}

TEST_F(Descriptor, AnEventThatCannotBeMadeRaisesAndConsumesNoIdentifier)
{
  uintnat next = zt::next_id();
  zarn_test_fail_nth_alloc(ZARN_ALLOC_STAT, 1);
  EXPECT_EQ(raised_by([] { zt::new_descriptor(Val_unit); }), "Thread.create: Cannot allocate memory");
  pf::fail_nth(pf::mutex_init, 1, EAGAIN);
  EXPECT_EQ(raised_by([] { zt::new_descriptor(Val_unit); }),
            "Thread.create: Resource temporarily unavailable");
  EXPECT_EQ(zt::next_id(), next);
  EXPECT_EQ(id_of(zt::new_descriptor(Val_unit)), (intnat)next);
}

// A domain's first thread, and a registering thread, hold their master
// lock as the active thread while their own descriptor is built, and a
// signal handler at one of that step's polling points runs as them.
// Thread.self there returned unit, and Thread.id of it, or an uncaught-
// exception report, read a field of an immediate. Both raise until the
// descriptor is stored, and the thread starts as usual afterwards.
TEST_F(Descriptor, ThreadSelfRaisesUntilTheDescriptorIsStored)
{
  static std::string self_raised, report_raised;
  static auto ask = [](void *) {
    self_raised = raised_by([] { zarn_thread_self(Val_unit); });
    report_raised =
        raised_by([] { zarn_thread_uncaught_exception(zarn_make_exception("Failure", "at a polling point")); });
  };
  struct Case {
    const char *name;
    std::function<void(uintnat)> run;
  };
  const Case cases[] = {
      {"a domain's set-up",
       [](uintnat polls) {
         zarn_test_raise_signal_after(1, polls, ask, nullptr);
         value dom = zarn_domain_spawn(zarn::closure([](value) { return Val_int(id_of(zarn_thread_self(Val_unit))); }));
         EXPECT_GT(Long_val(zarn_domain_join(dom)), 0);
       }},
      {"a registration",
       [](uintnat polls) {
         zarn::blocking_section outside;
         std::thread([polls] {
           zarn_test_raise_signal_after(0, polls, ask, nullptr);
           ASSERT_EQ(zarn_c_thread_register(), 1);
           EXPECT_EQ(zarn_c_thread_unregister(), 1);
         }).join();
       }},
  };
  const std::string not_yet = ": the calling thread is being set up and has no descriptor yet";
  for (const Case &c : cases)
    for (uintnat polls : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + ", polling point " + std::to_string(polls));
      self_raised = report_raised = "(not asked)";
      c.run(polls);
      EXPECT_EQ(self_raised, "zarn_thread_self" + not_yet);
      EXPECT_EQ(report_raised, "zarn_thread_uncaught_exception" + not_yet);
    }
}

// A join reads its argument's third field as a termination status. Given
// an immediate, or a block that is no descriptor, it ended the process
// where the runtime's field check saw the value ("immediate used as a
// block"), naming neither the join nor what was wrong with its argument.
// Every such value, down to a block that has the shape of a descriptor
// but another kind of custom block in place of the status, must end it
// naming both.
TEST_F(DescriptorDeathTest, AJoinOfAValueThatIsNoThreadEndsTheProcessNamingTheJoin)
{
  static const custom_operations not_a_status = {"_not_a_status", nullptr, nullptr, nullptr,
                                                 nullptr,         nullptr, nullptr, nullptr};
  struct Case {
    const char *name;
    value (*make)();
    const char *shown;
  };
  const Case cases[] = {
      {"the integer 3", [] { return Val_int(3); }, "0x7"},
      {"unit", [] { return Val_unit; }, "0x1"},
      {"a string", [] { return zarn_alloc_string("a thread?"); }, "0x[0-9a-f]+"},
      {"three fields without a status", [] { return zarn_alloc_3(0, Val_int(1), Val_unit, Val_unit); }, "0x[0-9a-f]+"},
      {"three fields ending with another custom block",
       [] {
         value other = zarn_alloc_custom(&not_a_status, sizeof(void *), 0, 1);
         return zarn_alloc_3(0, Val_int(1), Val_unit, other);
       },
       "0x[0-9a-f]+"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(zarn_thread_join(c.make()),
                 std::string("^Fatal error: zarn_thread_join: its argument is not a thread descriptor \\(value ") +
                     c.shown + "\\)");
  }
}

// The status's event exists before its block: a heap that cannot take the
// block must not leave the event behind.
TEST_F(Descriptor, HeapExhaustedAtTheStatusLeavesNoEventBehind)
{
  intnat live = live_bytes_after_collection();
  zarn_test_fail_nth_alloc(ZARN_ALLOC_HEAP, 1);
  EXPECT_EQ(raised_by([] { zt::new_descriptor(Val_unit); }), "Out_of_memory");
  EXPECT_EQ(live_bytes_after_collection(), live);
}

} // namespace
