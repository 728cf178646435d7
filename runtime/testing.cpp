// SPDX-License-Identifier: MIT
// The test controls of zarn/testing.h, exported under their own names by
// the testing build of the runtime, which alone compiles this file; the
// call log and the traps that only they use.
#include <string.h>

#include "internal.h"

// Implements two test facilities and gives the runtime's test controls their exported names. A
// call passed to log_slow is first matched against the single armed trap, whose function runs if
// it fits, and is then added to the call log if logging is on. The exported functions at the end
// hand their arguments unchanged to the test functions, which share the one log and the one trap
// across threads.
static_assert(zarn::rt::controls, "the test controls belong to the testing build of the runtime alone");

namespace zarn::rt {

// Allocated with new and not deleted here, so its destructor does not run at exit and a thread
// still running then can use the log.
recorder<zarn_call_record> &calls = *new recorder<zarn_call_record>;

// Null while no trap is armed; at most one is armed at a time, for the whole process.
std::atomic<call_trap *> armed_trap{nullptr};
pthread_mutex_t trap_lock = PTHREAD_MUTEX_INITIALIZER; // guards taking and replacing a trap

// A trap is taken once, by the thread it is for.
void log_slow(const char *what, intnat arg, intnat arg2)
{
  // This first load spares calls the mutex while nothing is armed. The pointer is read again under
  // the lock because another thread may have taken or replaced the trap in between.
  if (armed_trap.load() != nullptr) {
    pthread_mutex_lock(&trap_lock);
    call_trap *t = armed_trap.load();
    // Both thread and name must match: a trap armed by the thread with token 3 stays armed when
    // thread 5 makes the same call.
    bool mine = t != nullptr && t->thread == token() && strcmp(t->what, what) == 0;
    if (mine) armed_trap.store(nullptr);
    pthread_mutex_unlock(&trap_lock);
    if (mine) {
      // Runs after the trap is cleared and the mutex released, so fn may arm a new trap or reach
      // log_slow again without deadlocking or firing this one twice.
      t->fn(t->data);
      delete t;
    }
  }
  // Comes after the trap, so calls that fn logs precede the call that triggered it.
  if (calls.on()) calls.add({what, token(), arg, arg2});
}

uint32_t test::thread_token() { return token(); }
void test::log_start() { calls.start(); }
void test::log_stop() { calls.stop(); }
size_t test::log_size() { return calls.size(); }
zarn_call_record test::log_entry(size_t i) { return calls.at(i); }

void test::on_next_call(const char *what, void (*fn)(void *), void *data)
{
  if (!checks) fatalf("zarn_test_on_next_call needs the runtime's checks (ZARN_RUNTIME_CHECKS)");
  // The token is the arming thread's own, so a trap cannot be set for another thread.
  call_trap *t = new call_trap{what, token(), fn, data};
  pthread_mutex_lock(&trap_lock);
  // Arming again replaces a trap that has not fired, without running it. Holding the lock keeps
  // log_slow from comparing against the old trap while it is freed.
  delete armed_trap.exchange(t);
  pthread_mutex_unlock(&trap_lock);
}

} // namespace zarn::rt

using namespace zarn::rt;

uint32_t zarn_thread_token(void) { return test::thread_token(); }
void zarn_test_fail_nth_alloc(zarn_alloc_kind kind, uintnat nth) { test::fail_nth_alloc(kind, nth); }
void zarn_test_fail_every_alloc(zarn_alloc_kind kind, int on) { test::fail_every_alloc(kind, on); }
intnat zarn_test_live_bytes(void) { return test::live_bytes(); }
uintnat zarn_test_signal_stacks(void) { return test::signal_stacks(); }
uintnat zarn_test_spare_signal_stacks(void) { return test::spare_signal_stacks(); }
uintnat zarn_test_signal_stack_system_calls(void) { return test::signal_stack_system_calls(); }
void zarn_test_collect(void) { test::collect(); }
void zarn_test_set_torture(int on) { test::set_torture(on); }
uintnat zarn_test_collections(void) { return test::collections(); }
uintnat zarn_test_finalizations(void) { return test::finalizations(); }
uintnat zarn_test_heap_live_words(void) { return test::heap_live_words(); }

void zarn_test_raise_signal(int domain_id, void (*handler)(void *), void *data)
{
  test::raise_signal(domain_id, handler, data);
}

void zarn_test_raise_signal_after(int domain_id, uintnat polls, void (*handler)(void *), void *data)
{
  test::raise_signal_after(domain_id, polls, handler, data);
}

zarn_domain_state *zarn_test_domain_state(int domain_id) { return test::domain_state(domain_id); }
uintnat zarn_test_interrupt_requests(int domain_id) { return test::interrupt_requests(domain_id); }
uintnat zarn_test_backup_hook_calls(int domain_id) { return test::backup_hook_calls(domain_id); }
int zarn_test_interrupt_pending(int domain_id) { return test::interrupt_pending(domain_id); }
uint32_t zarn_test_backup_thread_token(int domain_id) { return test::backup_thread_token(domain_id); }
void zarn_test_log_start(void) { test::log_start(); }
void zarn_test_log_stop(void) { test::log_stop(); }
size_t zarn_test_log_size(void) { return test::log_size(); }
zarn_call_record zarn_test_log_entry(size_t i) { return test::log_entry(i); }

// The trap keeps the pointer what, not a copy of the text, so the string must stay valid until the
// trap fires or is replaced.
void zarn_test_on_next_call(const char *what, void (*fn)(void *), void *data) { test::on_next_call(what, fn, data); }
