// SPDX-License-Identifier: MIT
#include "posix_faults.h"

#include <errno.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>

#include <atomic>
#include <mutex>

extern "C" {
// The linker's --wrap option sends a call to name to __wrap_name and resolves __real_name to the
// genuine function. The wrappers below count calls, fail chosen ones, run test actions and replace
// the monotonic clock, then usually forward here. Code in this file that must reach the system
// itself calls the __real_ name, since the plain name could land back in a wrapper.
int __real_pthread_mutex_init(pthread_mutex_t *, const pthread_mutexattr_t *);
int __real_pthread_mutex_destroy(pthread_mutex_t *);
int __real_pthread_mutex_lock(pthread_mutex_t *);
int __real_pthread_cond_init(pthread_cond_t *, const pthread_condattr_t *);
int __real_pthread_cond_destroy(pthread_cond_t *);
int __real_pthread_cond_wait(pthread_cond_t *, pthread_mutex_t *);
int __real_pthread_cond_clockwait(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);
int __real_pthread_cond_signal(pthread_cond_t *);
int __real_pthread_cond_broadcast(pthread_cond_t *);
int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int __real_pthread_join(pthread_t, void **);
int __real_pthread_key_create(pthread_key_t *, void (*)(void *));
int __real_prctl(int, ...);
int __real_nanosleep(const struct timespec *, struct timespec *);
int __real_pthread_rwlock_rdlock(pthread_rwlock_t *);
int __real_pthread_rwlock_wrlock(pthread_rwlock_t *);
int __real_pthread_rwlock_unlock(pthread_rwlock_t *);
int __real_clock_gettime(clockid_t, struct timespec *);
long __real_syscall(long, ...);
void *__real_mmap(void *, size_t, int, int, int, off_t);
int __real_pthread_sigmask(int, const sigset_t *, sigset_t *);
int __real_sigpending(sigset_t *);
}

namespace pf {
namespace {

// The call counter of one kind of call and its one-shot failure. fail_at is a position in the
// count seen, not a number of calls still to go, and 0 means nothing is armed.
struct armed {
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> fail_at{0};
  std::atomic<int> err{0};
};
armed calls[ncalls];

// Returns the error to fail this call with, or 0.
int next(call c)
{
  armed &a = calls[c];
  // fetch_add returns the old count, so n starts at 1 and concurrent callers get different values.
  // With seen at 4, fail_nth(c, 2, ENOMEM) sets fail_at to 6: call 5 passes and call 6 fails.
  uint64_t n = a.seen.fetch_add(1) + 1;
  uint64_t at = a.fail_at.load();
  // The exchange disarms the failure as it is taken, so later calls of this kind succeed again
  // until another one is armed.
  if (at != 0 && n == at && a.fail_at.compare_exchange_strong(at, 0)) return a.err.load();
  return 0;
}

// A target is stored after its action and cleared by the thread that takes it. Whoever wins that
// exchange owns lock_action, runs it and frees it.
std::atomic<pthread_mutex_t *> lock_target{nullptr};
std::atomic<pthread_mutex_t *> destroy_target{nullptr};
std::atomic<bool> target_destroyed{false};
std::function<void()> *lock_action = nullptr;

// Watched conditions and their counters share an index. A slot, once claimed, stays with its
// address, so at most 64 different conditions can be watched in one process.
constexpr int max_watched = 64;
std::atomic<pthread_cond_t *> watched[max_watched];
std::atomic<uint64_t> watched_waits[max_watched];
std::atomic<uint64_t> watched_signals[max_watched];
std::atomic<uint64_t> watched_broadcasts[max_watched];
int watch_slot(pthread_cond_t *c, bool add);

std::function<void()> *timed_wait_action = nullptr;
std::atomic<bool> timed_wait_armed{false};
std::atomic<bool> timed_waits_time_out{false};

// Conditions that were not watched have no slot, and their calls go uncounted.
void count_watched(std::atomic<uint64_t> *counts, pthread_cond_t *c)
{
  int i = watch_slot(c, false);
  if (i >= 0) counts[i].fetch_add(1);
}

// Sleeps by length in whole milliseconds, up to a second.
constexpr long max_counted_msec = 1000;
// The index is the length in milliseconds, hence one more element than the maximum: 0 to 1000
// inclusive.
std::atomic<uint64_t> sleeps_by_msec[max_counted_msec + 1];

std::atomic<pthread_cond_t *> failing_wait{nullptr};
std::atomic<int> failing_wait_err{0};

// The thread whose next wait returns at once; armed while spurious_armed.
// With an action, only a futex wait takes it, and runs the action first.
std::atomic<bool> spurious_armed{false};
std::atomic<pthread_t> spurious_thread{};
std::atomic<std::function<void()> *> spurious_then{nullptr};

// Takes the armed wake-up if the calling thread is the one chosen. The futex argument tells which
// kind of wait is asking, and the caller then returns without sleeping.
bool take_spurious_wake(bool futex)
{
  if (!spurious_armed.load(std::memory_order_relaxed) || !pthread_equal(spurious_thread.load(), pthread_self()))
    return false;
  // A condition wait leaves a wake-up that carries an action armed, so that the thread's later
  // futex wait can still take it.
  if (!futex && spurious_then.load() != nullptr) return false;
  bool armed = true;
  if (!spurious_armed.compare_exchange_strong(armed, false)) return false;
  // The exchange moves ownership of the action here. It runs on the waiting thread, before the
  // wait returns.
  if (std::function<void()> *then = spurious_then.exchange(nullptr)) {
    (*then)();
    delete then;
  }
  return true;
}

// Counts waits that returned 0 from a real wait or from the simulated futex sleep. Injected
// spurious returns and expired polls of the test clock are left out.
std::atomic<uint64_t> woken{0};
std::atomic<uint64_t> timed_futex_waits{0};
// Per-thread figures let a test measure its own thread's calls without noise from threads running
// beside it.
thread_local uint64_t futex_wakes_made = 0;
thread_local uint64_t timed_futex_waits_here = 0;
thread_local const void *last_futex_woken = nullptr;
std::atomic<pthread_cond_t *> wait_target{nullptr};
std::function<void()> *wait_action = nullptr;

// Runs the action on the waiting thread, before the wait has released its mutex. An action that
// locks that same non-recursive mutex would therefore deadlock.
void run_wait_action(pthread_cond_t *c)
{
  pthread_cond_t *target = c;
  if (wait_target.load(std::memory_order_relaxed) != c || !wait_target.compare_exchange_strong(target, nullptr))
    return;
  std::function<void()> *f = wait_action;
  (*f)();
  delete f;
}

std::atomic<bool> test_clock_on{false};
std::atomic<uint64_t> test_clock{0};
constexpr uint64_t nsec_per_sec = 1000000000;
// A timed wait on the test's clock looks at it again this often.
constexpr long test_clock_poll_nsec = 1000000;

uint64_t ns_of(const struct timespec &t) { return (uint64_t)t.tv_sec * nsec_per_sec + (uint64_t)t.tv_nsec; }

// The one futex wait run to its deadline: its word once it is registered,
// whether a wake has reached it, and whether it sleeps, past the look at
// its word that the kernel makes as the wait begins.
std::atomic<bool> futex_to_deadline{false};
std::atomic<uint32_t *> sleeper_word{nullptr};
std::atomic<bool> sleeper_woken{false}, sleeper_asleep{false};
std::atomic<uint64_t> sleeper_deadline{0};

// A waker changes the word, then wakes; the sleeper registers, then looks
// at the word. Each passes sleeper_order, with a read-modify-write, in
// between: whichever passes second sees what the other did before, so the
// waker finds the sleeper registered or the sleeper finds the word
// changed, as the kernel's look and sleep are one step for a waker, and no
// wake is lost.
std::atomic<uint64_t> sleeper_order{0};

// Stands in for a futex wait with a deadline on the test clock, with the system call's results: 0
// when woken, or -1 with errno EAGAIN if the word already differs and ETIMEDOUT once the clock
// reaches the deadline. The sleeper's state is global, so one thread at a time may be in here.
long sleep_until_woken_or_deadline(uint32_t *w, uint32_t expected, uint64_t deadline_ns)
{
  // The stale wake flag is cleared and the deadline set before the word is published. Clearing the
  // flag after publishing could erase a wake that had just arrived.
  sleeper_woken.store(false);
  sleeper_deadline.store(deadline_ns);
  sleeper_word.store(w);
  sleeper_order.fetch_add(1);
  int err = EAGAIN;
  if (__atomic_load_n(w, __ATOMIC_SEQ_CST) == expected) {
    sleeper_asleep.store(true);
    constexpr struct timespec nap = {0, 100 * 1000};
    for (;;) {
      // The wake is looked at before the clock, so a sleeper that was both woken and overtaken by
      // its deadline reports the wake.
      if (sleeper_woken.load()) {
        err = 0;
        break;
      }
      if (test_clock.load() >= deadline_ns) {
        err = ETIMEDOUT;
        break;
      }
      __real_nanosleep(&nap, nullptr);
    }
    sleeper_asleep.store(false);
  }
  sleeper_word.store(nullptr);
  if (err == 0) {
    woken.fetch_add(1);
    return 0;
  }
  errno = err;
  return -1;
}

// Called before the real wake, which finds no simulated sleeper in the kernel. A wake for another
// word leaves the sleeper alone.
void wake_sleeper(uint32_t *w)
{
  sleeper_order.fetch_add(1);
  if (sleeper_word.load() == w) sleeper_woken.store(true);
}

std::atomic<bool> hold_next{false}, held_released{false};
thread_local uint64_t create_failures_here = 0;
thread_local int create_error_here = 0;

// Records a failed creation for the calling thread, whether injected or real, and passes the
// result through. A success leaves the last error as it was.
int note_create_failure(int err)
{
  if (err != 0) {
    create_failures_here++;
    create_error_here = err;
  }
  return err;
}

// Carries the real entry point and its argument through the single pointer that a thread start
// accepts. It lives on the heap because pthread_create may return before the new thread has read
// it.
struct held_start {
  void *(*fn)(void *);
  void *arg;
};

void *start_when_released(void *p)
{
  held_start start = *static_cast<held_start *>(p);
  // Freed before the wait and the call, so nothing leaks even if fn ends the thread with
  // pthread_exit.
  delete static_cast<held_start *>(p);
  constexpr struct timespec nap = {0, 100 * 1000};
  while (!held_released.load()) __real_nanosleep(&nap, nullptr);
  return start.fn(start.arg);
}

// Finds the slot of c, or claims the first empty one if add is set. Returns -1 if c is not
// watched, or if the table is full.
int watch_slot(pthread_cond_t *c, bool add)
{
  for (int i = 0; i < max_watched; i++) {
    pthread_cond_t *w = watched[i].load();
    if (w == c) return i;
    if (w == nullptr && add) {
      pthread_cond_t *expected = nullptr;
      // Losing the race for an empty slot is fine if the winner stored the same condition.
      // Otherwise the search goes on with the next slot.
      if (watched[i].compare_exchange_strong(expected, c) || expected == c) return i;
    }
  }
  return -1;
}

} // namespace

uint64_t count(call c) { return calls[c].seen.load(); }
uint64_t thread_create_failures_here() { return create_failures_here; }
int last_thread_create_error_here() { return create_error_here; }

// Clears counts and armed failures together, because fail_at refers to a position in the count.
// Watched conditions, pending actions, held threads and the test clock keep their state.
void reset()
{
  for (armed &a : calls) {
    a.seen.store(0);
    a.fail_at.store(0);
  }
}

void fail_nth(call c, uint64_t nth, int err)
{
  // The error is stored before the position, so a call that finds itself at fail_at reads the
  // matching error. An nth of 0 disarms, and 1 fails the very next call.
  calls[c].err.store(err);
  calls[c].fail_at.store(nth == 0 ? 0 : calls[c].seen.load() + nth);
}

void watch_destroy(pthread_mutex_t *m)
{
  // Cleared before the new target is set, so a destroy seen right after arming is not wiped out.
  target_destroyed.store(false);
  destroy_target.store(m);
}

bool destroyed() { return target_destroyed.load(); }

void before_next_lock(pthread_mutex_t *m, std::function<void()> f)
{
  // The action must be in place before the target is published, since another thread may lock m at
  // once.
  lock_action = new std::function<void()>(std::move(f));
  lock_target.store(m);
}

// Starts counting for c, or restarts at zero if c is watched already. With the table full it does
// nothing, and the readers below then return 0 for c.
void watch_waits(pthread_cond_t *c)
{
  int i = watch_slot(c, true);
  if (i < 0) return;
  watched_waits[i].store(0);
  watched_signals[i].store(0);
  watched_broadcasts[i].store(0);
}

uint64_t signals_sent(pthread_cond_t *c)
{
  int i = watch_slot(c, false);
  return i < 0 ? 0 : watched_signals[i].load();
}

uint64_t broadcasts_sent(pthread_cond_t *c)
{
  int i = watch_slot(c, false);
  return i < 0 ? 0 : watched_broadcasts[i].load();
}

void on_next_timed_wait(std::function<void()> f)
{
  timed_wait_action = new std::function<void()>(std::move(f));
  timed_wait_armed.store(true);
}

void time_out_timed_waits(bool on) { timed_waits_time_out.store(on); }

uint64_t sleeps_of_msec(long msec) { return msec >= 0 && msec <= max_counted_msec ? sleeps_by_msec[msec].load() : 0; }

void fail_next_wait(pthread_cond_t *c, int err)
{
  failing_wait_err.store(err);
  failing_wait.store(c);
}

uint64_t waits_begun(pthread_cond_t *c)
{
  int i = watch_slot(c, false);
  return i < 0 ? 0 : watched_waits[i].load();
}

void wake_spuriously(pthread_t thread, std::function<void()> then)
{
  // Replaces and frees an action that was armed but not yet taken. An empty function is stored as
  // null, which lets either a condition wait or a futex wait take the wake-up.
  delete spurious_then.exchange(then ? new std::function<void()>(std::move(then)) : nullptr);
  spurious_thread.store(thread);
  spurious_armed.store(true);
}


uint64_t wakes() { return woken.load(); }
uint64_t futex_timed_waits() { return timed_futex_waits.load(); }
uint64_t futex_wakes_by_this_thread() { return futex_wakes_made; }
uint64_t futex_timed_waits_by_this_thread() { return timed_futex_waits_here; }
const void *last_futex_woken_by_this_thread() { return last_futex_woken; }

void before_next_wait(pthread_cond_t *c, std::function<void()> f)
{
  wait_action = new std::function<void()>(std::move(f));
  wait_target.store(c);
}

void use_test_clock(uint64_t start_ns)
{
  test_clock.store(start_ns);
  test_clock_on.store(true);
}

// Test time moves only through this call or a new start. Threads in polling waits notice the
// change at their next look, not at once.
void advance_test_clock(uint64_t ns) { test_clock.fetch_add(ns); }
uint64_t test_clock_ns() { return test_clock.load(); }
void run_futex_waits_to_deadline(bool on) { futex_to_deadline.store(on); }
// Gives 0 also for a sleeper that has been woken but has not yet left its loop, so a nonzero
// result means that the sleep is still pending.
uint64_t futex_asleep_until() { return sleeper_asleep.load() && !sleeper_woken.load() ? sleeper_deadline.load() : 0; }
void hold_next_thread()
{
  // The previous release is withdrawn first. Otherwise the next held thread would find the flag
  // still set and start immediately.
  held_released.store(false);
  hold_next.store(true);
}

void release_held_thread() { held_released.store(true); }

} // namespace pf

using namespace pf;

extern "C" {

int __wrap_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a)
{
  // The pthread functions return their error instead of setting errno, and an injected failure
  // leaves the object untouched because the real call is skipped.
  int err = next(mutex_init);
  return err != 0 ? err : __real_pthread_mutex_init(m, a);
}

int __wrap_pthread_mutex_destroy(pthread_mutex_t *m)
{
  // Noted before the failure check, so destroyed() reports that a destroy was called for, even if
  // that call is made to fail.
  if (m == destroy_target.load()) target_destroyed.store(true);
  int err = next(mutex_destroy);
  return err != 0 ? err : __real_pthread_mutex_destroy(m);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t *m)
{
  pthread_mutex_t *target = m;
  // The target is cleared before the action runs, so the action may itself lock m without
  // triggering itself again. It runs on the locking thread, before that thread has the mutex.
  if (lock_target.load(std::memory_order_relaxed) == m && lock_target.compare_exchange_strong(target, nullptr)) {
    std::function<void()> *f = lock_action;
    (*f)();
    delete f;
  }
  return __real_pthread_mutex_lock(m);
}

int __wrap_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *a)
{
  int err = next(cond_init);
  return err != 0 ? err : __real_pthread_cond_init(c, a);
}

int __wrap_pthread_cond_destroy(pthread_cond_t *c)
{
  int err = next(cond_destroy);
  return err != 0 ? err : __real_pthread_cond_destroy(c);
}

int __wrap_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
  // Counted first, so waits that go on to fail or return spuriously are included.
  count_watched(watched_waits, c);
  // As a wait that fails returns: with the mutex still held.
  pthread_cond_t *target = c;
  if (failing_wait.load(std::memory_order_relaxed) == c && failing_wait.compare_exchange_strong(target, nullptr))
    return failing_wait_err.load();
  if (take_spurious_wake(false)) return 0;
  run_wait_action(c);
  int rc = __real_pthread_cond_wait(c, m);
  if (rc == 0) woken.fetch_add(1);
  return rc;
}

int __wrap_clock_gettime(clockid_t clock, struct timespec *t)
{
  int err = next(clock_read);
  if (err != 0) {
    errno = err;
    return -1;
  }
  // Other clocks stay real even while the test clock is on, though an injected failure above
  // applies to whichever clock is read.
  if (clock != CLOCK_MONOTONIC || !test_clock_on.load()) return __real_clock_gettime(clock, t);
  uint64_t ns = test_clock.load();
  // For example, 2500000000 ns becomes 2 s and 500000000 ns, which keeps tv_nsec below one second
  // as a timespec requires.
  t->tv_sec = (time_t)(ns / nsec_per_sec);
  t->tv_nsec = (long)(ns % nsec_per_sec);
  return 0;
}

int __wrap_pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m, clockid_t clock,
                                  const struct timespec *deadline)
{
  count_watched(watched_waits, c);
  // An injected error wins over the blanket time-out, and that over a spurious wake-up. These
  // early returns leave the mutex held throughout, as a caller expects on return from a wait.
  int err = next(timed_wait);
  if (err != 0) return err;
  if (timed_waits_time_out.load()) return ETIMEDOUT;
  if (take_spurious_wake(false)) return 0;
  run_wait_action(c);
  bool armed = true;
  if (timed_wait_armed.load(std::memory_order_relaxed) && timed_wait_armed.compare_exchange_strong(armed, false)) {
    std::function<void()> *f = timed_wait_action;
    // Unlike the action of before_next_wait, this one runs with the mutex released, as during a
    // real wait, so it or another thread can change the guarded state before the time-out is
    // reported.
    pthread_mutex_unlock(m);
    (*f)();
    delete f;
    // A timed-out wait must return with the mutex held. The real lock is used so that an action
    // armed for the next lock of this mutex is not spent here.
    __real_pthread_mutex_lock(m);
    return ETIMEDOUT;
  }
  if (clock != CLOCK_MONOTONIC || !test_clock_on.load()) {
    int rc = __real_pthread_cond_clockwait(c, m, clock, deadline);
    if (rc == 0) woken.fetch_add(1);
    return rc;
  }
  // On the test's clock: timed out once it has passed the deadline;
  // otherwise a short real wait, which the caller, which must take a
  // spurious wake-up anyway, follows with another look at the clock.
  if (test_clock.load() >= ns_of(*deadline)) return ETIMEDOUT;
  struct timespec now, until;
  __real_clock_gettime(CLOCK_MONOTONIC, &now);
  // The real deadline is 1 ms from now, so a waiter sees an advanced test clock within about that
  // time.
  uint64_t t = ns_of(now) + test_clock_poll_nsec;
  until.tv_sec = (time_t)(t / nsec_per_sec);
  until.tv_nsec = (long)(t % nsec_per_sec);
  int rc = __real_pthread_cond_clockwait(c, m, CLOCK_MONOTONIC, &until);
  if (rc == 0) woken.fetch_add(1);
  // The expiry of the short poll is not the caller's deadline, so it is reported as a wake-up
  // without being counted in woken.
  return rc == ETIMEDOUT ? 0 : rc;
}

int __wrap_pthread_cond_signal(pthread_cond_t *c)
{
  (void)next(cond_signal);
  // Signals are counted as sent, whether or not a thread was waiting.
  count_watched(watched_signals, c);
  return __real_pthread_cond_signal(c);
}

int __wrap_pthread_cond_broadcast(pthread_cond_t *c)
{
  (void)next(cond_broadcast);
  count_watched(watched_broadcasts, c);
  return __real_pthread_cond_broadcast(c);
}

int __wrap_pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg)
{
  int err = next(thread_create);
  if (err != 0) return note_create_failure(err);
  bool held = true;
  // The exchange lets just one creation take the hold. A creation failed by injection has returned
  // already, so the hold stays armed for the next one.
  if (!hold_next.compare_exchange_strong(held, false)) return note_create_failure(__real_pthread_create(t, a, fn, arg));
  auto *start = new held_start{fn, arg};
  err = __real_pthread_create(t, a, start_when_released, start);
  // No thread was started to free the block, so it is freed here.
  if (err != 0) delete start;
  return note_create_failure(err);
}

int __wrap_pthread_join(pthread_t t, void **res)
{
  (void)next(thread_join);
  return __real_pthread_join(t, res);
}

int __wrap_pthread_key_create(pthread_key_t *k, void (*destructor)(void *))
{
  int err = next(key_create);
  return err != 0 ? err : __real_pthread_key_create(k, destructor);
}

int __wrap_nanosleep(const struct timespec *req, struct timespec *rem)
{
  constexpr long nsec_per_msec = 1000000;
  // Lengths that are not whole milliseconds are not counted. A sleep of 0 s and 250000000 ns adds
  // to entry 250, while one of 1 s and 500000000 ns comes to 1500 and is past the table.
  if (req->tv_nsec % nsec_per_msec == 0) {
    long msec = req->tv_sec * 1000 + req->tv_nsec / nsec_per_msec;
    if (msec <= max_counted_msec) sleeps_by_msec[msec].fetch_add(1);
  }
  return __real_nanosleep(req, rem);
}

// The library calls syscall for its futex words alone; every other call
// passes through untouched, its six argument registers with it.
long __wrap_syscall(long number, ...)
{
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number != SYS_futex) return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  // The private flag is masked off for the comparison alone, and the forwarded call keeps the
  // caller's own operation. Whatever is neither FUTEX_WAIT nor FUTEX_WAKE is handled below as a
  // wait with an absolute deadline in a[3].
  int op = (int)a[1] & ~FUTEX_PRIVATE_FLAG;
  // A relative wait is bounded by the kernel's time, whatever clock the
  // test runs: the library waits so only for another thread's answer.
  if (op == FUTEX_WAIT) return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (op == FUTEX_WAKE) {
    (void)next(futex_wake);
    futex_wakes_made++;
    last_futex_woken = reinterpret_cast<const void *>(a[0]);
    // The simulated sleeper is told first, then the kernel wakes real waiters. The returned number
    // is the kernel's and does not include the simulated one.
    wake_sleeper(reinterpret_cast<uint32_t *>(a[0]));
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  // Reports failure as syscall does, with -1 and the error in errno.
  auto failed = [](int err) {
    errno = err;
    return -1L;
  };
  // Injected failures return before the timed waits are counted.
  if (int err = next(futex_wait)) return failed(err);
  const struct timespec *deadline = reinterpret_cast<const struct timespec *>(a[3]);
  if (deadline != nullptr) {
    timed_futex_waits.fetch_add(1);
    timed_futex_waits_here++;
  }
  // EINTR is how a futex wait ends without a wake, so the caller has to look at its word again.
  if (take_spurious_wake(true)) return failed(EINTR);
  if (deadline == nullptr || !test_clock_on.load()) {
    long rc = __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (rc == 0) woken.fetch_add(1);
    return rc;
  }
  // On the test's clock, as a timed condition wait is.
  if (test_clock.load() >= ns_of(*deadline)) return failed(ETIMEDOUT);
  if (futex_to_deadline.load())
    return sleep_until_woken_or_deadline(reinterpret_cast<uint32_t *>(a[0]), (uint32_t)a[2], ns_of(*deadline));
  struct timespec now, until;
  __real_clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t t = ns_of(now) + test_clock_poll_nsec;
  until.tv_sec = (time_t)(t / nsec_per_sec);
  until.tv_nsec = (long)(t % nsec_per_sec);
  // Only the deadline is replaced. The expected value and the last two arguments stay the
  // caller's, so the kernel still refuses to sleep if the word has changed.
  long rc = __real_syscall(number, a[0], a[1], a[2], (long)&until, a[4], a[5]);
  if (rc == 0) woken.fetch_add(1);
  // The poll's own expiry becomes EINTR, since the test clock has not been seen to reach the
  // deadline. Other errors, such as EAGAIN, pass through.
  return rc == 0 || errno != ETIMEDOUT ? rc : failed(EINTR);
}

int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t *l)
{
  int err = next(rwlock_read);
  return err != 0 ? err : __real_pthread_rwlock_rdlock(l);
}

int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t *l)
{
  int err = next(rwlock_write);
  return err != 0 ? err : __real_pthread_rwlock_wrlock(l);
}

// A failed unlock leaves the lock as it was.
int __wrap_pthread_rwlock_unlock(pthread_rwlock_t *l)
{
  int err = next(rwlock_unlock);
  return err != 0 ? err : __real_pthread_rwlock_unlock(l);
}

void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
  // Fails as mmap does, with MAP_FAILED and errno, not with a null pointer.
  if (int err = next(map_memory)) {
    errno = err;
    return MAP_FAILED;
  }
  return __real_mmap(addr, length, prot, flags, fd, offset);
}

// The four optional arguments are taken as unsigned long, the type prctl reads them as, and are
// forwarded whether or not the option uses them.
int __wrap_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
  int err = next(set_name);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return __real_prctl(option, a2, a3, a4, a5);
}

int __wrap_pthread_sigmask(int how, const sigset_t *set, sigset_t *old)
{
  (void)next(sigmask);
  // The call is counted and then always made. An error armed for this kind is used up without
  // effect, as it is for signals, broadcasts, joins, futex wakes and sigpending.
  return __real_pthread_sigmask(how, set, old);
}

int __wrap_sigpending(sigset_t *set)
{
  (void)next(pending_read);
  return __real_sigpending(set);
}

} // extern "C"
