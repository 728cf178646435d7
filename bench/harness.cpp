// SPDX-License-Identifier: MIT
#include "harness.h"

#include <linux/futex.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace bench {
namespace {

// Read at the first use, which comes before the first pin: benchmark
// registration asks for it, and pin_self reads it before pinning.
const cpu_set_t &initial_cpus()
{
  // A function-local static is initialised once even when several threads arrive together, and
  // later calls return this stored mask although the calling thread may be pinned by then.
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    // When the mask cannot be read, CPU 0 stands in, so the list is not empty and the modulo in
    // placement_cpu has a divisor.
    if (sched_getaffinity(0, sizeof s, &s) != 0) CPU_SET(0, &s);
    return s;
  }();
  return set;
}

std::vector<int> cpu_list()
{
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &initial_cpus())) cpus.push_back(c);
  return cpus;
}

// With three CPUs or more, the lowest is left to the rest of the machine.
constexpr int cpus_to_skip_lowest = 3;

int placement_cpu(int index)
{
  static const std::vector<int> cpus = cpu_list();
  int skip = (int)cpus.size() >= cpus_to_skip_lowest ? 1 : 0;
  // With CPUs 0 to 3, skip is 1: index 0 gives CPU 1, index 2 gives CPU 3, and index 3 wraps to
  // CPU 0. With a single CPU every index gives that one.
  return cpus[(size_t)(skip + index) % cpus.size()];
}

} // namespace

uint64_t now_ns()
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * (uint64_t)ns_per_s + (uint64_t)t.tv_nsec;
}

uint64_t thread_cpu_ns()
{
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (uint64_t)t.tv_sec * (uint64_t)ns_per_s + (uint64_t)t.tv_nsec;
}

const char *placement_name(int p) { return p == one_cpu ? "one CPU" : "two CPUs"; }

int first_cpu() { return placement_cpu(0); }
int second_cpu() { return placement_cpu(1); }

int cpu_for(int p, bool second_thread)
{
  return p == two_cpus && second_thread ? second_cpu() : first_cpu();
}

int usable_cpus() { return CPU_COUNT(&initial_cpus()); }
int nth_cpu(int n) { return placement_cpu(n); }

void pin_self(int cpu)
{
  (void)initial_cpus();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  // A failed pin is reported but not fatal: the thread carries on with the affinity it had.
  if (rc != 0) fprintf(stderr, "bench: cannot pin to CPU %d: %s\n", cpu, strerror(rc));
}

void unpin_self() { (void)pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &initial_cpus()); }

void futex_wait(std::atomic<uint32_t> *word, uint32_t expected)
{
  // The result is dropped, so a wake-up, a signal and a changed word look alike; callers must
  // reread the word in a loop.
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *word)
{
  // Wakes at most one waiter, so a word must not have two threads waiting on it for the same
  // change.
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void sleep_ns(uint64_t ns)
{
  struct timespec t;
  t.tv_sec = (time_t)(ns / (uint64_t)ns_per_s);
  t.tv_nsec = (long)(ns % (uint64_t)ns_per_s);
  // An interrupted nanosleep writes the time left back into t, so the next pass sleeps only the
  // rest.
  while (nanosleep(&t, &t) != 0) {
  }
}

double percentile(std::vector<double> xs, double q)
{
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  // Interpolates between neighbours: for 10, 20, 30, 40 and q 0.5, pos is 1.5 and the result 25. A
  // whole pos makes lo equal hi.
  double pos = q * (double)(xs.size() - 1);
  size_t lo = (size_t)std::floor(pos), hi = (size_t)std::ceil(pos);
  return xs[lo] + (xs[hi] - xs[lo]) * (pos - (double)lo);
}

double mean(const std::vector<double> &xs)
{
  if (xs.empty()) return 0;
  double sum = 0;
  for (double x : xs) sum += x;
  return sum / (double)xs.size();
}

double jain_index(const std::vector<double> &xs)
{
  double sum = 0, squares = 0;
  for (double x : xs) {
    sum += x;
    squares += x * x;
  }
  // Shares 3 and 1 give 16 / (2 * 10) = 0.8; an empty or all-zero list gives 0.
  return squares == 0 ? 0 : sum * sum / ((double)xs.size() * squares);
}

double least_share(const std::vector<double> &xs)
{
  double sum = 0;
  for (double x : xs) sum += x;
  // The zero-sum test also covers an empty list, where min_element would return an end iterator
  // that must not be dereferenced.
  return sum == 0 ? 0 : *std::min_element(xs.begin(), xs.end()) / sum;
}

std::vector<int> parallel_counts(int most)
{
  std::vector<int> counts;
  for (int d = 1; d < most; d *= 2) counts.push_back(d);
  // The loop stops strictly below most, so 8 is not listed twice; 6 gives 1, 2, 4, 6, and 0 gives
  // just 1.
  counts.push_back(std::max(most, 1));
  return counts;
}

std::vector<double> window_rates(const std::function<uint64_t()> &total, int windows, uint64_t window_ns)
{
  std::vector<double> rates;
  uint64_t c0 = total(), t0 = now_ns();
  for (int w = 0; w < windows; w++) {
    sleep_ns(window_ns);
    uint64_t c1 = total(), t1 = now_ns();
    // Divides by the measured time, since a sleep can overrun: 1000 events in a 200 ms window that
    // took 250 ms are 4000 per second.
    rates.push_back((double)(c1 - c0) / ((double)(t1 - t0) / ns_per_s));
    // The closing reading opens the next window, so events between two windows are not lost.
    c0 = c1;
    t0 = t1;
  }
  return rates;
}

double spread(const std::vector<double> &xs)
{
  if (xs.empty()) return 0;
  double median = percentile(xs, 0.5);
  auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
  return median == 0 ? 0 : (*hi - *lo) / median;
}

long resident_bytes()
{
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  fclose(f);
  constexpr long bytes_per_kib = 1024;
  return kib * bytes_per_kib;
}

int malloc_arenas()
{
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  if (f == nullptr) return 0;
  int rc = malloc_info(0, f);
  // Closing the stream flushes it and makes text final, so this must come before the scan and the
  // free.
  fclose(f);
  int arenas = 0;
  // Counts one heap element per arena; the p++ moves past the match just found, or strstr would
  // return it forever.
  for (const char *p = text; rc == 0 && (p = strstr(p, "<heap nr=")) != nullptr; p++) arenas++;
  free(text);
  return arenas;
}

} // namespace bench
