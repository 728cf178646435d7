// SPDX-License-Identifier: MIT
// The threads library's costs, one operation at a time: blocking sections,
// the yield, handoffs between two threads, thread creation, foreign
// registration and root scanning.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "harness.h"
#include "zarn/thread_events.h"
#include "zarn_support.h"

namespace {

using namespace bench;

// ---- Uncontended paths ----

void BM_EnterLeave(benchmark::State &state)
{
  pin_self(first_cpu());
  for (auto _ : state) {
    zarn_enter_blocking_section();
    zarn_leave_blocking_section();
  }
  unpin_self();
}
BENCHMARK(BM_EnterLeave)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);

// The same with one hook installed for every kind of event, whose callback
// only counts: what an event costs its site once somebody listens, the
// delivery under the hooks' reader lock included. The count tells the
// runner how many events a round trip sends, and shows a library built
// without events for what it is: none arrive.
void count_event(const zarn_thread_event *, void *user) { static_cast<padded_counter *>(user)->bump(); }

void BM_EnterLeaveHooked(benchmark::State &state)
{
  padded_counter events;
  zarn_thread_event_hook hook = 0;
  if (zarn_thread_event_hook_add(ZARN_THREAD_ALL_EVENTS, count_event, &events, &hook) != 0) {
    state.SkipWithError("zarn_thread_event_hook_add failed");
    return;
  }
  pin_self(first_cpu());
  for (auto _ : state) {
    zarn_enter_blocking_section();
    zarn_leave_blocking_section();
  }
  unpin_self();
  (void)zarn_thread_event_hook_remove(hook);
  state.counters["events_per_iteration"] = (double)events.n.load() / (double)state.iterations();
}
BENCHMARK(BM_EnterLeaveHooked)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);

// The primitive as Zarn code calls it, with no other thread in the domain.
void BM_YieldNoWaiter(benchmark::State &state)
{
  pin_self(first_cpu());
  for (auto _ : state) zarn_thread_yield(Val_unit);
  unpin_self();
}
BENCHMARK(BM_YieldNoWaiter)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);

// What a tick costs the running thread when nobody waits: the interrupt
// hook consumes the request and the yield finds nobody to hand over to.
void BM_TickHookNoWaiter(benchmark::State &state)
{
  pin_self(first_cpu());
  zarn_domain_state *s = zarn_state;
  for (auto _ : state) {
    s->requested_external_interrupt.store(1, std::memory_order_relaxed);
    zarn_thread_interrupt_hook();
  }
  unpin_self();
}
BENCHMARK(BM_TickHookNoWaiter)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- Handoffs between two threads of one domain ----

// Two threads yield to each other: every yield is one handoff, two per
// iteration of the main thread.
void BM_YieldPingPong(benchmark::State &state)
{
  const int p = (int)state.range(0);
  std::atomic<bool> started{false}, stop{false};
  value partner = zb::spawn([&] {
    pin_self(cpu_for(p, true));
    started.store(true);
    while (!stop.load(std::memory_order_relaxed)) zarn_thread_yield(Val_unit);
  });
  zarn::roots roots(partner);
  pin_self(cpu_for(p, false));
  // Until the partner waits, a yield hands over nothing.
  while (!started.load()) zarn_thread_yield(Val_unit);
  uint64_t t0 = now_ns();
  for (auto _ : state) zarn_thread_yield(Val_unit);
  uint64_t t1 = now_ns();
  stop.store(true);
  zarn_thread_join(partner);
  zarn_thread_cleanup(Val_unit);
  unpin_self();
  state.counters["one_way_ns"] = (double)(t1 - t0) / (2.0 * (double)state.iterations());
  state.SetLabel(placement_name(p));
}
// Timed by the wall clock, which the one-way figure reads too: the main
// thread spends most of a round trip asleep, and a minimum time of CPU
// would stretch every repetition many times over.
BENCHMARK(BM_YieldPingPong)
    ->Arg(one_cpu)
    ->Arg(two_cpus)
    ->MinTime(0.2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The handoff through blocking sections: the holder enters one while the
// other thread waits to leave its own.
struct master_lock_by_blocking_sections {
  void release() { zarn_enter_blocking_section(); }
  void acquire() { zarn_leave_blocking_section(); }
};

constexpr int handoff_rounds = 1500;
constexpr int handoff_blocks = 5;

void BM_BlockingHandoff(benchmark::State &state)
{
  const int p = (int)state.range(0);
  handoff_line<master_lock_by_blocking_sections> h;
  value partner = zb::spawn([&] {
    pin_self(cpu_for(p, true));
    h.partner();
  });
  zarn::roots roots(partner);
  pin_self(cpu_for(p, false));
  h.warm_up();
  for (auto _ : state) {
    h.take_turn(0);
    state.SetIterationTime(h.last_round_ns() / ns_per_s);
  }
  h.stop.store(true);
  zarn_thread_join(partner);
  zarn_thread_cleanup(Val_unit);
  unpin_self();
  std::vector<double> all = h.all_samples();
  state.counters["one_way_ns"] = mean(all);
  state.counters["median_ns"] = percentile(all, 0.5);
  state.counters["spread_pct"] = spread(h.block_medians(handoff_blocks)) * 100;
  state.SetLabel(placement_name(p));
}
BENCHMARK(BM_BlockingHandoff)->Arg(one_cpu)->Arg(two_cpus)->Iterations(handoff_rounds)->UseManualTime();

// ---- Threads ----

void BM_CreateJoin(benchmark::State &state)
{
  value trivial = zarn::closure([](value) { return Val_unit; });
  zarn::roots roots(trivial);
  for (auto _ : state) zarn_thread_join(zarn_thread_new(trivial));
  zarn_thread_cleanup(Val_unit);
}
BENCHMARK(BM_CreateJoin)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// A foreign thread registers and unregisters while the main thread waits
// in a blocking section.
void BM_ForeignRegister(benchmark::State &state)
{
  std::atomic<long> failures{0};
  zarn_enter_blocking_section();
  std::thread foreign([&] {
    for (auto _ : state)
      if (!zarn_c_thread_register() || !zarn_c_thread_unregister()) failures++;
  });
  foreign.join();
  zarn_leave_blocking_section();
  zarn_thread_cleanup(Val_unit);
  if (failures.load() != 0) state.SkipWithError("a registration failed");
}
BENCHMARK(BM_ForeignRegister)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// ---- Root scanning ----

// A full collection with n threads suspended in blocking sections, each
// with a value on its Zarn stack and another as a local root. The runner
// takes the slope between two n.
constexpr int scan_iterations = 300;

void BM_RootScan(benchmark::State &state)
{
  const size_t n = (size_t)state.range(0);
  zb::gate g;
  std::atomic<size_t> parked{0};
  zb::rooted_array threads(n);
  for (size_t i = 0; i < n; i++)
    threads.push(zb::spawn([&] {
      value kept = zarn_alloc_string("on the stack"), rooted = zarn_alloc_string("a local root");
      zarn::roots roots(rooted);
      zarn_stack_push(kept);
      parked++;
      zarn_enter_blocking_section();
      g.pass();
      zarn_leave_blocking_section();
      (void)zarn_stack_pop();
    }));
  zb::wait_until([&] { return parked.load() == n; });
  for (auto _ : state) zarn_test_collect();
  g.open();
  threads.join_threads();
  zarn_thread_cleanup(Val_unit);
  state.counters["threads"] = (double)n;
}
constexpr int scan_none = 0, scan_many = 1000;
BENCHMARK(BM_RootScan)->Arg(scan_none)->Arg(scan_many)->Iterations(scan_iterations)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace
