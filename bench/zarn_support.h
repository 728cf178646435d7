// SPDX-License-Identifier: MIT
// What the scenarios of the threads library share. Every benchmark runs on
// the process's main thread, which is domain 0's first thread and runs as
// Zarn code: it holds the master lock whenever it is not in a blocking
// section.
#pragma once

#include <pthread.h>

#include <functional>

#include "zarn/domain.h"
#include "zarn/memory.h"
#include "zarn/testing.h"
#include "zarn/threads.h"
#include "zarn/zarn.hpp"

namespace zb {

// A thread of the calling domain running f as Zarn code; its descriptor.
value spawn(std::function<void()> f);

// Waits, as Zarn code, until pred holds; the master lock is given up
// between two looks at pred.
void wait_until(const std::function<bool()> &pred);

// Makes sure the calling domain's tick thread runs: it starts with the
// first thread creation and runs until zarn_thread_cleanup.
void start_tick_thread();

// Where threads wait, outside Zarn code, until the benchmark lets them go.
class gate {
 public:
  gate();
  ~gate();
  gate(const gate &) = delete;
  gate &operator=(const gate &) = delete;
  // In a blocking section: waits until the gate opens.
  void pass();
  void open();

 private:
  pthread_mutex_t m_;
  pthread_cond_t c_;
  bool open_ = false;
};

// Values kept in one heap block that is a local root of the scope that
// made it, so that collections keep and move them.
class rooted_array {
 public:
  explicit rooted_array(size_t capacity);
  rooted_array(const rooted_array &) = delete;
  rooted_array &operator=(const rooted_array &) = delete;
  void push(value v);
  value at(size_t i) const { return Field(block_, i); }
  size_t size() const { return size_; }
  // Joins every thread whose descriptor is in the array.
  void join_threads() const;

 private:
  value block_;
  size_t size_ = 0;
  zarn::roots roots_;
};

} // namespace zb
