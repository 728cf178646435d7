// The timeline: one vector of events for the whole process, guarded by a
// mutex and written only while tracing is on.
#include <time.h>

#include <vector>

#include "internal.h"
#include "zarn/trace.h"

namespace zarn::rt {

std::atomic<bool> trace_on{false};

namespace {
struct timeline {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::vector<zarn_trace_event> events;
};
timeline &trace = *new timeline;
} // namespace

void trace_slow(int domain_id, int kind, intnat label)
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  zarn_trace_event e{(uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec, domain_id,
                     (zarn_trace_kind)kind, token(), label};
  pthread_mutex_lock(&trace.lock);
  if (trace_on.load(std::memory_order_relaxed)) trace.events.push_back(e);
  pthread_mutex_unlock(&trace.lock);
}

void trace_prepare_fork() { pthread_mutex_lock(&trace.lock); }

void trace_after_fork(bool child)
{
  if (child) pthread_mutex_init(&trace.lock, nullptr);
  else pthread_mutex_unlock(&trace.lock);
}

} // namespace zarn::rt

using namespace zarn::rt;

void zarn_trace_start(void)
{
  pthread_mutex_lock(&trace.lock);
  trace.events.clear();
  trace_on.store(true);
  pthread_mutex_unlock(&trace.lock);
}

void zarn_trace_stop(void)
{
  pthread_mutex_lock(&trace.lock);
  trace_on.store(false);
  pthread_mutex_unlock(&trace.lock);
}

size_t zarn_trace_count(void)
{
  pthread_mutex_lock(&trace.lock);
  size_t n = trace.events.size();
  pthread_mutex_unlock(&trace.lock);
  return n;
}

zarn_trace_event zarn_trace_get(size_t i)
{
  pthread_mutex_lock(&trace.lock);
  zarn_trace_event e = i < trace.events.size() ? trace.events[i] : zarn_trace_event{};
  pthread_mutex_unlock(&trace.lock);
  return e;
}

void zarn_trace_mark(intnat label)
{
  zarn_domain_state *s = zarn_state;
  trace_event(s != nullptr ? s->id : -1, ZARN_TRACE_MARK, label);
}

void zarn_memprof_set_label(memprof_thread_t t, intnat label) { t->label.store(label); }
