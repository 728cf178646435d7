// SPDX-License-Identifier: MIT
// The lock statistics of zarn/thread_stats.h, against scripted runs on the
// test's clock, which moves only when the test moves it: a wait lasts
// exactly what the test moved the clock by while the waiter was counted,
// so that known waits give known counts, sums, maxima and buckets. The
// holder moves the clock only once every waiter sleeps, which it knows by
// reading the waiters under the lock's mutex: a waiter counts itself, and
// looks at the lock for the statistics, while it holds that mutex.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "fixture.h"
#include "zarn/thread_stats.h"

using namespace zarn_test;

namespace {

constexpr uint64_t us = 1000, ms = 1000 * us, sec = 1000 * ms;

st_masterlock *lock0() { return zt::domain_masterlock(0); }

zarn_domain_lock_stats domain_stats(int domain_id = 0)
{
  zarn_domain_lock_stats st;
  memset(&st, 0, sizeof st);
  st.size = sizeof st;
  EXPECT_EQ(zarn_thread_domain_lock_stats(domain_id, &st), 0);
  return st;
}

zarn_thread_lock_stats own_stats()
{
  zarn_thread_lock_stats st;
  memset(&st, 0, sizeof st);
  st.size = sizeof st;
  EXPECT_EQ(zarn_thread_self_lock_stats(&st), 0);
  return st;
}

// The handoffs of b not in a, by cause.
std::map<int, uint64_t> handoffs_between(const zarn_domain_lock_stats &a, const zarn_domain_lock_stats &b)
{
  std::map<int, uint64_t> made;
  for (int c = 0; c < ZARN_LOCK_HANDOFF_CAUSES; c++)
    if (b.handoffs[c] != a.handoffs[c]) made[c] = b.handoffs[c] - a.handoffs[c];
  return made;
}

bool same_handoffs(const zarn_domain_lock_stats &a, const zarn_domain_lock_stats &b)
{
  return memcmp(a.handoffs, b.handoffs, sizeof a.handoffs) == 0;
}

uint64_t waits_of(const zarn_domain_lock_stats &st)
{
  uint64_t n = 0;
  for (const zarn_lock_waits &w : st.waits) n += w.count;
  return n;
}

// By the holder, keeping the lock: no polling point between looks.
void hold_until(const std::function<bool()> &pred, const char *what)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) FAIL() << "timed out holding the lock until " << what;
    sched_yield();
  }
}

// By the holder: n threads wait for the lock, each asleep, or spinning as
// a prompt waiter, its statistics' look done.
void hold_until_waiting(uintnat n)
{
  hold_until([n] { return zt::masterlock_waiters_locked(lock0()) == n; }, "the threads wait for the lock");
}

// Outside Zarn code until pred holds, then back, taking the lock.
void outside_until(const std::function<bool()> &pred, const char *what)
{
  zarn::blocking_section b;
  wait_outside(pred, what);
}

// A thread's gate: it waits outside Zarn code until let go.
struct gate {
  std::atomic<bool> out{false}, go{false};
  void pass()
  {
    zarn::blocking_section b;
    out = true;
    wait_outside([this] { return go.load(); }, "the gate opens");
  }
};

// The library with the tick thread said to run, so that none is started:
// no tick moves the lock, or reads the clock, in these runs. Then the
// test's clock, from one hour.
class ScriptedLock : public ThreadsTest {
 protected:
  static constexpr uint64_t start = 3600 * sec;
  void SetUp() override
  {
    ThreadsTest::SetUp();
    zt::set_tick_thread_running(0, 1);
    pf::use_test_clock(start);
  }
  void TearDown() override { zt::set_tick_thread_running(0, 0); }
};

// ---- A domain's figures ----

// A created thread's first wait (90 s), its two returns from blocking
// sections (1,500 and 3,000 ns), the yield that the holder makes to the
// second of them (2^20 ns) and a registration (0 ns): each kind's count,
// sum, longest and buckets; the handoffs that made way for them; the time
// the lock was held with somebody waiting; and the figures of the two
// threads, by themselves and by descriptor.
TEST_F(ScriptedLock, KnownWaitsOfEachKindGiveKnownCountsSumsLongestAndBuckets)
{
  zarn_domain_lock_stats before = domain_stats();
  gate first, second;
  zarn_thread_lock_stats t_own{}, t_parked{};
  value t = spawn([&] {
    first.pass();
    second.pass();
    // The main thread yielded to this return: it waits to take the lock
    // back, counted, until this thread ends.
    pf::advance_test_clock(1 << 20);
    t_own = own_stats();
  });
  zarn::roots roots(t);
  hold_until_waiting(1);
  pf::advance_test_clock(90 * sec);
  outside_until([&] { return first.out.load(); }, "the thread starts and blocks");
  first.go = true;
  hold_until_waiting(1);
  pf::advance_test_clock(1500);
  outside_until([&] { return second.out.load(); }, "the thread is back and blocks again");
  t_parked.size = sizeof t_parked;
  EXPECT_EQ(zarn_thread_lock_stats_of(t, &t_parked), 0);
  second.go = true;
  hold_until_waiting(1);
  pf::advance_test_clock(3000);
  zarn_thread_yield(Val_unit);
  join(t);
  // Held with nobody waiting, the yielder that took the lock back
  // included.
  pf::advance_test_clock(1 * sec);

  std::atomic<bool> registered{false};
  zarn_thread_lock_stats f_own{};
  std::thread foreign([&] {
    if (zarn_c_thread_register() != 1) return;
    f_own = own_stats();
    registered = zarn_c_thread_unregister() == 1;
  });
  hold_until_waiting(1);
  outside_until([&] { return registered.load(); }, "the foreign thread registers and unregisters");
  foreign.join();

  zarn_domain_lock_stats after = domain_stats();
  struct Kind {
    zarn_lock_wait_kind kind;
    uint64_t count, total_ns, longest_ns;
    std::map<int, uint64_t> buckets;
  };
  const Kind kinds[] = {
      {ZARN_LOCK_WAIT_RETURN, 2, 4500, 3000, {{10, 1}, {11, 1}}},
      {ZARN_LOCK_WAIT_YIELD, 1, 1 << 20, 1 << 20, {{20, 1}}},
      {ZARN_LOCK_WAIT_START, 1, 90 * sec, 90 * sec, {{36, 1}}},
      {ZARN_LOCK_WAIT_REGISTER, 1, 0, 0, {{0, 1}}},
  };
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.kind);
    const zarn_lock_waits &a = before.waits[k.kind], &b = after.waits[k.kind];
    EXPECT_EQ(b.count - a.count, k.count);
    EXPECT_EQ(b.total_ns - a.total_ns, k.total_ns);
    EXPECT_EQ(b.longest_ns, k.longest_ns);
    std::map<int, uint64_t> buckets;
    for (int i = 0; i < ZARN_LOCK_WAIT_BUCKETS; i++)
      if (b.buckets[i] != a.buckets[i]) buckets[i] = b.buckets[i] - a.buckets[i];
    EXPECT_EQ(buckets, k.buckets);
  }
  // The holder gave the lock up in three blocking sections and one yield
  // with a thread waiting; the thread ended with the yielder waiting.
  EXPECT_EQ(handoffs_between(before, after),
            (std::map<int, uint64_t>{
                {ZARN_SUSPENDED_BLOCKING_SECTION, 3}, {ZARN_SUSPENDED_YIELD, 1}, {ZARN_SUSPENDED_END, 1}}));
  // Held with a thread waiting: through each wait but the yield's, the
  // holder's own, and the holding that the yield made way for, which the
  // yielder waited through.
  EXPECT_EQ(after.contended_ns - before.contended_ns, 90 * sec + 1500 + 3000 + (1 << 20));

  EXPECT_EQ(t_parked.holdings, 2u) << "its start and its first return";
  EXPECT_EQ(t_parked.waits, 2u);
  EXPECT_EQ(t_parked.wait_total_ns, 90 * sec + 1500);
  EXPECT_EQ(t_parked.thread_id, id_of(t));
  EXPECT_EQ(t_own.holdings, 3u);
  EXPECT_EQ(t_own.waits, 3u);
  EXPECT_EQ(t_own.wait_total_ns, 90 * sec + 4500);
  EXPECT_EQ(t_own.wait_longest_ns, 90 * sec);
  EXPECT_EQ(t_own.domain_id, 0);
  EXPECT_EQ(f_own.holdings, 1u) << "its registration";
  EXPECT_EQ(f_own.waits, 1u);
  EXPECT_EQ(f_own.wait_total_ns, 0u);
  EXPECT_GT(f_own.thread_id, id_of(t));
}

// Two threads come back while the holder holds the lock: each waits, and
// the one that takes the lock first holds it with the other waiting, from
// its first moment, which the time held with others waiting counts; the
// last holds it alone, which it does not.
TEST_F(ScriptedLock, AHoldingThatBeginsWithWaitersLeftIsContendedFromItsStart)
{
  gate gates[2];
  std::atomic<bool> first_taken{false};
  std::atomic<int> ended{0};
  thread_group group(2);
  for (gate &g : gates)
    group.spawn([&] {
      g.pass();
      if (!first_taken.exchange(true)) pf::advance_test_clock(7 * ms);
      ended++;
    });
  outside_until([&] { return gates[0].out && gates[1].out; }, "both threads block");
  zarn_domain_lock_stats before = domain_stats();
  for (gate &g : gates) g.go = true;
  hold_until_waiting(2);
  pf::advance_test_clock(5 * ms);
  outside_until([&] { return ended == 2 && !zt::masterlock_busy(lock0()); }, "both threads end");
  zarn_domain_lock_stats after = domain_stats();
  group.join_all();
  EXPECT_EQ(after.contended_ns - before.contended_ns, 5 * ms + 7 * ms);
  EXPECT_EQ(after.waits[ZARN_LOCK_WAIT_RETURN].total_ns - before.waits[ZARN_LOCK_WAIT_RETURN].total_ns,
            5 * ms + (5 * ms + 7 * ms));
  EXPECT_EQ(handoffs_between(before, after),
            (std::map<int, uint64_t>{{ZARN_SUSPENDED_BLOCKING_SECTION, 1}, {ZARN_SUSPENDED_END, 1}}));
}

// Each cause of a give-up that others wait for is one handoff of that
// cause; one that nobody waits for is none. Every holding counts, the
// fast path's too. Each case starts from a thread T blocked outside the
// lock, and the main thread holding it.
TEST_F(ScriptedLock, AHandoffOfEachCauseCountsOnceAndAGiveUpWithNobodyWaitingNever)
{
  // T's program once let go: back to the lock, then, if it gives the lock
  // back, a blocking section until it may finish.
  struct thread_t {
    gate g;
    bool gives_back = false;
    std::atomic<bool> gave_back{false}, finish{false}, done{false};
  };
  struct Case {
    const char *name;
    bool gives_back;
    std::function<void(thread_t &)> run; // by the holder, T blocked
    std::map<int, uint64_t> handoffs;
    uint64_t holdings;
  };
  auto let_back = [](thread_t &x) {
    x.g.go = true;
    hold_until_waiting(1);
  };
  // T sets done as it ends, holding the lock: it has ended once the lock
  // is free too.
  auto until_ended = [](thread_t &x) {
    wait_outside([&] { return x.done && !zt::masterlock_busy(lock0()); }, "T ends");
  };
  auto finish = [&](thread_t &x) {
    zarn::blocking_section b;
    x.finish = true;
    until_ended(x);
  };
  const Case cases[] = {
      {"blocking section",
       false,
       [&](thread_t &x) {
         let_back(x);
         zarn::blocking_section b;
         until_ended(x);
       },
       {{ZARN_SUSPENDED_BLOCKING_SECTION, 1}},
       2},
      {"explicit yield, T giving the lock back in a blocking section",
       true,
       [&](thread_t &x) {
         let_back(x);
         zarn_thread_yield(Val_unit);
         finish(x);
       },
       {{ZARN_SUSPENDED_YIELD, 1}, {ZARN_SUSPENDED_BLOCKING_SECTION, 1}},
       4},
      {"tick, T giving the lock back in a blocking section",
       true,
       [&](thread_t &x) {
         let_back(x);
         zarn_state->requested_external_interrupt.store(1);
         zarn_thread_interrupt_hook();
         finish(x);
       },
       {{ZARN_SUSPENDED_TICK, 1}, {ZARN_SUSPENDED_BLOCKING_SECTION, 1}},
       4},
      {"nobody waiting: a blocking section, a yield, a tick",
       false,
       [&](thread_t &x) {
         {
           zarn::blocking_section b;
         }
         zarn_thread_yield(Val_unit);
         zarn_state->requested_external_interrupt.store(1);
         zarn_thread_interrupt_hook();
         zarn::blocking_section b;
         x.g.go = true;
         until_ended(x);
       },
       {},
       3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    thread_t x;
    x.gives_back = c.gives_back;
    value t = spawn([&] {
      x.g.pass();
      if (x.gives_back) {
        zarn::blocking_section b;
        wait_outside([&] { return x.finish.load(); }, "T may finish");
      }
      x.done = true;
    });
    zarn::roots roots(t);
    outside_until([&] { return x.g.out.load(); }, "T blocks");
    zarn_domain_lock_stats before = domain_stats();
    c.run(x);
    zarn_domain_lock_stats after = domain_stats();
    EXPECT_EQ(handoffs_between(before, after), c.handoffs);
    EXPECT_EQ(after.holdings - before.holdings, c.holdings);
    join(t);
  }
}

// T holds the lock when the main thread comes back to it: T's end is a
// handoff of its own cause. T starts once the main thread is outside the
// lock, so that its start is no wait and no handoff.
TEST_F(ScriptedLock, AThreadThatEndsWithOthersWaitingHandsTheLockOverAsItEnds)
{
  std::atomic<bool> holding{false};
  pf::hold_next_thread();
  value t = spawn([&] {
    holding = true;
    hold_until_waiting(1);
  });
  zarn::roots roots(t);
  zarn_domain_lock_stats before = domain_stats();
  {
    zarn::blocking_section b;
    pf::release_held_thread();
    wait_outside([&] { return holding.load(); }, "T holds the lock");
  }
  zarn_domain_lock_stats after = domain_stats();
  EXPECT_EQ(handoffs_between(before, after), (std::map<int, uint64_t>{{ZARN_SUSPENDED_END, 1}}));
  EXPECT_EQ(after.waits[ZARN_LOCK_WAIT_START].count, before.waits[ZARN_LOCK_WAIT_START].count);
  EXPECT_EQ(after.waits[ZARN_LOCK_WAIT_RETURN].count - before.waits[ZARN_LOCK_WAIT_RETURN].count, 1u);
  join(t);
}

// In prompt-return mode, with no minimum slice: a thread back from a
// blocking section queues, asks the holder at once, and is granted the
// lock by the holder's yield, a handoff of the prompt cause; it holds the
// lock for 4 ms with the yielder waiting, and gives it back.
class PromptScriptedLock : public ScriptedLock {
 protected:
  void SetUp() override
  {
    setenv("ZARN_THREADS_PROMPT_RETURN", "1", 1);
    setenv("ZARN_THREADS_MIN_SLICE_US", "0", 1);
    ScriptedLock::SetUp();
    ASSERT_TRUE(zt::prompt_mode(0));
  }
};

TEST_F(PromptScriptedLock, APromptWaitersWaitAndTheYieldThatGrantsItAreCounted)
{
  gate g;
  std::atomic<bool> finish{false}, done{false};
  value t = spawn([&] {
    g.pass();
    pf::advance_test_clock(4 * ms);
    {
      zarn::blocking_section b;
      wait_outside([&] { return finish.load(); }, "T may finish");
    }
    done = true;
  });
  zarn::roots roots(t);
  outside_until([&] { return g.out.load(); }, "T blocks");
  zarn_domain_lock_stats before = domain_stats();
  g.go = true;
  hold_until_waiting(1);
  hold_until([] { return zt::masterlock_asked(lock0()); }, "T asks for the lock");
  pf::advance_test_clock(3 * ms);
  zarn_poll();
  finish = true;
  outside_until([&] { return done && !zt::masterlock_busy(lock0()); }, "T ends");
  zarn_domain_lock_stats after = domain_stats();
  EXPECT_EQ(handoffs_between(before, after),
            (std::map<int, uint64_t>{{ZARN_SUSPENDED_PROMPT, 1}, {ZARN_SUSPENDED_BLOCKING_SECTION, 1}}));
  const zarn_lock_waits &r0 = before.waits[ZARN_LOCK_WAIT_RETURN], &r1 = after.waits[ZARN_LOCK_WAIT_RETURN];
  EXPECT_EQ(r1.count - r0.count, 1u);
  EXPECT_EQ(r1.total_ns - r0.total_ns, 3 * ms);
  const zarn_lock_waits &y0 = before.waits[ZARN_LOCK_WAIT_YIELD], &y1 = after.waits[ZARN_LOCK_WAIT_YIELD];
  EXPECT_EQ(y1.count - y0.count, 1u);
  EXPECT_EQ(y1.total_ns - y0.total_ns, 4 * ms);
  EXPECT_EQ(after.contended_ns - before.contended_ns, 3 * ms + 4 * ms);
  join(t);
}

using LockStats = ThreadsTest;

// The paths that run when nobody waits read no clock: a holding taken on
// the fast path adds one to the holdings, and a yield that finds nobody
// to hand over to adds nothing.
TEST_F(LockStats, TheFastPathsReadNoClockAndCountOnlyTheirHoldings)
{
  constexpr int rounds = 100;
  zarn_domain_lock_stats before = domain_stats();
  zarn_thread_lock_stats own_before = own_stats();
  uint64_t reads = pf::count(pf::clock_read);
  for (int i = 0; i < rounds; i++) {
    zarn_enter_blocking_section();
    zarn_leave_blocking_section();
  }
  for (int i = 0; i < rounds; i++) zarn_thread_yield(Val_unit);
  EXPECT_EQ(pf::count(pf::clock_read), reads);
  zarn_domain_lock_stats after = domain_stats();
  zarn_thread_lock_stats own_after = own_stats();
  EXPECT_EQ(after.holdings - before.holdings, (uint64_t)rounds);
  EXPECT_EQ(own_after.holdings - own_before.holdings, (uint64_t)rounds);
  EXPECT_EQ(waits_of(after), waits_of(before));
  EXPECT_EQ(own_after.waits, own_before.waits);
  EXPECT_EQ(handoffs_between(before, after), (std::map<int, uint64_t>{}));
}

// Every call that cannot answer says why, and leaves the caller's
// structure as it was.
TEST_F(LockStats, ACallThatCannotAnswerReturnsWhyAndWritesNothing)
{
  value self = zarn_thread_self(Val_unit);
  value ended = spawn([] {});
  zarn::roots roots(self, ended);
  join(ended);
  union {
    zarn_domain_lock_stats domain;
    zarn_thread_lock_stats thread;
  } buffer;
  struct Case {
    const char *name;
    size_t size;
    std::function<int()> call;
    int error;
  };
  const size_t domain_size = sizeof(zarn_domain_lock_stats), thread_size = sizeof(zarn_thread_lock_stats);
  int max_domains = (int)zarn_params.max_domains;
  const Case cases[] = {
      {"no structure, domain", 0, [] { return zarn_thread_domain_lock_stats(0, nullptr); }, EINVAL},
      {"no structure, self", 0, [] { return zarn_thread_self_lock_stats(nullptr); }, EINVAL},
      {"no structure, by descriptor", 0, [&] { return zarn_thread_lock_stats_of(self, nullptr); }, EINVAL},
      {"a size of 0", 0, [&] { return zarn_thread_domain_lock_stats(0, &buffer.domain); }, EINVAL},
      {"a size below the size field's", sizeof(size_t) - 1, [&] { return zarn_thread_self_lock_stats(&buffer.thread); },
       EINVAL},
      {"a negative domain", domain_size, [&] { return zarn_thread_domain_lock_stats(-1, &buffer.domain); }, EINVAL},
      {"a domain past max_domains", domain_size,
       [&] { return zarn_thread_domain_lock_stats(max_domains, &buffer.domain); }, EINVAL},
      {"a domain never set up", domain_size, [&] { return zarn_thread_domain_lock_stats(1, &buffer.domain); }, ESRCH},
      {"by descriptor, outside Zarn code", thread_size,
       [&] {
         zarn::blocking_section b;
         return zarn_thread_lock_stats_of(self, &buffer.thread);
       },
       EPERM},
      {"by descriptor, no block", thread_size, [&] { return zarn_thread_lock_stats_of(Val_unit, &buffer.thread); },
       EINVAL},
      // A block shaped like a descriptor whose first field is the caller's
      // identifier, but with no status: read as a descriptor, it would
      // answer with the caller's figures.
      {"by descriptor, a block that is no descriptor", thread_size,
       [&] {
         value id = zarn_thread_id(self);
         return zarn_thread_lock_stats_of(zarn_alloc_3(0, id, Val_unit, Val_unit), &buffer.thread);
       },
       EINVAL},
      {"by descriptor, a thread that ended", thread_size,
       [&] { return zarn_thread_lock_stats_of(ended, &buffer.thread); }, ESRCH},
      {"self, on a thread that registered and unregistered", thread_size,
       [&] {
         int rc = 0;
         zarn::blocking_section b;
         std::thread([&] {
           if (zarn_c_thread_register() == 1 && zarn_c_thread_unregister() == 1)
             rc = zarn_thread_self_lock_stats(&buffer.thread);
         }).join();
         return rc;
       },
       ESRCH},
      {"self, on a thread of no domain", thread_size,
       [&] {
         int rc = 0;
         std::thread([&] { rc = zarn_thread_self_lock_stats(&buffer.thread); }).join();
         return rc;
       },
       ESRCH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    memset(&buffer, 0xab, sizeof buffer);
    memcpy(&buffer, &c.size, sizeof c.size);
    auto kept = buffer;
    EXPECT_EQ(c.call(), c.error);
    EXPECT_EQ(memcmp(&buffer, &kept, sizeof buffer), 0);
  }
}

using LockStatsBeforeInitialization = RuntimeTest;

TEST_F(LockStatsBeforeInitialization, NoFiguresExistYet)
{
  zarn_domain_lock_stats d;
  d.size = sizeof d;
  EXPECT_EQ(zarn_thread_domain_lock_stats(0, &d), ESRCH);
  zarn_thread_lock_stats t;
  t.size = sizeof t;
  EXPECT_EQ(zarn_thread_self_lock_stats(&t), ESRCH);
  EXPECT_EQ(zarn_thread_lock_stats_of(Val_unit, &t), ESRCH);
}

// A caller built against another version of the header: one that knows
// fewer fields gets those it knows, and one that knows more gets zeroes
// past the library's, each told by size how much was filled; nothing past
// the caller's size is touched.
TEST_F(LockStats, ACallerOfAnotherSizeGetsWhatBothKnow)
{
  join(spawn([] {}));
  zarn_domain_lock_stats whole_domain = domain_stats();
  zarn_thread_lock_stats whole_thread = own_stats();
  constexpr size_t slack = 64;
  struct Case {
    const char *name;
    size_t size;
    std::function<int(void *)> call;
    const void *whole;
    size_t whole_size;
  };
  auto domain = [](void *p) { return zarn_thread_domain_lock_stats(0, static_cast<zarn_domain_lock_stats *>(p)); };
  auto thread = [](void *p) { return zarn_thread_self_lock_stats(static_cast<zarn_thread_lock_stats *>(p)); };
  const size_t ds = sizeof whole_domain, ts = sizeof whole_thread;
  const Case cases[] = {
      {"domain, up to holdings", offsetof(zarn_domain_lock_stats, handoffs), domain, &whole_domain, ds},
      {"domain, up to the waits' first kind", offsetof(zarn_domain_lock_stats, waits[1]), domain, &whole_domain, ds},
      {"domain, its whole size", ds, domain, &whole_domain, ds},
      {"domain, larger", ds + slack, domain, &whole_domain, ds},
      {"thread, up to the domain", offsetof(zarn_thread_lock_stats, thread_id), thread, &whole_thread, ts},
      {"thread, its whole size", ts, thread, &whole_thread, ts},
      {"thread, larger", ts + slack, thread, &whole_thread, ts},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> buffer(c.size + slack, 0xab);
    memcpy(buffer.data(), &c.size, sizeof c.size);
    ASSERT_EQ(c.call(buffer.data()), 0);
    size_t filled = std::min(c.size, c.whole_size);
    size_t told;
    memcpy(&told, buffer.data(), sizeof told);
    EXPECT_EQ(told, filled);
    const unsigned char *whole = static_cast<const unsigned char *>(c.whole);
    EXPECT_EQ(memcmp(buffer.data() + sizeof told, whole + sizeof told, filled - sizeof told), 0);
    for (size_t i = filled; i < c.size; i++) ASSERT_EQ(buffer[i], 0) << "byte " << i;
    for (size_t i = c.size; i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0xab) << "byte " << i;
  }
}

// Nothing changes the figures meanwhile: the test's thread holds the lock,
// and no other thread of Zarn code exists. So every read must give the
// same copy, whoever makes it.
bool same(const zarn_domain_lock_stats &a, const zarn_domain_lock_stats &b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(LockStats, AThreadOfNoDomainReadsTheFigures)
{
  join(spawn([] {}));
  zarn_domain_lock_stats here = domain_stats(), there{};
  int rc = -1;
  std::thread([&] {
    there.size = sizeof there;
    rc = zarn_thread_domain_lock_stats(0, &there);
  }).join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(same(here, there));
}

// What a signal handler of SIGUSR1 read, and how.
struct handler_reads {
  int domain_rc, self_rc;
  zarn_domain_lock_stats domain;
  zarn_thread_lock_stats self;
};
handler_reads in_handler;

void read_in_handler(int)
{
  memset(&in_handler.domain, 0, sizeof in_handler.domain);
  memset(&in_handler.self, 0, sizeof in_handler.self);
  in_handler.domain.size = sizeof in_handler.domain;
  in_handler.self.size = sizeof in_handler.self;
  in_handler.domain_rc = zarn_thread_domain_lock_stats(0, &in_handler.domain);
  in_handler.self_rc = zarn_thread_self_lock_stats(&in_handler.self);
}

void raise_here()
{
  struct sigaction handler = {}, previous;
  handler.sa_handler = read_in_handler;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
  (void)sigaction(SIGUSR1, &previous, nullptr);
}

// A handler reads the figures whole; one that interrupts its own thread
// in the middle of a change, which that thread cannot finish before the
// handler returns, gets EAGAIN after its tries, its structure untouched,
// and so does another thread for as long as the change lasts.
TEST_F(LockStats, ASignalHandlerReadsTheFiguresWholeOrNotAtAll)
{
  join(spawn([] {}));
  zarn_domain_lock_stats domain = domain_stats();
  zarn_thread_lock_stats self = own_stats();
  raise_here();
  EXPECT_EQ(in_handler.domain_rc, 0);
  EXPECT_TRUE(same(in_handler.domain, domain));
  EXPECT_EQ(in_handler.self_rc, 0);
  EXPECT_EQ(memcmp(&in_handler.self, &self, sizeof self), 0);

  int other_rc = -1;
  zt::during_domain_stats_change(0, [&] {
    raise_here();
    std::thread([&] {
      zarn_domain_lock_stats d;
      d.size = sizeof d;
      other_rc = zarn_thread_domain_lock_stats(0, &d);
    }).join();
  });
  EXPECT_EQ(in_handler.domain_rc, EAGAIN);
  EXPECT_EQ(in_handler.domain.holdings, 0u) << "written after all";
  EXPECT_EQ(in_handler.self_rc, 0) << "the thread's own figures are not being changed";
  EXPECT_EQ(other_rc, EAGAIN);
  zt::during_own_stats_change(raise_here);
  EXPECT_EQ(in_handler.domain_rc, 0);
  EXPECT_EQ(in_handler.self_rc, EAGAIN);
  EXPECT_EQ(in_handler.self.holdings, 0u) << "written after all";
  raise_here();
  EXPECT_EQ(in_handler.domain_rc, 0);
  EXPECT_EQ(in_handler.self_rc, 0);
}

// A domain's figures outlive it, and a domain that starts later on its id
// goes on from them: they are the id's since initialization.
TEST_F(LockStats, AStoppedDomainKeepsItsFiguresAndTheNextOnItsIdGoesOnFromThem)
{
  constexpr uint64_t sections = 3;
  auto run_domain = [] {
    value d = zarn_domain_spawn(zarn::closure([](value) {
      for (uint64_t i = 0; i < sections; i++) {
        zarn::blocking_section b;
      }
      return Val_unit;
    }));
    zarn::roots roots(d);
    int id = zarn_domain_handle_id(d);
    zarn_domain_join(d);
    return id;
  };
  int id = run_domain();
  zarn_domain_lock_stats first = domain_stats(id);
  EXPECT_GE(first.holdings, 1 + sections) << "the domain's set-up and its blocking sections";
  ASSERT_EQ(run_domain(), id);
  zarn_domain_lock_stats second = domain_stats(id);
  EXPECT_GE(second.holdings, first.holdings + 1 + sections);
}

// By descriptor, from Zarn code that holds the lock: the caller's own
// figures are those it reads itself, and a thread of another domain is
// none of the caller's.
TEST_F(LockStats, ByDescriptorAThreadOfTheCallersDomainAlone)
{
  static value main_descr = Val_unit;
  main_descr = zarn_thread_self(Val_unit);
  zarn_register_generational_global_root(&main_descr);
  zarn_thread_lock_stats mine = own_stats(), by_descr;
  by_descr.size = sizeof by_descr;
  EXPECT_EQ(zarn_thread_lock_stats_of(main_descr, &by_descr), 0);
  EXPECT_EQ(memcmp(&mine, &by_descr, sizeof mine), 0);
  EXPECT_EQ(mine.thread_id, 0);
  static int from_other_domain = -1;
  value d = zarn_domain_spawn(zarn::closure([](value) {
    zarn_thread_lock_stats st;
    st.size = sizeof st;
    from_other_domain = zarn_thread_lock_stats_of(main_descr, &st);
    return Val_unit;
  }));
  zarn_domain_join(d);
  EXPECT_EQ(from_other_domain, ESRCH);
  zarn_remove_generational_global_root(&main_descr);
}

// ---- The child of a fork ----

// T waits for the lock as the main thread forks: in the child the figures
// are the parent's at the fork, and the stretch of holding with T waiting
// ends there uncounted, since T is not in the child. It broke when the
// child kept the stretch open: the child's next holding with a waiter
// then counted from T's arrival, before the fork, 10 s too many.
TEST_F(ScriptedLock, AForkChildGoesOnFromItsParentsFiguresWithNobodyWaiting)
{
  gate g;
  std::atomic<bool> done{false};
  value t = spawn([&] {
    g.pass();
    done = true;
  });
  zarn::roots roots(t);
  outside_until([&] { return g.out.load(); }, "T blocks");
  g.go = true;
  hold_until_waiting(1);
  pf::advance_test_clock(10 * sec);
  zarn_domain_lock_stats at_fork = domain_stats();
  intnat pid = zarn_fork();
  if (pid == 0) {
    zarn_domain_lock_stats child = domain_stats();
    if (!same(child, at_fork)) _exit(1);
    {
      zarn::blocking_section b;
    }
    zarn_domain_lock_stats later = domain_stats();
    if (later.holdings != at_fork.holdings + 1 || !same_handoffs(later, at_fork)) _exit(2);
    // A waiter of the child's own.
    zt::set_tick_thread_running(0, 1);
    std::atomic<bool> child_done{false};
    value c = spawn([&] { child_done = true; });
    hold_until_waiting(1);
    pf::advance_test_clock(1 * sec);
    outside_until([&] { return child_done && !zt::masterlock_busy(lock0()); }, "the child's thread ends");
    join(c);
    zarn_domain_lock_stats last = domain_stats();
    _exit(last.contended_ns - at_fork.contended_ns == 1 * sec ? 0 : 3);
  }
  int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  outside_until([&] { return done && !zt::masterlock_busy(lock0()); }, "T ends");
  join(t);
}

} // namespace
