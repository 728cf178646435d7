/* SPDX-License-Identifier: MIT */
/* Events of the threads library: a thread joins or leaves its domain, waits
   for its domain's master lock, takes it, gives it up. Hooks added here see
   them as they happen; with none installed an event costs its site one
   relaxed load and a branch.

   Needs C11 or C++17, or a later standard.

   Each event names its domain and its thread, by the identifier that the
   thread's descriptor carries (zarn_thread_id): identifiers are never
   reused, unlike OS thread ids. The events of one thread come in this
   order:

     started, then ready / resumed / suspended alternating, then exited

   where a thread that starts holding its domain's master lock (a domain's
   first thread, a registered thread) goes on with suspended, and one that
   does not (a created thread) with ready. exited may follow any of the
   three: a thread whose domain stops leaves holding the lock, and a thread
   released in a fork child leaves wherever it was at the fork.

   Events, where they come from, and whether the master lock of the domain
   is held while the callbacks run:

   | Event     | Sent when                                           | Lock held |
   |-----------|-----------------------------------------------------|-----------|
   | started   | a created thread begins, before its first wait for  | no        |
   |           | the lock; a foreign thread registers; a domain's    | yes       |
   |           | first thread is set up                              | yes       |
   | ready     | a thread is about to wait for the lock: leaving a   | no        |
   |           | blocking section, a new thread's first take         |           |
   |           | in a yield handoff                                  | yes       |
   | resumed   | the thread holds the lock again                     | yes       |
   | suspended | the thread gives the lock up, with a cause          | yes       |
   | exited    | the thread's record leaves its domain, with a cause | yes       |
   | stalled   | the thread has held the lock, with others waiting,  | no        |
   |           | without reaching a polling point (stall reports)    |           |

   A registering thread takes domain 0's lock before it has a descriptor,
   and a domain's first thread holds its lock while it builds its own: the
   two are started only once the descriptor is built, and hooks hear of
   nothing they do before, though both may hand the lock over at a polling
   point of that step (to a tick, a signal handler's blocking section). The
   static probes pass there too, with thread -1.

   A yield sends suspended and ready as it hands the lock over, and resumed
   once it has the lock back; a yield that finds nobody waiting by the time
   it has the lock's mutex hands nothing over, and shows as a suspension of
   no length. exited is sent for every thread that was started and leaves
   its domain before the process ends, with its cause: the end of a
   created thread, an unregistration, the stop of the thread's domain (for
   the domain's first thread), or, in the child of a fork, the release of
   a thread that the child does not have. A thread
   whose start failed before its descriptor was built sends neither started
   nor exited, and a created thread that had not yet begun when its creator
   forked sends none in the child: it never started there.

   The end of the process is no event: the threads still in their domains
   then send no exited. Among them is domain 0's first thread, and the
   first thread of whichever domain stops last, since the stop of the last
   running domain takes nothing down. zarn_thread_cleanup sends nothing
   either: it stops the domain's tick thread, and the calling thread goes
   on running, and creating threads, after it. exited is sent with the
   thread's master lock held, on a thread of its domain, while the process
   ends on any thread, of a domain or of none, with the others running.

   stalled (since 1.2.0) is no step of that order: it is sent only with
   stall reports on (ZARN_THREADS_STALL_MS, see README), once per holding
   that has left its tick's request unanswered that long while others
   wait, and names the holder while it holds the lock, between its resumed
   and its next suspended. Its held_ns says how long the holding has
   lasted (at least: counted from the tick's request where its start is
   unknown), waiting how many threads wait for the lock. It is sent by the
   domain's tick thread, after the report on standard error, with no lock
   of the library held and every signal blocked, while the holder may
   still be stalled: a tool may dump stacks of its own, or restart a
   worker, there. A holding that ends as the report is made may send its
   suspended first.

   Stall reports take the holder's native stack on the holder itself, by
   a signal: SIGRTMIN + 5, sent to the holder's kernel thread alone, whose
   handler the library installs at initialization with stall reports on
   (and only then). A program that uses that signal itself must leave
   stall reports off; one that blocks it in a thread gets reports of that
   thread without a stack.

   Callbacks run on a thread of the event's domain, which is not always
   the thread the event names (a fork child's exited events run on the
   forking thread; stalled runs on the tick thread); never on the backup
   thread. A
   callback must return soon and must not run Zarn code, allocate on the
   Zarn heap, enter or leave a blocking section, or take any domain's
   master lock; it cannot add or remove hooks (see below), and an
   unregistration there (zarn_c_thread_unregister) ends the process with a
   fatal error that names it. Several
   callbacks may run at once, on the threads of different domains, and
   those of one hook too. Hooks may be added and removed from any thread
   at any time, while threads of every domain run, except inside a
   delivery on the calling thread; a fork child starts with the hooks its
   parent had. */
#ifndef ZARN_THREAD_EVENTS_H
#define ZARN_THREAD_EVENTS_H

#include <stdint.h>

#include "zarn/config.h"

ZARN_BEGIN_DECLS

#define ZARN_THREAD_EVENTS_EXPORT __attribute__((visibility("default")))

typedef enum {
  ZARN_THREAD_STARTED = 1 << 0,
  ZARN_THREAD_READY = 1 << 1,
  ZARN_THREAD_RESUMED = 1 << 2,
  ZARN_THREAD_SUSPENDED = 1 << 3,
  ZARN_THREAD_EXITED = 1 << 4,
  ZARN_THREAD_STALLED = 1 << 5 /* since 1.2.0 */
} zarn_thread_event_kind;

/* Every kind this header knows. stalled came in 1.2.0: a library before
   it refuses the mask with EINVAL, as it refuses any unknown bit. */
#define ZARN_THREAD_ALL_EVENTS 0x3fu

/* Why a thread gave its master lock up (suspended). */
typedef enum {
  ZARN_SUSPENDED_BLOCKING_SECTION = 1, /* entered a blocking section */
  ZARN_SUSPENDED_TICK = 2,             /* yielded at a tick's request */
  ZARN_SUSPENDED_YIELD = 3,            /* yielded explicitly */
  ZARN_SUSPENDED_END = 4,              /* ended, or unregistered */
  ZARN_SUSPENDED_PROMPT = 5            /* yielded at the request of a thread back from a
                                          blocking section (prompt-return mode) */
} zarn_thread_suspend_cause;

/* Why a thread's record left its domain (exited). */
typedef enum {
  ZARN_EXITED_END = 1,         /* a created thread ended */
  ZARN_EXITED_UNREGISTERED = 2, /* a foreign thread unregistered */
  ZARN_EXITED_DOMAIN_STOP = 3, /* the domain's first thread, as the domain stops */
  ZARN_EXITED_FORK_CHILD = 4   /* released in a fork child, which has no such thread */
} zarn_thread_exit_cause;

/* An event, made by the library and lent to each callback for the call:
   part of the library's ABI. Fields are only ever added at its end, so
   that code compiled against an earlier layout reads the fields it knows
   at the offsets it knows; a program therefore reads events through the
   pointer it is given, and copies only the fields it uses rather than
   relying on the structure's size. time_ns came in 1.1.0 after the four
   fields of the events' first layout, and held_ns and waiting in 1.2.0
   after it, which code written before them reads unchanged. */
typedef struct {
  zarn_thread_event_kind kind;
  int domain_id;
  intnat thread_id; /* the identifier of the thread's descriptor */
  int cause;        /* a zarn_thread_suspend_cause, a zarn_thread_exit_cause, or 0 */
  uint64_t time_ns; /* when it happened: CLOCK_MONOTONIC in nanoseconds, read once per
                       event at its site, so that every hook sees the same time */
  /* Since 1.2.0, for stalled (0 in every other event): how long the stalled
     holding has lasted, at least, and how many threads wait for the lock. */
  uint64_t held_ns;
  uintnat waiting;
} zarn_thread_event;

typedef void (*zarn_thread_event_callback)(const zarn_thread_event *event, void *user);

/* Names an installed hook; never reused. */
typedef uint64_t zarn_thread_event_hook;

/* At most this many hooks are installed at once. */
#define ZARN_THREAD_EVENT_HOOKS_MAX 32

/* Adding and removing hooks. Neither function is async-signal-safe. Both
   wait for the callbacks running on other threads, and so refuse a call
   from inside a delivery on the calling thread, which they would wait for
   for ever: a call from a callback, or from a signal handler that
   interrupts a delivery, returns EDEADLK and changes nothing. Should the
   hooks' lock fail where nothing can be returned (as a delivery takes it,
   or as anyone gives it up), the process ends with a fatal error that
   names the call. */

/* Installs a hook that receives the events whose kinds are in mask. Returns
   0 and stores the hook's name in *hook, or an error number, having
   installed nothing: EINVAL for a mask with no event kind or with unknown
   bits, or a NULL callback or hook; EAGAIN when ZARN_THREAD_EVENT_HOOKS_MAX
   hooks are installed already; EDEADLK inside a delivery; or the error of
   the hooks' lock, when it cannot be taken. */
ZARN_THREAD_EVENTS_EXPORT int zarn_thread_event_hook_add(unsigned mask, zarn_thread_event_callback callback,
                                                         void *user, zarn_thread_event_hook *hook);

/* Removes a hook. Once it returns 0, the hook's callback is running nowhere
   and is never entered again, and its user pointer may be freed. Returns 0,
   or an error number, having removed nothing: EINVAL for a hook that is
   not installed (or was removed already); EDEADLK inside a delivery; or
   the error of the hooks' lock, when it cannot be taken. */
ZARN_THREAD_EVENTS_EXPORT int zarn_thread_event_hook_remove(zarn_thread_event_hook hook);

ZARN_END_DECLS

#endif
