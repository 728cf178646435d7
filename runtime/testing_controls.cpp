// SPDX-License-Identifier: MIT
// The testing library: the controls of zarn/testing.h, each handed on to
// the runtime's own through the table that libzarnrt gives a library of
// its build.
#include "testing_controls.h"

#include "zarn/fail.h"

namespace {

// Forwards each exported test control to the runtime's implementation through a table of function
// pointers. The first control called fetches the table and checks that both libraries agree on its
// size; later calls reuse the pointer. No state but that pointer is kept here, and each control
// runs on its caller's thread, which matters for those that depend on the thread's token.
const zarn__testing_controls_table &controls()
{
  // A function-local static is initialized once even when several threads make their first call
  // together, so no explicit setup call is needed.
  static const zarn__testing_controls_table *const table = [] {
    const zarn__testing_controls_table *t = zarn__testing_controls(sizeof(zarn__testing_controls_table));
    // Stops before any entry is used: with another layout, a call through the table could land in
    // the wrong function.
    if (t == nullptr) zarn_fatal_error("libzarnrt_testing: the libzarnrt loaded is of another build");
    return t;
  }();
  return *table;
}

} // namespace

uint32_t zarn_thread_token(void) { return controls().thread_token(); }
// With nth 3, two checks of this kind pass and the third fails, after which the countdown rests at
// 0, unarmed. Storing 0 disarms it early.
void zarn_test_fail_nth_alloc(zarn_alloc_kind kind, uintnat nth) { controls().fail_nth_alloc(kind, nth); }
// While on, this takes precedence over the countdown, which does not advance until it is turned
// off.
void zarn_test_fail_every_alloc(zarn_alloc_kind kind, int on) { controls().fail_every_alloc(kind, on); }
// Signal stacks count while a thread holds them, but not once they are spare.
intnat zarn_test_live_bytes(void) { return controls().live_bytes(); }
uintnat zarn_test_signal_stacks(void) { return controls().signal_stacks(); }
uintnat zarn_test_spare_signal_stacks(void) { return controls().spare_signal_stacks(); }
uintnat zarn_test_signal_stack_system_calls(void) { return controls().signal_stack_system_calls(); }
void zarn_test_collect(void) { controls().collect(); }
void zarn_test_set_torture(int on) { controls().set_torture(on); }
uintnat zarn_test_collections(void) { return controls().collections(); }
uintnat zarn_test_finalizations(void) { return controls().finalizations(); }
uintnat zarn_test_heap_live_words(void) { return controls().heap_live_words(); }

void zarn_test_raise_signal(int domain_id, void (*handler)(void *), void *data)
{
  controls().raise_signal(domain_id, handler, data);
}

void zarn_test_raise_signal_after(int domain_id, uintnat polls, void (*handler)(void *), void *data)
{
  controls().raise_signal_after(domain_id, polls, handler, data);
}

zarn_domain_state *zarn_test_domain_state(int domain_id) { return controls().domain_state(domain_id); }
uintnat zarn_test_interrupt_requests(int domain_id) { return controls().interrupt_requests(domain_id); }
uintnat zarn_test_backup_hook_calls(int domain_id) { return controls().backup_hook_calls(domain_id); }
int zarn_test_interrupt_pending(int domain_id) { return controls().interrupt_pending(domain_id); }
uint32_t zarn_test_backup_thread_token(int domain_id) { return controls().backup_thread_token(domain_id); }
void zarn_test_log_start(void) { controls().log_start(); }
void zarn_test_log_stop(void) { controls().log_stop(); }
size_t zarn_test_log_size(void) { return controls().log_size(); }
zarn_call_record zarn_test_log_entry(size_t i) { return controls().log_entry(i); }

// The trap is for the calling thread, so this must be called on the thread whose next call is to
// be caught.
void zarn_test_on_next_call(const char *what, void (*fn)(void *), void *data)
{
  controls().on_next_call(what, fn, data);
}
