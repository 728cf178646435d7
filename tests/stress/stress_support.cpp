// SPDX-License-Identifier: MIT
#include "stress_support.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <errno.h>
#include <unistd.h>


namespace stress {
namespace {

// Written once before any other thread starts.
std::string rerun_command = "(no rerun command set)";
thread_local std::string actor_name = "an unnamed thread";
// Static, so every count starts at zero before any domain has run.
books all_books[max_books];
// Shared by all threads; only a change in it matters, not its value.
std::atomic<uint64_t> progress_count{0};
// What the books count of the calling thread: the holder of its domain, or
// a thread inside a yielding handoff point (counted in in_handoff).
thread_local bool counted_holder = false;
thread_local bool counted_yielding = false;
// Keeps the pointer, not a copy, so the name of a handoff point has to outlive the point; a string
// literal does.
thread_local const char *current_point = "no handoff point";
// Raises by this thread's handlers, and those accounted for.
thread_local uint64_t handler_raises = 0, handler_raises_taken = 0;
// Written once, in a fork child, by its only thread.
void (*fork_child_finish)() = nullptr;

// Called before the books are touched: in a fork child they are copies that still count threads
// the child does not have.
void fork_child_checkpoint()
{
  if (fork_child_finish != nullptr) fork_child_finish();
}

// Text beyond 2047 characters is cut off; vsnprintf still terminates what fits.
std::string vformat(const char *fmt, va_list ap)
{
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

} // namespace

void set_rerun_command(const std::string &command) { rerun_command = command; }
void set_actor_name(const std::string &name) { actor_name = name; }
const std::string &actor_name_here() { return actor_name; }

namespace {

void print_failure(const std::string &msg)
{
  fprintf(stderr, "\nFAILED in %s: %s\nrerun with: %s\n", actor_name.c_str(), msg.c_str(), rerun_command.c_str());
  fflush(stderr);
}

// The first failure is the one worth reading: later ones wait here until
// the abort.
std::mutex failing;

} // namespace

void fail(const char *fmt, ...)
{
  // Never unlocked: abort ends the process with the mutex held, so a second failing thread cannot
  // print over the first.
  failing.lock();
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  print_failure(msg);
  abort();
}

// Leaves `failing` alone. A fork child inherits that mutex as it stood at the fork, and if another
// thread held it then, nobody in the child would release it.
void report_failure(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  print_failure(msg);
}

void note(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  fprintf(stderr, "note from %s: %s\n  (seed's rerun: %s)\n", actor_name.c_str(), msg.c_str(), rerun_command.c_str());
  fflush(stderr);
}

// ---- The machine's limits ----

bool is_refusal(const std::string &msg)
{
  std::string tail = std::string(": ") + strerror(EAGAIN);
  // The size test comes first, so that the subtraction cannot wrap and the head is never empty.
  if (msg.size() <= tail.size() || msg.compare(msg.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string head = msg.substr(0, msg.size() - tail.size());
  // The head must match whole: "zarn_fork" followed by the EAGAIN text is a refusal, while the
  // same text after any other name counts as a failure.
  return head == "Thread.create" || head == "zarn_domain_spawn" || head == "zarn_fork";
}

void wait_for_the_machine(int refused)
{
  constexpr long usec_per_sec = 1000 * 1000, nsec_per_usec = 1000;
  // `refused` must be at least 1, since a negative shift is undefined. The first wait is 500 us,
  // the second 1000, and the fourteenth, the last before giving up at 15 refusals, 500 << 13 =
  // 4096000 us; together they make about 8.2 s.
  long usec = refusal_first_wait_usec << (refused - 1);
  // Split so that the nanoseconds stay below one second: 4096000 us becomes 4 s and 96000000 ns.
  struct timespec t = {usec / usec_per_sec, (usec % usec_per_sec) * nsec_per_usec};
  auto nap_outside = [&] {
    zarn_enter_blocking_section_no_pending();
    nanosleep(&t, nullptr);
    zarn_leave_blocking_section();
  };
  // Three cases. A counted holder goes through a handoff point. A thread that has the lock but is
  // already inside a handoff point is not counted, and a second point would take it off `holders`
  // twice, so it only naps outside. A thread without the lock just sleeps.
  if (counted_holder)
    across_handoff(handoff::blocking, "a wait for the machine", nap_outside);
  else if (zarn_state != nullptr && zarn_domain_lock_held())
    nap_outside();
  else
    nanosleep(&t, nullptr);
}

void give_up_refused(const char *fmt, ...)
{
  // The same mutex as in fail, so a run ends either as failed or as skipped, whichever thread gets
  // here first. note does not take it and can be called below.
  failing.lock();
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  note("%s: the machine refused the run what it needs (EAGAIN, a resource limit such as the number of threads "
       "or processes), for longer than it waits; no invariant is broken, and the run is given up as skipped",
       msg.c_str());
  // _exit runs no exit handlers or static destructors, which could pull state from under the
  // threads still running.
  _exit(machine_refused);
}

// The arguments are evaluated by the caller even when ok holds, so they must be valid to compute
// on success too.
void require(bool ok, const char *fmt, ...)
{
  if (ok) return;
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  // Passed through "%s", so that a percent sign in the finished text is not read as a format
  // again.
  fail("%s", msg.c_str());
}

// Unchecked index: the id must lie from 0 to max_books - 1.
books &books_of(int domain_id) { return all_books[domain_id]; }

// ---- Invariants at a handoff ----

void took_lock(const char *after, bool from_yield)
{
  fork_child_checkpoint();
  int id = zarn_state->id;
  books &b = books_of(id);
  // fetch_add gives the count before this thread, so 0 is the sound answer. Being atomic, it shows
  // the clash to at least one of two threads that a broken lock lets in together.
  int others = b.holders.fetch_add(1);
  require(others == 0,
          "domain %d: the master lock was taken back after %s while %d other thread(s) ran Zarn code, the "
          "last counted being record %p after %s; this is record %p",
          id, after, others, (void *)b.last_holder.load(), b.last_after.load(), (void *)zt::self_record());
  // Set only after the check above, whose message must still name the other thread and not this
  // one.
  b.last_holder = zt::self_record();
  b.last_after = after;
  counted_holder = true;
  if (from_yield) {
    // Must precede check_holder. This thread no longer waits, so a lone yielder still counted
    // would make in_handoff 1 against 0 waiters and fail a sound lock.
    b.in_handoff--;
    counted_yielding = false;
  }
  check_holder(after);
}

void giving_up_lock()
{
  fork_child_checkpoint();
  // Done while the lock is still held: the next thread to take it counts itself at once and must
  // find 0.
  books_of(zarn_state->id).holders.fetch_sub(1);
  counted_holder = false;
}

handoff_point::handoff_point(handoff kind, const char *what)
    : yield_(kind == handoff::yield), what_(what), outer_(current_point)
{
  current_point = what;
  if (yield_) {
    // Raised before the lock can pass on, so that the next holder already expects this thread
    // among the waiters.
    books_of(zarn_state->id).in_handoff++;
    counted_yielding = true;
  }
  giving_up_lock();
}

handoff_point::~handoff_point()
{
  // The body must have the lock back by now, because took_lock counts this thread as the holder
  // straight away.
  current_point = outer_;
  took_lock(what_, yield_);
}

const char *handoff_point_name() { return current_point; }

// ---- Signal handlers ----

// Handoff points do not nest in runner code, and a handler makes none of
// its own, so the two flags say all there is to undo and redo.
lent_lock::lent_lock() : was_holder_(counted_holder), was_yielding_(counted_yielding)
{
  // At most one flag is set, as entering a handoff point clears the holder's and took_lock clears
  // the yielder's. For a handler run inside a blocking point both are clear, and neither this
  // constructor nor the destructor changes the books.
  if (was_yielding_) {
    books_of(zarn_state->id).in_handoff--;
    counted_yielding = false;
  }
  if (was_holder_) giving_up_lock();
}

lent_lock::~lent_lock()
{
  // Passes false because the constructor has already taken any yield off in_handoff; true would
  // subtract it a second time.
  if (was_holder_) took_lock("a signal handler's blocking section", false);
  if (was_yielding_) {
    books_of(zarn_state->id).in_handoff++;
    counted_yielding = true;
  }
}

void note_handler_raise() { handler_raises++; }
uint64_t handler_raises_noted() { return handler_raises; }

// Settles one raise per call: after two noted raises it returns true twice, then false.
bool take_handler_raise()
{
  if (handler_raises_taken == handler_raises) return false;
  handler_raises_taken++;
  return true;
}

bool take_handler_raise(value exn)
{
  std::string msg = zarn::message_of(exn);
  // The text is compared first, so that an unrelated exception does not use up a noted raise. A
  // matching text with no raise outstanding gives false, and retrying then fails the run.
  return (msg == handler_failure || msg == fork_refused) && take_handler_raise();
}

void set_fork_child_finish(void (*finish)()) { fork_child_finish = finish; }

namespace {

void check_ring(int id, const char *after)
{
  books &b = books_of(id);
  int ring = zt::ring_size(id);
  // With 3 members, 1 creation under way and 1 foreign thread in flight but not in Zarn code, the
  // ring may hold 3 to 5 records.
  int least = b.members.load() + b.foreign_in_zarn.load();
  int most = b.members.load() + b.creating.load() + b.first_stopping.load() + b.foreign_in_flight.load();
  // `ring > 0` matters when `least` is 0, as when only a stopping first thread is left: the
  // checking thread's own record must still be there.
  require(ring > 0 && least <= ring && ring <= most,
          "domain %d: after %s the ring holds %d records (-1 is a broken link), expected %d to %d", id, after,
          ring, least, most);
}

// Read under the lock's mutex, the count is exact; the bounds are read
// after it, so that a thread counted in flight before it waited is seen.
// In prompt-return mode every thread queued as a prompt waiter is one of
// the waiters counted, none of them granted; the lock's books agree with
// its queue; a request names a holding only while a head queues; no
// window has more grants left than waiters queued, and no more yielders
// spin than wait.
void check_waiters(int id, const char *after)
{
  books &b = books_of(id);
  zt::masterlock_view lock = zt::masterlock_read(zt::domain_masterlock(id));
  int handing = b.in_handoff.load();
  // Less one for the caller, which holds the lock and so cannot be waiting for it.
  int others = b.members.load() + b.creating.load() + b.first_stopping.load() + b.foreign_in_flight.load() - 1;
  // Compared as signed numbers: against an unsigned count, an `others` of -1 would turn into a
  // huge bound and hide the error.
  require((intnat)lock.waiters >= handing && (intnat)lock.waiters <= others,
          "domain %d: after %s the master lock counts %lu waiters, but %d thread(s) are in a yield handoff "
          "and only %d other thread(s) exist",
          id, after, (unsigned long)lock.waiters, handing, others);
  require(lock.busy, "domain %d: after %s its holder's master lock is free", id, after);
  require(lock.prompt || lock.prompt_waiters == 0,
          "domain %d: after %s %d prompt waiter(s) queue without prompt-return mode", id, after, lock.prompt_waiters);
  require(lock.prompt_waiters <= (int)lock.waiters,
          "domain %d: after %s %d prompt waiter(s) queue, but only %lu thread(s) wait", id, after,
          lock.prompt_waiters, (unsigned long)lock.waiters);
  require(lock.queue_whole && (uintnat)lock.prompt_waiters == lock.prompt_count,
          "domain %d: after %s the prompt queue holds %d waiter(s), the lock counts %lu%s", id, after,
          lock.prompt_waiters, (unsigned long)lock.prompt_count,
          lock.queue_whole ? "" : ", and its tail or a grant is astray");
  require(!lock.asked || lock.prompt_waiters > 0,
          "domain %d: after %s the holding is asked to give way with no prompt waiter queued", id, after);
  require(lock.window_left <= lock.prompt_count,
          "domain %d: after %s a window has %lu grant(s) left for %lu waiter(s)", id, after,
          (unsigned long)lock.window_left, (unsigned long)lock.prompt_count);
  // The unsigned subtraction cannot wrap, because the checks above have shown that prompt_count
  // equals prompt_waiters and that these do not exceed the waiters.
  require(lock.spinners <= lock.waiters - lock.prompt_count,
          "domain %d: after %s %lu yielder(s) spin, but only %lu thread(s) wait besides the prompt waiters", id,
          after, (unsigned long)lock.spinners, (unsigned long)(lock.waiters - lock.prompt_count));
}

} // namespace

// Changes nothing, but compares counts that move under the master lock, so the caller must hold it
// and be outside any handoff point.
void check_holder(const char *after)
{
  fork_child_checkpoint();
  int id = zarn_state->id;
  require(zt::active_thread(id) == zt::self_record(),
          "domain %d: after %s the active record is not the holder's own", id, after);
  require(zarn_bt_is_in_blocking_section() == 0,
          "domain %d: after %s the backup thread believes the domain is outside Zarn code", id, after);
  check_ring(id, after);
  check_waiters(id, after);
  if (zt::reuse_on())
    require(zt::parked_threads() <= zt::reuse_max_parked(), "after %s the lot holds %ld threads, over its %ld",
            after, zt::parked_threads(), zt::reuse_max_parked());
}

// ---- Kept values ----

std::string kept_text(uint64_t owner, int place, uint64_t version)
{
  std::string text = std::to_string(owner) + "." + std::to_string(place) + "." + std::to_string(version) + ":";
  // Owner 3, place 1, version 2 gives "3.1.2:" and 14 letters b. The padding runs from 0 to 40
  // letters, and version 0 has none.
  text.append((version * 7) % 41, (char)('a' + place));
  return text;
}

keepsakes::keepsakes(uint64_t owner)
    : owner_(owner), stack_base_(zarn_stack_depth()), roots_(local_[0], local_[1])
{
  for (int i = 0; i < 2; i++) zarn_register_generational_global_root(&global_[i]);
  // Placeholders, so that write finds two slots to pop and a collection during the first make
  // meets valid values in all six places.
  zarn_stack_push(Val_unit);
  zarn_stack_push(Val_unit);
  for (int p = 0; p < places; p++)
    write(p, retrying("making a kept value", [&] { return make(p, 0); }));
  check("making the kept values");
}

keepsakes::~keepsakes()
{
  // Before the pops, since check expects both stack slots to be in place.
  check("the thread's last operation");
  (void)zarn_stack_pop();
  (void)zarn_stack_pop();
  // Unregistered here because the array is freed right after this body, when the members are
  // destroyed.
  for (int i = 0; i < 2; i++) zarn_remove_generational_global_root(&global_[i]);
}

value keepsakes::make(int place, uint64_t version) const
{
  std::string text = kept_text(owner_, place, version);
  value s = polling("allocating a kept string", [&] { return zarn_alloc_string(text.c_str()); });
  // Even versions are bare strings, odd ones blocks around a string, so each renewal changes the
  // shape of what a place holds.
  if (version % 2 == 0) return s;
  // The next allocation may run the collector, so the string has to be a root until the block
  // refers to it.
  zarn::roots roots(s);
  value b = polling("allocating a kept block", [] { return zarn_alloc_small(3, 0); });
  zarn_modify(&Field(b, 0), Val_long((intnat)owner_));
  zarn_modify(&Field(b, 1), Val_long((intnat)version));
  zarn_modify(&Field(b, 2), s);
  return b;
}

value keepsakes::read(int place) const
{
  switch (place) {
  // The lower slot was pushed first and so lies one below the top.
  case stack_lower: return zarn_stack_peek(1);
  case stack_upper: return zarn_stack_peek(0);
  // The subtraction relies on the order of the enum, where the two places of a pair are
  // neighbours: local_b gives 1, and so does global_b below.
  case local_a: case local_b: return local_[place - local_a];
  default: return global_[place - global_a];
  }
}

// Stack slots are replaced by popping down to them: nothing allocates
// between the pops and the pushes, so the popped value needs no root.
void keepsakes::write(int place, value v)
{
  switch (place) {
  case stack_lower: {
    // The upper value goes back last, which keeps the depths that read uses.
    value upper = zarn_stack_pop();
    (void)zarn_stack_pop();
    zarn_stack_push(v);
    zarn_stack_push(upper);
    break;
  }
  case stack_upper:
    (void)zarn_stack_pop();
    zarn_stack_push(v);
    break;
  case local_a: case local_b: local_[place - local_a] = v; break;
  default: zarn_modify_generational_global_root(&global_[place - global_a], v);
  }
}

void keepsakes::check_one(int place, const char *after) const
{
  value v = read(place);
  std::string want = kept_text(owner_, place, versions_[place]);
  value s = v;
  if (versions_[place] % 2 == 1) {
    // Checked before any field is read, because Field is only meaningful on a block of this shape.
    require(Is_block(v) && Tag_val(v) == 0 && Wosize_val(v) == 3,
            "after %s the block kept in place %d of thread %lu reads back as %s", after, place, (unsigned long)owner_,
            Is_block(v) ? "a block of another tag or size" : "an immediate");
    require(Field(v, 0) == Val_long((intnat)owner_) && Field(v, 1) == Val_long((intnat)versions_[place]),
            "after %s the block kept in place %d of thread %lu names owner %ld, version %ld, not %lu, %lu", after,
            place, (unsigned long)owner_, (long)Long_val(Field(v, 0)), (long)Long_val(Field(v, 1)),
            (unsigned long)owner_, (unsigned long)versions_[place]);
    s = Field(v, 2);
  }
  require(Is_block(s) && Tag_val(s) == String_tag && want == String_val(s),
          "after %s the string kept in place %d of thread %lu reads back as \"%s\", not \"%s\"", after, place,
          (unsigned long)owner_, Is_block(s) && Tag_val(s) == String_tag ? String_val(s) : "(not a string)",
          want.c_str());
}

void keepsakes::check(const char *after) const
{
  // Depth comes first: a value left on the stack by an operation would shift both stack places and
  // be reported as a wrong string.
  require(zarn_stack_depth() == stack_base_ + 2, "after %s the Zarn stack of thread %lu is %lu deep, not %lu",
          after, (unsigned long)owner_, (unsigned long)zarn_stack_depth(), (unsigned long)(stack_base_ + 2));
  for (int p = 0; p < places; p++) check_one(p, after);
}

// A handler may raise from the making: the old version stays.
void keepsakes::renew(int place)
{
  value v = make(place, versions_[place] + 1);
  // Moves only once make has succeeded, and the write follows with no check between, so version
  // and value agree whenever check runs.
  versions_[place]++;
  write(place, v);
}

// ---- Watchdog ----

watchdog::watchdog(std::chrono::seconds patience, std::string (*describe)())
    : patience_(patience), describe_(describe), thread_(start_thread("the watchdog's start", [this] { run(); }))
{
}

watchdog::~watchdog()
{
  {
    // Set under the mutex, so that the change cannot fall between the watchdog's test of done_ and
    // its going to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_one();
  // The thread uses the members, so it must have ended before they are destroyed.
  thread_.join();
}

void watchdog::progress() { progress_count.fetch_add(1, std::memory_order_relaxed); }

void watchdog::run()
{
  set_actor_name("the watchdog");
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t seen = progress_count.load();
  auto last_change = std::chrono::steady_clock::now();
  // Looks once a second and leaves as soon as done_ is set. Silence is measured from the look that
  // saw the last change, so with a patience of 30 s a change at 0.2 s, seen at 1 s, leads to a
  // failure at about 31 s.
  while (!done_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
    uint64_t now = progress_count.load();
    if (now != seen) {
      seen = now;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change >= patience_) {
      // describe_ runs on this thread, which has no master lock, so it must not touch Zarn values
      // or wait for a lock that a hung thread may hold.
      fail("no progress for %lld s: a join or a handoff never returns\n%s", (long long)patience_.count(),
           describe_().c_str());
    }
  }
}

long resident_kb() { return zarn_test::proc_status("VmRSS:"); }

int run_in_child(const std::function<int()> &body, std::chrono::seconds limit)
{
  intnat pid = zarn_fork();
  // The child never returns into the caller's code. Only the low 8 bits of the result reach the
  // parent, so body should return 0 to 255, a range that the negative child_killed and child_hung
  // stay out of.
  if (pid == 0) _exit(body());
  constexpr struct timespec poll_interval = {0, 1000 * 1000}; // a millisecond
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Opened only in the parent, it lets the domain's other threads run during the wait. The books
  // are not told here; a caller they count has to see to that.
  zarn::blocking_section outside;
  while (waitpid((pid_t)pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Before the kill, while there are still stacks to print.
      zarn_test::print_stacks_of((pid_t)pid);
      // SIGKILL cannot be caught, so the blocking waitpid after it can reap the child.
      kill((pid_t)pid, SIGKILL);
      (void)waitpid((pid_t)pid, &status, 0);
      return child_hung;
    }
    nanosleep(&poll_interval, nullptr);
  }
  // A child that exits with 3 gives 3; one ended by a signal has no exit status and gives
  // child_killed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : child_killed;
}

} // namespace stress
