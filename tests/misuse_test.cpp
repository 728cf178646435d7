// SPDX-License-Identifier: MIT
// Misuse of the primitives and of unregistration, caught and named: calls
// made outside Zarn code, and an unregistration from Zarn code or from an
// event callback. Each ends the process, so each case runs in a child.
#include <thread>

#include "fixture.h"
#include "zarn/thread_events.h"

using namespace zarn_test;

namespace {

using OutsideZarnCodeDeathTest = ThreadsTest;
using OutsideZarnCodeBeforeInitializationDeathTest = RuntimeTest;
using OutsideZarnCode = ThreadsTest;
using UnregistrationDeathTest = ThreadsTest;

// Every primitive but initialization, with arguments that it never gets to
// read: the check comes first.
struct Primitive {
  const char *call;
  void (*body)();
};
const Primitive primitives[] = {
    {"zarn_thread_cleanup", [] { zarn_thread_cleanup(Val_unit); }},
    {"zarn_thread_new", [] { zarn_thread_new(Val_unit); }},
    {"zarn_thread_self", [] { zarn_thread_self(Val_unit); }},
    {"zarn_thread_id", [] { zarn_thread_id(Val_unit); }},
    {"zarn_thread_join", [] { zarn_thread_join(Val_unit); }},
    {"zarn_thread_yield", [] { zarn_thread_yield(Val_unit); }},
    {"zarn_thread_uncaught_exception", [] { zarn_thread_uncaught_exception(Val_unit); }},
    {"zarn_set_current_thread_name", [] { zarn_set_current_thread_name(Val_unit); }},
};

std::string outside_zarn_code(const char *call)
{
  return std::string("^Fatal error: ") + call +
         ": called outside Zarn code, by a thread that does not hold the lock of domain 0: call it between "
         "zarn_leave_blocking_section and zarn_enter_blocking_section";
}

// Where a thread of domain 0 runs no Zarn code: each way is a thread that
// does not hold domain 0's lock, while the test's thread, outside Zarn code
// too, leaves it free.
struct Outside {
  const char *name;
  void (*run)(void (*body)());
};
const Outside outside_cases[] = {
    {"a registered foreign thread before it leaves its blocking section",
     [](void (*body)()) {
       zarn::blocking_section outside;
       std::thread([body] {
         if (zarn_c_thread_register() == 1) body();
       }).join();
     }},
    {"a foreign thread that registered and unregistered again",
     [](void (*body)()) {
       zarn::blocking_section outside;
       std::thread([body] {
         if (zarn_c_thread_register() == 1 && zarn_c_thread_unregister() == 1) body();
       }).join();
     }},
    {"the domain's first thread inside a blocking section",
     [](void (*body)()) {
       zarn::blocking_section outside;
       body();
     }},
};

// A registered foreign thread that called a primitive without leaving its
// blocking section first ran it without domain 0's lock, beside the
// thread that held it: Thread.self named that other thread, and Thread.id
// read a heap that the holder's collections move. The runtime's checks
// noticed nothing, since the library reads the heap and the domain state
// directly. Each call must now end the process naming it, from every
// state of a thread outside Zarn code.
TEST_F(OutsideZarnCodeDeathTest, EveryPrimitiveEndsTheProcessNamingTheCall)
{
  if (!ZARN_RUNTIME_CHECKS) GTEST_SKIP() << "the primitives check their callers with the runtime's checks only";
  for (const Outside &o : outside_cases)
    for (const Primitive &p : primitives) {
      SCOPED_TRACE(std::string(p.call) + " from " + o.name);
      EXPECT_DEATH(o.run(p.body), outside_zarn_code(p.call));
    }
}

// Before initialization too: the call that would raise "not initialized"
// cannot raise outside Zarn code, and initialization itself allocates.
TEST_F(OutsideZarnCodeBeforeInitializationDeathTest, EveryPrimitiveEndsTheProcessNamingTheCall)
{
  if (!ZARN_RUNTIME_CHECKS) GTEST_SKIP() << "the primitives check their callers with the runtime's checks only";
  EXPECT_DEATH(outside_cases[2].run([] { zarn_thread_initialize(Val_unit); }),
               outside_zarn_code("zarn_thread_initialize"));
  for (const Primitive &p : primitives) {
    SCOPED_TRACE(p.call);
    EXPECT_DEATH(outside_cases[2].run(p.body), outside_zarn_code(p.call));
  }
}

// A repeated initialization reads one flag and touches nothing else: it
// needs no lock, and returns on a thread outside Zarn code as anywhere.
TEST_F(OutsideZarnCode, ARepeatedInitializationReturnsAtOnce)
{
  std::atomic<bool> returned{false};
  {
    zarn::blocking_section outside;
    std::thread([&] {
      if (zarn_c_thread_register() != 1) return;
      returned = zarn_thread_initialize(Val_unit) == Val_unit;
      zarn_c_thread_unregister();
    }).join();
  }
  EXPECT_TRUE(returned);
}

// Registration leaves the thread outside Zarn code, and unregistration
// begins by taking the lock back. Called from Zarn code, it ended the
// process as "zarn_leave_blocking_section called outside a blocking
// section", a call the program never made, and without the runtime's
// checks it waited for the lock its own thread held.
TEST_F(UnregistrationDeathTest, FromZarnCodeEndsTheProcessNamingItAndWhatToDoFirst)
{
  EXPECT_DEATH(outside_cases[2].run([] {
    std::thread([] {
      zarn_c_thread_register();
      zarn_leave_blocking_section();
      zarn_c_thread_unregister();
    }).join();
  }),
               "^Fatal error: zarn_c_thread_unregister: called from Zarn code, holding the lock of domain 0: call "
               "zarn_enter_blocking_section first");
}

// The callbacks of a registering thread: as it registers, it is started,
// then suspended as its registration enters a blocking section.
thread_local bool registering = false;
void unregister_if_registering(const zarn_thread_event *, void *)
{
  if (registering) zarn_c_thread_unregister();
}

// An event callback runs inside a delivery, which goes on with its
// thread's record afterwards. Unregistering there, from a registered
// thread's suspension as it enters a blocking section, waited for ever for
// the master lock the thread still held; from its start, inside its
// registration, the runtime's checks named a leave outside a blocking
// section. Both must end the process naming the unregistration, as a hook
// change there is refused.
TEST_F(UnregistrationDeathTest, FromAnEventCallbackEndsTheProcessNamingIt)
{
  struct Case {
    const char *name;
    zarn_thread_event_kind kind;
  };
  const Case cases[] = {
      {"its start", ZARN_THREAD_STARTED},
      {"its suspension at a blocking section", ZARN_THREAD_SUSPENDED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          zarn_thread_event_hook hook;
          EXPECT_EQ(zarn_thread_event_hook_add(c.kind, unregister_if_registering, nullptr, &hook), 0);
          zarn::blocking_section outside;
          std::thread([] {
            registering = true;
            zarn_c_thread_register();
          }).join();
        },
        "^Fatal error: zarn_c_thread_unregister: called from an event callback, which must not unregister its "
        "thread: unregister once the callback has returned");
  }
}

} // namespace
