// SPDX-License-Identifier: MIT
// The library's thread events, checked as a timeline per thread: each
// thread's events must follow the order that zarn/thread_events.h states,
// whatever the other threads do meanwhile.
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "zarn/thread_events.h"

using namespace zarn_test;

namespace {

// Every event a hook receives, in the order of delivery. Delivery order
// is each thread's own order, since a thread sends its events one by one.
class Recorder {
 public:
  explicit Recorder(unsigned mask = ZARN_THREAD_ALL_EVENTS)
  {
    EXPECT_EQ(zarn_thread_event_hook_add(mask, record, this, &hook_), 0);
  }
  ~Recorder() { remove(); }
  void remove()
  {
    if (hook_ == 0) return;
    EXPECT_EQ(zarn_thread_event_hook_remove(hook_), 0);
    hook_ = 0;
  }
  std::vector<zarn_thread_event> events()
  {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  std::vector<zarn_thread_event> of_thread(intnat id)
  {
    std::vector<zarn_thread_event> mine;
    for (const zarn_thread_event &e : events())
      if (e.thread_id == id) mine.push_back(e);
    return mine;
  }

 private:
  static void record(const zarn_thread_event *e, void *self)
  {
    Recorder *r = static_cast<Recorder *>(self);
    std::lock_guard<std::mutex> g(r->lock_);
    r->events_.push_back(*e);
  }
  zarn_thread_event_hook hook_ = 0;
  std::mutex lock_;
  std::vector<zarn_thread_event> events_;
};

const char *kind_name(zarn_thread_event_kind k)
{
  switch (k) {
  case ZARN_THREAD_STARTED: return "started";
  case ZARN_THREAD_READY: return "ready";
  case ZARN_THREAD_RESUMED: return "resumed";
  case ZARN_THREAD_SUSPENDED: return "suspended";
  case ZARN_THREAD_EXITED: return "exited";
  case ZARN_THREAD_STALLED: return "stalled";
  }
  return "?";
}

std::string describe(const std::vector<zarn_thread_event> &events)
{
  std::string s;
  for (const zarn_thread_event &e : events) {
    s += kind_name(e.kind);
    if (e.cause != 0) s += "(" + std::to_string(e.cause) + ")";
    s += " ";
  }
  return s;
}

// "" when one thread's events follow the stated order: started, then
// ready, resumed and suspended in turn, then exited with the given cause
// (0: no exited event expected); else what went wrong.
std::string order_fault(const std::vector<zarn_thread_event> &events, int exit_cause)
{
  if (events.empty()) return "no events";
  if (events[0].kind != ZARN_THREAD_STARTED) return "the first event is not started: " + describe(events);
  enum { holding, outside, waiting, unknown, gone } state = unknown;
  for (size_t i = 1; i < events.size(); i++) {
    const zarn_thread_event &e = events[i];
    bool ok = false;
    switch (e.kind) {
    case ZARN_THREAD_READY: ok = state == outside || state == unknown, state = waiting; break;
    case ZARN_THREAD_RESUMED: ok = state == waiting, state = holding; break;
    case ZARN_THREAD_SUSPENDED: ok = state == holding || state == unknown, state = outside; break;
    case ZARN_THREAD_EXITED: ok = state != gone && e.cause == exit_cause, state = gone; break;
    case ZARN_THREAD_STALLED: ok = state == holding; break;
    case ZARN_THREAD_STARTED: ok = false; break;
    }
    if (!ok) return "event " + std::to_string(i) + " out of order: " + describe(events);
    if (e.domain_id != events[0].domain_id) return "an event of another domain: " + describe(events);
  }
  if (exit_cause != 0 && state != gone) return "no exited event: " + describe(events);
  if (exit_cause == 0 && state == gone) return "an exited event: " + describe(events);
  return "";
}

// A thread that blocks, yields and allocates a few times before it ends.
void busy_life()
{
  for (int i = 0; i < 5; i++) {
    zarn::blocking_section b;
    sched_yield();
  }
  for (int i = 0; i < 5; i++) {
    (void)zarn_alloc_string("kept for a while");
    zarn_thread_yield(Val_unit);
  }
}

using ThreadEvents = ThreadsTest;

TEST_F(ThreadEvents, ADomainsFirstAndCreatedThreadsSendTheirEventsInOrder)
{
  Recorder rec;
  static intnat first = -1;
  std::vector<intnat> created;
  std::mutex created_lock;
  value dom = zarn_domain_spawn(zarn::closure([&](value) {
    first = id_of(zarn_thread_self(Val_unit));
    value threads[3] = {Val_unit, Val_unit, Val_unit};
    zarn::roots roots(threads[0], threads[1], threads[2]);
    for (value &t : threads) {
      t = spawn(busy_life);
      std::lock_guard<std::mutex> g(created_lock);
      created.push_back(id_of(t));
    }
    busy_life();
    for (value t : threads) join(t);
    return Val_unit;
  }));
  zarn_domain_join(dom);
  EXPECT_EQ(order_fault(rec.of_thread(first), ZARN_EXITED_DOMAIN_STOP), "");
  for (intnat id : created) {
    std::vector<zarn_thread_event> mine = rec.of_thread(id);
    EXPECT_EQ(order_fault(mine, ZARN_EXITED_END), "") << "thread " << id;
    // A created thread starts outside the lock, so ready comes second.
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[1].kind, ZARN_THREAD_READY);
    EXPECT_EQ(mine[mine.size() - 2].cause, ZARN_SUSPENDED_END);
    EXPECT_EQ(mine[0].domain_id, 1);
  }
}

using ThreadEventsFromTheStart = RuntimeTest;

// A hook installed before initialization sees domain 0's first thread set
// up, holding its lock: started, then suspended at its first blocking
// section.
TEST_F(ThreadEventsFromTheStart, TheInitializingThreadStartsHoldingItsLock)
{
  Recorder rec;
  ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
  {
    zarn::blocking_section b;
  }
  std::vector<zarn_thread_event> mine = rec.of_thread(0);
  EXPECT_EQ(order_fault(mine, 0), "");
  ASSERT_EQ(mine.size(), 4u) << describe(mine);
  EXPECT_EQ(mine[1].kind, ZARN_THREAD_SUSPENDED);
  EXPECT_EQ(mine[1].cause, ZARN_SUSPENDED_BLOCKING_SECTION);
}

TEST_F(ThreadEvents, ARegisteredThreadSendsItsEventsInOrder)
{
  Recorder rec;
  std::atomic<intnat> id{-1};
  std::atomic<bool> done{false};
  std::thread foreign([&] {
    ASSERT_EQ(zarn_c_thread_register(), 1);
    zarn_leave_blocking_section();
    id = id_of(zarn_thread_self(Val_unit));
    busy_life();
    zarn_enter_blocking_section();
    EXPECT_EQ(zarn_c_thread_unregister(), 1);
    done = true;
  });
  wait_until([&] { return done.load(); }, "the foreign thread unregisters");
  foreign.join();
  std::vector<zarn_thread_event> mine = rec.of_thread(id);
  EXPECT_EQ(order_fault(mine, ZARN_EXITED_UNREGISTERED), "");
  // Registration starts holding the lock, and leaves in a blocking section.
  ASSERT_GE(mine.size(), 2u);
  EXPECT_EQ(mine[1].kind, ZARN_THREAD_SUSPENDED);
  EXPECT_EQ(mine[1].cause, ZARN_SUSPENDED_BLOCKING_SECTION);
}

// A registering thread holds domain 0's lock before it has a descriptor,
// and its descriptor's allocation is a polling point: a signal handler
// there gives the lock up and takes it back. The thread has not started,
// so no hook hears of that: its first event is still started.
TEST_F(ThreadEvents, AThreadNotYetStartedSendsNothing)
{
  Recorder rec;
  std::atomic<intnat> id{-1};
  static std::atomic<bool> handled{false};
  zarn_enter_blocking_section();
  std::thread([&] {
    zarn_test_raise_signal_after(0, 0, [](void *) {
      zarn_enter_blocking_section();
      zarn_leave_blocking_section();
      handled = true;
    }, nullptr);
    ASSERT_EQ(zarn_c_thread_register(), 1);
    zarn_leave_blocking_section();
    id = id_of(zarn_thread_self(Val_unit));
    zarn_enter_blocking_section();
    EXPECT_EQ(zarn_c_thread_unregister(), 1);
  }).join();
  zarn_leave_blocking_section();
  ASSERT_TRUE(handled);
  EXPECT_EQ(order_fault(rec.of_thread(id), ZARN_EXITED_UNREGISTERED), "");
  EXPECT_EQ(rec.of_thread(-1).size(), 0u) << describe(rec.of_thread(-1));
}

// In the child the forking thread goes on with its own events, and every
// thread the child does not have leaves with exited, sent by the forking
// thread, after whatever that thread sent last in the parent.
TEST_F(ThreadEvents, AForkChildKeepsItsHooksAndReleasesTheOtherThreadsWithExited)
{
  start_tick_thread();
  Recorder rec;
  std::atomic<bool> blocking{false}, release{false};
  value blocked = spawn([&] {
    blocking = true;
    zarn::blocking_section b;
    wait_outside([&] { return release.load(); }, "the blocked thread is released");
  });
  zarn::roots roots(blocked);
  wait_until([&] { return blocking.load(); }, "the thread blocks");
  wait_for_os_threads_above_start(2);
  intnat blocked_id = id_of(blocked);
  intnat pid = zarn_fork();
  if (pid == 0) {
    bool ok = order_fault(rec.of_thread(blocked_id), ZARN_EXITED_FORK_CHILD).empty();
    intnat created = -1;
    value d = spawn([] {});
    created = id_of(d);
    join(d);
    ok = ok && order_fault(rec.of_thread(created), ZARN_EXITED_END).empty();
    _exit(ok ? 0 : 1);
  }
  int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  release = true;
  join(blocked);
  EXPECT_EQ(order_fault(rec.of_thread(blocked_id), ZARN_EXITED_END), "");
}

// A created thread sends started from its own OS thread once that runs;
// here its creator forks before then. The child releases the thread's
// record, which it does not have a thread for, and used to send exited
// for it: an exited for a thread whose started nobody ever heard. The
// thread is held in the wrapper of pthread_create, so that it has not
// begun at the fork whatever the machine's load.
TEST_F(ThreadEvents, AForkChildSendsNoExitedForAThreadThatHadNotStarted)
{
  start_tick_thread();
  wait_for_os_threads_above_start(1);
  Recorder rec;
  pf::hold_next_thread();
  value held = spawn([] {});
  zarn::roots roots(held);
  intnat held_id = id_of(held);
  // The held thread exists, so that no thread is starting at the fork.
  wait_for_os_threads_above_start(2);
  intnat pid = zarn_fork();
  if (pid == 0) _exit(rec.of_thread(held_id).empty() && zt::ring_size(0) == 1 ? 0 : 1);
  int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pf::release_held_thread();
  join(held);
  EXPECT_EQ(order_fault(rec.of_thread(held_id), ZARN_EXITED_END), "");
}

// The cause of each suspension, by the kind of handoff.
TEST_F(ThreadEvents, SuspensionsNameTheirCause)
{
  Recorder rec(ZARN_THREAD_SUSPENDED);
  auto causes_of = [&](intnat id) {
    std::vector<int> causes;
    for (const zarn_thread_event &e : rec.of_thread(id)) causes.push_back(e.cause);
    return causes;
  };
  // An explicit yield to a thread that waits for the lock. The creation
  // starts the tick thread, which is stopped again: a tick that came while
  // the thread started (a tick's length, on a loaded machine) made the
  // yield a tick's.
  intnat self = id_of(zarn_thread_self(Val_unit));
  value waiter = spawn([] {});
  zarn::roots roots(waiter);
  zarn_thread_cleanup(Val_unit);
  zarn_state->requested_external_interrupt.store(0);
  wait_outside([] { return zt::masterlock_waiters(zt::domain_masterlock(0)) == 1; }, "a thread waits");
  zarn_thread_yield(Val_unit);
  // A blocking section.
  join(waiter);
  EXPECT_EQ(causes_of(self), (std::vector<int>{ZARN_SUSPENDED_YIELD, ZARN_SUSPENDED_BLOCKING_SECTION}));
  EXPECT_EQ(causes_of(id_of(waiter)), (std::vector<int>{ZARN_SUSPENDED_END}));
  // A tick's request, taken at a polling point while another thread waits;
  // this creation starts the tick thread again.
  std::atomic<bool> stop{false};
  value poller = spawn([&] {
    while (!stop) zarn_poll();
  });
  zarn::roots more(poller);
  wait_until([&] {
    for (int c : causes_of(id_of(poller)))
      if (c == ZARN_SUSPENDED_TICK) return true;
    return false;
  }, "a tick makes the poller yield");
  stop = true;
  join(poller);
}

uint64_t monotonic_now_ns()
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

// Code written against the events' first layout, which had no time, reads
// its four fields where it always has: the time only follows them.
struct first_layout_event {
  zarn_thread_event_kind kind;
  int domain_id;
  intnat thread_id;
  int cause;
};
static_assert(offsetof(zarn_thread_event, kind) == offsetof(first_layout_event, kind));
static_assert(offsetof(zarn_thread_event, domain_id) == offsetof(first_layout_event, domain_id));
static_assert(offsetof(zarn_thread_event, thread_id) == offsetof(first_layout_event, thread_id));
static_assert(offsetof(zarn_thread_event, cause) == offsetof(first_layout_event, cause));
static_assert(offsetof(zarn_thread_event, time_ns) >= sizeof(first_layout_event));

// Each event carries the time of its site, read once for every hook: the
// clock read inside a blocking section lies between the suspension that
// began it and the ready that ended it, and two hooks see one time.
TEST_F(ThreadEvents, EventsCarryTheMonotonicTimeOfTheirSiteForEveryHook)
{
  Recorder first, second;
  intnat self = id_of(zarn_thread_self(Val_unit));
  uint64_t before = monotonic_now_ns(), inside = 0;
  {
    zarn::blocking_section b;
    inside = monotonic_now_ns();
  }
  uint64_t after = monotonic_now_ns();
  first.remove();
  second.remove();
  std::vector<zarn_thread_event> mine = first.of_thread(self), again = second.of_thread(self);
  ASSERT_EQ(describe(mine), "suspended(1) ready resumed ");
  EXPECT_LE(before, mine[0].time_ns);
  EXPECT_LE(mine[0].time_ns, inside);
  EXPECT_LE(inside, mine[1].time_ns);
  EXPECT_LE(mine[1].time_ns, mine[2].time_ns);
  EXPECT_LE(mine[2].time_ns, after);
  ASSERT_EQ(again.size(), mine.size());
  for (size_t i = 0; i < mine.size(); i++) EXPECT_EQ(again[i].time_ns, mine[i].time_ns) << "event " << i;
}

// A hook's slots are few and fixed: a failing add says why and leaves
// every hook as it was.
TEST_F(ThreadEvents, AFailingAddReportsItsErrorAndChangesNothing)
{
  auto ignore = [](const zarn_thread_event *, void *) {};
  zarn_thread_event_hook h = 42;
  EXPECT_EQ(zarn_thread_event_hook_add(0, ignore, nullptr, &h), EINVAL);
  EXPECT_EQ(zarn_thread_event_hook_add(ZARN_THREAD_ALL_EVENTS + 1, ignore, nullptr, &h), EINVAL);
  EXPECT_EQ(zarn_thread_event_hook_add(ZARN_THREAD_STARTED, nullptr, nullptr, &h), EINVAL);
  EXPECT_EQ(zarn_thread_event_hook_add(ZARN_THREAD_STARTED, ignore, nullptr, nullptr), EINVAL);
  EXPECT_EQ(h, 42u);

  static std::atomic<int> calls[ZARN_THREAD_EVENT_HOOKS_MAX];
  std::vector<zarn_thread_event_hook> hooks;
  for (int i = 0; i < ZARN_THREAD_EVENT_HOOKS_MAX; i++) {
    ASSERT_EQ(zarn_thread_event_hook_add(
                  ZARN_THREAD_STARTED, [](const zarn_thread_event *, void *n) { (*static_cast<std::atomic<int> *>(n))++; },
                  &calls[i], &h),
              0);
    hooks.push_back(h);
  }
  EXPECT_EQ(zarn_thread_event_hook_add(ZARN_THREAD_STARTED, ignore, nullptr, &h), EAGAIN);
  EXPECT_EQ(h, hooks.back());
  join(spawn([] {}));
  for (std::atomic<int> &n : calls) EXPECT_EQ(n.load(), 1);

  EXPECT_EQ(zarn_thread_event_hook_remove(hooks[3]), 0);
  EXPECT_EQ(zarn_thread_event_hook_remove(hooks[3]), EINVAL);
  EXPECT_EQ(zarn_thread_event_hook_remove(0), EINVAL);
  // A freed slot is used again, under a name never given before.
  ASSERT_EQ(zarn_thread_event_hook_add(ZARN_THREAD_STARTED, ignore, nullptr, &h), 0);
  for (zarn_thread_event_hook old : hooks) EXPECT_NE(h, old);
  hooks[3] = h;
  for (zarn_thread_event_hook old : hooks) EXPECT_EQ(zarn_thread_event_hook_remove(old), 0);
}

// A hook change made inside a delivery waited, as a writer of the hooks'
// lock, for the reading of its own thread: a hang for good, and with the
// master lock held a frozen domain. Made from a callback, or from a signal
// handler that interrupts a delivery, it is refused with EDEADLK and
// changes nothing; made once the delivery is over, it works.
TEST_F(ThreadEvents, AHookChangeInsideADeliveryIsRefusedRatherThanWaitingForItself)
{
  struct Attempt {
    std::atomic<bool> armed{false}, from_handler{false};
    std::atomic<int> added{-1}, removed{-1};
    zarn_thread_event_hook self = 0, made = 0;
  };
  static Attempt at;
  static auto change_hooks = [] {
    at.added = zarn_thread_event_hook_add(
        ZARN_THREAD_STARTED, [](const zarn_thread_event *, void *) {}, nullptr, &at.made);
    at.removed = zarn_thread_event_hook_remove(at.self);
  };
  struct sigaction handler = {}, previous = {};
  handler.sa_handler = [](int) { change_hooks(); };
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);
  for (bool from_handler : {false, true}) {
    SCOPED_TRACE(from_handler ? "from a signal handler" : "from a callback");
    at.added = at.removed = -1;
    at.made = 0;
    at.from_handler = from_handler;
    ASSERT_EQ(zarn_thread_event_hook_add(
                  ZARN_THREAD_SUSPENDED,
                  [](const zarn_thread_event *, void *) {
                    if (!at.armed.exchange(false)) return;
                    if (at.from_handler)
                      (void)pthread_kill(pthread_self(), SIGUSR1);
                    else
                      change_hooks();
                  },
                  nullptr, &at.self),
              0);
    at.armed = true;
    {
      zarn::blocking_section b;
    }
    EXPECT_EQ(at.added.load(), EDEADLK);
    EXPECT_EQ(at.made, 0u);
    EXPECT_EQ(at.removed.load(), EDEADLK);
    EXPECT_EQ(zarn_thread_event_hook_remove(at.self), 0) << "the refused remove removed the hook";
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// Each delivery holds the hooks' lock for the length of its callbacks:
// that is what makes a remove wait for the callbacks running. A delivery
// that gave the lock up before calling them passed every other test but
// under ThreadSanitizer; here every callback, with or without the master
// lock, finds the lock held.
TEST_F(ThreadEvents, CallbacksRunWithTheHooksLockHeld)
{
  static std::atomic<int> calls{0}, unlocked{0};
  zarn_thread_event_hook h;
  ASSERT_EQ(zarn_thread_event_hook_add(
                ZARN_THREAD_ALL_EVENTS,
                [](const zarn_thread_event *, void *) {
                  calls++;
                  if (!zt::event_hooks_locked()) unlocked++;
                },
                nullptr, &h),
            0);
  {
    zarn::blocking_section b;
  }
  join(spawn([] {}));
  EXPECT_GT(calls.load(), 3);
  EXPECT_EQ(unlocked.load(), 0);
  EXPECT_EQ(zarn_thread_event_hook_remove(h), 0);
  EXPECT_FALSE(zt::event_hooks_locked());
}

// A fork child has only the forking thread, and a copy of the hooks' lock
// as the parent's other threads held it: by a callback still running on
// another thread, or by a hook change under way. The child must make the
// lock anew to change hooks (the copy names a reader it does not have) and
// to deliver events (a writer it does not have). The parent's threads stay
// in their callback and their change across the fork.
TEST_F(ThreadEvents, AForkChildChangesHooksAndDeliversWhoeverHeldTheirLock)
{
  static std::atomic<uint32_t> parking_thread{0};
  static std::atomic<bool> parked{false}, let_go{false};
  static auto stay_until_let_go = [] {
    parked = true;
    constexpr struct timespec nap = {0, 100 * 1000};
    while (!let_go) nanosleep(&nap, nullptr);
  };
  start_tick_thread();
  wait_for_os_threads_above_start(1);
  zarn_thread_event_hook h;
  ASSERT_EQ(zarn_thread_event_hook_add(
                ZARN_THREAD_READY,
                [](const zarn_thread_event *, void *) {
                  if (zarn_thread_token() == parking_thread.load()) stay_until_let_go();
                },
                nullptr, &h),
            0);
  value reader = Val_unit;
  zarn::roots roots(reader);
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "a thread changes hooks" : "a thread runs a callback");
    parked = let_go = false;
    std::thread writer;
    if (!writing) {
      reader = spawn([] {
        parking_thread = zarn_thread_token();
        zarn::blocking_section b;
      });
      wait_until([] { return parked.load(); }, "the thread is in its callback");
      wait_for_os_threads_above_start(2);
    } else {
      // Taken as a hook change takes it. Until the fork this thread holds
      // its master lock, and so delivers nothing that would wait for it.
      writer = std::thread([] {
        pthread_rwlock_wrlock(zt::event_hooks_rwlock());
        stay_until_let_go();
        pthread_rwlock_unlock(zt::event_hooks_rwlock());
      });
      wait_outside([] { return parked.load(); }, "the thread holds the hooks' lock");
    }
    intnat pid = zarn_fork();
    if (pid == 0) {
      zarn_thread_event_hook other;
      bool ok = zarn_thread_event_hook_add(
                    ZARN_THREAD_STARTED, [](const zarn_thread_event *, void *) {}, nullptr, &other) == 0;
      {
        zarn::blocking_section b;
      }
      ok = ok && zarn_thread_event_hook_remove(other) == 0;
      _exit(ok ? 0 : 1);
    }
    let_go = true;
    int status = wait_for_child(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (writing) {
      writer.join();
    } else {
      join(reader);
      wait_for_os_threads_above_start(1);
    }
  }
  EXPECT_EQ(zarn_thread_event_hook_remove(h), 0);
}

// Hooks come and go while threads of two domains send events all the
// time. Each hook's user data is freed as soon as its removal returns: a
// callback entered afterwards would read freed memory (which the sanitizer
// builds report) and find its mark of removal.
TEST_F(ThreadEvents, AHookRemovedWhileEventsFlowIsNeverEnteredAgain)
{
  struct user_data {
    std::atomic<bool> removed{false};
    std::atomic<uint64_t> calls{0};
  };
  static std::atomic<uint64_t> late_calls{0}, calls{0};
  std::atomic<bool> stop{false};
  auto churn = [&] {
    while (!stop) busy_life();
  };
  value dom = zarn_domain_spawn(zarn::closure([&](value) {
    value a = spawn(churn), b = Val_unit;
    zarn::roots roots(a, b);
    b = spawn(churn);
    join(a);
    join(b);
    return Val_unit;
  }));
  zarn::roots roots(dom);
  value local = spawn(churn);
  zarn::roots more(local);
  // Rounds go on until a callback has run at least once: on a loaded
  // machine the churning threads may not have sent a single event in the
  // first rounds, which left nothing to check.
  std::thread adder([&] {
    for (int round = 0; round < 2000 || calls.load() == 0; round++) {
      auto *u = new user_data;
      zarn_thread_event_hook h;
      ASSERT_EQ(zarn_thread_event_hook_add(
                    ZARN_THREAD_ALL_EVENTS,
                    [](const zarn_thread_event *, void *p) {
                      user_data *d = static_cast<user_data *>(p);
                      if (d->removed.load()) late_calls++;
                      d->calls++;
                      calls++;
                    },
                    u, &h),
                0);
      if (round % 2 == 0) sched_yield();
      ASSERT_EQ(zarn_thread_event_hook_remove(h), 0);
      u->removed = true;
      delete u;
    }
  });
  zarn_enter_blocking_section();
  adder.join();
  zarn_leave_blocking_section();
  stop = true;
  join(local);
  zarn_domain_join(dom);
  EXPECT_EQ(late_calls.load(), 0u);
  EXPECT_GT(calls.load(), 0u);
}

} // namespace
