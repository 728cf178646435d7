// A seeded, time-bounded stress run of the threads library.
//
//   stress_runner [--seed N] [--seconds S] [--torture]
//
// Domain 0's first thread is the controller: it keeps a few top-level
// threads alive in domain 0, keeps a few domains running, each spawned to
// run a while and return (its id is then reused by the next), and starts
// foreign threads that register with domain 0 and unregister again, over
// and over. Every thread draws its operations from its own random stream,
// seeded from its creator's: creating and joining threads, yielding,
// polling, blocking sections, allocating, renewing the values it keeps,
// raising and catching, holding values in register areas across a switch,
// collecting, and (in domain 0) joining the first thread of another domain.
// After each operation, and whenever it takes its master lock back, a
// thread checks the invariants of stress_support.h and reads its kept
// values back. When the time is up every thread winds down, and the
// runtime's live bytes must be back at their starting value.
//
// The seed fixes every thread's choices; the interleaving is the OS's, so a
// failing seed makes the failing mix of operations again, and usually the
// failure. --torture makes every allocation collect.
#include <sched.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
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
  bool backtraces = false;
  int domain_slots = 0;       // spawned domains running at a time
  int top_workers = 0;        // threads the controller keeps in domain 0
  int foreign_threads = 0;
  int threads_per_domain = 0; // creators stay below this many ring members
};

constexpr int max_domain_slots = 3;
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
  op_raise_across, op_regs_across, op_collect, op_join_domain_first, op_signal, op_kinds
};
std::atomic<uint64_t> op_counts[op_kinds];
// Signals raised for domain 0, and handled there.
std::atomic<uint64_t> signals_raised{0}, signals_handled{0};
std::atomic<uint64_t> threads_created{0}, domains_spawned{0}, foreign_cycles{0}, overfull_spawns{0};

// ---- Children ----

// A thread's children's descriptors, in global roots: creating a thread
// allocates, and the children outlive every frame of their parent's.
class brood {
 public:
  static constexpr int capacity = 4;
  brood()
  {
    for (value &s : slots_) zarn_register_generational_global_root(&s);
  }
  ~brood()
  {
    for (value &s : slots_) zarn_remove_generational_global_root(&s);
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

 private:
  value slots_[capacity] = {Val_unit, Val_unit, Val_unit, Val_unit};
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
};
domain_slot slots[max_domain_slots];
// Guards each slot's `first`, written by a domain and read by threads of
// domain 0. Taken only by holders of a master lock, with nothing nested.
std::mutex published;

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

// ---- Actors ----

enum class role { worker, domain_first, foreign, controller };

void nap_a_little(rng &r)
{
  switch (r.between(0, 3)) {
  case 0: break;
  case 1: sched_yield(); break;
  default: {
    struct timespec t = {0, r.between(nap_usec_min, nap_usec_max) * nsec_per_usec};
    nanosleep(&t, nullptr);
  }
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
value create_thread(F f)
{
  books &b = books_of(zarn_state->id);
  b.creating++;
  value d = polling("a creation", [&] { return zarn_thread_new(zarn::closure(std::move(f))); });
  b.members++;
  b.creating--;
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

void actor::step()
{
  op_kind k = pick_op();
  if (!may(k)) k = op_yield;
  run(k);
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
  children_.put(slot, create_thread([l](value) {
    run_worker(l);
    return Val_unit;
  }));
}

void actor::join_child()
{
  int i = children_.pick(rng_);
  if (i < 0) return;
  across_handoff(handoff::blocking, "a join", [&] { zarn_thread_join(children_.at(i)); });
  children_.put(i, Val_unit);
}

void actor::join_children()
{
  for (int i = 0; i < brood::capacity; i++) {
    if (children_.at(i) == Val_unit) continue;
    across_handoff(handoff::blocking, "a join at the thread's end", [&] { zarn_thread_join(children_.at(i)); });
    children_.put(i, Val_unit);
  }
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

void actor::raise()
{
  std::string msg = "raised by " + std::to_string(serial_) + " #" + std::to_string(++raises_);
  value r = zarn::protect([&]() -> value { raise_failure(msg); });
  require(Is_exception_result(r) && zarn::message_of(Extract_exception(r)) == msg,
          "a raise of \"%s\" was not caught as raised", msg.c_str());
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
void actor::raise_across_handoff()
{
  std::string msg = "raised across a switch by " + std::to_string(serial_) + " #" + std::to_string(++raises_);
  value r = zarn::protect([&]() -> value {
    value inner = zarn::protect([&]() -> value {
      switch_once("a switch inside a handler");
      raise_failure(msg);
    });
    require(Is_exception_result(inner) && zarn::message_of(Extract_exception(inner)) == msg,
            "the inner handler did not catch \"%s\"", msg.c_str());
    zarn_raise(Extract_exception(inner));
  });
  require(Is_exception_result(r) && zarn::message_of(Extract_exception(r)) == msg,
          "the outer handler did not catch \"%s\" re-raised", msg.c_str());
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
  require(zarn_state->id == 0 && zarn_domain_lock_held() && zt::active_thread(0) == zt::self_record(),
          "a signal for domain 0 is handled by a thread that does not run it");
  signals_handled.fetch_add(1);
}

void actor::signal()
{
  signals_raised.fetch_add(1);
  zarn_test_raise_signal(0, handle_signal, nullptr);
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
    last_act = polling("making the last exception", [] { return zarn_make_exception("Failure", "last act"); });
  books_of(zarn_state->id).members--;
  giving_up_lock();
  if (l.raise_at_end) zarn_raise(last_act);
}

// The closure of a spawned domain, on its first thread, whose record the
// domain-initialize hook has just made.
void run_domain_first(int k, uint64_t seed, int ops, bool orphans, bool raises)
{
  int id = zarn_state->id;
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
    actor a(role::domain_first, seed, 0);
    name_actor("first thread", a.thread_id());
    a.live(ops);
    if (orphans) a.forget_children();
    else a.join_children();
  });
  slots[k].returned = true;
  b.members--;
  b.first_stopping = 1;
  giving_up_lock();
  if (raises) zarn_failwith(("domain slot " + std::to_string(k) + " ends").c_str());
}

// ---- Foreign threads ----

void foreign_cycle(rng &r)
{
  books &b = books_of(0);
  b.foreign_in_flight++;
  require(zarn_c_thread_register() == 1, "a foreign thread could not register");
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
  b.foreign_in_zarn--;
  giving_up_lock();
  zarn_enter_blocking_section();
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
  void spawn_domain(int k);
  void join_domain(int k);
  void check_stopped(int id);
  bool id_reused(int id) const;
  void check_overfull_spawn();
  void wind_down();

  rng &rng_;
  brood workers_;
  std::vector<std::thread> foreign_;
};

void controller::run()
{
  for (int i = 0; i < the_plan.foreign_threads; i++) foreign_.emplace_back(run_foreign, i, rng_.next());
  actor self(role::controller, rng_.next(), 0);
  name_actor("the controller, thread", self.thread_id());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(the_plan.seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    self.step();
    tend_workers();
    tend_domains();
    if (rng_.between(1, 1000) <= overfull_spawn_per_mille) check_overfull_spawn();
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
    if (d != Val_unit) {
      across_handoff(handoff::blocking, "the join of an ended thread", [&] { zarn_thread_join(workers_.at(i)); });
      workers_.put(i, Val_unit);
    }
    if (stopping.load() || b.members.load() >= the_plan.threads_per_domain) continue;
    workers_.put(i, create_thread([l](value) {
                   run_worker(l);
                   return Val_unit;
                 }));
  }
}

void controller::spawn_domain(int k)
{
  domain_slot &s = slots[k];
  uint64_t seed = rng_.next();
  int ops = rng_.between(domain_ops_min, domain_ops_max);
  bool orphans = rng_.percent(50);
  bool raises = rng_.percent(domain_raise_percent);
  s.returned = false;
  value h = polling("a domain's spawn", [&] {
    return zarn_domain_spawn(zarn::closure([k, seed, ops, orphans, raises](value) {
      run_domain_first(k, seed, ops, orphans, raises);
      return Val_unit;
    }));
  });
  zarn_modify_generational_global_root(&s.handle, h);
  s.id = zarn_domain_handle_id(h);
  s.in_use = true;
  s.raises = raises;
  domains_spawned.fetch_add(1, std::memory_order_relaxed);
}

// By now the domain's stop has joined all its threads and retired it: its
// id is free for the next spawn, and nothing of it may remain.
void controller::join_domain(int k)
{
  domain_slot &s = slots[k];
  std::string got;
  across_handoff(handoff::blocking, "a domain's join", [&] {
    value r = zarn::protect([&] { return zarn_domain_join(s.handle); });
    got = Is_exception_result(r) ? zarn::message_of(Extract_exception(r)) : "";
  });
  std::string want = s.raises ? "domain slot " + std::to_string(k) + " ends" : "";
  require(got == want, "the join of domain %d gave \"%s\", not \"%s\"", s.id, got.c_str(), want.c_str());
  zarn_modify_generational_global_root(&s.handle, Val_unit);
  s.in_use = false;
  if (!id_reused(s.id)) check_stopped(s.id);
}

// The domain's stop joined every other thread of it and retired it.
void controller::check_stopped(int id)
{
  books &b = books_of(id);
  require(b.holders.load() == 0 && b.in_handoff.load() == 0 && b.members.load() == 0 && b.creating.load() == 0 &&
              b.first_stopping.load() == 1,
          "domain %d stopped with %d holder(s), %d thread(s) in a handoff, %d member(s) and %d creation(s)", id,
          b.holders.load(), b.in_handoff.load(), b.members.load(), b.creating.load());
  require(zt::active_thread(id) == nullptr && zt::tick_thread_running(id) == 0,
          "domain %d stopped with a record or a tick thread left", id);
  uintnat waiting = zt::masterlock_waiters_locked(zt::domain_masterlock(id));
  require(waiting == 0, "domain %d stopped with %lu thread(s) counted as waiting for its master lock", id,
          (unsigned long)waiting);
}

// A domain retires before its join returns, so a spawn for another slot
// may already have been given its id.
bool controller::id_reused(int id) const
{
  for (int k = 0; k < the_plan.domain_slots; k++)
    if (slots[k].in_use && slots[k].id == id) return true;
  return false;
}

void controller::tend_domains()
{
  for (int k = 0; k < the_plan.domain_slots; k++) {
    if (slots[k].in_use && slots[k].returned.load()) join_domain(k);
    if (!slots[k].in_use && !stopping.load()) spawn_domain(k);
  }
}

// max_domains is one more than the slots: with every slot's domain
// running, one more spawn must be refused. A domain frees its id when it
// retires, after setting `returned` and before its join, so a spawn that
// succeeds must find some slot returned.
void controller::check_overfull_spawn()
{
  for (int k = 0; k < the_plan.domain_slots; k++)
    if (!slots[k].in_use) return;
  value extra = Val_unit;
  zarn::roots roots(extra);
  std::string got = polling("a spawn beyond max_domains", [&] {
    return zarn_test::raised_by([&] { extra = zarn_domain_spawn(zarn::closure([](value) { return Val_unit; })); });
  });
  if (got.empty()) {
    bool some_returned = false;
    for (int k = 0; k < the_plan.domain_slots; k++) some_returned |= slots[k].returned.load();
    require(some_returned, "a spawn beyond max_domains succeeded while every slot's domain ran");
    across_handoff(handoff::blocking, "the join of a spawn beyond max_domains", [&] { zarn_domain_join(extra); });
    return;
  }
  require(got == "zarn_domain_spawn: all domains are in use", "a spawn beyond max_domains gave \"%s\"", got.c_str());
  overfull_spawns.fetch_add(1, std::memory_order_relaxed);
}

void controller::wind_down()
{
  stopping = true;
  for (int i = 0; i < brood::capacity; i++) {
    if (workers_.at(i) == Val_unit) continue;
    across_handoff(handoff::blocking, "a join at the end of the run", [&] { zarn_thread_join(workers_.at(i)); });
    workers_.put(i, Val_unit);
  }
  for (int k = 0; k < the_plan.domain_slots; k++)
    if (slots[k].in_use) join_domain(k);
  across_handoff(handoff::blocking, "the foreign threads' end", [this] {
    zarn_enter_blocking_section();
    for (std::thread &t : foreign_) t.join();
    zarn_leave_blocking_section();
  });
}

} // namespace

// ---- The run ----

namespace {

struct options {
  uint64_t seed;
  double seconds = 10;
  bool torture = false;
};

constexpr const char *usage = "usage: stress_runner [--seed N] [--seconds S] [--torture]\n";

bool parse_options(int argc, char **argv, options &o)
{
  o.seed = ((uint64_t)std::random_device{}() << 32) ^ std::random_device{}();
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    char *end = nullptr;
    if (arg == "--torture") {
      o.torture = true;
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

std::string rerun_of(const char *program, const options &o)
{
  char secs[32];
  snprintf(secs, sizeof secs, "%g", o.seconds);
  return std::string(program) + " --seed " + std::to_string(o.seed) + " --seconds " + secs +
         (o.torture ? " --torture" : "");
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

void blocking_nap()
{
  zarn_enter_blocking_section();
  struct timespec t = {0, nap_usec_max * nsec_per_usec};
  nanosleep(&t, nullptr);
  zarn_leave_blocking_section();
}

// Makes what is made once and kept: domain 0's tick thread (whose
// arguments it frees itself, before its first tick), a domain's set-up,
// the first thread's backtrace buffer and register area. Returns the live
// bytes that the end of the run must come back to.
intnat warm_up()
{
  zarn_test::join(zarn_test::spawn([] {}));
  while (zarn_test_interrupt_requests(0) == 0) blocking_nap();
  std::atomic<bool> registered{false};
  std::thread foreign([&] {
    registered = zarn_c_thread_register() == 1 && zarn_c_thread_unregister() == 1;
  });
  zarn_enter_blocking_section();
  foreign.join();
  zarn_leave_blocking_section();
  require(registered, "the warm-up's foreign thread could not register");
  value dom = zarn_domain_spawn(zarn::closure([](value) { return Val_unit; }));
  zarn::roots roots(dom);
  zarn_domain_join(dom);
  require(zarn_test::raised_by([] { zarn_failwith("warm-up"); }) == "warm-up", "the warm-up's raise was lost");
  zarn_with_gc_regs([](value *, void *) {}, nullptr);
  return zarn_test::live_bytes_after_collection();
}

void final_checks(intnat live_at_start)
{
  check_holder("the end of the run");
  books &b = books_of(0);
  require(zt::ring_size(0) == 1 && b.members.load() == 1 && b.foreign_in_flight.load() == 0,
          "after the end of the run domain 0 has %d records", zt::ring_size(0));
  // The last raisers have been joined; entering a blocking section runs
  // whatever is still pending.
  across_handoff(handoff::blocking, "the last blocking section", [] {
    zarn_enter_blocking_section();
    zarn_leave_blocking_section();
  });
  require(signals_handled.load() == signals_raised.load(), "%lu signal(s) were raised for domain 0, %lu handled",
          (unsigned long)signals_raised.load(), (unsigned long)signals_handled.load());
  for (int k = 0; k < max_domain_slots; k++) publish_first(k, Val_unit);
  intnat live = zarn_test::live_bytes_after_collection();
  require(live == live_at_start, "the run ends with %ld live bytes outside the heap, not %ld as it began",
          (long)live, (long)live_at_start);
}

void print_banner(const char *rerun)
{
  printf("stress_runner: seed %" PRIu64 ", %g s, torture %s, backtraces %s\n", the_plan.seed, the_plan.seconds,
         the_plan.torture ? "on" : "off", the_plan.backtraces ? "on" : "off");
  printf("  %d spawned domain(s) at a time, %d top thread(s) in domain 0, %d foreign thread(s), "
         "at most %d threads per domain\n  rerun with: %s\n",
         the_plan.domain_slots, the_plan.top_workers, the_plan.foreign_threads, the_plan.threads_per_domain, rerun);
  fflush(stdout);
}

void print_summary(double elapsed)
{
  static const char *const names[op_kinds] = {"create", "join", "yield", "poll", "blocking", "allocate",
                                              "renew", "raise", "raise across", "regs across", "collect",
                                              "join a first thread", "signal"};
  printf("stress_runner: passed in %.1f s: %lu threads created, %lu domains spawned, %lu foreign cycles, "
         "%lu refused spawns, %lu signals handled, %lu collections\n  operations:",
         elapsed, (unsigned long)threads_created.load(), (unsigned long)domains_spawned.load(),
         (unsigned long)foreign_cycles.load(), (unsigned long)overfull_spawns.load(),
         (unsigned long)signals_handled.load(), (unsigned long)zarn_test_collections());
  for (int k = 0; k < op_kinds; k++) printf(" %s %lu,", names[k], (unsigned long)op_counts[k].load());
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
