// SPDX-License-Identifier: MIT
// The call log, what tests read of the runtime's threads, and the table
// through which the testing library reaches every test control.
#include <string.h>

#include "internal.h"
#include "testing_controls.h"

namespace zarn::rt {

// Keeps the log of runtime calls and a single trap that runs a test's function inside a chosen
// call. A call reaches log_slow, which first springs the trap if it is armed for this thread and
// this name, then adds a record if the log is on. Both are shared by the whole process, though a
// trap fires only in the thread that armed it. The test controls are gathered in one constant
// table, which is handed out to a caller that agrees on its size.
recorder<zarn_call_record> &calls = *new recorder<zarn_call_record>;

std::atomic<call_trap *> armed_trap{nullptr};
pthread_mutex_t trap_lock = PTHREAD_MUTEX_INITIALIZER; // guards taking and replacing a trap

// A trap is taken once, by the thread it is for.
void log_slow(const char *what, intnat arg, intnat arg2)
{
  // This load without the lock only spares the mutex when nothing is armed. The pointer is read
  // again under the lock, since another thread may have taken or replaced the trap in between.
  if (armed_trap.load() != nullptr) {
    pthread_mutex_lock(&trap_lock);
    call_trap *t = armed_trap.load();
    bool mine = t != nullptr && t->thread == token() && strcmp(t->what, what) == 0;
    // Disarmed before the function runs, and the function runs after the unlock: it can then make
    // logged calls without setting the same trap off again, or arm a new one through on_next_call,
    // which takes this lock.
    if (mine) armed_trap.store(nullptr);
    pthread_mutex_unlock(&trap_lock);
    if (mine) {
      t->fn(t->data);
      delete t;
    }
  }
  // Comes after the trap, so calls that the trap's function logs stand before the call that set it
  // off.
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
  call_trap *t = new call_trap{what, token(), fn, data};
  pthread_mutex_lock(&trap_lock);
  // One trap exists at a time: arming a second discards one that has not fired, whichever thread
  // it was for. The lock keeps log_slow from reading a trap while it is deleted here.
  delete armed_trap.exchange(t);
  pthread_mutex_unlock(&trap_lock);
}

namespace {

constexpr zarn__testing_controls_table controls = {
    .thread_token = test::thread_token,
    .fail_nth_alloc = test::fail_nth_alloc,
    .fail_every_alloc = test::fail_every_alloc,
    .live_bytes = test::live_bytes,
    .signal_stacks = test::signal_stacks,
    .spare_signal_stacks = test::spare_signal_stacks,
    .signal_stack_system_calls = test::signal_stack_system_calls,
    .collect = test::collect,
    .set_torture = test::set_torture,
    .collections = test::collections,
    .finalizations = test::finalizations,
    .heap_live_words = test::heap_live_words,
    .raise_signal = test::raise_signal,
    .raise_signal_after = test::raise_signal_after,
    .domain_state = test::domain_state,
    .interrupt_requests = test::interrupt_requests,
    .backup_hook_calls = test::backup_hook_calls,
    .interrupt_pending = test::interrupt_pending,
    .backup_thread_token = test::backup_thread_token,
    .log_start = test::log_start,
    .log_stop = test::log_stop,
    .log_size = test::log_size,
    .log_entry = test::log_entry,
    .on_next_call = test::on_next_call,
};

} // namespace

} // namespace zarn::rt

const zarn__testing_controls_table *zarn__testing_controls(size_t table_size)
{
  // With 24 function pointers of 8 bytes the table takes 192 bytes; a caller built with a 25th
  // entry passes 200 and gets NULL.
  return table_size == sizeof zarn::rt::controls ? &zarn::rt::controls : nullptr;
}
