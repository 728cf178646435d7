/* SPDX-License-Identifier: MIT */
/* Domains: the runtime's parallel execution contexts.

   Each domain has a state record, a domain lock and a backup thread. The
   thread that holds the domain lock may run Zarn code and touch the heap.
   While the domain is outside Zarn code (every thread of it in a blocking
   section), its backup thread takes the domain lock whenever the domain is
   interrupted, to answer collections and external interrupts on its behalf.

   zarn_state is the calling OS thread's domain; it is NULL until the thread
   starts the runtime, is started as a domain, or binds itself with
   zarn_init_domain_self.
   Needs C11 or C++17, or a later standard. */
#ifndef ZARN_DOMAIN_H
#define ZARN_DOMAIN_H

#include "config.h"
#include "values.h"

ZARN_BEGIN_DECLS

struct stack_info;
struct c_stack_link;
struct zarn_exception_context;
struct zarn_domain_internal;
typedef void *backtrace_slot;

/* A domain's state, made by the runtime alone. Part of the ABI: the
   threads library saves and loads the slice's fields, and the inline fast
   paths below read and write the last four, so a program compiled against
   these headers depends on where each field is. Fields are only ever
   added at the end. */
typedef struct zarn_domain_state {
  int id;
  int backtrace_active;
  atomic_uintnat requested_external_interrupt;

  /* The slice of the state that belongs to the thread running Zarn code. */
  struct stack_info *current_stack;
  struct c_stack_link *c_stack;
  value *gc_regs;
  value *gc_regs_buckets;
  void *exn_handler;
  struct zarn__roots_block *local_roots;
  intnat backtrace_pos;
  backtrace_slot *backtrace_buffer;
  value backtrace_last_exn; /* a generational global root */
  intnat trap_sp_off;
  intnat trap_barrier_off;
  struct zarn_exception_context *external_raise;

  struct zarn_domain_internal *internal;

  /* The runtime's own, which only the inline fast paths below read or
     write outside the runtime. */
  ZARN_ATOMIC(uint32_t) domain_lock; /* 0 when free, else the holder's token
                                        shifted left by one, with bit 0 set
                                        once another thread has waited */
  ZARN_ATOMIC(int) bt_msg;           /* what the backup thread is told */
  ZARN_ATOMIC(int) action_pending;
  ZARN_ATOMIC(int) signals_pending;
} zarn_domain_state;

/* What the backup thread is told of its domain (bt_msg). */
enum {
  ZARN_BT_IN_ZARN = 0,            /* a thread of the domain runs Zarn code, or is about to */
  ZARN_BT_IN_BLOCKING_SECTION = 1, /* every thread of the domain is outside Zarn code */
  ZARN_BT_TERMINATE = 2           /* the domain is retiring */
};

/* Initial-exec: read on every runtime call and every thread switch, so it
   must not cost a call into the dynamic linker. The runtime is loaded with
   the program, never opened later. */
extern ZARN_EXPORT __thread zarn_domain_state *zarn_state __attribute__((tls_model("initial-exec")));
/* A small number naming the calling OS thread, as the domain lock records
   its holder; 0 until the thread's first call that needs it. */
extern ZARN_EXPORT __thread uint32_t zarn_thread_token_tls __attribute__((tls_model("initial-exec")));

/* Part of the ABI, as an exported variable: fields are only ever added at
   the end. */
struct zarn_params {
  uintnat max_domains;      /* settable before zarn_runtime_start */
  uintnat init_stack_wsize; /* slots of a new Zarn stack */
  uintnat init_heap_wsize;  /* words of the first heap space */
};
extern ZARN_EXPORT struct zarn_params zarn_params;

extern ZARN_EXPORT ZARN_ATOMIC(intnat) zarn_num_domains_running;
extern ZARN_EXPORT int zarn_debugger_in_use;

/* Starts the runtime on the calling thread, as domain 0, holding its domain
   lock and running Zarn code. Once per process. */
ZARN_EXPORT void zarn_runtime_start(void);

/* Spawns a domain that runs the closure applied to unit on an OS thread of
   its own, and returns its handle. Raises when max_domains already run. */
ZARN_EXPORT value zarn_domain_spawn(value closure);
/* Waits (in a blocking section) until the domain has stopped; returns the
   closure's result, or raises what the closure raised. */
ZARN_EXPORT value zarn_domain_join(value handle);
ZARN_EXPORT int zarn_domain_handle_id(value handle);

ZARN_EXPORT void zarn_init_domain_self(int domain_id);

ZARN_EXPORT void zarn_acquire_domain_lock(void);
ZARN_EXPORT void zarn_release_domain_lock(void);
ZARN_EXPORT void zarn_reset_domain_lock(void);
/* Non-zero when the calling thread holds its domain's lock. */
ZARN_EXPORT int zarn_domain_lock_held(void);

ZARN_EXPORT int zarn_bt_is_in_blocking_section(void);
ZARN_EXPORT void zarn_bt_enter_zarn(void);
ZARN_EXPORT void zarn_bt_exit_zarn(void);
ZARN_EXPORT int zarn_bt_is_self(void);

/* A thread's one transition into or out of Zarn code, as one call. Taking:
   if the backup thread believes the domain outside Zarn code, tell it
   otherwise; then take the domain lock. Giving up: unless other threads
   wait to take it next, and unless the backup thread already believes so,
   tell it the domain leaves Zarn code; then give the domain lock up. */
ZARN_EXPORT void zarn_bt_acquire_domain_lock(void);
ZARN_EXPORT void zarn_bt_release_domain_lock(int others_waiting);
/* The domain lock's slow paths, for the inline fast paths: wait until the
   calling thread holds it; wake a thread that waits for it. */
ZARN_EXPORT void zarn_domain_lock_wait(zarn_domain_state *state);
ZARN_EXPORT void zarn_domain_lock_wake(zarn_domain_state *state);

/* The calling thread's domain handles an interrupt soon: at a polling point
   of the thread running Zarn code, or on its backup thread. */
ZARN_EXPORT void zarn_interrupt_self(void);
/* A polling point of Zarn code. */
ZARN_EXPORT void zarn_poll(void);

ZARN_EXPORT void zarn_enter_blocking_section(void);
ZARN_EXPORT void zarn_enter_blocking_section_no_pending(void);
ZARN_EXPORT void zarn_leave_blocking_section(void);

ZARN_EXPORT void zarn_process_pending_actions(void);
ZARN_EXPORT int zarn_check_pending_signals(void);
ZARN_EXPORT void zarn_set_action_pending(zarn_domain_state *state);

/* Inline fast paths of the calls above. With ZARN_RUNTIME_CHECKS each is
   the checked call itself; without, the common case is done here and only
   a contended lock or a pending action calls into the runtime. */
#if ZARN_RUNTIME_CHECKS
static inline void zarn_acquire_domain_lock_fast(void) { zarn_acquire_domain_lock(); }
static inline void zarn_release_domain_lock_fast(void) { zarn_release_domain_lock(); }
static inline void zarn_bt_acquire_domain_lock_fast(void) { zarn_bt_acquire_domain_lock(); }
static inline void zarn_bt_release_domain_lock_fast(int others_waiting)
{
  zarn_bt_release_domain_lock(others_waiting);
}
static inline void zarn_process_pending_actions_fast(void) { zarn_process_pending_actions(); }
#else
static inline void zarn_acquire_domain_lock_fast(void)
{
  zarn_domain_state *s = zarn_state;
  uint32_t me = zarn_thread_token_tls, free_word = 0;
  if (__builtin_expect(me == 0 || !ZARN_CAS_ACQUIRE(&s->domain_lock, &free_word, me << 1), 0))
    zarn_domain_lock_wait(s);
}
static inline void zarn_release_domain_lock_fast(void)
{
  zarn_domain_state *s = zarn_state;
  if (__builtin_expect(ZARN_EXCHANGE_RELEASE(&s->domain_lock, 0) & 1, 0)) zarn_domain_lock_wake(s);
}
static inline void zarn_bt_acquire_domain_lock_fast(void)
{
  zarn_domain_state *s = zarn_state;
  if (ZARN_LOAD_RELAXED(&s->bt_msg) == ZARN_BT_IN_BLOCKING_SECTION) ZARN_STORE_RELEASE(&s->bt_msg, ZARN_BT_IN_ZARN);
  zarn_acquire_domain_lock_fast();
}
static inline void zarn_bt_release_domain_lock_fast(int others_waiting)
{
  zarn_domain_state *s = zarn_state;
  if (!others_waiting && ZARN_LOAD_RELAXED(&s->bt_msg) != ZARN_BT_IN_BLOCKING_SECTION)
    ZARN_STORE_RELEASE(&s->bt_msg, ZARN_BT_IN_BLOCKING_SECTION);
  zarn_release_domain_lock_fast();
}
static inline void zarn_process_pending_actions_fast(void)
{
  zarn_domain_state *s = zarn_state;
  if (__builtin_expect(ZARN_LOAD_RELAXED(&s->action_pending) | ZARN_LOAD_RELAXED(&s->signals_pending), 0))
    zarn_process_pending_actions();
}
#endif

/* Hooks. Each is read by a thread that holds its domain's lock. */
extern ZARN_EXPORT void (*zarn_enter_blocking_section_hook)(void);
extern ZARN_EXPORT void (*zarn_leave_blocking_section_hook)(void);
extern ZARN_EXPORT void (*zarn_domain_external_interrupt_hook)(void);
extern ZARN_EXPORT void (*zarn_domain_initialize_hook)(void);
extern ZARN_EXPORT void (*zarn_domain_stop_hook)(void);

ZARN_END_DECLS

#endif
