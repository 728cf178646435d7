// SPDX-License-Identifier: MIT
// A seeded, time-bounded stress run of the threads library.
//
//   stress_runner [--seed N] [--seconds S] [--torture] [--refuse-threads]
//
// Domain 0's first thread is the controller: it keeps a few top-level
// threads alive in domain 0, keeps a few domains running, each spawned to
// run a while and return (its id is then reused by the next), and starts
// foreign threads that register with domain 0 and unregister again, over
// and over. Every thread draws its operations from its own random stream,
// seeded from its creator's: creating and joining threads, yielding,
// polling, blocking sections, allocating, renewing the values it keeps,
// raising and catching, holding values in register areas across a switch,
// collecting, arming signals, and (in domain 0) joining the first thread
// of another domain. After each operation, and whenever it takes its master
// lock back, a thread checks the invariants of stress_support.h and reads
// its kept values back. When the time is up every thread winds down, and
// the runtime's live bytes must be back at their starting value.
//
// Signals at polling points. Threads arm signals (one armed per domain at
// a time, raised at the polling point that comes after a drawn number of
// others) whose handlers raise, enter and leave blocking sections, fork,
// or yield and allocate. Besides arming at random they aim at the library's
// multi-step operations: the ids the next spawn may get (its
// domain-initialize hook), a domain's own stop (the joins of its stop
// hook), the allocations inside a thread creation, a foreign thread's
// registration, a join and a domain's join. A raise from any polling point
// is a normal outcome of the operation around it, counted; every other
// check stays as strict as without signals. Each armed signal is a ticket
// that must end run (exactly once), replaced by its domain's holder before
// it came, or expired (replaced by the controller on an id that no domain
// ran since); at the end the runner spawns a domain on every id and polls
// domain 0 until no ticket is left pending.
//
// Forks. A fork handler forks for real only when domain 0 runs alone,
// which the controller brings about now and then by leaving its domains
// unspawned for a while; otherwise zarn_fork raises and the handler is a
// raising one. The child checks, inside the handler, that its domain has
// one record, the master lock is held with no waiters, it can create and
// join a thread and a blocking section round trip works; then it goes on
// with the operation the fork interrupted, and at the first point where it
// meets the books again it joins whatever that operation made (a creation
// goes on in the child), finds its own record alone again and exits. A
// check that fails is printed by the child, each condition on its own with
// what it found or what was raised, and is its exit status. The parent
// waits for it in a blocking section, kills it after child_limit, and fails
// on any status but 0 and that of a child the machine refused a thread.
// Only the default build forks for real: GCC 12's sanitizers do not lock
// their allocators around fork(), and the runner's threads start and end
// all the time, so a sanitized child may hang in the allocator for
// reasons outside the library. Sanitized builds still arm fork handlers
// for domains other than 0, where zarn_fork must raise.
//
// The seed fixes every thread's choices; the interleaving is the OS's, so a
// failing seed makes the failing mix of operations again, and usually the
// failure. --torture makes every allocation collect.
//
// The machine's limits. Beside other processes the machine may refuse a
// thread or a process (EAGAIN from pthread_create or fork). That breaks no
// invariant: a creation, a spawn, a fork or a registration so refused is
// counted as cut short, the first of each kind is noted as it happens, a
// fork child so refused exits as such, and a step that must happen waits
// and tries again, a bounded number of times, after which the run is given
// up as skipped (exit status 77), never failed. --refuse-threads makes the
// library's thread creations fail with EAGAIN now and then, so that all of
// this is run.
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "stress_support.h"

using namespace stress;

namespace {

// ---- The run's shape ----

struct plan {
  uint64_t seed = 0;
  double seconds = 10;
  bool torture = false;
  bool refuse_threads = false;
  bool backtraces = false;
  int domain_slots = 0;       // spawned domains running at a time
  int top_workers = 0;        // threads the controller keeps in domain 0
  int foreign_threads = 0;
  int threads_per_domain = 0; // creators stay below this many ring members
};

constexpr int max_domain_slots = 3;
constexpr int max_domain_ids = max_domain_slots + 1;
constexpr auto patience = std::chrono::seconds(60);
// Operations in one life: a thread's, a domain's first thread's, and a
// foreign thread's between its registration and its unregistration.
constexpr int worker_ops_min = 20, worker_ops_max = 150;
constexpr int domain_ops_min = 10, domain_ops_max = 100;
constexpr int foreign_ops_min = 5, foreign_ops_max = 60;
// A thread ends only after its children: creators stay shallow, so that a
// domain's threads all end soon after its first one returns.
constexpr int creator_depth_max = 1;
constexpr int thread_raise_percent = 10;
constexpr int domain_raise_percent = 20;
constexpr int overfull_spawn_per_mille = 5;
// How long a nap in a blocking section lasts, when it is not just a
// sched_yield or nothing.
constexpr int nap_usec_min = 20, nap_usec_max = 500;
constexpr long nsec_per_usec = 1000;

// Signals: how often an aimed site arms one, how far a random one lies,
// and how far one aimed at a domain's start or stop lies (the
// domain-initialize hook allocates twice, the stop hook joins once per
// thread left).
constexpr int aimed_arm_percent = 25;
constexpr int aimed_at_domain_percent = 75; // a domain's start and stop, rarer sites
constexpr int random_polls_max = 40;
constexpr int start_polls_max = 4;
constexpr int stop_polls_max = 3;
// Handlers' blocking sections and allocations, each 1 to this many.
constexpr int handler_rounds_max = 3;
// Domain 0 runs alone for a while now and then, so that forks are real.
constexpr int lull_per_mille = 20;
constexpr int lull_rounds_min = 20, lull_rounds_max = 300;
// With --refuse-threads: how often a creation has one of the library's
// next few pthread_create calls fail.
constexpr int refusal_arm_percent = 30;
constexpr int refusal_nth_max = 3;
// A fork child does a few milliseconds of work; one still running after
// this is stuck, and is killed well before the watchdog's patience ends.
constexpr auto child_limit = std::chrono::seconds(30);
// Polls that the end of the run spends waiting for the last tickets: far
// more than any countdown drawn.
constexpr int drain_polls_max = 100000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool real_forks = false;
#else
constexpr bool real_forks = true;
#endif

// Written by main before any other thread starts.
plan the_plan;
std::atomic<bool> stopping{false};
std::atomic<uint64_t> next_serial{1};

// Draws the run's shape from the start of the seed's stream; the
// controller goes on with the rest.
plan plan_from(rng &r, uint64_t seed, double seconds, bool torture)
{
  plan p;
  p.seed = seed;
  p.seconds = seconds;
  p.torture = torture;
  p.backtraces = r.percent(50);
  p.domain_slots = r.between(1, max_domain_slots);
  p.top_workers = r.between(1, 4);
  p.foreign_threads = r.between(1, 3);
  p.threads_per_domain = r.between(4, 10);
  return p;
}

// ---- Counters for the summary ----

enum op_kind {
  op_create, op_join, op_yield, op_poll, op_blocking, op_allocate, op_renew, op_raise,
  op_raise_across, op_regs_across, op_collect, op_join_domain_first, op_signal, op_arm, op_kinds
};
std::atomic<uint64_t> op_counts[op_kinds];
// Operations that a signal handler's raise cut short.
std::atomic<uint64_t> op_cut_short[op_kinds];
// Signals raised for domain 0, and handled there.
std::atomic<uint64_t> signals_raised{0}, signals_handled{0};
std::atomic<uint64_t> threads_created{0}, domains_spawned{0}, foreign_cycles{0}, overfull_spawns{0};
// Raises by handlers that cut short something other than an operation:
// the controller's tending, a domain's start, a registration.
std::atomic<uint64_t> tending_cut_short{0}, starts_cut_short{0}, stops_raised{0}, registrations_undone{0};

// What the machine refused (EAGAIN from pthread_create or fork): each cuts
// short the operation that asked, as a handler's raise does, and is no
// failure. The first of each kind is noted as it happens.
enum refusal_kind { refused_thread, refused_spawn, refused_fork, refused_registration, refusal_kinds };
const char *const refusal_names[refusal_kinds] = {"a thread", "a domain's spawn", "a fork", "a registration"};
std::atomic<uint64_t> refusals[refusal_kinds];

void note_refusal(refusal_kind k, const std::string &msg)
{
  if (refusals[k].fetch_add(1, std::memory_order_relaxed) == 0)
    note("the machine refused %s (\"%s\"): a resource limit of the machine, counted as an operation cut short, "
         "not as a broken invariant",
         refusal_names[k], msg.c_str());
}

// Whether exn is the machine's refusal of a thread, a spawn or a fork; if
// so, counts it.
bool take_refusal(value exn)
{
  std::string msg = zarn::message_of(exn);
  if (!is_refusal(msg)) return false;
  refusal_kind k = msg.rfind("zarn_fork", 0) == 0           ? refused_fork
                   : msg.rfind("zarn_domain_spawn", 0) == 0 ? refused_spawn
                                                            : refused_thread;
  note_refusal(k, msg);
  return true;
}

// With --refuse-threads, now and then one of the library's next few
// pthread_create calls fails with EAGAIN, whoever makes it. Drawn only
// then, so that a seed names the same run without the option.
void refuse_a_thread_now_and_then(rng &r)
{
  if (!the_plan.refuse_threads) return;
  bool now = r.percent(refusal_arm_percent);
  uint64_t nth = (uint64_t)r.between(1, refusal_nth_max);
  if (now) pf::fail_nth(pf::thread_create, nth, EAGAIN);
}

// ---- Signals at polling points ----

enum handler_kind { kind_raise, kind_block, kind_fork, kind_churn, handler_kinds };
const char *const handler_names[handler_kinds] = {"raise", "block", "fork", "yield and allocate"};
constexpr int handler_weights[handler_kinds] = {35, 30, 15, 20};

enum arm_site {
  site_random, site_spawn, site_stop, site_creation, site_registration, site_join, site_domain_join, arm_sites
};
const char *const site_names[arm_sites] = {"at random", "a domain's start", "a domain's stop",
                                           "a creation", "a registration", "a join", "a domain's join"};

enum class ticket_state { pending, ran, replaced, expired };

// One armed signal, the handler's data. Kept until the end of the run, so
// that a handler the runtime ran after all cannot find it freed.
struct ticket {
  uint64_t serial;
  int domain;
  handler_kind kind;
  arm_site site;
  uintnat polls;
  int rounds;
  int nap_usec;                               // 0: no nap
  ticket_state state = ticket_state::pending; // guarded by arming
};

// How the armer knows what its arming replaces. The runtime keeps one
// signal per domain; moving it to the domain's queue and running it happen
// in one call on the holder, with the lock kept, so:
//   holder     the armer holds the domain's master lock: a pending ticket
//              has not reached its polling point, and is replaced;
//   free_id    the controller, on an id no domain runs: a pending ticket
//              expired, as no domain with the id got to its polling point;
//   bystander  anyone else arms only a domain with no ticket pending.
enum class arm_as { holder, free_id, bystander };

// Guards the tickets' states and current; taken around the runtime's
// arming call (which takes the domain's signal mutex) and by handlers,
// with nothing else nested.
std::mutex arming;
std::deque<std::unique_ptr<ticket>> all_tickets;
ticket *current_ticket[max_domain_ids];
std::atomic<uint64_t> armed_by_site[arm_sites], armed_by_kind[handler_kinds], ran_by_kind[handler_kinds];
std::atomic<uint64_t> tickets_replaced{0}, tickets_expired{0}, arms_skipped{0};
std::atomic<uint64_t> forks_made{0}, forks_refused{0};

void run_ticket(void *data);

// Why the calling thread does not hold domain id's lock, or "" when it
// does.
std::string not_holding(int id)
{
  if (zarn_state == nullptr) return "it runs in no domain";
  if (zarn_state->id != id) return "it runs in domain " + std::to_string(zarn_state->id);
  if (!zarn_domain_lock_held()) return "it does not hold the domain lock";
  return "";
}

bool ticket_pending(int id)
{
  std::lock_guard<std::mutex> lock(arming);
  return current_ticket[id] != nullptr && current_ticket[id]->state == ticket_state::pending;
}

// Arms a signal for domain `id` at its polling point after `polls` others.
// Every choice is drawn before anything is decided, so that the stream
// does not depend on what other threads did. Returns whether it armed.
bool arm(rng &r, int id, uintnat polls, arm_site site, arm_as as)
{
  auto t = std::make_unique<ticket>();
  t->serial = next_serial.fetch_add(1);
  t->domain = id;
  t->site = site;
  t->polls = polls;
  int total = 0;
  for (int k = 0; k < handler_kinds; k++) total += handler_weights[k];
  int x = r.between(0, total - 1), kind = 0;
  while (x >= handler_weights[kind]) x -= handler_weights[kind++];
  t->kind = (handler_kind)kind;
  // Domain 0 alone can fork for real.
  if (t->kind == kind_fork && id == 0 && !real_forks) t->kind = kind_block;
  t->rounds = r.between(1, handler_rounds_max);
  t->nap_usec = r.percent(50) ? r.between(nap_usec_min, nap_usec_max) : 0;
  if (as == arm_as::holder) {
    std::string why = not_holding(id);
    require(why.empty(), "a signal for domain %d was armed as its holder, but %s", id, why.c_str());
  }
  std::lock_guard<std::mutex> lock(arming);
  ticket *prev = current_ticket[id];
  if (prev != nullptr && prev->state == ticket_state::pending) {
    if (as == arm_as::bystander) {
      arms_skipped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    prev->state = as == arm_as::holder ? ticket_state::replaced : ticket_state::expired;
    (as == arm_as::holder ? tickets_replaced : tickets_expired).fetch_add(1, std::memory_order_relaxed);
  }
  current_ticket[id] = t.get();
  armed_by_site[site].fetch_add(1, std::memory_order_relaxed);
  armed_by_kind[t->kind].fetch_add(1, std::memory_order_relaxed);
  zarn_test_raise_signal_after(id, polls, run_ticket, t.get());
  all_tickets.push_back(std::move(t));
  return true;
}

// Arms the calling thread's own domain, at an aimed site, now and then.
void aim_at_own(rng &r, int polls_max, arm_site site, int percent = aimed_arm_percent)
{
  bool aim = r.percent(percent);
  uintnat polls = (uintnat)r.between(0, polls_max);
  if (aim) (void)arm(r, zarn_state->id, polls, site, arm_as::holder);
}

// ---- Domain instances ----

// Each spawn runs one instance of its id, on an OS thread of its own: the
// instance's closure starts, or a handler raises in its domain-initialize
// hook and the closure never runs. The controller tells the two apart by
// the instance's entry, which its first thread makes at whichever comes
// first; instances of an id follow one another, so the nth spawn given an
// id is its nth entry.
struct instance_entry {
  bool closure_started = false;
  bool init_raised = false; // a handler raised before the closure started
  bool stop_raised = false; // a handler raised on the first thread once its closure was done
};
// Guarded by published.
std::vector<instance_entry> instances[max_domain_ids];
thread_local int my_instance = -1;

// Where a thread of a spawned domain is, for a handler that raises on it.
enum class place { library, runner, stopping };
thread_local place my_place = place::library;

std::mutex published;

// The caller holds published.
instance_entry &my_instance_locked()
{
  int id = zarn_state->id;
  if (my_instance < 0) {
    instances[id].emplace_back();
    my_instance = (int)instances[id].size() - 1;
  }
  return instances[id][my_instance];
}

void note_closure_started()
{
  std::lock_guard<std::mutex> lock(published);
  my_instance_locked().closure_started = true;
  my_place = place::runner;
}

// A handler is about to raise on this thread.
void note_raise_here()
{
  note_handler_raise();
  if (zarn_state->id == 0 || my_place == place::runner) return;
  std::lock_guard<std::mutex> lock(published);
  if (my_place == place::library) my_instance_locked().init_raised = true;
  else my_instance_locked().stop_raised = true;
}

bool instance_at(int id, size_t n, instance_entry &out)
{
  std::lock_guard<std::mutex> lock(published);
  if (instances[id].size() <= n) return false;
  out = instances[id][n];
  return true;
}

// ---- Handlers ----

void nap_usec(int usec)
{
  struct timespec t = {0, usec * nsec_per_usec};
  nanosleep(&t, nullptr);
}

void blocking_nap()
{
  zarn_enter_blocking_section();
  nap_usec(nap_usec_max);
  zarn_leave_blocking_section();
}

[[noreturn]] void raise_from_handler()
{
  value exn = zarn_make_exception("Failure", handler_failure);
  note_raise_here();
  zarn_raise(exn);
}

void block_in_handler(const ticket &t)
{
  lent_lock lent;
  for (int i = 0; i < t.rounds; i++) {
    zarn_enter_blocking_section();
    if (t.nap_usec > 0) nap_usec(t.nap_usec);
    zarn_leave_blocking_section();
  }
}

void churn_in_handler(const ticket &t)
{
  for (int i = 0; i < t.rounds; i++) (void)zarn_alloc_small(2, 0);
  zarn_thread_yield(Val_unit);
}

// ---- Fork children ----

// What a fork child checks, each on its own. The first that fails is
// reported by the child, with what it found or what was raised, and is the
// status it exits with, which its parent names in its own failure. A child
// that the machine refuses a thread (EAGAIN) for every try has broken
// nothing: it says so and exits with child_refused, which its parent
// counts as a fork cut short.
enum child_check {
  child_ok,
  child_has_own_record,
  child_ring_of_one,
  child_lock_held,
  child_lock_unwaited,
  child_no_parked_threads,
  child_creates,
  child_joins,
  child_new_thread_ran,
  child_alone_after_join,
  child_blocking_round_trip,
  child_alone_after_blocking,
  child_record_at_finish,
  child_joins_what_went_on,
  child_alone_at_finish,
  child_refused,
  child_checks
};
const char *const child_check_names[child_checks] = {
    "nothing",
    "the forking thread's record is its domain's active one",
    "its domain's ring holds that record alone",
    "the master lock is held",
    "the master lock counts no waiters",
    "none of its parent's parked threads is on its lot",
    "it can create a thread",
    "it can join the thread it created",
    "the thread it created ran its closure",
    "after that join its record is alone in the ring again",
    "a blocking section round trip works",
    "after the blocking section its record is alone in the ring",
    "after the interrupted operation went on, its record is still the active one",
    "every other thread of its ring, made by the interrupted operation, can be joined",
    "after those joins its record is alone in the ring",
    "(no failure) the machine refused it a thread, for every try",
};
// A creation that the machine refuses is tried this often, with a wait
// that doubles from a millisecond, before the child gives up as refused.
constexpr int child_create_tries = 6;
constexpr int child_first_wait_usec = 1000;

// Set in a fork child, whose threads started after the fork (by the
// interrupted operation going on) end at once: the books are the parent's.
std::atomic<bool> in_fork_child{false};
// Forks whose children gave up, refused a thread by the machine.
std::atomic<uint64_t> children_refused{0};
// Set in a fork child, with --refuse-threads, in every other child.
bool every_try_refused = false;

[[noreturn]] void child_fails(child_check failed, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void child_fails(child_check failed, const char *fmt, ...)
{
  char found[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(found, sizeof found, fmt, ap);
  va_end(ap);
  report_failure("a fork child found that not: %s: %s", child_check_names[failed], found);
  _exit(failed);
}

// Its own record, the active one, alone in the ring.
void check_child_alone(child_check own, child_check alone, const char *when)
{
  zt::record self = zt::self_record(), active = zt::active_thread(0);
  if (self == nullptr || active != self)
    child_fails(own, "%s the active record is %p, its own %p", when, (void *)active, (void *)self);
  int ring = zt::ring_size(0);
  if (ring != 1) child_fails(alone, "%s the ring holds %d records (-1 is a broken link)", when, ring);
}

// A creation the machine refuses is waited for, outside Zarn code; any
// other raise fails the child. With --refuse-threads the first try is
// refused, and every try in every other child.
value child_create(std::atomic<bool> &ran)
{
  for (int tries = 1;; tries++) {
    if (the_plan.refuse_threads && (tries == 1 || every_try_refused)) pf::fail_nth(pf::thread_create, 1, EAGAIN);
    value r = zarn::protect([&] {
      return zarn_thread_new(zarn::closure([&ran](value) {
        ran = true;
        return Val_unit;
      }));
    });
    if (!Is_exception_result(r)) return r;
    std::string raised = zarn::message_of(Extract_exception(r));
    if (!is_refusal(raised)) child_fails(child_creates, "the creation raised \"%s\"", raised.c_str());
    if (tries == child_create_tries) {
      // The first such child speaks for the rest; the parent counts them.
      if (children_refused.load() == 0)
        note("a fork child was refused a thread %d times in a row, the last as \"%s\": a resource limit of the "
             "machine, not a broken invariant; the fork is counted as cut short",
             tries, raised.c_str());
      _exit(child_refused);
    }
    zarn_enter_blocking_section();
    nap_usec(child_first_wait_usec << (tries - 1));
    zarn_leave_blocking_section();
  }
}

// Inside the handler that forked: nothing of the parent's other threads is
// left, and the child can run threads of its own.
void check_child_in_handler()
{
  check_child_alone(child_has_own_record, child_ring_of_one, "at the fork");
  st_masterlock *m = zt::domain_masterlock(0);
  if (!zt::masterlock_busy(m)) child_fails(child_lock_held, "the lock is free");
  if (uintnat w = zt::masterlock_waiters_locked(m)) child_fails(child_lock_unwaited, "it counts %lu", (unsigned long)w);
  if (long parked = zt::parked_threads()) child_fails(child_no_parked_threads, "the lot holds %ld", parked);
  std::atomic<bool> ran{false};
  value d = child_create(ran);
  zarn::roots roots(d);
  value r = zarn::protect([&] {
    zarn_thread_join(d);
    return Val_unit;
  });
  if (Is_exception_result(r))
    child_fails(child_joins, "the join raised \"%s\"", zarn::message_of(Extract_exception(r)).c_str());
  if (!ran.load()) child_fails(child_new_thread_ran, "the join returned, and the closure never ran");
  check_child_alone(child_alone_after_join, child_alone_after_join, "after the join");
  r = zarn::protect([] {
    zarn_enter_blocking_section();
    zarn_leave_blocking_section();
    return Val_unit;
  });
  if (Is_exception_result(r))
    child_fails(child_blocking_round_trip, "it raised \"%s\"", zarn::message_of(Extract_exception(r)).c_str());
  check_child_alone(child_alone_after_blocking, child_alone_after_blocking, "after the blocking section");
}

// A creation or a spawn that the fork interrupted has gone on in the child;
// whatever it made must be joinable like any thread.
void finish_child()
{
  zt::record self = zt::self_record();
  if (self == nullptr || zt::active_thread(0) != self)
    child_fails(child_record_at_finish, "the active record is %p, its own %p", (void *)zt::active_thread(0),
                (void *)self);
  while (zt::next(self) != self) {
    zt::record other = zt::next(self);
    value d = zt::descr(other);
    if (!Is_block(d)) child_fails(child_joins_what_went_on, "record %p has no descriptor", (void *)other);
    zarn::roots roots(d);
    value r = zarn::protect([&] {
      zarn_thread_join(d);
      return Val_unit;
    });
    if (Is_exception_result(r))
      child_fails(child_joins_what_went_on, "the join of thread %ld raised \"%s\"", (long)Long_val(zarn_thread_id(d)),
                  zarn::message_of(Extract_exception(r)).c_str());
  }
  check_child_alone(child_alone_at_finish, child_alone_at_finish, "after the joins");
  _exit(child_ok);
}

void wait_for_child(intnat pid, const char *where)
{
  int status = 0, wait_errno = 0;
  bool hung = false;
  pid_t w;
  {
    lent_lock lent;
    // Not a polling point: a handler raising here would leave the child
    // unwaited for.
    zarn_enter_blocking_section_no_pending();
    auto deadline = std::chrono::steady_clock::now() + child_limit;
    while ((w = waitpid((pid_t)pid, &status, WNOHANG)) == 0 || (w < 0 && errno == EINTR)) {
      if (std::chrono::steady_clock::now() > deadline) {
        zarn_test::print_stacks_of((pid_t)pid);
        kill((pid_t)pid, SIGKILL);
        w = waitpid((pid_t)pid, &status, 0);
        hung = true;
        break;
      }
      nap_usec(nap_usec_max);
    }
    if (w < 0) wait_errno = errno;
    zarn_leave_blocking_section();
  }
  require(w == (pid_t)pid, "the wait for fork child %ld, forked inside %s, failed: %s", (long)pid, where,
          strerror(wait_errno));
  require(!hung, "fork child %ld, forked inside %s, was still running after %lld s, and was killed (stacks above)",
          (long)pid, where, (long long)child_limit.count());
  require(WIFEXITED(status), "fork child %ld, forked inside %s, ended by signal %d (%s); its own report is above",
          (long)pid, where, WTERMSIG(status), strsignal(WTERMSIG(status)));
  int code = WEXITSTATUS(status);
  if (code == child_refused) {
    children_refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  require(code == child_ok, "fork child %ld, forked inside %s, exited with %d: not %s (its own report is above)",
          (long)pid, where, code, code < child_checks ? child_check_names[code] : "(an unknown check)");
}

// A fork the machine refuses (EAGAIN) is not made: the handler returns as
// one that did nothing.
void fork_in_handler()
{
  uint64_t noted = handler_raises_noted();
  value r = zarn::protect([] { return Val_long(zarn_fork()); });
  if (Is_exception_result(r)) {
    value exn = Extract_exception(r);
    std::string msg = zarn::message_of(exn);
    // A handler nested in zarn_fork's own polling points raised, and noted
    // it: a refusal of its own fork looks just like this one's.
    if (handler_raises_noted() != noted) zarn_raise(exn);
    if (is_refusal(msg)) {
      note_refusal(refused_fork, msg);
      return;
    }
    require(msg == fork_refused, "zarn_fork raised \"%s\"", msg.c_str());
    forks_refused.fetch_add(1, std::memory_order_relaxed);
    note_raise_here();
    zarn_raise(exn);
  }
  intnat pid = Long_val(r);
  require(zarn_state->id == 0, "zarn_fork forked in domain %d while domain 0 ran too", zarn_state->id);
  if (pid == 0) {
    in_fork_child = true;
    every_try_refused = forks_made.load() % 2 == 1;
    set_actor_name("the fork child (pid " + std::to_string(getpid()) + ") of " + actor_name_here());
    check_child_in_handler();
    set_fork_child_finish(finish_child);
    return;
  }
  forks_made.fetch_add(1, std::memory_order_relaxed);
  wait_for_child(pid, handoff_point_name());
}

// Runs as Zarn code at the polling point its ticket named, on the thread
// that holds the domain's lock there.
void run_ticket(void *data)
{
  ticket &t = *static_cast<ticket *>(data);
  {
    std::lock_guard<std::mutex> lock(arming);
    require(t.state == ticket_state::pending, "signal #%lu for domain %d (armed at %s) ran %s", (unsigned long)t.serial,
            t.domain, site_names[t.site], t.state == ticket_state::ran ? "twice" : "after it was replaced");
    t.state = ticket_state::ran;
  }
  std::string why = not_holding(t.domain);
  require(why.empty(), "signal #%lu for domain %d ran on a thread that does not hold its lock: %s",
          (unsigned long)t.serial, t.domain, why.c_str());
  ran_by_kind[t.kind].fetch_add(1, std::memory_order_relaxed);
  watchdog::progress();
  switch (t.kind) {
  case kind_raise: raise_from_handler();
  case kind_block: block_in_handler(t); break;
  case kind_fork: fork_in_handler(); break;
  case kind_churn: churn_in_handler(t); break;
  case handler_kinds: break;
  }
}

bool is_handler_message(const std::string &msg) { return msg == handler_failure || msg == fork_refused; }

// Runs f, a step of the controller's or of a thread's end, tolerating a
// handler's raise or the machine's refusal of a thread, which cut it short.
template <class F>
bool tolerating(const char *what, std::atomic<uint64_t> &cut_short, F &&f)
{
  value r = zarn::protect([&] {
    f();
    return Val_unit;
  });
  if (Is_exception_result(r)) {
    value exn = Extract_exception(r);
    if (!take_refusal(exn)) {
      require(take_handler_raise(exn), "%s raised \"%s\", which no signal handler raised", what,
              zarn::message_of(exn).c_str());
      cut_short.fetch_add(1, std::memory_order_relaxed);
    }
  }
  require(!take_handler_raise(), "a signal handler's raise inside %s was lost", what);
  return !Is_exception_result(r);
}

// ---- Children ----

// A thread's children's descriptors, in global roots: creating a thread
// allocates, and the children outlive every frame of their parent's. The
// roots are kept off the thread's stack, which a fork child, where the
// thread is gone and its roots stay registered, gives to a new thread.
class brood {
 public:
  static constexpr int capacity = 4;
  brood()
  {
    for (int i = 0; i < capacity; i++) zarn_register_generational_global_root(&slots_[i]);
  }
  ~brood()
  {
    for (int i = 0; i < capacity; i++) zarn_remove_generational_global_root(&slots_[i]);
  }
  brood(const brood &) = delete;
  brood &operator=(const brood &) = delete;

  value at(int i) const { return slots_[i]; }
  void put(int i, value d) { zarn_modify_generational_global_root(&slots_[i], d); }
  int free_slot() const
  {
    for (int i = 0; i < capacity; i++)
      if (slots_[i] == Val_unit) return i;
    return -1;
  }
  // An occupied slot chosen with r, or -1; r is drawn from either way.
  int pick(rng &r) const
  {
    int start = r.between(0, capacity - 1);
    for (int k = 0; k < capacity; k++)
      if (slots_[(start + k) % capacity] != Val_unit) return (start + k) % capacity;
    return -1;
  }
  // Joins the child in slot i, which must happen: a handler's raise at the
  // join's entry is retried.
  void join(int i, const char *what)
  {
    (void)retrying(what, [&] {
      across_handoff(handoff::blocking, what, [&] { zarn_thread_join(slots_[i]); });
      return Val_unit;
    });
    put(i, Val_unit);
  }

 private:
  std::unique_ptr<value[]> slots_{new value[capacity]{Val_unit, Val_unit, Val_unit, Val_unit}};
};

bool has_ended(value descr)
{
  return zt::event_status(zt::threadstatus_event(Thread_terminated(descr)));
}

// ---- Spawned domains ----

struct domain_slot {
  value handle = Val_unit;     // a global root
  value first = Val_unit;      // the domain's first thread: a global root, under published
  std::atomic<bool> returned{false};
  bool in_use = false;         // the controller's
  bool raises = false;         // the controller's: its closure ends by raising
  int id = -1;
  size_t instance = 0;         // the controller's: which of its id's instances
};
domain_slot slots[max_domain_slots];
// Spawns given each id, the controller's.
size_t spawns_of_id[max_domain_ids];

// `published` also guards each slot's `first`, written by a domain and read
// by threads of domain 0. Taken only by holders of a master lock, with
// nothing nested.
void publish_first(int k, value descr)
{
  std::lock_guard<std::mutex> lock(published);
  zarn_modify_generational_global_root(&slots[k].first, descr);
}

value published_first(int k)
{
  std::lock_guard<std::mutex> lock(published);
  return slots[k].first;
}

struct spawned {
  value handle;
  int id;
  size_t instance;
};

// Every spawn goes through here, so that the instances of each id line up
// with its spawns.
template <class F>
spawned spawn_counted(const char *what, F body)
{
  value h = polling(what, [&] {
    return zarn_domain_spawn(zarn::closure([body](value) {
      if (in_fork_child.load()) return Val_unit;
      note_closure_started();
      body();
      return Val_unit;
    }));
  });
  int id = zarn_domain_handle_id(h);
  return {h, id, spawns_of_id[id]++};
}

// The domain's result: "" or the message of what it raised. A raise of
// the joiner's own handler, at the join's entry, comes before the wait and
// is retried; it is told from a result by the books of handler raises.
std::string domain_result(value *handle, const char *what)
{
  for (;;) {
    value r = across_handoff(handoff::blocking, what, [&] {
      return zarn::protect([&] { return zarn_domain_join(*handle); });
    });
    if (!Is_exception_result(r)) return "";
    value exn = Extract_exception(r);
    if (take_handler_raise(exn)) continue;
    return zarn::message_of(exn);
  }
}

// ---- Actors ----

enum class role { worker, domain_first, foreign, controller };

void nap_a_little(rng &r)
{
  switch (r.between(0, 3)) {
  case 0: break;
  case 1: sched_yield(); break;
  default: nap_usec(r.between(nap_usec_min, nap_usec_max));
  }
}

// What a thread is made to do, drawn by its creator.
struct life {
  uint64_t seed;
  int ops;
  int depth; // 0 for a domain's first thread, one more than its creator's otherwise
  bool raise_at_end;
};

void run_worker(life l);

// A new thread of the calling domain running f; its descriptor. Nothing
// gives the lock up between the creation's return and the count.
template <class F>
value create_thread(rng &r, F f)
{
  books &b = books_of(zarn_state->id);
  value clos = polling("making a thread's closure", [&] { return zarn::closure(std::move(f)); });
  zarn::roots roots(clos);
  // The creation allocates its status, then its descriptor.
  aim_at_own(r, 1, site_creation);
  struct counted {
    std::atomic<int> &n;
    ~counted() { n--; }
  } creation{b.creating};
  b.creating++;
  value d = polling("a creation", [&] { return zarn_thread_new(clos); });
  b.members++;
  threads_created.fetch_add(1, std::memory_order_relaxed);
  return d;
}

[[noreturn]] void raise_failure(const std::string &msg)
{
  value exn = polling("making an exception", [&] { return zarn_make_exception("Failure", msg.c_str()); });
  zarn_raise(exn);
}

class actor {
 public:
  actor(role r, uint64_t seed, int depth)
      : role_(r), rng_(seed), depth_(depth), serial_(next_serial.fetch_add(1)),
        thread_id_(Long_val(zarn_thread_id(zarn_thread_self(Val_unit)))), kept_(serial_)
  {
  }
  ~actor() { require(role_ == role::domain_first || children_.pick(rng_) < 0, "a thread ends with children unjoined"); }

  // Up to `ops` operations, fewer once the run stops.
  void live(int ops)
  {
    for (int i = 0; i < ops && !stopping.load(); i++) step();
  }
  void step();
  void join_children();
  void forget_children();
  intnat thread_id() const { return thread_id_; }

 private:
  struct op_entry {
    const char *name;
    int weight;
  };
  static const op_entry ops[op_kinds];

  op_kind pick_op();
  bool may(op_kind k) const;
  void run(op_kind k);
  void create();
  void join_child();
  void yield();
  void poll();
  void blocking();
  void allocate();
  void renew();
  void raise();
  void raise_across_handoff();
  void regs_across_handoff();
  void collect();
  void join_domain_first();
  void signal();
  void arm_somewhere();
  void switch_once(const char *what);
  static void regs_body(value *regs, void *data);

  role role_;
  rng rng_;
  int depth_;
  uint64_t serial_;
  intnat thread_id_;
  keepsakes kept_;
  brood children_;
  uint64_t raises_ = 0;
};

const actor::op_entry actor::ops[op_kinds] = {
    {"a creation", 6},
    {"a join", 5},
    {"a yield", 10},
    {"polling", 10},
    {"a blocking section", 10},
    {"allocating", 12},
    {"renewing a kept value", 8},
    {"a raise", 6},
    {"a raise across a switch", 3},
    {"register areas across a switch", 3},
    {"a collection", 1},
    {"joining another domain's first thread", 1},
    {"raising a signal for domain 0", 2},
    {"arming a signal", 4},
};

void actor::run(op_kind k)
{
  switch (k) {
  case op_create: create(); break;
  case op_join: join_child(); break;
  case op_yield: yield(); break;
  case op_poll: poll(); break;
  case op_blocking: blocking(); break;
  case op_allocate: allocate(); break;
  case op_renew: renew(); break;
  case op_raise: raise(); break;
  case op_raise_across: raise_across_handoff(); break;
  case op_regs_across: regs_across_handoff(); break;
  case op_collect: collect(); break;
  case op_join_domain_first: join_domain_first(); break;
  case op_signal: signal(); break;
  case op_arm: arm_somewhere(); break;
  case op_kinds: break;
  }
}

// The controller tends its own children. Only threads of domain 0 join
// other domains' first threads, so that no two domains wait for each
// other, and not foreign ones, which would stay registered for a whole
// domain's life.
bool actor::may(op_kind k) const
{
  if (role_ == role::controller) return k != op_create && k != op_join && k != op_join_domain_first;
  return k != op_join_domain_first || (zarn_state->id == 0 && role_ != role::foreign);
}

op_kind actor::pick_op()
{
  int total = 0;
  for (const op_entry &e : ops) total += e.weight;
  int x = rng_.between(0, total - 1);
  for (int k = 0; k < op_kinds; k++) {
    if (x < ops[k].weight) return (op_kind)k;
    x -= ops[k].weight;
  }
  return op_yield;
}

// A handler's raise from any polling point inside the operation ends it
// early: that is an outcome, not a failure, as long as the raise is one a
// handler of this thread made and the operation left everything as the
// checks below expect. So is the machine's refusal of a thread.
void actor::step()
{
  op_kind k = pick_op();
  if (!may(k)) k = op_yield;
  value r = zarn::protect([&] {
    run(k);
    return Val_unit;
  });
  if (Is_exception_result(r)) {
    value exn = Extract_exception(r);
    if (!take_refusal(exn))
      require(take_handler_raise(exn), "%s raised \"%s\", which no signal handler raised", ops[k].name,
              zarn::message_of(exn).c_str());
    op_cut_short[k].fetch_add(1, std::memory_order_relaxed);
  }
  require(!take_handler_raise(), "a signal handler's raise inside %s was lost", ops[k].name);
  kept_.check(ops[k].name);
  check_holder(ops[k].name);
  require(Long_val(zarn_thread_id(zarn_thread_self(Val_unit))) == thread_id_,
          "after %s the running thread's descriptor is thread %ld's", ops[k].name,
          (long)Long_val(zarn_thread_id(zarn_thread_self(Val_unit))));
  op_counts[k].fetch_add(1, std::memory_order_relaxed);
  watchdog::progress();
}

void actor::create()
{
  books &b = books_of(zarn_state->id);
  int slot = children_.free_slot();
  life l{rng_.next(), rng_.between(worker_ops_min, worker_ops_max), depth_ + 1, rng_.percent(thread_raise_percent)};
  if (slot < 0 || depth_ > creator_depth_max || b.members.load() >= the_plan.threads_per_domain) return;
  refuse_a_thread_now_and_then(rng_);
  children_.put(slot, create_thread(rng_, [l](value) {
    run_worker(l);
    return Val_unit;
  }));
}

void actor::join_child()
{
  int i = children_.pick(rng_);
  if (i < 0) return;
  aim_at_own(rng_, 0, site_join);
  across_handoff(handoff::blocking, "a join", [&] { zarn_thread_join(children_.at(i)); });
  children_.put(i, Val_unit);
}

void actor::join_children()
{
  for (int i = 0; i < brood::capacity; i++)
    if (children_.at(i) != Val_unit) children_.join(i, "a join at the thread's end");
}

// A domain's first thread may return with its children running: the
// domain's stop joins them.
void actor::forget_children()
{
  for (int i = 0; i < brood::capacity; i++) children_.put(i, Val_unit);
}

void actor::yield()
{
  across_handoff(handoff::yield, "a yield", [] { zarn_thread_yield(Val_unit); });
}

// A tick turns a polling point into a yield when somebody waits.
void actor::poll()
{
  int n = rng_.between(1, 20);
  for (int i = 0; i < n; i++) across_handoff(handoff::yield, "a polling point", [] { zarn_poll(); });
}

void actor::blocking()
{
  across_handoff(handoff::blocking, "a blocking section", [this] {
    zarn_enter_blocking_section();
    nap_a_little(rng_);
    zarn_leave_blocking_section();
  });
}

// A list built cell by cell, each allocation a possible collection, then
// walked back.
void actor::allocate()
{
  int n = rng_.between(1, 32);
  bool big = rng_.percent(20);
  size_t big_len = (size_t)rng_.between(100, 3000);
  value list = Val_unit, text = Val_unit;
  zarn::roots roots(list, text);
  for (int i = 0; i < n; i++) {
    value cell = polling("allocating a cell", [] { return zarn_alloc_small(2, 0); });
    zarn_modify(&Field(cell, 0), Val_long(i));
    zarn_modify(&Field(cell, 1), list);
    list = cell;
  }
  std::string bytes(big_len, 'z');
  if (big) text = polling("allocating a long string", [&] { return zarn_alloc_string(bytes.c_str()); });
  polling("allocating garbage", [] { (void)zarn_alloc_small(4, 0); });
  for (int i = n - 1; i >= 0; i--, list = Field(list, 1))
    require(Is_block(list) && Field(list, 0) == Val_long(i), "cell %d of a fresh list reads back damaged", i);
  require(!big || zarn_string_length(text) == big_len, "a fresh string of %zu bytes reads back damaged", big_len);
}

void actor::renew() { kept_.renew(rng_.between(0, keepsakes::places - 1)); }

// A handler may raise first, while the exception is made.
void actor::raise()
{
  std::string msg = "raised by " + std::to_string(serial_) + " #" + std::to_string(++raises_);
  value r = zarn::protect([&]() -> value { raise_failure(msg); });
  require(Is_exception_result(r), "a raise of \"%s\" returned", msg.c_str());
  value exn = Extract_exception(r);
  if (take_handler_raise(exn)) {
    op_cut_short[op_raise].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  require(zarn::message_of(exn) == msg, "a raise of \"%s\" was caught as \"%s\"", msg.c_str(),
          zarn::message_of(exn).c_str());
}

void actor::switch_once(const char *what)
{
  if (rng_.percent(50)) {
    across_handoff(handoff::yield, what, [] { zarn_thread_yield(Val_unit); });
    return;
  }
  across_handoff(handoff::blocking, what, [this] {
    zarn_enter_blocking_section();
    nap_a_little(rng_);
    zarn_leave_blocking_section();
  });
}

// The handlers are this thread's own, in its slice, while others run and
// raise in between; the inner one catches, the outer one gets it re-raised.
// What the inner one catches may be a signal handler's raise instead.
void actor::raise_across_handoff()
{
  std::string msg = "raised across a switch by " + std::to_string(serial_) + " #" + std::to_string(++raises_);
  std::string caught;
  value r = zarn::protect([&]() -> value {
    value inner = zarn::protect([&]() -> value {
      switch_once("a switch inside a handler");
      raise_failure(msg);
    });
    require(Is_exception_result(inner), "the inner handler of \"%s\" saw a return", msg.c_str());
    caught = zarn::message_of(Extract_exception(inner));
    require(caught == msg || is_handler_message(caught), "the inner handler caught \"%s\", not \"%s\"",
            caught.c_str(), msg.c_str());
    zarn_raise(Extract_exception(inner));
  });
  require(Is_exception_result(r) && zarn::message_of(Extract_exception(r)) == caught,
          "the outer handler did not catch \"%s\" re-raised", caught.c_str());
  if (caught != msg) {
    require(take_handler_raise(Extract_exception(r)), "\"%s\" was caught where \"%s\" was raised", caught.c_str(),
            msg.c_str());
    op_cut_short[op_raise_across].fetch_add(1, std::memory_order_relaxed);
  }
}

struct regs_job {
  actor *self;
  std::string texts[2];
};

void actor::regs_body(value *regs, void *data)
{
  regs_job &job = *static_cast<regs_job *>(data);
  for (int i = 0; i < 2; i++)
    regs[i] = polling("allocating into a register", [&] { return zarn_alloc_string(job.texts[i].c_str()); });
  job.self->switch_once("a switch with values in registers");
  polling("allocating garbage", [] { (void)zarn_alloc_small(8, 0); });
  for (int i = 0; i < 2; i++)
    require(job.texts[i] == String_val(regs[i]), "register %d reads back as \"%s\", not \"%s\"", i,
            String_val(regs[i]), job.texts[i].c_str());
}

void actor::regs_across_handoff()
{
  regs_job job{this, {"regs of " + std::to_string(serial_), std::string(rng_.between(1, 200), 'r')}};
  zarn_with_gc_regs(regs_body, &job);
}

void actor::collect() { zarn_test_collect(); }

void actor::join_domain_first()
{
  value d = published_first(rng_.between(0, the_plan.domain_slots - 1));
  if (d == Val_unit) return;
  zarn::roots roots(d);
  across_handoff(handoff::blocking, "a join of another domain's first thread", [&] { zarn_thread_join(d); });
}

// Runs at a polling point of domain 0, or as a thread of it enters a
// blocking section: on the holder, whose own slice is loaded.
void handle_signal(void *)
{
  std::string why = not_holding(0);
  require(why.empty(), "a signal for domain 0 is handled by a thread that does not hold its lock: %s", why.c_str());
  require(zt::active_thread(0) == zt::self_record(),
          "a signal for domain 0 is handled by its holder, but the active record is not the holder's own");
  signals_handled.fetch_add(1);
}

void actor::signal()
{
  signals_raised.fetch_add(1);
  zarn_test_raise_signal(0, handle_signal, nullptr);
}

// Its own domain as its holder, or any domain as a bystander.
void actor::arm_somewhere()
{
  int own = zarn_state->id;
  int id = rng_.percent(50) ? own : rng_.between(0, the_plan.domain_slots);
  uintnat polls = rng_.percent(30) ? 0 : (uintnat)rng_.between(1, random_polls_max);
  (void)arm(rng_, id, polls, site_random, id == own ? arm_as::holder : arm_as::bystander);
}

// Fails on a Zarn exception that nobody expected to escape f.
template <class F>
void guarded(const char *what, F &&f)
{
  value r = zarn::protect([&] {
    f();
    return Val_unit;
  });
  if (Is_exception_result(r)) fail("%s raised %s", what, zarn::message_of(Extract_exception(r)).c_str());
}

void name_actor(const char *what, intnat thread_id)
{
  set_actor_name(std::string(what) + " " + std::to_string(thread_id) + " of domain " +
                 std::to_string(zarn_state->id) + " (seed " + std::to_string(the_plan.seed) + ")");
}

void run_worker(life l)
{
  if (in_fork_child.load()) return;
  my_place = place::runner;
  took_lock("its start", false);
  guarded("a thread", [&] {
    actor a(role::worker, l.seed, l.depth);
    name_actor("thread", a.thread_id());
    a.live(l.ops);
    a.join_children();
  });
  // Made while the thread is still counted: the allocation may let others
  // run. Raised, it ends the thread like a return, and nobody sees it.
  value last_act = Val_unit;
  if (l.raise_at_end)
    last_act = retrying("making the last exception", [] {
      return polling("making the last exception", [] { return zarn_make_exception("Failure", "last act"); });
    });
  books_of(zarn_state->id).members--;
  giving_up_lock();
  if (l.raise_at_end) zarn_raise(last_act);
}

// The closure of a spawned domain, on its first thread, whose record the
// domain-initialize hook has just made. Its last exception is made while
// it is still counted; between the aim at its stop and the closure's end
// nothing polls (a raise does not), so a ticket aimed there is met in the
// stop hook, on this thread, whose handler knows it by my_place.
void run_domain_first(int k, uint64_t seed, int ops, bool orphans, bool raises)
{
  int id = zarn_state->id;
  rng r(seed);
  books &b = books_of(id);
  require(b.members.load() == 0 && b.creating.load() == 0 && b.holders.load() == 0 && b.in_handoff.load() == 0,
          "domain %d starts with %d member(s), %d creation(s), %d holder(s) and %d thread(s) in a handoff left "
          "by its id's last domain",
          id, b.members.load(), b.creating.load(), b.holders.load(), b.in_handoff.load());
  b.first_stopping = 0;
  b.members = 1;
  took_lock("the domain's start", false);
  publish_first(k, zarn_thread_self(Val_unit));
  guarded("a domain's first thread", [&] {
    actor a(role::domain_first, r.next(), 0);
    name_actor("first thread", a.thread_id());
    a.live(ops);
    if (orphans) a.forget_children();
    else a.join_children();
  });
  value last_act = Val_unit;
  if (raises) {
    std::string msg = "domain slot " + std::to_string(k) + " ends";
    last_act = retrying("making a domain's last exception", [&] {
      return polling("making a domain's last exception", [&] { return zarn_make_exception("Failure", msg.c_str()); });
    });
  }
  // Only orphans leave the stop hook joins to make, and so polling points.
  if (orphans) aim_at_own(r, stop_polls_max, site_stop, aimed_at_domain_percent);
  slots[k].returned = true;
  b.members--;
  b.first_stopping = 1;
  my_place = place::stopping;
  giving_up_lock();
  if (raises) zarn_raise(last_act);
}

// ---- Foreign threads ----

// The registration allocates the thread's descriptor; a handler's raise
// there undoes it, and it gives 0.
void foreign_cycle(rng &r)
{
  books &b = books_of(0);
  b.foreign_in_flight++;
  bool aim = r.percent(aimed_arm_percent);
  uintnat polls = (uintnat)r.between(0, 1);
  if (aim) (void)arm(r, 0, polls, site_registration, arm_as::bystander);
  uint64_t create_failures = pf::thread_create_failures_here();
  int registered = zarn_c_thread_register();
  if (registered != 1) {
    require(registered == 0, "a foreign thread's registration gave %d", registered);
    b.foreign_in_flight--;
    if (take_handler_raise()) {
      registrations_undone.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The registration starts domain 0's tick thread if it has none.
    int err = pf::last_thread_create_error_here();
    require(pf::thread_create_failures_here() != create_failures && err == EAGAIN,
            "a foreign thread could not register, and neither did a handler raise nor the machine refuse a "
            "thread (the last pthread_create error of this thread: %s)",
            err != 0 ? strerror(err) : "none");
    note_refusal(refused_registration, std::string("zarn_c_thread_register: ") + strerror(err));
    return;
  }
  require(zarn_c_thread_register() == 0, "a registered foreign thread registered again");
  zarn_leave_blocking_section();
  b.foreign_in_zarn++;
  took_lock("a registration", false);
  guarded("a foreign thread", [&] {
    actor a(role::foreign, r.next(), 1);
    name_actor("foreign thread", a.thread_id());
    a.live(r.between(foreign_ops_min, foreign_ops_max));
    a.join_children();
  });
  // A raise cannot be caught across the entry into the blocking section,
  // which returns outside Zarn code: pending actions run first, where a
  // raise can be, and the entry itself takes none.
  (void)retrying("the last polling point before an unregistration", [] {
    polling("the last polling point before an unregistration", [] { zarn_process_pending_actions(); });
    return Val_unit;
  });
  b.foreign_in_zarn--;
  giving_up_lock();
  zarn_enter_blocking_section_no_pending();
  require(zarn_c_thread_unregister() == 1, "a registered foreign thread could not unregister");
  b.foreign_in_flight--;
  foreign_cycles.fetch_add(1, std::memory_order_relaxed);
  watchdog::progress();
}

void run_foreign(int index, uint64_t seed)
{
  set_actor_name("foreign OS thread " + std::to_string(index) + " (seed " + std::to_string(the_plan.seed) + ")");
  rng r(seed);
  while (!stopping.load()) {
    foreign_cycle(r);
    if (r.percent(30)) nap_a_little(r);
  }
}

// ---- The controller ----

class controller {
 public:
  explicit controller(rng &r) : rng_(r) {}
  void run();

 private:
  void tend_workers();
  void tend_domains();
  bool ended_at_start(const domain_slot &s) const;
  void aim_at_spawn();
  void spawn_domain(int k);
  void join_domain(int k);
  void check_stopped(int id, bool closure_ran);
  bool id_reused(int id) const;
  bool id_in_use(int id) const;
  void check_overfull_spawn();
  void wind_down();
  void drain();

  rng &rng_;
  brood workers_;
  std::vector<std::thread> foreign_;
  int lull_ = 0;
};

void controller::run()
{
  for (int i = 0; i < the_plan.foreign_threads; i++) {
    uint64_t seed = rng_.next();
    foreign_.push_back(start_thread("a foreign thread's start", [i, seed] { run_foreign(i, seed); }));
  }
  actor self(role::controller, rng_.next(), 0);
  name_actor("the controller, thread", self.thread_id());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(the_plan.seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    self.step();
    (void)tolerating("tending the top threads", tending_cut_short, [this] { tend_workers(); });
    (void)tolerating("tending the domains", tending_cut_short, [this] { tend_domains(); });
    if (rng_.between(1, 1000) <= overfull_spawn_per_mille)
      (void)tolerating("a spawn beyond max_domains", tending_cut_short, [this] { check_overfull_spawn(); });
  }
  wind_down();
}

void controller::tend_workers()
{
  books &b = books_of(0);
  for (int i = 0; i < the_plan.top_workers; i++) {
    life l{rng_.next(), rng_.between(worker_ops_min, worker_ops_max), 1, false};
    value d = workers_.at(i);
    if (d != Val_unit && !has_ended(d)) continue;
    if (d != Val_unit) workers_.join(i, "the join of an ended thread");
    if (stopping.load() || b.members.load() >= the_plan.threads_per_domain) continue;
    refuse_a_thread_now_and_then(rng_);
    workers_.put(i, create_thread(rng_, [l](value) {
                   run_worker(l);
                   return Val_unit;
                 }));
  }
}

bool controller::id_in_use(int id) const
{
  for (int k = 0; k < the_plan.domain_slots; k++)
    if (slots[k].in_use && slots[k].id == id) return true;
  return false;
}

// The next spawn gets the first id free in the runtime, which is the first
// free here or one retired and not yet joined: the first free id, or all.
void controller::aim_at_spawn()
{
  bool aim = rng_.percent(aimed_at_domain_percent);
  bool all = rng_.percent(50);
  for (int id = 1; id <= the_plan.domain_slots; id++) {
    uintnat polls = (uintnat)rng_.between(0, start_polls_max);
    if (!aim || id_in_use(id)) continue;
    (void)arm(rng_, id, polls, site_spawn, arm_as::free_id);
    if (!all) break;
  }
}

void controller::spawn_domain(int k)
{
  domain_slot &s = slots[k];
  uint64_t seed = rng_.next();
  int ops = rng_.between(domain_ops_min, domain_ops_max);
  bool orphans = rng_.percent(50);
  bool raises = rng_.percent(domain_raise_percent);
  aim_at_spawn();
  s.returned = false;
  spawned sp = spawn_counted("a domain's spawn", [k, seed, ops, orphans, raises] {
    run_domain_first(k, seed, ops, orphans, raises);
  });
  zarn_modify_generational_global_root(&s.handle, sp.handle);
  s.id = sp.id;
  s.instance = sp.instance;
  s.in_use = true;
  s.raises = raises;
  domains_spawned.fetch_add(1, std::memory_order_relaxed);
}

// A domain whose start a handler's raise ended never runs its closure.
bool controller::ended_at_start(const domain_slot &s) const
{
  instance_entry e;
  return instance_at(s.id, s.instance, e) && e.init_raised && !e.closure_started;
}

// By now the domain's stop has joined all its threads and retired it: its
// id is free for the next spawn, and nothing of it may remain. A handler's
// raise in its start is its result; the stop finishes its joins whatever
// they raise and raises the first afterwards, which is the result unless
// the closure raised.
void controller::join_domain(int k)
{
  domain_slot &s = slots[k];
  aim_at_own(rng_, 0, site_domain_join);
  std::string got = domain_result(&s.handle, "a domain's join");
  instance_entry e;
  require(instance_at(s.id, s.instance, e), "domain %d ended with neither its closure started nor a raise at its start",
          s.id);
  if (!e.closure_started) {
    require(e.init_raised && is_handler_message(got),
            "domain %d ended without running its closure, and gave \"%s\"", s.id, got.c_str());
    starts_cut_short.fetch_add(1, std::memory_order_relaxed);
  } else if (s.raises || !e.stop_raised) {
    std::string want = s.raises ? "domain slot " + std::to_string(k) + " ends" : "";
    require(got == want, "the join of domain %d gave \"%s\", not \"%s\"", s.id, got.c_str(), want.c_str());
  } else {
    require(is_handler_message(got), "the join of domain %d gave \"%s\", not the raise of a handler in its stop",
            s.id, got.c_str());
    stops_raised.fetch_add(1, std::memory_order_relaxed);
  }
  zarn_modify_generational_global_root(&s.handle, Val_unit);
  s.in_use = false;
  if (!id_reused(s.id)) check_stopped(s.id, e.closure_started);
}

// The domain's stop joined every other thread of it and retired it; a
// domain that never ran its closure has left nothing either.
void controller::check_stopped(int id, bool closure_ran)
{
  books &b = books_of(id);
  require(b.holders.load() == 0 && b.in_handoff.load() == 0 && b.members.load() == 0 && b.creating.load() == 0 &&
              (!closure_ran || b.first_stopping.load() == 1),
          "domain %d stopped with %d holder(s), %d thread(s) in a handoff, %d member(s), %d creation(s) and its "
          "first thread %s",
          id, b.holders.load(), b.in_handoff.load(), b.members.load(), b.creating.load(),
          b.first_stopping.load() == 1 ? "stopping"
          : closure_ran                ? "not counted as stopping"
                                       : "never started");
  require(zt::active_thread(id) == nullptr, "domain %d stopped with an active record left", id);
  require(zt::tick_thread_running(id) == 0, "domain %d stopped with its tick thread left running", id);
  uintnat waiting = zt::masterlock_waiters_locked(zt::domain_masterlock(id));
  require(waiting == 0, "domain %d stopped with %lu thread(s) counted as waiting for its master lock", id,
          (unsigned long)waiting);
}

// A domain retires before its join returns, so a spawn for another slot
// may already have been given its id.
bool controller::id_reused(int id) const { return id_in_use(id); }

// Now and then the controller leaves its slots empty for a while, so that
// domain 0 runs alone and its fork handlers fork for real.
void controller::tend_domains()
{
  if (lull_ > 0) lull_--;
  else if (rng_.between(1, 1000) <= lull_per_mille) lull_ = rng_.between(lull_rounds_min, lull_rounds_max);
  for (int k = 0; k < the_plan.domain_slots; k++) {
    if (slots[k].in_use && (slots[k].returned.load() || ended_at_start(slots[k]))) join_domain(k);
    if (!slots[k].in_use && !stopping.load() && lull_ == 0) spawn_domain(k);
  }
}

// max_domains is one more than the slots: with every slot's domain
// running, one more spawn must be refused. A domain frees its id when it
// retires, after setting `returned` and before its join, so a spawn that
// succeeds must find some slot returned (or ended at its start).
void controller::check_overfull_spawn()
{
  for (int k = 0; k < the_plan.domain_slots; k++)
    if (!slots[k].in_use) return;
  value extra = Val_unit;
  zarn::roots roots(extra);
  spawned sp{Val_unit, -1, 0};
  value r = zarn::protect([&] {
    sp = spawn_counted("a spawn beyond max_domains", [] {});
    extra = sp.handle;
    return Val_unit;
  });
  if (Is_exception_result(r)) {
    value exn = Extract_exception(r);
    if (take_handler_raise(exn)) {
      tending_cut_short.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Refused threads, the spawn had found a free id.
    if (take_refusal(exn)) return;
    std::string got = zarn::message_of(exn);
    require(got == "zarn_domain_spawn: all domains are in use", "a spawn beyond max_domains gave \"%s\"", got.c_str());
    overfull_spawns.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool some_ended = false;
  for (int k = 0; k < the_plan.domain_slots; k++) some_ended |= slots[k].returned.load() || ended_at_start(slots[k]);
  require(some_ended, "a spawn beyond max_domains succeeded while every slot's domain ran");
  // Its closure does nothing; only a raise at its start gives a result.
  std::string got = domain_result(&extra, "the join of a spawn beyond max_domains");
  instance_entry e;
  require(instance_at(sp.id, sp.instance, e),
          "a spawn beyond max_domains, given domain %d, neither started its closure nor had its start cut short",
          sp.id);
  require(got.empty() || (e.init_raised && is_handler_message(got)), "a spawn beyond max_domains gave \"%s\"%s",
          got.c_str(), e.init_raised ? "" : ", and no handler raised at its start");
}

void controller::wind_down()
{
  stopping = true;
  for (int i = 0; i < brood::capacity; i++)
    if (workers_.at(i) != Val_unit) workers_.join(i, "a join at the end of the run");
  for (int k = 0; k < the_plan.domain_slots; k++)
    if (slots[k].in_use) join_domain(k);
  (void)retrying("the foreign threads' end", [this] {
    across_handoff(handoff::blocking, "the foreign threads' end", [this] {
      zarn_enter_blocking_section();
      // A fork child that goes on from the entry's polling point has none
      // of these threads; it exits once it leaves.
      if (!in_fork_child.load()) {
        for (std::thread &t : foreign_) t.join();
        foreign_.clear();
      }
      zarn_leave_blocking_section();
    });
    return Val_unit;
  });
  drain();
}

// Rounds of a domain on every id but 0, each polling until its id's last
// ticket has run (in its start, perhaps); then domain 0, alone, polls for
// its own. A round's domains hold until all are spawned, so that they take
// every id; one that a raise ends at its start frees its id early, which
// the next round makes up for. Afterwards no ticket may be pending: each
// ran, or was replaced or expired as arm() counted.
std::atomic<int> drain_round_spawned{0};
constexpr int drain_rounds_max = 20;

bool some_spawned_id_pending()
{
  for (int id = 1; id <= the_plan.domain_slots; id++)
    if (ticket_pending(id)) return true;
  return false;
}

void controller::drain()
{
  value handles[max_domain_slots] = {Val_unit, Val_unit, Val_unit};
  zarn::roots roots(handles[0], handles[1], handles[2]);
  for (int round = 0; round < drain_rounds_max && some_spawned_id_pending(); round++) {
    drain_round_spawned = 0;
    for (int k = 0; k < the_plan.domain_slots; k++) {
      (void)retrying("a draining domain's spawn", [&] {
        handles[k] = spawn_counted("a draining domain's spawn", [] {
                       while (drain_round_spawned.load() < the_plan.domain_slots) blocking_nap();
                       int id = zarn_state->id;
                       for (int i = 0; i < drain_polls_max && ticket_pending(id); i++) zarn_poll();
                     }).handle;
        return Val_unit;
      });
      drain_round_spawned++;
    }
    for (int k = 0; k < the_plan.domain_slots; k++) {
      std::string got = domain_result(&handles[k], "a draining domain's join");
      require(got.empty() || is_handler_message(got), "a draining domain gave \"%s\"", got.c_str());
    }
  }
  for (int i = 0; i < drain_polls_max && ticket_pending(0); i++)
    (void)retrying("draining domain 0", [] {
      polling("draining domain 0", [] { zarn_poll(); });
      return Val_unit;
    });
  std::lock_guard<std::mutex> lock(arming);
  for (const auto &t : all_tickets)
    require(t->state != ticket_state::pending,
            "signal #%lu armed for domain %d at %s (%s, after %lu polls) never ran", (unsigned long)t->serial,
            t->domain, site_names[t->site], handler_names[t->kind], (unsigned long)t->polls);
}

} // namespace

// ---- The run ----

namespace {

struct options {
  uint64_t seed;
  double seconds = 10;
  bool torture = false;
  bool refuse_threads = false;
};

constexpr const char *usage = "usage: stress_runner [--seed N] [--seconds S] [--torture] [--refuse-threads]\n";

bool parse_options(int argc, char **argv, options &o)
{
  o.seed = ((uint64_t)std::random_device{}() << 32) ^ std::random_device{}();
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    char *end = nullptr;
    if (arg == "--torture") {
      o.torture = true;
    } else if (arg == "--refuse-threads") {
      o.refuse_threads = true;
    } else if (arg == "--seed" && i + 1 < argc) {
      o.seed = strtoull(argv[++i], &end, 10);
      if (*end != '\0') return false;
    } else if (arg == "--seconds" && i + 1 < argc) {
      o.seconds = strtod(argv[++i], &end);
      if (*end != '\0' || !(o.seconds > 0)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The library's settings come from the environment: a rerun names those set.
std::string rerun_of(const char *program, const options &o)
{
  std::string settings;
  for (const char *name : {"ZARN_THREADS_TICK_MS", "ZARN_THREADS_PROMPT_RETURN", "ZARN_THREADS_MIN_SLICE_US",
                           "ZARN_THREADS_REUSE", "ZARN_THREADS_REUSE_MAX", "ZARN_THREADS_REUSE_IDLE_MS"})
    if (const char *v = getenv(name)) settings += std::string(name) + "=" + v + " ";
  char secs[32];
  snprintf(secs, sizeof secs, "%g", o.seconds);
  return settings + program + " --seed " + std::to_string(o.seed) + " --seconds " + secs +
         (o.torture ? " --torture" : "") + (o.refuse_threads ? " --refuse-threads" : "");
}

// What the watchdog prints: each domain's books, and its waiters as the
// yield's unsynchronized read sees them.
std::string describe_domains()
{
  std::string out;
  for (int id = 0; id <= the_plan.domain_slots; id++) {
    books &b = books_of(id);
    char line[256];
    snprintf(line, sizeof line,
             "  domain %d: %d holder(s), %d member(s), %d in a yield handoff, %d foreign in flight, "
             "%lu waiter(s)\n",
             id, b.holders.load(), b.members.load(), b.in_handoff.load(), b.foreign_in_flight.load(),
             (unsigned long)zt::masterlock_waiters(zt::domain_masterlock(id)));
    out += line;
  }
  return out;
}

// Makes what is made once and kept: domain 0's tick thread (whose
// arguments it frees itself, before its first tick), a domain's set-up,
// the first thread's backtrace buffer and register area. Returns the live
// bytes that the end of the run must come back to, with no thread parked
// (whose signal stack would count). No signal is armed yet.
intnat warm_up()
{
  // Refused, the creation is waited for and made again.
  if (the_plan.refuse_threads) pf::fail_nth(pf::thread_create, 1, EAGAIN);
  (void)retrying("the warm-up's thread", [] {
    zarn_test::join(zarn_test::spawn([] {}));
    return Val_unit;
  });
  while (zarn_test_interrupt_requests(0) == 0) blocking_nap();
  std::atomic<bool> registered{false};
  std::thread foreign = start_thread("the warm-up's foreign thread", [&] {
    registered = zarn_c_thread_register() == 1 && zarn_c_thread_unregister() == 1;
  });
  zarn_enter_blocking_section();
  foreign.join();
  zarn_leave_blocking_section();
  require(registered, "the warm-up's foreign thread could not register");
  // Not spawn_counted: the books start only with the run.
  value dom = retrying("the warm-up's domain", [] {
    return zarn_domain_spawn(zarn::closure([](value) {
      note_closure_started();
      return Val_unit;
    }));
  });
  zarn::roots roots(dom);
  spawns_of_id[zarn_domain_handle_id(dom)]++;
  zarn_domain_join(dom);
  require(zarn_test::raised_by([] { zarn_failwith("warm-up"); }) == "warm-up", "the warm-up's raise was lost");
  zarn_with_gc_regs([](value *, void *) {}, nullptr);
  zt::retire_parked_threads();
  return zarn_test::live_bytes_after_collection();
}

void final_checks(intnat live_at_start)
{
  check_holder("the end of the run");
  books &b = books_of(0);
  require(zt::ring_size(0) == 1 && b.members.load() == 1 && b.foreign_in_flight.load() == 0,
          "after the end of the run domain 0 has %d record(s), %d member(s) by the books and %d foreign thread(s) in "
          "flight, not 1, 1 and 0",
          zt::ring_size(0), b.members.load(), b.foreign_in_flight.load());
  // The last raisers have been joined; entering a blocking section runs
  // whatever is still pending.
  (void)retrying("the last blocking section", [] {
    across_handoff(handoff::blocking, "the last blocking section", [] {
      zarn_enter_blocking_section();
      zarn_leave_blocking_section();
    });
    return Val_unit;
  });
  require(signals_handled.load() == signals_raised.load(), "%lu signal(s) were raised for domain 0, %lu handled",
          (unsigned long)signals_raised.load(), (unsigned long)signals_handled.load());
  for (int k = 0; k < max_domain_slots; k++) publish_first(k, Val_unit);
  zt::retire_parked_threads();
  intnat live = zarn_test::live_bytes_after_collection();
  require(live == live_at_start, "the run ends with %ld live bytes outside the heap, not %ld as it began",
          (long)live, (long)live_at_start);
}

void print_banner(const char *rerun)
{
  printf("stress_runner: seed %" PRIu64 ", %g s, torture %s,%s backtraces %s, forks %s\n", the_plan.seed,
         the_plan.seconds, the_plan.torture ? "on" : "off",
         the_plan.refuse_threads ? " threads refused now and then," : "", the_plan.backtraces ? "on" : "off",
         real_forks ? "real when domain 0 runs alone" : "refused only (a sanitizer build)");
  printf("  %d spawned domain(s) at a time, %d top thread(s) in domain 0, %d foreign thread(s), "
         "at most %d threads per domain\n  rerun with: %s\n",
         the_plan.domain_slots, the_plan.top_workers, the_plan.foreign_threads, the_plan.threads_per_domain, rerun);
  fflush(stdout);
}

void print_summary(double elapsed)
{
  static const char *const names[op_kinds] = {"create", "join", "yield", "poll", "blocking", "allocate",
                                              "renew", "raise", "raise across", "regs across", "collect",
                                              "join a first thread", "signal", "arm"};
  printf("stress_runner: passed in %.1f s: %lu threads created (%lu OS threads, tick threads included), "
         "%lu domains spawned, %lu foreign cycles, %lu refused spawns, %lu signals handled, %lu collections\n"
         "  operations (cut short by a handler):",
         elapsed, (unsigned long)threads_created.load(), (unsigned long)pf::count(pf::thread_create),
         (unsigned long)domains_spawned.load(), (unsigned long)foreign_cycles.load(),
         (unsigned long)overfull_spawns.load(), (unsigned long)signals_handled.load(),
         (unsigned long)zarn_test_collections());
  for (int k = 0; k < op_kinds; k++)
    printf(" %s %lu (%lu),", names[k], (unsigned long)op_counts[k].load(), (unsigned long)op_cut_short[k].load());
  printf("\n  signals armed at:");
  for (int s = 0; s < arm_sites; s++) printf(" %s %lu,", site_names[s], (unsigned long)armed_by_site[s].load());
  printf("\n  handlers armed (ran):");
  for (int k = 0; k < handler_kinds; k++)
    printf(" %s %lu (%lu),", handler_names[k], (unsigned long)armed_by_kind[k].load(),
           (unsigned long)ran_by_kind[k].load());
  printf("\n  tickets replaced %lu, expired %lu, not armed with one pending %lu; forks %lu (children passed but "
         "%lu refused a thread), refused %lu\n  raises that ended a domain's start %lu, a domain's stop %lu, a "
         "registration %lu, the controller's tending %lu\n",
         (unsigned long)tickets_replaced.load(), (unsigned long)tickets_expired.load(),
         (unsigned long)arms_skipped.load(), (unsigned long)forks_made.load(), (unsigned long)children_refused.load(),
         (unsigned long)forks_refused.load(), (unsigned long)starts_cut_short.load(),
         (unsigned long)stops_raised.load(), (unsigned long)registrations_undone.load(),
         (unsigned long)tending_cut_short.load());
  printf("  refused by the machine (EAGAIN), and cut short:");
  for (int k = 0; k < refusal_kinds; k++) printf(" %s %lu,", refusal_names[k], (unsigned long)refusals[k].load());
  printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
  options o;
  if (!parse_options(argc, argv, o)) {
    fputs(usage, stderr);
    return 2;
  }
  rng r(o.seed);
  the_plan = plan_from(r, o.seed, o.seconds, o.torture);
  the_plan.refuse_threads = o.refuse_threads;
  std::string rerun = rerun_of(argv[0], o);
  set_rerun_command(rerun);
  set_actor_name("the controller (seed " + std::to_string(o.seed) + ")");
  print_banner(rerun.c_str());
  auto start = std::chrono::steady_clock::now();

  zarn_params.max_domains = 1 + (uintnat)the_plan.domain_slots;
  zarn_runtime_start();
  zarn_thread_initialize(Val_unit);
  zarn_record_backtraces(the_plan.backtraces);
  for (domain_slot &s : slots) {
    zarn_register_generational_global_root(&s.handle);
    zarn_register_generational_global_root(&s.first);
  }
  intnat live_at_start = warm_up();
  zarn_test_set_torture(the_plan.torture);

  books_of(0).members = 1;
  took_lock("the run's start", false);
  {
    watchdog dog(patience, describe_domains);
    controller(r).run();
  }
  zarn_test_set_torture(0);
  final_checks(live_at_start);
  print_summary(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
