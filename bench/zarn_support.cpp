// SPDX-License-Identifier: MIT
#include "zarn_support.h"

#include <benchmark/benchmark.h>

#include "harness.h"

namespace zb {
namespace {

// Short enough not to stretch a setup, long enough not to steal the master
// lock from the threads being waited for.
constexpr uint64_t wait_poll_ns = 200 * bench::ns_per_us;

// The smallest heap block: an empty array still gets one field.
constexpr size_t min_block_fields = 1;

} // namespace

value spawn(std::function<void()> f)
{
  return zarn_thread_new(zarn::closure([f = std::move(f)](value) {
    f();
    return Val_unit;
  }));
}

void wait_until(const std::function<bool()> &pred)
{
  while (!pred()) {
    zarn_enter_blocking_section();
    bench::sleep_ns(wait_poll_ns);
    zarn_leave_blocking_section();
  }
}

void start_tick_thread() { zarn_thread_join(spawn([] {})); }

gate::gate()
{
  pthread_mutex_init(&m_, nullptr);
  pthread_cond_init(&c_, nullptr);
}

gate::~gate()
{
  pthread_cond_destroy(&c_);
  pthread_mutex_destroy(&m_);
}

void gate::pass()
{
  pthread_mutex_lock(&m_);
  while (!open_) pthread_cond_wait(&c_, &m_);
  pthread_mutex_unlock(&m_);
}

void gate::open()
{
  pthread_mutex_lock(&m_);
  open_ = true;
  pthread_cond_broadcast(&c_);
  pthread_mutex_unlock(&m_);
}

rooted_array::rooted_array(size_t capacity)
    : block_(zarn_alloc_small(capacity > min_block_fields ? capacity : min_block_fields, 0)),
      roots_(block_)
{
}

void rooted_array::push(value v) { zarn_modify(&Field(block_, size_++), v); }

void rooted_array::join_threads() const
{
  for (size_t i = 0; i < size_; i++) zarn_thread_join(at(i));
}

} // namespace zb

// The runtime starts before any benchmark, once for the process, and the
// library initializes on it.
int main(int argc, char **argv)
{
  zarn_runtime_start();
  zarn_thread_initialize(Val_unit);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
