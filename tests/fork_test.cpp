// SPDX-License-Identifier: MIT
// The child of a fork carries on with only the forking thread.
//
// Each check runs in the child, which reports the first failed one as its
// exit status (0 when all hold). Under ThreadSanitizer the child may start
// threads only with die_after_fork=0, which the tsan preset sets.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "fixture.h"

using namespace zarn_test;

namespace {

using ForkChild = ThreadsTest;

// Forks; the child runs checks, each returning whether it held, and exits
// with the number of the first that did not. Returns that number.
int child_failure(const std::vector<std::function<bool()>> &checks)
{
  intnat pid = zarn_fork();
  if (pid == 0) {
    int n = 0;
    for (const auto &check : checks) {
      n++;
      if (!check()) _exit(n);
    }
    _exit(0);
  }
  int status = wait_for_child(pid);
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool creates_and_joins_a_thread()
{
  std::atomic<bool> ran{false};
  value d = spawn([&] { ran = true; });
  zarn::roots roots(d);
  join(d);
  return ran;
}

// Two threads that only poll: preemption must hand the lock between them.
bool preempts()
{
  std::atomic<int> last{-1}, switches{0};
  std::atomic<bool> stop{false};
  auto poller = [&](int me) {
    while (!stop) {
      zarn_poll();
      if (last.exchange(me) != me) switches++;
    }
  };
  value a = spawn([&] { poller(0); }), b = Val_unit;
  zarn::roots roots(a, b);
  b = spawn([&] { poller(1); });
  bool ok = wait_until([&] { return switches >= 4; }, "the child's threads switch");
  stop = true;
  join(a);
  join(b);
  return ok;
}

// Another thread waits for the master lock, a third blocks outside Zarn
// code, and a plain thread holds a channel's mutex, all at the fork.
TEST_F(ForkChild, KeepsOnlyTheForkingThreadWithUsableLocks)
{
  start_tick_thread();
  // The thread that warmed the tick thread up leaves first: the count of
  // threads taken before the fork must then hold at once. Waiting for it
  // there gives the master lock up, and the waiting thread would take it
  // and end.
  wait_for_os_threads_above_start(1);
  std::atomic<bool> release{false}, channel_held{false}, blocking{false};
  value waiting = Val_unit, blocked = Val_unit;
  zarn::roots roots(waiting, blocked);
  blocked = spawn([&] {
    // Seen by the test only once it holds the lock again, so after this
    // thread has entered its blocking section.
    blocking = true;
    zarn_enter_blocking_section();
    wait_outside([&] { return release.load(); }, "the blocked thread is released");
    zarn_leave_blocking_section();
  });
  wait_until([&] { return blocking.load(); }, "the blocked thread blocks");
  waiting = spawn([] {});
  wait_outside([] { return zt::masterlock_waiters(zt::domain_masterlock(0)) == 1; }, "a thread waits");
  intnat waiting_id = id_of(waiting);
  channel *ch = zarn_open_channel();
  std::thread holder([&] {
    zarn_channel_lock(ch);
    channel_held = true;
    wait_outside([&] { return release.load(); }, "the channel is released");
    zarn_channel_unlock(ch);
  });
  wait_outside([&] { return channel_held.load(); }, "the channel is held");
  // The tick thread, the two threads of the ring and the channel's holder.
  wait_for_os_threads_above_start(4);

  zt::record self = zt::self_record();
  int failed = child_failure({
      [] { return zt::masterlock_busy(zt::domain_masterlock(0)); },
      [] { return zt::masterlock_waiters(zt::domain_masterlock(0)) == 0; },
      [&] { return zt::ring_size(0) == 1 && zt::active_thread(0) == self; },
      [&] { return pthread_mutex_trylock(&ch->mutex) == 0 && pthread_mutex_unlock(&ch->mutex) == 0; },
      [&] { return id_of(waiting) == waiting_id; },
      // Threads the child does not have count as ended for its joins.
      [&] {
        join(waiting);
        join(blocked);
        return true;
      },
      creates_and_joins_a_thread,
      preempts,
      // The lock can be handed over and taken back as usual.
      [] {
        zarn_enter_blocking_section();
        zarn_leave_blocking_section();
        return zt::masterlock_busy(zt::domain_masterlock(0));
      },
  });
  EXPECT_EQ(failed, 0);
  release = true;
  holder.join();
  join(waiting);
  join(blocked);
  zarn_close_channel(ch);
}

TEST_F(ForkChild, WithASingleThreadNothingIsReleasedButBothLocksAreRenewed)
{
  zt::record self = zt::self_record();
  int failed = child_failure({
      [] {
        // The hook has run by now: the log only holds the child's own calls.
        zarn_test_log_start();
        return true;
      },
      [&] { return zt::ring_size(0) == 1 && zt::active_thread(0) == self; },
      [] { return zt::masterlock_busy(zt::domain_masterlock(0)) && zt::masterlock_waiters(zt::domain_masterlock(0)) == 0; },
      creates_and_joins_a_thread,
  });
  EXPECT_EQ(failed, 0);
  zarn_test_log_start();
  uint64_t mutexes = pf::count(pf::mutex_init);
  failed = child_failure({
      [&] {
        std::vector<std::string> calls = calls_of(zarn_thread_token());
        auto has = [&](const char *name) { return std::find(calls.begin(), calls.end(), name) != calls.end(); };
        return has("zarn_reset_domain_lock") && has("zarn_acquire_domain_lock") && !has("zarn_stat_free") &&
               !has("zarn_plat_mutex_reinit");
      },
      // The master lock's mutex, the list of events', every event's and the
      // prompt waiters' pool's, anew.
      [&] { return pf::count(pf::mutex_init) == mutexes + 3 + zt::live_events(); },
  });
  zarn_test_log_stop();
  EXPECT_EQ(failed, 0);
}

// The parent's tick thread does not exist in the child: the child's cleanup
// must not join it, and its next creation starts a tick thread of its own.
TEST_F(ForkChild, GetsPreemptionBackAndNeverJoinsTheParentsTickThread)
{
  start_tick_thread();
  ASSERT_EQ(zt::tick_thread_running(0), 1);
  // The tick thread alone.
  wait_for_os_threads_above_start(1);
  int failed = child_failure({
      [] { return zt::tick_thread_running(0) == 0; },
      [] {
        uint64_t joins = pf::count(pf::thread_join);
        zarn_thread_cleanup(Val_unit);
        return pf::count(pf::thread_join) == joins;
      },
      creates_and_joins_a_thread,
      [] { return zt::tick_thread_running(0) == 1; },
      [] {
        uintnat requests = zarn_test_interrupt_requests(0);
        return wait_until([&] { return zarn_test_interrupt_requests(0) > requests; }, "the child ticks");
      },
      preempts,
  });
  EXPECT_EQ(failed, 0);
}

// Starts a detached thread running f on a stack of its own. In a fork
// child the C library hands out the stacks of the threads that the child
// does not have, and ThreadSanitizer may take a new thread on such a stack
// for the thread that had it, which in the child never ended.
void start_on_a_fresh_stack(void (*f)())
{
  constexpr size_t stack_size = 1 << 20;
  void *stack = aligned_alloc(4096, stack_size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  if (pthread_create(&t, &attr, [](void *fn) -> void * {
        reinterpret_cast<void (*)()>(fn)();
        return nullptr;
      }, reinterpret_cast<void *>(f)) != 0)
    _exit(9);
  pthread_attr_destroy(&attr);
}

// A created thread forks, and in the child it then ends: the domain's last
// record goes, with the slice loaded in the state. A foreign thread that
// registers afterwards must find a domain it can join again, and a state
// that names nothing the ending thread freed.
TEST_F(ForkChild, AForeignThreadRegistersAfterTheForkingThreadHasEnded)
{
  start_tick_thread();
  wait_for_os_threads_above_start(1);
  static std::atomic<int> child_status{-1};
  join(spawn([] {
    // No joinable thread of the parent vanishes in the child but the
    // backup thread; see start_on_a_fresh_stack.
    zarn_thread_cleanup(Val_unit);
    intnat pid = zarn_fork();
    if (pid != 0) {
      child_status = wait_for_child(pid);
      return;
    }
    // The child. This thread gives the master lock up next as the very last
    // step of its end, and only then can the foreign thread take it.
    start_on_a_fresh_stack([] {
      zarn_init_domain_self(0);
      zt::masterlock_acquire(zt::domain_masterlock(0));
      zarn_domain_state *s = zarn_state;
      bool cleared = zt::active_thread(0) == nullptr && s->current_stack == nullptr &&
                     s->backtrace_buffer == nullptr && s->gc_regs_buckets == nullptr;
      zt::masterlock_release(zt::domain_masterlock(0));
      if (!cleared) _exit(1);
      if (zarn_c_thread_register() != 1) _exit(3);
      zarn_leave_blocking_section();
      value v = zarn_alloc_string("registered in the child");
      zarn::roots roots(v);
      zarn_test_collect();
      bool intact = strcmp(String_val(v), "registered in the child") == 0 && zt::ring_size(0) == 1;
      zarn_enter_blocking_section();
      if (!intact) _exit(4);
      _exit(zarn_c_thread_unregister() == 1 ? 0 : 5);
    });
  }));
  int status = child_status;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A signal handler forks at the polling point inside thread creation (the
// descriptor's allocation), and both processes go on creating the thread.
// The child's fork repair releases every linked record but the active one:
// the record being made must not be one of them, or the child starts a
// thread on freed memory.
TEST_F(ForkChild, AForkAtTheCreationsPollingPointLeavesTheChildARecordOfItsOwn)
{
  start_tick_thread();
  wait_for_os_threads_above_start(1);
  static intnat pid = -1;
  std::atomic<bool> ran{false};
  value clos = zarn::closure([&](value) {
    ran = true;
    return Val_unit;
  });
  zarn::roots roots(clos);
  zarn_test_raise_signal(0, [](void *) { pid = zarn_fork(); }, nullptr);
  value d = zarn_thread_new(clos);
  zarn::roots more(d);
  if (pid == 0) {
    bool linked = zt::ring_size(0) == 2 && zt::descr(zt::next(zt::active_thread(0))) == d;
    join(d);
    _exit(linked && ran ? 0 : 1);
  }
  join(d);
  EXPECT_TRUE(ran);
  int status = wait_for_child(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The threads the child does not have made their own signal stacks, which
// only they could free: a created thread blocked in the parent, and a
// foreign thread that registered and unregistered, and keeps its stack for
// its next registration. The child has neither stack.
TEST_F(ForkChild, GivesBackTheSignalStacksOfTheThreadsItDoesNotHave)
{
  start_tick_thread();
  intnat before = live_bytes_after_collection();
  std::atomic<bool> blocking{false}, unregistered{false}, release{false};
  value blocked = spawn([&] {
    blocking = true;
    zarn_enter_blocking_section();
    wait_outside([&] { return release.load(); }, "the blocked thread is released");
    zarn_leave_blocking_section();
  });
  zarn::roots roots(blocked);
  wait_until([&] { return blocking.load(); }, "the thread runs");
  std::thread foreign([&] {
    if (zarn_c_thread_register() == 1 && zarn_c_thread_unregister() == 1) unregistered = true;
    wait_outside([&] { return release.load(); }, "the foreign thread is released");
  });
  wait_until([&] { return unregistered.load(); }, "the foreign thread has registered and unregistered");
  wait_for_os_threads_above_start(3);
  ASSERT_EQ(zarn_test_signal_stacks(), 2u);
  // What stays of them in the child is the blocked thread's status event:
  // its descriptor is still held here.
  int failed = child_failure({
      [] { return zarn_test_signal_stacks() == 0; },
      [&] { return live_bytes_after_collection() == before + (intnat)zt::event_bytes(); },
  });
  EXPECT_EQ(failed, 0);
  release = true;
  join(blocked);
  zarn_enter_blocking_section();
  foreign.join();
  zarn_leave_blocking_section();
}

} // namespace
