/* SPDX-License-Identifier: MIT */
/* Controls and counters of the stand-in runtime, for tests and benchmarks,
   exported by the testing build of the runtime alone: a libzarnrt.so.1 of
   its own, built from the same sources with these controls beside the
   same paths, which a program loads in place of the shipped libzarnrt.
   The shipped runtime has none of them, nor any of their code. Nothing
   here is part of the interface that the threads library uses, nor of the
   ABI that a release keeps.
   Installed only with the testing component (cmake --install BUILD
   --component testing), this header with the others and the testing
   build of the runtime in LIBDIR/zarnrt-testing: link with
   -LLIBDIR/zarnrt-testing before the other libraries' flags, and give the
   program a run path that names that directory first
   (-Wl,-rpath,LIBDIR/zarnrt-testing:LIBDIR), so that the loader takes it,
   not LIBDIR/libzarnrt.so.1, for every library of the program.
   Needs C11 or C++17, or a later standard. */
#ifndef ZARN_TESTING_H
#define ZARN_TESTING_H

#include "config.h"
#include "domain.h"
#include "values.h"

ZARN_BEGIN_DECLS

/* A small number naming the calling OS thread, never 0. */
ZARN_EXPORT uint32_t zarn_thread_token(void);

/* Allocation failures on demand. */
typedef enum {
  ZARN_ALLOC_STAT,         /* zarn_stat_alloc and its variants */
  ZARN_ALLOC_STACK,        /* zarn_alloc_main_stack */
  ZARN_ALLOC_MEMPROF,      /* zarn_memprof_new_thread */
  ZARN_ALLOC_SIGNAL_STACK, /* zarn_init_signal_stack making a stack: its mapping, then the
                              key under which the thread's end frees it */
  ZARN_ALLOC_HEAP,         /* every heap allocation */
  ZARN_ALLOC_OS_THREAD,    /* the runtime's own threads: a domain's and its backup thread */
  ZARN_ALLOC_KINDS
} zarn_alloc_kind;
/* The nth allocation of the kind from now on fails (1 is the next); 0
   cancels. */
ZARN_EXPORT void zarn_test_fail_nth_alloc(zarn_alloc_kind kind, uintnat nth);
/* Every allocation of the kind fails until switched off again. */
ZARN_EXPORT void zarn_test_fail_every_alloc(zarn_alloc_kind kind, int on);
/* Bytes allocated outside the heap and not yet freed. */
ZARN_EXPORT intnat zarn_test_live_bytes(void);
/* Alternate signal stacks: those that threads have (made and not yet
   freed); those kept mapped for the next threads once their threads freed
   them, at most 64; and the system calls made for them since the process
   started (mappings, unmappings, page drops and sigaltstack calls). */
ZARN_EXPORT uintnat zarn_test_signal_stacks(void);
ZARN_EXPORT uintnat zarn_test_spare_signal_stacks(void);
ZARN_EXPORT uintnat zarn_test_signal_stack_system_calls(void);

/* The collector. */
ZARN_EXPORT void zarn_test_collect(void);
ZARN_EXPORT void zarn_test_set_torture(int on);
ZARN_EXPORT uintnat zarn_test_collections(void);
ZARN_EXPORT uintnat zarn_test_finalizations(void);
ZARN_EXPORT uintnat zarn_test_heap_live_words(void);

/* A pending signal for a domain: the handler runs as Zarn code at the
   domain's next polling point. */
ZARN_EXPORT void zarn_test_raise_signal(int domain_id, void (*handler)(void *), void *data);
/* The same signal, raised at the domain's polling point that comes after
   `polls` others: 0 is the next one. A polling point is any place that
   processes pending actions: zarn_poll, every heap allocation, the entry
   into a blocking section, an explicit yield. One such signal is armed per
   domain at a time (a later call replaces it); a domain that is not
   running keeps it for the next domain that starts with its id, whose
   first polling points are those of the domain-initialize hook. */
ZARN_EXPORT void zarn_test_raise_signal_after(int domain_id, uintnat polls, void (*handler)(void *),
                                              void *data);

ZARN_EXPORT zarn_domain_state *zarn_test_domain_state(int domain_id);
/* Interrupts requested for the domain with zarn_interrupt_self, and calls
   of the external-interrupt hook on its backup thread. */
ZARN_EXPORT uintnat zarn_test_interrupt_requests(int domain_id);
ZARN_EXPORT uintnat zarn_test_backup_hook_calls(int domain_id);
/* Whether the domain has been interrupted and not yet polled. */
ZARN_EXPORT int zarn_test_interrupt_pending(int domain_id);
ZARN_EXPORT uint32_t zarn_test_backup_thread_token(int domain_id);

/* The call log: when on, the runtime records the calls it receives, in
   order, with the calling thread's token. */
typedef struct {
  const char *what;
  uint32_t thread;
  intnat arg;
  intnat arg2;
} zarn_call_record;
ZARN_EXPORT void zarn_test_log_start(void);
ZARN_EXPORT void zarn_test_log_stop(void);
ZARN_EXPORT size_t zarn_test_log_size(void);
ZARN_EXPORT zarn_call_record zarn_test_log_entry(size_t i);
/* Runs fn(data) once, on the calling thread, as the runtime receives the
   named call (a name the call log records) from that thread next, before
   the call does anything. One trap at a time: a later one replaces it.
   Needs the runtime's checks (ZARN_RUNTIME_CHECKS). */
ZARN_EXPORT void zarn_test_on_next_call(const char *what, void (*fn)(void *), void *data);

ZARN_END_DECLS

#endif
