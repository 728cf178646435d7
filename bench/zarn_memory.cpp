// SPDX-License-Identifier: MIT
// What a thread of the library costs in memory: the bytes the runtime
// allocates for it outside the heap, by part, and the resident memory of
// the process with many threads alive, each suspended in a blocking
// section, with the allocator arenas they made.
#include <benchmark/benchmark.h>

#include <string>

#include "harness.h"
#include "zarn_support.h"

namespace {

using namespace bench;

// Threads that count themselves in, then wait at a gate outside Zarn code.
struct parked_threads {
  zb::gate gate;
  std::atomic<long> arrived{0};
  value closure;
  zarn::roots roots;

  parked_threads()
      : closure(zarn::closure([this](value) {
          arrived++;
          zarn_enter_blocking_section();
          gate.pass();
          zarn_leave_blocking_section();
          return Val_unit;
        })),
        roots(closure)
  {
  }

  // Creates up to n threads into the array; returns why creation stopped
  // early, or "" when all were created.
  std::string create(zb::rooted_array &threads, long n)
  {
    for (long i = 0; i < n; i++) {
      value r = zarn::protect([&] { return zarn_thread_new(closure); });
      if (Is_exception_result(r)) return zarn::message_of(Extract_exception(r));
      threads.push(r);
    }
    return "";
  }

  void wait_for(long n)
  {
    zb::wait_until([&] { return arrived.load() == n; });
  }
};

intnat live_after_collection()
{
  zarn_test_collect();
  return zarn_test_live_bytes();
}

// One thread, taken apart: what its creation allocates (the record, its
// profiler state, its Zarn stack and its termination event) and what it
// allocates once it runs (its alternate signal stack).
void measure_parts(benchmark::State &state)
{
  parked_threads p;
  zb::rooted_array one(1);
  intnat before = live_after_collection();
  (void)p.create(one, 1);
  intnat created = zarn_test_live_bytes();
  p.wait_for(1);
  intnat running = zarn_test_live_bytes();
  p.gate.open();
  one.join_threads();
  double stack = (double)(zarn_params.init_stack_wsize * sizeof(value));
  state.counters["zarn_stack_bytes"] = stack;
  state.counters["record_bytes"] = (double)(created - before) - stack;
  state.counters["signal_stack_bytes"] = (double)(running - created);
}

void BM_ThreadMemory(benchmark::State &state)
{
  const long wanted = state.range(0);
  for (auto _ : state) {
    // The tick thread first: its start would otherwise count as a thread's.
    zb::start_tick_thread();
    measure_parts(state);
    parked_threads p;
    zb::rooted_array threads((size_t)wanted);
    // Resident memory is read outside the collections that count live
    // bytes: a collection's fresh space, and the old one it poisons, are
    // the collector's and not the threads'.
    intnat live0 = live_after_collection();
    uintnat heap0 = zarn_test_heap_live_words();
    long rss0 = resident_bytes();
    int arenas0 = malloc_arenas();
    std::string stopped = p.create(threads, wanted);
    long n = (long)threads.size();
    p.wait_for(n);
    long rss1 = resident_bytes();
    int arenas1 = malloc_arenas();
    intnat live1 = live_after_collection();
    uintnat heap1 = zarn_test_heap_live_words();
    p.gate.open();
    threads.join_threads();
    zarn_thread_cleanup(Val_unit);
    state.counters["arenas_made_while_alive"] = arenas1 - arenas0;
    double created = n == 0 ? 1 : (double)n;
    state.counters["created"] = (double)n;
    state.counters["rss_total"] = (double)(rss1 - rss0);
    state.counters["rss_per_thread"] = (double)(rss1 - rss0) / created;
    state.counters["live_per_thread"] = (double)(live1 - live0) / created;
    state.counters["heap_bytes_per_thread"] = (double)((heap1 - heap0) * sizeof(value)) / created;
    if (!stopped.empty()) state.SetLabel("creation stopped: " + stopped);
  }
}
constexpr long many_threads = 10000;
BENCHMARK(BM_ThreadMemory)->Arg(many_threads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
