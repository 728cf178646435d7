// SPDX-License-Identifier: MIT
// What the reliability suites share: seeded random streams, failing with
// the seed that reproduces the run, telling the machine's refusals of a
// thread or a process from failures, the runner's books of each domain's
// threads with the invariants checked against them at every handoff, what
// a signal handler at a polling point does to those books, the values a
// thread keeps and reads back, a watchdog for hangs, and the process's
// resident memory.
//
// The books are kept by the threads themselves, changed (but for
// foreign_in_flight) only while they hold their domain's master lock, so
// that every count a holder compares is exact, or errs on the side the
// check allows, at the moment it reads it. Every
// allocation is a polling point, where the lock may pass to another thread
// and come back: runner code marks each call that may give the lock up as a
// handoff point, blocking (a blocking section, a join) or yielding (a
// yield, a polling point, an allocation).
//   holders      threads running runner code outside handoff points; a
//                thread that comes back from one while another is counted
//                has been let in by a broken handoff.
//   members      records that must be in the ring: Zarn threads created
//                and not yet ended, and each domain's first thread until
//                its closure returns. An ending thread uncounts itself
//                before the library unlinks it, and nobody runs between.
//   creating     creations under way: the new record is in the ring while
//                its descriptor is allocated, a polling point, and the new
//                thread may wait for the lock before its creator counts it.
//   first_stopping  1 from the return of a spawned domain's first thread:
//                its record stays while the domain's stop joins the rest.
//                A domain id is reused only once the stop is over, so the
//                next first thread starts the books afresh.
//   in_handoff   threads inside a yielding handoff point: whenever another
//                thread holds the lock, each of them is inside the yield
//                handoff, counted by the master lock as a waiter.
//   foreign_*    a foreign thread is in the ring for part of the time it is
//                in flight (register called, unregister not yet returned),
//                and certainly while it runs runner code.
// A signal handler runs at a polling point with the master lock held but,
// by the books, inside a handoff point; one that gives the lock up (a
// blocking section, a wait for a fork child) takes its thread out of
// in_handoff meanwhile, since it waits for nothing (lent_lock).
// Coming back from a handoff point, and after every operation, a thread
// checks that it is the one holder counted, that the active record is its
// own, that the backup thread is told the domain runs Zarn code, that the
// ring's links agree and that it holds from members + foreign_in_zarn to
// members + creating + first_stopping + foreign_in_flight records, and
// that the master lock's waiter count, read under its mutex, is at least
// in_handoff and at most the number of the domain's other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "fixture.h"

namespace stress {

// splitmix64: the same stream on every platform and standard library, so
// that a seed names the same choices wherever it is rerun.
class rng {
 public:
  explicit rng(uint64_t seed) : state_(seed) {}
  uint64_t next()
  {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  int between(int lo, int hi) { return lo + (int)(next() % (uint64_t)(hi - lo + 1)); }
  bool percent(int p) { return between(1, 100) <= p; }

 private:
  uint64_t state_;
};

// What every failure prints, so that it can be run again.
void set_rerun_command(const std::string &command);
// Names the calling thread in failure messages.
void set_actor_name(const std::string &name);
const std::string &actor_name_here();
// Prints the message, the actor and the rerun command, and aborts: after a
// broken invariant the other threads' state is no longer worth trusting.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void require(bool ok, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Prints what fail prints, and ends nothing: for a fork child, which exits
// with a status that its parent checks.
void report_failure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints a note on what the run met, with the actor and the seed's rerun
// command, as a line of its own.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- The machine's limits ----

// Whether msg is what the library or the runtime raises when the OS
// refuses a thread or a process for want of resources (EAGAIN from
// pthread_create or fork): a limit of the machine, which other processes
// reach as well, and not a broken invariant.
bool is_refusal(const std::string &msg);
// How often a step that must happen is tried when the machine refuses it,
// with a wait before each try after the first that doubles from the first
// wait: about eight seconds in all.
constexpr int refusal_tries = 15;
constexpr long refusal_first_wait_usec = 500;
// Waits before the next try of something the machine refused `refused`
// times in a row: outside Zarn code, in a blocking section when the
// calling thread holds its master lock, and a handoff point when the books
// count it as the holder. Not a polling point: no handler raises here.
void wait_for_the_machine(int refused);
// Exit status of a run that the machine refused what it needs for
// refusal_tries tries in a row: the test is skipped, not failed.
constexpr int machine_refused = 77;
// Prints why, as a note, and exits with machine_refused.
[[noreturn]] void give_up_refused(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Starts an OS thread running f, which runs no Zarn code; one that the
// machine refuses is waited for and tried again, as a step that must
// happen.
template <class F> std::thread start_thread(const char *what, F f)
{
  for (int refused = 0;;) {
    try {
      return std::thread(f);
    } catch (const std::system_error &e) {
      if (e.code() != std::errc::resource_unavailable_try_again) fail("%s: %s", what, e.what());
      if (++refused == refusal_tries) give_up_refused("%s was refused %d times in a row: %s", what, refused, e.what());
      wait_for_the_machine(refused);
    }
  }
}

struct books {
  std::atomic<int> holders{0};
  std::atomic<int> members{0};
  std::atomic<int> creating{0};
  std::atomic<int> first_stopping{0};
  std::atomic<int> in_handoff{0};
  std::atomic<int> foreign_in_zarn{0};
  std::atomic<int> foreign_in_flight{0};
  // Who counted itself last, for the failure message.
  std::atomic<zarn_thread_t> last_holder{nullptr};
  std::atomic<const char *> last_after{""};
};
constexpr int max_books = 64;
books &books_of(int domain_id);

// The calling thread has its domain's master lock, just taken at its start
// or back from a handoff point, a yielding one when from_yield. Counts it
// as the holder and checks the invariants.
void took_lock(const char *after, bool from_yield);
// The calling thread is about to give its master lock up, or to end.
void giving_up_lock();
// The invariants a holder can check at any time.
void check_holder(const char *after);

enum class handoff { blocking, yield };
// The books on both sides of a handoff point, also when a Zarn exception
// leaves it.
class handoff_point {
 public:
  handoff_point(handoff kind, const char *what);
  ~handoff_point();
  handoff_point(const handoff_point &) = delete;
  handoff_point &operator=(const handoff_point &) = delete;

 private:
  bool yield_;
  const char *what_;
  const char *outer_;
};
// The calling thread's innermost handoff point, for failure messages.
const char *handoff_point_name();
// Runs f, which may give the master lock up and take it back.
template <class F>
decltype(auto) across_handoff(handoff kind, const char *what, F &&f)
{
  handoff_point point(kind, what);
  return f();
}
// Runs f, which allocates or otherwise polls.
template <class F>
decltype(auto) polling(const char *what, F &&f)
{
  return across_handoff(handoff::yield, what, std::forward<F>(f));
}

// ---- Signal handlers at polling points ----

// While in scope, a signal handler's thread may give the master lock up
// and take it back (in a blocking section, or a wait for a fork child):
// the books stop counting it as a holder or as a yielder meanwhile, and
// count it back afterwards with the holder's checks.
class lent_lock {
 public:
  lent_lock();
  ~lent_lock();
  lent_lock(const lent_lock &) = delete;
  lent_lock &operator=(const lent_lock &) = delete;

 private:
  bool was_holder_;
  bool was_yielding_;
};

// What a handler raises, and what zarn_fork raises in a handler while
// several domains run. Either may come out of any polling point.
constexpr const char *handler_failure = "raised by a signal handler";
constexpr const char *fork_refused = "zarn_fork: cannot fork while several domains are running";
// A handler of the calling thread is about to raise.
void note_handler_raise();
// The raises the calling thread's handlers have noted so far.
uint64_t handler_raises_noted();
// Whether exn is one that a handler of the calling thread raised and that
// nobody has accounted for yet; if so, accounts for it. Library code that
// catches such a raise and reports a failure instead (a registration that
// gives 0) is accounted for by take_handler_raise().
bool take_handler_raise(value exn);
bool take_handler_raise();
// Runs f until it returns, as long as what interrupts it is a handler's
// raise or the machine's refusal of a thread, which is waited out a
// bounded number of times; any other exception fails the run. For steps
// that must happen, such as making a thread's kept values or joining its
// children.
template <class F>
value retrying(const char *what, F &&f)
{
  for (int refused = 0;;) {
    value r = zarn::protect([&] {
      if (refused > 0) wait_for_the_machine(refused);
      return f();
    });
    if (!Is_exception_result(r)) return r;
    std::string msg = zarn::message_of(Extract_exception(r));
    if (take_handler_raise(Extract_exception(r))) continue;
    if (!is_refusal(msg)) fail("%s raised \"%s\"", what, msg.c_str());
    if (++refused == refusal_tries)
      give_up_refused("%s was refused %d times in a row, the last as \"%s\"", what, refused, msg.c_str());
  }
}

// In a fork child, the forking thread goes on from its handler with the
// operation that the fork interrupted; the first time it comes to the
// books again (a handoff point's end, an operation's end) it calls finish
// instead, which exits. Set only in the child.
void set_fork_child_finish(void (*finish)());

// Values a thread keeps for its whole life and reads back after every
// operation: two on its Zarn stack, two in local roots, two in global
// roots. Each holds a string or a block naming its owner, place and
// version; renew replaces one with a fresh version, leaving the old one to
// the collector. Made and destroyed by a holder of the master lock.
class keepsakes {
 public:
  static constexpr int places = 6;
  explicit keepsakes(uint64_t owner);
  ~keepsakes();
  keepsakes(const keepsakes &) = delete;
  keepsakes &operator=(const keepsakes &) = delete;

  void check(const char *after) const;
  void renew(int place);

 private:
  enum place { stack_lower, stack_upper, local_a, local_b, global_a, global_b };
  value make(int place, uint64_t version) const;
  void check_one(int place, const char *after) const;
  value read(int place) const;
  void write(int place, value v);

  uint64_t owner_;
  uint64_t versions_[places] = {};
  uintnat stack_base_;
  value local_[2] = {Val_unit, Val_unit};
  // Registered as global roots, and so kept off the thread's stack: in a
  // fork child the thread is gone but its roots stay registered, and the C
  // library hands its stack to the next thread the child starts.
  std::unique_ptr<value[]> global_{new value[2]{Val_unit, Val_unit}};
  zarn::roots roots_;
};
// The expected text of a kept string: owner, place and version, padded by
// a length that varies with the version.
std::string kept_text(uint64_t owner, int place, uint64_t version);

// Fails the run when no progress is reported for `patience`: a join that
// never returns or a handoff that never happens stops every counter.
class watchdog {
 public:
  watchdog(std::chrono::seconds patience, std::string (*describe)());
  ~watchdog();
  static void progress();

 private:
  void run();

  std::chrono::seconds patience_;
  std::string (*describe_)();
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// VmRSS from /proc/self/status, in kB; -1 when it cannot be read.
long resident_kb();

// Forks; the child runs body and exits with what it returns. Returns that
// status, or child_killed for a child that ended by a signal, or
// child_hung for one still running after `limit`, which is then killed: a
// child that hangs fails its test instead of stopping the suite.
constexpr int child_killed = -1;
constexpr int child_hung = -2;
int run_in_child(const std::function<int()> &body, std::chrono::seconds limit);

} // namespace stress
