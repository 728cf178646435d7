// SPDX-License-Identifier: MIT
// The threads library's costs, one operation at a time: blocking sections,
// the yield, handoffs between two threads, thread creation (one at a
// time, in bursts and in a steady stream), foreign registration (and a
// thread pool's callbacks) and root scanning.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "harness.h"
#include "zarn/thread_events.h"
#include "zarn_support.h"

namespace {

using namespace bench;

constexpr int stream_seconds = 3;

uint64_t process_cpu_ns()
{
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (uint64_t)t.tv_sec * (uint64_t)ns_per_s + (uint64_t)t.tv_nsec;
}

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

// A burst of n creations of a trivial thread, then their n joins: the time
// of the whole, and the resident memory at the burst's height (every
// thread created) and after its joins, both above the process's before the
// first burst. With reuse on, each burst after the first finds the threads
// of the one before parked, as many as the lot holds.
void BM_CreateBurst(benchmark::State &state)
{
  const size_t n = (size_t)state.range(0);
  value trivial = zarn::closure([](value) { return Val_unit; });
  zarn::roots roots(trivial);
  zb::start_tick_thread();
  long rss0 = resident_bytes(), peak = 0;
  for (auto _ : state) {
    zb::rooted_array threads(n);
    for (size_t i = 0; i < n; i++) threads.push(zarn_thread_new(trivial));
    state.PauseTiming();
    peak = std::max(peak, resident_bytes() - rss0);
    state.ResumeTiming();
    threads.join_threads();
  }
  state.counters["rss_peak"] = (double)peak;
  state.counters["rss_after"] = (double)(resident_bytes() - rss0);
  zarn_thread_cleanup(Val_unit);
}
constexpr long burst_threads = 1000;
constexpr int bursts = 20;
BENCHMARK(BM_CreateBurst)->Arg(burst_threads)->Iterations(bursts)->UseRealTime()->Unit(benchmark::kMillisecond);

// Creations of a trivial thread at a steady rate, for a second per
// iteration; each thread is joined once the next one is due. Per thread:
// the time from the creation's call until the thread runs its closure
// (median and 99th percentile), and the process's CPU time (every thread's,
// the OS's work for them included); and the resident memory the stream
// leaves above the process's before it. The creator waits for each next
// creation in a blocking section, so that the thread it made can run.
void BM_CreateStream(benchmark::State &state)
{
  const long rate = state.range(0);
  const uint64_t interval = (uint64_t)ns_per_s / (uint64_t)rate;
  const size_t n = (size_t)rate;
  std::vector<std::atomic<uint64_t>> started(n);
  std::vector<double> latencies;
  latencies.reserve(n * (size_t)stream_seconds);
  zb::start_tick_thread();
  long rss0 = resident_bytes();
  uint64_t cpu = 0, made = 0, elapsed = 0;
  for (auto _ : state) {
    uint64_t cpu0 = process_cpu_ns(), t0 = now_ns(), due = t0;
    value previous = Val_unit, current = Val_unit;
    zarn::roots kept(previous, current);
    std::vector<uint64_t> called(n);
    for (size_t i = 0; i < n; i++) {
      started[i].store(0, std::memory_order_relaxed);
      called[i] = now_ns();
      current = zarn_thread_new(zarn::closure([&started, i](value) {
        started[i].store(now_ns(), std::memory_order_release);
        return Val_unit;
      }));
      due += interval;
      zarn_enter_blocking_section();
      uint64_t now = now_ns();
      if (due > now) sleep_ns(due - now);
      zarn_leave_blocking_section();
      if (previous != Val_unit) zarn_thread_join(previous);
      previous = current;
    }
    zarn_thread_join(previous);
    elapsed += now_ns() - t0;
    cpu += process_cpu_ns() - cpu0;
    made += n;
    for (size_t i = 0; i < n; i++)
      latencies.push_back((double)(started[i].load(std::memory_order_acquire) - called[i]));
  }
  state.counters["start_median_ns"] = percentile(latencies, 0.5);
  state.counters["start_p99_ns"] = percentile(latencies, 0.99);
  state.counters["cpu_per_thread_ns"] = (double)cpu / (double)made;
  state.counters["rate_per_s"] = (double)made / ((double)elapsed / ns_per_s);
  state.counters["rss_after"] = (double)(resident_bytes() - rss0);
  zarn_thread_cleanup(Val_unit);
}
constexpr long stream_rate = 10000;
BENCHMARK(BM_CreateStream)->Arg(stream_rate)->Iterations(stream_seconds)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// The first register+unregister of a fresh OS thread, timed alone: what a
// thread pool's new thread pays for its first callback, its signal stack
// included. The thread's creation and end are not timed; its end frees the
// stack. The figure is the median over the threads, which a thread that
// the machine preempts does not move.
constexpr int fresh_threads = 2000;

void BM_ForeignRegisterFirstCall(benchmark::State &state)
{
  std::atomic<long> failures{0};
  std::vector<double> samples;
  samples.reserve(fresh_threads);
  zarn_enter_blocking_section();
  for (auto _ : state) {
    uint64_t ns = 0;
    std::thread([&] {
      uint64_t t0 = now_ns();
      if (!zarn_c_thread_register() || !zarn_c_thread_unregister()) failures++;
      ns = now_ns() - t0;
    }).join();
    state.SetIterationTime((double)ns / ns_per_s);
    samples.push_back((double)ns);
  }
  zarn_leave_blocking_section();
  zarn_thread_cleanup(Val_unit);
  state.counters["median_ns"] = percentile(samples, 0.5);
  if (failures.load() != 0) state.SkipWithError("a registration failed");
}
BENCHMARK(BM_ForeignRegisterFirstCall)
    ->Iterations(fresh_threads)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime();

// A thread pool's callbacks: foreign threads each register, run a short
// Zarn callback and unregister, over and over, while the main thread waits
// in a blocking section. The figure is callbacks per second, the median of
// five runs, with their spread.
constexpr int callback_threads = 8;
constexpr long callbacks_in_all = 100000;
constexpr int callback_runs = 5;

// One run of the pool: callbacks per second, or 0 if one failed.
double run_callback_pool(value *increment)
{
  std::atomic<long> failures{0};
  const long each = callbacks_in_all / callback_threads;
  zarn_enter_blocking_section();
  uint64_t t0 = now_ns();
  std::vector<std::thread> pool;
  for (int t = 0; t < callback_threads; t++)
    pool.emplace_back([&] {
      for (long i = 0; i < each; i++) {
        if (!zarn_c_thread_register()) {
          failures++;
          continue;
        }
        zarn_leave_blocking_section();
        if (zarn_callback_exn(*increment, Val_long(i)) != Val_long(i + 1)) failures++;
        zarn_enter_blocking_section();
        if (!zarn_c_thread_unregister()) failures++;
      }
    });
  for (std::thread &t : pool) t.join();
  uint64_t elapsed = now_ns() - t0;
  zarn_leave_blocking_section();
  return failures.load() != 0 ? 0 : (double)(each * callback_threads) / ((double)elapsed / ns_per_s);
}

void BM_ForeignCallbacks(benchmark::State &state)
{
  static value increment = Val_unit;
  zarn_register_generational_global_root(&increment);
  zarn_modify_generational_global_root(&increment,
                                       zarn::closure([](value x) { return Val_long(Long_val(x) + 1); }));
  std::vector<double> rates;
  for (auto _ : state)
    for (int r = 0; r < callback_runs; r++) rates.push_back(run_callback_pool(&increment));
  zarn_remove_generational_global_root(&increment);
  zarn_thread_cleanup(Val_unit);
  if (*std::min_element(rates.begin(), rates.end()) == 0) {
    state.SkipWithError("a callback failed");
    return;
  }
  state.counters["callbacks_per_s"] = percentile(rates, 0.5);
  state.counters["spread_pct"] = spread(rates) * 100;
}
BENCHMARK(BM_ForeignCallbacks)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
