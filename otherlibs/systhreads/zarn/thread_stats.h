/* SPDX-License-Identifier: MIT */
/* Statistics of the threads library's master locks: how often each
   domain's lock was taken, who waited for it and for how long, why it
   changed hands, and how long it was held while others waited; and the
   same for one thread. A program or a tool reads them while the program
   runs, from any thread, as often as it likes: the figures cost the paths
   they describe nothing but a plain increment per holding, since every
   other figure is written by a thread that waited for the lock, or handed
   it over, and so is on a slow path already.

   Needs C11 or C++17, or a later standard.

   What the figures count, for one domain, since the library was
   initialized (a domain that stops keeps its figures, and a domain that
   starts later with the same id goes on from them; the child of a fork
   goes on from its parent's, see below):

   - holdings: every time a thread of the domain came to hold the domain's
     master lock: its first thread as the domain was set up, then each
     taking of the lock, on the fast path or after a wait: leaving a
     blocking section, a created thread's start, a registration, and a
     yield that handed the lock over and took it back.
   - waits, by kind of waiter (zarn_lock_wait_kind): a wait is a taking of
     the lock that could not be made at once, because the thread found the
     lock held or others waiting for it. It lasts from that moment (for a
     yield, from the moment the yielder gave the lock up) to the moment
     the thread holds the lock. A taking that found the lock free is no
     wait, however long it took; a yield that found nobody waiting hands
     nothing over and is no wait either. Each kind has its count, the sum
     of its lengths, the longest, and a histogram of the lengths.
   - the histogram: bucket i counts the waits whose length in nanoseconds
     n has 2^i <= n < 2^(i+1); bucket 0 also counts the waits of 0 ns, and
     the last bucket, ZARN_LOCK_WAIT_BUCKETS - 1, every wait of 2^39 ns
     (about nine minutes) or more. So the buckets run from 0 ns to over
     nine minutes in steps of two, and the count of waits below 2^i ns is
     the sum of buckets 0 to i - 1: a percentile lies in the bucket i
     where the running sum of the buckets reaches its share of the count,
     and is below 2^(i+1) ns (in the last bucket, at most the longest).
   - handoffs, by the cause that the suspended event of zarn/thread_events.h
     gives (handoffs[ZARN_SUSPENDED_TICK] and so on): a handoff is a
     giving up of the lock that finds other threads waiting for it, which
     one of them takes next, unless a thread that arrives meanwhile takes
     it first (the lock does not queue them fairly). A giving up with
     nobody waiting is no handoff: the domain's lock simply falls free.
     Entries of no cause stay 0.
   - contended_ns: the time the lock was held while at least one other
     thread waited for it, summed: each stretch runs from the moment the
     first waiter found the lock held (or the holding began with waiters
     left) to the giving up.
   - stall_reports: the stall reports made for the domain.

   Not counted: how long the lock was held in all, or free, which would
   need a clock read on every holding's fast path; use the events of
   zarn/thread_events.h for that. The time of a wait still in progress is
   counted once it ends.

   Consistency: each copy is taken whole, as the figures stood at one
   moment, without a lock, so that the counts and sums of one copy agree
   (the buckets of a kind sum to its count, its longest wait is at most its
   total). Figures only grow.

   Threads and signals: zarn_thread_domain_lock_stats and
   zarn_thread_self_lock_stats may be called from any thread, one of a
   domain or of none, inside or outside Zarn code, and from a signal
   handler: they take no lock, allocate nothing and are
   async-signal-safe. A handler that interrupts its own thread while that
   thread changes the figures cannot see them whole, and the call returns
   EAGAIN after a bounded number of tries rather than wait for a change
   that cannot end before the handler returns; other callers meet EAGAIN
   only when a change outlasts every try (a holder preempted in the
   middle of one, at worst). zarn_thread_lock_stats_of is for Zarn code:
   the caller must hold its domain's lock.

   The structures are part of the library's ABI and only ever grow at
   their end. The caller sets size to the size of its structure
   (sizeof as its header gives it) before the call; the library fills as
   much of it as both know: min(size, the library's own size) bytes,
   writes that number back into size, and zeroes whatever lies beyond, up
   to the caller's size. A program built against a later header than the
   library's thus learns from size which fields were filled, and one built
   against an earlier header gets the fields it knows. On an error the
   structure is left as it was.

   The child of a fork: its domain's figures are its parent's up to the
   fork, and go on from there; the threads the child does not have never
   end their waits there, and are not counted, and a stretch of holding
   with waiters that was under way at the fork ends there uncounted. The
   forking thread's own figures go on too. */
#ifndef ZARN_THREAD_STATS_H
#define ZARN_THREAD_STATS_H

#include <stddef.h>
#include <stdint.h>

#include "zarn/config.h"
#include "zarn/thread_events.h"

ZARN_BEGIN_DECLS

#define ZARN_THREAD_STATS_EXPORT __attribute__((visibility("default")))

/* The kinds of waiter, which index zarn_domain_lock_stats.waits. */
typedef enum {
  ZARN_LOCK_WAIT_RETURN = 0,  /* leaving a blocking section */
  ZARN_LOCK_WAIT_YIELD = 1,   /* yielding, to take the lock back */
  ZARN_LOCK_WAIT_START = 2,   /* a created thread, to run for the first time */
  ZARN_LOCK_WAIT_REGISTER = 3 /* a foreign thread, registering */
} zarn_lock_wait_kind;

/* The sizes of the arrays below, fixed for good: a later kind of waiter,
   or cause, would come in fields of its own at the structure's end. */
#define ZARN_LOCK_WAIT_KINDS 4
#define ZARN_LOCK_WAIT_BUCKETS 40
#define ZARN_LOCK_HANDOFF_CAUSES 8

typedef struct {
  uint64_t count;      /* waits of this kind */
  uint64_t total_ns;   /* their lengths, summed */
  uint64_t longest_ns; /* the longest of them; 0 when none */
  uint64_t buckets[ZARN_LOCK_WAIT_BUCKETS];
} zarn_lock_waits;

/* A domain's figures. */
typedef struct {
  size_t size; /* set by the caller; see above */
  uint64_t holdings;
  uint64_t handoffs[ZARN_LOCK_HANDOFF_CAUSES]; /* by zarn_thread_suspend_cause */
  zarn_lock_waits waits[ZARN_LOCK_WAIT_KINDS]; /* by zarn_lock_wait_kind */
  uint64_t contended_ns;
  uint64_t stall_reports;
} zarn_domain_lock_stats;

/* One thread's figures, from its start (or registration) to now, counted
   as the domain's are: a thread's holdings, its waits of every kind, their
   total and the longest. */
typedef struct {
  size_t size; /* set by the caller; see above */
  int domain_id;
  intnat thread_id; /* its descriptor's identifier; -1 while its descriptor is being made */
  uint64_t holdings;
  uint64_t waits;
  uint64_t wait_total_ns;
  uint64_t wait_longest_ns;
} zarn_thread_lock_stats;

/* Copies the figures of the domain with the given id into *stats. Returns
   0, or an error number, having written nothing:
     EINVAL  stats is NULL, stats->size is smaller than the size field, or
             domain_id is negative or not below the runtime's max_domains;
     ESRCH   the library is not initialized, or no domain with that id was
             ever set up;
     EAGAIN  no whole copy could be taken (see above). */
ZARN_THREAD_STATS_EXPORT int zarn_thread_domain_lock_stats(int domain_id, zarn_domain_lock_stats *stats);

/* Copies the calling thread's own figures into *stats: those of a thread
   that the library created, a domain's first thread or a registered
   thread, whether it runs Zarn code now or not. A thread names only
   itself here because its figures live in its record, which is freed as
   the thread ends: only the thread itself knows, without taking any lock,
   that its record is still there. A thread's figures that another thread
   wants are taken by the thread itself (when it ends, say, or from a
   signal handler) or with zarn_thread_lock_stats_of. Returns 0, or an
   error number, having written nothing:
     EINVAL  stats is NULL, or stats->size is smaller than the size field;
     ESRCH   the calling thread is none of the library's: it never
             registered, or has ended or unregistered, or the library is
             not initialized;
     EAGAIN  a signal handler interrupted its own thread changing them. */
ZARN_THREAD_STATS_EXPORT int zarn_thread_self_lock_stats(zarn_thread_lock_stats *stats);

/* Copies into *stats the figures of the thread whose descriptor is descr,
   a thread of the calling domain: for Zarn code that holds its domain's
   lock, which keeps every thread of the domain from ending meanwhile, so
   that a tool may go through all its threads. Returns 0, or an error
   number, having written nothing:
     EINVAL  stats is NULL, stats->size is smaller than the size field, or
             descr is not a thread descriptor;
     EPERM   the caller does not hold its domain's lock;
     ESRCH   the library is not initialized, or the thread is not in the
             calling domain: it has ended, or belongs to another domain. */
ZARN_THREAD_STATS_EXPORT int zarn_thread_lock_stats_of(value descr, zarn_thread_lock_stats *stats);

ZARN_END_DECLS

#endif
