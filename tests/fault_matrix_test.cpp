// SPDX-License-Identifier: MIT
// Every allocation the library makes, and every POSIX call whose failure it
// handles, made to fail once in turn. Each row states where the failure is
// met and what must come of it: an exception with its message, a 0 result,
// an error number, a fatal error, or nothing at all. Afterwards the library
// must be usable and nothing may be left allocated.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "fixture.h"
#include "zarn/thread_events.h"

using namespace zarn_test;

namespace {

enum class Entry {
  initialize,
  create,
  register_foreign,
  spawn_domain,
  fork_child,
  add_hook,
  deliver_event,
  remove_hook
};
enum class Outcome { raises, returns_zero, returns_error, fatal, unaffected, runs };
// Thread reuse: off, or on with the lot empty or holding one parked thread
// before the entry.
enum class Lot { off, empty, one_parked };

struct Fault {
  const char *name;
  Entry entry;
  bool tick_thread_running; // before the entry: it changes what is allocated
  std::function<void()> arm;
  Outcome outcome;
  const char *message; // of the exception, or of the fatal error
  // A descriptor block fails after taking its identifier, so does the OS
  // thread after the descriptor is built; a thread that comes through
  // unaffected takes one too.
  uintnat ids_taken = 0;
  int error = 0; // returned, for returns_error
  Lot lot = Lot::off;
  long parked_after = 0; // threads the lot holds once the entry's threads have ended
};

std::ostream &operator<<(std::ostream &os, const Fault &f) { return os << f.name; }

std::function<void()> nth(zarn_alloc_kind kind, uintnat n)
{
  return [=] { zarn_test_fail_nth_alloc(kind, n); };
}

std::function<void()> posix(pf::call call, uint64_t n, int err = EAGAIN)
{
  return [=] { pf::fail_nth(call, n, err); };
}

constexpr const char *again = "Resource temporarily unavailable";
const std::string setup_failed = std::string("zarn_thread_domain_initialize_hook: ") + again;
const std::string create_failed = std::string("Thread.create: ") + again;

// Numbering: in initialization the table is the first allocation and the
// master lock's mutex and condition the first ones made; in a creation the
// closure is the first two heap blocks; a tick thread that starts takes
// the first allocation for its arguments; a signal stack's mapping is the
// first of its kind, the key that frees it at its thread's end the second.
const Fault faults[] = {
    {"InitTable", Entry::initialize, false, nth(ZARN_ALLOC_STAT, 1), Outcome::fatal,
     "Fatal error: zarn_thread_initialize: failed to allocate thread table"},
    {"InitMasterLockMutex", Entry::initialize, false, posix(pf::mutex_init, 1), Outcome::raises,
     setup_failed.c_str()},
    {"InitMasterLockCondition", Entry::initialize, false, posix(pf::cond_init, 1), Outcome::raises,
     setup_failed.c_str()},
    {"InitMainRecord", Entry::initialize, false, nth(ZARN_ALLOC_STAT, 2), Outcome::raises, "Out_of_memory"},
    {"InitStatusEvent", Entry::initialize, false, nth(ZARN_ALLOC_STAT, 3), Outcome::raises,
     "Thread.create: Cannot allocate memory"},
    {"InitStatusMutex", Entry::initialize, false, posix(pf::mutex_init, 2), Outcome::raises,
     create_failed.c_str()},
    {"InitStatusCondition", Entry::initialize, false, posix(pf::cond_init, 2), Outcome::raises,
     create_failed.c_str()},
    {"InitStatusBlock", Entry::initialize, false, nth(ZARN_ALLOC_HEAP, 1), Outcome::raises, "Out_of_memory"},
    {"InitDescriptorBlock", Entry::initialize, false, nth(ZARN_ALLOC_HEAP, 2), Outcome::raises, "Out_of_memory", 1},

    {"CreateTickArguments", Entry::create, false, nth(ZARN_ALLOC_STAT, 1), Outcome::fatal,
     "Fatal error: create_tick_thread: failed to allocate thread args"},
    {"CreateTickThread", Entry::create, false, posix(pf::thread_create, 1), Outcome::raises,
     create_failed.c_str()},
    {"CreateRecord", Entry::create, true, nth(ZARN_ALLOC_STAT, 1), Outcome::raises, "Out_of_memory"},
    {"CreateStack", Entry::create, true, nth(ZARN_ALLOC_STACK, 1), Outcome::raises, "Out_of_memory"},
    {"CreateProfilerState", Entry::create, true, nth(ZARN_ALLOC_MEMPROF, 1), Outcome::raises, "Out_of_memory"},
    {"CreateStatusEvent", Entry::create, true, nth(ZARN_ALLOC_STAT, 2), Outcome::raises,
     "Thread.create: Cannot allocate memory"},
    {"CreateStatusMutex", Entry::create, true, posix(pf::mutex_init, 1), Outcome::raises, create_failed.c_str()},
    {"CreateStatusCondition", Entry::create, true, posix(pf::cond_init, 1), Outcome::raises,
     create_failed.c_str()},
    {"CreateStatusBlock", Entry::create, true, nth(ZARN_ALLOC_HEAP, 3), Outcome::raises, "Out_of_memory"},
    {"CreateDescriptorBlock", Entry::create, true, nth(ZARN_ALLOC_HEAP, 4), Outcome::raises, "Out_of_memory", 1},
    {"CreateOsThread", Entry::create, true, posix(pf::thread_create, 1), Outcome::raises, create_failed.c_str(), 1},
    {"CreateSignalStack", Entry::create, true, nth(ZARN_ALLOC_SIGNAL_STACK, 1), Outcome::unaffected, "", 1},
    {"CreateSignalStackKey", Entry::create, true, nth(ZARN_ALLOC_SIGNAL_STACK, 2), Outcome::unaffected, "", 1},

    // With reuse on: an OS thread that cannot park (no condition for its
    // spot, the status's being the first made) or whose wait fails ends as
    // without reuse; a creation that fails with a thread parked leaves it.
    {"ParkCondition", Entry::create, true, posix(pf::cond_init, 2), Outcome::runs, "", 1, 0, Lot::empty, 0},
    {"ParkWait", Entry::create, true, posix(pf::timed_wait, 1, EINVAL), Outcome::runs, "", 1, 0, Lot::empty, 0},
    {"ReuseRecord", Entry::create, true, nth(ZARN_ALLOC_STAT, 1), Outcome::raises, "Out_of_memory", 0, 0,
     Lot::one_parked, 1},
    {"ReuseStatusEvent", Entry::create, true, nth(ZARN_ALLOC_STAT, 2), Outcome::raises,
     "Thread.create: Cannot allocate memory", 0, 0, Lot::one_parked, 1},
    {"ReuseDescriptorBlock", Entry::create, true, nth(ZARN_ALLOC_HEAP, 4), Outcome::raises, "Out_of_memory", 1, 0,
     Lot::one_parked, 1},

    {"RegisterTickArguments", Entry::register_foreign, false, nth(ZARN_ALLOC_STAT, 1), Outcome::fatal,
     "Fatal error: create_tick_thread: failed to allocate thread args"},
    {"RegisterTickThread", Entry::register_foreign, false, posix(pf::thread_create, 1), Outcome::returns_zero, ""},
    {"RegisterRecord", Entry::register_foreign, true, nth(ZARN_ALLOC_STAT, 1), Outcome::returns_zero, ""},
    {"RegisterStack", Entry::register_foreign, true, nth(ZARN_ALLOC_STACK, 1), Outcome::returns_zero, ""},
    {"RegisterProfilerState", Entry::register_foreign, true, nth(ZARN_ALLOC_MEMPROF, 1), Outcome::returns_zero, ""},
    {"RegisterStatusEvent", Entry::register_foreign, true, nth(ZARN_ALLOC_STAT, 2), Outcome::returns_zero, ""},
    {"RegisterStatusMutex", Entry::register_foreign, true, posix(pf::mutex_init, 1), Outcome::returns_zero, ""},
    {"RegisterStatusCondition", Entry::register_foreign, true, posix(pf::cond_init, 1), Outcome::returns_zero, ""},
    {"RegisterStatusBlock", Entry::register_foreign, true, nth(ZARN_ALLOC_HEAP, 1), Outcome::returns_zero, ""},
    {"RegisterDescriptorBlock", Entry::register_foreign, true, nth(ZARN_ALLOC_HEAP, 2), Outcome::returns_zero, "", 1},
    // The thread registers again, and then has its signal stack.
    {"RegisterSignalStack", Entry::register_foreign, true, nth(ZARN_ALLOC_SIGNAL_STACK, 1), Outcome::unaffected, "", 2},
    {"RegisterSignalStackKey", Entry::register_foreign, true, nth(ZARN_ALLOC_SIGNAL_STACK, 2), Outcome::unaffected, "",
     2},

    {"DomainMasterLockMutex", Entry::spawn_domain, true, posix(pf::mutex_init, 1), Outcome::raises,
     setup_failed.c_str()},
    {"DomainMasterLockCondition", Entry::spawn_domain, true, posix(pf::cond_init, 1), Outcome::raises,
     setup_failed.c_str()},
    {"DomainMainRecord", Entry::spawn_domain, true, nth(ZARN_ALLOC_STAT, 1), Outcome::raises, "Out_of_memory"},
    {"DomainStatusEvent", Entry::spawn_domain, true, nth(ZARN_ALLOC_STAT, 2), Outcome::raises,
     "Thread.create: Cannot allocate memory"},

    {"ForkMasterLockMutex", Entry::fork_child, true, posix(pf::mutex_init, 1), Outcome::fatal,
     "Fatal error: Unix.fork: failed to reinitialize master lock"},
    {"ForkMasterLockCondition", Entry::fork_child, true, posix(pf::cond_init, 1), Outcome::fatal,
     "Fatal error: Unix.fork: failed to reinitialize master lock"},

    // The tick thread reads the clock first thing.
    {"TickClock", Entry::create, false, posix(pf::clock_read, 1, EINVAL), Outcome::fatal,
     "Fatal error: st_now_ns: failed to read the monotonic clock: Invalid argument"},
    // The tick thread's first sleep is the library's first futex wait
    // outside prompt-return mode: a wait that fails would spin.
    {"TickWait", Entry::create, false, posix(pf::futex_wait, 1, EINVAL), Outcome::fatal,
     "Fatal error: zarn_thread_tick: the tick thread's wait failed: Invalid argument"},

    {"HookAddLock", Entry::add_hook, false, posix(pf::rwlock_write, 1, EDEADLK), Outcome::returns_error, "", 0,
     EDEADLK},
    {"HookAddUnlock", Entry::add_hook, false, posix(pf::rwlock_unlock, 1, EPERM), Outcome::fatal,
     "Fatal error: zarn_thread_event_hook_add: failed to release the event hooks' lock: Operation not permitted"},
    {"DeliveryLock", Entry::deliver_event, false, posix(pf::rwlock_read, 1), Outcome::fatal,
     "Fatal error: deliver_event: failed to take the event hooks' lock: Resource temporarily unavailable"},
    {"DeliveryUnlock", Entry::deliver_event, false, posix(pf::rwlock_unlock, 1, EPERM), Outcome::fatal,
     "Fatal error: deliver_event: failed to release the event hooks' lock: Operation not permitted"},
    {"HookRemoveLock", Entry::remove_hook, false, posix(pf::rwlock_write, 1, EDEADLK), Outcome::returns_error, "", 0,
     EDEADLK},
    {"HookRemoveUnlock", Entry::remove_hook, false, posix(pf::rwlock_unlock, 1, EPERM), Outcome::fatal,
     "Fatal error: zarn_thread_event_hook_remove: failed to release the event hooks' lock: Operation not permitted"},
};

struct Result {
  std::string raised;
  int registered = -1;
  bool signal_stack_made = false;
  int error = 0;
  // By the same OS thread registering again.
  bool signal_stack_made_again = false;
};

// Until the lot holds n threads and no other OS thread made for a Zarn
// thread is left.
void wait_until_settled(long n)
{
  wait_until([n] { return zt::parked_threads() == n && zt::os_threads_alive() == n; }, "ended threads settle");
}

Result create_and_join()
{
  Result r;
  std::atomic<bool> made{false};
  value d = Val_unit;
  zarn::roots roots(d);
  r.raised = raised_by([&] { d = spawn([&] { made = zt::signal_stack(zt::self_record()) != nullptr; }); });
  if (r.raised.empty()) join(d);
  r.signal_stack_made = made;
  return r;
}

// Registers, runs some Zarn code and unregisters, the given number of
// times, on a foreign thread, while the test's thread waits outside Zarn
// code.
Result register_foreign(const std::function<void()> &arm, int registrations = 1)
{
  Result r;
  std::atomic<bool> done{false}, lock_free_after_failure{true};
  std::thread t([&] {
    arm();
    r.registered = zarn_c_thread_register();
    for (int i = 0; i < registrations && r.registered == 1; i++) {
      if (i > 0 && zarn_c_thread_register() != 1) {
        ADD_FAILURE() << "registering again failed";
        break;
      }
      zarn_leave_blocking_section();
      (i == 0 ? r.signal_stack_made : r.signal_stack_made_again) = zt::signal_stack(zt::self_record()) != nullptr;
      (void)zarn_alloc_string("foreign");
      zarn_enter_blocking_section();
      zarn_c_thread_unregister();
    }
    if (r.registered != 1) lock_free_after_failure = !zt::masterlock_busy(zt::domain_masterlock(0));
    done = true;
  });
  zarn_enter_blocking_section();
  wait_outside([&] { return done.load(); }, "the foreign thread is done");
  t.join();
  zarn_leave_blocking_section();
  EXPECT_TRUE(lock_free_after_failure) << "a failed registration left domain 0's master lock held";
  return r;
}

Result spawn_domain()
{
  Result r;
  r.raised = raised_by([] {
    value d = zarn_domain_spawn(zarn::closure([](value) {
      join(spawn([] {}));
      return Val_unit;
    }));
    zarn_domain_join(d);
  });
  return r;
}

// Adds a hook, has a blocking section send it its three events and removes
// it, with the fault armed at the step `at` names. A change that fails must
// have changed nothing: made again, it works.
Result change_hooks(Entry at, const std::function<void()> &arm)
{
  static std::atomic<int> heard{0};
  auto count = [](const zarn_thread_event *, void *) { heard++; };
  Result r;
  zarn_thread_event_hook h = 0;
  if (at == Entry::add_hook) arm();
  r.error = zarn_thread_event_hook_add(ZARN_THREAD_ALL_EVENTS, count, nullptr, &h);
  if (r.error != 0) {
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(zarn_thread_event_hook_add(ZARN_THREAD_ALL_EVENTS, count, nullptr, &h), 0);
  }
  int before = heard;
  if (at == Entry::deliver_event) arm();
  {
    zarn::blocking_section b;
  }
  EXPECT_EQ(heard - before, 3) << "a hook installed once hears each event once";
  if (at == Entry::remove_hook) arm();
  int rc = zarn_thread_event_hook_remove(h);
  if (rc != 0) {
    r.error = rc;
    EXPECT_EQ(zarn_thread_event_hook_remove(h), 0);
  }
  return r;
}

// Forks with standard error into a pipe; returns what the child wrote, and
// whether it ended on an abort.
std::pair<bool, std::string> fork_child(const std::function<void()> &arm)
{
  fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) abort();
  int saved = dup(2);
  dup2(fds[1], 2);
  arm();
  intnat pid = zarn_fork();
  if (pid == 0) _exit(0);
  pf::reset();
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  int status = wait_for_child(pid);
  std::string out;
  char chunk[256];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, (size_t)n);
  close(fds[0]);
  return {WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT, out};
}

Result run(const Fault &f)
{
  switch (f.entry) {
  case Entry::initialize: {
    f.arm();
    return {raised_by([] { zarn_thread_initialize(Val_unit); })};
  }
  case Entry::create:
    f.arm();
    return create_and_join();
  case Entry::register_foreign:
    return register_foreign(f.arm, f.outcome == Outcome::unaffected ? 2 : 1);
  case Entry::spawn_domain:
    f.arm();
    return spawn_domain();
  case Entry::add_hook:
  case Entry::deliver_event:
  case Entry::remove_hook:
    return change_hooks(f.entry, f.arm);
  case Entry::fork_child:
    break;
  }
  return {};
}

class FaultMatrix : public RuntimeTest, public testing::WithParamInterface<Fault> {
 protected:
  void SetUp() override
  {
    RuntimeTest::SetUp();
    const Fault &f = GetParam();
    if (f.lot != Lot::off) setenv("ZARN_THREADS_REUSE", "1", 1);
    if (f.entry == Entry::initialize) return;
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
    if (f.tick_thread_running) start_tick_thread();
    if (f.lot == Lot::off) return;
    wait_until_settled(1);
    if (f.lot == Lot::empty) zt::retire_parked_threads();
  }
};

// Each row: its outcome, the library usable afterwards, nothing leaked.
TEST_P(FaultMatrix, Row)
{
  const Fault &f = GetParam();
  if (f.entry == Entry::fork_child) {
    auto [aborted, stderr_text] = fork_child(f.arm);
    EXPECT_TRUE(aborted);
    EXPECT_NE(stderr_text.find(f.message), std::string::npos) << stderr_text;
    EXPECT_TRUE(create_and_join().raised.empty());
    return;
  }
  if (f.outcome == Outcome::fatal) {
    // A creation that starts the tick thread may meet its failure on that
    // thread, on its own time: by its first tick at the latest.
    bool starts_tick_thread = f.entry == Entry::create && !f.tick_thread_running;
    EXPECT_DEATH(
        {
          run(f);
          if (starts_tick_thread)
            wait_until([] { return zarn_test_interrupt_requests(0) > 0; }, "the tick thread ticks");
        },
        f.message);
    return;
  }
  bool initializing = f.entry == Entry::initialize;
  intnat live = initializing ? zarn_test_live_bytes() : live_bytes_after_collection();
  uintnat next_id = zt::next_id();
  Result r = run(f);
  switch (f.outcome) {
  case Outcome::raises:
    EXPECT_EQ(r.raised, f.message);
    break;
  case Outcome::returns_zero:
    EXPECT_EQ(r.registered, 0);
    break;
  case Outcome::returns_error:
    EXPECT_EQ(r.error, f.error);
    break;
  case Outcome::unaffected:
    EXPECT_EQ(r.raised, "");
    EXPECT_NE(r.registered, 0);
    EXPECT_FALSE(r.signal_stack_made);
    if (f.entry == Entry::register_foreign) {
      EXPECT_TRUE(r.signal_stack_made_again);
    }
    break;
  case Outcome::runs:
    EXPECT_EQ(r.raised, "");
    EXPECT_TRUE(r.signal_stack_made);
    break;
  case Outcome::fatal:
    break;
  }
  if (f.lot != Lot::off) wait_until_settled(f.parked_after);
  // A failed initialization keeps its table for the next call.
  intnat kept = initializing ? (intnat)zt::table_bytes() : 0;
  EXPECT_EQ(live_bytes_after_collection(), live + kept);
  EXPECT_EQ(zt::next_id(), next_id + f.ids_taken);
  if (initializing) {
    EXPECT_FALSE(zt::initialized());
    ASSERT_EQ(raised_by([] { zarn_thread_initialize(Val_unit); }), "");
    EXPECT_EQ(id_of(zarn_thread_self(Val_unit)), (intnat)f.ids_taken);
  }
  EXPECT_EQ(zt::ring_size(0), 1);
  Result again = create_and_join();
  EXPECT_EQ(again.raised, "");
  EXPECT_TRUE(again.signal_stack_made);
  EXPECT_EQ(register_foreign([] {}).registered, 1);
}

INSTANTIATE_TEST_SUITE_P(Failure, FaultMatrix, testing::ValuesIn(faults),
                         [](const testing::TestParamInfo<Fault> &info) { return info.param.name; });

} // namespace
