// SPDX-License-Identifier: MIT
// The termination statuses that a fork child inherits from threads that
// ended in the parent. Found by ForkUnderLoad: such a status is named by no
// record in the child's ring, so the child's repair never renews it, yet a
// thread that the child does not have may have been inside its wait at the
// fork. Each case holds that thread where the race put it, so the child
// meets the status in the same state every time; a child that hangs is
// killed and reported.
#include <signal.h>
#include <time.h>

#include <thread>

#include "fixture.h"
#include "stress_support.h"

using namespace zarn_test;

namespace {

using ForkChildStatus = ThreadsTest;

constexpr auto child_limit = std::chrono::seconds(30);

// Forks come only once every ended thread has left the process: under a
// sanitizer a thread that is still exiting at the fork may leave the
// sanitizer's allocator locked in the child.
void wait_for_os_threads(long n)
{
  wait_until([n] { return os_threads() == n; }, "ended threads leave the process");
}

// The warm-up starts the tick thread, so that from then on the count moves
// only with the threads of the test. Returns that count.
long os_threads_after_warm_up()
{
  long n = os_threads() + (zt::tick_thread_running(0) ? 0 : 1);
  join(spawn([] {}));
  wait_for_os_threads(n);
  return n;
}

// A thread interrupted by signal_to_park stays in the handler, inside
// whatever wait it was in, until it is let go.
constexpr int signal_to_park = SIGUSR2;
constexpr long park_nap_nsec = 100 * 1000;
std::atomic<bool> parked{false}, let_go{false};

void park(int)
{
  parked = true;
  constexpr struct timespec nap = {0, park_nap_nsec};
  while (!let_go) nanosleep(&nap, nullptr);
}

// Regression: the child of a fork froze in its first collection. In the
// parent, W joined T and was still inside the condition wait of T's status
// when T ended and unlinked its record; the fork came before W left the
// wait. The child renewed only the statuses named by its ring, where T's
// record no longer was, so the condition still counted W as a waiter; with
// W's record freed nothing kept the status alive, and its finalizer's
// pthread_cond_destroy waited for W forever. Here W is parked in a signal
// handler inside that wait until after the fork.
TEST_F(ForkChildStatus, TheStatusOfAThreadThatEndedUnderAWaitingJoinerCanBeFinalized)
{
  static value target = Val_unit;
  zarn_register_generational_global_root(&target);
  long threads = os_threads_after_warm_up();
  struct sigaction handler = {}, previous;
  handler.sa_handler = park;
  ASSERT_EQ(sigaction(signal_to_park, &handler, &previous), 0);
  std::atomic<bool> may_end{false};
  zarn_modify_generational_global_root(&target, spawn([&] {
    wait_until([&] { return may_end.load(); }, "the target may end");
  }));
  pthread_cond_t *cond = zt::event_cond(zt::threadstatus_event(Thread_terminated(target)));
  pf::watch_waits(cond);
  std::atomic<pthread_t> joiner_thread{};
  value joiner = spawn([&] {
    joiner_thread = pthread_self();
    join(target);
  });
  zarn::roots roots(joiner);
  // Counted as it enters the wrapper, with the mutex still held: the joiner
  // is inside the wait once it has let the mutex go. Parked before that, it
  // would hold the mutex that the target's trigger needs.
  pthread_mutex_t *mutex = zt::event_mutex(zt::threadstatus_event(Thread_terminated(target)));
  auto mutex_free = [mutex] { return pthread_mutex_trylock(mutex) == 0 && pthread_mutex_unlock(mutex) == 0; };
  wait_until([&] { return pf::waits_begun(cond) == 1 && mutex_free(); }, "the joiner waits on the target's status");
  ASSERT_EQ(pthread_kill(joiner_thread.load(), signal_to_park), 0);
  wait_until([] { return parked.load(); }, "the joiner is parked inside its wait");
  may_end = true;
  wait_until([] { return zt::ring_size(0) == 2; }, "the target has ended and left the ring");
  wait_for_os_threads(threads + 1);

  int status = stress::run_in_child(
      [] {
        zarn_modify_generational_global_root(&target, Val_unit);
        uintnat finalized = zarn_test_finalizations();
        zarn_test_collect();
        return zarn_test_finalizations() > finalized ? 0 : 1;
      },
      child_limit);
  EXPECT_EQ(status, 0) << "the child's collection " << (status == stress::child_hung ? "hung" : "failed");

  let_go = true;
  join(joiner);
  sigaction(signal_to_park, &previous, nullptr);
}

// Regression: the child of a fork froze joining a thread that had ended
// before the fork. Another joiner of that thread held the status's mutex at
// the fork, between the lock and the unlock of its wait (it finds the
// status set and leaves); the ended thread's record was gone, so the child
// did not renew the status, and the child's join waited for a mutex that
// nobody in the child would unlock. A plain thread stands in for that
// joiner, holding the mutex across the fork.
TEST_F(ForkChildStatus, AThreadThatEndedWhileAJoinerHeldItsStatusCanBeJoined)
{
  long threads = os_threads_after_warm_up();
  value target = spawn([] {});
  zarn::roots roots(target);
  join(target);
  wait_for_os_threads(threads);
  pthread_mutex_t *mutex = zt::event_mutex(zt::threadstatus_event(Thread_terminated(target)));
  std::atomic<bool> holding{false}, release{false};
  std::thread joiner([&] {
    pthread_mutex_lock(mutex);
    holding = true;
    wait_outside([&] { return release.load(); }, "the stand-in joiner may unlock");
    pthread_mutex_unlock(mutex);
  });
  wait_until([&] { return holding.load(); }, "the stand-in joiner holds the status's mutex");

  int status = stress::run_in_child(
      [&] {
        join(target);
        return 0;
      },
      child_limit);
  EXPECT_EQ(status, 0) << "the child's join " << (status == stress::child_hung ? "hung" : "failed");

  release = true;
  zarn_enter_blocking_section();
  joiner.join();
  zarn_leave_blocking_section();
}

} // namespace
