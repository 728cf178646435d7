// SPDX-License-Identifier: MIT
// The threads library's internals, for tests only. The test build compiles
// the library's source into its own support library and exposes its
// internal steps here, instead of widening what the shared object exports.
#pragma once

#include <pthread.h>

#include <vector>

#include "zarn/domain.h"
#include "zarn/memory.h"
#include "zarn/roots.h"
#include "zarn/threads.h"

struct st_masterlock;
struct st_event_struct;

namespace zt {

using record = zarn_thread_t;

// The twelve per-thread fields of a domain state, as a record keeps them.
struct slice {
  struct stack_info *current_stack;
  struct c_stack_link *c_stack;
  value *gc_regs;
  value *gc_regs_buckets;
  void *exn_handler;
  struct zarn__roots_block *local_roots;
  intnat backtrace_pos;
  backtrace_slot *backtrace_buffer;
  value backtrace_last_exn;
  intnat trap_sp_off;
  intnat trap_barrier_off;
  struct zarn_exception_context *external_raise;
};
bool operator==(const slice &a, const slice &b);
slice state_slice(zarn_domain_state *s);
void set_state_slice(zarn_domain_state *s, const slice &v);
slice record_slice(record r);
void set_record_slice(record r, const slice &v);

// Master lock.
st_masterlock *masterlock_new(); // zero-filled, never freed
// A zero-filled lock at memory, which must hold masterlock_bytes().
st_masterlock *masterlock_in(void *memory);
size_t masterlock_bytes();
// Where the lock's state word lies in it.
size_t masterlock_state_offset();
st_masterlock *domain_masterlock(int domain_id);
int masterlock_init(st_masterlock *m);
void masterlock_acquire(st_masterlock *m);
void masterlock_release(st_masterlock *m);
void masterlock_yield(st_masterlock *m);
uintnat masterlock_waiters(st_masterlock *m);
bool masterlock_busy(st_masterlock *m);
bool masterlock_initialized(st_masterlock *m);
void masterlock_set(st_masterlock *m, bool init, bool busy, uintnat waiters);
pthread_mutex_t *masterlock_mutex(st_masterlock *m);
pthread_cond_t *masterlock_cond(st_masterlock *m);
// waiters read while holding the lock's mutex.
uintnat masterlock_waiters_locked(st_masterlock *m);

// Events and termination statuses.
using event = st_event_struct *;
int event_create(event *e);
int event_destroy(event e);
int event_trigger(event e);
int event_wait(event e);
bool event_status(event e);
pthread_cond_t *event_cond(event e);
pthread_mutex_t *event_mutex(event e);
value threadstatus_new();
event threadstatus_event(value status);
void threadstatus_terminate(value status);
int threadstatus_wait(value status);
const custom_operations *threadstatus_ops();
value new_descriptor(value clos);
int live_events();
// Bytes the runtime counts for one event.
size_t event_bytes();
uintnat next_id();

// Records, ring and table.
bool table_allocated();
size_t table_bytes();
size_t table_entry_bytes();
record active_thread(int domain_id);
void set_active_thread(int domain_id, record r);
record self_record();
// The calling thread's value under zarn_thread_key, read from the key.
record key_record();
record next(record r);
record prev(record r);
value descr(record r);
value *descr_slot(record r);
value *last_exn_slot(record r);
int domain_id(record r);
void *signal_stack(record r);
memprof_thread_t memprof(record r);
bool registered(record r);
record alloc_and_add();
void remove_and_free(record r);
void save_runtime_state();
void restore_runtime_state(record r);
int ring_size(int domain_id);

// Tick thread.
int create_tick_thread();
int tick_thread_running(int domain_id);
void set_tick_thread_running(int domain_id, int running);
uintnat tick_thread_stop(int domain_id);
void set_tick_thread_stop(int domain_id, uintnat stop);
pthread_t tick_thread_id(int domain_id);

// Yield and hooks.
void thread_yield();
scan_roots_hook scan_roots();
scan_roots_hook prev_scan_roots_hook();
void set_prev_scan_roots_hook(scan_roots_hook h);
void (*enter_blocking_section_hook())(void);
void (*leave_blocking_section_hook())(void);
void (*domain_initialize_hook())(void);
void (*domain_stop_hook())(void);
void (*reinitialize_hook())(void);
bool initialized();
long tick_interval_msec();
bool prompt_mode(int domain_id);
// The event hooks' reader-writer lock, and whether anyone holds it: a try
// of it as a writer fails.
pthread_rwlock_t *event_hooks_rwlock();
bool event_hooks_locked();
// A prompt-return lock's queue, read under its mutex.
int prompt_waiters(st_masterlock *m);
struct masterlock_view {
  bool busy, prompt, asked, granted; // granted: the holding was granted to a prompt waiter
  uintnat waiters;
  int prompt_waiters;      // walked
  uintnat prompt_count;    // as the lock counts them
  uintnat window_left;
  uintnat spinners;
  bool queue_whole;        // the tail is the last, and no queued waiter is granted
};
masterlock_view masterlock_read(st_masterlock *m);
// The same, by a thread that holds the lock's mutex.
masterlock_view masterlock_read_locked(st_masterlock *m);
// Whether a prompt waiter asked the current holding to give way.
bool masterlock_asked(st_masterlock *m);

// Thread reuse.
bool reuse_on();
long reuse_max_parked();
// The threads the lot holds (parked, or leaving it), read under its lock.
long parked_threads();
// The lot's mutex.
pthread_mutex_t *lot_mutex();
// The wake conditions of the parked threads, newest first.
std::vector<pthread_cond_t *> parked_wakes();
// OS threads made for Zarn threads that have not ended.
long os_threads_alive();
// Ends every parked thread, and waits until no OS thread made for a Zarn
// thread is left: for a caller that has joined every thread it made.
void retire_parked_threads();
// Parked threads spinning before they sleep, and those asleep, waiting on
// their wake; a test that counts their waits waits for all to sleep.
long parked_spinning();
long parked_asleep();
// Joiners spinning before they wait on a termination status.
long joiners_spinning();

// What the library keeps for the next threads: the records of ended
// registrations, and the events of finalized termination statuses; and
// dropping both, so that live bytes count what is in use alone.
int kept_records();
int spare_events();
void drop_spares();

// Spins. Whether they pay (off where the process may use one CPU), and the
// budgets of the lot's and the joiners' spins, which a test may set; and
// forgetting the waits that ended soon in a row.
bool spins_pay();
uint64_t lot_spin_ns();
uint64_t join_spin_ns();
void set_spin_budgets(uint64_t lot_ns, uint64_t join_ns);
void forget_spin_streaks();

} // namespace zt
