/* SPDX-License-Identifier: MIT */
/* Memory outside the heap, and the objects that belong to one thread.

   Every allocation here is counted in the runtime's live bytes, and, in
   the testing build of the runtime only, each kind can be made to fail on
   demand (zarn/testing.h, which only the testing component installs, with
   that build). A per-thread object
   records the OS thread that first uses it and reports any use by another:
   a thread that finds someone else's stack, register area or backtrace
   buffer in its domain state has been given the wrong slice. Every release
   function accepts NULL.
   Needs C11 or C++17, or a later standard. */
#ifndef ZARN_MEMORY_H
#define ZARN_MEMORY_H

#include "config.h"
#include "domain.h"
#include "values.h"

ZARN_BEGIN_DECLS

/* Raises Out_of_memory on failure. */
ZARN_EXPORT void *zarn_stat_alloc(size_t size);
ZARN_EXPORT void *zarn_stat_alloc_noexc(size_t size);
ZARN_EXPORT void *zarn_stat_calloc_noexc(size_t count, size_t size);
ZARN_EXPORT void zarn_stat_free(void *block);

/* Zarn stacks: value slots that Zarn code pushes and pops. A stack freed,
   like a profiler state deleted, is kept for the next thread (64 of each,
   the freeing thread's own next one first), counted in no live bytes while
   kept, and handed out again as a new one: empty, and first used by the
   thread that takes it. */
ZARN_EXPORT uintnat zarn_get_init_stack_wsize(void);
ZARN_EXPORT struct stack_info *zarn_alloc_main_stack(uintnat init_wsize);
ZARN_EXPORT void zarn_free_stack(struct stack_info *stack);
ZARN_EXPORT void zarn_stack_push(value v);
ZARN_EXPORT value zarn_stack_pop(void);
/* Slot i counted from the top (0 is the last pushed). */
ZARN_EXPORT value zarn_stack_peek(uintnat i);
ZARN_EXPORT uintnat zarn_stack_depth(void);

/* Register-save areas: while Zarn code runs inside zarn_with_gc_regs, the
   values it holds "in registers" sit in a bucket that gc_regs points at.
   Buckets are kept for reuse on the thread's gc_regs_buckets list. */
#define ZARN_GC_REGS_SLOTS 4
typedef void (*zarn_regs_body)(value *regs, void *data);
ZARN_EXPORT void zarn_with_gc_regs(zarn_regs_body body, void *data);
ZARN_EXPORT void zarn_free_gc_regs_buckets(value *buckets);

/* The backtrace buffer of the running thread; filled when an exception is
   raised while backtraces are recorded. */
ZARN_EXPORT void zarn_free_backtrace_buffer(backtrace_slot *buffer);
ZARN_EXPORT void zarn_record_backtraces(int on);

/* The calling thread's alternate signal stack, installed with sigaltstack.
   A thread has one at most. Its first call installs it: a mapping of its
   own, whose pages stay untouched until a signal runs on them, new or left
   by a thread that ended (a stack given back has its pages dropped, and
   reads as zero). Every later call returns the same stack at no cost and
   without a system call, and does not look at what is installed: a stack
   that the thread's own code installed since stays. The stack is kept
   until zarn_free_signal_stack or the thread's end frees it (once the
   first round of the thread's key destructors has run, so that theirs may
   still take signals on it), and in the child of a fork zarn_fork frees
   those of the threads that did not cross it. NULL when it cannot be made;
   a later call tries again. */
ZARN_EXPORT void *zarn_init_signal_stack(void);
/* Frees the calling thread's signal stack before the thread ends, putting
   back what was installed before it if it is still the one installed. Only
   the thread that made a stack may free it. */
ZARN_EXPORT void zarn_free_signal_stack(void *stack);

/* The allocation profiler's per-thread states. The runtime keeps which one
   is current in each domain, attributes heap allocations to it and
   timestamps every switch. */
typedef struct memprof_thread_s *memprof_thread_t;
ZARN_EXPORT memprof_thread_t zarn_memprof_new_thread(zarn_domain_state *state);
ZARN_EXPORT memprof_thread_t zarn_memprof_main_thread(zarn_domain_state *state);
ZARN_EXPORT void zarn_memprof_enter_thread(memprof_thread_t t);
ZARN_EXPORT void zarn_memprof_delete_thread(memprof_thread_t t);
ZARN_EXPORT memprof_thread_t zarn_memprof_current(zarn_domain_state *state);
ZARN_EXPORT uintnat zarn_memprof_allocated_words(memprof_thread_t t);

ZARN_END_DECLS

#endif
