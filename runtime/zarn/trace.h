/* SPDX-License-Identifier: MIT */
/* The runtime's timeline of what the threads of each domain did, seen from
   the runtime's side of the interface: profiler switches (a thread's slice
   loaded into its domain), blocking-section entries and exits, calls of
   the external-interrupt hook, and the interrupts requested for a domain.
   Off unless started.
   Needs C11 or C++17, or a later standard. */
#ifndef ZARN_TRACE_H
#define ZARN_TRACE_H

#include "config.h"
#include "memory.h"

ZARN_BEGIN_DECLS

typedef enum {
  ZARN_TRACE_SWITCH,           /* label: the entered profiler state's label */
  ZARN_TRACE_BLOCKING_ENTER,   /* the calling thread leaves Zarn code */
  ZARN_TRACE_BLOCKING_LEAVE,   /* the calling thread is back in Zarn code */
  ZARN_TRACE_INTERRUPT_HOOK,   /* the hook is called on the thread running Zarn code */
  ZARN_TRACE_MARK,             /* label: what Zarn code passed to zarn_trace_mark */
  ZARN_TRACE_INTERRUPT_REQUEST /* zarn_interrupt_self, by any thread of the domain: its tick
                                  thread, or a thread that asks the holder for the lock */
} zarn_trace_kind;

/* Returned by value: part of the ABI, with the kinds' numbers, to which
   new kinds are only ever added at the end. */
typedef struct {
  uint64_t time_ns; /* CLOCK_MONOTONIC */
  int domain;
  zarn_trace_kind kind;
  uint32_t thread; /* the calling thread's token */
  intnat label;
} zarn_trace_event;

ZARN_EXPORT void zarn_trace_start(void);
ZARN_EXPORT void zarn_trace_stop(void);
ZARN_EXPORT size_t zarn_trace_count(void);
ZARN_EXPORT zarn_trace_event zarn_trace_get(size_t i);
ZARN_EXPORT void zarn_trace_mark(intnat label);
/* A profiler state's label, reported by its switches; -1 until set. */
ZARN_EXPORT void zarn_memprof_set_label(memprof_thread_t t, intnat label);

ZARN_END_DECLS

#endif
