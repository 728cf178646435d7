// SPDX-License-Identifier: MIT
// The tick thread of a domain: how it starts, what it asks, how it stops.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "fixture.h"

using namespace zarn_test;

namespace {

using Tick = ThreadsTest;

bool same_mask(const sigset_t &a, const sigset_t &b)
{
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

sigset_t current_mask()
{
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return now;
}

TEST_F(Tick, TheTickThreadBlocksEverySignalAndTheCreatorKeepsItsMask)
{
  sigset_t mine;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR1);
  pthread_sigmask(SIG_SETMASK, &mine, nullptr);
  zarn_test_log_start();
  ASSERT_EQ(zt::create_tick_thread(), 0);
  EXPECT_TRUE(same_mask(current_mask(), mine));
  // The tick thread binds itself to the domain first thing.
  auto tick_bound = [&](zarn_call_record *found) {
    for (size_t i = 0, n = zarn_test_log_size(); i < n; i++) {
      *found = zarn_test_log_entry(i);
      if (std::string(found->what) == "zarn_init_domain_self") return true;
    }
    return false;
  };
  zarn_call_record bound{};
  wait_until([&] { return tick_bound(&bound); }, "the tick thread binds itself");
  zarn_test_log_stop();
  EXPECT_NE(bound.thread, zarn_thread_token());
  EXPECT_EQ(bound.arg, 0);
  EXPECT_EQ(bound.arg2, 1) << "the tick thread has a signal unblocked";

  // After a failed creation the creator's mask is the same too.
  zarn_thread_cleanup(Val_unit);
  intnat live = zarn_test_live_bytes();
  pf::fail_nth(pf::thread_create, 1, EAGAIN);
  EXPECT_EQ(zt::create_tick_thread(), EAGAIN);
  EXPECT_TRUE(same_mask(current_mask(), mine));
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(zarn_test_live_bytes(), live);
}

// The tick thread frees its start arguments on its own time: the count of
// live bytes is read once it runs its loop, or it may still hold them.
TEST_F(Tick, ARunningTickThreadIsNotStartedAgain)
{
  start_tick_thread();
  uint64_t created = pf::count(pf::thread_create);
  intnat live = zarn_test_live_bytes();
  EXPECT_EQ(zt::create_tick_thread(), 0);
  EXPECT_EQ(pf::count(pf::thread_create), created);
  EXPECT_EQ(zarn_test_live_bytes(), live);
}

TEST_F(Tick, AStopFlagAlreadySetEndsTheTickThreadWithoutARequest)
{
  zt::set_tick_thread_stop(0, 1);
  ASSERT_EQ(zt::create_tick_thread(), 0);
  EXPECT_EQ(zt::tick_thread_running(0), 1);
  zarn_thread_cleanup(Val_unit);
  EXPECT_EQ(zarn_test_interrupt_requests(0), 0u);
  EXPECT_EQ(zt::tick_thread_stop(0), 0u);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
}

TEST_F(Tick, CleanupWithoutATickThreadDoesNothing)
{
  uint64_t joins = pf::count(pf::thread_join);
  EXPECT_EQ(zarn_thread_cleanup(Val_unit), Val_unit);
  EXPECT_EQ(pf::count(pf::thread_join), joins);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(zt::tick_thread_stop(0), 0u);
}

TEST_F(Tick, CleanupThenACreationStartsAFreshTickThread)
{
  join(spawn([] {}));
  ASSERT_EQ(zt::tick_thread_running(0), 1);
  wait_until([] { return zarn_test_interrupt_requests(0) >= 1; }, "a tick");
  zarn_thread_cleanup(Val_unit);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(zt::tick_thread_stop(0), 0u);
  uintnat requests = zarn_test_interrupt_requests(0);
  uint64_t created = pf::count(pf::thread_create);
  join(spawn([] {}));
  EXPECT_EQ(pf::count(pf::thread_create), created + 2);
  EXPECT_EQ(zt::tick_thread_running(0), 1);
  wait_until([&] { return zarn_test_interrupt_requests(0) > requests; }, "a tick of the new tick thread");
}

TEST_F(Tick, EachDomainTicksOnlyItsOwnAndStopsOnlyItsOwn)
{
  std::atomic<int> step{0};
  value dom = zarn_domain_spawn(zarn::closure([&](value) {
    join(spawn([] {}));
    step = 1;
    wait_until([&] { return step == 2; }, "domain 1 is told to clean up");
    zarn_thread_cleanup(Val_unit);
    step = 3;
    wait_until([&] { return step == 4; }, "domain 1 is told to stop");
    return Val_unit;
  }));
  zarn::roots roots(dom);
  wait_until([&] { return step == 1 && zarn_test_interrupt_requests(1) >= 2; }, "domain 1 ticks");
  EXPECT_EQ(zarn_test_interrupt_requests(0), 0u);
  EXPECT_EQ(zt::tick_thread_running(0), 0);

  join(spawn([] {}));
  wait_until([] { return zarn_test_interrupt_requests(0) >= 1; }, "domain 0 ticks");
  step = 2;
  wait_until([&] { return step == 3; }, "domain 1 cleans up");
  uintnat stopped_at = zarn_test_interrupt_requests(1), ours = zarn_test_interrupt_requests(0);
  wait_until([&] { return zarn_test_interrupt_requests(0) >= ours + 2; }, "domain 0 still ticks");
  EXPECT_EQ(zarn_test_interrupt_requests(1), stopped_at);
  EXPECT_EQ(zt::tick_thread_running(1), 0);
  EXPECT_EQ(zt::tick_thread_running(0), 1);
  step = 4;
  zarn_domain_join(dom);
}

} // namespace

// ---- The tick's schedule, on the test's clock ----

// The library with a tick of the given interval, on the test's clock: the
// tick thread's sleeps end only when the test moves the clock past them,
// or when the library wakes it, as the kernel's would.
class TickSchedule : public RuntimeTest {
 protected:
  static constexpr uint64_t ms = 1000000, us = 1000, start = 1000 * ms;

  void initialize(const char *tick_ms)
  {
    setenv("ZARN_THREADS_TICK_MS", tick_ms, 1);
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
    pf::use_test_clock(start);
    pf::run_futex_waits_to_deadline(true);
  }

  // Returns once the tick thread sleeps until after the test's time with
  // nothing to wake it: it has looked at the clock since it last moved,
  // and at every turn's end published since.
  static void settle()
  {
    wait_outside([] { return pf::futex_asleep_until() > pf::test_clock_ns(); }, "the tick thread sleeps");
  }

  static void advance(uint64_t ns)
  {
    pf::advance_test_clock(ns);
    settle();
  }

  static uintnat ticks() { return zarn_test_interrupt_requests(0); }
  // The tick thread's deadline, in tenths of a millisecond since the start.
  static uint64_t next_tick_x10() { return (pf::futex_asleep_until() - start) * 10 / ms; }
};

// Nobody waits, so the only turns are the tick's own: each tick is due a
// whole interval after the one before, as late as that one came. It broke
// when ticks kept a fixed schedule: after a late wake the next one came
// early, cutting the next thread's turn short, and a wake a whole interval
// late was followed by one at once.
TEST_F(TickSchedule, EachTickIsDueAWholeIntervalAfterTheLastOneHoweverLateThatCame)
{
  initialize("7");
  ASSERT_EQ(zt::create_tick_thread(), 0);
  zarn::blocking_section b;
  settle();
  uintnat n = ticks();
  advance(7 * ms - us);
  EXPECT_EQ(ticks(), n) << "early";
  advance(us);
  EXPECT_EQ(ticks(), n + 1) << "on time";
  // 3 ms late: one tick, and the next a whole interval after it.
  advance(10 * ms);
  EXPECT_EQ(ticks(), n + 2) << "late";
  EXPECT_EQ(next_tick_x10(), 240u);
  advance(7 * ms - us);
  EXPECT_EQ(ticks(), n + 2) << "the interval after a late one";
  advance(us);
  EXPECT_EQ(ticks(), n + 3);
  // Three intervals late: one tick, no burst.
  advance(21 * ms);
  EXPECT_EQ(ticks(), n + 4) << "three intervals late";
  EXPECT_EQ(next_tick_x10(), 520u);
}

// A tick's yield that finds, under the master lock's mutex, that the
// waiter it saw has gone hands nothing over, and begins the same thread's
// next turn all the same: the thread, 3 ms late to the tick due at 10 ms,
// owes 3 ms, and its turn from the yield at 13 ms ends at 20. Were only a
// handoff to begin a turn, the tick thread would never hear of it and
// tick at 23, a whole interval after its request.
TEST_F(TickSchedule, ATickYieldThatFindsNobodyWaitingBeginsTheSameThreadsNextTurn)
{
  initialize("10");
  ASSERT_EQ(zt::create_tick_thread(), 0);
  settle();
  advance(13 * ms);
  ASSERT_EQ(next_tick_x10(), 230u);
  st_masterlock *m = zt::domain_masterlock(0);
  zt::masterlock_set(m, true, true, 1);
  pf::before_next_lock(zt::masterlock_mutex(m), [m] { zt::masterlock_set(m, true, true, 0); });
  zarn_poll();
  EXPECT_EQ(zarn_state->requested_external_interrupt.load(), 0u);
  settle();
  EXPECT_EQ(next_tick_x10(), 200u);
}

// Two threads that poll take turns at the ticks, on the test's clock. The
// test moves the clock and has the threads block, come back, keep the
// lock without polling, or poll again, step by step; at each step it says
// whether a tick comes, who then holds the lock, and until when the tick
// thread sleeps: when the next tick is due. A holds the lock first, B
// waits.
class Turns : public TickSchedule {
 protected:
  enum role { A, B, nobody = -1 };
  enum act {
    nothing,
    blocks,          // enters a blocking section, without polling first
    returns,         // leaves it, and polls once it has the lock
    returns_to_hold, // leaves it, and keeps the lock without polling once it has it
    holds,           // stops polling, keeping the lock
    polls,           // polls again
    // returns, and polls once it has the lock; as it takes the lock, its
    // claim looked for and its turn not yet published, the clock reaches
    // the tick thread's deadline and the tick thread asks again
    returns_asked_as_it_takes_the_lock,
    slow_handoff, // (of no thread) the tick's handoff takes 1 ms of the clock
  };
  struct action {
    role who;
    act what;
  };
  static constexpr action keep{nobody, nothing}, slow{nobody, slow_handoff};
  static constexpr action A_blocks{A, blocks}, B_blocks{B, blocks}, A_returns{A, returns}, B_returns{B, returns},
      A_returns_to_hold{A, returns_to_hold}, A_holds{A, holds}, B_holds{B, holds}, A_polls{A, polls},
      B_returns_asked_as_it_takes_the_lock{B, returns_asked_as_it_takes_the_lock};

  struct step {
    uint64_t to_ms_x10; // the clock's time since the start, in tenths of a millisecond
    bool tick;          // a tick's request comes in the step
    action then;        // what a thread does then, at that time
    role holder;        // who holds the lock after the step
    uint64_t next_tick_ms_x10;
    const char *why;
  };

  // What the test tells a thread, and where the thread is.
  enum order { poll, hold, block };
  enum place { starting, running, holding, in_section, returning };
  struct thread_state {
    std::atomic<int> told{poll}, at{starting};
    std::atomic<uint64_t> laps{0}; // polls begun
    std::atomic<bool> asked_as_it_returns{false};
  };
  thread_state threads_[2];
  std::atomic<int> holder_{-1}; // the thread that has said it holds the lock
  std::atomic<bool> stop_{false};
  int of_role_[2] = {0, 1};

  void body(int me)
  {
    thread_state &t = threads_[me];
    while (!stop_) {
      holder_ = me;
      if (t.told == block) {
        holder_ = -1;
        zarn_enter_blocking_section();
        t.at = in_section;
        wait_outside([&] { return t.told != block || stop_; }, "the thread is told to come back");
        t.at = returning;
        // The domain lock is taken once the master lock is this thread's.
        if (t.asked_as_it_returns) zarn_test_on_next_call("zarn_bt_is_in_blocking_section", ask_again, this);
        zarn_leave_blocking_section();
        continue;
      }
      if (t.told == hold) {
        t.at = holding;
        wait_outside([&] { return t.told != hold || stop_; }, "the thread is told to go on");
        continue;
      }
      t.at = running;
      t.laps++;
      zarn_poll();
    }
  }

  static bool request_pending() { return zarn_state->requested_external_interrupt.load() != 0; }

  static void ask_again(void *)
  {
    uintnat n = ticks();
    wait_outside([] { return pf::futex_asleep_until() != 0; }, "the tick thread sleeps");
    pf::advance_test_clock(pf::futex_asleep_until() - pf::test_clock_ns());
    wait_outside([n] { return ticks() > n; }, "the tick thread asks again");
  }

  bool polls_now(int h) { return h >= 0 && threads_[h].at != holding; }
  // The lock is held by the thread that says so, or by nobody with both
  // threads in blocking sections: a waiter woken to take it is uncounted
  // for a moment before it does.
  bool lock_is_as_told(int h)
  {
    if (h >= 0) return zt::masterlock_busy(zt::domain_masterlock(0));
    for (thread_state &t : threads_)
      if (t.at != in_section) return false;
    return true;
  }

  // Waits until nothing moves unless the clock does: the tick thread
  // sleeps with nothing to wake it; the lock is held as the threads tell;
  // and if its holder polls, nothing is asked of it and it has polled
  // twice since, so that it is not inside a handoff.
  void quiet()
  {
    for (;;) {
      settle();
      uint64_t until = pf::futex_asleep_until();
      int h = holder_;
      if (polls_now(h)) {
        uint64_t laps = threads_[h].laps;
        wait_outside(
            [&] { return holder_ != h || !polls_now(h) || (!request_pending() && threads_[h].laps >= laps + 2); },
            "the holder polls twice");
      }
      if (holder_ == h && pf::futex_asleep_until() == until && lock_is_as_told(h) &&
          !(polls_now(h) && request_pending()))
        return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void act_on(const action &a)
  {
    if (a.who == nobody) return;
    thread_state &t = threads_[of_role_[a.who]];
    st_masterlock *m = zt::domain_masterlock(0);
    switch (a.what) {
    case blocks:
      t.told = block;
      wait_outside([&] { return t.at == in_section; }, "the thread blocks");
      break;
    case returns_asked_as_it_takes_the_lock: t.asked_as_it_returns = true; [[fallthrough]];
    case returns:
    case returns_to_hold:
      t.told = a.what == returns_to_hold ? hold : poll;
      wait_outside(
          [&] {
            return t.at == (a.what == returns_to_hold ? holding : running) ||
                   (t.at == returning && zt::masterlock_waiters(m) >= 1);
          },
          "the thread takes the lock or waits for it");
      break;
    case holds:
      t.told = hold;
      wait_outside([&] { return t.at == holding; }, "the thread holds the lock");
      break;
    case polls:
      t.told = poll;
      wait_outside([&] { return t.at == running; }, "the thread polls");
      break;
    case nothing:
    case slow_handoff: break;
    }
  }

  role role_of(int thread) { return thread < 0 ? nobody : thread == of_role_[A] ? A : B; }

  void run(const char *tick_ms, const std::vector<step> &steps)
  {
    initialize(tick_ms);
    st_masterlock *m = zt::domain_masterlock(0);
    thread_group group(2);
    for (int me = 0; me < 2; me++) group.spawn([this, me] { body(me); });
    zarn_enter_blocking_section();
    wait_outside([&] { return holder_ >= 0 && zt::masterlock_waiters(m) == 1; }, "one thread runs, the other waits");
    quiet();
    of_role_[A] = holder_;
    of_role_[B] = 1 - holder_;
    EXPECT_EQ(next_tick_x10(), 10 * (uint64_t)atol(tick_ms)) << "the first tick, an interval after the start";
    for (const step &st : steps) {
      SCOPED_TRACE(st.why);
      uintnat n = ticks();
      if (st.then.what == slow_handoff)
        pf::before_next_wait(zt::masterlock_cond(m), [] { pf::advance_test_clock(ms); });
      uint64_t to = start + st.to_ms_x10 * ms / 10, now = pf::test_clock_ns();
      if (to < now) {
        ADD_FAILURE() << "a step goes back in time";
        break;
      }
      pf::advance_test_clock(to - now);
      quiet();
      act_on(st.then);
      quiet();
      EXPECT_EQ(ticks(), n + (st.tick ? 1 : 0));
      EXPECT_EQ(role_of(holder_), st.holder);
      EXPECT_EQ(next_tick_x10(), st.next_tick_ms_x10);
      if (HasFailure()) break;
    }
    stop_ = true;
    for (thread_state &t : threads_) t.told = poll;
    pf::advance_test_clock(100 * ms);
    zarn_leave_blocking_section();
    group.join_all();
  }
};

// A tick 3 ms late gives A a turn 3 ms too long: B's turn, which begins
// then, lasts the whole interval all the same, and A's next turn is 3 ms
// shorter. It broke twice: when ticks kept a fixed schedule, which cut B's
// turn short, and when turns were not charged, which left A ahead.
TEST_F(Turns, ALateTickCostsTheThreadThatKeptTheLockNotTheNextOne)
{
  run("10", {{130, true, keep, B, 230, "the tick due at 10 ms comes at 13: B's turn"},
             {200, false, keep, B, 230, "20 ms: where a fixed schedule ticked again"},
             {230, true, keep, A, 300, "23 ms: B's whole interval; A's turn, 3 ms short"},
             {300, true, keep, B, 400, "30 ms: A's short turn is over"},
             {400, true, keep, A, 500, "40 ms: B's whole interval"}});
}

// A debt longer than most of an interval is paid back over several turns,
// each at least a quarter of the interval.
TEST_F(Turns, ADebtLongerThanATurnIsPaidBackOverSeveralTurns)
{
  run("10", {{220, true, keep, B, 320, "12 ms late: A owes 12 ms"},
             {320, true, keep, A, 345, "B's whole interval; A's turn is a quarter of one"},
             {345, true, keep, B, 445, "A has paid 7.5 ms back"},
             {445, true, keep, A, 500, "B's whole interval; A pays back the rest, 4.5 ms"},
             {500, true, keep, B, 600, "A's debt is paid"},
             {600, true, keep, A, 700, "B's whole interval"},
             {700, true, keep, B, 800, "A's whole interval"}});
}

// A tick 140 ms late leaves A owing eight intervals, not fourteen: ten
// turns of a quarter interval and one of half pay it back.
TEST_F(Turns, ADebtIsCappedAtEightIntervals)
{
  std::vector<step> steps = {{1500, true, keep, B, 1600, "140 ms late: A owes 80 ms"}};
  uint64_t t = 1600;
  for (int i = 0; i < 10; i++, t += 125) {
    steps.push_back({t, true, keep, A, t + 25, "A pays 7.5 ms back"});
    steps.push_back({t + 25, true, keep, B, t + 125, "B's whole interval"});
  }
  steps.push_back({t, true, keep, A, t + 50, "A pays the last 5 ms back"});
  steps.push_back({t + 50, true, keep, B, t + 150, "B's whole interval"});
  steps.push_back({t + 150, true, keep, A, t + 250, "A's debt is paid: its whole interval"});
  run("10", steps);
}

// A holder that answers 3 ms late owes the 3 ms, and the next turn counts
// from its yield: B's is whole. It broke when the next turn counted from
// the tick's request: B's turn ended at 20 ms, losing the 3 ms too, and A
// had 20 ms of the first 30 against B's 7.
TEST_F(Turns, ALateAnswerCostsTheThreadThatAnswersNotTheNextOne)
{
  run("10", {{0, false, A_holds, A, 100, "A stops polling"},
             {100, true, keep, A, 200, "the tick at 10 ms: A does not answer yet"},
             {130, false, A_polls, B, 230, "A answers 3 ms late: B's turn counts from its yield"},
             {230, true, keep, A, 300, "B's whole interval; A's turn is 3 ms short"},
             {300, true, keep, B, 400, "A's short turn is over"},
             {400, true, keep, A, 500, "B's whole interval"}});
}

// A holder that does not answer is asked again at every interval, and owes
// from its turn's end all the same: A, asked at 10, 20 and 30 ms, answers
// at 35 and owes 25 ms. It broke when each request made again moved the
// turn's end to its own due time: A owed 5 ms.
TEST_F(Turns, AHolderAskedAgainOwesFromItsTurnsEnd)
{
  run("10", {{0, false, A_holds, A, 100, "A stops polling"},
             {100, true, keep, A, 200, "the tick at 10 ms: A does not answer"},
             {200, true, keep, A, 300, "asked again at 20 ms"},
             {300, true, keep, A, 400, "and at 30 ms"},
             {350, false, A_polls, B, 450, "A answers at 35 ms, 25 ms past its turn's end"},
             {450, true, keep, A, 475, "B's whole interval; A pays 7.5 ms back"},
             {475, true, keep, B, 575, "B's whole interval"},
             {575, true, keep, A, 600, "A pays 7.5 ms more"},
             {600, true, keep, B, 700, "B's whole interval"},
             {700, true, keep, A, 725, "and 7.5 more"},
             {725, true, keep, B, 825, "B's whole interval"},
             {825, true, keep, A, 900, "and the last 2.5"},
             {900, true, keep, B, 1000, "B's whole interval"},
             {1000, true, keep, A, 1100, "A's debt is paid: its whole interval"}});
}

// With both threads in blocking sections, the tick at 10 ms is asked of
// nobody and its request waits. A takes the lock at 19 ms and claims it:
// A's turn begins then, the tick thread sleeps until its end, and A, which
// never held the lock in between, owes nothing. It broke when the request
// waited for A's first polling point: A yielded to B at once, was charged
// 9 ms of idle time, and had turns of 2.5 and 8.5 ms, while B's turn,
// counted from the request, lasted 1 ms.
TEST_F(Turns, ATickAskedOfNobodyIsClaimedByTheNextHoldingAsItsOwnTurn)
{
  run("10", {{0, false, A_blocks, B, 100, "A blocks: B takes the lock, in the same turn"},
             {0, false, B_blocks, nobody, 100, "B blocks: nobody holds the lock"},
             {100, true, keep, nobody, 200, "the tick at 10 ms finds the lock free: its request waits"},
             {190, false, A_returns_to_hold, A, 290, "A takes the lock at 19 ms, and claims the request"},
             {190, false, B_returns, A, 290, "B comes back, and waits"},
             {190, false, A_polls, A, 290, "A polls: nothing is asked of it"},
             {290, true, keep, B, 390, "A's whole interval"},
             {390, true, keep, A, 490, "B's whole interval; A owes nothing: its whole interval"}});
}

// A holding that blocks before it answers leaves its request to the next
// one, which claims it as it takes the lock: B's turn begins at 12 ms, and
// A's at 45 as it takes the lock back inside its yield. It broke when the
// next holding took the request over: its turn was the one that had ended,
// and the tick thread, never told of the new one, ticked an interval after
// its request. A holding owes nothing for the time it kept the lock past
// its turn's end before it blocked: a blocking section reads no clock to
// charge it by.
TEST_F(Turns, ATickNotAnsweredBeforeABlockingSectionIsClaimedByTheNextHolding)
{
  run("10", {{0, false, A_holds, A, 100, "A stops polling"},
             {100, true, keep, A, 200, "the tick at 10 ms: A does not answer"},
             {120, false, A_blocks, B, 220, "A blocks at 12 ms: B takes the lock, and claims the request"},
             {150, false, A_returns, B, 220, "A comes back, and waits"},
             {220, true, keep, A, 320, "B's whole interval"},
             {320, true, keep, B, 420, "A's whole interval; A waits in its yield"},
             {320, false, B_holds, B, 420, "B stops polling"},
             {420, true, keep, B, 520, "the tick at 42 ms: B does not answer"},
             {450, false, B_blocks, A, 550, "B blocks at 45 ms: A takes the lock back in its yield, and claims it"},
             {460, false, B_returns, A, 550, "B comes back, and waits"},
             {550, true, keep, B, 650, "A's whole interval"}});
}

// A answers 3 ms late, and as B takes the lock, before B's turn is
// published, the clock reaches 20 ms and the tick thread asks again: it
// looked at the turn's end before B's turn had one, and asked for the turn
// A has just ended. B's turn counts from A's yield at 13, and B does not
// answer that request. It broke when any request consumed made its
// consumer yield: B gave the lock back at once.
TEST_F(Turns, ARequestForATurnThatHasEndedIsAnsweredByNobody)
{
  run("10", {{0, false, A_blocks, B, 100, "A blocks: B takes the lock, in the same turn"},
             {0, false, B_blocks, nobody, 100, "B blocks too"},
             {0, false, A_returns, A, 100, "A comes back, and takes the lock"},
             {0, false, B_returns_asked_as_it_takes_the_lock, A, 100, "B comes back, and waits"},
             {0, false, A_holds, A, 100, "A stops polling"},
             {100, true, keep, A, 200, "the tick at 10 ms: A does not answer yet"},
             {130, true, A_polls, B, 230, "A answers at 13 ms; B takes the lock as the tick thread asks again"},
             {230, true, keep, A, 300, "B's whole interval; A's turn, 3 ms short"},
             {300, true, keep, B, 400, "A's short turn"}});
}

// The clock moves while the lock changes hands at a tick: B's turn counts
// from A's yield, at 10 ms, not from when B took the lock, at 11.
TEST_F(Turns, ATurnCountsFromTheYieldThoughTheHandoffTakesTime)
{
  run("10", {{100, true, slow, B, 200, "the tick at 10 ms, whose handoff lasts until 11"},
             {200, true, keep, A, 300, "B's whole interval"}});
}

// Stopping the tick thread wakes it from its sleep, instead of waiting it
// out: with a tick of a second, a cleanup held the master lock, and so
// its domain, for up to that second. The sleep that ends is one a wake
// ended, neither timed out nor interrupted.
TEST_F(Tick, CleanupWakesTheTickThreadRatherThanWaitOutItsSleep)
{
  setenv("ZARN_THREADS_TICK_MS", "1000", 1);
  zarn_thread_cleanup(Val_unit);
  ASSERT_EQ(zt::create_tick_thread(), 0);
  {
    zarn::blocking_section b;
    wait_outside([] { return pf::futex_timed_waits() > 0; }, "the tick thread sleeps");
  }
  uint64_t wakes = pf::wakes();
  zarn_thread_cleanup(Val_unit);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(pf::wakes(), wakes + 1);
}
