// SPDX-License-Identifier: MIT
// Internals shared by the stand-in runtime's files. Nothing here is
// exported from libzarnrt.
//
// Lock order (a lock may be taken while holding the ones above it):
//   a domain's lock (held while running Zarn code, or by its backup thread)
//     stw.lock (collections, domain start and retirement)
//       heap.lock (allocation, the collection itself)
//         roots.lock (global roots), channels.lock, log.lock, trace.lock
//     a domain's bt_mutex and sig_mutex (taken briefly, nothing nested;
//     but zarn_fork holds its domain's bt_mutex, then every domain's
//     sig_mutex in the order of the ids, while it takes the locks below
//     stw.lock)
//   signal_stacks.lock: a leaf, taken with or without any of the above;
//     it guards the spare Zarn stacks and profiler states as well
// The threads library's master-lock mutex sits above a domain's lock.
#ifndef ZARN_RUNTIME_INTERNAL_H
#define ZARN_RUNTIME_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <deque>
#include <vector>

#include "zarn/domain.h"
#include "zarn/fail.h"
#include "zarn/memory.h"
#include "zarn/roots.h"
#include "zarn/testing.h"
#include "zarn/trace.h"
#include "zarn/values.h"

struct memprof_thread_s {
  struct zarn_domain_internal *dom;
  uint32_t owner; // the thread it profiles, set at its first allocation
  bool is_main;   // the domain's own state, never freed
  std::atomic<uintnat> allocated_words;
  std::atomic<intnat> label{-1}; // names the thread in the timeline
};

// A Zarn stack: slots[0 .. sp) are live values, pushed by its owner. Its
// first slots come in one block with it; a stack that outgrows them moves
// to slots of their own.
struct stack_info {
  uint32_t owner; // the thread that first pushed, 0 until then
  uintnat sp;
  uintnat capacity;
  uintnat first_capacity; // of first_slots
  value *slots;
  value first_slots[];
};

namespace zarn::rt {

// A register-save bucket. gc_regs points at the slots of the innermost
// bucket in use; prev_regs chains to the one it interrupted.
struct regs_bucket {
  uint32_t owner;
  regs_bucket *next_free;
  value *prev_regs;
  value slots[ZARN_GC_REGS_SLOTS];
};
inline regs_bucket *regs_bucket_of(value *regs)
{
  return reinterpret_cast<regs_bucket *>(reinterpret_cast<char *>(regs) -
                                         offsetof(regs_bucket, slots));
}

[[noreturn]] void fatalf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether the runtime checks its callers (see ZARN_RUNTIME_CHECKS).
constexpr bool checks = ZARN_RUNTIME_CHECKS != 0;

// Whether this is the testing build of the runtime, which the tests and
// benchmarks load in place of the shipped one: the same paths, and the test
// controls of zarn/testing.h beside them, exported by it alone. The shipped
// build has none of the controls' code, and every place where a control
// could change what the runtime does (a failure on demand, torture, an
// armed signal, the call log and its traps) is compiled out of it. Set by
// the build for each of the two, never by a user.
#ifndef ZARN_TEST_CONTROLS
#error "ZARN_TEST_CONTROLS must be defined by the runtime's build: 1 for its testing build, 0 for the shipped one"
#endif
constexpr bool controls = ZARN_TEST_CONTROLS != 0;

[[gnu::cold, gnu::noinline]] uint32_t assign_token();
inline uint32_t token()
{
  uint32_t mine = zarn_thread_token_tls;
  return __builtin_expect(mine != 0, 1) ? mine : assign_token();
}

// What the backup thread is told about its domain (zarn/domain.h).
enum bt_message : int {
  BT_IN_ZARN = ZARN_BT_IN_ZARN,
  BT_IN_BLOCKING_SECTION = ZARN_BT_IN_BLOCKING_SECTION,
  BT_TERMINATE = ZARN_BT_TERMINATE,
};

struct pending_signal {
  void (*handler)(void *);
  void *data;
};

struct domain {
  zarn_domain_state state;
  int id;

  // Guarded by stw.lock.
  bool in_use;  // the id is taken: the domain runs or is retiring
  bool running; // counted in zarn_num_domains_running; takes part in collections
  uint64_t arrived_epoch;

  // The domain lock is state.domain_lock: 0 when free, else the holder's
  // token shifted left by one, with bit 0 set once another thread has
  // waited for it. It is in the public state for the inline fast paths, as
  // are the backup thread's message and the pending flags.

  // The backup thread. It is started before the domain's first thread, by
  // the thread that spawns the domain (or starts the runtime), and stopped
  // by the domain's first thread as the domain retires: bt_thread and
  // bt_running are written only at those two points, each ordered with
  // the other by the creation of the domain's thread.
  pthread_t bt_thread;
  bool bt_running;
  pthread_mutex_t bt_mutex;
  pthread_cond_t bt_cond;
  std::atomic<uint64_t> interrupt_seq;   // bumped by every interrupt
  std::atomic<uint64_t> bt_handled_seq;  // the last one the backup thread took
  std::atomic<uint32_t> bt_token;
  std::atomic<uintnat> bt_hook_calls;
  std::atomic<uintnat> interrupt_requests;

  // Polling. interrupt_word is the one load of a polling point's fast path.
  std::atomic<uintnat> interrupt_word;
  pthread_mutex_t sig_mutex;
  std::deque<pending_signal> signals;
  // A signal armed to be raised at a chosen polling point. While it is
  // armed, action_pending is kept set, so that every polling point reaches
  // zarn_process_pending_actions, which counts it down. The countdown and
  // the signal are guarded by sig_mutex.
  std::atomic<bool> signal_armed;
  uintnat signal_countdown;
  pending_signal armed_signal;

  // The allocation profiler; current_memprof belongs to the lock holder.
  memprof_thread_s main_memprof;
  memprof_thread_s *current_memprof;
};

inline domain *domain_of(zarn_domain_state *s) { return reinterpret_cast<domain *>(s->internal); }
inline domain *domain_of(zarn_domain_internal *d) { return reinterpret_cast<domain *>(d); }

domain *self_domain(const char *what);
domain *domain_at(int id);
uintnat domain_count();

inline uint32_t lock_holder(domain *d) { return d->state.domain_lock.load(std::memory_order_relaxed) >> 1; }

// Reports a thread that acts as if it ran Zarn code without its domain lock.
inline void check_in_zarn(domain *d, const char *what)
{
  if (checks && lock_holder(d) != token())
    fatalf("%s called by a thread that does not hold the lock of domain %d", what, d->id);
}

void interrupt_domain(domain *d);
// A polling point of the thread holding d's lock: it takes part in a
// pending collection, calls the external-interrupt hook (which may hand the
// domain to another thread for a while) and runs pending actions.
void handle_interrupts(domain *d);
inline void poll(domain *d)
{
  if (d->interrupt_word.load(std::memory_order_relaxed) != 0) handle_interrupts(d);
}
// A point where a collection may stop the calling thread, which holds d's lock.
void safepoint(domain *d);
extern std::atomic<bool> stw_requested;
inline void safepoint_fast(domain *d)
{
  if (stw_requested.load(std::memory_order_acquire)) safepoint(d);
}
// Runs fn with every other running domain stopped; the caller holds self's lock.
void stop_the_world(domain *self, void (*fn)(void *), void *arg);
// Applies fn to every running domain; only inside stop_the_world.
template <class F>
void for_each_running_domain(F fn)
{
  for (uintnat i = 0; i < domain_count(); i++) {
    domain *d = domain_at((int)i);
    if (d->running) fn(d);
  }
}

// Heap.
void heap_init();
void heap_prepare_fork();
void heap_after_fork(bool child);
bool is_domain_global_root(value *slot);

// Memory outside the heap. An allocation that a test control makes fail;
// never in the shipped build.
bool alloc_fault(zarn_alloc_kind kind);
inline bool alloc_should_fail(zarn_alloc_kind kind)
{
  if constexpr (controls) return alloc_fault(kind);
  (void)kind;
  return false;
}
stack_info *new_stack(uintnat wsize);
void *counted_alloc(size_t size, bool zero);
void counted_free(void *block);
void memprof_init_main(domain *d);
void signal_stacks_init();
void signal_stacks_prepare_fork();
void signal_stacks_after_fork(bool child);
void memprof_attribute(domain *d, mlsize_t words);
void free_thread_slice(zarn_domain_state *s);

// Exceptions.
constexpr int backtrace_max = 64;
extern std::atomic<int> backtraces_default;
void exceptions_init();
void record_backtrace(zarn_domain_state *s, value exn, const char *where);

// Channels and fork.
void channels_prepare_fork();
void channels_after_fork(bool child);
bool domains_settle_for_fork();
void domains_prepare_fork(domain *d);
void domains_after_fork(domain *d, bool child);
// The runtime's own OS threads (domains' and backup threads): 0 or the
// error of the creation, which the test controls can make fail.
int create_os_thread(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);
// 0 or the error of the thread's creation.
int start_backup_thread(domain *d);

// A record of events that tests and tools switch on and read back: one
// vector for the process, guarded by a mutex, written only while on. The
// mutex is taken before a fork and made anew in the child, since a thread
// outside Zarn code may be adding an event at that moment.
template <class Event>
class recorder {
 public:
  bool on() const { return on_.load(std::memory_order_relaxed); }
  void add(const Event &e)
  {
    pthread_mutex_lock(&lock_);
    if (on()) events_.push_back(e);
    pthread_mutex_unlock(&lock_);
  }
  void start()
  {
    pthread_mutex_lock(&lock_);
    events_.clear();
    on_.store(true);
    pthread_mutex_unlock(&lock_);
  }
  void stop()
  {
    pthread_mutex_lock(&lock_);
    on_.store(false);
    pthread_mutex_unlock(&lock_);
  }
  size_t size()
  {
    pthread_mutex_lock(&lock_);
    size_t n = events_.size();
    pthread_mutex_unlock(&lock_);
    return n;
  }
  Event at(size_t i)
  {
    pthread_mutex_lock(&lock_);
    Event e = i < events_.size() ? events_[i] : Event{};
    pthread_mutex_unlock(&lock_);
    return e;
  }
  void prepare_fork() { pthread_mutex_lock(&lock_); }
  void after_fork(bool child)
  {
    if (child) pthread_mutex_init(&lock_, nullptr);
    else pthread_mutex_unlock(&lock_);
  }

 private:
  std::atomic<bool> on_{false};
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::vector<Event> events_;
};

// The timeline. Recording is out of line and cold, so that the check on the
// hot paths costs one load and no saved registers.
extern recorder<zarn_trace_event> &timeline;
[[gnu::cold, gnu::noinline]] void trace_slow(int domain_id, int kind, intnat label);
inline void trace_event(int domain_id, int kind, intnat label = 0)
{
  if (timeline.on()) trace_slow(domain_id, kind, label);
}

// The call log, recorded out of line like the timeline, and a test's trap
// on one call of one thread (zarn_test_on_next_call), which the same check
// finds. Both are test controls: only the testing build has them.
extern recorder<zarn_call_record> &calls;
struct call_trap {
  const char *what;
  uint32_t thread;
  void (*fn)(void *);
  void *data;
};
extern std::atomic<call_trap *> armed_trap;
[[gnu::cold, gnu::noinline]] void log_slow(const char *what, intnat arg, intnat arg2);
inline void log_call(const char *what, intnat arg = 0, intnat arg2 = 0)
{
  if constexpr (controls && checks)
    if (calls.on() || armed_trap.load(std::memory_order_relaxed) != nullptr) log_slow(what, arg, arg2);
  (void)what, (void)arg, (void)arg2;
}

// The test controls of zarn/testing.h, each defined beside what it
// controls, in the testing build only, and named as the control without
// its zarn_test_ prefix. testing.cpp exports them under their own names.
namespace test {
uint32_t thread_token();
void fail_nth_alloc(zarn_alloc_kind kind, uintnat nth);
void fail_every_alloc(zarn_alloc_kind kind, int on);
intnat live_bytes();
uintnat signal_stacks();
uintnat spare_signal_stacks();
uintnat signal_stack_system_calls();
void collect();
void set_torture(int on);
uintnat collections();
uintnat finalizations();
uintnat heap_live_words();
void raise_signal(int domain_id, void (*handler)(void *), void *data);
void raise_signal_after(int domain_id, uintnat polls, void (*handler)(void *), void *data);
zarn_domain_state *domain_state(int domain_id);
uintnat interrupt_requests(int domain_id);
uintnat backup_hook_calls(int domain_id);
int interrupt_pending(int domain_id);
uint32_t backup_thread_token(int domain_id);
void log_start();
void log_stop();
size_t log_size();
zarn_call_record log_entry(size_t i);
void on_next_call(const char *what, void (*fn)(void *), void *data);
} // namespace test

} // namespace zarn::rt

#endif
