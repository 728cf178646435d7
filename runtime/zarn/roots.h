/* SPDX-License-Identifier: MIT */
/* Root scanning. A collection stops every domain and, for each, calls the
   root-scanning hook with an action to apply to every root it knows of;
   the action may store the moved value back through the slot's address.
   The hook is called for a domain only while that domain's lock is held.
   Needs C11 or C++17, or a later standard. */
#ifndef ZARN_ROOTS_H
#define ZARN_ROOTS_H

#include "config.h"
#include "domain.h"
#include "values.h"

ZARN_BEGIN_DECLS

typedef void (*scanning_action)(void *fdata, value v, volatile value *slot);

typedef enum {
  SCANNING_ONLY_YOUNG_VALUES = 1,
  SCANNING_ONLY_RECENT_FRAMES = 2
} scanning_action_flags;

typedef void (*scan_roots_hook)(scanning_action action, scanning_action_flags fflags,
                                void *fdata, zarn_domain_state *domain_state);

extern ZARN_EXPORT ZARN_ATOMIC(scan_roots_hook) zarn_scan_roots_hook;

/* Applies the action to every slot of the local-root blocks, of the stack
   and of the register-save areas given; any of them may be NULL. */
ZARN_EXPORT void zarn_do_local_roots(scanning_action action, scanning_action_flags fflags,
                                     void *fdata, struct zarn__roots_block *local_roots,
                                     struct stack_info *stack, value *gc_regs);

ZARN_END_DECLS

#endif
