// SPDX-License-Identifier: MIT
// Stall reports, on the test's clock: a thread that holds its domain's
// master lock without reaching a polling point while another waits is
// reported once, with its native stack, and its holding's end in one more
// line. This executable is linked with its symbols exported, so that the
// report names the function that stalls.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "fixture.h"
#include "zarn/thread_stats.h"
#include "zarn/thread_events.h"

using namespace zarn_test;

// Keeps the master lock without polling until told to go on: a C call that
// never returns to Zarn code. It sleeps in short naps, so that a sanitizer
// that holds signals back until the thread calls into the C library still
// delivers the stall signal's handler on it.
extern "C" [[gnu::noinline]] void spin_without_polling(const std::atomic<bool> *go_on)
{
  while (!go_on->load()) usleep(50);
  __asm__ __volatile__(""); // not a tail call: the frame stays on the stack
}

namespace {

constexpr uint64_t ms = 1000000, start = 1000 * ms;

// Standard error, into a file of memory that the test reads while the
// process runs.
class stderr_capture {
 public:
  stderr_capture()
  {
    fd_ = memfd_create("zarn-stall-test-stderr", MFD_CLOEXEC);
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~stderr_capture()
  {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fd_);
  }
  std::string text() const
  {
    struct stat st;
    fstat(fd_, &st);
    std::string s((size_t)st.st_size, '\0');
    ssize_t n = pread(fd_, s.data(), s.size(), 0);
    s.resize(n > 0 ? (size_t)n : 0);
    return s;
  }

 private:
  int fd_ = -1, saved_ = -1;
};

size_t occurrences(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The stalled events a hook receives.
struct stall_events {
  std::mutex lock;
  std::vector<zarn_thread_event> seen;
  std::function<void()> on_event;
  static void callback(const zarn_thread_event *e, void *user)
  {
    stall_events *s = static_cast<stall_events *>(user);
    {
      std::lock_guard<std::mutex> g(s->lock);
      s->seen.push_back(*e);
    }
    if (s->on_event) s->on_event();
  }
};

// Two threads of domain 0: the first to take the lock holds it as the case
// says; the other waits for it, unless the case has none, and ends once it
// has it. The test's own thread stays in a blocking section and moves the
// clock.
class Stalls : public RuntimeTest {
 protected:
  enum class holder_does {
    spins,                // spins without polling until told, then polls
    spins_then_blocks,    // the same, then stays in a blocking section until told
    spins_signal_blocked, // spins with the stall signal blocked, then polls
    // spins with the signal blocked until it is pending and the test has
    // answered the tick's request as a polling point would, then takes
    // the signal, and spins on
    answers_before_the_signal,
    forks_in_stall, // spins until told to fork, forks, then spins until told, then polls
    polls,          // polls until told
  };

  void initialize(const char *stall_ms, const char *tick_ms = "10")
  {
    setenv("ZARN_THREADS_STALL_MS", stall_ms, 1);
    setenv("ZARN_THREADS_TICK_MS", tick_ms, 1);
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
    pf::use_test_clock(start);
    pf::run_futex_waits_to_deadline(true);
  }

  // Returns once the holder runs as told and the waiter, if any, waits.
  // Both threads wait for the lock before the test's own thread gives it
  // up, so that the holding begins on a slow path, which knows its start.
  void run_threads(holder_does what, bool with_waiter)
  {
    what_ = what;
    group_ = std::make_unique<thread_group>(2);
    uintnat threads = with_waiter ? 2 : 1;
    for (uintnat i = 0; i < threads; i++) group_->spawn([this] { body(); });
    wait_outside([threads] { return zt::masterlock_waiters(zt::domain_masterlock(0)) == threads; },
                 "the threads wait for the lock");
    zarn_enter_blocking_section();
    wait_outside([&] { return holding_.load(); }, "the holder runs");
    if (with_waiter)
      wait_outside([] { return zt::masterlock_waiters(zt::domain_masterlock(0)) == 1; }, "the waiter waits");
    settle();
  }

  // The clock stays where it is: a holder still spinning when it moves on
  // would be reported, as the test's own thread waits for it.
  void finish()
  {
    go_on_ = true;
    zarn_leave_blocking_section();
    group_->join_all();
    group_.reset();
  }

  void body()
  {
    bool first = false;
    if (!holder_taken_.compare_exchange_strong(first, true)) {
      while (what_ == holder_does::polls && !go_on_) zarn_poll();
      return;
    }
    holder_id_ = id_of(zarn_thread_self(Val_unit));
    holder_tid_ = gettid();
    zarn_set_current_thread_name(zarn_alloc_string("stall-holder"));
    sigset_t stall_signal;
    sigemptyset(&stall_signal);
    sigaddset(&stall_signal, SIGRTMIN + 5);
    if (what_ == holder_does::spins_signal_blocked || what_ == holder_does::answers_before_the_signal)
      pthread_sigmask(SIG_BLOCK, &stall_signal, nullptr);
    holding_ = true;
    if (what_ == holder_does::answers_before_the_signal) {
      wait_outside(
          [&] {
            sigset_t pending;
            sigpending(&pending);
            return sigismember(&pending, SIGRTMIN + 5) == 1;
          },
          "the stall signal is pending");
      signal_pending_ = true;
      wait_outside([&] { return answered_.load(); }, "the test answers the request");
      pthread_sigmask(SIG_UNBLOCK, &stall_signal, nullptr);
    }
    if (what_ == holder_does::polls) {
      while (!go_on_) zarn_poll();
      return;
    }
    if (what_ == holder_does::forks_in_stall) {
      spin_without_polling(&fork_now_);
      fork_child();
    }
    spin_without_polling(&go_on_);
    if (what_ == holder_does::spins_then_blocks) {
      zarn::blocking_section b;
      wait_outside([&] { return come_back_.load(); }, "the holder is told to come back");
    }
    zarn_poll();
  }

  // Returns once the tick thread sleeps until after the test's time with
  // nothing to wake it.
  static void settle()
  {
    wait_outside([] { return pf::futex_asleep_until() > pf::test_clock_ns(); }, "the tick thread sleeps");
  }
  // Moves the clock to at_ms_x10 tenths of a millisecond since the start,
  // a deadline of the tick thread's at a time, as the tick thread looks at
  // each; answered: once each tick's request is answered too.
  static void advance_to(uint64_t at_ms_x10, bool answered = false)
  {
    uint64_t to = start + at_ms_x10 * ms / 10;
    while (pf::test_clock_ns() < to) {
      uint64_t next = std::min(to, std::max(pf::futex_asleep_until(), pf::test_clock_ns() + 1));
      pf::advance_test_clock(next - pf::test_clock_ns());
      settle();
      if (!answered) continue;
      wait_outside([] { return zarn_test_domain_state(0)->requested_external_interrupt.load() == 0; },
                   "the holder answers");
      settle();
    }
  }
  // As the lock statistics give them: each report counts itself there.
  static uint64_t reports()
  {
    zarn_domain_lock_stats st;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    EXPECT_EQ(zarn_thread_domain_lock_stats(0, &st), 0);
    return st.stall_reports;
  }
  static void wait_for_reports(uint64_t n)
  {
    wait_outside([n] { return reports() >= n; }, "the tick thread reports");
  }
  std::string thread_text() const { return "thread " + std::to_string(holder_id_.load()); }

  stderr_capture err_;
  holder_does what_ = holder_does::spins;
  std::unique_ptr<thread_group> group_;
  std::atomic<bool> holder_taken_{false}, holding_{false}, go_on_{false}, come_back_{false};
  std::atomic<bool> signal_pending_{false}, answered_{false}, fork_now_{false};
  std::atomic<int> child_status_{-1};

  // By the stalled holder, from its C loop: the child, whose only thread
  // is the forking one, checks that it holds the lock as the domain says
  // and that no stall is reported there, and exits with the number of
  // the first check that failed. The parent waits for it without polling.
  void fork_child()
  {
    intnat pid = zarn_fork();
    if (pid == 0) {
      if (zt::published_holder_tid(0) != gettid()) _exit(1);
      if (zt::reported_stall(0) != -1) _exit(2);
      _exit(0);
    }
    int status = 0;
    while (waitpid((pid_t)pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_status_ = status;
  }
  std::atomic<intnat> holder_id_{-1};
  std::atomic<pid_t> holder_tid_{0};
};

// A holder that keeps the lock 110 ms into a spin, its tick asked of it at
// 10 ms, while a thread waits from the start: nothing before the request
// has been pending for the 100 ms set, then one report, naming the holder
// by identifier, OS thread name and kernel id, with the holding's length
// (known: it began on a slow path, as the waiter was already counted),
// the one waiting thread and its wait, and the native stack through the
// spinning function; the same as an event. Then no other, however long it
// goes on, and once it polls at 310 ms, the line of its end.
TEST_F(Stalls, AHolderThatDoesNotPollWhileAnotherWaitsIsReportedOnceAfterTheSetTime)
{
  initialize("100");
  stall_events events;
  zarn_thread_event_hook hook;
  ASSERT_EQ(zarn_thread_event_hook_add(ZARN_THREAD_STALLED, stall_events::callback, &events, &hook), 0);
  run_threads(holder_does::spins, true);
  advance_to(1099);
  EXPECT_EQ(reports(), 0u) << "before the time";
  advance_to(1100);
  wait_for_reports(1);
  std::string text = err_.text();
  EXPECT_NE(text.find("zarn_threads: stall in domain 0: " + thread_text() + " \"stall-holder\" (kernel thread " +
                      std::to_string(holder_tid_.load()) +
                      ") has held the master lock for 110.0 ms without reaching a polling point; 1 thread waits "
                      "for it, the oldest for 110.0 ms\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("zarn_threads: native stack of " + thread_text() + ":\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" spin_without_polling+0x"), std::string::npos) << text;
  {
    std::lock_guard<std::mutex> g(events.lock);
    ASSERT_EQ(events.seen.size(), 1u);
    const zarn_thread_event &e = events.seen[0];
    EXPECT_EQ(e.kind, ZARN_THREAD_STALLED);
    EXPECT_EQ(e.domain_id, 0);
    EXPECT_EQ(e.thread_id, holder_id_.load());
    EXPECT_EQ(e.held_ns, 110 * ms);
    EXPECT_EQ(e.waiting, 1u);
    EXPECT_EQ(e.time_ns, start + 110 * ms);
  }
  advance_to(3100);
  EXPECT_EQ(reports(), 1u) << "one report per holding";
  go_on_ = true;
  wait_outside([&] { return err_.text().find(" over: ") != std::string::npos; }, "the holding ends");
  text = err_.text();
  EXPECT_NE(text.find("zarn_threads: stall in domain 0 over: " + thread_text() +
                      " held the master lock for 310.0 ms; 1 thread waited\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(occurrences(text, "has held the master lock"), 1u) << text;
  EXPECT_EQ(occurrences(text, " over: "), 1u) << text;
  finish();
  EXPECT_EQ(zarn_thread_event_hook_remove(hook), 0);
}

// Where nobody is harmed or the holder answers, nothing is reported, for
// twenty times the time set.
TEST_F(Stalls, NothingIsReportedWithNobodyWaitingOrForAHolderThatPolls)
{
  struct Case {
    const char *what;
    holder_does holder;
    bool with_waiter;
  };
  const Case cases[] = {
      {"a holder that spins with nobody waiting", holder_does::spins, false},
      {"a holder that polls while another waits", holder_does::polls, true},
  };
  initialize("10");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    holder_taken_ = holding_ = go_on_ = false;
    run_threads(c.holder, c.with_waiter);
    advance_to((pf::test_clock_ns() - start) * 10 / ms + 2000, c.holder == holder_does::polls);
    EXPECT_EQ(reports(), 0u);
    finish();
  }
  EXPECT_EQ(err_.text(), "");
}

// A holder that blocks the stall signal cannot be made to take its own
// stack: the report says so, waiting a bounded time for the handler, and
// the signal that reaches the thread once it unblocks it writes nothing.
TEST_F(Stalls, AHolderThatBlocksTheSignalIsReportedWithoutAStack)
{
  initialize("100");
  run_threads(holder_does::spins_signal_blocked, true);
  advance_to(1100);
  wait_for_reports(1);
  std::string text = err_.text();
  EXPECT_NE(text.find("has held the master lock for 110.0 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("zarn_threads: no native stack of " + thread_text() +
                      " could be taken: it did not answer the signal: it blocks it, or the handler did not run in "
                      "time (signal " +
                      std::to_string(SIGRTMIN + 5) + ", 100 ms)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("zarn_threads: native stack of"), std::string::npos) << text;
  finish();
}

// A holder that answers its request after the tick thread has decided to
// report it, but before the stall signal reaches it, has left the stall:
// its handler takes no stack, which would show wherever the thread went
// next, and the report says why; the tick thread, finding the request
// answered once its report is out, ends the stall itself.
TEST_F(Stalls, AHolderThatAnswersBeforeTheSignalReachesItIsReportedWithoutAStack)
{
  initialize("100");
  run_threads(holder_does::answers_before_the_signal, true);
  // The last step without waiting for the tick thread to sleep again: it
  // waits for the holder's answer meanwhile.
  advance_to(1099);
  pf::advance_test_clock(start + 110 * ms - pf::test_clock_ns());
  wait_outside([&] { return signal_pending_.load(); }, "the signal waits for the holder");
  zarn_test_domain_state(0)->requested_external_interrupt.store(0);
  answered_ = true;
  wait_outside([&] { return err_.text().find(" over: ") != std::string::npos; }, "the stall ends");
  std::string text = err_.text();
  EXPECT_NE(text.find("has held the master lock for 110.0 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("zarn_threads: no native stack of " + thread_text() +
                      " could be taken: its holding ended before the signal reached it"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("zarn_threads: stall in domain 0 over: " + thread_text() + " held the master lock for 110.0 ms"),
            std::string::npos)
      << text;
  EXPECT_EQ(occurrences(text, " over: "), 1u) << text;
  finish();
}

// A stalled holder that forks leaves the child with none of its parent's
// stall: the child has no tick thread to end it, and its holder, the
// forking thread, has a kernel id of its own, which the child's stall
// reports must name. The parent's stall goes on, and ends as usual.
TEST_F(Stalls, AForkChildOfAStalledHolderHasNoStallAndNamesItsOwnThread)
{
  initialize("100");
  run_threads(holder_does::forks_in_stall, true);
  advance_to(1100);
  wait_for_reports(1);
  EXPECT_EQ(zt::reported_stall(0), holder_id_.load());
  fork_now_ = true;
  wait_outside([&] { return child_status_ >= 0; }, "the child exits");
  EXPECT_TRUE(WIFEXITED(child_status_.load()) && WEXITSTATUS(child_status_.load()) == 0)
      << "status " << child_status_.load();
  go_on_ = true;
  wait_outside([&] { return err_.text().find(" over: ") != std::string::npos; }, "the stall ends");
  EXPECT_EQ(zt::reported_stall(0), -1);
  finish();
}

// A stalled holder that gives the lock up in a blocking section does not
// consume its request: the waiter that takes the lock claims it, and ends
// the stall, counting itself among those that waited.
TEST_F(Stalls, AStallThatEndsInABlockingSectionIsEndedByTheNextHolding)
{
  initialize("100");
  run_threads(holder_does::spins_then_blocks, true);
  advance_to(2500);
  wait_for_reports(1);
  go_on_ = true;
  wait_outside([&] { return err_.text().find(" over: ") != std::string::npos; }, "the holding ends");
  std::string text = err_.text();
  EXPECT_NE(text.find("zarn_threads: stall in domain 0 over: " + thread_text() +
                      " held the master lock for 250.0 ms; 1 thread waited\n"),
            std::string::npos)
      << text;
  come_back_ = true;
  finish();
}

// The report is published once it is written, so that its end cannot come
// first; a holding that ends meanwhile is ended by the tick thread itself.
// Here the stalled event's callback, which runs before the publication,
// lets the holder go and waits until its request is consumed: the holder
// finds no stall to end, and the tick thread writes the end line, once,
// after the report.
TEST_F(Stalls, AStallThatEndsAsItIsReportedIsEndedOnceAfterItsReport)
{
  initialize("100");
  stall_events events;
  events.on_event = [this] {
    go_on_ = true;
    wait_outside([] { return zarn_test_domain_state(0)->requested_external_interrupt.load() == 0; },
                 "the holder answers");
  };
  zarn_thread_event_hook hook;
  ASSERT_EQ(zarn_thread_event_hook_add(ZARN_THREAD_STALLED, stall_events::callback, &events, &hook), 0);
  run_threads(holder_does::spins, true);
  advance_to(1100);
  wait_outside([&] { return err_.text().find(" over: ") != std::string::npos; }, "the holding ends");
  std::string text = err_.text();
  size_t report = text.find("has held the master lock for 110.0 ms");
  size_t end =
      text.find("zarn_threads: stall in domain 0 over: " + thread_text() + " held the master lock for 110.0 ms");
  EXPECT_NE(report, std::string::npos) << text;
  EXPECT_NE(end, std::string::npos) << text;
  EXPECT_LT(report, end) << text;
  EXPECT_EQ(occurrences(text, " over: "), 1u) << text;
  finish();
  EXPECT_EQ(zarn_thread_event_hook_remove(hook), 0);
}

// A stall report says since when the oldest waiter waits: the lock keeps
// its waits in the order they came, so that the first still waiting is
// known at once, whichever of them the condition wakes first. Three
// threads come to wait at 10, 20 and 30 ms on the test's clock; as each
// takes the lock in turn, the oldest is the earliest of those left.
class OldestWait : public RuntimeTest {
 protected:
  void SetUp() override
  {
    RuntimeTest::SetUp();
    m_ = zt::masterlock_new();
    ASSERT_EQ(zt::masterlock_init(m_), 0);
    pf::use_test_clock(start);
  }
  st_masterlock *m_ = nullptr;
};

TEST_F(OldestWait, IsTheEarliestOfTheThreadsStillWaiting)
{
  constexpr int waiters = 3;
  std::atomic<int> taken_by{-1};
  std::atomic<bool> let_go[waiters] = {};
  std::vector<std::thread> threads;
  EXPECT_EQ(zt::masterlock_oldest_wait_ns(m_), 0u);
  for (int i = 0; i < waiters; i++) {
    pf::advance_test_clock(10 * ms);
    threads.emplace_back([&, i] {
      zarn_init_domain_self(0);
      zt::masterlock_acquire(m_);
      taken_by = i;
      wait_outside([&] { return let_go[i].load(); }, "the holder is let go");
      taken_by = -1;
      zt::masterlock_release(m_);
    });
    wait_outside([&] { return zt::masterlock_waiters_locked(m_) == (uintnat)(i + 1); }, "the thread waits");
  }
  EXPECT_EQ(zt::masterlock_oldest_wait_ns(m_), start + 10 * ms);
  std::vector<bool> left(waiters, true);
  zt::masterlock_release(m_);
  for (int round = 0; round < waiters; round++) {
    wait_outside([&] { return taken_by >= 0; }, "a waiter takes the lock");
    int took = taken_by;
    left[took] = false;
    uint64_t oldest = 0;
    for (int i = 0; i < waiters && oldest == 0; i++)
      if (left[i]) oldest = start + (uint64_t)(i + 1) * 10 * ms;
    EXPECT_EQ(zt::masterlock_oldest_wait_ns(m_), oldest) << "after thread " << took << " took the lock";
    let_go[took] = true;
    wait_outside([&] { return taken_by != took; }, "the holder lets go");
  }
  for (std::thread &t : threads) t.join();
  zt::masterlock_acquire(m_);
}

// A yielder that spins for an offer may claim the lock without the mutex,
// so its wait leaves the list while it spins, and goes back if the spin
// brings no offer: to where its start puts it, ahead of the waits that
// came meanwhile. Put back at the end, the yielder, waiting since 20 ms,
// would be hidden behind a wait of 30 ms once the one of 10 ms ended.
TEST_F(OldestWait, ASpinnersWaitGoesBackToItsPlace)
{
  void *a = zt::masterlock_wait_begin(m_, start + 10 * ms);
  void *yielder = zt::masterlock_wait_begin(m_, start + 20 * ms);
  zt::masterlock_wait_leave(m_, yielder);
  void *b = zt::masterlock_wait_begin(m_, start + 30 * ms);
  zt::masterlock_wait_end(m_, a);
  EXPECT_EQ(zt::masterlock_oldest_wait_ns(m_), start + 30 * ms) << "while the yielder spins";
  zt::masterlock_wait_rejoin(m_, yielder);
  EXPECT_EQ(zt::masterlock_oldest_wait_ns(m_), start + 20 * ms);
  zt::masterlock_wait_end(m_, yielder);
  EXPECT_EQ(zt::masterlock_oldest_wait_ns(m_), start + 30 * ms);
  zt::masterlock_wait_end(m_, b);
  EXPECT_EQ(zt::masterlock_oldest_wait_ns(m_), 0u);
}

} // namespace
