// SPDX-License-Identifier: MIT
// The floors: the raw POSIX work that each scenario of the threads library
// cannot avoid, measured by the same harness as the scenarios themselves.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace bench;

// ---- Uncontended mutex pairs ----

// The enter+leave path takes the master lock's mutex twice (once to give
// the lock up, once to take it back) and the domain lock once (released,
// then taken again), so its floor is three pairs: two on one mutex and one
// on another. One pair is the reference figure of a single pair.
constexpr int single_pair = 1;
constexpr int enter_leave_pairs = 3;

void BM_MutexPairs(benchmark::State &state)
{
  pthread_mutex_t master = PTHREAD_MUTEX_INITIALIZER, domain = PTHREAD_MUTEX_INITIALIZER;
  const bool three = state.range(0) == enter_leave_pairs;
  pin_self(first_cpu());
  for (auto _ : state) {
    pthread_mutex_lock(&master);
    pthread_mutex_unlock(&master);
    if (!three) continue;
    pthread_mutex_lock(&domain);
    pthread_mutex_unlock(&domain);
    pthread_mutex_lock(&master);
    pthread_mutex_unlock(&master);
  }
  unpin_self();
  state.counters["pairs"] = (double)state.range(0);
}
BENCHMARK(BM_MutexPairs)->Arg(single_pair)->Arg(enter_leave_pairs)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- Ping-pongs ----

// Sets the one-way time counter from a loop of round trips.
void report_one_way(benchmark::State &state, uint64_t t0, uint64_t t1)
{
  state.counters["one_way_ns"] = (double)(t1 - t0) / (2.0 * (double)state.iterations());
}

// Two threads pass a turn through one mutex and one condition variable,
// the shape of the master lock's yield handoff: signal, then wait.
struct cond_pingpong {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  int turn = 0; // 1: the partner's
  bool stop = false;

  void partner(int cpu)
  {
    pin_self(cpu);
    pthread_mutex_lock(&m);
    for (;;) {
      while (turn != 1 && !stop) pthread_cond_wait(&c, &m);
      if (stop) break;
      turn = 0;
      pthread_cond_signal(&c);
    }
    pthread_mutex_unlock(&m);
  }

  void round_trip()
  {
    turn = 1;
    pthread_cond_signal(&c);
    while (turn != 0) pthread_cond_wait(&c, &m);
  }
};

void BM_CondPingPong(benchmark::State &state)
{
  const int p = (int)state.range(0);
  cond_pingpong pp;
  std::thread partner([&] { pp.partner(cpu_for(p, true)); });
  pin_self(cpu_for(p, false));
  pthread_mutex_lock(&pp.m);
  uint64_t t0 = now_ns();
  for (auto _ : state) pp.round_trip();
  uint64_t t1 = now_ns();
  pp.stop = true;
  pthread_cond_signal(&pp.c);
  pthread_mutex_unlock(&pp.m);
  partner.join();
  unpin_self();
  report_one_way(state, t0, t1);
  state.SetLabel(placement_name(p));
}
// Timed by the wall clock, which the one-way figure reads too: the main
// thread spends most of a round trip asleep, and a minimum time of CPU
// would stretch every repetition many times over.
BENCHMARK(BM_CondPingPong)
    ->Arg(one_cpu)
    ->Arg(two_cpus)
    ->MinTime(0.2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The same with a bare futex word: what is left of a handoff without the
// mutex and condition variable around it.
struct futex_pingpong {
  static constexpr uint32_t mine = 0, partners = 1, stopping = 2;
  std::atomic<uint32_t> turn{mine};

  void partner(int cpu)
  {
    pin_self(cpu);
    for (;;) {
      uint32_t t = turn.load();
      if (t == stopping) return;
      if (t != partners) {
        futex_wait(&turn, t);
        continue;
      }
      turn.store(mine);
      futex_wake(&turn);
    }
  }

  void round_trip()
  {
    turn.store(partners);
    futex_wake(&turn);
    while (turn.load() == partners) futex_wait(&turn, partners);
  }
};

void BM_FutexPingPong(benchmark::State &state)
{
  const int p = (int)state.range(0);
  futex_pingpong pp;
  std::thread partner([&] { pp.partner(cpu_for(p, true)); });
  pin_self(cpu_for(p, false));
  uint64_t t0 = now_ns();
  for (auto _ : state) pp.round_trip();
  uint64_t t1 = now_ns();
  pp.turn.store(futex_pingpong::stopping);
  futex_wake(&pp.turn);
  partner.join();
  unpin_self();
  report_one_way(state, t0, t1);
  state.SetLabel(placement_name(p));
}
// Timed by the wall clock, as the condition-variable ping-pong is.
BENCHMARK(BM_FutexPingPong)
    ->Arg(one_cpu)
    ->Arg(two_cpus)
    ->MinTime(0.2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The same with both threads spinning on the word, never sleeping, on a
// CPU each: a handoff to a thread that is running already, the floor of a
// spinning yielder's take-back and of a grant to a spinning waiter.
struct spin_pingpong {
  static constexpr uint32_t mine = 0, partners = 1, stopping = 2;
  std::atomic<uint32_t> turn{mine};

  void partner(int cpu)
  {
    pin_self(cpu);
    for (;;) {
      uint32_t t = turn.load(std::memory_order_acquire);
      if (t == stopping) return;
      if (t == partners) turn.store(mine, std::memory_order_release);
      else cpu_relax();
    }
  }

  void round_trip()
  {
    turn.store(partners, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) == partners) cpu_relax();
  }
};

void BM_SpinPingPong(benchmark::State &state)
{
  spin_pingpong pp;
  std::thread partner([&] { pp.partner(cpu_for(two_cpus, true)); });
  pin_self(cpu_for(two_cpus, false));
  uint64_t t0 = now_ns();
  for (auto _ : state) pp.round_trip();
  uint64_t t1 = now_ns();
  pp.turn.store(spin_pingpong::stopping, std::memory_order_release);
  partner.join();
  unpin_self();
  report_one_way(state, t0, t1);
  state.SetLabel(placement_name(two_cpus));
}
// Two CPUs only: on one, a spinner would wait out the other's time slice.
BENCHMARK(BM_SpinPingPong)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// D pairs of threads, each pair pinned to a CPU of its own, each running a
// condition-variable ping-pong: how far the machine itself lets
// independent handoffs scale. The domains scenario runs alike.
constexpr uint64_t parallel_window_ns = 200 * ns_per_ms;
constexpr int parallel_windows = 5;
constexpr uint64_t handoffs_per_round_trip = 2;

struct parallel_pairs {
  std::vector<std::unique_ptr<cond_pingpong>> pairs;
  std::unique_ptr<padded_counter[]> handoffs;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  explicit parallel_pairs(int d) : handoffs(new padded_counter[d])
  {
    for (int i = 0; i < d; i++) pairs.push_back(std::make_unique<cond_pingpong>());
    for (int i = 0; i < d; i++) {
      threads.emplace_back([this, i] { pairs[(size_t)i]->partner(nth_cpu(i)); });
      threads.emplace_back([this, i] { drive(i); });
    }
  }

  void drive(int i)
  {
    cond_pingpong &pp = *pairs[(size_t)i];
    pin_self(nth_cpu(i));
    pthread_mutex_lock(&pp.m);
    while (!stop.load(std::memory_order_relaxed)) {
      pp.round_trip();
      handoffs[i].bump(handoffs_per_round_trip);
    }
    pp.stop = true;
    pthread_cond_signal(&pp.c);
    pthread_mutex_unlock(&pp.m);
  }

  uint64_t total() const
  {
    uint64_t sum = 0;
    for (size_t i = 0; i < pairs.size(); i++) sum += handoffs[i].n.load(std::memory_order_relaxed);
    return sum;
  }

  std::vector<double> rates()
  {
    std::vector<double> r = window_rates([this] { return total(); }, parallel_windows, parallel_window_ns);
    stop.store(true);
    for (std::thread &t : threads) t.join();
    return r;
  }
};

void BM_ParallelCondPingPong(benchmark::State &state)
{
  for (auto _ : state) {
    parallel_pairs run((int)state.range(0));
    std::vector<double> rates = run.rates();
    state.counters["handoffs_per_s"] = percentile(rates, 0.5);
    state.counters["spread_pct"] = spread(rates) * 100;
  }
}
void pair_counts(benchmark::internal::Benchmark *b)
{
  for (int d : parallel_counts(usable_cpus() - 1)) b->Arg(d);
}
BENCHMARK(BM_ParallelCondPingPong)->Apply(pair_counts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The sampled handoff of the blocking-section scenario, through a lock
// made of one mutex, one condition variable and a flag, as the master lock
// is, without what the master lock tells the runtime.
struct bare_lock {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool busy = true; // thread 0 holds it from the start

  void acquire()
  {
    pthread_mutex_lock(&m);
    while (busy) pthread_cond_wait(&c, &m);
    busy = true;
    pthread_mutex_unlock(&m);
  }

  void release()
  {
    pthread_mutex_lock(&m);
    busy = false;
    pthread_cond_signal(&c);
    pthread_mutex_unlock(&m);
  }
};

constexpr int handoff_rounds = 1500;
constexpr int handoff_blocks = 5;

void BM_CondHandoff(benchmark::State &state)
{
  const int p = (int)state.range(0);
  handoff_line<bare_lock> h;
  std::thread partner([&] {
    pin_self(cpu_for(p, true));
    h.lock.acquire();
    h.partner();
    h.lock.release();
  });
  pin_self(cpu_for(p, false));
  h.warm_up();
  for (auto _ : state) {
    h.take_turn(0);
    state.SetIterationTime(h.last_round_ns() / ns_per_s);
  }
  h.stop.store(true);
  h.lock.release();
  partner.join();
  unpin_self();
  std::vector<double> all = h.all_samples();
  state.counters["one_way_ns"] = mean(all);
  state.counters["median_ns"] = percentile(all, 0.5);
  state.counters["spread_pct"] = spread(h.block_medians(handoff_blocks)) * 100;
  state.SetLabel(placement_name(p));
}
BENCHMARK(BM_CondHandoff)->Arg(one_cpu)->Arg(two_cpus)->Iterations(handoff_rounds)->UseManualTime();

// ---- Threads ----

void *trivial(void *) { return nullptr; }

void BM_PthreadCreateJoin(benchmark::State &state)
{
  for (auto _ : state) {
    pthread_t t;
    if (pthread_create(&t, nullptr, trivial, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(t, nullptr);
  }
}
BENCHMARK(BM_PthreadCreateJoin)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// The one system call that a fresh thread's first registration makes, and
// that no peer makes: installing an alternate signal stack, timed alone on
// each of 2000 fresh threads (their creation and end are not timed). The
// figure is the median over the threads.
constexpr int fresh_threads = 2000;
constexpr size_t alternate_stack_bytes = 16384;

void BM_FreshSigaltstack(benchmark::State &state)
{
  std::vector<double> samples;
  samples.reserve(fresh_threads);
  for (auto _ : state) {
    uint64_t ns = 0;
    std::thread([&] {
      static thread_local char stack_mem[alternate_stack_bytes];
      stack_t ss = {}, none = {};
      ss.ss_sp = stack_mem;
      ss.ss_size = sizeof stack_mem;
      none.ss_flags = SS_DISABLE;
      uint64_t t0 = now_ns();
      (void)sigaltstack(&ss, nullptr);
      ns = now_ns() - t0;
      (void)sigaltstack(&none, nullptr);
    }).join();
    state.SetIterationTime((double)ns / ns_per_s);
    samples.push_back((double)ns);
  }
  state.counters["median_ns"] = percentile(samples, 0.5);
}
BENCHMARK(BM_FreshSigaltstack)->Iterations(fresh_threads)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime();

// Threads made with default attributes that all wait on one condition.
struct parked_threads {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t arrived_cond = PTHREAD_COND_INITIALIZER;
  pthread_cond_t release_cond = PTHREAD_COND_INITIALIZER;
  long arrived = 0;
  bool released = false;

  static void *park(void *arg)
  {
    parked_threads *p = static_cast<parked_threads *>(arg);
    pthread_mutex_lock(&p->m);
    p->arrived++;
    pthread_cond_signal(&p->arrived_cond);
    while (!p->released) pthread_cond_wait(&p->release_cond, &p->m);
    pthread_mutex_unlock(&p->m);
    return nullptr;
  }

  void wait_for(long n)
  {
    pthread_mutex_lock(&m);
    while (arrived < n) pthread_cond_wait(&arrived_cond, &m);
    pthread_mutex_unlock(&m);
  }

  void release()
  {
    pthread_mutex_lock(&m);
    released = true;
    pthread_cond_broadcast(&release_cond);
    pthread_mutex_unlock(&m);
  }
};

void BM_RawThreadMemory(benchmark::State &state)
{
  const long wanted = state.range(0);
  for (auto _ : state) {
    parked_threads p;
    std::vector<pthread_t> threads;
    threads.reserve((size_t)wanted);
    long rss0 = resident_bytes();
    int err = 0;
    for (long i = 0; i < wanted && err == 0; i++) {
      pthread_t t;
      err = pthread_create(&t, nullptr, parked_threads::park, &p);
      if (err == 0) threads.push_back(t);
    }
    p.wait_for((long)threads.size());
    long rss1 = resident_bytes();
    p.release();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    double created = (double)threads.size();
    state.counters["created"] = created;
    state.counters["rss_total"] = (double)(rss1 - rss0);
    state.counters["rss_per_thread"] = created == 0 ? 0 : (double)(rss1 - rss0) / created;
    if (err != 0) state.SetLabel(std::string("pthread_create: ") + strerror(err));
  }
}
constexpr long many_threads = 10000;
BENCHMARK(BM_RawThreadMemory)->Arg(many_threads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
