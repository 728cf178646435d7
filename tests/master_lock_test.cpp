// SPDX-License-Identifier: MIT
// The master lock on its own: a lock of the test's making, taken by the
// test's thread (domain 0's first thread) and by OS threads bound to
// domain 0, with the runtime's default blocking sections.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"

using namespace zarn_test;
using Calls = std::vector<std::string>;

namespace {

class MasterLock : public RuntimeTest {
 protected:
  void SetUp() override
  {
    RuntimeTest::SetUp();
    m = zt::masterlock_new();
    ASSERT_EQ(zt::masterlock_init(m), 0);
  }

  // An OS thread bound to domain 0 that takes the lock, runs body while
  // holding it, and releases it.
  std::thread holder(std::atomic<bool> &acquired, std::function<void()> body = [] {})
  {
    return std::thread([this, &acquired, body] {
      zarn_init_domain_self(0);
      zt::masterlock_acquire(m);
      acquired = true;
      body();
      zt::masterlock_release(m);
    });
  }

  bool waiters_become(uintnat n)
  {
    return wait_outside([&] { return zt::masterlock_waiters_locked(m) == n; }, "threads wait");
  }

  // For an acquire that met the lock free after a release raced its look:
  // it must take the lock without sleeping. One that slept is woken by
  // hand, so that the test ends.
  void expect_taken_without_sleeping(std::atomic<bool> &acquired, std::thread &b)
  {
    wait_outside([&] { return acquired || pf::waits_begun(zt::masterlock_cond(m)) > 0; },
                 "the thread takes the lock, or sleeps");
    EXPECT_TRUE(acquired);
    EXPECT_EQ(pf::waits_begun(zt::masterlock_cond(m)), 0u) << "the thread slept with the lock free";
    if (!acquired) {
      pthread_mutex_lock(zt::masterlock_mutex(m));
      pthread_cond_signal(zt::masterlock_cond(m));
      pthread_mutex_unlock(zt::masterlock_mutex(m));
    }
    b.join();
  }

  st_masterlock *m = nullptr;
};

TEST_F(MasterLock, InitOnZeroFilledLockMakesItHeldByTheCaller)
{
  st_masterlock *fresh = zt::masterlock_new();
  uint64_t mutexes = pf::count(pf::mutex_init), conds = pf::count(pf::cond_init);
  ASSERT_EQ(zt::masterlock_init(fresh), 0);
  EXPECT_EQ(pf::count(pf::mutex_init), mutexes + 1);
  EXPECT_EQ(pf::count(pf::cond_init), conds + 1);
  EXPECT_TRUE(zt::masterlock_initialized(fresh));
  EXPECT_TRUE(zt::masterlock_busy(fresh));
  EXPECT_EQ(zt::masterlock_waiters(fresh), 0u);

  // Another thread's acquire waits until the initializing thread releases.
  m = fresh;
  std::atomic<bool> acquired{false};
  std::thread b = holder(acquired);
  waiters_become(1);
  EXPECT_FALSE(acquired);
  zt::masterlock_release(m);
  b.join();
  EXPECT_TRUE(acquired);
  zt::masterlock_acquire(m);
}

TEST_F(MasterLock, InitOnInitializedLockOnlyMarksItHeld)
{
  zt::masterlock_set(m, true, false, 5);
  uint64_t mutexes = pf::count(pf::mutex_init), conds = pf::count(pf::cond_init);
  ASSERT_EQ(zt::masterlock_init(m), 0);
  EXPECT_EQ(pf::count(pf::mutex_init), mutexes);
  EXPECT_EQ(pf::count(pf::cond_init), conds);
  EXPECT_TRUE(zt::masterlock_busy(m));
  EXPECT_EQ(zt::masterlock_waiters(m), 0u);
}

TEST_F(MasterLock, InitAfterInitClearedMakesNewObjectsWithoutDestroying)
{
  zt::masterlock_set(m, false, true, 0);
  uint64_t mutexes = pf::count(pf::mutex_init), conds = pf::count(pf::cond_init);
  uint64_t destroyed = pf::count(pf::mutex_destroy) + pf::count(pf::cond_destroy);
  ASSERT_EQ(zt::masterlock_init(m), 0);
  EXPECT_EQ(pf::count(pf::mutex_init), mutexes + 1);
  EXPECT_EQ(pf::count(pf::cond_init), conds + 1);
  EXPECT_EQ(pf::count(pf::mutex_destroy) + pf::count(pf::cond_destroy), destroyed);
  EXPECT_TRUE(zt::masterlock_initialized(m));
}

TEST_F(MasterLock, InitFailureLeavesTheLockUninitialized)
{
  struct Case {
    pf::call failing;
    int err;
    uint64_t mutexes_destroyed;
  };
  for (Case c : {Case{pf::mutex_init, EAGAIN, 0}, Case{pf::cond_init, ENOMEM, 1}}) {
    SCOPED_TRACE(c.failing);
    st_masterlock *fresh = zt::masterlock_new();
    zt::masterlock_set(fresh, false, false, 3);
    uint64_t destroyed = pf::count(pf::mutex_destroy);
    pf::fail_nth(c.failing, 1, c.err);
    EXPECT_EQ(zt::masterlock_init(fresh), c.err);
    EXPECT_EQ(pf::count(pf::mutex_destroy), destroyed + c.mutexes_destroyed);
    EXPECT_FALSE(zt::masterlock_initialized(fresh));
    EXPECT_FALSE(zt::masterlock_busy(fresh));
    EXPECT_EQ(zt::masterlock_waiters(fresh), 3u);
    // A later init starts again from scratch.
    EXPECT_EQ(zt::masterlock_init(fresh), 0);
    EXPECT_TRUE(zt::masterlock_busy(fresh));
  }
}

// What release and acquire tell the backup thread, depending on what
// zarn_bt_is_in_blocking_section answers, with nobody waiting.
TEST_F(MasterLock, UncontendedReleaseAndAcquireTellTheBackupThread)
{
  struct Case {
    const char *name;
    bool in_blocking_before_release;
    bool in_zarn_before_acquire;
    Calls release;
    Calls acquire;
  };
  const Case cases[] = {
      {"domain leaves and re-enters Zarn code", false, false,
       {"zarn_bt_is_in_blocking_section:0", "zarn_bt_exit_zarn", "zarn_release_domain_lock"},
       {"zarn_bt_is_in_blocking_section:1", "zarn_bt_enter_zarn", "zarn_acquire_domain_lock"}},
      {"backup thread already told the domain blocks", true, false,
       {"zarn_bt_is_in_blocking_section:1", "zarn_release_domain_lock"},
       {"zarn_bt_is_in_blocking_section:1", "zarn_bt_enter_zarn", "zarn_acquire_domain_lock"}},
      {"backup thread already told the domain runs", false, true,
       {"zarn_bt_is_in_blocking_section:0", "zarn_bt_exit_zarn", "zarn_release_domain_lock"},
       {"zarn_bt_is_in_blocking_section:0", "zarn_acquire_domain_lock"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_blocking_before_release) zarn_bt_exit_zarn();
    zarn_test_log_start();
    zt::masterlock_release(m);
    zarn_test_log_stop();
    EXPECT_EQ(calls_of(zarn_thread_token()), c.release);
    EXPECT_FALSE(zt::masterlock_busy(m));

    if (c.in_zarn_before_acquire) zarn_bt_enter_zarn();
    pf::watch_waits(zt::masterlock_cond(m));
    zarn_test_log_start();
    zt::masterlock_acquire(m);
    zarn_test_log_stop();
    EXPECT_EQ(calls_of(zarn_thread_token()), c.acquire);
    EXPECT_EQ(pf::waits_begun(zt::masterlock_cond(m)), 0u);
    EXPECT_EQ(zt::masterlock_waiters(m), 0u);
    zarn_bt_enter_zarn();
  }
}

TEST_F(MasterLock, ReleaseWithAWaiterNeverConsultsTheBackupThread)
{
  std::atomic<bool> acquired{false};
  std::atomic<uint32_t> b_token{0};
  std::thread b = holder(acquired, [&] { b_token = zarn_thread_token(); });
  waiters_become(1);
  zarn_test_log_start();
  zt::masterlock_release(m);
  b.join();
  zt::masterlock_acquire(m);
  zarn_test_log_stop();
  EXPECT_EQ(calls_of(zarn_thread_token()),
            (Calls{"zarn_release_domain_lock", "zarn_bt_is_in_blocking_section:1", "zarn_bt_enter_zarn",
                   "zarn_acquire_domain_lock"}));
  // The waiter found the domain in Zarn code, and left it with nobody waiting.
  EXPECT_EQ(calls_of(b_token),
            (Calls{"zarn_bt_is_in_blocking_section:0", "zarn_acquire_domain_lock",
                   "zarn_bt_is_in_blocking_section:0", "zarn_bt_exit_zarn", "zarn_release_domain_lock"}));
}

// A thread that comes to wait after an uncontended release has looked (and
// seen nobody) but before its swap makes the swap fail: the release then
// hands the lock over under the mutex, having told the backup thread
// already, and the waiter wakes and takes it.
TEST_F(MasterLock, AWaiterArrivingInTheMiddleOfAnUncontendedReleaseIsWoken)
{
  std::atomic<bool> acquired{false};
  std::thread b;
  std::function<void()> arrive = [&] {
    b = holder(acquired);
    waiters_become(1);
    EXPECT_FALSE(acquired);
  };
  // Armed for this thread's release of the domain lock: by then the
  // release has looked, and has not swapped yet.
  zarn_test_on_next_call(
      "zarn_release_domain_lock", [](void *f) { (*static_cast<std::function<void()> *>(f))(); }, &arrive);
  zarn_test_log_start();
  zt::masterlock_release(m);
  zarn_test_log_stop();
  EXPECT_EQ(calls_of(zarn_thread_token()),
            (Calls{"zarn_bt_is_in_blocking_section:0", "zarn_bt_exit_zarn", "zarn_release_domain_lock"}));
  ASSERT_TRUE(wait_outside([&] { return acquired.load(); }, "the waiter takes the lock"));
  b.join();
  EXPECT_EQ(zt::masterlock_waiters(m), 0u);
  EXPECT_FALSE(zt::masterlock_busy(m));
  zt::masterlock_acquire(m);
}

// A thread finds the lock held and goes for the mutex; before it has it,
// the holder releases by the fast path, which signals nobody, since nobody
// is counted yet. Once it has the mutex the thread must look at the lock
// again and take it: an acquire that went to sleep on what it saw before
// would sleep for good (a hang that the soak test showed one run in
// three). Here the release is made, through the mutex's wrapper, exactly
// in that gap.
TEST_F(MasterLock, AnAcquireThatFindsTheLockFreedBeforeItHasTheMutexTakesIt)
{
  static std::atomic<bool> at_mutex{false}, released{false};
  pf::watch_waits(zt::masterlock_cond(m));
  pf::before_next_lock(zt::masterlock_mutex(m), [] {
    at_mutex = true;
    wait_outside([] { return released.load(); }, "the holder releases");
  });
  std::atomic<bool> acquired{false};
  std::thread b = holder(acquired);
  wait_outside([] { return at_mutex.load(); }, "the thread goes for the mutex");
  zt::masterlock_release(m);
  released = true;
  expect_taken_without_sleeping(acquired, b);
  zt::masterlock_acquire(m);
}

// The same gap, narrower: the thread has the mutex and has seen the lock
// held, and the holder's fast release lands between that look and the
// thread's counting itself in. The count's own read of the word is then
// the thread's last look, and it says free: an acquire that slept on the
// first look alone would sleep for good. No call lies in that gap; the
// lock is laid out with its state word first on a page of its own, which
// is made read-only once the thread goes for the mutex, so that the
// count's write traps, and the trap's handler lets the holder's release
// through before the count is made again. ThreadSanitizer makes each
// atomic operation under a lock of its own, which the trapped count holds
// and the release needs: there the gap cannot be held open.
TEST_F(MasterLock, AnAcquireWhoseLookIsOvertakenByARelease)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer serializes the release with the trapped count";
#else
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  struct gap {
    char *pages = nullptr; // kept: the lock is in use until the process ends
    char *state_page = nullptr;
    std::atomic<bool> open{false}, closed{false};
  };
  static gap g;
  g.pages = static_cast<char *>(aligned_alloc(page, 2 * page));
  ASSERT_LE(zt::masterlock_bytes() - zt::masterlock_state_offset(), page);
  g.state_page = g.pages + page;
  m = zt::masterlock_in(g.state_page - zt::masterlock_state_offset());
  ASSERT_EQ(zt::masterlock_init(m), 0);

  struct sigaction trap = {}, previous = {};
  trap.sa_flags = SA_SIGINFO;
  sigemptyset(&trap.sa_mask);
  trap.sa_sigaction = [](int, siginfo_t *info, void *) {
    int saved = errno;
    char *at = static_cast<char *>(info->si_addr);
    if (at < g.state_page || at >= g.state_page + page) abort();
    mprotect(g.state_page, page, PROT_READ | PROT_WRITE);
    g.open = true;
    constexpr struct timespec nap = {0, 100 * 1000};
    while (!g.closed) nanosleep(&nap, nullptr);
    errno = saved;
  };
  ASSERT_EQ(sigaction(SIGSEGV, &trap, &previous), 0);
  pf::watch_waits(zt::masterlock_cond(m));
  pf::before_next_lock(zt::masterlock_mutex(m), [] { mprotect(g.state_page, page, PROT_READ); });

  // The release has looked, and seen nobody counted, when the thread comes.
  std::atomic<bool> acquired{false};
  std::thread b;
  std::function<void()> arrive = [&] {
    b = holder(acquired);
    wait_outside([] { return g.open.load(); }, "the thread's count traps");
  };
  zarn_test_on_next_call(
      "zarn_release_domain_lock", [](void *f) { (*static_cast<std::function<void()> *>(f))(); }, &arrive);
  zt::masterlock_release(m);
  g.closed = true;
  expect_taken_without_sleeping(acquired, b);
  sigaction(SIGSEGV, &previous, nullptr);
  zt::masterlock_acquire(m);
#endif
}

// A waiter woken while the lock is still held counts itself out and in
// again, and goes back to waiting.
TEST_F(MasterLock, WokenWaiterThatFindsTheLockHeldWaitsAgain)
{
  pf::watch_waits(zt::masterlock_cond(m));
  std::atomic<bool> acquired{false};
  std::thread b = holder(acquired);
  waiters_become(1);
  pthread_mutex_lock(zt::masterlock_mutex(m));
  pthread_cond_signal(zt::masterlock_cond(m));
  pthread_mutex_unlock(zt::masterlock_mutex(m));
  wait_outside([&] { return pf::waits_begun(zt::masterlock_cond(m)) == 2; }, "the waiter waits again");
  EXPECT_EQ(zt::masterlock_waiters_locked(m), 1u);
  EXPECT_FALSE(acquired);
  zt::masterlock_release(m);
  b.join();
  EXPECT_TRUE(acquired);
  zt::masterlock_acquire(m);
}

TEST_F(MasterLock, OneReleaseHandsTheLockToExactlyOneOfTwoWaiters)
{
  std::atomic<bool> acquired[2] = {false, false};
  std::atomic<bool> go{false};
  auto hold_until_go = [&] { wait_outside([&] { return go.load(); }, "the test lets go"); };
  std::thread b = holder(acquired[0], hold_until_go);
  std::thread c = holder(acquired[1], hold_until_go);
  waiters_become(2);
  zt::masterlock_release(m);
  wait_outside([&] { return acquired[0] || acquired[1]; }, "one waiter takes the lock");
  // Once nobody holds the mutex, the loser is still counted as waiting.
  EXPECT_EQ(zt::masterlock_waiters_locked(m), 1u);
  EXPECT_NE(acquired[0].load(), acquired[1].load());
  EXPECT_TRUE(zt::masterlock_busy(m));
  go = true;
  b.join();
  c.join();
  EXPECT_TRUE(acquired[0] && acquired[1]);
  zt::masterlock_acquire(m);
}

} // namespace
