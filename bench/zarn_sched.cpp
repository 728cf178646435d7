// SPDX-License-Identifier: MIT
// The threads library under CPU-bound load, over wall-clock windows: what
// the tick costs a lone thread, how fairly it shares a domain, how long a
// thread back from a blocking section waits, and how handoffs scale with
// domains running in parallel. Each runs once per configuration and
// reports its figures as counters.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <vector>

#include "harness.h"
#include "zarn/thread_events.h"
#include "zarn_support.h"

namespace {

using namespace bench;

// CPU-bound Zarn code: units of work with a polling point after each, for
// as long as keep_going says.
template <class F>
uint64_t run_polling(uint64_t x, F &&keep_going)
{
  while (keep_going()) {
    x = work_unit(x);
    zarn_poll();
  }
  return x;
}

// ---- Tick overhead ----

// Alternating trials of a fixed amount of work, with and without the tick
// thread, in the order with-without then without-with so that a drift of
// the machine cancels out; the overhead is the median ratio of a pair.
// Trials are timed with the thread's CPU time: the tick's cost is spent on
// the running thread itself (the polling point's slow path and the hook),
// while the tick thread runs on another CPU.
constexpr uint64_t tick_trial_ns = 100 * ns_per_ms;
constexpr int tick_trial_pairs = 20;

uint64_t timed_units(uint64_t units)
{
  uint64_t done = 0;
  uint64_t t0 = thread_cpu_ns();
  uint64_t x = run_polling(done + 1, [&] { return done++ < units; });
  benchmark::DoNotOptimize(x);
  return thread_cpu_ns() - t0;
}

// How many units fit in the given time; the clock is read every so many
// units only, so that reading it does not weigh on the count.
constexpr uint64_t units_per_clock_read = 1024;

uint64_t units_in(uint64_t ns)
{
  uint64_t units = 0, end = now_ns() + ns;
  uint64_t x = run_polling(1, [&] { return ++units % units_per_clock_read != 0 || now_ns() < end; });
  benchmark::DoNotOptimize(x);
  return units;
}

// Untimed work after switching the tick on or off, so that the timed
// trial does not start on a CPU that has just slept in the switch.
constexpr uint64_t tick_warm_up_ns = 10 * ns_per_ms;

struct tick_trial {
  double cpu_ns;
  double wall_ns;
  double ticks;
};

tick_trial trial(bool with_tick, uint64_t units)
{
  unpin_self();
  if (with_tick) zb::start_tick_thread();
  else zarn_thread_cleanup(Val_unit);
  pin_self(first_cpu());
  (void)units_in(tick_warm_up_ns);
  uintnat ticks0 = zarn_test_interrupt_requests(0);
  uint64_t t0 = now_ns();
  double cpu = (double)timed_units(units);
  return {cpu, (double)(now_ns() - t0), (double)(zarn_test_interrupt_requests(0) - ticks0)};
}

void BM_TickOverhead(benchmark::State &state)
{
  for (auto _ : state) {
    pin_self(first_cpu());
    uint64_t units = units_in(tick_trial_ns);
    std::vector<double> ratios, with, without;
    double ticks = 0, tick_wall_ns = 0;
    for (int i = 0; i < tick_trial_pairs; i++) {
      bool tick_first = i % 2 == 0;
      tick_trial a = trial(tick_first, units), b = trial(!tick_first, units);
      const tick_trial &w = tick_first ? a : b, &wo = tick_first ? b : a;
      with.push_back(w.cpu_ns);
      without.push_back(wo.cpu_ns);
      ratios.push_back(w.cpu_ns / wo.cpu_ns);
      ticks += w.ticks;
      tick_wall_ns += w.wall_ns;
    }
    zarn_thread_cleanup(Val_unit);
    unpin_self();
    state.counters["overhead_pct"] = (percentile(ratios, 0.5) - 1) * 100;
    // The spread of the pairs: the machine's own noise shows here.
    state.counters["q1_pct"] = (percentile(ratios, 0.25) - 1) * 100;
    state.counters["q3_pct"] = (percentile(ratios, 0.75) - 1) * 100;
    state.counters["with_ms"] = percentile(with, 0.5) / (double)ns_per_ms;
    state.counters["without_ms"] = percentile(without, 0.5) / (double)ns_per_ms;
    state.counters["ticks_per_s"] = ticks / (tick_wall_ns / ns_per_s);
  }
}
BENCHMARK(BM_TickOverhead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The tick thread's own cost ----

// The kernel threads of the process.
std::vector<long> task_ids()
{
  std::vector<long> ids;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ids.push_back(strtol(e->d_name, nullptr, 10));
    closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The CPU time a kernel thread of the process has run, in nanoseconds:
// the first figure of its schedstat.
uint64_t task_cpu_ns(long tid)
{
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
  unsigned long long ns = 0;
  if (FILE *f = fopen(path, "r")) {
    if (fscanf(f, "%llu", &ns) != 1) ns = 0;
    fclose(f);
  }
  return ns;
}

// The tick thread's kernel id: the one thread that starting it leaves
// behind, once the thread created to start it has left the process.
long start_tick_thread_and_find_it()
{
  std::vector<long> before = task_ids();
  zb::start_tick_thread();
  for (;;) {
    std::vector<long> now = task_ids(), added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    if (added.size() == 1) return added[0];
    zb::wait_until([] { return true; });
  }
}

// What each tick costs the tick thread itself, on its CPU: two CPU-bound
// threads share the domain, so that every tick hands the lock over with
// the other waiting, and is answered at once: nothing is stalled. With
// stall reports on, every request is watched as a possible stall. Run at
// the shortest tick, so that the window holds many.
constexpr uint64_t tick_cost_window_ns = 1000 * ns_per_ms;

void BM_TickThreadCost(benchmark::State &state)
{
  for (auto _ : state) {
    zarn_thread_cleanup(Val_unit);
    long tick = start_tick_thread_and_find_it();
    std::atomic<bool> stop{false};
    zb::rooted_array workers(2);
    for (int i = 0; i < 2; i++)
      workers.push(zb::spawn([&stop, i] {
        uint64_t x = run_polling((uint64_t)i + 1, [&] { return !stop.load(std::memory_order_relaxed); });
        benchmark::DoNotOptimize(x);
      }));
    zb::wait_until([] { return zarn_test_interrupt_requests(0) > 0; });
    uintnat ticks0 = zarn_test_interrupt_requests(0);
    uint64_t cpu0 = task_cpu_ns(tick), t0 = now_ns();
    zb::wait_until([&] { return now_ns() - t0 >= tick_cost_window_ns; });
    uint64_t cpu = task_cpu_ns(tick) - cpu0;
    double ticks = (double)(zarn_test_interrupt_requests(0) - ticks0);
    stop.store(true);
    workers.join_threads();
    zarn_thread_cleanup(Val_unit);
    // The figure is the tick thread's CPU time per tick, as the time of
    // the one iteration.
    state.SetIterationTime(ticks > 0 ? (double)cpu / ticks / ns_per_s : 0);
    state.counters["ticks_per_s"] = ticks / ((double)tick_cost_window_ns / ns_per_s);
  }
}
BENCHMARK(BM_TickThreadCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);

// ---- Fairness ----

// K CPU-bound threads share the domain for a window; each counts its units
// of progress and the times it resumes after another thread ran.
constexpr uint64_t fairness_window_ns = 2000 * ns_per_ms;
constexpr int no_runner = -1;

struct shared_cpu {
  std::atomic<bool> stop{false};
  std::atomic<int> last_runner{no_runner};
  std::unique_ptr<padded_counter[]> progress, switch_ins;
  // When each thread began each of its turns, by thread: read once the
  // threads have stopped.
  std::vector<std::vector<uint64_t>> turn_starts;

  explicit shared_cpu(int k)
      : progress(new padded_counter[k]), switch_ins(new padded_counter[k]), turn_starts((size_t)k)
  {
  }

  void run(int me)
  {
    uint64_t x = run_polling((uint64_t)me + 1, [&] {
      if (stop.load(std::memory_order_relaxed)) return false;
      progress[me].bump();
      int last = last_runner.load(std::memory_order_relaxed);
      if (last != me) {
        if (last != no_runner) switch_ins[me].bump();
        turn_starts[(size_t)me].push_back(now_ns());
        last_runner.store(me, std::memory_order_relaxed);
      }
      return true;
    });
    benchmark::DoNotOptimize(x);
  }

  // The lengths of the turns, from one thread's start to the next's: the
  // handoff between them included.
  std::vector<double> turn_lengths() const
  {
    std::vector<uint64_t> starts;
    for (const auto &t : turn_starts) starts.insert(starts.end(), t.begin(), t.end());
    std::sort(starts.begin(), starts.end());
    std::vector<double> lengths;
    for (size_t i = 1; i < starts.size(); i++) lengths.push_back((double)(starts[i] - starts[i - 1]));
    return lengths;
  }
};

void spawn_cpu_bound(zb::rooted_array &threads, shared_cpu &cpu, int k)
{
  for (int i = 0; i < k; i++) threads.push(zb::spawn([&cpu, i] { cpu.run(i); }));
}

// The main thread stays out of Zarn code for the window.
uint64_t sit_out(uint64_t ns, std::atomic<bool> &stop)
{
  uint64_t t0 = now_ns();
  zarn_enter_blocking_section();
  sleep_ns(ns);
  stop.store(true);
  uint64_t elapsed = now_ns() - t0;
  zarn_leave_blocking_section();
  return elapsed;
}

// With tick_on_worker, each CPU-bound thread runs on a CPU of its own and
// the tick thread on the first of them: it must preempt that thread to
// tick. The tick thread takes the CPUs of the thread that starts it, with
// the first creation after a cleanup.
void fairness_run(benchmark::State &state, bool tick_on_worker)
{
  const int k = (int)state.range(0);
  for (auto _ : state) {
    shared_cpu cpu(k);
    zb::rooted_array threads((size_t)k);
    if (tick_on_worker) {
      zarn_thread_cleanup(Val_unit);
      pin_self(nth_cpu(0));
      for (int i = 0; i < k; i++)
        threads.push(zb::spawn([&cpu, i] {
          pin_self(nth_cpu(i));
          cpu.run(i);
        }));
      unpin_self();
    } else {
      spawn_cpu_bound(threads, cpu, k);
    }
    uintnat ticks0 = zarn_test_interrupt_requests(0);
    double seconds = (double)sit_out(fairness_window_ns, cpu.stop) / ns_per_s;
    double ticks = (double)(zarn_test_interrupt_requests(0) - ticks0);
    threads.join_threads();
    zarn_thread_cleanup(Val_unit);
    std::vector<double> shares;
    double switches = 0;
    for (int i = 0; i < k; i++) {
      shares.push_back((double)cpu.progress[i].n.load());
      switches += (double)cpu.switch_ins[i].n.load();
    }
    state.counters["jain"] = jain_index(shares);
    state.counters["least_share"] = least_share(shares);
    state.counters["switches_per_s"] = switches / seconds;
    // What the switches follow: a tick that finds nobody waiting, or
    // that comes while a handoff is under way, makes none.
    state.counters["ticks_per_s"] = ticks / seconds;
    std::vector<double> turns = cpu.turn_lengths();
    state.counters["turn_p1_us"] = percentile(turns, 0.01) / (double)ns_per_us;
    state.counters["turn_p50_us"] = percentile(turns, 0.5) / (double)ns_per_us;
    state.counters["turn_p99_us"] = percentile(turns, 0.99) / (double)ns_per_us;
  }
}
void BM_Fairness(benchmark::State &state) { fairness_run(state, false); }
void BM_FairnessTickOnWorker(benchmark::State &state) { fairness_run(state, true); }
constexpr int fairness_threads[] = {2, 4, 8};
BENCHMARK(BM_Fairness)
    ->Arg(fairness_threads[0])
    ->Arg(fairness_threads[1])
    ->Arg(fairness_threads[2])
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
constexpr int tick_on_worker_threads = 4;
BENCHMARK(BM_FairnessTickOnWorker)->Arg(tick_on_worker_threads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Waiting for the master lock after a blocking section ----

// One thread sleeps 1 ms in a blocking section, over and over, while C
// CPU-bound threads run; each sample is how long its leave took. The same
// run counts the CPU-bound threads' work, whose rate is what a returning
// thread costs them: the median rate over windows of the run, measured by
// the main thread from outside Zarn code.
//
// Without prompt return a wait lasts about C ticks, so the run lasts C
// seconds, and at least three: about twenty waits at the default tick.
constexpr uint64_t wake_window_min_ns = 3000 * ns_per_ms;
constexpr uint64_t wake_window_per_thread_ns = 1000 * ns_per_ms;
constexpr uint64_t throughput_window_ns = 500 * ns_per_ms;
constexpr uint64_t blocking_sleep_ns = ns_per_ms;

uint64_t wake_window_ns(int c) { return std::max(wake_window_min_ns, (uint64_t)c * wake_window_per_thread_ns); }

uint64_t total_progress(const shared_cpu &cpu, int c)
{
  uint64_t sum = 0;
  for (int i = 0; i < c; i++) sum += cpu.progress[i].n.load(std::memory_order_relaxed);
  return sum;
}

// Outside Zarn code: the rates of the CPU-bound work over consecutive
// windows, after which every thread stops.
std::vector<double> work_rates(shared_cpu &cpu, int c, uint64_t window_ns)
{
  zarn_enter_blocking_section();
  std::vector<double> rates = window_rates([&] { return total_progress(cpu, c); },
                                           (int)(window_ns / throughput_window_ns), throughput_window_ns);
  cpu.stop.store(true);
  zarn_leave_blocking_section();
  return rates;
}

void BM_WakeLatency(benchmark::State &state)
{
  const int c = (int)state.range(0);
  for (auto _ : state) {
    shared_cpu cpu(c);
    std::vector<double> waits;
    zb::rooted_array threads((size_t)c + 1);
    spawn_cpu_bound(threads, cpu, c);
    threads.push(zb::spawn([&] {
      while (!cpu.stop.load()) {
        zarn_enter_blocking_section();
        sleep_ns(blocking_sleep_ns);
        uint64_t t0 = now_ns();
        zarn_leave_blocking_section();
        waits.push_back((double)(now_ns() - t0));
      }
    }));
    std::vector<double> rates = work_rates(cpu, c, wake_window_ns(c));
    threads.join_threads();
    zarn_thread_cleanup(Val_unit);
    state.counters["median_us"] = percentile(waits, 0.5) / (double)ns_per_us;
    state.counters["p99_us"] = percentile(waits, 0.99) / (double)ns_per_us;
    state.counters["samples"] = (double)waits.size();
    state.counters["work_per_s"] = percentile(rates, 0.5);
    state.counters["work_spread_pct"] = spread(rates) * 100;
    state.counters["work_windows"] = (double)rates.size();
  }
}
constexpr int wake_cpu_bound[] = {1, 3, 7};
BENCHMARK(BM_WakeLatency)
    ->Arg(wake_cpu_bound[0])
    ->Arg(wake_cpu_bound[1])
    ->Arg(wake_cpu_bound[2])
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Many threads back from blocking sections ----

// N threads each loop on a 1 ms blocking section, as threads serving one
// connection each do, beside two CPU-bound threads; each sample is how long
// a leave took. The CPU-bound work is set against what the two do alone in
// the same process, measured first over as many windows.
constexpr int crowd_cpu_bound = 2;
constexpr uint64_t crowd_window_ns = 3000 * ns_per_ms;

double cpu_bound_rate_alone(int c, uint64_t window_ns)
{
  shared_cpu cpu(c);
  zb::rooted_array threads((size_t)c);
  spawn_cpu_bound(threads, cpu, c);
  double rate = percentile(work_rates(cpu, c, window_ns), 0.5);
  threads.join_threads();
  return rate;
}

void BM_IoCrowd(benchmark::State &state)
{
  const int n = (int)state.range(0);
  for (auto _ : state) {
    double alone = cpu_bound_rate_alone(crowd_cpu_bound, crowd_window_ns);
    shared_cpu cpu(crowd_cpu_bound);
    std::vector<std::vector<double>> waits((size_t)n);
    zb::rooted_array threads((size_t)(n + crowd_cpu_bound));
    spawn_cpu_bound(threads, cpu, crowd_cpu_bound);
    for (int i = 0; i < n; i++)
      threads.push(zb::spawn([&cpu, &w = waits[(size_t)i]] {
        while (!cpu.stop.load()) {
          zarn_enter_blocking_section();
          sleep_ns(blocking_sleep_ns);
          uint64_t t0 = now_ns();
          zarn_leave_blocking_section();
          w.push_back((double)(now_ns() - t0));
        }
      }));
    std::vector<double> rates = work_rates(cpu, crowd_cpu_bound, crowd_window_ns);
    threads.join_threads();
    zarn_thread_cleanup(Val_unit);
    std::vector<double> all;
    for (const auto &w : waits) all.insert(all.end(), w.begin(), w.end());
    state.counters["median_us"] = percentile(all, 0.5) / (double)ns_per_us;
    state.counters["p99_us"] = percentile(all, 0.99) / (double)ns_per_us;
    state.counters["max_us"] = percentile(all, 1.0) / (double)ns_per_us;
    state.counters["samples"] = (double)all.size();
    state.counters["work_share"] = percentile(rates, 0.5) / alone;
    state.counters["work_spread_pct"] = spread(rates) * 100;
  }
}
constexpr int crowd_sizes[] = {16, 64};
BENCHMARK(BM_IoCrowd)
    ->Arg(crowd_sizes[0])
    ->Arg(crowd_sizes[1])
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same crowd, run on its own for the time the lock sits idle while
// somebody wants it: from each handoff's suspension of the thread giving
// the lock up to the resumption of the next holder, summed over a window.
// Both events are sent by the holder, so that they alternate; every
// thread of the crowd and the CPU-bound ones always want the lock. The
// hook that counts them costs each handoff two clock reads and two calls,
// which is why it runs apart from the crowd's other figures.
constexpr uint64_t idle_window_ns = 2000 * ns_per_ms;

struct idle_books {
  std::atomic<uint64_t> idle_ns{0}, suspended_at{0};
  std::atomic<bool> counting{false};
  std::atomic<uint64_t> handoffs{0};
};

void count_idle(const zarn_thread_event *e, void *user)
{
  idle_books &b = *static_cast<idle_books *>(user);
  if (e->kind == ZARN_THREAD_SUSPENDED) {
    b.suspended_at.store(e->time_ns, std::memory_order_relaxed);
    return;
  }
  uint64_t at = b.suspended_at.exchange(0, std::memory_order_relaxed);
  if (at != 0 && b.counting.load(std::memory_order_relaxed)) {
    b.idle_ns.fetch_add(e->time_ns - at, std::memory_order_relaxed);
    b.handoffs.fetch_add(1, std::memory_order_relaxed);
  }
}

void BM_IoCrowdIdle(benchmark::State &state)
{
  const int n = (int)state.range(0);
  for (auto _ : state) {
    idle_books books;
    zarn_thread_event_hook hook = 0;
    if (zarn_thread_event_hook_add(ZARN_THREAD_SUSPENDED | ZARN_THREAD_RESUMED, count_idle, &books, &hook) != 0)
      state.SkipWithError("no event hook");
    shared_cpu cpu(crowd_cpu_bound);
    zb::rooted_array threads((size_t)(n + crowd_cpu_bound));
    spawn_cpu_bound(threads, cpu, crowd_cpu_bound);
    for (int i = 0; i < n; i++)
      threads.push(zb::spawn([&cpu] {
        while (!cpu.stop.load()) {
          zarn_enter_blocking_section();
          sleep_ns(blocking_sleep_ns);
          zarn_leave_blocking_section();
        }
      }));
    zarn_enter_blocking_section();
    sleep_ns(throughput_window_ns);
    books.counting.store(true);
    uint64_t t0 = now_ns();
    sleep_ns(idle_window_ns);
    books.counting.store(false);
    uint64_t window = now_ns() - t0;
    cpu.stop.store(true);
    zarn_leave_blocking_section();
    threads.join_threads();
    zarn_thread_cleanup(Val_unit);
    (void)zarn_thread_event_hook_remove(hook);
    state.counters["idle_pct"] = 100.0 * (double)books.idle_ns.load() / (double)window;
    state.counters["handoffs_per_s"] = (double)books.handoffs.load() / ((double)window / ns_per_s);
    state.counters["idle_per_handoff_ns"] =
        books.handoffs.load() != 0 ? (double)books.idle_ns.load() / (double)books.handoffs.load() : 0;
  }
}
BENCHMARK(BM_IoCrowdIdle)
    ->Arg(crowd_sizes[0])
    ->Arg(crowd_sizes[1])
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// N threads wait in blocking sections at one gate and are let go together:
// the time from the gate's opening until every one of them has held the
// master lock, each taking it once. Each then waits at a second gate, in a
// blocking section again, so that no thread's end, whose unmapping of its
// stack the others would wait for, falls in the time measured.
constexpr int released_threads = 10000;

void BM_ReleasedTogether(benchmark::State &state)
{
  const int n = (int)state.range(0);
  for (auto _ : state) {
    zb::gate gate, done;
    std::atomic<int> parked{0}, back{0};
    std::atomic<uint64_t> last_back_ns{0};
    zb::rooted_array threads((size_t)n);
    for (int i = 0; i < n; i++)
      threads.push(zb::spawn([&] {
        zarn_enter_blocking_section();
        parked.fetch_add(1);
        gate.pass();
        zarn_leave_blocking_section();
        back.fetch_add(1);
        last_back_ns.store(now_ns());
        zarn_enter_blocking_section();
        done.pass();
        zarn_leave_blocking_section();
      }));
    zb::wait_until([&] { return parked.load() == n; });
    uint64_t t0 = now_ns();
    zarn_enter_blocking_section();
    gate.open();
    while (back.load() != n) sleep_ns(ns_per_ms);
    done.open();
    zarn_leave_blocking_section();
    state.SetIterationTime((double)(last_back_ns.load() - t0) / ns_per_s);
    state.counters["all_back_ms"] = (double)(last_back_ns.load() - t0) / (double)ns_per_ms;
    threads.join_threads();
    zarn_thread_cleanup(Val_unit);
  }
}
// A crowd's passage varies between runs by more than a factor of two on a
// virtual machine: the figure is the median of five.
constexpr int released_runs = 5;
BENCHMARK(BM_ReleasedTogether)
    ->Arg(released_threads)
    ->Iterations(1)
    ->Repetitions(released_runs)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Domains in parallel ----

// Each of D domains runs a yield ping-pong between two threads pinned to a
// CPU of its own; the aggregate rate counts the handoffs of all of them
// over a window, and the figure is the median of a few windows.
constexpr uint64_t domains_window_ns = 200 * ns_per_ms;
constexpr int domains_windows = 5;

struct parallel_domains {
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  std::unique_ptr<padded_counter[]> handoffs;

  explicit parallel_domains(int d) : handoffs(new padded_counter[d]) {}

  void yield_until_stop(int i)
  {
    while (!stop.load(std::memory_order_relaxed)) {
      zarn_thread_yield(Val_unit);
      handoffs[i].bump();
    }
  }

  // The body of domain i.
  void run(int i)
  {
    pin_self(nth_cpu(i));
    std::atomic<bool> partner_runs{false};
    value partner = zb::spawn([&] {
      partner_runs.store(true);
      yield_until_stop(i);
    });
    zarn::roots roots(partner);
    // Until the partner waits, a yield hands over nothing.
    while (!partner_runs.load()) zarn_thread_yield(Val_unit);
    ready++;
    yield_until_stop(i);
    zarn_thread_join(partner);
  }

  uint64_t total(int d) const
  {
    uint64_t sum = 0;
    for (int i = 0; i < d; i++) sum += handoffs[i].n.load(std::memory_order_relaxed);
    return sum;
  }

  // Outside Zarn code: the aggregate rates over the windows, after which
  // every domain stops.
  std::vector<double> rates(int d)
  {
    std::vector<double> r = window_rates([&] { return total(d); }, domains_windows, domains_window_ns);
    stop.store(true);
    return r;
  }
};

void BM_Domains(benchmark::State &state)
{
  const int d = (int)state.range(0);
  for (auto _ : state) {
    parallel_domains run(d);
    zb::rooted_array handles((size_t)d);
    for (int i = 0; i < d; i++)
      handles.push(zarn_domain_spawn(zarn::closure([&run, i](value) {
        run.run(i);
        return Val_unit;
      })));
    zb::wait_until([&] { return run.ready.load() == d; });
    zarn_enter_blocking_section();
    std::vector<double> rates = run.rates(d);
    zarn_leave_blocking_section();
    for (size_t i = 0; i < handles.size(); i++) (void)zarn_domain_join(handles.at(i));
    state.counters["handoffs_per_s"] = percentile(rates, 0.5);
    state.counters["spread_pct"] = spread(rates) * 100;
    state.counters["domains"] = d;
  }
}

// 1, 2, 4, 8 and as many as the machine has CPUs for, one being left to
// the main thread, within the runtime's limit on domains.
void domain_counts(benchmark::internal::Benchmark *b)
{
  for (int d : parallel_counts(std::min(usable_cpus() - 1, (int)zarn_params.max_domains - 1))) b->Arg(d);
}
BENCHMARK(BM_Domains)->Apply(domain_counts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
