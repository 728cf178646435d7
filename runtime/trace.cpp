// SPDX-License-Identifier: MIT
// The timeline, with a monotonic timestamp on every event.
#include <time.h>

#include "internal.h"
#include "zarn/trace.h"

namespace zarn::rt {

// Stamps events with monotonic time, domain and thread token and appends them to one recorder,
// allocated with new so that no static destructor ends it while threads still record.
recorder<zarn_trace_event> &timeline = *new recorder<zarn_trace_event>;

void trace_slow(int domain_id, int kind, intnat label)
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Seconds widen to 64 bits before scaling: 2 s and 5 ns give 2000000005.
  timeline.add({(uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec, domain_id, (zarn_trace_kind)kind,
                token(), label});
}

} // namespace zarn::rt

using namespace zarn::rt;

void zarn_trace_start(void) { timeline.start(); }
void zarn_trace_stop(void) { timeline.stop(); }
size_t zarn_trace_count(void) { return timeline.size(); }
zarn_trace_event zarn_trace_get(size_t i) { return timeline.at(i); }

void zarn_trace_mark(intnat label)
{
  zarn_domain_state *s = zarn_state;
  // A thread bound to no domain has a null state, so its mark carries domain -1.
  trace_event(s != nullptr ? s->id : -1, ZARN_TRACE_MARK, label);
}

void zarn_memprof_set_label(memprof_thread_t t, intnat label) { t->label.store(label); }
