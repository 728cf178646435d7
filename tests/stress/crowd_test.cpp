// SPDX-License-Identifier: MIT
// Dozens of threads come back from blocking sections together, round after
// round, in prompt-return mode, beside threads that never block. Each
// returning thread checks, as it takes the lock, that it is the domain's
// only holder and that the lock's queue and books agree; the CPU-bound
// threads must get the lock in every round.
#include <condition_variable>
#include <mutex>

#include "fixture.h"

using namespace zarn_test;

namespace {

constexpr int crowd_size = 48;
constexpr int cpu_bound = 2;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int rounds = 60;
#else
constexpr int rounds = 300;
#endif

st_masterlock *lock0() { return zt::domain_masterlock(0); }

// Where the crowd waits, outside Zarn code, for the round to begin.
struct barrier {
  std::mutex m;
  std::condition_variable cv;
  int round = 0;
  void wait_past(int r)
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return round > r; });
  }
  void open_round()
  {
    std::lock_guard<std::mutex> l(m);
    round++;
    cv.notify_all();
  }
};

struct shared {
  barrier gate;
  std::atomic<int> holders{0}, back{0}, parked{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> cpu_turns{0};
  std::atomic<const char *> broken{nullptr};
};

void check_as_holder(shared &s)
{
  if (s.holders.fetch_add(1) != 0) s.broken = "two threads held the lock at once";
  zt::masterlock_view v = zt::masterlock_read(lock0());
  if (!v.busy) s.broken = "the holder's lock reads free";
  if (!v.queue_whole || (uintnat)v.prompt_waiters != v.prompt_count) s.broken = "the prompt queue and its count differ";
  if ((uintnat)v.prompt_waiters > v.waiters) s.broken = "more prompt waiters queue than threads wait";
  if (v.window_left > v.prompt_count) s.broken = "a window has more grants left than waiters";
  if (v.spinners > v.waiters - v.prompt_count) s.broken = "more yielders spin than wait";
  if (v.awake_beyond_front != 0) s.broken = "a waiter behind the queue's awake front is awake";
  if (v.offered) s.broken = "the lock is offered to a spinner while a thread holds it";
  s.holders.fetch_sub(1);
}

void returning_thread(shared &s)
{
  for (int r = 0; r < rounds && s.broken == nullptr; r++) {
    zarn_enter_blocking_section();
    s.parked++;
    s.gate.wait_past(r);
    zarn_leave_blocking_section();
    check_as_holder(s);
    // A few polling points and an allocation: a holding that a head may ask.
    for (int i = 0; i < r % 4; i++) zarn_poll();
    (void)zarn_alloc_small(2, 0);
    check_as_holder(s);
    if (r % 5 == 0) {
      zarn_thread_yield(Val_unit);
      check_as_holder(s);
    }
    s.back++;
  }
}

class Crowd : public RuntimeTest {};

TEST_F(Crowd, DozensOfThreadsReturnTogetherRoundAfterRound)
{
  setenv("ZARN_THREADS_PROMPT_RETURN", "1", 1);
  setenv("ZARN_THREADS_MIN_SLICE_US", "100", 1);
  ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  shared s;
  thread_group group(crowd_size + cpu_bound);
  for (int i = 0; i < cpu_bound; i++)
    group.spawn([&] {
      while (!s.stop) {
        zarn_poll();
        s.cpu_turns++;
      }
    });
  for (int i = 0; i < crowd_size; i++) group.spawn([&] { returning_thread(s); });
  for (int r = 0; r < rounds && s.broken == nullptr; r++) {
    wait_until([&] { return s.parked.load() == crowd_size * (r + 1) || s.broken != nullptr; }, "the crowd parks");
    uint64_t turns = s.cpu_turns;
    s.gate.open_round();
    wait_until([&] { return s.back.load() == crowd_size * (r + 1) || s.broken != nullptr; }, "the crowd is back");
    wait_until([&] { return s.cpu_turns > turns || s.broken != nullptr; }, "the CPU-bound threads run");
  }
  s.stop = true;
  s.gate.open_round();
  group.join_all();
  EXPECT_EQ(s.broken.load(), nullptr) << s.broken.load();
}

} // namespace
