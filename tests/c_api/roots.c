/* SPDX-License-Identifier: MIT */
/* Local roots kept by C code with the macros of zarn/values.h, compiled as
   C against the public headers. */
#include <string.h>

#include "roots.h"
#include "zarn/domain.h"
#include "zarn/fail.h"
#include "zarn/memory.h"
#include "zarn/testing.h"
#include "zarn/values.h"

static const char kept_text[] = "kept in C";

int c_roots_survive_collections(void)
{
  value text = Val_unit, holder = Val_unit;
  ZARN_ROOTS(roots, &text, &holder);
  text = zarn_alloc_string(kept_text);
  holder = zarn_alloc_3(0, text, Val_unit, Val_unit);
  zarn_test_collect();
  zarn_test_collect();
  int ok = Field(holder, 0) == text && strcmp(String_val(text), kept_text) == 0;
  ZARN_ROOTS_END(roots);
  return ok;
}

/* The allocation fails, so ZARN_ROOTS_END is never reached. */
static value allocate_and_fail(value self, value arg, void *data)
{
  (void)self;
  (void)data;
  value kept = arg;
  ZARN_ROOTS(roots, &kept);
  zarn_test_fail_nth_alloc(ZARN_ALLOC_HEAP, 1);
  kept = zarn_alloc_string(kept_text);
  ZARN_ROOTS_END(roots);
  return kept;
}

int c_roots_are_unregistered_by_a_raise(void)
{
  struct zarn__roots_block *before = zarn_state->local_roots;
  value raised = zarn_callback_exn(zarn_alloc_closure(allocate_and_fail, NULL, NULL, 0), Val_unit);
  return Is_exception_result(raised) && zarn_state->local_roots == before;
}
