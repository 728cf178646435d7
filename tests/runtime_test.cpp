// SPDX-License-Identifier: MIT
// The stand-in runtime's own behaviour, and the checks by which it makes a
// fault of the threads library fail loudly.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace zarn_test;

namespace {

using Runtime = RuntimeTest;
using RuntimeDeathTest = RuntimeTest;
using RuntimeSignalStack = RuntimeTest;

constexpr size_t least_signal_stack_bytes = 16384;
// How many stacks of ended threads the runtime keeps (zarn/testing.h).
constexpr int spare_signal_stacks_max = 64;

TEST_F(Runtime, RootedValuesSurviveCollectionsAndMove)
{
  value s = zarn_alloc_string("kept"), t = zarn_alloc_3(0, Val_int(7), Val_unit, Val_unit);
  zarn::roots roots(s, t);
  Field(t, 1) = s;
  value before = s;
  uintnat collections = zarn_test_collections();
  zarn_test_collect();
  EXPECT_EQ(zarn_test_collections(), collections + 1);
  EXPECT_NE(s, before);
  EXPECT_STREQ(String_val(s), "kept");
  EXPECT_EQ(zarn_string_length(s), 4u);
  EXPECT_EQ(Field(t, 0), Val_int(7));
  EXPECT_EQ(Field(t, 1), s);
}

TEST_F(Runtime, ValuesOnTheStackAndInRegistersAreRoots)
{
  zarn_stack_push(zarn_alloc_string("on the stack"));
  struct Ctx {
    bool intact = false;
  } ctx;
  zarn_with_gc_regs(
      [](value *regs, void *data) {
        regs[0] = zarn_alloc_string("in a register");
        zarn_test_collect();
        static_cast<Ctx *>(data)->intact = strcmp(String_val(regs[0]), "in a register") == 0;
      },
      &ctx);
  zarn_test_collect();
  EXPECT_TRUE(ctx.intact);
  EXPECT_STREQ(String_val(zarn_stack_pop()), "on the stack");
}

TEST_F(Runtime, UnreachableCustomBlocksAreFinalizedOnce)
{
  static std::atomic<int> finalized{0};
  static const custom_operations ops = {"counted", [](value) { finalized++; }, nullptr, nullptr,
                                        nullptr,   nullptr,                     nullptr, nullptr};
  value kept = zarn_alloc_custom(&ops, sizeof(int), 0, 1);
  zarn::roots roots(kept);
  (void)zarn_alloc_custom(&ops, sizeof(int), 0, 1);
  zarn_test_collect();
  zarn_test_collect();
  EXPECT_EQ(finalized.load(), 1);
}

TEST_F(Runtime, AllocationsFailOnDemandAndAreCounted)
{
  intnat live = zarn_test_live_bytes();
  zarn_test_fail_nth_alloc(ZARN_ALLOC_STAT, 2);
  void *a = zarn_stat_alloc_noexc(100);
  void *b = zarn_stat_alloc_noexc(100);
  void *c = zarn_stat_alloc_noexc(100);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(zarn_test_live_bytes(), live + 200);
  zarn_stat_free(a);
  zarn_stat_free(c);
  EXPECT_EQ(zarn_test_live_bytes(), live);

  zarn_test_fail_every_alloc(ZARN_ALLOC_STAT, 1);
  EXPECT_EQ(raised_by([] { zarn_stat_alloc(8); }), "Out_of_memory");
  zarn_test_fail_every_alloc(ZARN_ALLOC_STAT, 0);
  zarn_test_fail_nth_alloc(ZARN_ALLOC_HEAP, 1);
  EXPECT_EQ(raised_by([] { zarn_alloc_string("x"); }), "Out_of_memory");
}

TEST_F(Runtime, CheckErrorRaisesWithTheMessageAndTheErrorText)
{
  EXPECT_EQ(raised_by([] { zarn_check_error(0, "Nothing"); }), "");
  EXPECT_EQ(raised_by([] { zarn_check_error(EAGAIN, "Thread.create"); }),
            "Thread.create: Resource temporarily unavailable");
  value exn = zarn_make_exception("Failure", "boom");
  char *text = zarn_format_exception(exn);
  EXPECT_STREQ(text, "Failure(\"boom\")");
  zarn_stat_free(text);
}

TEST_F(Runtime, BackupThreadServesInterruptsWhileTheDomainBlocks)
{
  static std::atomic<int> on_backup{0}, on_holder{0};
  zarn_domain_external_interrupt_hook = [] { (zarn_bt_is_self() ? on_backup : on_holder)++; };
  zarn_enter_blocking_section();
  std::thread([] {
    zarn_init_domain_self(0);
    zarn_interrupt_self();
  }).join();
  wait_outside([] { return on_backup > 0; }, "the backup thread calls the hook");
  zarn_leave_blocking_section();
  EXPECT_EQ(on_holder.load(), 0);
  // The interrupt is still there for the thread that runs Zarn code.
  zarn_poll();
  EXPECT_EQ(on_holder.load(), 1);
  EXPECT_EQ(zarn_test_interrupt_requests(0), 1u);
}

TEST_F(Runtime, PendingSignalsRunAtTheNextPollingPoint)
{
  static std::atomic<int> handled{0};
  zarn_test_raise_signal(0, [](void *) { handled++; }, nullptr);
  EXPECT_EQ(zarn_check_pending_signals(), 1);
  EXPECT_EQ(handled.load(), 0);
  zarn_poll();
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(zarn_check_pending_signals(), 0);
}

TEST_F(Runtime, AnArmedSignalIsRaisedAtTheChosenPollingPoint)
{
  static std::atomic<int> handled{0};
  zarn_test_raise_signal_after(0, 2, [](void *) { handled++; }, nullptr);
  zarn_poll();
  (void)zarn_alloc_string("a polling point too");
  EXPECT_EQ(handled.load(), 0);
  // The third: entering a blocking section handles what is pending first.
  zarn_enter_blocking_section();
  EXPECT_EQ(handled.load(), 1);
  zarn_leave_blocking_section();
  zarn_poll();
  EXPECT_EQ(handled.load(), 1);
}

// A domain's first polling points are those of its start: a signal armed
// for an id that no domain runs waits for the next domain to get it.
TEST_F(Runtime, AnArmedSignalWaitsForTheNextDomainWithItsId)
{
  static std::atomic<int> handled_in{-1};
  zarn_test_raise_signal_after(1, 0, [](void *) { handled_in = zarn_state->id; }, nullptr);
  zarn_poll();
  EXPECT_EQ(handled_in.load(), -1);
  value d = zarn_domain_spawn(zarn::closure([](value) {
    (void)zarn_alloc_string("the domain's first polling point");
    return Val_int(handled_in.load());
  }));
  EXPECT_EQ(zarn_domain_join(d), Val_int(1));
}

// Either of the two threads a domain needs may fail to start (a thread
// limit reached between the two): the spawn fails with the error and
// leaves no thread, no running domain and no reserved id behind.
TEST_F(Runtime, ASpawnThatCannotStartBothThreadsLeavesNothingBehind)
{
  for (uintnat failing : {1u /* the backup thread */, 2u /* the domain's own */}) {
    SCOPED_TRACE(failing);
    long threads = os_threads();
    zarn_test_fail_nth_alloc(ZARN_ALLOC_OS_THREAD, failing);
    EXPECT_EQ(raised_by([] { zarn_domain_spawn(zarn::closure([](value) { return Val_unit; })); }),
              "zarn_domain_spawn: Resource temporarily unavailable");
    EXPECT_EQ(zarn_num_domains_running.load(), 1);
    // A joined thread may still be leaving the process.
    wait_until([threads] { return os_threads() == threads; }, "no thread is left behind");
  }
  value d = zarn_domain_spawn(zarn::closure([](value) { return Val_int(zarn_state->id); }));
  EXPECT_EQ(zarn_domain_join(d), Val_int(1));
}

TEST_F(Runtime, HeapExhaustionRaisesOutOfMemory)
{
  value kept = zarn_alloc_string("kept");
  zarn::roots roots(kept);
  constexpr mlsize_t more_than_any_machine = (mlsize_t)1 << 44;
  EXPECT_EQ(raised_by([] { zarn_alloc_small(more_than_any_machine, 0); }), "Out_of_memory");
  zarn_test_collect();
  EXPECT_STREQ(String_val(kept), "kept");
  EXPECT_STREQ(String_val(zarn_alloc_string("after")), "after");
}

// A thread's stack is mapped and installed by its first call and handed
// back by every later one without a system call; its pages are resident
// only once a signal has run on them, and it is unmapped when its thread
// ends.
TEST_F(RuntimeSignalStack, IsMadeOnceKeptUntouchedUntilUsedAndFreedWhenItsThreadEnds)
{
  uintnat stacks = zarn_test_signal_stacks();
  intnat live = zarn_test_live_bytes();
  std::thread([&] {
    void *st = zarn_init_signal_stack();
    ASSERT_NE(st, nullptr);
    stack_t installed = installed_signal_stack();
    EXPECT_EQ(installed.ss_sp, st);
    EXPECT_GE(installed.ss_size, least_signal_stack_bytes);
    EXPECT_EQ(zarn_test_signal_stacks(), stacks + 1);
    EXPECT_EQ(zarn_test_live_bytes(), live + (intnat)installed.ss_size);
    EXPECT_EQ(resident_pages(st, installed.ss_size), 0);
    uintnat calls = zarn_test_signal_stack_system_calls();
    EXPECT_EQ(zarn_init_signal_stack(), st);
    EXPECT_EQ(zarn_test_signal_stack_system_calls(), calls);
    EXPECT_TRUE(on_stack(where_a_signal_runs(), installed));
    long touched = resident_pages(st, installed.ss_size);
    EXPECT_GE(touched, 1);
    // A signal uses the top of the stack: the lowest page stays untouched.
    EXPECT_EQ(resident_pages(st, (size_t)sysconf(_SC_PAGESIZE)), 0);
  }).join();
  EXPECT_EQ(zarn_test_signal_stacks(), stacks);
  EXPECT_EQ(zarn_test_live_bytes(), live);
}

// The stacks of threads that ended are kept, up to a bound, for the next
// threads, which then make theirs with no mapping: one sigaltstack call.
TEST_F(RuntimeSignalStack, ThreadsThatEndLeaveTheirStacksToTheNextUpToABound)
{
  constexpr int threads = spare_signal_stacks_max + 3;
  uintnat stacks = zarn_test_signal_stacks(), spares = zarn_test_spare_signal_stacks();
  ASSERT_LT(spares + threads, 2u * spare_signal_stacks_max);
  std::atomic<int> made{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> all;
  for (int i = 0; i < threads; i++)
    all.emplace_back([&] {
      if (zarn_init_signal_stack() != nullptr) made++;
      made.notify_all();
      release.wait(false);
    });
  for (int n = made.load(); n < threads; n = made.load()) made.wait(n);
  EXPECT_EQ(zarn_test_signal_stacks(), stacks + threads);
  release = true;
  release.notify_all();
  for (std::thread &t : all) t.join();
  EXPECT_EQ(zarn_test_signal_stacks(), stacks);
  EXPECT_EQ(zarn_test_spare_signal_stacks(), (uintnat)spare_signal_stacks_max);
  void *st = nullptr;
  uintnat calls = 0;
  std::thread([&] {
    uintnat before = zarn_test_signal_stack_system_calls();
    st = zarn_init_signal_stack();
    calls = zarn_test_signal_stack_system_calls() - before;
  }).join();
  EXPECT_NE(st, nullptr);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(zarn_test_spare_signal_stacks(), (uintnat)spare_signal_stacks_max);
}

// Freeing puts back the stack that was installed before, unless the
// thread's own code has installed another since, which stays.
TEST_F(RuntimeSignalStack, FreeingPutsBackWhatWasInstalledBeforeAndKeepsALaterOne)
{
  alignas(16) static char theirs[2][least_signal_stack_bytes];
  uintnat stacks = zarn_test_signal_stacks();
  for (bool another_since : {false, true}) {
    SCOPED_TRACE(another_since ? "another installed since" : "nothing installed since");
    std::thread([&] {
      // A sanitizer's own alternate stack, if any, is put back at the end.
      stack_t original = installed_signal_stack();
      stack_t before = {theirs[0], 0, sizeof theirs[0]}, later = {theirs[1], 0, sizeof theirs[1]};
      ASSERT_EQ(sigaltstack(&before, nullptr), 0);
      void *st = zarn_init_signal_stack();
      ASSERT_NE(st, nullptr);
      if (another_since) {
        ASSERT_EQ(sigaltstack(&later, nullptr), 0);
      }
      zarn_free_signal_stack(st);
      EXPECT_EQ(installed_signal_stack().ss_sp, another_since ? later.ss_sp : before.ss_sp);
      EXPECT_EQ(zarn_test_signal_stacks(), stacks);
      original.ss_flags &= SS_DISABLE;
      (void)sigaltstack(&original, nullptr);
    }).join();
  }
}

// A stack that cannot be made leaves nothing mapped or installed, whether
// its mapping fails or the key under which the thread's end frees it, and
// the thread's next call makes it.
TEST_F(RuntimeSignalStack, OneThatCannotBeMadeLeavesNothingAndIsTriedAgain)
{
  uintnat stacks = zarn_test_signal_stacks();
  intnat live = zarn_test_live_bytes();
  for (uintnat failing : {1, 2}) {
    SCOPED_TRACE(failing == 1 ? "the mapping" : "the key");
    std::thread([&] {
      stack_t original = installed_signal_stack();
      zarn_test_fail_nth_alloc(ZARN_ALLOC_SIGNAL_STACK, failing);
      EXPECT_EQ(zarn_init_signal_stack(), nullptr);
      EXPECT_EQ(zarn_test_signal_stacks(), stacks);
      EXPECT_EQ(zarn_test_live_bytes(), live);
      EXPECT_EQ(installed_signal_stack().ss_sp, original.ss_sp);
      void *st = zarn_init_signal_stack();
      EXPECT_NE(st, nullptr);
      EXPECT_EQ(installed_signal_stack().ss_sp, st);
    }).join();
    EXPECT_EQ(zarn_test_signal_stacks(), stacks);
  }
}

// In a fork child the threads that did not cross the fork have ended, and
// their stacks are freed for the child's next threads; the forking
// thread's own stays installed. Looked at in the fork hook, the first code
// that runs in the child after the runtime's own repair.
TEST_F(RuntimeSignalStack, AForkChildFreesTheStacksOfTheThreadsItDoesNotHave)
{
  static uintnat stacks = zarn_test_signal_stacks();
  static void *ours = zarn_init_signal_stack();
  ASSERT_NE(ours, nullptr);
  static std::atomic<void *> theirs{nullptr};
  static uintnat spares = 0;
  static intnat live = 0;
  static bool seen_in_child = false;
  std::atomic<bool> release{false};
  std::thread other([&] {
    theirs = zarn_init_signal_stack();
    theirs.notify_all();
    release.wait(false);
  });
  theirs.wait(nullptr);
  ASSERT_EQ(zarn_test_signal_stacks(), stacks + 2);
  spares = zarn_test_spare_signal_stacks();
  live = zarn_test_live_bytes();
  zarn_atfork_hook = [] {
    size_t size = installed_signal_stack().ss_size;
    seen_in_child = zarn_test_signal_stacks() == stacks + 1 && zarn_test_spare_signal_stacks() == spares + 1 &&
                    zarn_test_live_bytes() == live - (intnat)size && installed_signal_stack().ss_sp == ours;
  };
  intnat pid = zarn_fork();
  if (pid == 0) _exit(seen_in_child ? 0 : 1);
  zarn_atfork_hook = nullptr;
  release = true;
  release.notify_all();
  other.join();
  int status = zarn_waitpid(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  zarn_free_signal_stack(ours);
  EXPECT_EQ(zarn_test_signal_stacks(), stacks);
}

// Whether a stack reads as a new mapping does: no page resident, and, read
// then (which maps no memory), every byte zero.
bool reads_as_new(const void *stack, size_t size)
{
  if (resident_pages(stack, size) != 0) return false;
  const unsigned char *b = static_cast<const unsigned char *>(stack);
  return std::all_of(b, b + size, [](unsigned char c) { return c == 0; });
}

// A stack that a signal ran on goes to the next thread as a new one would:
// untouched and zero, whichever way its thread gave it back. It used to go
// spare with the pages and the frame the signal left, which the next
// thread, taking the spare, found resident. In a fork child, which gives
// back the stacks of the threads it does not have, the same holds.
TEST_F(RuntimeSignalStack, OneThatASignalRanOnGoesToTheNextThreadUntouched)
{
  struct Case {
    const char *name;
    bool freed_by_its_thread;
  };
  const Case cases[] = {{"freed by its thread", true}, {"freed as its thread ends", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *used = nullptr;
    size_t size = 0;
    std::thread([&] {
      used = zarn_init_signal_stack();
      size = installed_signal_stack().ss_size;
      EXPECT_TRUE(on_stack(where_a_signal_runs(), installed_signal_stack()));
      EXPECT_GE(resident_pages(used, size), 1);
      if (c.freed_by_its_thread) zarn_free_signal_stack(used);
    }).join();
    ASSERT_NE(used, nullptr);
    void *next = nullptr;
    bool fresh = false;
    std::thread([&] {
      next = zarn_init_signal_stack();
      fresh = reads_as_new(next, size);
    }).join();
    EXPECT_EQ(next, used) << "the next thread took another stack";
    EXPECT_TRUE(fresh);
  }
}

TEST_F(RuntimeSignalStack, OneThatASignalRanOnIsGivenBackUntouchedInAForkChild)
{
  static std::atomic<void *> theirs{nullptr};
  static size_t size = 0;
  std::atomic<bool> release{false};
  std::thread other([&] {
    void *st = zarn_init_signal_stack();
    size = installed_signal_stack().ss_size;
    (void)where_a_signal_runs();
    theirs = st;
    theirs.notify_all();
    release.wait(false);
  });
  theirs.wait(nullptr);
  ASSERT_GE(resident_pages(theirs.load(), size), 1);
  intnat pid = zarn_fork();
  if (pid == 0) _exit(reads_as_new(theirs.load(), size) ? 0 : 1);
  release = true;
  release.notify_all();
  other.join();
  int status = zarn_waitpid(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

using RuntimeThreadObjects = RuntimeTest;

// A Zarn stack and a profiler state freed are kept for the next thread, as
// signal stacks are: uncounted while kept, and handed out again with no
// allocation, empty. A failure
// asked for still comes, kept objects or not.
TEST_F(RuntimeThreadObjects, AFreedStackAndProfilerStateAreKeptAndGoOutAgainAsNew)
{
  constexpr uintnat wsize = 128;
  intnat live = zarn_test_live_bytes();
  stack_info *s = zarn_alloc_main_stack(wsize);
  memprof_thread_t m = zarn_memprof_new_thread(zarn_state);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(m, nullptr);
  intnat in_use = zarn_test_live_bytes();
  EXPECT_GT(in_use, live);
  zarn_free_stack(s);
  zarn_memprof_delete_thread(m);
  EXPECT_EQ(zarn_test_live_bytes(), live);
  zarn_test_fail_nth_alloc(ZARN_ALLOC_STACK, 1);
  EXPECT_EQ(zarn_alloc_main_stack(wsize), nullptr);
  zarn_test_fail_nth_alloc(ZARN_ALLOC_MEMPROF, 1);
  EXPECT_EQ(zarn_memprof_new_thread(zarn_state), nullptr);
  EXPECT_EQ(zarn_alloc_main_stack(wsize), s);
  EXPECT_EQ(zarn_memprof_new_thread(zarn_state), m);
  EXPECT_EQ(zarn_test_live_bytes(), in_use);
  EXPECT_EQ(zarn_memprof_allocated_words(m), 0u);
  zarn_free_stack(s);
  zarn_memprof_delete_thread(m);
  EXPECT_EQ(zarn_test_live_bytes(), live);
}

TEST_F(Runtime, CollectionsStopEveryDomain)
{
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  value d = zarn_domain_spawn(zarn::closure([&](value) {
    value kept = zarn_alloc_string("domain 1");
    zarn::roots roots(kept);
    while (!stop) {
      zarn_poll();
      if (strcmp(String_val(kept), "domain 1") != 0) return Val_false;
      rounds++;
    }
    return Val_true;
  }));
  zarn::roots roots(d);
  EXPECT_EQ(zarn_num_domains_running.load(), 2);
  uintnat start = zarn_test_collections();
  for (int i = 0; i < 50; i++) zarn_test_collect();
  EXPECT_EQ(zarn_test_collections(), start + 50);
  wait_until([&] { return rounds > 0; }, "domain 1 runs");
  stop = true;
  EXPECT_EQ(zarn_domain_join(d), Val_true);
  EXPECT_EQ(zarn_num_domains_running.load(), 1);
}

// Domain 1, in one blocking section from its start until it is stopped.
class BlockedDomain {
 public:
  BlockedDomain()
  {
    zarn_register_generational_global_root(&handle_);
    zarn_modify_generational_global_root(&handle_, zarn_domain_spawn(zarn::closure([this](value) {
                                           zarn_enter_blocking_section();
                                           blocking_ = true;
                                           wait_outside([this] { return stop_.load(); }, "domain 1 is stopped");
                                           zarn_leave_blocking_section();
                                           return Val_unit;
                                         })));
    wait_until([this] { return blocking_.load(); }, "domain 1 blocks");
  }
  ~BlockedDomain()
  {
    stop_ = true;
    zarn_domain_join(handle_);
    zarn_remove_generational_global_root(&handle_);
  }

 private:
  std::atomic<bool> blocking_{false}, stop_{false};
  value handle_ = Val_unit;
};

TEST_F(Runtime, ACollectionWaitsForADomainInABlockingSectionThroughItsBackupThread)
{
  BlockedDomain blocked;
  uintnat start = zarn_test_collections();
  for (int i = 0; i < 20; i++) zarn_test_collect();
  EXPECT_EQ(zarn_test_collections(), start + 20);
}

// Regression: entering a blocking section only stores the message for the
// backup thread, with no fence, so a collection's interrupt can read the
// old "in Zarn code" and wake nobody. Here that read is forced: the message
// is put back to "in Zarn code" until the interrupt has come, then to
// "blocking" without a wake-up. The collection ends only because its leader
// interrupts a domain that has not arrived again.
TEST_F(Runtime, ACollectionInterruptsAgainADomainThatBlockedAsItWasInterrupted)
{
  BlockedDomain blocked;
  std::atomic<bool> stale_message{false};
  std::thread stale([&] {
    zarn_init_domain_self(1);
    zarn_bt_enter_zarn();
    stale_message = true;
    wait_outside([] { return zarn_test_interrupt_pending(1) != 0; }, "domain 1 is interrupted");
    zarn_bt_exit_zarn();
  });
  wait_until([&] { return stale_message.load(); }, "the message is stale");
  uintnat start = zarn_test_collections();
  zarn_test_collect();
  EXPECT_EQ(zarn_test_collections(), start + 1);
  stale.join();
}

TEST_F(Runtime, DomainIdsAreReusedAfterADomainStops)
{
  value first = zarn_domain_spawn(zarn::closure([](value) { return Val_int(zarn_state->id); }));
  zarn::roots roots(first);
  EXPECT_EQ(zarn_domain_join(first), Val_int(1));
  value second = zarn_domain_spawn(zarn::closure([](value) { return Val_int(zarn_state->id); }));
  EXPECT_EQ(zarn_domain_join(second), Val_int(1));
}

// Signals are the parent's: the child of a fork starts with none pending,
// as a process does. A stress run's foreign thread armed domain 0 while its
// holder's handler forked there; the child ran that handler at its next
// polling point, inside the checks of its own thread creation, which
// raised there and failed. Here one signal is queued, one armed for the
// next polling point and one for a domain that does not run, at the fork:
// the child's polling points and a domain it spawns must run none of them,
// and the parent's run both of its own.
TEST_F(Runtime, AForkChildStartsWithNoSignalOfItsParentPending)
{
  static std::atomic<int> handled{0};
  auto count = [](void *) { handled++; };
  zarn_test_raise_signal(0, count, nullptr);
  zarn_test_raise_signal_after(0, 0, count, nullptr);
  zarn_test_raise_signal_after(1, 0, count, nullptr);
  intnat pid = zarn_fork();
  for (int i = 0; i < 3; i++) zarn_poll();
  value d = zarn_domain_spawn(zarn::closure([](value) {
    zarn_poll();
    return Val_unit;
  }));
  zarn_domain_join(d);
  if (pid == 0) _exit(handled.load());
  EXPECT_EQ(handled.load(), 3);
  int status = wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "signals of the parent that the child ran";
}

// The child of a fork counts against the machine's limit on threads and
// processes with all its parent's threads, and a stress run on a loaded
// machine saw its child end at once, refused its backup thread (EAGAIN),
// where a moment later it would have had it. The child tries again: here
// its first try is refused, and the child must carry on, with a backup
// thread of its own, which takes a token other than its parent's.
TEST_F(Runtime, AForkChildRefusedItsBackupThreadOnceTriesAgain)
{
  static uint32_t parents = zarn_test_backup_thread_token(0);
  zarn_test_fail_nth_alloc(ZARN_ALLOC_OS_THREAD, 1);
  intnat pid = zarn_fork();
  if (pid == 0) {
    bool started =
        wait_until([] { return zarn_test_backup_thread_token(0) != parents; }, "the child's backup thread starts");
    _exit(started ? 0 : 1);
  }
  zarn_test_fail_nth_alloc(ZARN_ALLOC_OS_THREAD, 0);
  int status = wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Runtime, ForkRunsTheHookInTheChild)
{
  static pid_t parent = getpid();
  zarn_atfork_hook = [] {
    if (getpid() == parent) abort();
  };
  intnat pid = zarn_fork();
  if (pid == 0) {
    zarn_poll();
    value v = zarn_alloc_string("child");
    zarn_test_collect();
    (void)v;
    _exit(0);
  }
  int status = wait_for_child(pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RuntimeDeathTest, StaleValueFailsWhenRead)
{
  EXPECT_DEATH(
      {
        value v = zarn_alloc_3(0, Val_int(1), Val_int(2), Val_int(3));
        zarn_test_collect();
        (void)Field(v, 0);
      },
      "stale value");
}

TEST_F(RuntimeDeathTest, TortureModeCatchesAValueKeptAcrossAnAllocation)
{
  EXPECT_DEATH(
      {
        zarn_test_set_torture(1);
        value v = zarn_alloc_string("unrooted");
        (void)zarn_alloc_string("another");
        (void)Field(v, 0);
      },
      "stale value");
}

TEST_F(RuntimeDeathTest, StaleRootIsReportedByTheCollector)
{
  EXPECT_DEATH(
      {
        value v = zarn_alloc_string("moved");
        value stale = v;
        zarn::roots roots(v);
        zarn_test_collect();
        zarn::roots more(stale);
        zarn_test_collect();
      },
      "not a block of the heap");
}

TEST_F(RuntimeDeathTest, DomainLockTakenTwiceIsReported)
{
  EXPECT_DEATH(zarn_acquire_domain_lock(), "taken twice");
}

TEST_F(RuntimeDeathTest, DomainLockReleasedByAThreadThatDoesNotHoldItIsReported)
{
  EXPECT_DEATH(std::thread([] {
                 zarn_init_domain_self(0);
                 zarn_release_domain_lock();
               }).join(),
               "does not hold it");
}

TEST_F(RuntimeDeathTest, LocalRootsUnregisteredOutOfOrderAreReported)
{
  EXPECT_DEATH(
      {
        value a = Val_unit;
        value b = Val_unit;
        zarn__roots_block first{};
        zarn__roots_block second{};
        first.nitems = 1;
        first.items[0] = &a;
        second.nitems = 1;
        second.items[0] = &b;
        zarn_local_roots_push(&first);
        zarn_local_roots_push(&second);
        zarn_local_roots_pop(&first);
      },
      "out of order");
}

TEST_F(RuntimeDeathTest, ZarnCodeWithoutTheDomainLockIsReported)
{
  EXPECT_DEATH(
      {
        zarn_enter_blocking_section();
        zarn_poll();
      },
      "does not hold the lock of domain 0");
}

// Freed at its thread's end, and never the caller's: a free from another
// thread would unmap a stack that may be installed.
TEST_F(RuntimeDeathTest, FreeingAnotherThreadsSignalStackIsReported)
{
  EXPECT_DEATH(
      {
        void *theirs = nullptr;
        std::thread([&] { theirs = zarn_init_signal_stack(); }).join();
        zarn_free_signal_stack(theirs);
      },
      "freed by a thread that does not own it");
}

// A handler that runs on the stack cannot take it down: given to the next
// thread, it would be two threads' alternate stack at once.
TEST_F(RuntimeDeathTest, FreeingASignalStackFromAHandlerRunningOnItIsReported)
{
  EXPECT_DEATH(
      {
        static void *own = zarn_init_signal_stack();
        struct sigaction on_alternate_stack = {};
        on_alternate_stack.sa_handler = [](int) { zarn_free_signal_stack(own); };
        on_alternate_stack.sa_flags = SA_ONSTACK;
        sigaction(SIGUSR1, &on_alternate_stack, nullptr);
        pthread_kill(pthread_self(), SIGUSR1);
      },
      "freed by a handler running on the alternate stack");
}

TEST_F(RuntimeDeathTest, RaisingWithoutAHandlerEndsTheProcess)
{
  EXPECT_DEATH(zarn_failwith("nobody catches this"), "uncaught exception Failure");
}

} // namespace
