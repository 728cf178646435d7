// SPDX-License-Identifier: MIT
// The library's single compilation unit, compiled into the test build, with
// accessors to what it keeps to itself.
#include "../../otherlibs/systhreads/st_stubs.cpp"

#include "internals.h"

#include <time.h>

#include <vector>

#include "posix_faults.h"

namespace zt {

// Pointers are compared as addresses, not by what they point to. A field added to slice must be
// added here and in the four functions below that copy slices, or tests would miss a difference in
// it.
bool operator==(const slice &a, const slice &b)
{
  return a.current_stack == b.current_stack && a.c_stack == b.c_stack && a.gc_regs == b.gc_regs &&
         a.gc_regs_buckets == b.gc_regs_buckets && a.exn_handler == b.exn_handler &&
         a.local_roots == b.local_roots && a.backtrace_pos == b.backtrace_pos &&
         a.backtrace_buffer == b.backtrace_buffer && a.backtrace_last_exn == b.backtrace_last_exn &&
         a.trap_sp_off == b.trap_sp_off && a.trap_barrier_off == b.trap_barrier_off &&
         a.external_raise == b.external_raise;
}

// The values are matched to the fields of slice by position, so their order here must follow its
// declaration.
slice state_slice(zarn_domain_state *s)
{
  return {s->current_stack, s->c_stack,          s->gc_regs,          s->gc_regs_buckets,
          s->exn_handler,   s->local_roots,      s->backtrace_pos,    s->backtrace_buffer,
          s->backtrace_last_exn, s->trap_sp_off, s->trap_barrier_off, s->external_raise};
}

void set_state_slice(zarn_domain_state *s, const slice &v)
{
  s->current_stack = v.current_stack;
  s->c_stack = v.c_stack;
  s->gc_regs = v.gc_regs;
  s->gc_regs_buckets = v.gc_regs_buckets;
  s->exn_handler = v.exn_handler;
  s->local_roots = v.local_roots;
  s->backtrace_pos = v.backtrace_pos;
  s->backtrace_buffer = v.backtrace_buffer;
  s->backtrace_last_exn = v.backtrace_last_exn;
  s->trap_sp_off = v.trap_sp_off;
  s->trap_barrier_off = v.trap_barrier_off;
  s->external_raise = v.external_raise;
}

// The same for a thread's record, and again by position, so that a saved record can be compared
// with a slice of the domain state.
slice record_slice(record r)
{
  return {r->current_stack, r->c_stack,          r->gc_regs,          r->gc_regs_buckets,
          r->exn_handler,   r->local_roots,      r->backtrace_pos,    r->backtrace_buffer,
          r->backtrace_last_exn, r->trap_sp_off, r->trap_barrier_off, r->external_raise};
}

void set_record_slice(record r, const slice &v)
{
  r->current_stack = v.current_stack;
  r->c_stack = v.c_stack;
  r->gc_regs = v.gc_regs;
  r->gc_regs_buckets = v.gc_regs_buckets;
  r->exn_handler = v.exn_handler;
  r->local_roots = v.local_roots;
  // The record takes an int here, so a slice read back equals the one written only if its position
  // fits an int.
  r->backtrace_pos = (int)v.backtrace_pos;
  r->backtrace_buffer = v.backtrace_buffer;
  r->backtrace_last_exn = v.backtrace_last_exn;
  r->trap_sp_off = v.trap_sp_off;
  r->trap_barrier_off = v.trap_barrier_off;
  r->external_raise = v.external_raise;
}

// The lock comes with all its bytes zero. Setting it up is a separate step, masterlock_init, so a
// test can also look at a lock before that.
st_masterlock *masterlock_new()
{
  // Kept reachable: a lock may be in use until the process ends.
  static std::vector<st_masterlock *> &locks = *new std::vector<st_masterlock *>;
  locks.push_back(static_cast<st_masterlock *>(calloc(1, sizeof(st_masterlock))));
  return locks.back();
}
// Puts a zeroed lock in memory the caller owns, which must be aligned for the lock and hold at
// least masterlock_bytes() bytes.
st_masterlock *masterlock_in(void *memory)
{
  memset(memory, 0, sizeof(st_masterlock));
  return static_cast<st_masterlock *>(memory);
}
size_t masterlock_bytes() { return sizeof(st_masterlock); }
size_t masterlock_state_offset() { return offsetof(st_masterlock, state); }
st_masterlock *domain_masterlock(int domain_id) { return &entry_of(domain_id).thread_lock; }
int masterlock_init(st_masterlock *m) { return st_masterlock_init(m); }
void masterlock_acquire(st_masterlock *m) { st_masterlock_acquire(m); }
void masterlock_release(st_masterlock *m) { st_masterlock_release(m); }
void masterlock_yield(st_masterlock *m) { st_thread_yield(m); }
uintnat masterlock_waiters(st_masterlock *m) { return st_masterlock_waiters(m); }
bool masterlock_busy(st_masterlock *m) { return st_masterlock_busy(m); }
bool masterlock_initialized(st_masterlock *m) { return m->init; }
pthread_mutex_t *masterlock_mutex(st_masterlock *m) { return &m->lock; }
pthread_cond_t *masterlock_cond(st_masterlock *m) { return &m->is_free; }

// One word holds both the busy flag and the number of waiters: busy with 3 waiters is st_busy + 3
// * st_one_waiter. masterlock_read_locked takes it apart again. Only the count changes: no waiter
// is queued, and the mutex is not taken.
void masterlock_set(st_masterlock *m, bool init, bool busy, uintnat waiters)
{
  m->init = init;
  m->state.store((busy ? st_busy : 0) + waiters * st_one_waiter);
}

// Holding the mutex keeps out changes made under it, so the count is not read halfway through one.
uintnat masterlock_waiters_locked(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  uintnat n = st_masterlock_waiters(m);
  pthread_mutex_unlock(&m->lock);
  return n;
}

int event_create(event *e) { return st_event_create(e); }
int event_destroy(event e) { return st_event_destroy(e); }
int event_trigger(event e) { return st_event_trigger(e); }
int event_wait(event e) { return st_event_wait(e); }
pthread_cond_t *event_cond(event e) { return &e->triggered; }
pthread_mutex_t *event_mutex(event e) { return &e->lock; }

// Reads the status under the event's own lock, so the caller must not hold event_mutex(e).
bool event_status(event e)
{
  pthread_mutex_lock(&e->lock);
  bool s = e->status.load();
  pthread_mutex_unlock(&e->lock);
  return s;
}

value threadstatus_new() { return zarn_threadstatus_new(); }
// The leading :: picks the library's function. Without it the call would find this one and recurse
// without end, and the same holds for the other accessors that share a name with what they reach.
event threadstatus_event(value status) { return ::threadstatus_event(status); }
void threadstatus_terminate(value status) { zarn_threadstatus_terminate(status); }
int threadstatus_wait(value status) { return zarn_threadstatus_wait(status); }
const custom_operations *threadstatus_ops() { return &zarn_threadstatus_ops; }
value new_descriptor(value clos) { return zarn_thread_new_descriptor(clos); }

// Walks the list of events under its lock, so that no node is linked or unlinked under that lock
// meanwhile.
int live_events()
{
  int n = 0;
  pthread_mutex_lock(&st_events_lock);
  for (st_event_node *node = st_events; node != nullptr; node = node->next) n++;
  pthread_mutex_unlock(&st_events_lock);
  return n;
}
uintnat next_id() { return thread_next_id.load(); }

bool table_allocated() { return thread_table != nullptr; }
size_t table_bytes() { return thread_table_entries * sizeof(zarn_thread_table); }
size_t table_entry_bytes() { return sizeof(zarn_thread_table); }
size_t event_bytes() { return sizeof(st_event_node); }
bool registered(record r) { return r->registered; }
record active_thread(int domain_id) { return entry_of(domain_id).active_thread; }
void set_active_thread(int domain_id, record r) { entry_of(domain_id).active_thread = r; }
record self_record() { return ::self_record(); }
// Reads the thread's key directly, while self_record goes through the library's own function, so a
// test can compare the two.
record key_record() { return static_cast<record>(st_tls_get(zarn_thread_key)); }
record next(record r) { return r->next; }
record prev(record r) { return r->prev; }
value descr(record r) { return r->descr; }
value *descr_slot(record r) { return &r->descr; }
value *last_exn_slot(record r) { return &r->backtrace_last_exn; }
int domain_id(record r) { return r->domain_id; }
void *signal_stack(record r) { return r->signal_stack; }
memprof_thread_t memprof(record r) { return r->memprof; }
record alloc_and_add() { return thread_alloc_and_add(); }
void remove_and_free(record r) { zarn_thread_remove_and_free(r); }
void save_runtime_state() { ::save_runtime_state(::self_record()); }
void restore_runtime_state(record r) { ::restore_runtime_state(r); }

// Counts the records from the active one round to itself: 0 without an active record, 1 for a
// record linked to itself. Takes no lock, so the ring must not change meanwhile.
int ring_size(int domain_id)
{
  record a = entry_of(domain_id).active_thread;
  if (a == nullptr) return 0;
  int n = 0;
  record r = a;
  do {
    n++;
    // Both neighbours must point back at r. Checking this before each step reports a broken link
    // as -1, where following it might never lead back to the start.
    if (r->next->prev != r || r->prev->next != r) return -1;
    r = r->next;
  } while (r != a);
  return n;
}

int create_tick_thread() { return ::create_tick_thread(); }
int tick_thread_running(int domain_id) { return entry_of(domain_id).tick_thread_running; }
void set_tick_thread_running(int domain_id, int running) { entry_of(domain_id).tick_thread_running = running; }
uintnat tick_thread_stop(int domain_id) { return entry_of(domain_id).tick_thread_stop.load(); }
void set_tick_thread_stop(int domain_id, uintnat stop) { entry_of(domain_id).tick_thread_stop.store(stop); }
pthread_t tick_thread_id(int domain_id) { return entry_of(domain_id).tick_thread_id; }
intnat reported_stall(int domain_id) { return entry_of(domain_id).stall_ident.load(); }
pid_t published_holder_tid(int domain_id) { return entry_of(domain_id).holder_tid.load(); }

void thread_yield() { ::thread_yield(ZARN_SUSPENDED_YIELD); }
void ask_for_switch()
{
  // The turn's end is read from the calling domain's entry at the moment of the call, so the
  // request is made for the turn as it stands now.
  zarn_thread_table &e = calling_entry();
  ::ask_for_switch(e, zarn_state, e.turn_end_ns.load());
}
scan_roots_hook scan_roots() { return zarn_thread_scan_roots; }
scan_roots_hook prev_scan_roots_hook() { return ::prev_scan_roots_hook; }
void set_prev_scan_roots_hook(scan_roots_hook h) { ::prev_scan_roots_hook = h; }
void (*enter_blocking_section_hook())(void) { return zarn_thread_enter_blocking_section; }
void (*leave_blocking_section_hook())(void) { return zarn_thread_leave_blocking_section; }
void (*domain_initialize_hook())(void) { return zarn_thread_domain_initialize_hook; }
void (*domain_stop_hook())(void) { return zarn_thread_domain_stop_hook; }
void (*reinitialize_hook())(void) { return zarn_thread_reinitialize; }
bool initialized() { return threads_initialized.load(); }
long tick_interval_msec() { return ::tick_interval_msec; }
// Filled by position, so the order must follow the fields of settings_view.
settings_view settings()
{
  return {::tick_interval_msec, prompt_return, prompt_min_slice_ns, reuse_threads, ::reuse_max_parked,
          ::reuse_idle_ns,      stall_ns};
}
bool prompt_mode(int domain_id) { return entry_of(domain_id).thread_lock.prompt; }

pthread_rwlock_t *event_hooks_rwlock() { return &event_hooks_lock.rw; }

// Trying for the write lock fails with EBUSY while anyone holds the lock, be it for reading or
// writing. When the try succeeds the lock is given back at once, so the probe leaves it as it was.
bool event_hooks_locked()
{
  int rc = pthread_rwlock_trywrlock(&event_hooks_lock.rw);
  if (rc == 0) pthread_rwlock_unlock(&event_hooks_lock.rw);
  return rc == EBUSY;
}

// Counts the nodes really linked in the queue, which a test can hold against the lock's own
// prompt_count.
int prompt_waiters(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  int n = 0;
  for (st_prompt_waiter *w = m->prompt_head; w != nullptr; w = w->next) n++;
  pthread_mutex_unlock(&m->lock);
  return n;
}

// Takes the mutex for the whole reading. A caller that already holds it must use
// masterlock_read_locked.
masterlock_view masterlock_read(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  masterlock_view v = masterlock_read_locked(m);
  pthread_mutex_unlock(&m->lock);
  return v;
}

// The guard lives until f has returned, so f runs while the domain's stats count as being changed,
// and a reader started in f meets them in that state.
void during_domain_stats_change(int domain_id, const std::function<void()> &f)
{
  stats_change change(entry_of(domain_id).stats.seq);
  f();
}

void during_own_stats_change(const std::function<void()> &f)
{
  // As above, but on the stats of the calling thread's own record, so the thread must have one.
  stats_change change(::self_record()->stats.seq);
  f();
}


bool reuse_on() { return reuse_threads; }
long reuse_max_parked() { return ::reuse_max_parked; }

long parked_threads()
{
  pthread_mutex_lock(&st_lot_lock);
  long n = st_lot_held;
  pthread_mutex_unlock(&st_lot_lock);
  return n;
}

pthread_mutex_t *lot_mutex() { return &st_lot_lock; }

// Null for a thread that has no self_os.
pthread_cond_t *own_park_wake() { return self_os != nullptr ? &self_os->spot.wake : nullptr; }

// Lists the newest parked thread first. The addresses outlive the lock but not the parked threads:
// once one leaves, its condition variable may be gone, so use them to compare unless the threads
// are known to stay.
std::vector<pthread_cond_t *> parked_wakes()
{
  std::vector<pthread_cond_t *> wakes;
  pthread_mutex_lock(&st_lot_lock);
  for (st_parked *p = st_lot_newest.load(); p != nullptr; p = p->next) wakes.push_back(&p->wake);
  pthread_mutex_unlock(&st_lot_lock);
  return wakes;
}

long os_threads_alive() { return ::os_threads_alive.load(); }

// Every timed wait times out while this runs, so that a woken parked
// thread, or one that parks meanwhile, leaves the lot at once.
void retire_parked_threads()
{
  pf::time_out_timed_waits(true);
  // A thread may park just after a round has passed over the lot, so the signals are repeated
  // every 100 microseconds until no thread is left. A counted thread that is still busy keeps this
  // loop waiting.
  while (::os_threads_alive.load() != 0) {
    // Under the lock: a woken thread may leave, and its spot with it.
    pthread_mutex_lock(&st_lot_lock);
    for (st_parked *p = st_lot_newest.load(); p != nullptr; p = p->next) pthread_cond_signal(&p->wake);
    pthread_mutex_unlock(&st_lot_lock);
    struct timespec nap = {0, 100 * 1000};
    nanosleep(&nap, nullptr);
  }
  // Put back only once the count is 0, since a thread that parked after that would wait for its
  // full time.
  pf::time_out_timed_waits(false);
}

int kept_records()
{
  pthread_mutex_lock(&::kept_records.lock);
  // One record may be held in last, apart from those that n counts: 3 there and one in last make
  // 4.
  int n = ::kept_records.n + (::kept_records.last.load() != nullptr ? 1 : 0);
  pthread_mutex_unlock(&::kept_records.lock);
  return n;
}

int spare_events()
{
  pthread_mutex_lock(&st_events_lock);
  int n = st_spare_event_count;
  pthread_mutex_unlock(&st_events_lock);
  return n;
}

// Empties both stores of spares, the events and then the thread records, so that memory kept for
// later threads does not show up in live-byte counts.
void drop_spares()
{
  for (;;) {
    pthread_mutex_lock(&st_events_lock);
    // Takes one event from the end in each round: with a count of 2 it takes slot 1 and leaves 1.
    // The lock is released before the event is destroyed, so st_event_destroy does not run under
    // it.
    st_event e = st_spare_event_count > 0 ? st_spare_events[--st_spare_event_count] : nullptr;
    pthread_mutex_unlock(&st_events_lock);
    if (e == nullptr) break;
    (void)st_event_destroy(e);
  }
  // take_kept_record hands over one record at a time, which is then freed here, until it gives
  // null.
  for (zarn_thread_t th; (th = take_kept_record()) != nullptr;) zarn_stat_free(th);
}

long parked_spinning() { return st_lot_spinning.load(); }
long parked_asleep() { return st_lot_asleep.load(); }
long joiners_spinning() { return ::joiners_spinning.load(); }

bool spins_pay() { return !::one_cpu; }
uint64_t lot_spin_ns() { return lot_spinner.budget_ns.load(); }
uint64_t join_spin_ns() { return join_spinner.budget_ns.load(); }
// Sets only the budgets. The streaks the spinners have counted stay until forget_spin_streaks
// clears them, so a test that needs a known start calls both.
void set_spin_budgets(uint64_t lot_ns, uint64_t join_ns)
{
  lot_spinner.budget_ns.store(lot_ns);
  join_spinner.budget_ns.store(join_ns);
}

void forget_spin_streaks()
{
  lot_spinner.soon.store(0);
  join_spinner.soon.store(0);
}

bool masterlock_asked(st_masterlock *m) { return st_masterlock_asked(m); }
void set_masterlock_one_cpu(st_masterlock *m, bool one_cpu) { m->one_cpu = one_cpu; }
void set_masterlock_awake_max(st_masterlock *m, int awake_max) { m->awake_max = awake_max; }

// Gives the addresses of the waiters' words from the head of the queue to its tail. A word's
// address stands for its node, so tests can check the order without seeing the node's type.
std::vector<const void *> prompt_waiter_words(st_masterlock *m)
{
  std::vector<const void *> words;
  pthread_mutex_lock(&m->lock);
  for (st_prompt_waiter *w = m->prompt_head; w != nullptr; w = w->next) words.push_back(&w->word);
  pthread_mutex_unlock(&m->lock);
  return words;
}

// Searches the list of all nodes, linked by all_next, whether a node is in use or free.
// is_free_prompt_waiter_word follows pool_next instead and finds only the free ones.
bool is_prompt_waiter_word(const void *word)
{
  pthread_mutex_lock(&st_waiters.lock);
  bool found = false;
  for (st_prompt_waiter *w = st_waiters.all; w != nullptr && !found; w = w->all_next) found = &w->word == word;
  pthread_mutex_unlock(&st_waiters.lock);
  return found;
}

size_t prompt_waiter_nodes()
{
  pthread_mutex_lock(&st_waiters.lock);
  size_t n = 0;
  for (st_prompt_waiter *w = st_waiters.all; w != nullptr; w = w->all_next) n++;
  pthread_mutex_unlock(&st_waiters.lock);
  return n;
}

// The free nodes are also on the list that prompt_waiter_nodes counts, so the difference of the
// two is the number in use, if the pool rests between the calls.
size_t free_prompt_waiter_nodes()
{
  pthread_mutex_lock(&st_waiters.lock);
  size_t n = 0;
  for (st_prompt_waiter *w = st_waiters.free; w != nullptr; w = w->pool_next) n++;
  pthread_mutex_unlock(&st_waiters.lock);
  return n;
}

bool is_free_prompt_waiter_word(const void *word)
{
  pthread_mutex_lock(&st_waiters.lock);
  bool found = false;
  for (st_prompt_waiter *w = st_waiters.free; w != nullptr && !found; w = w->pool_next) found = &w->word == word;
  pthread_mutex_unlock(&st_waiters.lock);
  return found;
}

// Asks the library for the calling thread's node, while own_prompt_waiter_word only looks at the
// slot and so changes nothing.
const void *take_own_prompt_waiter_word()
{
  st_prompt_waiter *w = st_own_prompt_waiter();
  return w != nullptr ? &w->word : nullptr;
}

// The node counts and lookups above take this same lock, so the thread that holds it must not call
// them before unlock_prompt_waiter_pool.
void lock_prompt_waiter_pool() { pthread_mutex_lock(&st_waiters.lock); }
void unlock_prompt_waiter_pool() { pthread_mutex_unlock(&st_waiters.lock); }

void set_masterlock_granted(st_masterlock *m, bool granted)
{
  pthread_mutex_lock(&m->lock);
  m->granted = granted;
  pthread_mutex_unlock(&m->lock);
}

uint64_t masterlock_holding(st_masterlock *m) { return st_masterlock_holding(m); }
uint64_t masterlock_oldest_wait_ns(st_masterlock *m) { return st_masterlock_oldest_wait_ns(m); }

// Enters a wait that began at since_ns, a time the test chooses, so a long wait can be had without
// waiting. The result is a handle for the three functions below, and masterlock_wait_end must get
// it in the end, as it frees the stamp.
void *masterlock_wait_begin(st_masterlock *m, uint64_t since_ns)
{
  st_wait_stamp *w = new st_wait_stamp;
  // Set before the stamp is handed to the lock, so that no reader under the mutex meets it without
  // its time.
  w->since_ns = since_ns;
  pthread_mutex_lock(&m->lock);
  st_wait_begin_locked(m, w);
  pthread_mutex_unlock(&m->lock);
  return w;
}

// Takes the stamp off the lock but keeps it allocated, so that the same handle can go to
// masterlock_wait_rejoin.
void masterlock_wait_leave(st_masterlock *m, void *wait)
{
  pthread_mutex_lock(&m->lock);
  st_wait_end_locked(m, static_cast<st_wait_stamp *>(wait));
  pthread_mutex_unlock(&m->lock);
}

void masterlock_wait_rejoin(st_masterlock *m, void *wait)
{
  pthread_mutex_lock(&m->lock);
  st_wait_rejoin_locked(m, static_cast<st_wait_stamp *>(wait));
  pthread_mutex_unlock(&m->lock);
}

void masterlock_wait_end(st_masterlock *m, void *wait)
{
  // The stamp has to leave the lock before it is deleted, or the lock would still refer to freed
  // memory.
  masterlock_wait_leave(m, wait);
  delete static_cast<st_wait_stamp *>(wait);
}
uint64_t masterlock_holding_began_ns(st_masterlock *m) { return st_masterlock_holding_began_ns(m); }
void set_masterlock_prompt(st_masterlock *m, bool prompt) { m->prompt = prompt; }
void masterlock_acquire_returning(st_masterlock *m) { st_masterlock_acquire(m, true); }

// Nodes of the tests' own, kept for good: a wake may reach one late, as
// one may reach the pool's.
std::vector<st_prompt_waiter *> *const test_nodes = new std::vector<st_prompt_waiter *>;

// Queues a waiter with no thread behind it, so a test can see how the lock treats a sleeping or a
// spinning one. The address returned is the one that prompt_waiter_words lists for it.
const void *masterlock_queue_node(st_masterlock *m, bool spinning)
{
  st_prompt_waiter *w = new st_prompt_waiter;
  test_nodes->push_back(w);
  pthread_mutex_lock(&m->lock);
  st_prompt_enqueue_locked(m, w, st_now_ns());
  // Set after the node is queued, so that these values are the ones that stay. The mutex is held
  // throughout, so others that take it see only the finished node.
  w->word.store(spinning ? st_waiter_awake : st_waiter_asleep);
  w->spinning = spinning;
  pthread_mutex_unlock(&m->lock);
  return &w->word;
}

// Acts as a spinner that comes or goes. It is counted as a waiter first and uncounted last, so the
// spinners added here never outnumber the waiters. Each call with true needs one with false to
// bring the counts back.
void masterlock_count_spinner(st_masterlock *m, bool in)
{
  pthread_mutex_lock(&m->lock);
  if (in) {
    st_masterlock_count_waiter(m);
    m->spinners.fetch_add(1);
  } else {
    m->spinners.fetch_sub(1);
    st_masterlock_uncount_waiter(m);
  }
  pthread_mutex_unlock(&m->lock);
}

// Gives the lock up as a yielding thread would, and adds to woken the words of the waiters it
// chose to wake. The return value tells whether the lock was granted to one of them.
bool masterlock_give_up_as_yielder(st_masterlock *m, bool spinning, std::vector<const void *> *woken)
{
  st_wakes wakes;
  pthread_mutex_lock(&m->lock);
  // The yielder counts as a waiter itself while it gives the lock up. The count is taken back
  // under the same hold of the mutex, so it is balanced before others can take the mutex.
  st_masterlock_count_waiter(m);
  bool granted = st_masterlock_give_up_locked(m, true, spinning, wakes);
  st_masterlock_uncount_waiter(m);
  pthread_mutex_unlock(&m->lock);
  for (int i = 0; i < wakes.n; i++) woken->push_back(wakes.words[i]);
  // The wakes are only gathered under the mutex and carried out after it is released, so a woken
  // thread does not run straight into a held mutex.
  wakes.run();
  return granted;
}

bool masterlock_claim(st_masterlock *m) { return st_masterlock_claim(m); }

void masterlock_keep_stats(st_masterlock *m)
{
  // Kept reachable, as the locks are.
  m->stats = new lock_stats{};
}

// The lock must have stats, so call masterlock_keep_stats first.
bool masterlock_stats_contended(st_masterlock *m)
{
  pthread_mutex_lock(&m->lock);
  bool contended = m->stats->contended;
  pthread_mutex_unlock(&m->lock);
  return contended;
}

void set_masterlock_window_left(st_masterlock *m, uintnat left)
{
  pthread_mutex_lock(&m->lock);
  m->window_left.store(left);
  pthread_mutex_unlock(&m->lock);
}

void masterlock_clear_queue(st_masterlock *m)
{
  // The queue is emptied under the mutex, which is released before the lock is set up anew. The
  // nodes themselves stay allocated in test_nodes, so their words can still be read.
  pthread_mutex_lock(&m->lock);
  while (m->prompt_head != nullptr) st_prompt_dequeue_head_locked(m);
  pthread_mutex_unlock(&m->lock);
  (void)st_masterlock_init(m);
}

bool masterlock_spin_for_offer(st_masterlock *m)
{
  st_wakes none;
  pthread_mutex_lock(&m->lock);
  // The library sets this to tell whether it came back with the mutex held. Only then is there
  // something to unlock here.
  bool locked;
  bool claimed = st_masterlock_spin_for_offer_locked(m, none, locked);
  if (locked) pthread_mutex_unlock(&m->lock);
  return claimed;
}

const void *own_prompt_waiter_word()
{
  st_prompt_waiter *w = st_own_waiter_slot.node;
  return w != nullptr ? &w->word : nullptr;
}

// The caller must hold the lock's mutex, since the queue is walked node by node. Counters that are
// atomic may still move meanwhile.
masterlock_view masterlock_read_locked(st_masterlock *m)
{
  // Loaded once, so that busy and waiters describe the same moment.
  uintnat state = m->state.load();
  masterlock_view v{};
  v.busy = (state & st_busy) != 0;
  v.prompt = m->prompt;
  v.asked = m->asked.load();
  v.granted = m->granted;
  v.spinners = m->spinners.load();
  v.offered = m->offer.load() != 0;
  for (auto &w : m->wakes_ahead) v.wakes_ahead += w.load() != nullptr ? 1 : 0;
  v.spins = m->spins;
  // The division drops the busy flag: st_busy + 3 * st_one_waiter gives 3, just as masterlock_set
  // put it in.
  v.waiters = state / st_one_waiter;
  v.prompt_count = m->prompt_count;
  v.window_left = m->window_left.load();
  v.queue_whole = true;
  st_prompt_waiter *last = nullptr;
  for (st_prompt_waiter *w = m->prompt_head; w != nullptr; w = w->next) {
    // prompt_waiters still counts only the nodes before this one, so it is the node's place from
    // 0. With awake_max at 2, the third node is the first to be counted here if it is awake.
    if (v.prompt_waiters >= m->awake_max && (w->woken || w->spinning)) v.awake_beyond_front++;
    if (w->woken) v.woken_waiters++;
    v.prompt_waiters++;
    // A waiter that was granted the lock should have left the queue, so finding one here marks the
    // queue as not whole.
    if (w->word.load() == st_waiter_granted) v.queue_whole = false;
    if (w->spinning) v.spinning_waiters++;
    if (w->word.load() == st_waiter_asleep) v.asleep_waiters++;
    last = w;
  }
  // The last node reached must be the tail. For an empty queue both must be null, so a tail left
  // behind is noticed too.
  if (last != m->prompt_tail) v.queue_whole = false;
  return v;
}

} // namespace zt
