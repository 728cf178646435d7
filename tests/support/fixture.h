// SPDX-License-Identifier: MIT
// What every test of the runtime and the threads library starts from.
//
// Each test runs in a process of its own (ctest runs one test per process):
// the runtime starts once per process and the library initializes once.
// The test's own thread is domain 0's first thread and runs as Zarn code.
#pragma once

#include <gtest/gtest.h>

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

// Makes a full collection and returns the live bytes outside the heap.
intnat live_bytes_after_collection();

} // namespace zarn_test
