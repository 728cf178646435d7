// SPDX-License-Identifier: MIT
// Initialization of the library, once per process.
#include "fixture.h"

using namespace zarn_test;

namespace {

using Initialization = RuntimeTest;
using InitializationDeathTest = RuntimeTest;

std::atomic<int> earlier_hook_calls{0};
void earlier_hook(scanning_action, scanning_action_flags, void *, zarn_domain_state *) { earlier_hook_calls++; }

// A domain that runs until told to stop. It is running once constructed,
// with everything its start allocates allocated.
struct Idler {
  std::atomic<bool> running{false}, stop{false};
  value handle = Val_unit;
  Idler()
  {
    zarn_register_generational_global_root(&handle);
    zarn_modify_generational_global_root(&handle, zarn_domain_spawn(zarn::closure([this](value) {
                                           running = true;
                                           wait_until([this] { return stop.load(); }, "the idler is stopped");
                                           return Val_unit;
                                         })));
    wait_until([this] { return running.load(); }, "the idler runs");
  }
  void finish()
  {
    stop = true;
    zarn_domain_join(handle);
    zarn_remove_generational_global_root(&handle);
  }
};

TEST_F(Initialization, SetsUpTheCallingDomainAndInstallsEveryHook)
{
  zarn_scan_roots_hook.store(earlier_hook);
  ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_TRUE(zt::initialized());
  EXPECT_EQ(zt::ring_size(0), 1);
  EXPECT_EQ(zt::self_record(), zt::active_thread(0));
  EXPECT_EQ(id_of(zarn_thread_self(Val_unit)), 0);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(zarn_scan_roots_hook.load(), zt::scan_roots());
  EXPECT_EQ(zt::prev_scan_roots_hook(), &earlier_hook);
  EXPECT_EQ(zarn_enter_blocking_section_hook, zt::enter_blocking_section_hook());
  EXPECT_EQ(zarn_leave_blocking_section_hook, zt::leave_blocking_section_hook());
  EXPECT_EQ(zarn_domain_external_interrupt_hook, &zarn_thread_interrupt_hook);
  EXPECT_EQ(zarn_domain_initialize_hook, zt::domain_initialize_hook());
  EXPECT_EQ(zarn_domain_stop_hook, zt::domain_stop_hook());
  EXPECT_EQ(zarn_atfork_hook, zt::reinitialize_hook());
  // The hook that was there before is still called by every scan.
  int before = earlier_hook_calls;
  zarn_test_collect();
  EXPECT_EQ(earlier_hook_calls, before + 1);
}

TEST_F(Initialization, ASecondCallChangesNothingEvenWithSeveralDomainsRunning)
{
  ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  zt::record a = zt::active_thread(0);
  value self = zarn_thread_self(Val_unit);
  zarn::roots roots(self);
  Idler other;
  ASSERT_EQ(zarn_num_domains_running.load(), 2);
  uintnat next = zt::next_id();
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_EQ(zt::active_thread(0), a);
  EXPECT_EQ(zarn_thread_self(Val_unit), self);
  EXPECT_EQ(zt::ring_size(0), 1);
  EXPECT_EQ(zt::next_id(), next);
  other.finish();
}

TEST_F(Initialization, AFirstCallWhileTwoDomainsRunRaisesAndALaterOneSucceeds)
{
  Idler other;
  intnat live = zarn_test_live_bytes();
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }),
            "zarn_thread_initialize: cannot initialize Thread while several domains are running.");
  EXPECT_FALSE(zt::initialized());
  EXPECT_FALSE(zt::table_allocated());
  EXPECT_EQ(zarn_enter_blocking_section_hook, nullptr);
  EXPECT_EQ(zarn_test_live_bytes(), live);
  other.finish();
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_TRUE(zt::initialized());
  EXPECT_EQ(id_of(zarn_thread_self(Val_unit)), 0);
}

// A setup of the calling domain that raises installs nothing; a later call
// sets the domain up on the same table, and nothing leaks across the tries.
TEST_F(Initialization, AFailedDomainSetupInstallsNothingAndALaterCallSucceeds)
{
  struct Case {
    const char *name;
    std::function<void()> arm;
    std::string message;
  };
  const Case cases[] = {
      {"master lock", [] { pf::fail_nth(pf::mutex_init, 1, EAGAIN); },
       "zarn_thread_domain_initialize_hook: Resource temporarily unavailable"},
      {"main record", [] { zarn_test_fail_every_alloc(ZARN_ALLOC_STAT, 1); }, "Out_of_memory"},
      // The master lock is made by now: the first condition is the event's.
      {"descriptor", [] { pf::fail_nth(pf::cond_init, 1, ENOMEM); }, "Thread.create: Cannot allocate memory"},
  };
  intnat live = -1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), c.message);
    zarn_test_fail_every_alloc(ZARN_ALLOC_STAT, 0);
    EXPECT_FALSE(zt::initialized());
    EXPECT_EQ(zarn_enter_blocking_section_hook, nullptr);
    ASSERT_TRUE(zt::table_allocated());
    EXPECT_EQ(zt::active_thread(0), nullptr);
    // The first try makes the table, which later tries keep.
    intnat now = live_bytes_after_collection();
    if (live < 0) live = now;
    EXPECT_EQ(now, live);
  }
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_EQ(zt::ring_size(0), 1);
  EXPECT_EQ(id_of(zarn_thread_self(Val_unit)), 0);
}

// Without a key every record would be stored under whatever key 0 names,
// which belongs to someone else: the call fails, and installs nothing.
TEST_F(Initialization, AKeyThatCannotBeMadeFailsAndInstallsNothing)
{
  intnat live = zarn_test_live_bytes();
  pf::fail_nth(pf::key_create, 1, EAGAIN);
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }),
            "zarn_thread_initialize: Resource temporarily unavailable");
  EXPECT_FALSE(zt::initialized());
  EXPECT_FALSE(zt::table_allocated());
  EXPECT_EQ(zarn_enter_blocking_section_hook, nullptr);
  EXPECT_EQ(zarn_test_live_bytes(), live);
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_EQ(id_of(zarn_thread_self(Val_unit)), 0);
}

// A max_domains of 0 makes a runtime of one domain, which needs its entry.
TEST(InitializationWithNoDomainLimit, GivesTheOneDomainItsEntry)
{
  zarn_params.max_domains = 0;
  zarn_runtime_start();
  ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_EQ(zt::table_bytes(), zt::table_entry_bytes());
  join(spawn([] {}));
  EXPECT_EQ(zt::ring_size(0), 1);
}

using BeforeInitialization = RuntimeTest;

TEST_F(BeforeInitialization, PrimitivesRaiseNamingTheCall)
{
  struct Case {
    const char *call;
    std::function<void()> body;
  };
  const Case cases[] = {
      {"zarn_thread_self", [] { zarn_thread_self(Val_unit); }},
      {"zarn_thread_yield", [] { zarn_thread_yield(Val_unit); }},
      {"zarn_thread_cleanup", [] { zarn_thread_cleanup(Val_unit); }},
      {"zarn_thread_new", [] { spawn([] {}); }},
      {"zarn_thread_uncaught_exception",
       [] { zarn_thread_uncaught_exception(zarn_make_exception("Failure", "unseen")); }},
  };
  for (const Case &c : cases)
    EXPECT_EQ(raised_by(c.body), std::string(c.call) + ": the threads library is not initialized");
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_EQ(id_of(zarn_thread_self(Val_unit)), 0);
}

TEST_F(InitializationDeathTest, ATableThatCannotBeAllocatedEndsTheProcess)
{
  EXPECT_DEATH(
      {
        zarn_test_fail_nth_alloc(ZARN_ALLOC_STAT, 1);
        zarn_thread_initialize(Val_unit);
      },
      "Fatal error: zarn_thread_initialize: failed to allocate thread table");
}

} // namespace
