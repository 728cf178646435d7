// The call log, and what tests read of the runtime's threads.
#include <vector>

#include "internal.h"

namespace zarn::rt {

std::atomic<bool> log_on{false};

namespace {
struct call_log {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::vector<zarn_call_record> records;
};
call_log &calls = *new call_log;
} // namespace

void log_slow(const char *what, intnat arg, intnat arg2)
{
  pthread_mutex_lock(&calls.lock);
  if (log_on.load(std::memory_order_relaxed)) calls.records.push_back({what, token(), arg, arg2});
  pthread_mutex_unlock(&calls.lock);
}

void log_prepare_fork() { pthread_mutex_lock(&calls.lock); }

void log_after_fork(bool child)
{
  if (child) pthread_mutex_init(&calls.lock, nullptr);
  else pthread_mutex_unlock(&calls.lock);
}

} // namespace zarn::rt

using namespace zarn::rt;

uint32_t zarn_thread_token(void) { return token(); }

void zarn_test_log_start(void)
{
  pthread_mutex_lock(&calls.lock);
  calls.records.clear();
  log_on.store(true);
  pthread_mutex_unlock(&calls.lock);
}

void zarn_test_log_stop(void)
{
  pthread_mutex_lock(&calls.lock);
  log_on.store(false);
  pthread_mutex_unlock(&calls.lock);
}

size_t zarn_test_log_size(void)
{
  pthread_mutex_lock(&calls.lock);
  size_t n = calls.records.size();
  pthread_mutex_unlock(&calls.lock);
  return n;
}

zarn_call_record zarn_test_log_entry(size_t i)
{
  pthread_mutex_lock(&calls.lock);
  zarn_call_record r = i < calls.records.size() ? calls.records[i] : zarn_call_record{nullptr, 0, 0, 0};
  pthread_mutex_unlock(&calls.lock);
  return r;
}
