// SPDX-License-Identifier: MIT
// What every test of the runtime and the threads library starts from.
//
// Each test runs in a process of its own (ctest runs one test per process):
// the runtime starts once per process and the library initializes once.
// The test's own thread is domain 0's first thread and runs as Zarn code.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "internals.h"
#include "posix_faults.h"
#include "zarn/domain.h"
#include "zarn/fail.h"
#include "zarn/io.h"
#include "zarn/memory.h"
#include "zarn/testing.h"
#include "zarn/threads.h"
#include "zarn/zarn.hpp"

namespace zarn_test {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

class ThreadsTest : public RuntimeTest {
 protected:
  void SetUp() override;
};

// The message of what body raised (an exception's name when it has no
// message), or "" when it returned.
template <class F>
std::string raised_by(F &&body)
{
  value r = zarn::protect([&] {
    body();
    return Val_unit;
  });
  return Is_exception_result(r) ? zarn::message_of(Extract_exception(r)) : std::string();
}

// Waits until pred holds, as Zarn code: the master lock is given up between
// tests of pred. A wait that outlasts a generous deadline fails the test.
bool wait_until(const std::function<bool()> &pred, const char *what);
// The same for a thread that is outside Zarn code, or no Zarn thread.
bool wait_outside(const std::function<bool()> &pred, const char *what);

// A thread of the calling domain running f as Zarn code; its descriptor.
value spawn(std::function<void()> f);
void join(value descr);
intnat id_of(value descr);

// Threads of the calling domain, their descriptors kept in one heap block
// that is a local root of the scope that made the group.
class thread_group {
 public:
  explicit thread_group(size_t capacity);
  thread_group(const thread_group &) = delete;
  thread_group &operator=(const thread_group &) = delete;
  void spawn(std::function<void()> f);
  void join_all();
  size_t size() const { return size_; }

 private:
  value block_;
  size_t size_ = 0;
  zarn::roots roots_;
};

// The names of the calls a thread made, in order, from the runtime's log;
// a predicate's name is followed by what it answered, as in "name:1".
std::vector<std::string> calls_of(uint32_t thread);

// Starts the calling domain's tick thread by creating and joining a thread,
// and waits until the tick thread runs its loop: it frees its start
// arguments on its own time, which would otherwise blur live-byte counts.
void start_tick_thread();

// The OS threads of the process, and a wait until they are n: a thread
// that has ended for the library may still be leaving the process, and a
// fork at that moment can leave a sanitizer's allocator locked in the
// child, since the sanitizers do not lock it around fork.
// A number field of /proc/self/status, such as "VmRSS:"; -1 if unread.
long proc_status(const char *field);
// Counts are above the process's threads once the runtime started: this
// thread, domain 0's backup thread, and any thread of a sanitizer's own.
long os_threads();
void wait_for_os_threads_above_start(long n);

// Makes a full collection and returns the live bytes outside the heap,
// once the library has dropped what it keeps for the next threads.
intnat live_bytes_after_collection();

// The status of the child pid, as waitpid gives it, waited for in a
// blocking section. A child still running after a generous limit is killed
// and fails the test: a fault in a child fails its test instead of hanging
// the suite.
int wait_for_child(intnat pid);

// A child that hangs shows where: each of its threads' stack, printed by
// gdb where it is installed. For a child about to be killed.
void print_stacks_of(pid_t pid);
// Alternate signal stacks, as the kernel sees them. The calling thread's
// installed one; how many pages of a range are resident, -1 when some are
// not mapped at all; and where a handler of SIGUSR1 that asks for the
// alternate stack runs, for a signal sent to the calling thread.
stack_t installed_signal_stack();
long resident_pages(const void *start, size_t bytes);
const void *where_a_signal_runs();
bool on_stack(const void *address, const stack_t &stack);

} // namespace zarn_test
