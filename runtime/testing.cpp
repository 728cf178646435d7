// The call log, and what tests read of the runtime's threads.
#include <string.h>

#include "internal.h"

namespace zarn::rt {

recorder<zarn_call_record> &calls = *new recorder<zarn_call_record>;

std::atomic<call_trap *> armed_trap{nullptr};
pthread_mutex_t trap_lock = PTHREAD_MUTEX_INITIALIZER; // guards taking and replacing a trap

// A trap is taken once, by the thread it is for.
void log_slow(const char *what, intnat arg, intnat arg2)
{
  if (armed_trap.load() != nullptr) {
    pthread_mutex_lock(&trap_lock);
    call_trap *t = armed_trap.load();
    bool mine = t != nullptr && t->thread == token() && strcmp(t->what, what) == 0;
    if (mine) armed_trap.store(nullptr);
    pthread_mutex_unlock(&trap_lock);
    if (mine) {
      t->fn(t->data);
      delete t;
    }
  }
  if (calls.on()) calls.add({what, token(), arg, arg2});
}

} // namespace zarn::rt

using namespace zarn::rt;

uint32_t zarn_thread_token(void) { return token(); }
void zarn_test_log_start(void) { calls.start(); }
void zarn_test_log_stop(void) { calls.stop(); }
size_t zarn_test_log_size(void) { return calls.size(); }
zarn_call_record zarn_test_log_entry(size_t i) { return calls.at(i); }

void zarn_test_on_next_call(const char *what, void (*fn)(void *), void *data)
{
  if (!checks) fatalf("zarn_test_on_next_call needs the runtime's checks (ZARN_RUNTIME_CHECKS)");
  call_trap *t = new call_trap{what, token(), fn, data};
  pthread_mutex_lock(&trap_lock);
  delete armed_trap.exchange(t);
  pthread_mutex_unlock(&trap_lock);
}
