/* The installed library used from C: the runtime and the threads library
   started, the main thread's identity, and a foreign thread that can run
   Zarn code only once the main thread hands the master lock over. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "zarn/domain.h"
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

static int fail(const char *what)
{
  fprintf(stderr, "threads_from_c: %s\n", what);
  return 1;
}

int main(void)
{
  zarn_runtime_start();
  zarn_thread_initialize(Val_unit);
  if (zarn_thread_id(zarn_thread_self(Val_unit)) != Val_int(0))
    return fail("the main thread's identifier is not 0");

  pthread_t foreign;
  zarn_enter_blocking_section();
  int err = pthread_create(&foreign, NULL, foreign_thread, NULL);
  if (err == 0) err = pthread_join(foreign, NULL);
  zarn_leave_blocking_section();
  if (err != 0) return fail(strerror(err));
  if (foreign_id <= 0) return fail("the foreign thread got no identifier of its own");
  if (!foreign_unregistered) return fail("the foreign thread could not unregister");

  zarn_thread_cleanup(Val_unit);
  puts("threads_from_c: ok");
  return 0;
}
