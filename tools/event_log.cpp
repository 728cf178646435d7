// SPDX-License-Identifier: MIT
#include "event_log.h"

#include <time.h>

#include <new>

namespace zarn_demo {

// Hands out positions in one growing sequence and maps them onto chunks. add() takes the next
// index, splits it into a chunk number and an offset, and gets the chunk from chunk_for(), which
// installs a missing one on first use. events() walks the same indexes in order, skipping missing
// chunks and unwritten slots. The slots are plain memory, so reading must wait until the writers
// are done.
uint64_t monotonic_ns()
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1'000'000'000u + (uint64_t)t.tv_nsec;
}

event_log::event_log(size_t chunk_events, size_t max_chunks)
    : chunk_events_(chunk_events), max_chunks_(max_chunks), chunks_(new std::atomic<lock_event *>[max_chunks])
{
  for (size_t c = 0; c < max_chunks_; c++)
    chunks_[c].store(c < chunks_up_front ? new lock_event[chunk_events_]() : nullptr, std::memory_order_relaxed);
}

event_log::~event_log()
{
  for (size_t c = 0; c < max_chunks_; c++) delete[] chunks_[c].load(std::memory_order_relaxed);
}

// Value-initialized, so that a slot its writer never reached reads as
// kind 0. Two writers that open the same chunk race with a
// compare-and-swap; the loser frees its own.
lock_event *event_log::chunk_for(size_t c)
{
  lock_event *chunk = chunks_[c].load(std::memory_order_acquire);
  if (chunk != nullptr) return chunk;
  lock_event *fresh = new (std::nothrow) lock_event[chunk_events_]();
  if (fresh == nullptr) return nullptr;
  // A failed exchange loads the winner's pointer into chunk, which is then returned. The strong
  // form matters: a spurious failure would leave chunk null.
  if (chunks_[c].compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) return fresh;
  delete[] fresh;
  return chunk;
}

void event_log::add(const zarn_thread_event &e)
{
  // With chunks of 32768 events, index 70000 falls in chunk 2 at offset 4464.
  size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  size_t c = i / chunk_events_;
  lock_event *chunk = c < max_chunks_ ? chunk_for(c) : nullptr;
  if (chunk == nullptr) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  chunk[i % chunk_events_] = {e.time_ns, e.domain_id, e.kind, e.thread_id, e.cause, e.held_ns, e.waiting};
}

std::vector<lock_event> event_log::events() const
{
  std::vector<lock_event> out;
  size_t claimed = next_.load(std::memory_order_relaxed);
  for (size_t c = 0; c < max_chunks_ && c * chunk_events_ < claimed; c++) {
    const lock_event *chunk = chunks_[c].load(std::memory_order_acquire);
    if (chunk == nullptr) continue;
    for (size_t k = 0; k < chunk_events_ && c * chunk_events_ + k < claimed; k++)
      if (chunk[k].kind != 0) out.push_back(chunk[k]);
  }
  return out;
}

} // namespace zarn_demo
