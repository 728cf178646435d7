// SPDX-License-Identifier: MIT
// The scenario, as Zarn code. Everything here runs on a thread that holds
// its domain's master lock, except inside outside_zarn, the foreign
// thread's body before it registers, and run_scenario itself.
//
// The main thread of every domain, in this order:
//   1. creates a thread that dies of an exception it does not handle, and
//      joins it;
//   2. arrives at the set-up latch: domain 0 starts its progress line once
//      every domain has, so that the exception reports, which go to
//      standard error as the progress line does, come before it, not in
//      the middle of it;
//   3. creates its workers, in an order the seed chooses: its CPU-bound
//      threads, a thread that alternates work with naps in blocking
//      sections, and a thread that creates and joins short-lived threads;
//   4. joins them; they all run until the common deadline.
// With --stall, domain 0 also runs a thread that stalls once in a C loop,
// holding the lock, which the library reports.
// Domain 0's main thread also starts the runtime's trace and spawns the
// other domains first, lends domain 0 to a foreign thread once its workers
// run, and, once the other domains are joined (a fork needs a single
// domain), forks.
//
// The timeline comes from the threads library's events, which a hook logs
// from before the library is initialized (so that domain 0's first thread
// is seen to start) to just after the fork; the runtime's trace gives only
// its interrupt-hook calls and the interrupts requested for each domain,
// which the program counts as its ticks. Each thread books its part as it
// starts. The program uses the installed interfaces alone: none of the
// runtime's test controls.
#include "scenario.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include "event_log.h"
#include "roles.h"
#include "settings.h"
#include "zarn/domain.h"
#include "zarn/io.h"
#include "zarn/memory.h"
#include "zarn/thread_events.h"
#include "zarn/threads.h"
#include "zarn/trace.h"
#include "zarn/zarn.hpp"

// Work with no polling point in it, for length_ns of the monotonic clock,
// as a C call that never comes back to Zarn code would do: the library's
// stall report names it, the program being linked with its symbols
// exported.
extern "C" [[gnu::noinline]] void zarn_demo_stall_in_c_loop(int64_t length_ns)
{
  auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(length_ns);
  uint64_t x = (uint64_t)length_ns;
  while (std::chrono::steady_clock::now() < until)
    for (int i = 0; i < 1000; i++) x = x * 6364136223846793005u + 1442695040888963407u;
  volatile uint64_t sink = x;
  (void)sink;
}

namespace zarn_demo {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Work between polling points: a chain of multiply-adds, some 5 to 50 us.
constexpr uint64_t spin_steps_min = 5'000;
constexpr uint64_t spin_steps_max = 40'000;
// Polls between a busy thread's explicit yields.
constexpr uint64_t yield_every_min = 20;
constexpr uint64_t yield_every_max = 200;
// Every few polls a busy thread leaves a block behind, so that collections
// move values while threads switch.
constexpr uint64_t garbage_every = 4;
constexpr mlsize_t garbage_words = 32;
constexpr clock::duration nap_min = 1ms;
constexpr clock::duration nap_max = 2ms;
constexpr clock::duration short_life_min = 50ms;
constexpr clock::duration short_life_max = 250ms;
constexpr uint64_t short_lived_batch_max = 2;
// The foreign thread stays in domain 0 for this share of the run.
constexpr uint64_t foreign_percent_min = 30;
constexpr uint64_t foreign_percent_max = 60;
constexpr clock::duration progress_interval = 100ms;
constexpr int child_thread_failed = 1;
constexpr const char *kept_text = "kept across collections";

// splitmix64. Each thread has its own generator, seeded by its creator's,
// so that a seed fixes every thread's work sizes and naps.
class rng {
 public:
  explicit rng(uint64_t seed) : state_(seed) {}
  uint64_t next()
  {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
  clock::duration between(clock::duration lo, clock::duration hi)
  {
    return clock::duration(between((uint64_t)lo.count(), (uint64_t)hi.count()));
  }

 private:
  uint64_t state_;
};

// One domain's part of the run. domain_id is written by the domain's main
// thread and read by domain 0's after the join; polls is counted by the
// domain's busy threads while domain 0's progress line reads it.
struct domain_run {
  const demo_options *options;
  clock::time_point start;
  clock::time_point deadline;
  uint64_t seed;
  std::latch *set_up;
  std::atomic<uint64_t> polls{0};
  int domain_id = -1;
};

// Values that a thread keeps while it allocates and blocks: global roots,
// which the collector updates wherever it moves their blocks. Between a
// value's making and add() there is no polling point, so no collection.
class rooted_values {
 public:
  rooted_values() = default;
  rooted_values(const rooted_values &) = delete;
  rooted_values &operator=(const rooted_values &) = delete;
  ~rooted_values()
  {
    for (auto &slot : slots_) zarn_remove_generational_global_root(slot.get());
  }
  void add(value v)
  {
    slots_.push_back(std::make_unique<value>(v));
    zarn_register_generational_global_root(slots_.back().get());
  }
  size_t size() const { return slots_.size(); }
  value operator[](size_t i) const { return *slots_[i]; }

 private:
  std::vector<std::unique_ptr<value>> slots_;
};

// The part of every thread, by identifier: written by each thread as it
// starts, read once the run is over.
class role_book {
 public:
  void book(intnat id, role part)
  {
    std::lock_guard<std::mutex> hold(lock_);
    roles_[id] = part;
  }
  roles_by_thread take()
  {
    std::lock_guard<std::mutex> hold(lock_);
    return std::move(roles_);
  }

 private:
  std::mutex lock_;
  roles_by_thread roles_;
};

role_book roles;

void announce(role part) { roles.book(Long_val(zarn_thread_id(zarn_thread_self(Val_unit))), part); }

// The life of every thread but the domains' main ones: an exception it does
// not handle ends it, with the library's report on standard error.
template <class F>
void live_as(role part, F &&body)
{
  announce(part);
  value r = zarn::protect([&] {
    body();
    return Val_unit;
  });
  if (Is_exception_result(r)) zarn_thread_uncaught_exception(Extract_exception(r));
}

class thread_group {
 public:
  template <class F>
  void start(role part, F body)
  {
    descrs_.add(zarn_thread_new(zarn::closure([part, body = std::move(body)](value) {
      live_as(part, body);
      return Val_unit;
    })));
  }
  void join_all()
  {
    for (size_t i = 0; i < descrs_.size(); i++) zarn_thread_join(descrs_[i]);
  }

 private:
  rooted_values descrs_;
};

// Busy work the optimizer cannot drop: each step needs the last, and the
// result goes through a volatile.
void spin(uint64_t steps)
{
  uint64_t x = steps;
  for (uint64_t i = 0; i < steps; i++) x = x * 6364136223846793005u + 1442695040888963407u;
  volatile uint64_t sink = x;
  (void)sink;
}

template <class F>
void outside_zarn(F &&f)
{
  zarn_enter_blocking_section();
  f();
  zarn_leave_blocking_section();
}

// Polls until `until`, with work between polls, an explicit yield now and
// then, and garbage for the collector. `kept` lives across those
// allocations, so it is a root: were it not, the read after an allocation
// would find the block the collector moved it from, which the runtime
// reports as stale.
void busy_until(domain_run &run, clock::time_point until, rng &r)
{
  value kept = zarn_alloc_string(kept_text);
  zarn::roots roots(kept);
  uint64_t yield_every = r.between(yield_every_min, yield_every_max);
  for (uint64_t n = 1; clock::now() < until; n++) {
    spin(r.between(spin_steps_min, spin_steps_max));
    if (n % garbage_every == 0) {
      (void)zarn_alloc_small(garbage_words, 0);
      if (Tag_val(kept) != String_tag || strcmp(String_val(kept), kept_text) != 0)
        zarn_failwith("a rooted block lost its contents");
    }
    zarn_poll();
    run.polls.fetch_add(1, std::memory_order_relaxed);
    if (n % yield_every == 0) zarn_thread_yield(Val_unit);
  }
}

void nap_and_work(domain_run &run, rng &r)
{
  while (clock::now() < run.deadline) {
    spin(r.between(spin_steps_min, spin_steps_max));
    zarn_poll();
    run.polls.fetch_add(1, std::memory_order_relaxed);
    clock::duration nap = r.between(nap_min, nap_max);
    outside_zarn([nap] { std::this_thread::sleep_for(nap); });
  }
}

void spawn_and_join(domain_run &run, rng &r)
{
  while (clock::now() < run.deadline) {
    thread_group batch;
    for (uint64_t i = r.between(1, short_lived_batch_max); i > 0; i--) {
      clock::time_point until = std::min(run.deadline, clock::now() + r.between(short_life_min, short_life_max));
      batch.start(role::short_lived, [run = &run, until, seed = r.next()] {
        rng mine(seed);
        busy_until(*run, until, mine);
      });
    }
    batch.join_all();
  }
}

// A quarter into the run, the thread keeps the lock in a C loop for twice
// the stall time and two ticks (the tick's request, from which the stall
// counts, comes at the end of the thread's turn), while the domain's
// other threads wait: the library reports it once, and its end. Then it
// works as a CPU-bound thread does.
void stall_once(domain_run &run, rng &r)
{
  zarn_set_current_thread_name(zarn_alloc_string("stalls-in-c"));
  busy_until(run, run.start + (run.deadline - run.start) / 4, r);
  int64_t tick_ms = settings_in_force(getenv).tick_ms;
  zarn_demo_stall_in_c_loop((2 * (int64_t)run.options->stall_ms + 2 * tick_ms) * 1000000);
  zarn_poll();
  busy_until(run, run.deadline, r);
}

void work_as(role part, domain_run &run, rng &r)
{
  switch (part) {
  case role::blocking: nap_and_work(run, r); break;
  case role::spawner: spawn_and_join(run, r); break;
  case role::stalled: stall_once(run, r); break;
  default: busy_until(run, run.deadline, r); break;
  }
}

// Its report is on standard error before this returns.
void kill_one_thread(domain_run &run, rng &r)
{
  thread_group g;
  g.start(role::uncaught, [run = &run, steps = r.between(spin_steps_min, spin_steps_max)] {
    spin(steps);
    zarn_poll();
    std::string why = "deliberately uncaught, in domain " + std::to_string(run->domain_id);
    zarn_failwith(why.c_str());
  });
  g.join_all();
}

// The domain's long-lived threads, created in an order the seed chooses.
void start_workers(domain_run &run, thread_group &threads, rng &r)
{
  std::vector<role> parts(run.options->threads, role::cpu_bound);
  parts.push_back(role::blocking);
  parts.push_back(role::spawner);
  for (size_t i = parts.size(); i > 1; i--) std::swap(parts[i - 1], parts[r.between(0, i - 1)]);
  for (role part : parts)
    threads.start(part, [part, run = &run, seed = r.next()] {
      rng mine(seed);
      work_as(part, *run, mine);
    });
}

// Arrives at the set-up latch once: when told to, or when the domain's main
// thread leaves by an exception, so that domain 0 never waits for it in vain.
class arrival {
 public:
  explicit arrival(std::latch &l) : latch_(l) {}
  arrival(const arrival &) = delete;
  arrival &operator=(const arrival &) = delete;
  ~arrival() { arrive(); }
  void arrive()
  {
    if (!arrived_) latch_.count_down();
    arrived_ = true;
  }

 private:
  std::latch &latch_;
  bool arrived_ = false;
};

// The main thread of a spawned domain; what it raises, its domain's join
// raises in domain 0.
void domain_main(domain_run &run)
{
  run.domain_id = zarn_state->id;
  rng r(run.seed);
  announce(role::main);
  arrival arrived(*run.set_up);
  kill_one_thread(run, r);
  arrived.arrive();
  thread_group threads;
  start_workers(run, threads, r);
  threads.join_all();
}

// A thread that the runtime did not create: it joins domain 0 for a while,
// and reports whether it could register.
void foreign_thread(domain_run *run, clock::time_point until, uint64_t seed, std::atomic<bool> *registered)
{
  if (zarn_c_thread_register() == 0) return;
  registered->store(true);
  zarn_leave_blocking_section();
  rng r(seed);
  live_as(role::foreign, [&] { busy_until(*run, until, r); });
  zarn_enter_blocking_section();
  (void)zarn_c_thread_unregister();
}

std::thread start_foreign(domain_run &run, rng &r, std::atomic<bool> &registered)
{
  uint64_t percent = r.between(foreign_percent_min, foreign_percent_max);
  clock::time_point until = run.start + (run.deadline - run.start) * percent / 100;
  return std::thread(foreign_thread, &run, until, r.next(), &registered);
}

// On standard error, so that the tables on standard output can go to a
// file while the terminal shows how far the run is. Written by domain 0's
// main thread alone, outside Zarn code.
int progress_length = 0;

void print_progress(const std::vector<std::unique_ptr<domain_run>> &runs)
{
  const domain_run &first = *runs[0];
  clock::time_point now = std::min(clock::now(), first.deadline);
  uint64_t polls = 0;
  for (const auto &run : runs) polls += run->polls.load(std::memory_order_relaxed);
  int n = fprintf(stderr, "\r  %.1f s of %g s; busy threads checked %llu times whether to switch",
                  std::chrono::duration<double>(now - first.start).count(), first.options->seconds,
                  (unsigned long long)polls);
  progress_length = std::max(progress_length, n - 1);
  (void)fflush(stderr);
}

// Blanks the progress line, so that what follows starts on a clean one.
void clear_progress()
{
  (void)fprintf(stderr, "\r%*s\r", progress_length, "");
  (void)fflush(stderr);
}

void wait_for_deadline(const std::vector<std::unique_ptr<domain_run>> &runs, bool show_progress)
{
  clock::time_point deadline = runs[0]->deadline;
  for (clock::time_point now; (now = clock::now()) < deadline;) {
    clock::duration pause = std::min<clock::duration>(progress_interval, deadline - now);
    outside_zarn([&] {
      if (show_progress) print_progress(runs);
      std::this_thread::sleep_for(pause);
    });
  }
  if (show_progress) outside_zarn(clear_progress);
}

// In the child, which carries on with this thread alone: a thread created,
// run and joined there, told by the exit status.
[[noreturn]] void child_after_fork()
{
  bool ran = false;
  value r = zarn::protect([&] {
    thread_group g;
    g.start(role::short_lived, [&ran] {
      spin(spin_steps_min);
      zarn_poll();
      ran = true;
    });
    g.join_all();
    return Val_unit;
  });
  _exit(!Is_exception_result(r) && ran ? 0 : child_thread_failed);
}

// The OS threads of the process.
long os_threads()
{
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long n = -1;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "Threads: %ld", &n) == 1) break;
  fclose(f);
  return n;
}

// Once the tick thread is stopped and every ended thread has left the
// process, as many threads are left as before the library made any.
// Forking before they have can leave the child stuck in an allocator lock
// that an exiting thread held: the sanitizers' allocators are not locked
// around a fork.
void wait_for_threads_to_leave(long before_any)
{
  zarn_thread_cleanup(Val_unit);
  outside_zarn([before_any] {
    while (os_threads() > before_any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

fork_result fork_and_wait(long threads_before_any)
{
  wait_for_threads_to_leave(threads_before_any);
  // Nothing buffered is written twice.
  (void)fflush(stdout);
  (void)fflush(stderr);
  intnat pid = zarn_fork();
  if (pid == 0) child_after_fork();
  return {(long)pid, zarn_waitpid(pid)};
}

std::vector<std::unique_ptr<domain_run>> plan(const demo_options &o, std::latch &set_up)
{
  clock::time_point start = clock::now();
  clock::time_point deadline = start + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(o.seconds));
  rng seeds(o.seed);
  std::vector<std::unique_ptr<domain_run>> runs;
  for (int i = 0; i < o.domains; i++) {
    runs.push_back(std::make_unique<domain_run>());
    domain_run &run = *runs.back();
    run.options = &o;
    run.start = start;
    run.deadline = deadline;
    run.seed = seeds.next();
    run.set_up = &set_up;
  }
  return runs;
}

void spawn_domains(const std::vector<std::unique_ptr<domain_run>> &runs, rooted_values &handles)
{
  for (size_t i = 1; i < runs.size(); i++)
    handles.add(zarn_domain_spawn(zarn::closure([run = runs[i].get()](value) {
      domain_main(*run);
      return Val_unit;
    })));
}

// The library's events, logged by a hook into an event_log. The callback
// keeps to the rules of thread_events.h: it stamps the time and claims a
// slot, and takes no lock.
class event_recording {
 public:
  event_recording() : log_(std::make_unique<event_log>()) {}
  ~event_recording() { stop(); }
  event_recording(const event_recording &) = delete;
  event_recording &operator=(const event_recording &) = delete;

  // 0, or the error number of the hook's installation.
  int start()
  {
    int err = zarn_thread_event_hook_add(ZARN_THREAD_ALL_EVENTS, on_event, log_.get(), &hook_);
    on_ = err == 0;
    return err;
  }
  // Once it returns, no callback is running or will run.
  void stop()
  {
    if (!on_) return;
    (void)zarn_thread_event_hook_remove(hook_);
    on_ = false;
    end_ns_ = monotonic_ns();
  }
  void take_into(recording &r) const
  {
    r.events = log_->events();
    r.lost_events = log_->lost();
    r.end_ns = end_ns_;
  }

 private:
  static void on_event(const zarn_thread_event *e, void *log) { static_cast<event_log *>(log)->add(*e); }

  std::unique_ptr<event_log> log_;
  zarn_thread_event_hook hook_ = 0;
  bool on_ = false;
  uint64_t end_ns_ = 0;
};

// The message of a Failure, or empty for another exception.
std::string failure_message(value exn)
{
  value name = Field(exn, 0), arg = Field(exn, 1);
  if (strcmp(String_val(name), "Failure") != 0 || !Is_block(arg)) return "";
  return String_val(arg);
}

// What an exception that left a run of Zarn code tells the user.
std::string described(value exn)
{
  char *text = zarn_format_exception(exn);
  std::string s = text;
  zarn_stat_free(text);
  return s;
}

// Domain 0's main thread, from just after the library's initialization to
// the fork.
void run_domain_0(const demo_options &o, bool show_progress, long threads_before_any, event_recording &events,
                  scenario_outcome &out)
{
  announce(role::main);
  zarn_trace_start();
  std::latch set_up(o.domains);
  std::vector<std::unique_ptr<domain_run>> runs = plan(o, set_up);
  domain_run &run = *runs[0];
  run.domain_id = zarn_state->id;
  rng r(run.seed);
  rooted_values handles;
  spawn_domains(runs, handles);
  arrival arrived(set_up);
  kill_one_thread(run, r);
  arrived.arrive();
  thread_group threads;
  start_workers(run, threads, r);
  if (o.stall_ms != 0)
    threads.start(role::stalled, [run = &run, seed = r.next()] {
      rng mine(seed);
      work_as(role::stalled, *run, mine);
    });
  std::atomic<bool> registered{false};
  std::thread foreign = start_foreign(run, r, registered);
  outside_zarn([&] { set_up.wait(); });
  wait_for_deadline(runs, show_progress);
  threads.join_all();
  outside_zarn([&] { foreign.join(); });
  if (!registered.load()) zarn_failwith("the foreign thread could not register");
  for (size_t i = 0; i < handles.size(); i++) (void)zarn_domain_join(handles[i]);
  for (const auto &d : runs) out.counts.push_back({d->domain_id, 0, d->polls.load()});
  out.fork = fork_and_wait(threads_before_any);
  events.stop();
  zarn_trace_stop();
  zarn_thread_cleanup(Val_unit);
}

} // namespace

// Steps, in an order that keeps what is seen whole:
// 1. the hook, before the library exists, so that domain 0's first thread
//    is seen to start;
// 2. the runtime, and the OS threads counted before the library makes any;
// 3. the library, which reads and checks its settings before it makes
//    anything: a setting it refuses ends the run here, before begun;
// 4. begun, before any other thread of Zarn code exists, so that what it
//    writes comes before their reports;
// 5. the run itself.
scenario_outcome run_scenario(const demo_options &o, bool show_progress, const std::function<void()> &begun)
{
  scenario_outcome out;
  event_recording events;
  if (int err = events.start(); err != 0) {
    out.failure = std::string("zarn_thread_event_hook_add: ") + strerror(err);
    return out;
  }
  zarn_runtime_start();
  long threads_before_any = os_threads();
  value r = zarn_callback_exn(zarn::closure([](value) { return zarn_thread_initialize(Val_unit); }), Val_unit);
  if (Is_exception_result(r)) {
    value exn = Extract_exception(r);
    if (std::string message = failure_message(exn); names_a_setting(message))
      out.refused_setting = message;
    else
      out.failure = described(exn);
    return out;
  }
  begun();
  r = zarn_callback_exn(zarn::closure([&](value) {
                          run_domain_0(o, show_progress, threads_before_any, events, out);
                          return Val_unit;
                        }),
                        Val_unit);
  events.stop();
  zarn_trace_stop();
  if (Is_exception_result(r)) out.failure = described(Extract_exception(r));
  events.take_into(out.recorded);
  out.recorded.roles = roles.take();
  for (size_t i = 0, n = zarn_trace_count(); i < n; i++) {
    zarn_trace_event e = zarn_trace_get(i);
    if (e.kind == ZARN_TRACE_INTERRUPT_HOOK && e.domain >= 0) out.recorded.hook_calls.emplace_back(e.domain, e.time_ns);
    if (e.kind == ZARN_TRACE_INTERRUPT_REQUEST)
      for (domain_counts &c : out.counts) c.ticks_requested += c.domain == e.domain;
  }
  return out;
}

} // namespace zarn_demo
