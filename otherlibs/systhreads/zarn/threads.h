/* SPDX-License-Identifier: MIT */
/* The system-threads library: what Zarn code, foreign C code and the
   runtime reach by name. Needs C11 or C++17, or a later standard.

   Every primitive runs as Zarn code: on a thread that holds its domain's
   lock, as the thread that started the runtime does, or a thread that the
   library created, or a foreign thread between zarn_leave_blocking_section
   and zarn_enter_blocking_section. With the runtime's checks on
   (ZARN_RUNTIME_CHECKS, in zarn/runtime_checks.h), each primitive but a
   repeated zarn_thread_initialize checks that first: called outside Zarn
   code (a registered foreign thread that has not left its blocking
   section, any thread inside a blocking section, a thread that has
   unregistered), it ends the process with a fatal error that names it,
   since nothing can be raised there. Without the checks such a call is not
   noticed, and is undefined: it reads and allocates on a heap that another
   thread is using.

   A primitive that fails raises a Zarn exception, which ends the process
   unless a handler catches it; from C, call the primitive inside a
   closure run by zarn_callback_exn, which returns the exception instead
   (zarn/values.h). A C main that catches a failed initialization:

     static value initialize(value self, value unit, void *data)
     {
       (void)self, (void)data;
       return zarn_thread_initialize(unit);
     }
     ...
     zarn_runtime_start();
     value r = zarn_callback_exn(zarn_alloc_closure(initialize, NULL, NULL, 0), Val_unit);
     if (Is_exception_result(r)) {
       char *why = zarn_format_exception(Extract_exception(r));
       fprintf(stderr, "cannot start the threads: %s\n", why);
       zarn_stat_free(why);
       return 1;
     }

   Initialization fails with Failure("zarn_thread_initialize: ...") when
   another domain runs already, when a setting in the environment is not
   one it accepts (ZARN_THREADS_TICK_MS and the others: the message names
   the variable and its value), or when the system refuses a resource.

   Part of the ABI: the layout of a thread's descriptor, which the
   Thread_* macros below read. zarn_thread_t is opaque. */
#ifndef ZARN_THREADS_H
#define ZARN_THREADS_H

#include <pthread.h>

#include "zarn/config.h"
#include "zarn/threads_version.h"
#include "zarn/values.h"

ZARN_BEGIN_DECLS

#define ZARN_THREADS_EXPORT __attribute__((visibility("default")))

/* Primitives for Zarn code. Each but zarn_thread_initialize, zarn_thread_id
   and zarn_set_current_thread_name raises Failure("<primitive>: the threads
   library is not initialized") when called before initialization. On a
   thread of no domain (before zarn_runtime_start, or a foreign thread that
   has not registered), where no exception can be raised, those and
   zarn_thread_initialize end the process with a fatal error naming the
   primitive. zarn_thread_id and zarn_set_current_thread_name need no
   initialization, but run as Zarn code like the others: with the runtime's
   checks on, they too end the process naming themselves on a thread of no
   domain or outside Zarn code.

   zarn_thread_join raises Failure("Thread.join: ...") with the deadlock
   error (EDEADLK) when a thread joins itself. Longer cycles are not
   detected and wait for ever: two threads that join each other, or a
   thread that joins its domain's first thread while that domain stops,
   since the stop waits for every other thread of the domain to end.

   zarn_thread_initialize initializes the library, once per process: it
   reads the settings from the environment (ZARN_THREADS_TICK_MS and the
   others) and sets up the calling domain. A call after one that failed
   tries again, reading them anew. Once the library is initialized, a call
   returns Val_unit at once, on any thread, in Zarn code or not, and reads
   nothing: a setting changed later has no effect. */
ZARN_THREADS_EXPORT value zarn_thread_initialize(value unit);

/* Stops and joins the calling domain's tick thread, which the first
   creation or registration started, and returns Val_unit. Nothing else
   changes: the domain's threads go on, and a later creation or
   registration starts the tick thread again. Call it from a thread of the
   domain that holds its lock when the domain needs no more ticks: before
   the program forks or exits, so that no thread of the library runs on
   past the work. A domain that stops does it by itself. A call while no
   tick thread runs, a second one among them, returns at once; the tick
   thread that a later creation starts ticks at the interval that
   initialization read, as the settings are not read again. */
ZARN_THREADS_EXPORT value zarn_thread_cleanup(value unit);

/* Creates a thread of the calling domain and returns its descriptor. The
   new thread runs the closure as Zarn code, applied to Val_unit, once it
   has taken the domain's lock; what the closure returns is dropped. An
   exception that the closure does not handle ends the thread without a
   word: catch it in the closure (zarn_callback_exn) and report it with
   zarn_thread_uncaught_exception, as the demonstration program does. */
ZARN_THREADS_EXPORT value zarn_thread_new(value clos);
ZARN_THREADS_EXPORT value zarn_thread_self(value unit);
/* The descriptor's identifier, as a Zarn integer: 0 for domain 0's first
   thread, and never reused. */
ZARN_THREADS_EXPORT value zarn_thread_id(value descr);
/* Waits, in a blocking section, until the thread ends, then returns
   Val_unit: a thread's result is not kept, so a caller that needs one
   has the closure store it somewhere the caller reads. Returns at once
   for a thread that has ended. A value that is not a thread's descriptor
   (from zarn_thread_new or zarn_thread_self) ends the process, in every
   build, with a fatal error naming zarn_thread_join and the value. */
ZARN_THREADS_EXPORT value zarn_thread_join(value descr);
ZARN_THREADS_EXPORT value zarn_thread_yield(value unit);
/* Writes "Thread N killed on uncaught exception ..." to standard error,
   with the backtrace when backtraces are recorded; returns Val_unit. */
ZARN_THREADS_EXPORT value zarn_thread_uncaught_exception(value exn);
ZARN_THREADS_EXPORT value zarn_set_current_thread_name(value name);

/* Foreign threads: registration makes the calling OS thread a thread of
   domain 0, outside Zarn code (it runs Zarn code between
   zarn_leave_blocking_section and zarn_enter_blocking_section). Each
   returns 1 on success, 0 otherwise, and neither raises nor sets errno.
   Registration returns 0, having changed nothing, when:
     - the library is not initialized;
     - the calling thread is one of the library's already: it registered
       and has not unregistered, the library created it (even before its
       thread record is set, as in its own started event's callback), or
       it is a domain's first thread;
     - it is called from an event callback (zarn/thread_events.h), on any
       thread: the delivery goes on with the thread it was made for;
     - domain 0's tick thread cannot be started, or the thread's record,
       Zarn stack or allocation profile cannot be allocated;
     - building its descriptor on the Zarn heap raised: the heap is
       exhausted, or a signal handler run at that allocation raised.
   The last two may pass; the others are the caller's to mend.
   Registration waits for domain 0's master lock, which it takes for a
   moment: a thread that holds that lock (runs Zarn code in domain 0) and
   waits for a registering OS thread, with pthread_join or otherwise, must
   wait inside a blocking section, or both wait for ever.
   Unregistration undoes a registration and nothing else: it returns 0 on
   a thread that the library created, on a domain's first thread and on a
   thread that never registered. It is called where registration left the
   thread, outside Zarn code: a registered thread that calls it from Zarn
   code, before zarn_enter_blocking_section, ends the process with a fatal
   error that names it and says to call zarn_enter_blocking_section first.
   Called from an event callback (zarn/thread_events.h), on any thread, it
   ends the process with a fatal error naming it, as the delivery goes on
   with the thread's record afterwards and may hold the master lock that
   unregistration takes. An OS thread keeps the alternate signal
   stack that its first registration installed, still installed after it
   unregisters, for its next registration; the stack is freed when the
   thread ends.
   A registered thread that ends without unregistering, outside Zarn code,
   is unregistered as its OS thread ends (by the destructor of
   zarn_thread_key): its joiners return, and its record and stacks are
   given back, as an unregistration gives them back. That waits for domain
   0's lock, as zarn_c_thread_unregister does: a thread that waits for it
   to end (pthread_join) must do so outside Zarn code, in a blocking
   section. A registered thread that ends inside Zarn code would keep
   domain 0's lock for ever: the process ends with a fatal error naming the
   thread. */
ZARN_THREADS_EXPORT int zarn_c_thread_register(void);
ZARN_THREADS_EXPORT int zarn_c_thread_unregister(void);

/* Each thread's own record, under the thread-local key, which exists once
   the library is initialized: NULL on a thread that has none. Its
   destructor unregisters a thread that ends registered, and ends the
   process for a thread that ends inside Zarn code (see above). Code outside
   the library may read the key but must never set it (the library keeps a
   copy of each thread's value that it updates with every store of its
   own). zarn_thread_free_info is for the library's own use: it releases
   what a record owns and the record, not its place in its domain's ring
   nor the key that names it, and the library calls it for records it has
   taken out of their ring. No caller outside the library has a record it
   may free. */
typedef struct zarn_thread_struct *zarn_thread_t;
extern ZARN_THREADS_EXPORT pthread_key_t zarn_thread_key;
ZARN_THREADS_EXPORT void zarn_thread_free_info(zarn_thread_t th);

/* The runtime's external-interrupt hook, as initialization installs it:
   the runtime calls it, on the thread that holds the domain's lock or on
   the domain's backup thread. A program that installs a hook of its own
   in its place after initialization calls this one from it, on the same
   threads, or ticks no longer end turns; nothing else calls it. */
ZARN_THREADS_EXPORT void zarn_thread_interrupt_hook(void);

/* Descriptor fields, for reading, by Zarn code: the library alone writes
   them. Thread_ident is the identifier that zarn_thread_id returns;
   Thread_start_closure the closure given to zarn_thread_new until the
   thread starts, and Val_unit from then on (from the first, for a
   domain's first thread and a registered one); Thread_terminated the thread's termination
   status, a custom block ("_threadstatus") that the library triggers when
   the thread ends and frees when it is collected: it may be kept and
   compared (two are equal when they are one thread's), but what it holds
   is the library's, and zarn_thread_join is the way to wait for it. */
#define Thread_ident(descr) Field((descr), 0)
#define Thread_start_closure(descr) Field((descr), 1)
#define Thread_terminated(descr) Field((descr), 2)

ZARN_END_DECLS

#endif
