/* The system-threads library: what Zarn code, foreign C code and the
   runtime reach by name. Needs C11 or C++17, or a later standard. */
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
   primitive; zarn_thread_id and zarn_set_current_thread_name need neither
   the library nor a domain.

   zarn_thread_join raises Failure("Thread.join: ...") with the deadlock
   error (EDEADLK) when a thread joins itself. Longer cycles are not
   detected and wait for ever: two threads that join each other, or a
   thread that joins its domain's first thread while that domain stops,
   since the stop waits for every other thread of the domain to end. */
ZARN_THREADS_EXPORT value zarn_thread_initialize(value unit);
ZARN_THREADS_EXPORT value zarn_thread_cleanup(value unit);
ZARN_THREADS_EXPORT value zarn_thread_new(value clos);
ZARN_THREADS_EXPORT value zarn_thread_self(value unit);
ZARN_THREADS_EXPORT value zarn_thread_id(value descr);
ZARN_THREADS_EXPORT value zarn_thread_join(value descr);
ZARN_THREADS_EXPORT value zarn_thread_yield(value unit);
ZARN_THREADS_EXPORT value zarn_thread_uncaught_exception(value exn);
ZARN_THREADS_EXPORT value zarn_set_current_thread_name(value name);

/* Foreign threads: registration makes the calling OS thread a thread of
   domain 0, outside Zarn code. Each returns 1 on success, 0 otherwise.
   Unregistration undoes a registration and nothing else: it returns 0 on
   a thread that the library created, on a domain's first thread and on a
   thread that never registered. An OS thread keeps the alternate signal
   stack that its first registration installed, still installed after it
   unregisters, for its next registration; the stack is freed when the
   thread ends. A registered thread must unregister before it exits: one
   that exits registered leaves its record and its stack in domain 0 for
   the rest of the process. */
ZARN_THREADS_EXPORT int zarn_c_thread_register(void);
ZARN_THREADS_EXPORT int zarn_c_thread_unregister(void);

/* Each thread's own record, under the thread-local key. */
typedef struct zarn_thread_struct *zarn_thread_t;
extern ZARN_THREADS_EXPORT pthread_key_t zarn_thread_key;
ZARN_THREADS_EXPORT void zarn_thread_free_info(zarn_thread_t th);

/* The runtime's external-interrupt hook, as installed by initialization. */
ZARN_THREADS_EXPORT void zarn_thread_interrupt_hook(void);

/* Descriptor fields. */
#define Thread_ident(descr) Field((descr), 0)
#define Thread_start_closure(descr) Field((descr), 1)
#define Thread_terminated(descr) Field((descr), 2)

ZARN_END_DECLS

#endif
