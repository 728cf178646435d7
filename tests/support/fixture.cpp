// SPDX-License-Identifier: MIT
#include "fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>

namespace zarn_test {
namespace {

long threads_at_start = 0;
constexpr auto deadline = std::chrono::seconds(120);

void nap()
{
  struct timespec t = {0, 200 * 1000};
  nanosleep(&t, nullptr);
}

} // namespace

void RuntimeTest::SetUp()
{
  zarn_runtime_start();
  threads_at_start = os_threads();
}

void ThreadsTest::SetUp()
{
  RuntimeTest::SetUp();
  ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
}

bool wait_until(const std::function<bool()> &pred, const char *what)
{
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "timed out waiting until " << what;
      return false;
    }
    zarn_enter_blocking_section();
    nap();
    zarn_leave_blocking_section();
  }
  return true;
}

bool wait_outside(const std::function<bool()> &pred, const char *what)
{
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "timed out waiting until " << what;
      return false;
    }
    nap();
  }
  return true;
}

value spawn(std::function<void()> f)
{
  return zarn_thread_new(zarn::closure([f = std::move(f)](value) {
    f();
    return Val_unit;
  }));
}

void join(value descr) { zarn_thread_join(descr); }

intnat id_of(value descr) { return Long_val(zarn_thread_id(descr)); }

std::vector<std::string> calls_of(uint32_t thread)
{
  std::vector<std::string> names;
  for (size_t i = 0, n = zarn_test_log_size(); i < n; i++) {
    zarn_call_record r = zarn_test_log_entry(i);
    if (r.thread != thread) continue;
    std::string name = r.what;
    // Predicates are shown with what they answered.
    if (name == "zarn_bt_is_in_blocking_section" || name == "zarn_check_pending_signals")
      name += ":" + std::to_string(r.arg);
    names.push_back(name);
  }
  return names;
}

void start_tick_thread()
{
  join(spawn([] {}));
  uintnat ticks = zarn_test_interrupt_requests(zarn_state->id);
  wait_until([&] { return zarn_test_interrupt_requests(zarn_state->id) > ticks; }, "the tick thread ticks");
}

long proc_status(const char *field)
{
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long n = -1;
  size_t len = strlen(field);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, field, len) == 0) {
      n = strtol(line + len, nullptr, 10);
      break;
    }
  fclose(f);
  return n;
}

long os_threads() { return proc_status("Threads:"); }

void wait_for_os_threads_above_start(long n)
{
  wait_until([n] { return os_threads() == threads_at_start + n; }, "ended threads leave the process");
}

intnat live_bytes_after_collection()
{
  zarn_test_collect();
  return zarn_test_live_bytes();
}

} // namespace zarn_test
