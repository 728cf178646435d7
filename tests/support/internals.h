// SPDX-License-Identifier: MIT
// The threads library's internals, for tests only. The test build compiles
// the library's source into its own support library and exposes its
// internal steps here, instead of widening what the shared object exports.
#pragma once

#include <pthread.h>

#include <functional>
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
// The identifier of the holder of the stall reported and not over yet, -1
// for none; and the holder's kernel thread id, as the domain publishes it
// for stall reports.
intnat reported_stall(int domain_id);
pid_t published_holder_tid(int domain_id);

// Yield and hooks.
void thread_yield();
// A tick's request in the calling domain, made as its tick thread makes it
// when the current turn is due to end.
void ask_for_switch();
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
// Every setting, as initialization last read them.
struct settings_view {
  long tick_msec;
  bool prompt_return;
  uint64_t min_slice_ns;
  bool reuse;
  long reuse_max_parked;
  uint64_t reuse_idle_ns;
  uint64_t stall_ns;
  bool operator==(const settings_view &) const = default;
};
settings_view settings();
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
  uint64_t spins;          // spins begun by waiters and yielders since the lock was made
  bool offered;            // an offer to the spinning yielders waits to be claimed
  int wakes_ahead;         // wakes a yielder's grant left to be made later
  int spinning_waiters;    // queued waiters spinning on their words
  int asleep_waiters;      // queued waiters whose words read asleep
  // Queued waiters woken ahead of their turns, or spinning, behind the
  // first awake_max: none, as grants keep at most that many awake.
  int awake_beyond_front;
  int woken_waiters; // queued waiters marked woken ahead of their turns
};
masterlock_view masterlock_read(st_masterlock *m);
// The same, by a thread that holds the lock's mutex.
masterlock_view masterlock_read_locked(st_masterlock *m);
// Whether a prompt waiter asked the current holding to give way.
bool masterlock_asked(st_masterlock *m);
// The mode's facts that initialization sets from the CPUs the process may
// use, set by hand: for a lock with no other user.
void set_masterlock_one_cpu(st_masterlock *m, bool one_cpu);
void set_masterlock_awake_max(st_masterlock *m, int awake_max);
// The futex words of the queued prompt waiters, oldest first, under the
// lock's mutex.
std::vector<const void *> prompt_waiter_words(st_masterlock *m);
// The prompt waiters' pool: whether w is the word of one of its nodes; the
// nodes made, and those free; and the calling thread's own node's word,
// null before its first prompt wait.
bool is_prompt_waiter_word(const void *w);
size_t prompt_waiter_nodes();
size_t free_prompt_waiter_nodes();
const void *own_prompt_waiter_word();
// Whether w is the word of a free node; and the calling thread's node's
// word, taken from the pool as its first prompt wait would (null if none
// can be had).
bool is_free_prompt_waiter_word(const void *w);
const void *take_own_prompt_waiter_word();
// Takes or gives up the pool's lock, as a thread taking a node would.
void lock_prompt_waiter_pool();
void unlock_prompt_waiter_pool();
// Sets whether the current holding of m reads as granted to a prompt
// waiter, under its mutex.
void set_masterlock_granted(st_masterlock *m, bool granted);
uint64_t masterlock_holding(st_masterlock *m);
// When the current holding began, 0 when that is unknown.
uint64_t masterlock_holding_began_ns(st_masterlock *m);
// Since when the oldest of the threads waiting for m waits, 0 with none.
uint64_t masterlock_oldest_wait_ns(st_masterlock *m);
// A wait of a thread that stands behind none, begun at since_ns, for a
// test that holds m's books by hand: made and linked; unlinked, as a
// spinning yielder's is while it spins; linked again where its start puts
// it; and unlinked and freed. Each under m's mutex.
void *masterlock_wait_begin(st_masterlock *m, uint64_t since_ns);
void masterlock_wait_leave(st_masterlock *m, void *wait);
void masterlock_wait_rejoin(st_masterlock *m, void *wait);
void masterlock_wait_end(st_masterlock *m, void *wait);
// Sets the prompt-return mode of a lock with no other user.
void set_masterlock_prompt(st_masterlock *m, bool prompt);
// Acquire as a thread back from a blocking section does.
void masterlock_acquire_returning(st_masterlock *m);
// Steps of a prompt-return lock with waiters that no thread stands
// behind, for a test that holds the lock and keeps its books by hand: a
// node queued (asleep, or spinning for its grant), whose word is returned
// (nodes of the test's own, never freed); a spinning yielder counted in or
// out, as a yielder counts itself among the waiters; the holder's give-up
// as a yielder's (which spins after it if spinning), returning whether it
// granted the lock, with the words it woke; and a spinner's claim of an
// offer. Each under the lock's mutex but the claim.
const void *masterlock_queue_node(st_masterlock *m, bool spinning);
void masterlock_count_spinner(st_masterlock *m, bool in);
bool masterlock_give_up_as_yielder(st_masterlock *m, bool spinning, std::vector<const void *> *woken);
bool masterlock_claim(st_masterlock *m);
// Sets what the open window may still grant; empties the queue of nodes
// of the test's own and leaves the lock held, as a lock just made.
void set_masterlock_window_left(st_masterlock *m, uintnat left);
void masterlock_clear_queue(st_masterlock *m);
// A yielder's spin for an offer, by the test's thread, which counts
// itself a spinner for the spin's length: whether it claimed one.
bool masterlock_spin_for_offer(st_masterlock *m);
// Gives a lock with no other user statistics of its own, and reads
// whether they find its holding held with others waiting, under its mutex.
void masterlock_keep_stats(st_masterlock *m);
bool masterlock_stats_contended(st_masterlock *m);

// Lock statistics. f runs in the middle of a change of the figures of the
// domain, or of the calling thread, where a signal handler that interrupts
// the change would run.
void during_domain_stats_change(int domain_id, const std::function<void()> &f);
void during_own_stats_change(const std::function<void()> &f);

// Thread reuse.
bool reuse_on();
long reuse_max_parked();
// The threads the lot holds (parked, or leaving it), read under its lock.
long parked_threads();
// The lot's mutex.
pthread_mutex_t *lot_mutex();
// The wake conditions of the parked threads, newest first.
std::vector<pthread_cond_t *> parked_wakes();
// The wake condition of the calling OS thread's own park spot; null on an
// OS thread the library did not make.
pthread_cond_t *own_park_wake();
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
