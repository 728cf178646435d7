// SPDX-License-Identifier: MIT
// The library's thread events (zarn/thread_events.h) as a hook receives
// them, each with the time the library stamped it with at its site: the
// monotonic clock, the clock of the runtime's trace too.
//
// add() is made to be called from the hook's callback, which the library
// runs on any thread of any domain, several at once, often while the
// caller holds its domain's master lock: it takes no lock, and allocates
// only when it opens a chunk (the first ones are allocated up front), with
// the C++ allocator, never on the Zarn heap. Each event claims a slot with
// one fetch-and-add; slots live in chunks that are never moved, so a
// writer never waits for another. An event past the last chunk, or whose
// chunk could not be allocated, is counted as lost.
//
// events() and lost() are read once every writer is done: for a hook,
// once zarn_thread_event_hook_remove has returned, which no callback
// outlives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zarn/thread_events.h"

namespace zarn_demo {

struct lock_event {
  uint64_t time_ns; // CLOCK_MONOTONIC
  int domain;
  zarn_thread_event_kind kind; // 0 in a slot that was never written
  intnat thread;               // the thread's identifier
  int cause;
  uint64_t held_ns; // a stall's: how long the holding has lasted, and
  uint64_t waiting; // how many threads wait for the lock
};

// The time of the monotonic clock, the clock of the events' stamps.
uint64_t monotonic_ns();

class event_log {
 public:
  static constexpr size_t default_chunk_events = size_t{1} << 15;
  static constexpr size_t default_max_chunks = 2048; // 64 Mi events, 2 GiB at most
  static constexpr size_t chunks_up_front = 2;

  explicit event_log(size_t chunk_events = default_chunk_events, size_t max_chunks = default_max_chunks);
  ~event_log();
  event_log(const event_log &) = delete;
  event_log &operator=(const event_log &) = delete;

  void add(const zarn_thread_event &e);

  // In the order the slots were claimed: the events of one thread in the
  // order it sent them.
  std::vector<lock_event> events() const;
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  lock_event *chunk_for(size_t c);

  const size_t chunk_events_;
  const size_t max_chunks_;
  std::unique_ptr<std::atomic<lock_event *>[]> chunks_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> lost_{0};
};

} // namespace zarn_demo
