// SPDX-License-Identifier: MIT
// The settings read at initialization, and prompt-return mode: a thread
// back from a blocking section asks the holder to give the lock up once
// its holding has lasted the minimum slice, and gets it ahead of threads
// waiting in yields.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "zarn/thread_events.h"

using namespace zarn_test;

namespace {

st_masterlock *lock0() { return zt::domain_masterlock(0); }

// The library initialized with these settings in the environment.
class Settings : public RuntimeTest {
 protected:
  void initialize(std::initializer_list<std::pair<const char *, const char *>> vars)
  {
    for (const auto &[name, text] : vars) setenv(name, text, 1);
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  }
};

TEST_F(Settings, AValueThatIsNotAllowedFailsInitializationNamingIt)
{
  struct Case {
    const char *name, *text, *message;
  };
  const Case cases[] = {
      {"ZARN_THREADS_TICK_MS", "abc", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_TICK_MS", "0", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_TICK_MS", "1001", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_TICK_MS", "5ms", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_TICK_MS", "99999999999999999999", "not a whole number of milliseconds from 1 to 1000"},
      {"ZARN_THREADS_PROMPT_RETURN", "2", "not a whole number of (0 for off, 1 for on) from 0 to 1"},
      {"ZARN_THREADS_MIN_SLICE_US", "-5", "not a whole number of microseconds from 0 to 10000000"},
      {"ZARN_THREADS_REUSE", "yes", "not a whole number of (0 for off, 1 for on) from 0 to 1"},
      {"ZARN_THREADS_REUSE_MAX", "0", "not a whole number of threads from 1 to 100000"},
      {"ZARN_THREADS_REUSE_IDLE_MS", "3600001", "not a whole number of milliseconds from 1 to 3600000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    setenv(c.name, c.text, 1);
    EXPECT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }),
              std::string("zarn_thread_initialize: ") + c.name + " is \"" + c.text + "\", " + c.message);
    unsetenv(c.name);
    EXPECT_FALSE(zt::initialized());
    EXPECT_FALSE(zt::table_allocated());
    EXPECT_EQ(zarn_enter_blocking_section_hook, nullptr);
  }
  // Unset or empty: the default.
  initialize({{"ZARN_THREADS_TICK_MS", ""}});
  EXPECT_EQ(zt::tick_interval_msec(), 50);
  EXPECT_FALSE(zt::prompt_mode(0));
  EXPECT_FALSE(zt::reuse_on());
  EXPECT_EQ(zt::reuse_max_parked(), 64);
}

// ---- Prompt-return mode ----

// The library in prompt-return mode with the given minimum slice. Tests
// stop the tick thread once their threads exist (each creation starts it),
// so that only prompt waiters' requests and the threads' own give-ups move
// the lock.
class PromptReturn : public RuntimeTest {
 protected:
  void initialize(const char *min_slice_us)
  {
    setenv("ZARN_THREADS_PROMPT_RETURN", "1", 1);
    setenv("ZARN_THREADS_MIN_SLICE_US", min_slice_us, 1);
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
    ASSERT_TRUE(zt::prompt_mode(0));
  }

  // By the holder: the tick thread stopped and its last request dropped.
  static void stop_ticks()
  {
    zarn_thread_cleanup(Val_unit);
    zarn_state->requested_external_interrupt.store(0);
  }

  // By the holder, keeping the lock: no polling point between looks.
  static void hold_until(const std::function<bool()> &pred, const char *what)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) FAIL() << "timed out holding the lock until " << what;
      sched_yield();
    }
  }

  // By the holder: a prompt waiter has asked, and its interrupt is on the
  // way to the next polling point.
  static void hold_until_asked()
  {
    hold_until([] { return zt::masterlock_asked(lock0()) && zarn_test_interrupt_pending(0); }, "the head asks");
  }

  static void poll_until(const std::function<bool()> &pred, const char *what)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) FAIL() << "timed out polling until " << what;
      zarn_poll();
    }
  }
};

// A thread parked in a blocking section until its gate opens; back, it
// queues for the lock as a prompt waiter if it finds it held.
struct gate {
  std::atomic<bool> parked{false}, open{false};
  std::atomic<pthread_t> os_thread{};
};

std::function<void()> returner(gate &g, std::function<void()> after)
{
  return [&g, after = std::move(after)] {
    g.os_thread = pthread_self();
    zarn_enter_blocking_section();
    g.parked = true;
    wait_outside([&] { return g.open.load(); }, "the gate opens");
    zarn_leave_blocking_section();
    after();
  };
}

void wait_parked(gate *gates, int n)
{
  wait_until(
      [&] {
        for (int i = 0; i < n; i++)
          if (!gates[i].parked) return false;
        return true;
      },
      "every returning thread parks");
}

// The suspensions of each thread, by identifier, as the events tell them.
struct suspensions {
  std::mutex m;
  std::vector<std::pair<intnat, int>> seen; // (thread, cause)
  zarn_thread_event_hook hook = 0;

  suspensions()
  {
    EXPECT_EQ(zarn_thread_event_hook_add(
                  ZARN_THREAD_SUSPENDED,
                  [](const zarn_thread_event *e, void *self) {
                    auto *s = static_cast<suspensions *>(self);
                    std::lock_guard<std::mutex> l(s->m);
                    s->seen.emplace_back(e->thread_id, e->cause);
                  },
                  this, &hook),
              0);
  }
  ~suspensions() { (void)zarn_thread_event_hook_remove(hook); }
  int count(int cause)
  {
    std::lock_guard<std::mutex> l(m);
    return (int)std::count_if(seen.begin(), seen.end(), [&](const auto &p) { return p.second == cause; });
  }
  std::vector<int> causes_of(intnat thread)
  {
    std::lock_guard<std::mutex> l(m);
    std::vector<int> out;
    for (const auto &p : seen)
      if (p.first == thread) out.push_back(p.second);
    return out;
  }
};

// Two or three threads come back together while the main thread holds the
// lock. Each, once it holds, polls until all have held: with no tick
// thread, the only way on is for each later one to ask the holder. It
// broke when a waiter slept without a deadline because the holding had
// been handed over on request: then the others never asked, and the
// holder polled for ever. Every returning thread gets the lock by a yield
// made on request (a yielder that fills in while the next waiter wakes up
// may be asked more than once).
TEST_F(PromptReturn, EveryReturningThreadAsksTheHoldingAheadOfIt)
{
  initialize("0");
  for (int k : {2, 3}) {
    SCOPED_TRACE(k);
    gate gates[3];
    std::atomic<int> held{0};
    suspensions s;
    thread_group group(3);
    for (int i = 0; i < k; i++) group.spawn(returner(gates[i], [&] {
      held++;
      poll_until([&] { return held.load() == k; }, "every returning thread has held the lock");
    }));
    wait_parked(gates, k);
    stop_ticks();
    for (int i = 0; i < k; i++) gates[i].open = true;
    hold_until([&] { return zt::prompt_waiters(lock0()) == k; }, "every returning thread queues");
    poll_until([&] { return held.load() == k; }, "every returning thread has held the lock");
    group.join_all();
    EXPECT_GE(s.count(ZARN_SUSPENDED_PROMPT), k);
  }
}

// Returning threads that, once they hold the lock, give it up at once by a
// blocking section, each counting the futex wakes its own release makes.
struct wakes_by_give_ups {
  std::atomic<int> back{0};             // the threads that have held the lock
  std::atomic<uint64_t> most_by_one{0}; // the most wakes one release made

  void give_up_counting()
  {
    uint64_t before = pf::futex_wakes_by_this_thread();
    zarn_enter_blocking_section();
    uint64_t made = pf::futex_wakes_by_this_thread() - before;
    back++;
    uint64_t most = most_by_one;
    while (made > most && !most_by_one.compare_exchange_weak(most, made)) {}
    zarn_leave_blocking_section();
  }
};

// A crowd comes back while the main thread holds the lock, and each, once
// it holds it, gives it up at once, by a blocking section whose release
// grants the lock to the next waiter queued, or leaves it to the yielder
// spinning for it: that release wakes at most two threads, the waiter
// granted and one behind it, however many queue. Waking the queue at each
// grant, as a broadcast to it did, would wake every waiter still queued.
TEST_F(PromptReturn, AGrantWakesAtMostTwoThreadsHoweverManyQueue)
{
  initialize("0");
  constexpr int crowd = 24;
  gate gates[crowd];
  wakes_by_give_ups wakes;
  thread_group group(crowd);
  for (int i = 0; i < crowd; i++) group.spawn(returner(gates[i], [&] { wakes.give_up_counting(); }));
  wait_parked(gates, crowd);
  stop_ticks();
  for (gate &g : gates) g.open = true;
  hold_until([&] { return zt::prompt_waiters(lock0()) == crowd; }, "the crowd queues");
  poll_until([&] { return wakes.back.load() == crowd; }, "the crowd has held the lock");
  EXPECT_LE(wakes.most_by_one.load(), 2u);
  group.join_all();
}

// Three threads queue one after another while the main thread holds the
// lock; the oldest asks at once. The lock goes to them oldest first.
TEST_F(PromptReturn, TheLockGoesToTheOldestPromptWaiterFirst)
{
  initialize("0");
  gate gates[3];
  std::mutex m;
  std::vector<int> order;
  thread_group group(3);
  for (int i = 0; i < 3; i++) group.spawn(returner(gates[i], [&, i] {
    std::lock_guard<std::mutex> l(m);
    order.push_back(i);
  }));
  wait_parked(gates, 3);
  stop_ticks();
  for (int i = 0; i < 3; i++) {
    gates[i].open = true;
    hold_until([&] { return zt::prompt_waiters(lock0()) == i + 1; }, "the next thread queues");
  }
  poll_until([&] { return order.size() == 3; }, "every thread has held the lock");
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  group.join_all();
}

// Y waits in a yield handoff when R comes back and asks. The main thread's
// yield on that request is named so, and grants the lock to R: it signals
// nobody waiting on the lock's condition, where Y is, so that by the time
// R runs nothing could have woken Y to take the lock first. R finds the
// request gone, and no tick's request either.
TEST_F(PromptReturn, AYieldOnRequestIsNamedSoAndGrantsTheLockToTheAsker)
{
  initialize("0");
  gate g;
  std::atomic<bool> r_asked_after{true};
  std::atomic<uintnat> r_tick_after{1};
  std::atomic<int> first{-1};
  std::atomic<uint64_t> signals_at_r{0};
  thread_group group(2);
  group.spawn(returner(g, [&] {
    signals_at_r = pf::signals_sent(zt::masterlock_cond(lock0()));
    r_asked_after = zt::masterlock_asked(lock0());
    r_tick_after = zarn_state->requested_external_interrupt.load();
    int none = -1;
    first.compare_exchange_strong(none, 0);
  }));
  wait_parked(&g, 1);
  std::atomic<bool> y_waits{false};
  group.spawn([&] {
    y_waits = true;
    zarn_thread_yield(Val_unit);
    int none = -1;
    first.compare_exchange_strong(none, 1);
  });
  // Y takes the lock, yields it back and waits in its handoff.
  hold_until([&] { return zt::masterlock_waiters(lock0()) == 1; }, "Y waits to start");
  zarn_thread_yield(Val_unit);
  hold_until([&] { return y_waits.load() && zt::masterlock_waiters(lock0()) == 1; }, "Y waits in a yield");
  stop_ticks();
  g.open = true;
  hold_until_asked();
  pf::watch_waits(zt::masterlock_cond(lock0()));
  uint64_t signals = pf::signals_sent(zt::masterlock_cond(lock0()));
  suspensions s;
  zarn_poll();
  EXPECT_EQ(s.causes_of(0), (std::vector<int>{ZARN_SUSPENDED_PROMPT}));
  EXPECT_EQ(signals_at_r.load(), signals);
  group.join_all();
  EXPECT_EQ(first.load(), 0);
  EXPECT_FALSE(r_asked_after.load());
  EXPECT_EQ(r_tick_after.load(), 0u);
}

// R asks, and its sleep after asking ends at once, as a spurious wake-up
// does; awake, R waits there until the main thread has yielded on its
// request. It broke when a waiter woken spuriously left the count of
// waiters while it looked again: the holder's interrupt hook took the
// request, found nobody waiting and kept the lock, and nothing asked
// again for that holding.
TEST_F(PromptReturn, ARequestHoldsWhileTheAskingThreadIsAwakeSpuriously)
{
  initialize("0");
  gate g;
  std::atomic<bool> awake{false}, asked_when_awake{false};
  thread_group group(1);
  group.spawn(returner(g, [] {}));
  wait_parked(&g, 1);
  stop_ticks();
  suspensions s;
  pf::wake_spuriously(g.os_thread.load(), [&] {
    asked_when_awake = zt::masterlock_asked(lock0());
    awake = true;
    wait_outside([&] { return s.count(ZARN_SUSPENDED_PROMPT) == 1; }, "the holder yields on R's request");
  });
  g.open = true;
  hold_until([&] { return awake.load(); }, "R wakes spuriously after asking");
  hold_until_asked();
  zarn_poll();
  EXPECT_EQ(s.causes_of(0), (std::vector<int>{ZARN_SUSPENDED_PROMPT}));
  group.join_all();
  EXPECT_TRUE(asked_when_awake.load());
}

// A tick asks for a switch just as a waiter granted the lock takes it. It
// was swallowed when the granted thread cleared the interrupt flag after
// taking the lock, to drop a request the holder had not consumed: the
// prompt request is the lock's own now, and the tick's stays for the next
// polling point, where the granted thread yields to the waiting main
// thread at the tick's request.
TEST_F(PromptReturn, ATicksRequestMadeAsAGrantedThreadTakesTheLockIsKept)
{
  initialize("0");
  gate g;
  std::atomic<uintnat> tick_after{0};
  suspensions s;
  std::atomic<intnat> r_id{-1};
  thread_group group(1);
  group.spawn([&] {
    r_id = Long_val(Thread_ident(zarn_thread_self(Val_unit)));
    zarn_enter_blocking_section();
    g.parked = true;
    wait_outside([&] { return g.open.load(); }, "the gate opens");
    zarn_test_on_next_call(
        "zarn_bt_is_in_blocking_section", [](void *) { zt::ask_for_switch(); }, nullptr);
    zarn_leave_blocking_section();
    tick_after = zarn_state->requested_external_interrupt.load();
    zarn_poll();
  });
  wait_parked(&g, 1);
  stop_ticks();
  g.open = true;
  hold_until_asked();
  zarn_poll();
  group.join_all();
  EXPECT_EQ(tick_after.load(), 1u);
  EXPECT_EQ(s.causes_of(r_id.load()),
            (std::vector<int>{ZARN_SUSPENDED_BLOCKING_SECTION, ZARN_SUSPENDED_TICK, ZARN_SUSPENDED_END}));
}

// With the test's clock, which moves only when the test moves it: R waits
// 1,500 us as head, and asks once, and only once, they have passed.
TEST_F(PromptReturn, TheHeadAsksOnceTheMinimumSliceInMicrosecondsHasPassed)
{
  initialize("1500");
  gate g;
  thread_group group(1);
  group.spawn(returner(g, [] {}));
  wait_parked(&g, 1);
  stop_ticks();
  pf::use_test_clock(1000000000);
  uintnat requests = zarn_test_interrupt_requests(0);
  g.open = true;
  hold_until([&] { return zt::prompt_waiters(lock0()) == 1; }, "R queues");
  pf::advance_test_clock(1499 * 1000);
  // Two more timed waits: R has looked at the clock since it moved.
  uint64_t waits = pf::futex_timed_waits();
  hold_until([&] { return pf::futex_timed_waits() >= waits + 2 || zt::masterlock_asked(lock0()); },
             "R looks at the clock again");
  EXPECT_EQ(zarn_test_interrupt_requests(0), requests);
  EXPECT_FALSE(zt::masterlock_asked(lock0()));
  pf::advance_test_clock(1000);
  hold_until_asked();
  hold_until([&] { return zarn_test_interrupt_requests(0) == requests + 1; }, "R's request arrives");
  zarn_poll();
  group.join_all();
}

// The holder gives the lock up by itself within the minimum slice, on a
// clock that does not move: R is granted the lock and nobody asks.
TEST_F(PromptReturn, AHolderThatReleasesWithinTheMinimumSliceIsNotAsked)
{
  initialize("1000");
  gate g;
  std::atomic<bool> back{false};
  thread_group group(1);
  group.spawn(returner(g, [&] { back = true; }));
  wait_parked(&g, 1);
  stop_ticks();
  pf::use_test_clock(1000000000);
  uintnat requests = zarn_test_interrupt_requests(0);
  g.open = true;
  uint64_t waits = pf::futex_timed_waits();
  hold_until([&] { return pf::futex_timed_waits() > waits; }, "R sleeps as head until its slice passes");
  {
    zarn::blocking_section b;
    wait_outside([&] { return back.load(); }, "R has held the lock");
  }
  group.join_all();
  EXPECT_EQ(zarn_test_interrupt_requests(0), requests);
}

// Every holding may be asked, the first of a new thread and that of a
// registration included: each holds the lock until R, back meanwhile, has
// had it, which with no tick thread takes R's request.
TEST_F(PromptReturn, EveryHoldingIsOneAReturningThreadMayAsk)
{
  initialize("0");
  struct Case {
    const char *name;
    bool registration;
  };
  for (const Case c : {Case{"a new thread's first holding", false}, Case{"a registration's holding", true}}) {
    SCOPED_TRACE(c.name);
    gate g;
    std::atomic<bool> r_back{false}, holds{false};
    suspensions s;
    thread_group group(2);
    group.spawn(returner(g, [&] { r_back = true; }));
    wait_parked(&g, 1);
    auto hold_until_r_is_back = [&] {
      holds = true;
      poll_until([&] { return r_back.load(); }, "R has held the lock");
    };
    std::thread foreign;
    if (c.registration) {
      // The registration would start a tick thread, whose ticks could
      // move the lock too: it finds one said to run.
      stop_ticks();
      zt::set_tick_thread_running(0, 1);
      // At the registration's first polling point, its descriptor's
      // allocation, with the registering thread holding the lock.
      std::function<void()> in_handler = hold_until_r_is_back;
      zarn::blocking_section b;
      foreign = std::thread([&] {
        zarn_test_raise_signal(0, [](void *f) { (*static_cast<std::function<void()> *>(f))(); }, &in_handler);
        EXPECT_EQ(zarn_c_thread_register(), 1);
        EXPECT_EQ(zarn_c_thread_unregister(), 1);
      });
      wait_outside([&] { return holds.load(); }, "the registration holds the lock");
      g.open = true;
      wait_outside([&] { return r_back.load(); }, "R has held the lock");
      foreign.join();
      zt::set_tick_thread_running(0, 0);
    } else {
      group.spawn(hold_until_r_is_back);
      stop_ticks();
      zarn::blocking_section b;
      wait_outside([&] { return holds.load(); }, "the new thread holds the lock");
      g.open = true;
      wait_outside([&] { return r_back.load(); }, "R has held the lock");
    }
    group.join_all();
    // A registering thread has no descriptor yet, and sends no events.
    if (!c.registration) {
      EXPECT_EQ(s.count(ZARN_SUSPENDED_PROMPT), 1);
    }
  }
}

// The child of a fork made while returning threads queue has none: a
// queue left over would grant the lock, at the child's first release, to
// a thread the child does not have, and its next acquire would wait for
// ever.
TEST_F(PromptReturn, AForkChildHasNoPromptWaiters)
{
  initialize("10000000");
  gate gates[2];
  thread_group group(2);
  for (gate &g : gates) group.spawn(returner(g, [] {}));
  wait_parked(gates, 2);
  stop_ticks();
  pf::use_test_clock(1000000000);
  for (gate &g : gates) g.open = true;
  hold_until([&] { return zt::prompt_waiters(lock0()) == 2; }, "both threads queue");
  intnat pid = zarn_fork();
  if (pid == 0) {
    zt::masterlock_view v = zt::masterlock_read(lock0());
    if (v.prompt_waiters != 0 || v.prompt_count != 0 || v.waiters != 0) _exit(1);
    {
      zarn::blocking_section b;
    }
    _exit(0);
  }
  int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  {
    zarn::blocking_section b;
  }
  group.join_all();
}

// A head whose timed wait fails cannot time the holding: the process ends
// naming what failed, instead of spinning on the mutex as it once did.
TEST_F(PromptReturn, AHeadWhoseTimedWaitFailsEndsTheProcessNamingIt)
{
  EXPECT_EXIT(
      {
        initialize("10000000");
        gate g;
        thread_group group(1);
        group.spawn(returner(g, [] {}));
        wait_parked(&g, 1);
        stop_ticks();
        pf::fail_nth(pf::futex_wait, 1, EINVAL);
        g.open = true;
        hold_until([] { return false; }, "the process ends");
      },
      testing::KilledBySignal(SIGABRT),
      "^Fatal error: a prompt waiter's wait for the master lock failed: Invalid argument\n$");
}

// Threads come back from blocking sections all the time, each asking the
// holder to give way once its minimum slice is up, and each holding a
// while: a thread that never blocks still gets the lock, again and again.
TEST_F(PromptReturn, AStreamOfReturningThreadsStarvesNobody)
{
  initialize("100");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> polls{0}, returns{0};
  thread_group group(9);
  group.spawn([&] {
    while (!stop) {
      zarn_poll();
      polls++;
    }
  });
  for (int i = 0; i < 8; i++)
    group.spawn([&] {
      while (!stop) {
        {
          zarn::blocking_section b;
          sched_yield();
        }
        returns++;
        for (int j = 0; j < 100; j++) zarn_poll();
      }
    });
  stop_ticks();
  // Each count must go on growing while the other does.
  for (int round = 0; round < 5; round++) {
    uint64_t p = polls, n = returns;
    wait_until([&] { return polls > p + 1000 && returns > n + 100; }, "both kinds of thread get the lock");
  }
  stop = true;
  group.join_all();
}

// ---- The queue's grants, wakes and windows ----

// Five threads queue and sleep behind the main thread, which gives the
// lock up with a blocking section: the grant to the sleeping head wakes it
// and the one behind it, and nobody else; each later give-up, to a head
// awake or asleep, makes at most two wakes too, and no waiter behind the
// first two is ever found awake. It would let a third through if a
// grant's budget did not count the wake of the head itself.
TEST_F(PromptReturn, AGrantToASleepingHeadWakesItAndOneBehindItWhateverSleepsFurtherBack)
{
  initialize("10000000");
  zt::set_masterlock_awake_max(lock0(), 2);
  constexpr int n = 5;
  gate gates[n];
  wakes_by_give_ups wakes;
  std::atomic<int> awake_behind{0};
  thread_group group(n);
  for (int i = 0; i < n; i++) group.spawn(returner(gates[i], [&] {
    awake_behind += zt::masterlock_read(lock0()).awake_beyond_front;
    wakes.give_up_counting();
  }));
  wait_parked(gates, n);
  stop_ticks();
  for (gate &g : gates) g.open = true;
  hold_until([&] { return zt::masterlock_read(lock0()).asleep_waiters == n; }, "the queue sleeps");
  uint64_t before = pf::futex_wakes_by_this_thread();
  {
    zarn::blocking_section b;
    EXPECT_EQ(pf::futex_wakes_by_this_thread() - before, 2u);
    wait_outside([&] { return wakes.back.load() == n; }, "every thread has held the lock");
  }
  EXPECT_LE(wakes.most_by_one.load(), 2u);
  EXPECT_EQ(awake_behind.load(), 0);
  group.join_all();
}

// Three threads queue; the two behind the head are each woken once, as a
// spurious wake-up does, just as they go to sleep: each finds the lock
// held by the main thread and sleeps again without a deadline, and none
// asks. Only the head times the holding, and asks once its minimum slice
// has passed. A waiter behind the head that timed the holding too would
// have slept with a deadline, and been counted so.
TEST_F(PromptReturn, OnlyTheHeadTimesTheHoldingTheOthersSleepUntimedAndNeverAsk)
{
  initialize("1000");
  gate gates[3];
  std::atomic<int> looked{0};
  std::atomic<uint64_t> timed_by_others{0};
  thread_group group(3);
  for (gate &g : gates) group.spawn(returner(g, [] {}));
  wait_parked(gates, 3);
  stop_ticks();
  pf::use_test_clock(1000000000);
  uintnat requests = zarn_test_interrupt_requests(0);
  gates[0].open = true;
  hold_until([&] { return zt::prompt_waiters(lock0()) == 1; }, "the head queues");
  for (int i = 1; i < 3; i++) {
    pf::wake_spuriously(gates[i].os_thread.load(), [&] {
      timed_by_others += pf::futex_timed_waits_by_this_thread();
      looked++;
    });
    gates[i].open = true;
    hold_until([&] { return looked.load() == i; }, "the waiter behind the head goes to sleep");
  }
  hold_until([&] { return zt::masterlock_read(lock0()).asleep_waiters == 2; }, "both sleep again");
  EXPECT_EQ(timed_by_others.load(), 0u);
  EXPECT_FALSE(zt::masterlock_asked(lock0()));
  EXPECT_EQ(zarn_test_interrupt_requests(0), requests);
  pf::advance_test_clock(1000 * 1000);
  hold_until_asked();
  EXPECT_EQ(zarn_test_interrupt_requests(0), requests + 1);
  zarn_poll();
  group.join_all();
}

// The main thread's release opens a window for R1 and R2, and grants R1
// the lock. R2, now head, times R1's granted holding like any other: on a
// clock that does not move it never asks, and it asks once the minimum
// slice has passed. Asking a granted holding at once, as a window asks the
// holding that opened it, would hand the lock back and forth between
// returning threads with nothing left between.
TEST_F(PromptReturn, AThreadGrantedTheLockInAWindowIsNotAskedBeforeTheMinimumSlice)
{
  initialize("1000");
  gate gates[2];
  std::atomic<bool> asked_early{true}, r1_done{false};
  thread_group group(2);
  group.spawn(returner(gates[0], [&] {
    // R2 looks at the clock twice while R1 holds.
    uint64_t waits = pf::futex_timed_waits();
    hold_until([&] { return pf::futex_timed_waits() >= waits + 2 || zt::masterlock_asked(lock0()); },
               "R2 times R1's holding");
    pf::advance_test_clock(999 * 1000);
    waits = pf::futex_timed_waits();
    hold_until([&] { return pf::futex_timed_waits() >= waits + 2 || zt::masterlock_asked(lock0()); },
               "R2 looks at the clock again");
    asked_early = zt::masterlock_asked(lock0());
    pf::advance_test_clock(1000);
    hold_until_asked();
    r1_done = true;
    zarn_poll();
  }));
  group.spawn(returner(gates[1], [] {}));
  wait_parked(gates, 2);
  stop_ticks();
  pf::use_test_clock(1000000000);
  for (int i = 0; i < 2; i++) {
    gates[i].open = true;
    hold_until([&] { return zt::prompt_waiters(lock0()) == i + 1; }, "the next thread queues");
  }
  {
    zarn::blocking_section b;
    wait_outside([&] { return r1_done.load(); }, "R1 is asked to give way");
  }
  group.join_all();
  EXPECT_FALSE(asked_early.load());
}

// R1 asks, and the main thread's yield on its request opens a window of
// one. R2 comes back while R1 holds, and R1 then gives the lock up: it
// goes back to the main thread, which waited in a yield, before R2 has
// it. A window that opened again for R2 when a granted holding ended,
// with a thread waiting in a yield, would let returning threads that keep
// coming hold the lock among themselves for ever. R2 learns of the main
// thread's new holding, and asks it in turn.
TEST_F(PromptReturn, AThreadWaitingInAYieldHoldsTheLockBetweenTwoWindows)
{
  initialize("0");
  gate gates[2];
  std::mutex m;
  std::vector<std::string> order;
  auto held = [&](const char *who) {
    std::lock_guard<std::mutex> l(m);
    order.push_back(who);
  };
  thread_group group(2);
  group.spawn(returner(gates[0], [&] {
    held("R1");
    gates[1].open = true;
    hold_until([] { return zt::prompt_waiters(lock0()) == 1; }, "R2 queues behind R1's holding");
  }));
  group.spawn(returner(gates[1], [&] { held("R2"); }));
  wait_parked(gates, 2);
  stop_ticks();
  gates[0].open = true;
  hold_until_asked();
  zarn_poll();
  held("main");
  poll_until([&] { return order.size() == 3; }, "R2 has held the lock");
  group.join_all();
  EXPECT_EQ(order, (std::vector<std::string>{"R1", "main", "R2"}));
}

// Y waits in a yield when the main thread yields, by itself or at a tick,
// with R queued: the yield grants R the lock, and, not asked to, the main
// thread does not spin to take it back but waits on the lock's condition,
// behind Y. So Y, which was waiting first, has the lock after R; a yielder
// that spun would take it ahead of Y, and a tick would no longer pass the
// lock among the threads that share it.
TEST_F(PromptReturn, AYieldThatWasNotAskedForGrantsWithoutSpinningAndThoseWaitingGoFirst)
{
  initialize("10000000");
  for (bool tick : {false, true}) {
    SCOPED_TRACE(tick ? "a tick" : "an explicit yield");
    gate g;
    std::mutex m;
    std::vector<std::string> order;
    auto held = [&](const char *who) {
      std::lock_guard<std::mutex> l(m);
      order.push_back(who);
    };
    std::atomic<bool> y_waits{false};
    std::atomic<uint64_t> spinners_seen{1};
    uint64_t waits_before = 0, spins_before = 0;
    thread_group group(2);
    group.spawn(returner(g, [&] {
      held("R");
      hold_until(
          [&] {
            return pf::waits_begun(zt::masterlock_cond(lock0())) > waits_before ||
                   zt::masterlock_read(lock0()).spinners > 0;
          },
          "the main thread waits or spins");
      spinners_seen = zt::masterlock_read(lock0()).spinners + zt::masterlock_read(lock0()).spins - spins_before;
    }));
    wait_parked(&g, 1);
    group.spawn([&] {
      y_waits = true;
      zarn_thread_yield(Val_unit);
      held("Y");
    });
    hold_until([&] { return zt::masterlock_waiters(lock0()) == 1; }, "Y waits to start");
    zarn_thread_yield(Val_unit);
    hold_until([&] { return y_waits.load() && zt::masterlock_waiters(lock0()) == 1; }, "Y waits in a yield");
    stop_ticks();
    g.open = true;
    hold_until([] { return zt::prompt_waiters(lock0()) == 1; }, "R queues");
    pf::watch_waits(zt::masterlock_cond(lock0()));
    waits_before = pf::waits_begun(zt::masterlock_cond(lock0()));
    spins_before = zt::masterlock_read(lock0()).spins;
    if (tick) {
      zarn_state->requested_external_interrupt.store(1);
      zarn_interrupt_self();
      zarn_poll();
    } else {
      zarn_thread_yield(Val_unit);
    }
    held("main");
    group.join_all();
    EXPECT_EQ(spinners_seen.load(), 0u);
    EXPECT_EQ(order, (std::vector<std::string>{"R", "Y", "main"}));
  }
}

// A head whose request was answered by a yield to a thread waiting in a
// yield, and not by a grant, learns of that thread's holding and asks it
// again, whether it was then asleep or spinning: R1 asks the main
// thread's holding, R1 yields on R2's request to the main thread, which
// was asked by R1 and waits for the lock back, and the main thread's
// holding must reach R2 in turn. It hung when a holding taken back by a
// yielder did not poke the head, which had already asked and slept with
// no deadline.
TEST_F(PromptReturn, AHeadWhoseRequestEndsInAnotherThreadsHoldingAsksThatOneToo)
{
  initialize("0");
  gate gates[2];
  std::atomic<bool> r2_back{false};
  thread_group group(2);
  group.spawn(returner(gates[0], [&] {
    gates[1].open = true;
    hold_until_asked();
    poll_until([&] { return r2_back.load(); }, "R2 has held the lock");
  }));
  group.spawn(returner(gates[1], [&] { r2_back = true; }));
  wait_parked(gates, 2);
  stop_ticks();
  gates[0].open = true;
  hold_until_asked();
  poll_until([&] { return r2_back.load(); }, "R2 has held the lock");
  group.join_all();
}

// A fork made by a thread granted the lock in a window, while the main
// thread spins to take the lock back and R2 still waits its turn: the
// child has no window, no spinner and no granted holding, and its
// blocking sections work as in a lock just made. A window left over would
// keep a yielder in the child spinning for a grant to nobody.
TEST_F(PromptReturn, AForkMadeWhileAWindowIsOpenLeavesTheChildWithNone)
{
  initialize("0");
  gate gates[2];
  std::atomic<int> child_status{-1};
  thread_group group(2);
  group.spawn(returner(gates[0], [&] {
    hold_until([] { return zt::masterlock_read(lock0()).spinners == 1; }, "the main thread spins");
    zt::masterlock_view v = zt::masterlock_read(lock0());
    EXPECT_EQ(v.window_left, 1u);
    EXPECT_TRUE(v.granted);
    intnat pid = zarn_fork();
    if (pid == 0) {
      zt::masterlock_view c = zt::masterlock_read(lock0());
      if (c.window_left != 0 || c.spinners != 0 || c.granted || c.prompt_waiters != 0 || c.waiters != 0) _exit(1);
      {
        zarn::blocking_section b;
      }
      _exit(0);
    }
    child_status = wait_for_child(pid);
  }));
  group.spawn(returner(gates[1], [] {}));
  wait_parked(gates, 2);
  stop_ticks();
  pf::use_test_clock(1000000000);
  for (int i = 0; i < 2; i++) {
    gates[i].open = true;
    hold_until([&] { return zt::prompt_waiters(lock0()) == i + 1; }, "the next thread queues");
  }
  hold_until_asked();
  zarn_poll();
  poll_until([&] { return child_status.load() != -1; }, "the child ends");
  group.join_all();
  int status = child_status.load();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// ---- Spinning ----

// Three threads queue and ask, one after another, with no minimum slice:
// the main thread yields on each request and may spin to take the lock
// back, and the waiters near their grants may spin for them. Where the
// process may use one CPU none of them spins at all, and every handoff
// still happens; the same run with more CPUs spins, which shows the run
// gives spinning its chance.
TEST_F(PromptReturn, WhereTheProcessMayUseOneCpuNothingSpins)
{
  initialize("0");
  for (bool one_cpu : {true, false}) {
    SCOPED_TRACE(one_cpu ? "one CPU" : "more CPUs");
    zt::set_masterlock_one_cpu(lock0(), one_cpu);
    zt::set_masterlock_awake_max(lock0(), 2);
    uint64_t spins = zt::masterlock_read(lock0()).spins;
    gate gates[3];
    std::atomic<int> held{0};
    thread_group group(3);
    for (gate &g : gates) group.spawn(returner(g, [&] {
      held++;
      poll_until([&] { return held.load() == 3; }, "every returning thread has held the lock");
    }));
    wait_parked(gates, 3);
    stop_ticks();
    for (gate &g : gates) g.open = true;
    hold_until([] { return zt::prompt_waiters(lock0()) == 3; }, "every returning thread queues");
    poll_until([&] { return held.load() == 3; }, "every returning thread has held the lock");
    group.join_all();
    uint64_t spun = zt::masterlock_read(lock0()).spins - spins;
    if (one_cpu) EXPECT_EQ(spun, 0u);
    else EXPECT_GT(spun, 0u);
  }
}

// ---- Waiter nodes ----

// The main thread's release grants the lock to R, asleep, and wakes it
// after giving the lock's mutex up, by which time R may have returned and
// ended: the word it wakes is in a node of the process-wide pool, which
// outlives R, never on R's stack. R's node goes back to the pool as R's OS
// thread ends, and the next thread to wait takes it.
TEST_F(PromptReturn, AGrantsWakeReachesANodeThatOutlivesTheWaiterAndItsThread)
{
  initialize("10000000");
  gate g;
  std::atomic<const void *> r_word{nullptr};
  thread_group group(2);
  group.spawn(returner(g, [&] { r_word = zt::own_prompt_waiter_word(); }));
  wait_parked(&g, 1);
  stop_ticks();
  g.open = true;
  hold_until([] { return zt::masterlock_read(lock0()).asleep_waiters == 1; }, "R sleeps");
  const void *woken = nullptr;
  {
    zarn::blocking_section b;
    woken = pf::last_futex_woken_by_this_thread();
    wait_outside([&] { return r_word.load() != nullptr; }, "R holds the lock");
  }
  group.join_all();
  EXPECT_EQ(woken, r_word.load());
  EXPECT_TRUE(zt::is_prompt_waiter_word(woken));
  wait_for_os_threads_above_start(0);
  size_t made = zt::prompt_waiter_nodes();
  // The next thread to wait takes the node back, and makes none.
  gate next;
  std::atomic<const void *> next_word{nullptr};
  group.spawn(returner(next, [&] { next_word = zt::own_prompt_waiter_word(); }));
  wait_parked(&next, 1);
  stop_ticks();
  size_t free_before = zt::free_prompt_waiter_nodes();
  next.open = true;
  hold_until([] { return zt::prompt_waiters(lock0()) == 1; }, "the next thread queues");
  EXPECT_EQ(zt::free_prompt_waiter_nodes(), free_before - 1);
  {
    zarn::blocking_section b;
    wait_outside([&] { return next_word.load() != nullptr; }, "the next thread holds the lock");
  }
  group.join_all();
  EXPECT_TRUE(zt::is_prompt_waiter_word(next_word.load()));
  EXPECT_EQ(zt::prompt_waiter_nodes(), made);
}

// A registered thread F that has queued once as a prompt waiter ends
// registered, while the main thread holds the lock. The C library destroys
// F's thread-locals before it runs the keys' destructors, so F's node went
// back to the pool first, and then the key's destructor, unregistering F,
// queued on that node for the lock: a node free in the pool and queued at
// once, which the next thread to wait would take and queue a second time.
// An ending thread with no node any more waits as a thread that cannot
// have one does.
TEST_F(PromptReturn, AThreadUnregisteredAsItEndsQueuesOnNoNodeOfThePool)
{
  initialize("10000000");
  std::atomic<bool> registered{false}, may_return{false}, returned{false}, may_end{false};
  std::thread foreign([&] {
    if (zarn_c_thread_register() != 1) return;
    registered = true;
    wait_outside([&] { return may_return.load(); }, "F may come back");
    zarn_leave_blocking_section();
    returned = true;
    zarn_enter_blocking_section();
    wait_outside([&] { return may_end.load(); }, "F may end");
  });
  wait_until([&] { return registered.load(); }, "F registers");
  stop_ticks();
  may_return = true;
  hold_until([] { return zt::prompt_waiters(lock0()) == 1; }, "F queues as a prompt waiter");
  const void *f_word = zt::prompt_waiter_words(lock0()).at(0);
  {
    zarn::blocking_section b;
    wait_outside([&] { return returned.load(); }, "F holds the lock");
  }
  may_end = true;
  hold_until([] { return zt::masterlock_waiters(lock0()) == 1; }, "F's end waits for the lock");
  EXPECT_TRUE(zt::is_free_prompt_waiter_word(f_word));
  for (const void *w : zt::prompt_waiter_words(lock0()))
    EXPECT_FALSE(zt::is_free_prompt_waiter_word(w)) << "a queued waiter's node is free in the pool";
  {
    zarn::blocking_section b;
    foreign.join();
  }
  EXPECT_EQ(zt::ring_size(0), 1);
}

// With no node to be had, the pool's page failing to map, a returning
// thread waits for the lock as a thread that is not returning does: it
// still gets the lock, without the precedence. Its next return, with
// memory again, finds a node.
TEST_F(PromptReturn, AThreadThatCannotHaveANodeWaitsAsTheOthersDo)
{
  initialize("0");
  gate g;
  std::atomic<bool> back{false}, again{false};
  thread_group group(1);
  group.spawn(returner(g, [&] {
    back = true;
    {
      zarn::blocking_section b;
      wait_outside([&] { return again.load(); }, "the main thread takes the lock");
    }
  }));
  // Outside Zarn code until R parks: the main thread's return finds the
  // lock free, and takes no node that would leave the pool nodes to spare.
  {
    zarn::blocking_section b;
    wait_outside([&] { return g.parked.load(); }, "R parks");
  }
  stop_ticks();
  ASSERT_EQ(zt::prompt_waiter_nodes(), 0u);
  pf::fail_nth(pf::map_memory, 1, ENOMEM);
  g.open = true;
  hold_until([] { return zt::masterlock_waiters(lock0()) == 1; }, "R waits");
  EXPECT_EQ(zt::prompt_waiters(lock0()), 0);
  {
    zarn::blocking_section b;
    wait_outside([&] { return back.load(); }, "R holds the lock");
  }
  // R's second return queues as a prompt waiter.
  again = true;
  hold_until([] { return zt::prompt_waiters(lock0()) == 1; }, "R queues as a prompt waiter");
  EXPECT_GT(zt::prompt_waiter_nodes(), 0u);
  {
    zarn::blocking_section b;
  }
  group.join_all();
}

// A fork made while another OS thread holds the waiter pool's lock, with
// R queued: in the child that lock is free, every node of the threads the
// child does not have is free, R's among them, and the forking thread
// takes one at its first prompt wait. (The child makes no thread: a
// sanitizer would take the new one for a thread of the parent's.)
TEST_F(PromptReturn, AForkChildFindsThePoolFreeWithTheVanishedThreadsNodes)
{
  initialize("10000000");
  gate g;
  thread_group group(1);
  group.spawn(returner(g, [] {}));
  wait_parked(&g, 1);
  stop_ticks();
  g.open = true;
  hold_until([] { return zt::prompt_waiters(lock0()) == 1; }, "R queues");
  const void *r_word = zt::prompt_waiter_words(lock0()).at(0);
  std::atomic<bool> locked{false}, unlock{false};
  std::thread pool_holder([&] {
    zt::lock_prompt_waiter_pool();
    locked = true;
    wait_outside([&] { return unlock.load(); }, "the fork is made");
    zt::unlock_prompt_waiter_pool();
  });
  wait_outside([&] { return locked.load(); }, "the pool's lock is held");
  intnat pid = zarn_fork();
  if (pid == 0) {
    // The main thread's own node, if it has waited so, stays its own.
    size_t mine = zt::own_prompt_waiter_word() != nullptr ? 1 : 0;
    if (zt::free_prompt_waiter_nodes() != zt::prompt_waiter_nodes() - mine) _exit(1);
    if (!zt::is_free_prompt_waiter_word(r_word)) _exit(2);
    const void *taken = zt::take_own_prompt_waiter_word();
    _exit(taken != nullptr && zt::is_prompt_waiter_word(taken) ? 0 : 3);
  }
  unlock = true;
  pool_holder.join();
  int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  {
    zarn::blocking_section b;
  }
  group.join_all();
}

// ---- When a holding began ----

// The main thread's holding begins on a slow path, taken back from a
// thread it yielded to, and has lasted the minimum slice when R comes
// back: R asks at once, counting from the holding's start, not from its
// own arrival. Its wait beside a thread that has held for long is the
// handoff's, not a whole slice more.
TEST_F(PromptReturn, AHeadAsksAtOnceAHoldingThatHasLastedTheMinimumSliceAlready)
{
  initialize("1000");
  pf::use_test_clock(1000000000);
  gate g;
  thread_group group(2);
  group.spawn(returner(g, [] {}));
  wait_parked(&g, 1);
  group.spawn([] { zarn_thread_yield(Val_unit); });
  hold_until([] { return zt::masterlock_waiters(lock0()) == 1; }, "Y waits to start");
  zarn_thread_yield(Val_unit);
  stop_ticks();
  EXPECT_EQ(zt::masterlock_holding_began_ns(lock0()), pf::test_clock_ns());
  pf::advance_test_clock(1000 * 1000);
  uint64_t waits = pf::futex_timed_waits();
  g.open = true;
  hold_until([&] { return zt::masterlock_asked(lock0()) || pf::futex_timed_waits() >= waits + 2; },
             "R asks, or times the holding");
  EXPECT_TRUE(zt::masterlock_asked(lock0()));
  zarn_poll();
  group.join_all();
}

// The main thread's holding begins by a fast acquire, after a fast
// release: its start is unknown, and R, back once the main thread has
// held for a minimum slice already, counts from its own arrival. A fast
// release that left the last slow holding's stamp would have R ask a
// holding that has barely begun.
TEST_F(PromptReturn, AHoldingBegunByAFastAcquireIsTimedFromTheHeadsArrival)
{
  initialize("1000");
  pf::use_test_clock(1000000000);
  gate g;
  thread_group group(1);
  group.spawn(returner(g, [] {}));
  wait_parked(&g, 1);
  // Y's holding, taken back from the main thread's yield, is stamped; Y
  // ends with a fast release, and the main thread's join returns with a
  // fast acquire.
  thread_group ys(1);
  ys.spawn([] { zarn_thread_yield(Val_unit); });
  hold_until([] { return zt::masterlock_waiters(lock0()) == 1; }, "Y waits to start");
  zarn_thread_yield(Val_unit);
  ys.join_all();
  stop_ticks();
  // Nobody waits: the release and the acquire are the fast ones.
  zarn_enter_blocking_section();
  zarn_leave_blocking_section();
  EXPECT_EQ(zt::masterlock_holding_began_ns(lock0()), 0u);
  pf::advance_test_clock(1000 * 1000);
  uint64_t waits = pf::futex_timed_waits();
  g.open = true;
  hold_until([&] { return zt::masterlock_asked(lock0()) || pf::futex_timed_waits() >= waits + 2; },
             "R asks, or times the holding");
  EXPECT_FALSE(zt::masterlock_asked(lock0()));
  pf::advance_test_clock(1000 * 1000);
  hold_until_asked();
  zarn_poll();
  group.join_all();
}

// R1 is granted the lock and gives it up by a fast release, nobody
// waiting; the main thread takes it back by a fast acquire, and Y comes to
// wait as a new thread does. R2's request must open a window for it,
// although the last holding begun under the lock's mutex was a granted
// one: the mark went with the fast release. It did not, and R2's first
// request ended in the main thread taking the lock back, and R2 asking
// again.
TEST_F(PromptReturn, AGrantedMarkDoesNotOutliveAFastRelease)
{
  initialize("0");
  gate gates[2];
  std::atomic<bool> r1_out{false}, done{false};
  std::atomic<uintnat> requests_when_r2_holds{0};
  thread_group group(3);
  group.spawn(returner(gates[0], [&] {
    zarn_enter_blocking_section();
    r1_out = true;
    wait_outside([&] { return done.load(); }, "the test ends");
    zarn_leave_blocking_section();
  }));
  group.spawn(returner(gates[1], [&] { requests_when_r2_holds = zarn_test_interrupt_requests(0); }));
  wait_parked(gates, 2);
  stop_ticks();
  gates[0].open = true;
  hold_until([] { return zt::prompt_waiters(lock0()) == 1; }, "R1 queues");
  {
    zarn::blocking_section b;
    wait_outside([&] { return r1_out.load(); }, "R1 has held the lock and given it up");
  }
  EXPECT_EQ(zt::masterlock_holding_began_ns(lock0()), 0u);
  group.spawn([] {});
  hold_until([] { return zt::masterlock_waiters(lock0()) == 1; }, "Y waits to start");
  uintnat requests = zarn_test_interrupt_requests(0);
  gates[1].open = true;
  hold_until_asked();
  poll_until([&] { return requests_when_r2_holds.load() != 0; }, "R2 has held the lock");
  EXPECT_EQ(requests_when_r2_holds.load(), requests + 1);
  done = true;
  group.join_all();
}

// ---- A prompt-return lock of the test's own ----

// A lock of the test's making in prompt-return mode, held by the test's
// thread at first.
class PromptLock : public RuntimeTest {
 protected:
  void SetUp() override
  {
    RuntimeTest::SetUp();
    m = zt::masterlock_new();
    zt::set_masterlock_prompt(m, true);
    ASSERT_EQ(zt::masterlock_init(m), 0);
  }
  st_masterlock *m = nullptr;
};

// The lock is free and being handed to a thread waiting on its condition
// when a returning thread comes, with no prompt waiter queued: it takes
// the lock, as a thread arriving at a free lock does, and begins a holding
// of its own, counted, and not granted, whatever the last one was. Left
// marked granted, the holding would not open a window for the prompt
// waiters when it ends, and its head would not know it began.
TEST_F(PromptLock, AReturningThreadThatTakesAFreeLockBeginsAFullHolding)
{
  zt::set_masterlock_granted(m, true);
  zt::masterlock_release(m);
  zt::masterlock_set(m, true, false, 1);
  uint64_t holding = zt::masterlock_holding(m);
  zt::masterlock_acquire_returning(m);
  zt::masterlock_view v = zt::masterlock_read(m);
  EXPECT_TRUE(v.busy);
  EXPECT_FALSE(v.granted);
  EXPECT_FALSE(v.asked);
  EXPECT_EQ(zt::masterlock_holding(m), holding + 1);
  EXPECT_EQ(v.waiters, 1u);
  EXPECT_EQ(v.prompt_waiters, 0);
  zt::masterlock_set(m, true, true, 0);
}

// Every holding that begins on a slow path records when it began, on the
// clock the lock reads; a fast release marks it unknown, so that the fast
// acquire that may follow, which reads no clock, leaves it so. The lock
// made anew is held from then on.
TEST_F(PromptLock, AHoldingBegunOnASlowPathRecordsItsStartAndAFastReleaseForgetsIt)
{
  pf::use_test_clock(1000000000);
  ASSERT_EQ(zt::masterlock_init(m), 0);
  EXPECT_EQ(zt::masterlock_holding_began_ns(m), 1000000000u);
  zt::masterlock_release(m);
  EXPECT_EQ(zt::masterlock_holding_began_ns(m), 0u);
  pf::advance_test_clock(5000);
  zt::masterlock_acquire(m);
  EXPECT_EQ(zt::masterlock_holding_began_ns(m), 0u);
  // With a waiter counted, neither path is the fast one.
  struct Case {
    const char *name;
    void (*acquire)(st_masterlock *);
  };
  for (Case c :
       {Case{"an acquire", zt::masterlock_acquire}, Case{"a returning acquire", zt::masterlock_acquire_returning}}) {
    SCOPED_TRACE(c.name);
    zt::masterlock_release(m);
    zt::masterlock_set(m, true, false, 1);
    pf::advance_test_clock(5000);
    c.acquire(m);
    EXPECT_EQ(zt::masterlock_holding_began_ns(m), pf::test_clock_ns());
    zt::masterlock_set(m, true, true, 0);
  }
}

// ---- Offers to a spinning yielder, and the wakes a grant leaves ----

// The holder gives the lock up in a window whose head is asleep while a
// yielder spins to take the lock back: the lock is not left free for the
// spinner to take under the mutex, but offered, still busy, with the new
// holding's books kept (counted, stamped, not granted), and the head
// poked awake by the giver, which signals nobody. One claim takes the
// offer, and only one.
TEST_F(PromptLock, AGiveUpThatFindsAYielderSpinningOffersItTheLockWithItsBooksKept)
{
  pf::use_test_clock(1000000000);
  const void *head = zt::masterlock_queue_node(m, false);
  zt::masterlock_count_spinner(m, true);
  std::vector<const void *> woken;
  // The test's holding was not granted: a window opens for the head.
  uint64_t holding = zt::masterlock_holding(m);
  uint64_t signals = pf::count(pf::cond_signal);
  pf::advance_test_clock(7000);
  EXPECT_FALSE(zt::masterlock_give_up_as_yielder(m, true, &woken));
  zt::masterlock_view v = zt::masterlock_read(m);
  EXPECT_TRUE(v.busy);
  EXPECT_TRUE(v.offered);
  EXPECT_FALSE(v.granted);
  EXPECT_EQ(zt::masterlock_holding(m), holding + 1);
  EXPECT_EQ(zt::masterlock_holding_began_ns(m), pf::test_clock_ns());
  EXPECT_EQ(woken, (std::vector<const void *>{head}));
  EXPECT_EQ(pf::count(pf::cond_signal), signals);
  EXPECT_TRUE(zt::masterlock_claim(m));
  EXPECT_FALSE(zt::masterlock_claim(m));
  EXPECT_FALSE(zt::masterlock_read(m).offered);
  zt::masterlock_count_spinner(m, false);
}

// The statistics' time held with others waiting, for an offer's holding:
// the claimer is still counted among the waiters when the giver keeps the
// new holding's books, and counts itself out without the mutex, where no
// look at the lock follows. So the giver's look must leave the claimer
// out: it once found the holding contended with nobody else waiting, and
// counted the claimer's whole holding as time others waited for. A giver
// that yields waits itself, as a queued head does.
TEST_F(PromptLock, AnOffersHoldingIsHeldWithOthersWaitingOnlyIfSomebodyBesidesItsClaimerWaits)
{
  zt::masterlock_keep_stats(m);
  struct Case {
    const char *name;
    bool head_queued, giver_yields, contended;
  };
  for (Case c : {Case{"a release, only the claimer waiting", false, false, false},
                 Case{"a release, a head asleep in the queue", true, false, true},
                 Case{"a yield, the giver waiting to take it back", false, true, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(zt::masterlock_init(m), 0);
    if (c.head_queued) (void)zt::masterlock_queue_node(m, false);
    zt::masterlock_count_spinner(m, true);
    if (c.giver_yields) {
      std::vector<const void *> woken;
      EXPECT_FALSE(zt::masterlock_give_up_as_yielder(m, false, &woken));
    } else {
      // The release gives the test's domain lock up with the master lock.
      zt::masterlock_release(m);
      zarn_acquire_domain_lock();
    }
    ASSERT_TRUE(zt::masterlock_read(m).offered);
    EXPECT_EQ(zt::masterlock_stats_contended(m), c.contended);
    EXPECT_TRUE(zt::masterlock_claim(m));
    zt::masterlock_count_spinner(m, false);
    zt::masterlock_clear_queue(m);
  }
}

// A yielder about to spin grants the lock to a head that spins for it:
// the wakes of the two behind it are left for later, and the yielder
// makes none before it spins. Whoever gives the lock up next makes them;
// a yielder whose spin round brings no offer makes them itself. Made by
// the yielder before its spin, as they once were, they kept the lock idle
// while it sat in system calls after the grantee had given the lock up.
TEST_F(PromptLock, AYieldersGrantLeavesTheWakesAheadToTheNextGiveUpOrItsOwnFruitlessSpin)
{
  zt::set_masterlock_awake_max(m, 2);
  struct Case {
    const char *name;
    bool by_give_up;
  };
  for (Case c : {Case{"the grantee's give-up", true}, Case{"the yielder's spin", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(zt::masterlock_init(m), 0);
    (void)zt::masterlock_queue_node(m, true);
    const void *second = zt::masterlock_queue_node(m, false);
    const void *third = zt::masterlock_queue_node(m, false);
    std::vector<const void *> woken;
    EXPECT_TRUE(zt::masterlock_give_up_as_yielder(m, true, &woken));
    EXPECT_TRUE(woken.empty());
    EXPECT_EQ(zt::masterlock_read(m).wakes_ahead, 2);
    uint64_t wakes = pf::futex_wakes_by_this_thread();
    if (c.by_give_up) {
      // As the grantee, which holds the lock now, gives it up.
      std::vector<const void *> by_grantee;
      EXPECT_TRUE(zt::masterlock_give_up_as_yielder(m, false, &by_grantee));
      EXPECT_EQ(by_grantee, (std::vector<const void *>{second, third}));
    } else {
      // A spin with no offer to come, whose window is spent: one round.
      zt::masterlock_view v = zt::masterlock_read(m);
      ASSERT_EQ(v.window_left, 2u);
      zt::set_masterlock_window_left(m, 0);
      EXPECT_FALSE(zt::masterlock_spin_for_offer(m));
      EXPECT_EQ(pf::last_futex_woken_by_this_thread(), third);
    }
    EXPECT_EQ(pf::futex_wakes_by_this_thread(), wakes + 2);
    EXPECT_EQ(zt::masterlock_read(m).wakes_ahead, 0);
    zt::masterlock_clear_queue(m);
  }
}

// ---- The queue's awake front ----

// In an open window, waiters that arrive near the queue's front are
// awake as if woken ahead of their turns, the first two here, and a grant
// wakes of those behind the head only the ones within the front that are
// not awake yet: the third here, never the fourth. Waking further back
// would have more threads spinning for grants than can come soon, on CPUs
// the holder and the next grantee need.
TEST_F(PromptLock, OnlyTheQueuesFrontIsAwakeAheadOfItsTurn)
{
  zt::set_masterlock_awake_max(m, 2);
  zt::set_masterlock_window_left(m, 4);
  (void)zt::masterlock_queue_node(m, true);
  (void)zt::masterlock_queue_node(m, false);
  (void)zt::masterlock_queue_node(m, false);
  const void *fourth = zt::masterlock_queue_node(m, false);
  const void *third = zt::prompt_waiter_words(m).at(2);
  zt::masterlock_view v = zt::masterlock_read(m);
  EXPECT_EQ(v.woken_waiters, 2);
  EXPECT_EQ(v.awake_beyond_front, 0);
  std::vector<const void *> woken;
  EXPECT_TRUE(zt::masterlock_give_up_as_yielder(m, false, &woken));
  // The head spun and needs no wake; the second was awake already.
  EXPECT_EQ(woken, (std::vector<const void *>{third}));
  EXPECT_EQ(zt::prompt_waiter_words(m).back(), fourth);
  EXPECT_EQ(zt::masterlock_read(m).awake_beyond_front, 0);
  zt::masterlock_clear_queue(m);
}

} // namespace
