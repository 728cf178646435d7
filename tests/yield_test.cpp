// SPDX-License-Identifier: MIT
// Yielding the master lock, the interrupt hook that turns a tick into a
// yield, and preemption end to end.
#include <deque>
#include <thread>

#include "fixture.h"

using namespace zarn_test;

namespace {

using Yield = ThreadsTest;
using InterruptHook = ThreadsTest;
using Preemption = ThreadsTest;

st_masterlock *lock0() { return zt::domain_masterlock(0); }

// Spins, holding the master lock, until n threads wait for it.
void until_waiting(uintnat n)
{
  wait_outside([n] { return zt::masterlock_waiters(lock0()) == n; }, "threads wait for the master lock");
}

// Stops the tick thread that a creation started, and drops a request it may
// have left: from here on only the test asks for a yield. A tick that came
// while a test waited for a thread to start, which on a loaded machine
// takes a tick's length, made the test's thread yield where the test said
// nothing would.
void without_ticks()
{
  zarn_thread_cleanup(Val_unit);
  zarn_state->requested_external_interrupt.store(0);
}

TEST_F(Yield, WithNobodyWaitingItOnlyRunsThePendingActions)
{
  static std::atomic<int> handled{0};
  zarn_test_raise_signal(0, [](void *) { handled++; }, nullptr);
  zarn_test_log_start();
  EXPECT_EQ(zarn_thread_yield(Val_unit), Val_unit);
  zarn_test_log_stop();
  EXPECT_EQ(calls_of(zarn_thread_token()), (std::vector<std::string>{"zarn_process_pending_actions"}));
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(Yield, WithAWaiterTheLockPassesAndTheCallerComesBackWithItsOwnSlice)
{
  std::atomic<bool> ran{false};
  value b = spawn([&] { ran = true; });
  zarn::roots roots(b);
  until_waiting(1);
  zt::record a = zt::active_thread(0);
  zt::slice mine = zt::state_slice(zarn_state);
  zarn_thread_yield(Val_unit);
  EXPECT_TRUE(ran);
  EXPECT_EQ(zt::state_slice(zarn_state), mine);
  EXPECT_EQ(zt::active_thread(0), a);
  join(b);
}

// The fast path sees a waiter that is gone by the time the handoff looks
// again under the mutex: nothing is handed over, the caller's slice stays
// loaded without a copy, and pending signals are still checked.
TEST_F(Yield, ARecheckThatFindsNobodyKeepsTheSliceAndChecksSignals)
{
  static std::atomic<int> handled{0};
  st_masterlock *m = lock0();
  zt::masterlock_set(m, true, true, 1);
  pf::before_next_lock(zt::masterlock_mutex(m), [m] { zt::masterlock_set(m, true, true, 0); });
  zarn_test_raise_signal(0, [](void *) { handled++; }, nullptr);
  zt::slice mine = zt::state_slice(zarn_state);
  zarn_test_log_start();
  zt::thread_yield();
  zarn_test_log_stop();
  EXPECT_EQ(calls_of(zarn_thread_token()),
            (std::vector<std::string>{"zarn_check_pending_signals:1", "zarn_set_action_pending"}));
  EXPECT_EQ(zt::state_slice(zarn_state), mine);
  EXPECT_EQ(handled.load(), 0);
  zarn_poll();
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(InterruptHook, WithTheFlagDownItDoesNothing)
{
  value b = spawn([] {});
  zarn::roots roots(b);
  without_ticks();
  until_waiting(1);
  zarn_test_log_start();
  zarn_thread_interrupt_hook();
  zarn_test_log_stop();
  EXPECT_TRUE(calls_of(zarn_thread_token()).empty());
  EXPECT_EQ(zt::masterlock_waiters(lock0()), 1u);
  join(b);
}

// On the backup thread the request is left for the thread that next runs
// Zarn code, which consumes it at its next polling point.
TEST_F(InterruptHook, OnTheBackupThreadItLeavesTheRequestInPlace)
{
  zarn_state->requested_external_interrupt.store(1);
  zarn_enter_blocking_section();
  std::thread([] {
    zarn_init_domain_self(0);
    zarn_interrupt_self();
  }).join();
  wait_outside([] { return zarn_test_backup_hook_calls(0) >= 1; }, "the backup thread calls the hook");
  EXPECT_EQ(zarn_state->requested_external_interrupt.load(), 1u);
  zarn_leave_blocking_section();
  zarn_poll();
  EXPECT_EQ(zarn_state->requested_external_interrupt.load(), 0u);
}

// One request, however often the hook runs, gives the lock away once.
TEST_F(InterruptHook, OneRequestCausesAtMostOneYield)
{
  std::atomic<int> b_runs{0}, b_may_leave{0};
  value b = spawn([&] {
    for (int round = 1; round <= 2; round++) {
      b_runs = round;
      zarn_enter_blocking_section();
      wait_outside([&] { return b_may_leave >= round; }, "B may leave");
      zarn_leave_blocking_section();
    }
  });
  zarn::roots roots(b);
  without_ticks();
  until_waiting(1);
  zt::ask_for_switch();
  zarn_thread_interrupt_hook();
  EXPECT_EQ(b_runs.load(), 1);
  b_may_leave = 1;
  until_waiting(1);
  zarn_thread_interrupt_hook();
  zarn_thread_interrupt_hook();
  EXPECT_EQ(b_runs.load(), 1);
  zt::ask_for_switch();
  zarn_thread_interrupt_hook();
  EXPECT_EQ(b_runs.load(), 2);
  b_may_leave = 2;
  join(b);
}

// Threads that never block but poll: ticks alone switch between them.
class Pollers {
 public:
  explicit Pollers(int n) : switch_ins(n)
  {
    for (int i = 0; i < n; i++) {
      // Kept as global roots: each creation allocates.
      zarn_register_generational_global_root(&descrs.emplace_back(Val_unit));
      zarn_modify_generational_global_root(&descrs.back(), spawn([this, i] { run(i); }));
    }
  }

  // Each thread has been switched in at least n times after another ran.
  bool each_switched_in(int n) const
  {
    for (const auto &s : switch_ins)
      if (s.load() < n) return false;
    return true;
  }

  void stop_and_join()
  {
    stop = true;
    for (value &d : descrs) {
      join(d);
      zarn_remove_generational_global_root(&d);
    }
  }

 private:
  void run(int me)
  {
    while (!stop) {
      zarn_poll();
      int before = last.exchange(me);
      if (before != me && before != -1) switch_ins[me]++;
    }
  }

  std::vector<std::atomic<int>> switch_ins;
  std::deque<value> descrs;
  std::atomic<int> last{-1};
  std::atomic<bool> stop{false};
};

TEST_F(Preemption, TwoPollingThreadsGetTheLockBackAgainAndAgainThroughTicksAlone)
{
  Pollers pollers(2);
  wait_until([&] { return pollers.each_switched_in(5); }, "each thread is switched in five times");
  pollers.stop_and_join();
}

TEST_F(Preemption, WithFourPollingThreadsEveryOneMakesProgress)
{
  Pollers pollers(4);
  wait_until([&] { return pollers.each_switched_in(2); }, "each of four threads is switched in twice");
  pollers.stop_and_join();
}

TEST_F(Preemption, PreemptedThreadsKeepTheirValuesWhileEveryAllocationCollects)
{
  constexpr int threads = 3;
  zarn_test_set_torture(1);
  std::atomic<int> done{0};
  value ds[threads] = {Val_unit, Val_unit, Val_unit};
  zarn::roots roots(ds[0], ds[1], ds[2]);
  for (int t = 0; t < threads; t++) {
    ds[t] = spawn([&, t] {
      std::string name = "thread " + std::to_string(t);
      value kept = zarn_alloc_string(name.c_str());
      zarn::roots roots(kept);
      zarn_stack_push(kept);
      uintnat ticks = zarn_test_interrupt_requests(0);
      while (zarn_test_interrupt_requests(0) < ticks + 4) {
        zarn_poll();
        (void)zarn_alloc_string("garbage");
        ASSERT_EQ(String_val(kept), name);
        ASSERT_EQ(String_val(zarn_stack_peek(0)), name);
      }
      (void)zarn_stack_pop();
      done++;
    });
  }
  wait_until([&] { return done == threads; }, "every thread has seen four ticks");
  for (value d : ds) join(d);
}

} // namespace
