// SPDX-License-Identifier: MIT
// OS threads that the library did not create, registering with domain 0.
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"
#include "zarn/thread_events.h"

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

// A created thread sends its started and ready events before its record is
// under its key: a registration from their callbacks found no record,
// bound the thread to domain 0 and gave it a second record, which its own
// start then lost. Any callback is refused, as one of a foreign thread
// outside Zarn code would be, since the delivery goes on with its thread.
std::atomic<int> registered_in_callback{-1};
void register_in_callback(const zarn_thread_event *ev, void *)
{
  if (ev->thread_id != 0) registered_in_callback = zarn_c_thread_register();
}

TEST_F(ForeignThread, ACallbackOrACreatedThreadBeforeItsRecordIsNotRegistered)
{
  const zarn_thread_event_kind kinds[] = {ZARN_THREAD_STARTED, ZARN_THREAD_READY};
  for (zarn_thread_event_kind kind : kinds) {
    SCOPED_TRACE(kind == ZARN_THREAD_STARTED ? "started" : "ready");
    registered_in_callback = -1;
    zarn_thread_event_hook hook;
    ASSERT_EQ(zarn_thread_event_hook_add(kind, register_in_callback, nullptr, &hook), 0);
    join(spawn([] {}));
    ASSERT_EQ(zarn_thread_event_hook_remove(hook), 0);
    EXPECT_EQ(registered_in_callback.load(), 0);
    EXPECT_EQ(zt::ring_size(0), 1);
  }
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
// again instead of raising into foreign code, which has no handler. With
// backtraces on, that exception leaves a backtrace buffer in the state's
// slice, the registering thread's own: the undoing must save the slice into
// the record it frees, or the buffer is lost when the next record's slice
// is loaded over it. Without the save only the torture stress run saw it.
TEST_F(ForeignThread, AFailedRegistrationReturnsZeroAndLeavesTheLockFree)
{
  zarn_record_backtraces(1);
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

// An OS thread keeps its signal stack installed from one registration to
// the next, so that registering again makes no system call for it; the
// stack goes when the thread ends, whether it registered again or not.
TEST_F(ForeignThread, KeepsItsSignalStackAcrossRegistrationsUntilItEnds)
{
  start_tick_thread();
  uintnat stacks = zarn_test_signal_stacks();
  intnat live = live_bytes_after_collection();
  for (int registrations : {1, 2}) {
    SCOPED_TRACE(registrations == 1 ? "registered once" : "registered again");
    std::atomic<bool> unregistered{false}, may_end{false};
    void *stack[2] = {nullptr, nullptr};
    uintnat calls_again = 0;
    std::thread t([&] {
      for (int i = 0; i < registrations; i++) {
        uintnat calls = zarn_test_signal_stack_system_calls();
        if (zarn_c_thread_register() != 1) return;
        zarn_leave_blocking_section();
        stack[i] = zt::signal_stack(zt::self_record());
        zarn_enter_blocking_section();
        zarn_c_thread_unregister();
        if (i > 0) calls_again = zarn_test_signal_stack_system_calls() - calls;
        EXPECT_EQ(installed_signal_stack().ss_sp, stack[i]);
      }
      unregistered = true;
      wait_outside([&] { return may_end.load(); }, "the foreign thread may end");
    });
    zarn_enter_blocking_section();
    wait_outside([&] { return unregistered.load(); }, "the foreign thread has unregistered");
    uintnat kept = zarn_test_signal_stacks();
    may_end = true;
    t.join();
    zarn_leave_blocking_section();
    EXPECT_EQ(kept, stacks + 1);
    ASSERT_NE(stack[0], nullptr);
    if (registrations == 2) {
      EXPECT_EQ(stack[1], stack[0]);
      EXPECT_EQ(calls_again, 0u);
    }
    EXPECT_EQ(zarn_test_signal_stacks(), stacks);
    EXPECT_EQ(live_bytes_after_collection(), live);
  }
}

// A signal that reaches a foreign thread runs on the thread's signal stack
// at every stage of registering, unregistering and registering again, the
// stack kept in between, and the thread goes on running Zarn code.
TEST_F(ForeignThread, ASignalAtEachStageOfRegisteringAgainRunsOnTheKeptStack)
{
  std::vector<std::string> missed;
  int results[4] = {-1, -1, -1, -1};
  on_foreign_thread([&] {
    void *kept = nullptr;
    auto signal_at = [&](const char *stage) {
      stack_t installed = installed_signal_stack();
      if (installed.ss_sp != kept || !on_stack(where_a_signal_runs(), installed)) missed.push_back(stage);
    };
    auto run_zarn_code = [] {
      zarn_leave_blocking_section();
      value v = zarn_alloc_string("between signals");
      zarn::roots roots(v);
      zarn_test_collect();
      bool intact = strcmp(String_val(v), "between signals") == 0;
      zarn_enter_blocking_section();
      return intact;
    };
    results[0] = zarn_c_thread_register();
    kept = zt::signal_stack(zt::key_record());
    signal_at("registered");
    results[1] = run_zarn_code();
    signal_at("after running Zarn code");
    results[2] = zarn_c_thread_unregister();
    signal_at("unregistered");
    results[3] = zarn_c_thread_register() && run_zarn_code();
    signal_at("registered again");
    (void)zarn_c_thread_unregister();
  });
  EXPECT_EQ(std::vector<int>(results, results + 4), std::vector<int>(4, 1));
  EXPECT_TRUE(missed.empty()) << "the signal missed the kept stack when " << missed.front();
  EXPECT_EQ(zt::ring_size(0), 1);
}

// A registered thread that ends without unregistering, outside Zarn code,
// as the header asks of a thread that unregisters. Its record used to stay
// in domain 0's ring for good: its status never triggered, so its joiners
// waited for ever, and every collection walked the dead record. It is now
// unregistered as its OS thread ends, waiting for domain 0's master lock
// if it is held then: the status is triggered, the record, its Zarn stack
// and its signal stack freed. The unregistration runs before the runtime's
// own destructor frees the signal stack, which is still installed, and
// takes a signal, as the record is freed.
TEST_F(ForeignThread, AThreadThatEndsRegisteredIsUnregisteredAsItEnds)
{
  static value descr = Val_unit;
  static void *kept = nullptr;
  static bool on_kept_stack = false;
  zarn_register_generational_global_root(&descr);
  start_tick_thread();
  for (bool lock_held_as_it_ends : {false, true}) {
    SCOPED_TRACE(lock_held_as_it_ends ? "domain 0's lock held as it ends" : "domain 0's lock free as it ends");
    zarn_modify_generational_global_root(&descr, Val_unit);
    on_kept_stack = false;
    uintnat stacks = zarn_test_signal_stacks();
    intnat live = live_bytes_after_collection();
    std::atomic<bool> outside{false}, may_end{false};
    std::thread foreign([&] {
      if (zarn_c_thread_register() != 1) return;
      zarn_leave_blocking_section();
      zarn_modify_generational_global_root(&descr, zarn_thread_self(Val_unit));
      kept = zt::signal_stack(zt::self_record());
      zarn_enter_blocking_section();
      zarn_test_on_next_call(
          "zarn_free_stack",
          [](void *) {
            on_kept_stack =
                installed_signal_stack().ss_sp == kept && on_stack(where_a_signal_runs(), installed_signal_stack());
          },
          nullptr);
      outside = true;
      wait_outside([&] { return may_end.load(); }, "the foreign thread may end");
    });
    wait_until([&] { return outside.load(); }, "the foreign thread is outside Zarn code");
    may_end = true;
    if (lock_held_as_it_ends)
      while (zt::masterlock_waiters(lock0()) == 0) std::this_thread::yield();
    zarn_enter_blocking_section();
    foreign.join();
    zarn_leave_blocking_section();
    ASSERT_TRUE(Is_block(descr));
    EXPECT_EQ(zt::ring_size(0), 1);
    ASSERT_TRUE(zt::event_status(zt::threadstatus_event(Thread_terminated(descr))));
    join(descr);
    EXPECT_TRUE(on_kept_stack);
    zarn_modify_generational_global_root(&descr, Val_unit);
    EXPECT_EQ(zarn_test_signal_stacks(), stacks);
    EXPECT_EQ(live_bytes_after_collection(), live);
  }
  zarn_remove_generational_global_root(&descr);
}

// What a registered thread had, as it ran Zarn code.
struct registration_view {
  zt::record record = nullptr;
  stack_info *stack = nullptr;
  memprof_thread_t profile = nullptr;
  zt::event event = nullptr;
  bool event_triggered = true;
  intnat id = -1;
};

// Registers, looks at what it has, uses each thing (a push on its Zarn
// stack, a heap allocation, a raise with a backtrace), and unregisters;
// with keep, its descriptor stays referenced from descr.
registration_view register_use_and_unregister(value *descr = nullptr)
{
  registration_view v;
  on_foreign_thread([&] {
    if (zarn_c_thread_register() != 1) return;
    zarn_leave_blocking_section();
    v.record = zt::self_record();
    v.stack = zarn_state->current_stack;
    v.profile = zt::memprof(v.record);
    value self = zarn_thread_self(Val_unit);
    v.event = zt::threadstatus_event(Thread_terminated(self));
    v.event_triggered = zt::event_status(v.event);
    v.id = id_of(self);
    if (descr != nullptr) zarn_modify_generational_global_root(descr, self);
    zarn_stack_push(zarn_alloc_string("on the stack"));
    (void)zarn_stack_pop();
    (void)raised_by([] { zarn_failwith("caught"); });
    zarn_enter_blocking_section();
    (void)zarn_c_thread_unregister();
  });
  return v;
}

// An ended registration's record, Zarn stack and profiler state go to the
// next registration, and so does its event once its status is finalized,
// each as a new one: a fresh descriptor and identifier, an event not
// triggered, and a stack and profiler state that the next thread is the
// first to use, as the runtime's checks see them (a push or an allocation
// that found them the ended thread's would end the process). An event
// whose descriptor is still referenced is not kept: it stays triggered
// where its joiners find it.
TEST_F(ForeignThread, ARegistrationTakesAnEndedOnesRecordStacksAndEventAsNewOnes)
{
  zarn_record_backtraces(1);
  start_tick_thread();
  static value kept = Val_unit;
  zarn_register_generational_global_root(&kept);
  zarn_test_collect();
  zt::drop_spares();
  registration_view first = register_use_and_unregister(&kept);
  ASSERT_NE(first.record, nullptr);
  EXPECT_EQ(zt::kept_records(), 1);
  zarn_test_collect();
  registration_view second = register_use_and_unregister();
  EXPECT_EQ(second.record, first.record);
  EXPECT_EQ(second.stack, first.stack);
  EXPECT_EQ(second.profile, first.profile);
  EXPECT_NE(second.event, first.event);
  EXPECT_TRUE(zt::event_status(first.event));
  EXPECT_FALSE(second.event_triggered);
  EXPECT_GT(second.id, first.id);
  int spares = zt::spare_events();
  zarn_modify_generational_global_root(&kept, Val_unit);
  zarn_test_collect();
  EXPECT_EQ(zt::spare_events(), spares + 2);
  registration_view third = register_use_and_unregister();
  EXPECT_EQ(third.record, first.record);
  EXPECT_TRUE(third.event == first.event || third.event == second.event);
  EXPECT_FALSE(third.event_triggered);
  EXPECT_GT(third.id, second.id);
  EXPECT_EQ(zt::ring_size(0), 1);
  zarn_remove_generational_global_root(&kept);
}

// The library keeps at most 64 records and 64 events, however many
// registrations end at once; a fork child keeps none. A registration that
// finds no event kept makes a batch ahead for the next ones, on threads
// that may never have allocated anything: those allocate none.
TEST_F(ForeignThread, TheKeptRecordsAndEventsAreBoundedAndGoInAForkChild)
{
  constexpr int threads = 70, kept_most = 64;
  start_tick_thread();
  std::atomic<int> registered{0};
  std::atomic<bool> may_unregister{false};
  std::vector<std::thread> foreign;
  for (int t = 0; t < threads; t++)
    foreign.emplace_back([&] {
      if (zarn_c_thread_register() != 1) return;
      registered++;
      wait_outside([&] { return may_unregister.load(); }, "the threads may unregister");
      (void)zarn_c_thread_unregister();
    });
  wait_until([&] { return registered.load() == threads; }, "every thread registers");
  EXPECT_GT(zt::spare_events(), 0);
  may_unregister = true;
  zarn_enter_blocking_section();
  for (std::thread &t : foreign) t.join();
  zarn_leave_blocking_section();
  zarn_test_collect();
  EXPECT_EQ(zt::kept_records(), kept_most);
  EXPECT_EQ(zt::spare_events(), kept_most);
  wait_for_os_threads_above_start(1);
  intnat pid = zarn_fork();
  if (pid == 0) _exit(zt::kept_records() == 0 && zt::spare_events() == 0 ? 0 : 1);
  int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

using ForeignThreadDeathTest = ForeignThread;

// A registered thread that ends inside Zarn code keeps domain 0's master
// lock: no other thread of the domain could run again. The process ends,
// naming the thread, where it used to go on, frozen as soon as anything
// needed the lock (the test's thread, outside Zarn code, did not, and
// exited with 3).
TEST_F(ForeignThreadDeathTest, AThreadThatEndsInsideZarnCodeEndsTheProcessNamingIt)
{
  EXPECT_EXIT(
      {
        std::thread t([] {
          if (zarn_c_thread_register() == 1) zarn_leave_blocking_section();
        });
        zarn_enter_blocking_section();
        t.join();
        _exit(3);
      },
      testing::KilledBySignal(SIGABRT), "thread 1 of domain 0 ended inside Zarn code");
}

// What a Zarn signal's handler found, and on which thread.
struct handled_signal {
  std::atomic<uint32_t> thread{0};
  bool whole = false;
};

// Runs as Zarn code at a polling point: the calling thread's record must be
// current, active and registered, with its signal stack installed, and the
// handler may allocate and block like any Zarn code.
void check_the_thread_whole(void *arg)
{
  handled_signal &h = *static_cast<handled_signal *>(arg);
  zt::record self = zt::self_record();
  h.whole = self != nullptr && self == zt::active_thread(0) && zt::registered(self) &&
            zt::signal_stack(self) != nullptr && installed_signal_stack().ss_sp == zt::signal_stack(self);
  (void)zarn_alloc_string("in the handler");
  zarn_enter_blocking_section();
  zarn_leave_blocking_section();
  h.thread = zarn_thread_token();
}

// A signal raised at each polling point, in turn, of a registration, an
// unregistration and a registration again: every point finds the foreign
// thread's record whole, and the sequence ends as it would without it.
TEST_F(ForeignThread, AZarnSignalAtEachPollingPointOfRegisteringAgainFindsTheThreadWhole)
{
  static handled_signal handled[64];
  uintnat polls = 0;
  for (; polls < std::size(handled); polls++) {
    SCOPED_TRACE("signal at polling point " + std::to_string(polls));
    uint32_t foreign = 0;
    int results[2] = {-1, -1};
    on_foreign_thread([&] {
      foreign = zarn_thread_token();
      // Counted from here: the test's thread has entered its blocking section.
      wait_outside([] { return !zt::masterlock_busy(lock0()); }, "domain 0 is outside Zarn code");
      zarn_test_raise_signal_after(0, polls, check_the_thread_whole, &handled[polls]);
      for (int &r : results) {
        r = zarn_c_thread_register();
        zarn_leave_blocking_section();
        (void)zarn_alloc_string("registered");
        zarn_enter_blocking_section();
        r &= zarn_c_thread_unregister();
      }
    });
    EXPECT_EQ(results[0], 1);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(zt::ring_size(0), 1);
    // Past the last polling point the signal waits for this thread's next.
    if (handled[polls].thread.load() != foreign) break;
    EXPECT_TRUE(handled[polls].whole);
  }
  zarn_poll();
  EXPECT_GE(polls, 4u);
  EXPECT_LT(polls, std::size(handled));
}

} // namespace
