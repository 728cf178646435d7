// SPDX-License-Identifier: MIT
// Domains, their locks and backup threads, interrupts, and the
// stop-the-world rendezvous that collections use.
//
// A domain is "in Zarn code" while some thread holds its domain lock: the
// thread running Zarn code, or the backup thread serving an interrupt on
// the domain's behalf. A collection needs every running domain in Zarn code
// and stopped: the leader interrupts the others, and each arrives at its
// next safepoint holding its domain lock (a polling point, an allocation,
// a blocking-section exit, or the backup thread's service of the interrupt).
//
// The backup thread sleeps until its domain is outside Zarn code
// (BT_IN_BLOCKING_SECTION) and has an interrupt it has not yet served. The
// interrupter bumps interrupt_seq and wakes it if it reads that message.
// Entering a blocking section only stores the message, with no fence, so an
// interrupter can read the old one and wake nobody: the leader of a
// collection therefore interrupts the domains that have not arrived again
// every millisecond, and a missed tick is served by the next thread that
// runs Zarn code, which finds the domain's interrupt word still set.
#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"
#include "zarn/trace.h"
#include "zarn/zarn.hpp"

ZARN_EXPORT __thread zarn_domain_state *zarn_state __attribute__((tls_model("initial-exec"))) = nullptr;
ZARN_EXPORT __thread uint32_t zarn_thread_token_tls __attribute__((tls_model("initial-exec"))) = 0;
ZARN_EXPORT struct zarn_params zarn_params = {16, 128, 32768};
ZARN_EXPORT std::atomic<intnat> zarn_num_domains_running{0};
ZARN_EXPORT int zarn_debugger_in_use = 0;

ZARN_EXPORT void (*zarn_enter_blocking_section_hook)(void) = nullptr;
ZARN_EXPORT void (*zarn_leave_blocking_section_hook)(void) = nullptr;
ZARN_EXPORT void (*zarn_domain_external_interrupt_hook)(void) = nullptr;
ZARN_EXPORT void (*zarn_domain_initialize_hook)(void) = nullptr;
ZARN_EXPORT void (*zarn_domain_stop_hook)(void) = nullptr;

namespace zarn::rt {

std::atomic<uint32_t> next_token{0};

uint32_t assign_token()
{
  zarn_thread_token_tls = next_token.fetch_add(1, std::memory_order_relaxed) + 1;
  return zarn_thread_token_tls;
}
std::atomic<bool> stw_requested{false};
std::atomic<int> backtraces_default{0};

namespace {

domain *domains = nullptr;
uintnat ndomains = 0;
thread_local bool is_backup_thread = false;
// Between a thread's entry into a blocking section and its exit.
thread_local bool outside_zarn = false;

struct stw_sync {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool pending = false;
  uint64_t epoch = 0;
  intnat arrived = 0;
  // Threads of spawned domains, from their spawn until their handle is
  // marked done: a domain leaves the running count well before that.
  intnat domain_threads = 0;
};
stw_sync &stw = *new stw_sync;

} // namespace

void fatalf(const char *fmt, ...)
{
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  zarn_fatal_error(msg);
}

domain *self_domain(const char *what)
{
  zarn_domain_state *s = zarn_state;
  if (checks && s == nullptr) fatalf("%s called by a thread that belongs to no domain", what);
  return domain_of(s);
}

domain *domain_at(int id) { return &domains[id]; }
uintnat domain_count() { return ndomains; }

bool is_domain_global_root(value *slot)
{
  uintnat base = (uintnat)domains, p = (uintnat)slot;
  if (domains == nullptr || p < base || p >= base + ndomains * sizeof(domain)) return false;
  return (p - base) % sizeof(domain) ==
         offsetof(domain, state) + offsetof(zarn_domain_state, backtrace_last_exn);
}

// ---- Stop the world ----

namespace {

// Caller holds stw.lock and d's domain lock. Takes part in every pending
// collection, and returns once none is pending.
void await_collections_locked(domain *d)
{
  while (stw.pending) {
    if (d->running && d->arrived_epoch != stw.epoch) {
      d->arrived_epoch = stw.epoch;
      stw.arrived++;
      pthread_cond_broadcast(&stw.cond);
    }
    uint64_t epoch = stw.epoch;
    while (stw.pending && stw.epoch == epoch) pthread_cond_wait(&stw.cond, &stw.lock);
  }
}

// A domain that entered a blocking section just as it was interrupted may
// have had its backup thread left asleep (see zarn_bt_exit_zarn): the
// leader interrupts those that have not arrived again, until they do.
constexpr long stw_retry_nsec = 1000000;

void interrupt_latecomers(domain *self)
{
  for (uintnat i = 0; i < ndomains; i++) {
    domain *d = &domains[i];
    if (d->running && d != self && d->arrived_epoch != stw.epoch) interrupt_domain(d);
  }
}

} // namespace

void safepoint(domain *d)
{
  if (!stw_requested.load(std::memory_order_acquire)) return;
  pthread_mutex_lock(&stw.lock);
  await_collections_locked(d);
  pthread_mutex_unlock(&stw.lock);
}

void stop_the_world(domain *self, void (*fn)(void *), void *arg)
{
  pthread_mutex_lock(&stw.lock);
  await_collections_locked(self);
  stw.pending = true;
  stw.epoch++;
  stw.arrived = 1;
  self->arrived_epoch = stw.epoch;
  stw_requested.store(true, std::memory_order_release);
  interrupt_latecomers(self);
  while (stw.arrived < zarn_num_domains_running.load()) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += stw_retry_nsec;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000;
    }
    if (pthread_cond_clockwait(&stw.cond, &stw.lock, CLOCK_MONOTONIC, &deadline) == ETIMEDOUT)
      interrupt_latecomers(self);
  }
  fn(arg);
  stw.pending = false;
  stw_requested.store(false, std::memory_order_release);
  pthread_cond_broadcast(&stw.cond);
  pthread_mutex_unlock(&stw.lock);
}

// ---- The domain lock ----

} // namespace zarn::rt

using namespace zarn::rt;

namespace {

constexpr uint32_t contended = 1;

void futex_wait(std::atomic<uint32_t> *word, uint32_t expected)
{
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<uint32_t> *word)
{
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// A waiter marks the word contended before sleeping, so that the holder's
// release knows to wake someone. Once contended, a word stays so until the
// next release, which may then wake nobody: that costs a system call, never
// a lost wake-up.
void lock_slow(domain *d, uint32_t mine)
{
  for (;;) {
    uint32_t w = d->state.domain_lock.load(std::memory_order_relaxed);
    if (w == 0) {
      if (d->state.domain_lock.compare_exchange_weak(w, mine | contended, std::memory_order_acquire)) return;
      continue;
    }
    if ((w & contended) == 0 &&
        !d->state.domain_lock.compare_exchange_weak(w, w | contended, std::memory_order_relaxed))
      continue;
    futex_wait(&d->state.domain_lock, w | contended);
  }
}

} // namespace

void zarn_acquire_domain_lock(void)
{
  domain *d = self_domain("zarn_acquire_domain_lock");
  log_call("zarn_acquire_domain_lock", d->id);
  uint32_t me = token();
  if (checks && lock_holder(d) == me) fatalf("the lock of domain %d was taken twice by the same thread", d->id);
  uint32_t free_word = 0;
  if (!d->state.domain_lock.compare_exchange_strong(free_word, me << 1, std::memory_order_acquire))
    lock_slow(d, me << 1);
}

void zarn_release_domain_lock(void)
{
  domain *d = self_domain("zarn_release_domain_lock");
  log_call("zarn_release_domain_lock", d->id);
  if (checks && lock_holder(d) != token())
    fatalf("the lock of domain %d was released by a thread that does not hold it", d->id);
  if (d->state.domain_lock.exchange(0, std::memory_order_release) & contended) futex_wake_one(&d->state.domain_lock);
}

// The inline fast paths' way in: the lock word's compare-and-swap failed, or
// the thread has no token yet.
void zarn_domain_lock_wait(zarn_domain_state *state)
{
  (void)state;
  zarn_acquire_domain_lock();
}

void zarn_domain_lock_wake(zarn_domain_state *state) { futex_wake_one(&state->domain_lock); }

// The steps of the separate calls, in their order and with their checks:
// the call log of a checked build shows each of them.
void zarn_bt_acquire_domain_lock(void)
{
  if (zarn_bt_is_in_blocking_section()) zarn_bt_enter_zarn();
  zarn_acquire_domain_lock();
}

void zarn_bt_release_domain_lock(int others_waiting)
{
  if (!others_waiting && zarn_bt_is_in_blocking_section() == 0) zarn_bt_exit_zarn();
  zarn_release_domain_lock();
}

// Only in a fork child, where the holder may be a thread that is gone.
void zarn_reset_domain_lock(void)
{
  domain *d = self_domain("zarn_reset_domain_lock");
  log_call("zarn_reset_domain_lock", d->id);
  d->state.domain_lock.store(0, std::memory_order_relaxed);
}

int zarn_domain_lock_held(void)
{
  return zarn_state != nullptr && lock_holder(domain_of(zarn_state)) == token();
}

// ---- The backup thread ----

namespace {

void wake_backup(domain *d)
{
  pthread_mutex_lock(&d->bt_mutex);
  pthread_cond_signal(&d->bt_cond);
  pthread_mutex_unlock(&d->bt_mutex);
}

bool backup_has_work(domain *d, int msg)
{
  return msg == BT_IN_BLOCKING_SECTION &&
         d->interrupt_seq.load() != d->bt_handled_seq.load();
}

// Serves one round of interrupts while the domain is outside Zarn code: a
// pending collection, and the external-interrupt hook, which leaves any
// request it does not consume for the next thread that runs Zarn code.
void *backup_main(void *arg)
{
  domain *d = static_cast<domain *>(arg);
  zarn_state = &d->state;
  is_backup_thread = true;
  d->bt_token.store(token());
  pthread_mutex_lock(&d->bt_mutex);
  for (;;) {
    int msg;
    while ((msg = d->state.bt_msg.load()) != BT_TERMINATE && !backup_has_work(d, msg))
      pthread_cond_wait(&d->bt_cond, &d->bt_mutex);
    if (msg == BT_TERMINATE) break;
    pthread_mutex_unlock(&d->bt_mutex);
    zarn_acquire_domain_lock();
    d->bt_handled_seq.store(d->interrupt_seq.load());
    safepoint(d);
    if (auto hook = zarn_domain_external_interrupt_hook) {
      d->bt_hook_calls.fetch_add(1, std::memory_order_relaxed);
      hook();
    }
    zarn_release_domain_lock();
    pthread_mutex_lock(&d->bt_mutex);
  }
  pthread_mutex_unlock(&d->bt_mutex);
  return nullptr;
}

} // namespace

int zarn::rt::create_os_thread(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *),
                               void *arg)
{
  if (alloc_should_fail(ZARN_ALLOC_OS_THREAD)) return EAGAIN;
  return pthread_create(thread, attr, fn, arg);
}

namespace {

void stop_backup_thread(domain *d)
{
  pthread_mutex_lock(&d->bt_mutex);
  d->state.bt_msg.store(BT_TERMINATE);
  pthread_cond_signal(&d->bt_cond);
  pthread_mutex_unlock(&d->bt_mutex);
  pthread_join(d->bt_thread, nullptr);
  d->bt_running = false;
}

} // namespace

int zarn::rt::start_backup_thread(domain *d)
{
  d->state.bt_msg.store(BT_IN_ZARN);
  d->bt_handled_seq.store(d->interrupt_seq.load());
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  int rc = create_os_thread(&d->bt_thread, nullptr, backup_main, d);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  d->bt_running = rc == 0;
  return rc;
}

int zarn_bt_is_in_blocking_section(void)
{
  domain *d = self_domain("zarn_bt_is_in_blocking_section");
  int r = d->state.bt_msg.load() == BT_IN_BLOCKING_SECTION;
  log_call("zarn_bt_is_in_blocking_section", r);
  return r;
}

void zarn_bt_enter_zarn(void)
{
  domain *d = self_domain("zarn_bt_enter_zarn");
  log_call("zarn_bt_enter_zarn", d->id);
  // Unlike the exit, no interrupt can be missed here: a thread of the
  // domain is about to run Zarn code and will poll.
  d->state.bt_msg.store(BT_IN_ZARN, std::memory_order_release);
}

// A plain store, on the path of every blocking section. An interrupter that
// reads the message just before it changes leaves the backup thread asleep:
// a tick then waits for the next thread to run, which is all a tick can
// ask, and a collection interrupts again until the domain arrives.
void zarn_bt_exit_zarn(void)
{
  domain *d = self_domain("zarn_bt_exit_zarn");
  log_call("zarn_bt_exit_zarn", d->id);
  d->state.bt_msg.store(BT_IN_BLOCKING_SECTION, std::memory_order_release);
}

int zarn_bt_is_self(void) { return is_backup_thread; }

// ---- Interrupts and polling ----

void zarn::rt::interrupt_domain(domain *d)
{
  d->interrupt_word.store(1, std::memory_order_release);
  d->interrupt_seq.fetch_add(1);
  if (d->state.bt_msg.load() == BT_IN_BLOCKING_SECTION) wake_backup(d);
}

void zarn_interrupt_self(void)
{
  domain *d = self_domain("zarn_interrupt_self");
  log_call("zarn_interrupt_self", d->id);
  trace_event(d->id, ZARN_TRACE_INTERRUPT_REQUEST);
  d->interrupt_requests.fetch_add(1, std::memory_order_relaxed);
  interrupt_domain(d);
}

void zarn::rt::handle_interrupts(domain *d)
{
  d->interrupt_word.store(0, std::memory_order_relaxed);
  safepoint(d);
  if (auto hook = zarn_domain_external_interrupt_hook) {
    trace_event(d->id, ZARN_TRACE_INTERRUPT_HOOK);
    hook();
  }
  if (d->state.signals_pending.load() || d->state.action_pending.load()) zarn_process_pending_actions();
}

void zarn_poll(void)
{
  domain *d = self_domain("zarn_poll");
  check_in_zarn(d, "zarn_poll");
  poll(d);
}

// ---- Pending actions and signals ----

namespace {

void keep_polling(domain *d)
{
  d->state.action_pending.store(1);
  d->interrupt_word.store(1, std::memory_order_release);
}

[[gnu::noinline]] void run_pending_signals(domain *d)
{
  while (d->state.signals_pending.load(std::memory_order_acquire)) {
    pending_signal sig{nullptr, nullptr};
    pthread_mutex_lock(&d->sig_mutex);
    if (!d->signals.empty()) {
      sig = d->signals.front();
      d->signals.pop_front();
    }
    d->state.signals_pending.store(!d->signals.empty());
    pthread_mutex_unlock(&d->sig_mutex);
    if (sig.handler != nullptr) sig.handler(sig.data);
  }
}

// One polling point passes: the armed signal is raised at the one its
// countdown names, and until then every polling point must come here.
[[gnu::noinline]] void count_down_armed_signal(domain *d)
{
  pthread_mutex_lock(&d->sig_mutex);
  if (d->signal_armed.load(std::memory_order_relaxed)) {
    if (d->signal_countdown == 0) {
      d->signals.push_back(d->armed_signal);
      d->state.signals_pending.store(1);
      d->signal_armed.store(false, std::memory_order_relaxed);
    } else {
      d->signal_countdown--;
      keep_polling(d);
    }
  }
  pthread_mutex_unlock(&d->sig_mutex);
}

} // namespace

// With nothing pending this is a few loads: the explicit yield calls it
// every time. A signal raised just after the check is not lost: its raiser
// interrupts the domain, so the next polling point comes back here.
void zarn_process_pending_actions(void)
{
  domain *d = self_domain("zarn_process_pending_actions");
  check_in_zarn(d, "zarn_process_pending_actions");
  log_call("zarn_process_pending_actions", d->id);
  d->state.action_pending.store(0, std::memory_order_relaxed);
  if (controls && d->signal_armed.load(std::memory_order_relaxed)) count_down_armed_signal(d);
  if (d->state.signals_pending.load(std::memory_order_acquire)) run_pending_signals(d);
}

int zarn_check_pending_signals(void)
{
  domain *d = self_domain("zarn_check_pending_signals");
  int r = d->state.signals_pending.load();
  log_call("zarn_check_pending_signals", r);
  return r;
}

void zarn_set_action_pending(zarn_domain_state *state)
{
  domain *d = domain_of(state);
  log_call("zarn_set_action_pending", d->id);
  d->state.action_pending.store(1);
  d->interrupt_word.store(1, std::memory_order_release);
}

#if ZARN_TEST_CONTROLS
void zarn::rt::test::raise_signal(int domain_id, void (*handler)(void *), void *data)
{
  domain *d = domain_at(domain_id);
  pthread_mutex_lock(&d->sig_mutex);
  d->signals.push_back({handler, data});
  d->state.signals_pending.store(1);
  pthread_mutex_unlock(&d->sig_mutex);
  interrupt_domain(d);
}

void zarn::rt::test::raise_signal_after(int domain_id, uintnat polls, void (*handler)(void *), void *data)
{
  domain *d = domain_at(domain_id);
  pthread_mutex_lock(&d->sig_mutex);
  d->armed_signal = {handler, data};
  d->signal_countdown = polls;
  d->signal_armed.store(true, std::memory_order_relaxed);
  keep_polling(d);
  pthread_mutex_unlock(&d->sig_mutex);
  interrupt_domain(d);
}
#endif

// ---- Blocking sections ----

namespace {

void enter_hook()
{
  if (auto hook = zarn_enter_blocking_section_hook) {
    hook();
  } else {
    zarn_bt_exit_zarn();
    zarn_release_domain_lock();
  }
}

void leave_hook()
{
  if (auto hook = zarn_leave_blocking_section_hook) {
    hook();
  } else {
    zarn_bt_enter_zarn();
    zarn_acquire_domain_lock();
  }
}

domain *entering(const char *what)
{
  domain *d = self_domain(what);
  check_in_zarn(d, what);
  if (checks && outside_zarn) fatalf("%s called by a thread already in a blocking section", what);
  log_call(what, d->id);
  return d;
}

} // namespace

namespace {

// Pending actions first, and again for a signal that comes as the thread
// leaves: it is handled before blocking.
[[gnu::noinline]] void enter_blocking_section_slow(domain *d)
{
  for (;;) {
    if (d->state.signals_pending.load() || d->state.action_pending.load()) zarn_process_pending_actions();
    outside_zarn = true;
    trace_event(d->id, ZARN_TRACE_BLOCKING_ENTER);
    enter_hook();
    if (!d->state.signals_pending.load()) return;
    leave_hook();
    outside_zarn = false;
  }
}

} // namespace

void zarn_enter_blocking_section(void)
{
  domain *d = entering("zarn_enter_blocking_section");
  if (__builtin_expect(d->state.signals_pending.load(std::memory_order_relaxed) |
                           d->state.action_pending.load(std::memory_order_relaxed),
                       0))
    return enter_blocking_section_slow(d);
  outside_zarn = true;
  trace_event(d->id, ZARN_TRACE_BLOCKING_ENTER);
  enter_hook();
  if (__builtin_expect(d->state.signals_pending.load() != 0, 0)) {
    leave_hook();
    outside_zarn = false;
    enter_blocking_section_slow(d);
  }
}

void zarn_enter_blocking_section_no_pending(void)
{
  domain *d = entering("zarn_enter_blocking_section_no_pending");
  outside_zarn = true;
  trace_event(d->id, ZARN_TRACE_BLOCKING_ENTER);
  enter_hook();
}

void zarn_leave_blocking_section(void)
{
  if (checks && !outside_zarn) fatalf("zarn_leave_blocking_section called outside a blocking section");
  leave_hook();
  outside_zarn = false;
  domain *d = self_domain("zarn_leave_blocking_section");
  check_in_zarn(d, "zarn_leave_blocking_section (after its hook)");
  log_call("zarn_leave_blocking_section", d->id);
  trace_event(d->id, ZARN_TRACE_BLOCKING_LEAVE);
  safepoint_fast(d);
  if (d->state.signals_pending.load()) zarn_set_action_pending(&d->state);
}

// ---- Domain life ----

namespace {

// On the domain's first thread, which becomes the holder of its lock.
void start_domain_here(domain *d)
{
  zarn_domain_state &s = d->state;
  s.id = d->id;
  s.internal = reinterpret_cast<zarn_domain_internal *>(d);
  s.requested_external_interrupt.store(0);
  s.backtrace_active = backtraces_default.load();
  s.current_stack = new_stack(zarn_get_init_stack_wsize());
  if (s.current_stack == nullptr) fatalf("cannot allocate the main stack of domain %d", d->id);
  s.c_stack = nullptr;
  s.gc_regs = nullptr;
  s.gc_regs_buckets = nullptr;
  s.exn_handler = nullptr;
  s.local_roots = nullptr;
  s.backtrace_pos = 0;
  s.backtrace_buffer = nullptr;
  s.backtrace_last_exn = Val_unit;
  s.trap_sp_off = 0;
  s.trap_barrier_off = 0;
  s.external_raise = nullptr;
  zarn_register_generational_global_root(&s.backtrace_last_exn);
  d->interrupt_word.store(0);
  d->state.action_pending.store(0);
  d->state.signals_pending.store(0);
  // A signal armed for the id counts the new domain's polling points.
  pthread_mutex_lock(&d->sig_mutex);
  if (controls && d->signal_armed.load(std::memory_order_relaxed)) keep_polling(d);
  pthread_mutex_unlock(&d->sig_mutex);
  memprof_init_main(d);
  zarn_state = &s;
  outside_zarn = false;
  zarn_acquire_domain_lock();
}

// Steps, on the domain's last thread, which holds its lock:
// 1. leave the collections' count, after taking part in any pending one,
//    so that no collection scans the state freed next;
// 2. free the thread slice still loaded in the state;
// 3. give the domain lock up and stop the backup thread, which may still be
//    waiting for that lock to serve a last interrupt;
// 4. only then free the id, since its state record is reused by the next
//    domain that gets it.
void retire_domain(domain *d)
{
  pthread_mutex_lock(&stw.lock);
  await_collections_locked(d);
  d->running = false;
  zarn_num_domains_running.fetch_sub(1);
  pthread_cond_broadcast(&stw.cond);
  pthread_mutex_unlock(&stw.lock);

  free_thread_slice(&d->state);
  zarn_remove_generational_global_root(&d->state.backtrace_last_exn);
  d->current_memprof = nullptr;

  zarn_release_domain_lock();
  stop_backup_thread(d);
  zarn_state = nullptr;

  pthread_mutex_lock(&stw.lock);
  d->in_use = false;
  pthread_mutex_unlock(&stw.lock);
}

struct domain_ctl {
  std::atomic<int> refs{1};
  domain *dom = nullptr;
  value closure = Val_unit; // a global root
  value result = Val_unit;  // a global root
  bool raised = false;
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool done = false;
};

void ctl_unref(domain_ctl *ctl)
{
  if (ctl->refs.fetch_sub(1) != 1) return;
  zarn_remove_generational_global_root(&ctl->closure);
  zarn_remove_generational_global_root(&ctl->result);
  delete ctl;
}

domain_ctl *ctl_of(value handle) { return *static_cast<domain_ctl **>(Data_custom_val(handle)); }

void finalize_handle(value handle)
{
  if (domain_ctl *ctl = ctl_of(handle)) ctl_unref(ctl);
}

const custom_operations handle_ops = {"_domain", finalize_handle, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr};

void *domain_main(void *arg)
{
  domain_ctl *ctl = static_cast<domain_ctl *>(arg);
  domain *d = ctl->dom;
  start_domain_here(d);
  safepoint(d);
  bool set_up = false;
  value r = zarn::protect([&] {
    if (auto hook = zarn_domain_initialize_hook) hook();
    set_up = true;
    return zarn_callback(ctl->closure, Val_unit);
  });
  ctl->raised = Is_exception_result(r);
  zarn_modify_generational_global_root(&ctl->result, ctl->raised ? Extract_exception(r) : r);
  if (set_up) {
    if (auto hook = zarn_domain_stop_hook) {
      value s = zarn::protect([&] {
        hook();
        return Val_unit;
      });
      if (Is_exception_result(s) && !ctl->raised) {
        ctl->raised = true;
        zarn_modify_generational_global_root(&ctl->result, Extract_exception(s));
      }
    }
  }
  retire_domain(d);
  pthread_mutex_lock(&ctl->m);
  ctl->done = true;
  pthread_cond_broadcast(&ctl->c);
  pthread_mutex_unlock(&ctl->m);
  pthread_mutex_lock(&stw.lock);
  stw.domain_threads--;
  pthread_cond_broadcast(&stw.cond);
  pthread_mutex_unlock(&stw.lock);
  ctl_unref(ctl);
  return nullptr;
}

} // namespace

void zarn_runtime_start(void)
{
  if (domains != nullptr) fatalf("zarn_runtime_start called twice");
  ndomains = zarn_params.max_domains > 0 ? zarn_params.max_domains : 1;
  domains = new domain[ndomains]();
  for (uintnat i = 0; i < ndomains; i++) {
    domain *d = &domains[i];
    d->id = (int)i;
    d->state.id = (int)i;
    d->state.internal = reinterpret_cast<zarn_domain_internal *>(d);
    pthread_mutex_init(&d->bt_mutex, nullptr);
    pthread_cond_init(&d->bt_cond, nullptr);
    pthread_mutex_init(&d->sig_mutex, nullptr);
  }
  heap_init();
  signal_stacks_init();
  domain *d0 = &domains[0];
  d0->in_use = true;
  d0->running = true;
  zarn_num_domains_running.store(1);
  int rc = start_backup_thread(d0);
  if (rc != 0) fatalf("cannot start the backup thread of domain 0: %s", strerror(rc));
  start_domain_here(d0);
  exceptions_init();
}

value zarn_domain_spawn(value closure)
{
  domain *self = self_domain("zarn_domain_spawn");
  check_in_zarn(self, "zarn_domain_spawn");
  zarn::roots roots(closure);
  value handle = zarn_alloc_custom(&handle_ops, sizeof(domain_ctl *), 0, 1);
  zarn::roots handle_root(handle);

  domain *d = nullptr;
  pthread_mutex_lock(&stw.lock);
  await_collections_locked(self);
  for (uintnat i = 0; i < ndomains && d == nullptr; i++)
    if (!domains[i].in_use) d = &domains[i];
  if (d != nullptr) {
    d->in_use = true;
    d->running = true;
    d->arrived_epoch = stw.epoch;
    zarn_num_domains_running.fetch_add(1);
    stw.domain_threads++;
  }
  pthread_mutex_unlock(&stw.lock);
  if (d == nullptr) zarn_failwith("zarn_domain_spawn: all domains are in use");

  domain_ctl *ctl = new domain_ctl;
  ctl->dom = d;
  ctl->closure = closure;
  zarn_register_generational_global_root(&ctl->closure);
  zarn_register_generational_global_root(&ctl->result);
  *static_cast<domain_ctl **>(Data_custom_val(handle)) = ctl;

  // The backup thread first: a domain whose thread runs always has one,
  // and a spawn that cannot make both threads leaves neither behind.
  int rc = start_backup_thread(d);
  if (rc == 0) {
    ctl->refs.fetch_add(1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    rc = create_os_thread(&tid, &attr, domain_main, ctl);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      ctl->refs.fetch_sub(1);
      stop_backup_thread(d);
    }
  }
  if (rc != 0) {
    pthread_mutex_lock(&stw.lock);
    d->running = false;
    d->in_use = false;
    zarn_num_domains_running.fetch_sub(1);
    stw.domain_threads--;
    pthread_cond_broadcast(&stw.cond);
    pthread_mutex_unlock(&stw.lock);
    zarn_check_error(rc, "zarn_domain_spawn");
  }
  return handle;
}

value zarn_domain_join(value handle)
{
  zarn::roots roots(handle);
  domain_ctl *ctl = ctl_of(handle);
  zarn_enter_blocking_section();
  pthread_mutex_lock(&ctl->m);
  while (!ctl->done) pthread_cond_wait(&ctl->c, &ctl->m);
  pthread_mutex_unlock(&ctl->m);
  zarn_leave_blocking_section();
  ctl = ctl_of(handle);
  if (ctl->raised) zarn_raise(ctl->result);
  return ctl->result;
}

int zarn_domain_handle_id(value handle) { return ctl_of(handle)->dom->id; }

namespace {

// Whether every signal that can be blocked is blocked in the calling thread.
// The C library keeps the first real-time signals for itself and never
// lets them be blocked.
bool all_signals_blocked()
{
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP || (sig >= __SIGRTMIN && sig < SIGRTMIN)) continue;
    if (!sigismember(&cur, sig)) return false;
  }
  return true;
}

} // namespace

void zarn_init_domain_self(int domain_id)
{
  if (domain_id < 0 || (uintnat)domain_id >= ndomains)
    fatalf("zarn_init_domain_self: no domain %d", domain_id);
  zarn_state = &domains[domain_id].state;
  if constexpr (controls)
    if (calls.on()) log_call("zarn_init_domain_self", domain_id, all_signals_blocked());
}

// ---- Fork ----

// A domain that has stopped running may still have its thread finishing
// (its backup thread, its id, its handle): a child forked meanwhile would
// have neither that thread nor a handle ever marked done. Forks wait for
// such threads, which need nothing of the caller's to finish. Returns
// whether the caller's domain runs alone.
bool zarn::rt::domains_settle_for_fork()
{
  pthread_mutex_lock(&stw.lock);
  while (stw.domain_threads > 0 && zarn_num_domains_running.load() == 1)
    pthread_cond_wait(&stw.cond, &stw.lock);
  bool alone = zarn_num_domains_running.load() == 1;
  pthread_mutex_unlock(&stw.lock);
  return alone;
}

// Every domain's signals are taken, in the order of the ids, since any
// thread, in a domain or not, may arm or raise one for any id.
void zarn::rt::domains_prepare_fork(domain *d)
{
  pthread_mutex_lock(&stw.lock);
  pthread_mutex_lock(&d->bt_mutex);
  for (uintnat i = 0; i < ndomains; i++) pthread_mutex_lock(&domains[i].sig_mutex);
}

// In the child only the forking thread exists: the locks it took before the
// fork are made anew, and the backup thread is gone until restarted. The
// signals queued or armed were sent to the parent, and a child starts with
// none pending, as a process does: a handler that ran in both would act
// twice, the second time in a process whose threads it does not know.
void zarn::rt::domains_after_fork(domain *d, bool child)
{
  if (!child) {
    for (uintnat i = ndomains; i-- > 0;) pthread_mutex_unlock(&domains[i].sig_mutex);
    pthread_mutex_unlock(&d->bt_mutex);
    pthread_mutex_unlock(&stw.lock);
    return;
  }
  pthread_mutex_init(&stw.lock, nullptr);
  pthread_cond_init(&stw.cond, nullptr);
  pthread_mutex_init(&d->bt_mutex, nullptr);
  pthread_cond_init(&d->bt_cond, nullptr);
  for (uintnat i = 0; i < ndomains; i++) {
    domain &each = domains[i];
    pthread_mutex_init(&each.sig_mutex, nullptr);
    each.signals.clear();
    each.state.signals_pending.store(0);
    each.signal_armed.store(false, std::memory_order_relaxed);
    each.signal_countdown = 0;
  }
  d->bt_running = false;
  d->state.bt_msg.store(BT_IN_ZARN);
}

// ---- Test accessors ----

#if ZARN_TEST_CONTROLS
zarn_domain_state *zarn::rt::test::domain_state(int domain_id) { return &domain_at(domain_id)->state; }

uintnat zarn::rt::test::interrupt_requests(int domain_id) { return domain_at(domain_id)->interrupt_requests.load(); }

uintnat zarn::rt::test::backup_hook_calls(int domain_id) { return domain_at(domain_id)->bt_hook_calls.load(); }

int zarn::rt::test::interrupt_pending(int domain_id) { return domain_at(domain_id)->interrupt_word.load() != 0; }

uint32_t zarn::rt::test::backup_thread_token(int domain_id) { return domain_at(domain_id)->bt_token.load(); }
#endif
