// SPDX-License-Identifier: MIT
// The runtime's test controls as one table, shared by libzarnrt, which
// fills it, and the testing library libzarnrt_testing, the one library
// that exports the controls (zarn/testing.h). The table's function is the
// only name libzarnrt exports for them, in its private version node: no
// part of its interface, used only by a testing library of the same build.
#ifndef ZARN_RUNTIME_TESTING_CONTROLS_H
#define ZARN_RUNTIME_TESTING_CONTROLS_H

#include "zarn/testing.h"

// One entry per control, named as the control without its zarn_test_
// prefix; each does what zarn/testing.h says of the control.
struct zarn__testing_controls_table {
  uint32_t (*thread_token)(void);
  void (*fail_nth_alloc)(zarn_alloc_kind kind, uintnat nth);
  void (*fail_every_alloc)(zarn_alloc_kind kind, int on);
  intnat (*live_bytes)(void);
  uintnat (*signal_stacks)(void);
  uintnat (*spare_signal_stacks)(void);
  uintnat (*signal_stack_system_calls)(void);
  void (*collect)(void);
  void (*set_torture)(int on);
  uintnat (*collections)(void);
  uintnat (*finalizations)(void);
  uintnat (*heap_live_words)(void);
  void (*raise_signal)(int domain_id, void (*handler)(void *), void *data);
  void (*raise_signal_after)(int domain_id, uintnat polls, void (*handler)(void *), void *data);
  zarn_domain_state *(*domain_state)(int domain_id);
  uintnat (*interrupt_requests)(int domain_id);
  uintnat (*backup_hook_calls)(int domain_id);
  int (*interrupt_pending)(int domain_id);
  uint32_t (*backup_thread_token)(int domain_id);
  void (*log_start)(void);
  void (*log_stop)(void);
  size_t (*log_size)(void);
  zarn_call_record (*log_entry)(size_t i);
  void (*on_next_call)(const char *what, void (*fn)(void *), void *data);
};

// The runtime's table, or NULL when table_size is not its size: the
// caller was built from other sources than the runtime.
extern "C" ZARN_EXPORT const zarn__testing_controls_table *zarn__testing_controls(size_t table_size);

#endif
