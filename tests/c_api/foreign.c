/* SPDX-License-Identifier: MIT */
/* Foreign C code: a thread of its own that registers with the runtime,
   runs Zarn code and unregisters. Compiled as C, against the public
   headers and the shared libraries. */
#include <pthread.h>
#include <string.h>

#include "foreign.h"
#include "zarn/domain.h"
#include "zarn/fail.h"
#include "zarn/io.h"
#include "zarn/memory.h"
#include "zarn/roots.h"
#include "zarn/testing.h"
#include "zarn/thread_stats.h"
#include "zarn/threads.h"
#include "zarn/trace.h"
#include "zarn/values.h"

static void *foreign_thread(void *arg)
{
  struct foreign_result *r = arg;
  r->registered = zarn_c_thread_register();
  if (r->registered != 1) return NULL;
  zarn_leave_blocking_section();
  value self = zarn_thread_self(Val_unit);
  r->id = Long_val(zarn_thread_id(self));
  r->start_closure_is_unit = Field(self, 1) == Val_unit;
  value s = zarn_alloc_string("from C");
  r->string_ok = strcmp(String_val(s), "from C") == 0 && zarn_string_length(s) == 6;
  zarn_enter_blocking_section();
  zarn_thread_lock_stats own = {.size = sizeof own};
  zarn_domain_lock_stats domain = {.size = sizeof domain};
  r->own_stats_rc = zarn_thread_self_lock_stats(&own);
  r->domain_stats_rc = zarn_thread_domain_lock_stats(0, &domain);
  r->own_holdings = (unsigned long)own.holdings;
  r->domain_holdings = (unsigned long)domain.holdings;
  r->unregistered = zarn_c_thread_unregister();
  return NULL;
}

int run_foreign_thread(struct foreign_result *r)
{
  pthread_t t;
  memset(r, 0, sizeof *r);
  r->id = -1;
  if (pthread_create(&t, NULL, foreign_thread, r) != 0) return -1;
  zarn_enter_blocking_section();
  pthread_join(t, NULL);
  zarn_leave_blocking_section();
  return 0;
}
