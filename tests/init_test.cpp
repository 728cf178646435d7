// SPDX-License-Identifier: MIT
// Initialization of the library, once per process.
#include <thread>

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

// A signal handler at a polling point of initialization (the two heap
// blocks of the first descriptor) spawns a domain. No domain-initialize
// hook was installed yet, so that domain has no record and no master
// lock: were initialization to go on, the domain's thread creations would
// link a ring on an entry never set up and load a slice over its first
// thread's ("local roots unregistered out of order in domain 1"). The
// initialization fails instead, as it does with two domains running from
// the start, undoing the set-up; once the domain has ended it succeeds.
TEST_F(Initialization, ADomainSpawnedAtItsPollingPointFailsItUntilThatDomainEnds)
{
  static value spawned = Val_unit;
  static std::atomic<bool> release{false};
  static std::string created;
  zarn_register_generational_global_root(&spawned);
  intnat live = -1;
  for (uintnat polls : {0u, 1u}) {
    SCOPED_TRACE(polls);
    release = false;
    zarn_test_raise_signal_after(0, polls, [](void *) {
      zarn_modify_generational_global_root(&spawned, zarn_domain_spawn(zarn::closure([](value) {
                                             wait_until([] { return release.load(); }, "the domain is released");
                                             created = raised_by([] { spawn([] {}); });
                                             return Val_unit;
                                           })));
    }, nullptr);
    EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }),
              "zarn_thread_initialize: cannot initialize Thread while several domains are running.");
    EXPECT_FALSE(zt::initialized());
    EXPECT_EQ(zarn_enter_blocking_section_hook, nullptr);
    EXPECT_EQ(zarn_domain_initialize_hook, nullptr);
    EXPECT_EQ(zt::active_thread(0), nullptr);
    EXPECT_EQ(zt::self_record(), nullptr);
    release = true;
    zarn_domain_join(spawned);
    EXPECT_EQ(created, "zarn_thread_new: the threads library is not initialized");
    // The first try makes the table, which the second keeps.
    intnat now = live_bytes_after_collection();
    if (live < 0) live = now;
    EXPECT_EQ(now, live);
  }
  ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_EQ(zt::ring_size(0), 1);
  join(spawn([] {}));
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

// A setting is an optional run of decimal digits. The parse used to accept
// leading spaces and tabs (any number of them), a plus sign and "-0", and
// refuse trailing whitespace; every one of these is refused alike now, and
// so is a value that would wrap past 2^64 into the range (2^64 + 5).
TEST_F(Initialization, ASettingIsARunOfDigitsAndNothingElse)
{
  const std::string refusal = ", not a whole number of milliseconds from 1 to 1000";
  for (const char *text : {" 5", "5 ", "+5", "-0", "0x10", "1e2", "00000000000000000000000000000000000000001001",
                           "18446744073709551621", "9223372036854775813"}) {
    SCOPED_TRACE(text);
    setenv("ZARN_THREADS_TICK_MS", text, 1);
    EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }),
              std::string("zarn_thread_initialize: ZARN_THREADS_TICK_MS is \"") + text + "\"" + refusal);
    EXPECT_FALSE(zt::initialized());
  }
  // Leading zeros are digits like any other.
  setenv("ZARN_THREADS_TICK_MS", "0000000000000000000000000000000000000000007", 1);
  ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_EQ(zt::tick_interval_msec(), 7);
  unsetenv("ZARN_THREADS_TICK_MS");
}

// A refused value is shown as a terminal or a log can show it: its first
// 64 bytes at most, cut at a character's start, with what is no printable
// character escaped. It was cut at 64 bytes inside a UTF-8 character, and
// a newline or any control went out raw.
TEST_F(Initialization, ARefusedSettingIsShownCutAtACharacterWithWhatCannotBeShownEscaped)
{
  const std::string refusal = ", not a whole number of milliseconds from 1 to 1000";
  const std::string spaces(63, ' ');
  struct Case {
    const char *what;
    std::string text, shown;
  };
  const Case cases[] = {
      {"a tab, a newline and a carriage return", "\t5\n\r", "\\t5\\n\\r"},
      {"a quote and a backslash", "5\"\\", "5\\\"\\\\"},
      {"other controls: C0, DEL, and C1 in UTF-8", std::string("\x01\x1b\x7f\xc2\x85", 5), "\\x01\\x1b\\x7f\\xc2\\x85"},
      {"whole UTF-8 characters, of two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82"},
      {"bytes of no character: stray, overlong, a surrogate, past U+10FFFF, cut short",
       "\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82",
       "\\x80\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xe2\\x82"},
      {"64 bytes, shown whole", std::string(64, 'x'), std::string(64, 'x')},
      {"65 bytes, cut at 64", std::string(65, 'x'), std::string(64, 'x') + "\" (its first 64 of 65 bytes)"},
      {"a character across the 64th byte, left out whole", spaces + "\xc3\xa9" + "5",
       spaces + "\" (its first 63 of 66 bytes)"},
      {"escapes count the bytes they show, not their own", std::string(70, '\n'),
       [] {
         std::string s;
         for (int i = 0; i < 64; i++) s += "\\n";
         return s + "\" (its first 64 of 70 bytes)";
       }()},
      {"a long run", std::string(100000, ' ') + "5", std::string(64, ' ') + "\" (its first 64 of 100001 bytes)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    setenv("ZARN_THREADS_TICK_MS", c.text.c_str(), 1);
    std::string shown = c.shown.find("\" (its first") == std::string::npos ? c.shown + "\"" : c.shown;
    EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }),
              "zarn_thread_initialize: ZARN_THREADS_TICK_MS is \"" + shown + refusal);
  }
  unsetenv("ZARN_THREADS_TICK_MS");
}

// Settings are taken all together or not at all. A first call reads all
// seven and fails later, setting its domain up; a second call, with other
// values, refuses its last setting: every setting stays as the first call
// left it. A reading that took each value as it went would leave the
// second call's first six.
TEST_F(Initialization, ARefusedSettingLeavesEverySettingAsItWas)
{
  const char *names[] = {"ZARN_THREADS_TICK_MS", "ZARN_THREADS_PROMPT_RETURN", "ZARN_THREADS_MIN_SLICE_US",
                         "ZARN_THREADS_REUSE",   "ZARN_THREADS_REUSE_MAX",     "ZARN_THREADS_REUSE_IDLE_MS",
                         "ZARN_THREADS_STALL_MS"};
  auto set_all = [&](std::vector<const char *> values) {
    for (size_t i = 0; i < values.size(); i++) setenv(names[i], values[i], 1);
  };
  set_all({"7", "1", "300", "1", "5", "9", "20"});
  pf::fail_nth(pf::mutex_init, 1, EAGAIN);
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }),
            "zarn_thread_domain_initialize_hook: Resource temporarily unavailable");
  const zt::settings_view first = {7, true, 300 * 1000, true, 5, 9 * 1000000, 20 * 1000000};
  EXPECT_TRUE(zt::settings() == first);
  set_all({"9", "0", "500", "0", "6", "8", "x"});
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }),
            "zarn_thread_initialize: ZARN_THREADS_STALL_MS is \"x\", not a whole number of milliseconds from 0 to "
            "3600000");
  EXPECT_TRUE(zt::settings() == first);
  for (const char *name : names) unsetenv(name);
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
      {"zarn_thread_join", [] { zarn_thread_join(Val_unit); }},
      {"zarn_thread_uncaught_exception",
       [] { zarn_thread_uncaught_exception(zarn_make_exception("Failure", "unseen")); }},
  };
  for (const Case &c : cases)
    EXPECT_EQ(raised_by(c.body), std::string(c.call) + ": the threads library is not initialized");
  EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  EXPECT_EQ(id_of(zarn_thread_self(Val_unit)), 0);
}

// The primitives that need a domain, called where there is none: before
// the runtime starts, and, once it runs and the library is initialized,
// on a foreign thread that did not register. No exception can be raised
// there (it needs a domain's state and heap): the process ends, naming the
// call, where it used to crash or to end naming a runtime call instead.
struct NoDomainCase {
  const char *call;
  void (*body)();
};
const NoDomainCase no_domain_cases[] = {
    {"zarn_thread_initialize", [] { zarn_thread_initialize(Val_unit); }},
    {"zarn_thread_cleanup", [] { zarn_thread_cleanup(Val_unit); }},
    {"zarn_thread_new", [] { zarn_thread_new(Val_unit); }},
    {"zarn_thread_self", [] { zarn_thread_self(Val_unit); }},
    {"zarn_thread_join", [] { zarn_thread_join(Val_unit); }},
    {"zarn_thread_yield", [] { zarn_thread_yield(Val_unit); }},
    {"zarn_thread_uncaught_exception", [] { zarn_thread_uncaught_exception(Val_unit); }},
};
const char *no_domain_message = ": called on a thread of no domain";

TEST(BeforeTheRuntimeStartsDeathTest, PrimitivesEndTheProcessNamingTheCall)
{
  for (const NoDomainCase &c : no_domain_cases) {
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(c.body(), std::string("^Fatal error: ") + c.call + no_domain_message);
  }
}

using OnAThreadOfNoDomainDeathTest = ThreadsTest;

TEST_F(OnAThreadOfNoDomainDeathTest, PrimitivesEndTheProcessNamingTheCall)
{
  for (const NoDomainCase &c : no_domain_cases) {
    // Initialized already: this call returns at once, on any thread.
    if (std::string(c.call) == "zarn_thread_initialize") continue;
    SCOPED_TRACE(c.call);
    EXPECT_DEATH(std::thread(c.body).join(), std::string("^Fatal error: ") + c.call + no_domain_message);
  }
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
