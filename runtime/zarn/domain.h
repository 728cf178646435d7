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
} zarn_domain_state;

/* Initial-exec: read on every runtime call and every thread switch, so it
   must not cost a call into the dynamic linker. The runtime is loaded with
   the program, never opened later. */
extern ZARN_EXPORT __thread zarn_domain_state *zarn_state __attribute__((tls_model("initial-exec")));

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

/* Hooks. Each is read by a thread that holds its domain's lock. */
extern ZARN_EXPORT void (*zarn_enter_blocking_section_hook)(void);
extern ZARN_EXPORT void (*zarn_leave_blocking_section_hook)(void);
extern ZARN_EXPORT void (*zarn_domain_external_interrupt_hook)(void);
extern ZARN_EXPORT void (*zarn_domain_initialize_hook)(void);
extern ZARN_EXPORT void (*zarn_domain_stop_hook)(void);

ZARN_END_DECLS

#endif
