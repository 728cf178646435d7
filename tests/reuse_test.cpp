// SPDX-License-Identifier: MIT
// Thread reuse: the OS thread of an ended Zarn thread parks on the lot, and
// the next creation hands it its record instead of making an OS thread.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "zarn/thread_events.h"

using namespace zarn_test;

namespace {

// The library initialized with reuse on, and with these settings besides.
class Reuse : public RuntimeTest {
 protected:
  void SetUp() override
  {
    RuntimeTest::SetUp();
    setenv("ZARN_THREADS_REUSE", "1", 1);
    for (const auto &[name, text] : settings()) setenv(name, text, 1);
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
    ASSERT_TRUE(zt::reuse_on());
  }
  virtual std::vector<std::pair<const char *, const char *>> settings() const { return {}; }
};

constexpr int small_bound = 2;

class ReuseBounded : public Reuse {
 protected:
  std::vector<std::pair<const char *, const char *>> settings() const override
  {
    return {{"ZARN_THREADS_REUSE_MAX", "2"}};
  }
};

using ReuseDeathTest = Reuse;
using ReuseOff = ThreadsTest;

// Waits until the lot holds n threads and no other OS thread made for a
// Zarn thread is left: every ended thread has parked or gone.
void wait_until_parked(long n)
{
  wait_until([n] { return zt::parked_threads() == n && zt::os_threads_alive() == n; }, "ended threads park");
}

// Runs n threads at once, so that each has an OS thread of its own, and
// joins them.
void run_together(int n)
{
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::vector<value> threads(n, Val_unit);
  for (value &t : threads) zarn_register_generational_global_root(&t);
  for (value &t : threads)
    zarn_modify_generational_global_root(&t, spawn([&] {
      started++;
      wait_until([&] { return release.load(); }, "the threads are released");
    }));
  wait_until([&] { return started.load() == n; }, "every thread starts");
  release = true;
  for (value &t : threads) {
    join(t);
    zarn_remove_generational_global_root(&t);
  }
}

std::string own_name()
{
  char name[16] = {};
  (void)prctl(PR_GET_NAME, name);
  return name;
}

// Signals 1 to 64 that the calling thread blocks, as bits.
uint64_t blocked_signals()
{
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  uint64_t bits = 0;
  for (int sig = 1; sig <= 64; sig++)
    if (sigismember(&mask, sig) == 1) bits |= uint64_t{1} << (sig - 1);
  return bits;
}

void set_blocked(int sig, bool blocked)
{
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &one, nullptr);
}

// What a Zarn thread finds as its closure begins, beside its identifier.
struct start_view {
  int err = -1;
  std::string name;
  uint64_t blocked = 0;
  bool alt_stack_ready = false; // installed, and not in use
  size_t alt_stack_size = 0;
  bool record_is_its_own = false; // key, cached record, active thread and descriptor agree
  bool registered = true;
  int domain = -1;
  bool slice_fresh = false; // no last exception, backtrace or local roots
  intnat id = -1;

  bool same_start(const start_view &o) const
  {
    return err == o.err && name == o.name && blocked == o.blocked && alt_stack_ready == o.alt_stack_ready &&
           alt_stack_size == o.alt_stack_size && record_is_its_own == o.record_is_its_own &&
           registered == o.registered && domain == o.domain && slice_fresh == o.slice_fresh;
  }
};

std::ostream &operator<<(std::ostream &os, const start_view &v)
{
  return os << "{errno " << v.err << ", name " << v.name << ", blocked " << std::hex << v.blocked << std::dec
            << ", signal stack " << v.alt_stack_ready << "/" << v.alt_stack_size << ", own record "
            << v.record_is_its_own << ", registered " << v.registered << ", domain " << v.domain << ", fresh slice "
            << v.slice_fresh << ", id " << v.id << "}";
}

start_view observe_start()
{
  start_view v;
  v.err = errno;
  v.name = own_name();
  v.blocked = blocked_signals();
  stack_t ss;
  sigaltstack(nullptr, &ss);
  v.alt_stack_ready = (ss.ss_flags & (SS_DISABLE | SS_ONSTACK)) == 0;
  v.alt_stack_size = ss.ss_size;
  zt::record self = zt::self_record();
  value descr = zarn_thread_self(Val_unit);
  v.record_is_its_own = self != nullptr && zt::key_record() == self && zt::active_thread(zarn_state->id) == self &&
                        zt::descr(self) == descr && zt::signal_stack(self) != nullptr;
  v.registered = zt::registered(self);
  v.domain = zarn_state->id;
  v.slice_fresh = zarn_state->backtrace_last_exn == Val_unit && zarn_state->backtrace_pos == 0;
  v.id = id_of(descr);
  return v;
}

// A thread that only looks at its start; and how many OS threads its
// creation made.
start_view start_of_a_thread(uint64_t *os_threads_made = nullptr)
{
  start_view v;
  uint64_t before = pf::count(pf::thread_create);
  join(spawn([&] { v = observe_start(); }));
  if (os_threads_made != nullptr) *os_threads_made = pf::count(pf::thread_create) - before;
  return v;
}

TEST_F(ReuseOff, AnEndedThreadsOsThreadEndsAndEveryCreationMakesOne)
{
  start_tick_thread();
  for (int i = 0; i < 3; i++) {
    wait_until([] { return zt::os_threads_alive() == 0; }, "the ended thread's OS thread ends");
    EXPECT_EQ(zt::parked_threads(), 0);
    uint64_t made = 0;
    (void)start_of_a_thread(&made);
    EXPECT_EQ(made, 1u);
  }
}

// The first creation finds the lot empty and makes an OS thread; later
// ones, each finding the previous thread parked, make none. Each reused
// thread starts as the new one did, whatever its OS thread's previous Zarn
// thread did to it: its creator's name and mask, a signal stack ready, its
// own record, a fresh slice, errno 0.
TEST_F(Reuse, AReusedThreadStartsAsANewOneDidWhateverThePreviousThreadDid)
{
  struct Case {
    const char *name;
    std::function<void()> previous;
  };
  const Case cases[] = {
      {"returns", [] {}},
      {"raises with a backtrace", [] { zarn_failwith("boom"); }},
      {"sets its name", [] { zarn_set_current_thread_name(zarn_alloc_string("previous")); }},
      {"blocks a signal and leaves errno set",
       [] {
         set_blocked(SIGUSR2, true);
         errno = EBADF;
       }},
      {"registers nothing", [] { EXPECT_EQ(zarn_c_thread_register(), 0); }},
  };
  zarn_record_backtraces(1);
  start_tick_thread();
  wait_until_parked(1);
  zt::retire_parked_threads();
  uint64_t made = 0;
  start_view fresh = start_of_a_thread(&made);
  ASSERT_EQ(made, 1u);
  EXPECT_EQ(fresh.err, 0);
  EXPECT_EQ(fresh.name, own_name());
  EXPECT_EQ(fresh.blocked, blocked_signals());
  EXPECT_TRUE(fresh.alt_stack_ready);
  EXPECT_TRUE(fresh.record_is_its_own);
  EXPECT_FALSE(fresh.registered);
  EXPECT_TRUE(fresh.slice_fresh);
  intnat last_id = fresh.id;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    wait_until_parked(1);
    join(spawn(c.previous));
    wait_until_parked(1);
    start_view reused = start_of_a_thread(&made);
    EXPECT_EQ(made, 0u);
    EXPECT_TRUE(reused.same_start(fresh)) << reused << " against " << fresh;
    EXPECT_EQ(reused.id, last_id + 2);
    last_id = reused.id;
  }
}

// What hooks hear of a thread, as kinds and causes in order.
struct timeline {
  std::mutex lock;
  std::map<intnat, std::string> by_thread;
  static void record(const zarn_thread_event *e, void *self)
  {
    timeline *t = static_cast<timeline *>(self);
    std::lock_guard<std::mutex> g(t->lock);
    t->by_thread[e->thread_id] += std::to_string(e->kind) + "/" + std::to_string(e->cause) + " ";
  }
  std::string of(intnat id)
  {
    std::lock_guard<std::mutex> g(lock);
    return by_thread[id];
  }
};

TEST_F(Reuse, AReusedThreadSendsTheEventsOfANewOne)
{
  start_tick_thread();
  wait_until_parked(1);
  zt::retire_parked_threads();
  timeline t;
  zarn_thread_event_hook hook = 0;
  ASSERT_EQ(zarn_thread_event_hook_add(ZARN_THREAD_ALL_EVENTS, timeline::record, &t, &hook), 0);
  uint64_t made_new = 0, made_reused = 0;
  start_view fresh = start_of_a_thread(&made_new);
  wait_until_parked(1);
  start_view reused = start_of_a_thread(&made_reused);
  wait_until_parked(1);
  EXPECT_EQ(zarn_thread_event_hook_remove(hook), 0);
  EXPECT_EQ(made_new, 1u);
  EXPECT_EQ(made_reused, 0u);
  EXPECT_NE(t.of(fresh.id), "");
  EXPECT_EQ(t.of(reused.id), t.of(fresh.id));
}

// A new thread takes its creator's mask and name as they are when it is
// made; a reused one takes them too, not those of the creator of its OS
// thread, nor what its previous Zarn thread left.
TEST_F(Reuse, AReusedThreadTakesOnItsCreatorsMaskAndNameOfTheMoment)
{
  struct Step {
    bool block_sigusr1;
    const char *name;
    uint64_t os_threads_made;
  };
  const std::string original = own_name();
  start_tick_thread();
  wait_until_parked(1);
  zt::retire_parked_threads();
  const Step steps[] = {
      {true, "creator-a", 1},
      {true, "creator-a", 0},
      {false, "creator-b", 0},
      {false, original.c_str(), 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    set_blocked(SIGUSR1, s.block_sigusr1);
    (void)prctl(PR_SET_NAME, s.name);
    uint64_t made = 0;
    start_view v = start_of_a_thread(&made);
    EXPECT_EQ(made, s.os_threads_made);
    EXPECT_EQ(v.name, s.name);
    EXPECT_EQ(v.blocked, blocked_signals());
    EXPECT_EQ((v.blocked >> (SIGUSR1 - 1)) & 1, s.block_sigusr1 ? 1u : 0u);
    // Only the creator's name and mask of the moment tell it anything.
    (void)prctl(PR_SET_NAME, "renamed-after");
    set_blocked(SIGUSR1, !s.block_sigusr1);
    wait_until_parked(1);
  }
  set_blocked(SIGUSR1, false);
  (void)prctl(PR_SET_NAME, original.c_str());
}

// The OS thread a signal's handler last ran on, and a handler of sig that
// notes it, put back as it was at the end of the scope.
std::atomic<long> handled_on{0};

class noting_handler {
 public:
  explicit noting_handler(int sig) : sig_(sig)
  {
    handled_on = 0;
    struct sigaction note = {};
    note.sa_handler = [](int) { handled_on = syscall(SYS_gettid); };
    sigemptyset(&note.sa_mask);
    sigaction(sig, &note, &previous_);
  }
  ~noting_handler() { sigaction(sig_, &previous_, nullptr); }

 private:
  int sig_;
  struct sigaction previous_;
};

bool is_pending(int sig)
{
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

// A Zarn thread that blocks SIGUSR2 is sent one and ends with it pending.
// Sent to the thread, the signal used to stay with its OS thread, which
// parked, and to reach the next Zarn thread handed to it as that thread
// took on its creator's mask, which lets SIGUSR2 through: a thread that
// nobody signalled took a signal, where a new thread starts with none
// pending. Such an OS thread now ends, and its signal with it, and the
// next creation makes an OS thread. A signal sent to the process is not
// the thread's: every thread blocks it, the OS thread parks, and the
// signal waits for whichever thread unblocks it first, here the test's.
// A real-time signal is looked for as well: the C library's emptiness test
// of a signal set sees only the first 32 signals, and took a set holding
// one of the others for empty.
TEST_F(Reuse, AnOsThreadWithASignalPendingForItEndsInsteadOfParking)
{
  struct Case {
    const char *name;
    int sig;
    bool to_process;
    bool parks;
  };
  const int realtime = SIGRTMIN + 1;
  const Case cases[] = {
      {"sent to the thread", SIGUSR2, false, false},
      {"sent to the process", SIGUSR2, true, true},
      {"a real-time signal sent to the thread", realtime, false, false},
  };
  noting_handler note(SIGUSR2), note_realtime(realtime);
  start_tick_thread();
  wait_until_parked(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zt::retire_parked_threads();
    handled_on = 0;
    bool pending_at_end = false;
    set_blocked(c.sig, true);
    join(spawn([&] {
      if (c.to_process)
        kill(getpid(), c.sig);
      else
        pthread_kill(pthread_self(), c.sig);
      pending_at_end = is_pending(c.sig);
    }));
    if (c.parks) set_blocked(c.sig, false);
    EXPECT_TRUE(pending_at_end);
    wait_until([] { return zt::os_threads_alive() == zt::parked_threads(); }, "the ended thread parks or ends");
    EXPECT_EQ(zt::parked_threads(), c.parks ? 1 : 0);
    long test_thread = syscall(SYS_gettid);
    EXPECT_EQ(handled_on.load(), c.parks ? test_thread : 0);
    set_blocked(c.sig, false);
    handled_on = 0;
    uint64_t made = 0;
    (void)start_of_a_thread(&made);
    EXPECT_EQ(made, c.parks ? 0u : 1u);
    EXPECT_EQ(handled_on.load(), 0) << "a signal reached a thread that nobody sent one";
  }
}

// The signals an OS thread of this process blocks, as the kernel shows them.
uint64_t blocked_by(long tid)
{
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
  FILE *f = fopen(path, "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t mask = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, "SigBlk:", 7) == 0) mask = strtoull(line + 7, nullptr, 16);
  fclose(f);
  return mask;
}

// A signal sent to the process goes to a thread that does not block it.
// Here every thread blocks SIGUSR1 but the parked one, whose Zarn thread
// its creator let take SIGUSR1: the parked thread must block every signal,
// as the kernel shows, and then the signal stays pending until the test's
// thread unblocks it. A parked thread that did not block it would be the
// kernel's only choice.
TEST_F(Reuse, AParkedThreadNeverTakesASignalSentToTheProcess)
{
  noting_handler note(SIGUSR1);
  uint64_t all_blocked = 0;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    all_blocked = blocked_by(syscall(SYS_gettid));
  }).join();
  ASSERT_NE(all_blocked, 0u);
  start_tick_thread();
  wait_until_parked(1);
  zt::retire_parked_threads();
  set_blocked(SIGUSR1, false);
  long parked = 0;
  join(spawn([&] { parked = syscall(SYS_gettid); }));
  wait_until_parked(1);
  EXPECT_EQ(blocked_by(parked), all_blocked);
  set_blocked(SIGUSR1, true);
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(is_pending(SIGUSR1));
  set_blocked(SIGUSR1, false);
  EXPECT_EQ(handled_on.load(), syscall(SYS_gettid));
  EXPECT_EQ(zt::parked_threads(), 1);
}

// Every ended thread parked, and asleep on its wake: done spinning.
void wait_until_asleep(long n)
{
  wait_until_parked(n);
  wait_until([n] { return zt::parked_asleep() == n; }, "the parked threads sleep");
}

// Four threads parked: a creation hands its record to the newest with one
// signal on that thread's own condition. Nothing is broadcast, and no other
// parked thread wakes (a woken one would begin a wait again). Counted once
// every parked thread sleeps.
TEST_F(Reuse, AHandoffWakesOnlyTheNewestParkedThreadWithOneSignal)
{
  constexpr int parked = 4;
  start_tick_thread();
  run_together(parked);
  wait_until_asleep(parked);
  std::vector<pthread_cond_t *> wakes = zt::parked_wakes();
  ASSERT_EQ(wakes.size(), (size_t)parked);
  for (pthread_cond_t *c : wakes) pf::watch_waits(c);
  uint64_t made = pf::count(pf::thread_create);
  std::atomic<bool> ran{false};
  value d = spawn([&] { ran = true; });
  zarn::roots roots(d);
  EXPECT_EQ(pf::count(pf::thread_create), made);
  EXPECT_EQ(zt::parked_threads(), parked - 1);
  join(d);
  EXPECT_TRUE(ran);
  wait_until_asleep(parked);
  EXPECT_EQ(pf::signals_sent(wakes[0]), 1u);
  EXPECT_EQ(pf::waits_begun(wakes[0]), 1u); // it parked again
  for (int i = 1; i < parked; i++) {
    EXPECT_EQ(pf::signals_sent(wakes[i]), 0u) << i;
    EXPECT_EQ(pf::waits_begun(wakes[i]), 0u) << i;
  }
  for (pthread_cond_t *c : wakes) EXPECT_EQ(pf::broadcasts_sent(c), 0u);
}

// An ending thread joins the lot before it gives its master lock up: by
// the time its joiner, the lock's next holder, returns, it is parked, and
// the creation that follows hands it the next record. Parking after the
// release left that creation to race the parking, and often make an OS
// thread, or hand its record to an older thread, asleep, in its place. The
// order itself is seen as the ending thread takes the lot's lock, the
// first to, the lot being empty: it still holds its domain's lock then.
TEST_F(Reuse, AnEndingThreadIsParkedBeforeItsJoinerReturns)
{
  start_tick_thread();
  wait_until_parked(1);
  zt::retire_parked_threads();
  static std::atomic<int> held_as_it_parked{-1};
  pf::before_next_lock(zt::lot_mutex(), [] { held_as_it_parked = zarn_domain_lock_held(); });
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    uint64_t made = pf::count(pf::thread_create);
    join(spawn([] {}));
    EXPECT_EQ(zt::parked_threads(), 1);
    EXPECT_EQ(pf::count(pf::thread_create) - made, i == 0 ? 1u : 0u);
  }
  EXPECT_EQ(held_as_it_parked.load(), 1);
}

// Five threads end with room for two on the lot: two park, three end, and
// the lot never holds more than two. Creations then use the two first.
TEST_F(ReuseBounded, TheLotNeverHoldsMoreThanItsBoundAndTheOthersEnd)
{
  constexpr int together = 5;
  ASSERT_EQ(zt::reuse_max_parked(), small_bound);
  start_tick_thread();
  wait_until_parked(1);
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::vector<value> threads(together, Val_unit);
  zarn::roots roots(threads[0], threads[1], threads[2], threads[3], threads[4]);
  for (value &t : threads)
    t = spawn([&] {
      started++;
      wait_until([&] { return release.load(); }, "the threads are released");
    });
  wait_until([&] { return started.load() == together; }, "every thread starts");
  EXPECT_EQ(zt::parked_threads(), 0);
  release = true;
  for (value t : threads) {
    join(t);
    EXPECT_LE(zt::parked_threads(), small_bound);
  }
  wait_until_parked(small_bound);
  uint64_t made = pf::count(pf::thread_create);
  run_together(together);
  EXPECT_EQ(pf::count(pf::thread_create), made + together - small_bound);
  wait_until_parked(small_bound);
}

// The wait of a parked thread times out (the test control makes the next
// one time out at once): the thread ends and gives back its signal stack,
// and the next creation makes an OS thread again.
TEST_F(Reuse, AThreadWhoseIdleTimeIsUpEndsAndGivesBackWhatItKept)
{
  start_tick_thread();
  wait_until_parked(1);
  zt::retire_parked_threads();
  intnat live = live_bytes_after_collection();
  pf::fail_nth(pf::timed_wait, 1, ETIMEDOUT);
  join(spawn([] {}));
  wait_until([] { return zt::os_threads_alive() == 0; }, "the idle thread ends");
  EXPECT_EQ(zt::parked_threads(), 0);
  EXPECT_EQ(live_bytes_after_collection(), live);
  uint64_t made = 0;
  (void)start_of_a_thread(&made);
  EXPECT_EQ(made, 1u);
}

// A parked thread's wait times out just as a creation unlinks it and hands
// it a record: the signal finds nobody waiting and is lost. A thread that
// then ended for its timeout would leave the record in the ring unrun, and
// its joiner waiting for ever; the timed-out thread must run it instead.
TEST_F(Reuse, AThreadHandedARecordAsItsWaitTimesOutRunsIt)
{
  start_tick_thread();
  wait_until_parked(1);
  zt::retire_parked_threads();
  std::atomic<bool> handed{false}, waiting{false};
  pf::on_next_timed_wait([&] {
    waiting = true;
    wait_outside([&] { return handed.load(); }, "the creation hands the record over");
  });
  join(spawn([] {}));
  wait_until([&] { return waiting.load(); }, "the parked thread's wait begins");
  uint64_t made = pf::count(pf::thread_create);
  std::atomic<bool> ran{false};
  value d = spawn([&] { ran = true; });
  zarn::roots roots(d);
  handed = true;
  EXPECT_EQ(pf::count(pf::thread_create), made);
  EXPECT_TRUE(wait_until([&] { return ran.load(); }, "the handed thread runs"));
  join(d);
  wait_until_parked(1);
}

// A creation that fails before its handoff leaves the parked thread where
// it was, for the next creation.
TEST_F(Reuse, AFailedCreationLeavesTheParkedThreadParked)
{
  start_tick_thread();
  wait_until_parked(1);
  zarn_test_fail_nth_alloc(ZARN_ALLOC_STACK, 1);
  EXPECT_EQ(raised_by([] { spawn([] { ADD_FAILURE() << "the thread ran"; }); }), "Out_of_memory");
  EXPECT_EQ(zt::parked_threads(), 1);
  EXPECT_EQ(zt::ring_size(0), 1);
  uint64_t made = 0;
  (void)start_of_a_thread(&made);
  EXPECT_EQ(made, 0u);
}

// The child of a fork has none of its parent's parked threads: its first
// creation makes an OS thread, which then parks in the child's own lot.
// The parent's stay parked.
TEST_F(Reuse, AForkChildHasNoParkedThreads)
{
  constexpr int parked = 2;
  start_tick_thread();
  run_together(parked);
  wait_until_parked(parked);
  intnat pid = zarn_fork();
  if (pid == 0) {
    int failed = 0;
    if (zt::parked_threads() != 0 || !zt::parked_wakes().empty()) failed = 1;
    // The child's tick thread, and an OS thread for the Zarn thread.
    uint64_t made = 0;
    if (failed == 0 && start_of_a_thread(&made).id < 0) failed = 2;
    if (failed == 0 && made != 2) failed = 3;
    if (failed == 0) wait_until_parked(1);
    if (failed == 0 && zt::parked_threads() != 1) failed = 4;
    _exit(failed);
  }
  int status = zarn_waitpid(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(zt::parked_threads(), parked);
}

// A creator signals the parked thread it handed work to after it lets go
// of the lot's lock, so the handed thread may already run its new Zarn
// thread, and fork, while the creator is inside that signal: the child
// would inherit the condition half-changed by a thread it does not have,
// and its own next park or handoff on it could hang. The child makes it
// anew. Here the parent leaves bytes no initialization gives in it across
// the fork, as such a signaller would, and puts them back after.
TEST_F(Reuse, AForkChildMakesItsOwnParkConditionAnew)
{
  start_tick_thread();
  int child_status = -1;
  value t = spawn([&] {
    pthread_cond_t *wake = zt::own_park_wake();
    ASSERT_NE(wake, nullptr) << "a created thread runs on an OS thread of the library's";
    pthread_cond_t saved;
    memcpy(&saved, wake, sizeof saved);
    memset(static_cast<void *>(wake), 0xa5, sizeof *wake);
    intnat pid = zarn_fork();
    if (pid == 0) {
      pthread_cond_t fresh;
      pthread_cond_init(&fresh, nullptr);
      _exit(memcmp(wake, &fresh, sizeof fresh) == 0 ? 0 : 1);
    }
    memcpy(static_cast<void *>(wake), &saved, sizeof saved);
    int status = zarn_waitpid(pid);
    child_status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  });
  zarn::roots roots(t);
  join(t);
  EXPECT_EQ(child_status, 0);
}

// A domain whose threads parked stops without waiting for them, as do the
// cleanup and the process's exit; a thread parked by one domain then runs
// a thread of another.
TEST_F(Reuse, DomainStopCleanupAndExitDoNotWaitForParkedThreads)
{
  constexpr int parked = 3;
  start_tick_thread();
  value dom = zarn_domain_spawn(zarn::closure([](value) {
    run_together(parked);
    wait_until_parked(parked);
    return Val_unit;
  }));
  zarn::roots roots(dom);
  zarn_domain_join(dom);
  EXPECT_EQ(zt::active_thread(1), nullptr);
  EXPECT_EQ(zt::tick_thread_running(1), 0);
  EXPECT_EQ(zt::parked_threads(), parked);
  zarn_thread_cleanup(Val_unit);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
  EXPECT_EQ(zt::parked_threads(), parked);
  ASSERT_EQ(zt::create_tick_thread(), 0);
  uint64_t made = 0;
  start_view v = start_of_a_thread(&made);
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(v.domain, 0);
  EXPECT_TRUE(v.record_is_its_own);
}

TEST_F(ReuseDeathTest, TheProcessExitsWithThreadsParked)
{
  EXPECT_EXIT(
      {
        run_together(2);
        wait_until_parked(2);
        exit(7);
      },
      testing::ExitedWithCode(7), "");
}

// Cycle after cycle, each gives back all it took: what the parked threads
// keep (their signal stacks) goes when they end.
TEST_F(Reuse, ThousandsOfCyclesLeakNothing)
{
  constexpr int cycles = 2000;
  start_tick_thread();
  wait_until_parked(1);
  zt::retire_parked_threads();
  intnat live = live_bytes_after_collection();
  for (int i = 0; i < cycles; i++) join(spawn([] {}));
  zt::retire_parked_threads();
  EXPECT_EQ(live_bytes_after_collection(), live);
  EXPECT_EQ(zt::ring_size(0), 1);
}

} // namespace

namespace {

// ---- Spins before sleeps ----

// A budget that no test outwaits: a spin that only work, or a budget set
// to 0, ends.
constexpr uint64_t endless_spin_ns = uint64_t{60} * 1000000000;
constexpr uint64_t us = 1000;

using ReuseSpin = Reuse;

// The newest parked thread spins before it sleeps, and work handed it
// meanwhile reaches it with no wait begun: a handoff that comes within the
// spin costs no wake-up. Only the newest spins; the older thread stays
// asleep, and nothing wakes it. Watched from when the newest spins: a
// handoff it spun for leaves one wait begun, as it parks again once its
// spin is ended; one it slept for, two.
TEST_F(ReuseSpin, TheNewestParkedThreadTakesWorkHandedAsItSpinsWithoutWaiting)
{
  if (!zt::spins_pay()) GTEST_SKIP() << "the process may use one CPU: nothing spins";
  zt::set_spin_budgets(0, 0);
  start_tick_thread();
  run_together(2);
  wait_until_asleep(2);
  std::vector<pthread_cond_t *> wakes = zt::parked_wakes();
  ASSERT_EQ(wakes.size(), 2u);
  zt::set_spin_budgets(endless_spin_ns, 0);
  join(spawn([] {}));
  wait_until([] { return zt::parked_spinning() == 1; }, "the newest spins");
  ASSERT_EQ(zt::parked_wakes(), wakes);
  for (pthread_cond_t *c : wakes) pf::watch_waits(c);
  std::atomic<bool> ran{false};
  join(spawn([&] { ran = true; }));
  EXPECT_TRUE(ran);
  zt::set_spin_budgets(0, 0);
  wait_until_asleep(2);
  EXPECT_EQ(pf::waits_begun(wakes[0]), 1u);
  EXPECT_EQ(pf::signals_sent(wakes[0]), 1u);
  EXPECT_EQ(pf::waits_begun(wakes[1]), 0u);
  EXPECT_EQ(pf::signals_sent(wakes[1]), 0u);
}

// A joiner spins before it waits, and a thread that ends meanwhile lets it
// go on with no wait begun on its status.
TEST_F(ReuseSpin, AJoinerWhoseThreadEndsAsItSpinsBeginsNoWait)
{
  if (!zt::spins_pay()) GTEST_SKIP() << "the process may use one CPU: nothing spins";
  start_tick_thread();
  zt::set_spin_budgets(0, endless_spin_ns);
  std::atomic<bool> may_end{false};
  value worker = spawn([&] { wait_until([&] { return may_end.load(); }, "the worker may end"); });
  zarn::roots roots(worker);
  pthread_cond_t *ended = zt::event_cond(zt::threadstatus_event(Thread_terminated(worker)));
  value joiner = spawn([worker] { join(worker); });
  zarn::roots joiner_root(joiner);
  wait_until([] { return zt::joiners_spinning() == 1; }, "the joiner spins");
  pf::watch_waits(ended);
  may_end = true;
  join(joiner);
  zt::set_spin_budgets(0, 0);
  EXPECT_EQ(pf::waits_begun(ended), 0u);
}

// The library initialized with reuse on in a process that may use one CPU
// (the test's thread's affinity, which the threads it makes inherit).
class ReuseOnOneCpu : public RuntimeTest {
 protected:
  void SetUp() override
  {
    ASSERT_EQ(sched_getaffinity(0, sizeof all_, &all_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &all_)) {
        CPU_SET(c, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    RuntimeTest::SetUp();
    setenv("ZARN_THREADS_REUSE", "1", 1);
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  }
  void TearDown() override { (void)sched_setaffinity(0, sizeof all_, &all_); }

 private:
  cpu_set_t all_;
};

// On one CPU a spinner would hold off the very thread it waits for: where
// the process may use one CPU, nothing spins and no budget is learned,
// however soon handoffs and ends come.
TEST_F(ReuseOnOneCpu, NothingSpins)
{
  EXPECT_FALSE(zt::spins_pay());
  for (int i = 0; i < 50; i++) join(spawn([] {}));
  EXPECT_EQ(zt::lot_spin_ns(), 0u);
  EXPECT_EQ(zt::join_spin_ns(), 0u);
}

// On one CPU a parked thread woken as its creator hands it a record takes
// the creator's CPU, only to sleep again until the creator gives its
// master lock up: two context switches of every reused thread's four. Its
// wake waits for that give-up instead, whichever way the creator gives the
// lock up, a yield included (a tick's among them), so that the thread takes
// its turns as a new one would.
TEST_F(ReuseOnOneCpu, AHandedThreadIsWokenOnlyAsItsCreatorGivesTheLockUp)
{
  struct Case {
    const char *name;
    std::function<void()> give_up;
  };
  const Case cases[] = {
      {"a blocking section",
       [] {
         zarn_enter_blocking_section();
         zarn_leave_blocking_section();
       }},
      {"a yield", [] { zarn_thread_yield(Val_unit); }},
  };
  start_tick_thread();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    wait_until_asleep(1);
    pthread_cond_t *wake = zt::parked_wakes().at(0);
    pf::watch_waits(wake);
    value d = spawn([] {});
    zarn::roots roots(d);
    EXPECT_EQ(pf::signals_sent(wake), 0u);
    c.give_up();
    EXPECT_EQ(pf::signals_sent(wake), 1u);
    join(d);
  }
}

// A creator that makes many threads before it gives the lock up defers the
// wakes of the first few only, a bounded number: the others are woken at
// once. The test's clock stands still meanwhile, so that no tick makes the
// creator yield, which would make the deferred wakes.
TEST_F(ReuseOnOneCpu, OnlyAFewWakesWaitForTheGiveUp)
{
  constexpr int parked = 10, deferred_most = 8;
  start_tick_thread();
  run_together(parked);
  wait_until_asleep(parked);
  pf::use_test_clock(1);
  std::vector<pthread_cond_t *> wakes = zt::parked_wakes();
  for (pthread_cond_t *c : wakes) pf::watch_waits(c);
  auto signals = [&] {
    uint64_t n = 0;
    for (pthread_cond_t *c : wakes) n += pf::signals_sent(c);
    return n;
  };
  thread_group made(parked);
  for (int i = 0; i < parked; i++) made.spawn([] {});
  EXPECT_EQ(signals(), (uint64_t)(parked - deferred_most));
  made.join_all();
  EXPECT_EQ(signals(), (uint64_t)parked);
}

// The clock of the lot's and the joiners' spins: the test's, from a time
// far from 0, so that what the library measures is what the test moves.
constexpr uint64_t spin_clock_start_ns = uint64_t{1} << 40;

// The budgets follow how soon handoffs come, on the test's clock: a
// handoff soon after a sleep began sets the budget to what it took, once
// two have come so soon in a row; one long after halves it, down to none;
// one that a spin sees moves it a quarter of the way toward twice what it
// took. A stream of creations that come too late for any spin, or only now
// and then soon enough, is soon spun for no more.
struct spin_step {
  const char *what;
  uint64_t budget_before;
  uint64_t later_ns;   // how long after the parking, or the join's wait, it comes
  bool while_spinning; // it comes while the spin goes on, rather than once it slept
  uint64_t budget_after;
};
const spin_step spin_steps[] = {
    {"soon after the sleep began, once", 0, 10 * us, false, 0},
    {"soon after the sleep began, twice in a row", 0, 12 * us, false, 12 * us},
    {"long after", 10 * us, 1000 * us, false, 5 * us},
    {"soon after, once since", 5 * us, 10 * us, false, 5 * us},
    {"long after again", 5 * us, 1000 * us, false, 2500},
    {"long after, the budget below the least", 2500, 1000 * us, false, 0},
    {"as the spin goes on", 40 * us, 4 * us, true, 32 * us},
};

TEST_F(ReuseSpin, TheLotsBudgetFollowsHowSoonHandoffsCome)
{
  if (!zt::spins_pay()) GTEST_SKIP() << "the process may use one CPU: nothing spins";
  zt::set_spin_budgets(0, 0);
  start_tick_thread();
  wait_until_asleep(1);
  pf::use_test_clock(spin_clock_start_ns);
  // Parked again on the test's clock.
  join(spawn([] {}));
  zt::forget_spin_streaks();
  for (const spin_step &s : spin_steps) {
    SCOPED_TRACE(s.what);
    zt::set_spin_budgets(0, 0);
    wait_until_asleep(1);
    if (s.while_spinning) {
      // Set once the thread handed this has learned from its own handoff.
      std::atomic<bool> started{false}, may_end{false};
      value t = spawn([&] {
        started = true;
        wait_until([&] { return may_end.load(); }, "the thread may end");
      });
      zarn::roots roots(t);
      wait_until([&] { return started.load(); }, "the thread starts");
      zt::set_spin_budgets(endless_spin_ns, 0);
      may_end = true;
      join(t);
      wait_until([] { return zt::parked_spinning() == 1; }, "the parked thread spins");
    }
    zt::set_spin_budgets(s.budget_before, 0);
    if (!s.while_spinning) wait_until_asleep(1);
    pf::advance_test_clock(s.later_ns);
    std::atomic<uint64_t> budget{~uint64_t{0}};
    join(spawn([&] { budget = zt::lot_spin_ns(); }));
    EXPECT_EQ(budget.load(), s.budget_after);
  }
  zt::set_spin_budgets(0, 0);
}

TEST_F(ReuseSpin, TheJoinersBudgetFollowsHowSoonThreadsEnd)
{
  if (!zt::spins_pay()) GTEST_SKIP() << "the process may use one CPU: nothing spins";
  zt::set_spin_budgets(0, 0);
  start_tick_thread();
  pf::use_test_clock(spin_clock_start_ns);
  zt::forget_spin_streaks();
  for (const spin_step &s : spin_steps) {
    SCOPED_TRACE(s.what);
    zt::set_spin_budgets(0, s.while_spinning ? endless_spin_ns : s.budget_before);
    std::atomic<bool> may_end{false};
    value worker = spawn([&] { wait_until([&] { return may_end.load(); }, "the worker may end"); });
    zarn::roots roots(worker);
    pthread_cond_t *ended = zt::event_cond(zt::threadstatus_event(Thread_terminated(worker)));
    pf::watch_waits(ended);
    std::atomic<uint64_t> budget{~uint64_t{0}};
    value joiner = spawn([&] {
      join(worker);
      budget = zt::join_spin_ns();
    });
    zarn::roots joiner_root(joiner);
    if (s.while_spinning) {
      wait_until([] { return zt::joiners_spinning() == 1; }, "the joiner spins");
      zt::set_spin_budgets(0, s.budget_before);
    } else {
      wait_until([&] { return pf::waits_begun(ended) == 1; }, "the joiner waits");
    }
    pf::advance_test_clock(s.later_ns);
    may_end = true;
    // Joined once it has ended, so that this join waits for nothing and
    // teaches the joiners' spinner nothing.
    wait_until([&] { return zt::event_status(zt::threadstatus_event(Thread_terminated(joiner))); }, "the joiner ends");
    join(joiner);
    EXPECT_EQ(budget.load(), s.budget_after);
  }
  zt::set_spin_budgets(0, 0);
}

// ---- The system calls of a handoff ----

// One create+join of a reused thread, from one parked thread asleep to the
// same asleep again: the signal-mask calls, the looks at pending signals
// and the name calls it makes. The creator reads its mask and name (2),
// the parked thread blocks every signal as it parks again (1) and reads
// its name (1): those the thread's own code could have changed. Skipped
// where the library knows the outcome: the handed thread's taking on of
// its creator's mask when that blocks every signal, as a parked thread
// does; the look at pending signals when its Zarn thread blocked none as it
// ended; the name when it is the parked thread's already.
TEST_F(Reuse, AHandoffMakesTheMaskAndNameCallsOnlyWhereTheOutcomeIsNotKnown)
{
  struct Case {
    const char *name;
    bool creator_blocks_all;
    bool thread_blocks_one;   // its closure blocks SIGUSR2 (one mask call of its own)
    const char *creator_name; // the parked thread parked with the test's own
    uint64_t sigmask, pending, prctl;
  };
  const std::string original = own_name();
  const Case cases[] = {
      {"the creator blocks nothing", false, false, original.c_str(), 3, 0, 2},
      {"the creator blocks every signal", true, false, original.c_str(), 2, 1, 2},
      {"the Zarn thread blocks a signal", false, true, original.c_str(), 4, 1, 2},
      {"the creator has another name", false, false, "another-name", 3, 0, 3},
  };
  start_tick_thread();
  wait_until_asleep(1);
  sigset_t all, saved;
  sigfillset(&all);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The parked thread parks again with the creator's mask and the test's
    // own name.
    if (c.creator_blocks_all) pthread_sigmask(SIG_SETMASK, &all, &saved);
    join(spawn([] {}));
    wait_until_asleep(1);
    (void)prctl(PR_SET_NAME, c.creator_name);
    uint64_t sigmask = pf::count(pf::sigmask), pending = pf::count(pf::pending_read),
             prctl_calls = pf::count(pf::set_name);
    join(spawn([&] {
      if (c.thread_blocks_one) set_blocked(SIGUSR2, true);
    }));
    wait_until_asleep(1);
    EXPECT_EQ(pf::count(pf::sigmask) - sigmask, c.sigmask);
    EXPECT_EQ(pf::count(pf::pending_read) - pending, c.pending);
    EXPECT_EQ(pf::count(pf::set_name) - prctl_calls, c.prctl);
    if (c.creator_blocks_all) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    (void)prctl(PR_SET_NAME, original.c_str());
  }
}

} // namespace
