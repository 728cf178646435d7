// SPDX-License-Identifier: MIT
#include "fixture.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace zarn_test {
namespace {

// The baseline that wait_for_os_threads_above_start adds its n to. RuntimeTest::SetUp sets it
// last, so a test that skips SetUp would count from 0.
long threads_at_start = 0;
constexpr auto deadline = std::chrono::seconds(120);
constexpr auto child_deadline = std::chrono::seconds(60);

// Pauses 200 microseconds between two polls. A signal may cut it short, which does no harm, as
// each caller tests its condition again.
void nap()
{
  struct timespec t = {0, 200 * 1000};
  nanosleep(&t, nullptr);
}

} // namespace

// Domain 0's backup thread begins inside the sanitizers' thread start,
// which allocates and frees through their allocator: a fork at that moment
// leaves the child's allocator locked, since GCC 12's sanitizers do not lock
// it around fork. Tests fork right away, so they start once it has begun.
void RuntimeTest::SetUp()
{
  zarn_runtime_start();
  wait_outside([] { return zarn_test_backup_thread_token(0) != 0; }, "domain 0's backup thread begins");
  // Counted only after the wait above, so that the backup thread belongs to the baseline.
  threads_at_start = os_threads();
}

void ThreadsTest::SetUp()
{
  RuntimeTest::SetUp();
  // raised_by gives "" for a normal return, so a failure here prints the message of the exception,
  // and the body of the test does not run.
  ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
}

// The condition is tested before the clock, so one that already holds returns true at once without
// giving up the lock. pred itself runs with the master lock held.
bool wait_until(const std::function<bool()> &pred, const char *what)
{
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "timed out waiting until " << what;
      return false;
    }
    // The threads that are to make pred true may need the master lock, so it is given up around
    // the nap and taken back before pred runs again.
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

// Members are built in the order of their declaration, so block_ has its block before roots_ is
// built from it.
thread_group::thread_group(size_t capacity) : block_(zarn_alloc_small(capacity, 0)), roots_(block_)
{
  for (size_t i = 0; i < capacity; i++) zarn_modify(&Field(block_, i), Val_unit);
}

// size_ is the next free field, so the caller may spawn at most capacity threads in one group.
void thread_group::spawn(std::function<void()> f)
{
  // The thread is created before block_ is read for the store, so that the store uses what the
  // root holds after any collection.
  value d = zarn_test::spawn(std::move(f));
  zarn_modify(&Field(block_, size_++), d);
}

void thread_group::join_all()
{
  for (size_t i = 0; i < size_; i++) join(Field(block_, i));
}

intnat id_of(value descr) { return Long_val(zarn_thread_id(descr)); }

std::vector<std::string> calls_of(uint32_t thread)
{
  std::vector<std::string> names;
  // The log's size is read once, so calls recorded during the walk are left out.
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
  // The count is taken after the join and must then grow: from 7 the wait lasts until at least 8,
  // so an earlier tick is not enough.
  uintnat ticks = zarn_test_interrupt_requests(zarn_state->id);
  wait_until([&] { return zarn_test_interrupt_requests(zarn_state->id) > ticks; }, "the tick thread ticks");
}

// field is matched from the start of the line and needs its colon. strtol skips the blanks and
// stops at the unit: "VmRSS:   5120 kB" gives 5120.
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
  // The count must be equal, not just low enough: with 2 threads at the start and n of 1, it waits
  // for exactly 3.
  wait_until([n] { return os_threads() == threads_at_start + n; }, "ended threads leave the process");
}

intnat live_bytes_after_collection()
{
  zarn_test_collect();
  zt::drop_spares();
  return zarn_test_live_bytes();
}

void print_stacks_of(pid_t pid)
{
  char command[160];
  // The shell looks for gdb first, so without it nothing more is printed. An empty standard input
  // keeps gdb from waiting for commands.
  snprintf(command, sizeof command,
           "command -v gdb >/dev/null && gdb -nx -batch -p %d -ex 'thread apply all bt' </dev/null 2>&1",
           (int)pid);
  fprintf(stderr, "the stacks of the child %d:\n", (int)pid);
  (void)fflush(stderr);
  if (system(command) == -1) fprintf(stderr, "cannot run gdb: %s\n", strerror(errno));
}

// Polls with WNOHANG, as a blocking waitpid could not watch the deadline. A result of 0 means the
// child still runs, and EINTR is treated alike. If waitpid fails, the status returned is still 0,
// and only the recorded failure tells it from a clean exit.
int wait_for_child(intnat pid)
{
  auto end = std::chrono::steady_clock::now() + child_deadline;
  int status = 0;
  zarn_enter_blocking_section();
  for (;;) {
    pid_t r = waitpid((pid_t)pid, &status, WNOHANG);
    if (r == (pid_t)pid) break;
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waiting for the child " << pid << ": " << strerror(errno);
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      // gdb needs a live process, so the stacks come before the kill. The waitpid after it blocks
      // until the child is reaped and fills in the status.
      print_stacks_of((pid_t)pid);
      (void)kill((pid_t)pid, SIGKILL);
      (void)waitpid((pid_t)pid, &status, 0);
      ADD_FAILURE() << "the child " << pid << " still ran after " << child_deadline.count() << " s";
      break;
    }
    nap();
  }
  zarn_leave_blocking_section();
  return status;
}

stack_t installed_signal_stack()
{
  stack_t now = {};
  if (sigaltstack(nullptr, &now) != 0) ADD_FAILURE() << "sigaltstack: " << strerror(errno);
  return now;
}

long resident_pages(const void *start, size_t bytes)
{
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  // Rounds up to whole pages, as mincore writes one byte for each: with pages of 4096, 10000 bytes
  // need 3 entries. start must lie on a page boundary.
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(const_cast<void *>(start), bytes, pages.data()) != 0) return -1;
  long resident = 0;
  // Only the lowest bit of each byte tells whether the page is resident.
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

namespace {

thread_local uintptr_t handler_ran_at = 0;

void note_where_the_handler_runs(int)
{
  char here;
  // A local variable lies on the stack the handler runs on, so its address tells which stack that
  // is.
  handler_ran_at = reinterpret_cast<uintptr_t>(&here);
}

} // namespace

// A signal that a thread sends itself is delivered before pthread_kill returns, provided it is not
// blocked, so the old handler can be put back right after. The result is null if the handler did
// not run.
const void *where_a_signal_runs()
{
  struct sigaction on_alternate_stack = {}, previous;
  on_alternate_stack.sa_handler = note_where_the_handler_runs;
  on_alternate_stack.sa_flags = SA_ONSTACK;
  sigemptyset(&on_alternate_stack.sa_mask);
  handler_ran_at = 0;
  if (sigaction(SIGUSR1, &on_alternate_stack, &previous) != 0) ADD_FAILURE() << "sigaction: " << strerror(errno);
  if (pthread_kill(pthread_self(), SIGUSR1) != 0) ADD_FAILURE() << "pthread_kill failed";
  (void)sigaction(SIGUSR1, &previous, nullptr);
  return reinterpret_cast<const void *>(handler_ran_at);
}

// The end is exclusive: a stack at 0x1000 of 0x2000 bytes holds 0x2fff but not 0x3000. A disabled
// stack holds no address.
bool on_stack(const void *address, const stack_t &stack)
{
  const char *a = static_cast<const char *>(address), *base = static_cast<const char *>(stack.ss_sp);
  return (stack.ss_flags & SS_DISABLE) == 0 && a >= base && a < base + stack.ss_size;
}

} // namespace zarn_test
