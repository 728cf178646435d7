// SPDX-License-Identifier: MIT
// What every benchmark binary shares: the clock, CPU placement, futexes,
// a CPU-bound unit of work, the statistics the table reports, and reading
// the process's resident memory. Nothing here knows about Zarn, so the
// floors and our scenarios measure with the very same code.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC, which every CPU of the machine reads alike: a timestamp
// taken on one CPU may be subtracted from one taken on another.
uint64_t now_ns();
// The calling thread's CPU time: unlike the wall clock, it does not grow
// while another process has the thread's CPU.
uint64_t thread_cpu_ns();

// Where the two threads of a handoff run.
enum placement : int {
  one_cpu = 0,  // both on one CPU: every handoff is a context switch there
  two_cpus = 1, // one CPU each: every handoff wakes a CPU that sleeps
};
const char *placement_name(int p);

// The CPUs the placements use: the first two the process may run on,
// leaving the lowest out when there are enough, since it takes most of the
// machine's interrupts.
int first_cpu();
int second_cpu();
int cpu_for(int p, bool second_thread);
// Usable CPUs, and the nth of them (wrapping around).
int usable_cpus();
int nth_cpu(int n);

// Pins the calling thread to one CPU; unpin gives it back every CPU the
// process started with.
void pin_self(int cpu);
void unpin_self();

// Private futexes on a 32-bit word: wait returns at once when the word no
// longer holds expected.
void futex_wait(std::atomic<uint32_t> *word, uint32_t expected);
void futex_wake(std::atomic<uint32_t> *word);
// A spinning thread's pause, as the library's own spins make it.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// A unit of CPU-bound work of a few tens of nanoseconds that the compiler
// cannot drop: its result feeds the next unit.
constexpr int work_unit_rounds = 32;
inline uint64_t work_unit(uint64_t x)
{
  for (int i = 0; i < work_unit_rounds; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// Sleeps for the given time, resuming after signals.
void sleep_ns(uint64_t ns);

// Statistics. percentile takes q in [0, 1] and sorts a copy.
double percentile(std::vector<double> xs, double q);
double mean(const std::vector<double> &xs);
// Jain's fairness index: 1 when all shares are equal, 1/n when one thread
// gets everything.
double jain_index(const std::vector<double> &xs);
// The least share of the total, 1/n when all are equal.
double least_share(const std::vector<double> &xs);

// Counts of parallel pairs to try: 1, 2, 4, 8... and at last `most`.
std::vector<int> parallel_counts(int most);
// The rates, in events per second, of a counter that other threads
// advance, over `windows` consecutive windows of window_ns each.
std::vector<double> window_rates(const std::function<uint64_t()> &total, int windows, uint64_t window_ns);
// How far apart the extremes of xs lie, relative to their median: how much
// a figure moves from one window, or one block of samples, to the next.
double spread(const std::vector<double> &xs);

// VmRSS of the calling process, in bytes; 0 when it cannot be read.
long resident_bytes();
// The allocator's arenas, the main one included, as glibc's malloc_info
// reports them; 0 when it cannot tell.
int malloc_arenas();

// A per-thread counter on a cache line of its own, so that counting never
// slows another thread down.
constexpr int cache_line = 64;
struct alignas(cache_line) padded_counter {
  std::atomic<uint64_t> n{0};
  // By the counter's one writer: a plain load and store, no locked
  // instruction in the loop being measured.
  void bump(uint64_t by = 1) { n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_relaxed); }
};

constexpr double ns_per_s = 1e9;
constexpr uint64_t ns_per_ms = 1000000;
constexpr uint64_t ns_per_us = 1000;

// One-way handoffs of a lock to a thread parked waiting for it, sampled
// one at a time: each sample runs from the holder's call to release to the
// return of the other thread's acquire. Before each handoff the holder
// sleeps long enough for the other thread to be parked; otherwise the other
// would find the lock free and no handoff would be measured. Two threads
// take turns: thread 0 runs the benchmark, thread 1 loops on take_turn
// until stop. Lock has release() and acquire(), both blocking.
constexpr uint64_t handoff_settle_ns = 200 * ns_per_us;

template <class Lock>
struct handoff_line {
  Lock lock;
  std::atomic<uint64_t> release_ns{0};
  std::atomic<uint32_t> acquired{0}; // bumped by every new holder
  std::atomic<bool> stop{false};
  std::vector<double> samples[2];    // by receiving thread

  // By a thread that has just taken the lock.
  void on_acquired(int me)
  {
    uint64_t t = now_ns();
    if (!stop.load()) samples[me].push_back((double)(t - release_ns.load()));
    acquired.fetch_add(1);
    futex_wake(&acquired);
  }

  // By the holder: hands the lock over, waits until the other has it, then
  // parks waiting to get it back.
  void take_turn(int me)
  {
    sleep_ns(handoff_settle_ns);
    uint32_t seen = acquired.load();
    release_ns.store(now_ns());
    lock.release();
    while (acquired.load() == seen) futex_wait(&acquired, seen);
    lock.acquire();
    on_acquired(me);
  }

  // Thread 1's part once it holds the lock, up to the release that lets
  // thread 0 see stop.
  void partner()
  {
    on_acquired(1);
    while (!stop.load()) take_turn(1);
  }

  // Thread 0's first turn: thread 1's first acquisition is no handoff.
  void warm_up()
  {
    take_turn(0);
    samples[0].clear();
    samples[1].clear();
  }

  // The time of one round, a handoff each way, once thread 0 is back.
  double last_round_ns() const { return samples[0].back() + samples[1].back(); }

  std::vector<double> all_samples() const
  {
    std::vector<double> all = samples[0];
    all.insert(all.end(), samples[1].begin(), samples[1].end());
    return all;
  }

  // The median of each of `blocks` consecutive runs of rounds, both
  // directions of a round together: their spread is the noise of the
  // median over the whole line.
  std::vector<double> block_medians(int blocks) const
  {
    std::vector<double> medians;
    size_t rounds = std::min(samples[0].size(), samples[1].size());
    for (int b = 0; b < blocks; b++) {
      std::vector<double> block;
      for (size_t i = rounds * (size_t)b / (size_t)blocks; i < rounds * (size_t)(b + 1) / (size_t)blocks; i++) {
        block.push_back(samples[0][i]);
        block.push_back(samples[1][i]);
      }
      medians.push_back(percentile(block, 0.5));
    }
    return medians;
  }
};

} // namespace bench
