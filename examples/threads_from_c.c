/* SPDX-License-Identifier: MIT */
/* The installed library used from C: the runtime and the threads library
   started, with a failed initialization caught rather than ending the
   process; a thread created from C that leaves its result where the main
   thread finds it, its values kept in local roots; and a foreign thread
   that can run Zarn code only once the main thread hands the master lock
   over. Exits with 1, naming the reason, when initialization fails (for
   example with ZARN_THREADS_TICK_MS=0 in the environment). */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "zarn/domain.h"
#include "zarn/fail.h"
#include "zarn/memory.h"
#include "zarn/threads.h"
#include "zarn/values.h"

static intnat foreign_id = -1;
static int foreign_unregistered;

static void *foreign_thread(void *arg)
{
  (void)arg;
  if (!zarn_c_thread_register()) return NULL;
  zarn_leave_blocking_section();
  foreign_id = Long_val(zarn_thread_id(zarn_thread_self(Val_unit)));
  zarn_enter_blocking_section();
  foreign_unregistered = zarn_c_thread_unregister();
  return NULL;
}

/* Primitives raise when they fail: run as a closure, initialization's
   exception comes back as a result. */
static value initialize(value self, value unit, void *data)
{
  (void)self;
  (void)data;
  return zarn_thread_initialize(unit);
}

/* A created thread's closure is applied to unit, and what it returns is
   dropped: it leaves its result in a global root that the creator reads
   after the join. */
static value result_slot = Val_unit;

static value greet(value self, value unit, void *data)
{
  (void)self;
  (void)unit;
  const char *who = data;
  value text = Val_unit, pair = Val_unit;
  ZARN_ROOTS(roots, &text, &pair);
  text = zarn_alloc_string(who);
  pair = zarn_alloc_3(0, text, Val_int((intnat)strlen(who)), Val_unit);
  zarn_modify_generational_global_root(&result_slot, pair);
  ZARN_ROOTS_END(roots);
  return Val_unit;
}

static int fail(const char *what)
{
  fprintf(stderr, "threads_from_c: %s\n", what);
  return 1;
}

int main(void)
{
  zarn_runtime_start();
  value started = zarn_callback_exn(zarn_alloc_closure(initialize, NULL, NULL, 0), Val_unit);
  if (Is_exception_result(started)) {
    char *why = zarn_format_exception(Extract_exception(started));
    fprintf(stderr, "threads_from_c: cannot start the threads: %s\n", why);
    zarn_stat_free(why);
    return 1;
  }
  if (zarn_thread_id(zarn_thread_self(Val_unit)) != Val_int(0))
    return fail("the main thread's identifier is not 0");

  static char greeting[] = "hello from a thread";
  zarn_register_generational_global_root(&result_slot);
  value thread = zarn_thread_new(zarn_alloc_closure(greet, greeting, NULL, 0));
  if (zarn_thread_join(thread) != Val_unit) return fail("a join returned something other than unit");
  value result = result_slot;
  if (Is_long(result) || strcmp(String_val(Field(result, 0)), greeting) != 0 ||
      Long_val(Field(result, 1)) != (intnat)strlen(greeting))
    return fail("the created thread's result did not arrive");
  zarn_remove_generational_global_root(&result_slot);

  pthread_t foreign;
  zarn_enter_blocking_section();
  int err = pthread_create(&foreign, NULL, foreign_thread, NULL);
  if (err == 0) err = pthread_join(foreign, NULL);
  zarn_leave_blocking_section();
  if (err != 0) return fail(strerror(err));
  if (foreign_id <= 0) return fail("the foreign thread got no identifier of its own");
  if (!foreign_unregistered) return fail("the foreign thread could not unregister");

  /* No more ticks are needed: the tick thread that the first creation
     started is stopped and joined. */
  zarn_thread_cleanup(Val_unit);
  puts("threads_from_c: ok");
  return 0;
}
