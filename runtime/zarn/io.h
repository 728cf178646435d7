/* SPDX-License-Identifier: MIT */
/* Channels, and the fork that keeps them usable in the child.
   Needs C11 or C++17, or a later standard. */
#ifndef ZARN_IO_H
#define ZARN_IO_H

#include <pthread.h>
#include "config.h"
#include "values.h"

ZARN_BEGIN_DECLS

struct channel {
  pthread_mutex_t mutex;
  struct channel *next;
  struct channel *prev;
  intnat bytes_written;
};

/* The open channels, newest first; changed only by a thread holding its
   domain's lock. */
extern ZARN_EXPORT struct channel *zarn_all_opened_channels;

ZARN_EXPORT struct channel *zarn_open_channel(void);
ZARN_EXPORT void zarn_close_channel(struct channel *ch);
ZARN_EXPORT void zarn_channel_lock(struct channel *ch);
ZARN_EXPORT void zarn_channel_unlock(struct channel *ch);
ZARN_EXPORT void zarn_plat_mutex_reinit(pthread_mutex_t *m);

/* Forks the process; only one domain may run. In the child, on the forking
   thread, the installed zarn_atfork_hook runs before this returns 0. */
ZARN_EXPORT intnat zarn_fork(void);
extern ZARN_EXPORT void (*zarn_atfork_hook)(void);
/* Waits (in a blocking section) for a child; returns its wait status. */
ZARN_EXPORT int zarn_waitpid(intnat pid);

ZARN_END_DECLS

#endif
