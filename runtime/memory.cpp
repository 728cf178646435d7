// SPDX-License-Identifier: MIT
// Memory outside the heap, with its accounting and failures on demand, and
// the objects that belong to one thread: Zarn stacks, register-save
// buckets, backtrace buffers, alternate signal stacks, profiler states.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "internal.h"
#include "zarn/trace.h"

namespace zarn::rt {
namespace {

struct alignas(16) block_header {
  size_t size;
  uint64_t magic;
};
constexpr uint64_t live_magic = 0x5a41524e4c495645;  // "ZARNLIVE"
constexpr uint64_t freed_magic = 0x5a41524e46524545; // "ZARNFREE"

std::atomic<intnat> live_bytes{0};

#if ZARN_TEST_CONTROLS
// Allocations still to go before the one that fails, 0 when none is to.
// Unarmed, a check is two relaxed loads: every heap allocation of every
// domain makes one, and a shared counter bumped each time would bounce its
// cache line between them.
struct fault_state {
  std::atomic<uintnat> countdown{0};
  std::atomic<bool> fail_all{false};
};
fault_state faults[ZARN_ALLOC_KINDS];
#endif

struct backtrace_block {
  uint32_t owner;
  backtrace_slot slots[backtrace_max];
};
backtrace_block *backtrace_block_of(backtrace_slot *slots)
{
  return reinterpret_cast<backtrace_block *>(reinterpret_cast<char *>(slots) -
                                             offsetof(backtrace_block, slots));
}

// A thread's alternate signal stack is a mapping of its own, whose pages
// the kernel fills only when a signal runs on them. What the runtime knows
// of it lives in the thread's own thread-local, not in the mapping, which
// would touch a page of it, nor in malloc, which would give the thread an
// arena and a cache of its own. A thread has one at most: made at its first
// zarn_init_signal_stack, kept until it frees it or ends.
struct thread_signal_stack {
  char *mem;        // the mapping, NULL while the thread has none
  stack_t previous; // what was installed before, put back when freed
  // signal_stacks.in_use; guarded by signal_stacks.lock
  thread_signal_stack *prev, *next;
  // The thread's key destructors have begun, and the stack's has let one
  // round of them go by: the thread's own, written only by it.
  bool end_deferred;
  // A Zarn stack and a profiler state the thread freed, kept for its own
  // next use with no lock (see thread_object_spares), while it has its
  // signal stack, which gives them to the spares as it goes: the thread's
  // own, and a fork child's for the threads it does not have.
  stack_info *kept_stack;
  memprof_thread_s *kept_profile;
};
thread_local thread_signal_stack own_signal_stack __attribute__((tls_model("initial-exec")));

// A mapping costs more than all the rest of a thread's first registration
// (2 to 4 us where the benchmarks run, against about 0.4 for the
// sigaltstack), so the stacks of threads that ended are kept, up to this
// many, for the next threads that need one.
constexpr int spare_signal_stacks_max = 64;

// Every mapped stack is a thread's, listed in in_use, or spare. The lock is
// a leaf, and every mapping and unmapping is made under it with its
// listing: seen from a fork child, whatever thread forked, a stack is
// mapped exactly while it is listed or spare. What a thread's first call
// and its end change shares a cache line with the lock, which they take
// anyway.
struct alignas(64) signal_stack_registry {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  thread_signal_stack *in_use = nullptr; // guarded by lock
  int spares = 0;                        // likewise
  std::atomic<uintnat> system_calls{0};  // for the test controls
  char *spare[spare_signal_stacks_max];  // guarded by lock: spare[0 .. spares) are kept
  // Its value is a thread's own_signal_stack once the thread has made
  // one: the destructor frees the stack at the thread's end. Made once, at
  // the runtime's start.
  pthread_key_t key;
};
static_assert(offsetof(signal_stack_registry, spare) <= 64, "the lock and what it guards on one line");
signal_stack_registry &signal_stacks = *new signal_stack_registry;

// Zarn stacks and profiler states of threads that ended, kept for the next
// threads as the signal stacks are, so that a thread's registration or
// creation takes them with no allocation, up to this many of each. A kept
// object is no thread's: it counts in no live bytes, and it goes out as a
// new one would, empty and with no owner, so that the thread that takes it
// is the first to use it, as the checks see it. A kept stack has its first
// slots only. Guarded by signal_stacks.lock. A thread with a signal stack
// keeps one of each of its own first, for its next registration or Zarn
// thread, without the lock.
constexpr int spare_thread_objects_max = 64;
struct thread_object_spares {
  int stacks = 0, profiles = 0;
  stack_info *stack[spare_thread_objects_max];
  memprof_thread_s *profile[spare_thread_objects_max];
};
thread_object_spares &spares = *new thread_object_spares;

constexpr long least_signal_stack_bytes = 16384;

// The larger of the system's least and 16 KiB, in whole pages.
size_t signal_stack_size()
{
  static const size_t size = [] {
    long wanted = sysconf(_SC_SIGSTKSZ);
    if (wanted < least_signal_stack_bytes) wanted = least_signal_stack_bytes;
    long page = sysconf(_SC_PAGESIZE);
    return (size_t)((wanted + page - 1) / page * page);
  }();
  return size;
}

void count_system_call() { signal_stacks.system_calls.fetch_add(1, std::memory_order_relaxed); }

// A spare stack, or a new mapping; the stack is then the caller's, in use.
// Called with signal_stacks.lock held.
bool take_stack_locked(thread_signal_stack &own)
{
  signal_stack_registry &r = signal_stacks;
  if (r.spares > 0) {
    own.mem = r.spare[--r.spares];
  } else {
    count_system_call();
    void *mem =
        mmap(nullptr, signal_stack_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return false;
    own.mem = static_cast<char *>(mem);
  }
  own.prev = nullptr;
  own.next = r.in_use;
  if (own.next != nullptr) own.next->prev = &own;
  r.in_use = &own;
  live_bytes.fetch_add((intnat)signal_stack_size(), std::memory_order_relaxed);
  return true;
}

// A stack handed on reads as a new one does: its pages are dropped, so
// that the next thread finds them untouched and zero whatever a signal left
// on them. Made as the stack is given back, while it is still listed as its
// thread's: seen from a fork child, which drops the pages of every stack it
// takes back, a stack is either its thread's or spare and fresh. A thread's
// first call, which takes a spare, pays nothing for it.
void drop_pages(char *mem)
{
  count_system_call();
  (void)madvise(mem, signal_stack_size(), MADV_DONTNEED);
}

void keep_stack_locked(stack_info *s);
void keep_profile_locked(memprof_thread_s *t);

// The stack is no thread's any more: spare, or unmapped when the spares
// are full; the objects its thread kept become spares too. Called with
// signal_stacks.lock held.
void give_back_locked(thread_signal_stack &st)
{
  signal_stack_registry &r = signal_stacks;
  if (st.kept_stack != nullptr) keep_stack_locked(st.kept_stack);
  if (st.kept_profile != nullptr) keep_profile_locked(st.kept_profile);
  st.kept_stack = nullptr;
  st.kept_profile = nullptr;
  if (st.prev != nullptr) st.prev->next = st.next;
  else r.in_use = st.next;
  if (st.next != nullptr) st.next->prev = st.prev;
  if (r.spares < spare_signal_stacks_max) {
    r.spare[r.spares++] = st.mem;
  } else {
    count_system_call();
    (void)munmap(st.mem, signal_stack_size());
  }
  st.prev = st.next = nullptr;
  st.mem = nullptr;
  live_bytes.fetch_sub((intnat)signal_stack_size(), std::memory_order_relaxed);
}

bool take_stack(thread_signal_stack &own)
{
  pthread_mutex_lock(&signal_stacks.lock);
  bool taken = take_stack_locked(own);
  pthread_mutex_unlock(&signal_stacks.lock);
  return taken;
}

void give_back(thread_signal_stack &own)
{
  pthread_mutex_lock(&signal_stacks.lock);
  give_back_locked(own);
  pthread_mutex_unlock(&signal_stacks.lock);
}

// Puts back what was installed before the thread's stack, if its stack is
// still the one installed; one that code of the thread's own installed
// since stays. The usual case, a stack installed where there was none, is
// one call: the swap to none. The swap fails only on a thread that runs on
// its alternate stack, in a handler: its stack cannot go to another thread.
void uninstall(thread_signal_stack &own)
{
  stack_t none = {}, current;
  none.ss_flags = SS_DISABLE;
  count_system_call();
  if (sigaltstack(&none, &current) != 0)
    fatalf("a signal stack was freed by a handler running on the alternate stack");
  if ((current.ss_flags & SS_DISABLE) != 0) return;
  stack_t restore = current.ss_sp == own.mem ? own.previous : current;
  if (restore.ss_sp == nullptr || (restore.ss_flags & SS_DISABLE) != 0) return;
  restore.ss_flags &= ~SS_ONSTACK;
  count_system_call();
  (void)sigaltstack(&restore, nullptr);
}

// The thread is done with its stack: what was there before is put back,
// and the stack goes, fresh, to the next thread.
void retire(thread_signal_stack &own)
{
  uninstall(own);
  drop_pages(own.mem);
  give_back(own);
}

[[gnu::noinline]] void *make_signal_stack(thread_signal_stack &own)
{
  if (alloc_should_fail(ZARN_ALLOC_SIGNAL_STACK)) return nullptr;
  if (!take_stack(own)) return nullptr;
  stack_t ss = {};
  ss.ss_sp = own.mem;
  ss.ss_size = signal_stack_size();
  // The key is set before the stack is installed: a thread that could not
  // set it would end with its stack taken.
  bool made = !alloc_should_fail(ZARN_ALLOC_SIGNAL_STACK) && pthread_setspecific(signal_stacks.key, &own) == 0;
  if (made) {
    count_system_call();
    made = sigaltstack(&ss, &own.previous) == 0;
  }
  if (!made) {
    give_back(own);
    return nullptr;
  }
  return own.mem;
}

// The key's destructor: a thread that ends frees the stack it kept, as its
// own zarn_free_signal_stack would, so that no signal meets it in the rest
// of the thread's exit once another thread may have it. It lets the first
// round of the thread's key destructors go by (setting its value again asks
// for another round), so that the destructors of other keys, which may
// still run code of the thread (a threads library unregistering a thread
// that ends registered), find the stack installed, whichever key is older.
void free_at_thread_end(void *arg)
{
  thread_signal_stack &own = *static_cast<thread_signal_stack *>(arg);
  if (own.mem == nullptr) return;
  if (!own.end_deferred) {
    own.end_deferred = true;
    if (pthread_setspecific(signal_stacks.key, &own) == 0) return;
  }
  retire(own);
}

} // namespace

#if ZARN_TEST_CONTROLS
bool alloc_fault(zarn_alloc_kind kind)
{
  fault_state &f = faults[kind];
  if (f.fail_all.load(std::memory_order_relaxed)) return true;
  uintnat left = f.countdown.load(std::memory_order_relaxed);
  while (left != 0)
    if (f.countdown.compare_exchange_weak(left, left - 1)) return left == 1;
  return false;
}
#endif

void *counted_alloc(size_t size, bool zero)
{
  void *raw = zero ? calloc(1, sizeof(block_header) + size) : malloc(sizeof(block_header) + size);
  if (raw == nullptr) return nullptr;
  block_header *h = static_cast<block_header *>(raw);
  h->size = size;
  h->magic = live_magic;
  live_bytes.fetch_add((intnat)size, std::memory_order_relaxed);
  return h + 1;
}

// A counted block that the runtime keeps, and counts no more, or hands
// out again.
void uncount(void *block)
{
  live_bytes.fetch_sub((intnat)(static_cast<block_header *>(block) - 1)->size, std::memory_order_relaxed);
}
void recount(void *block)
{
  live_bytes.fetch_add((intnat)(static_cast<block_header *>(block) - 1)->size, std::memory_order_relaxed);
}

void counted_free(void *block)
{
  if (block == nullptr) return;
  block_header *h = static_cast<block_header *>(block) - 1;
  if (h->magic != live_magic)
    fatalf("freeing %p, which is not a live block of the runtime's allocator", block);
  h->magic = freed_magic;
  live_bytes.fetch_sub((intnat)h->size, std::memory_order_relaxed);
  free(h);
}

// One allocation, not two: a thread's record costs one allocation less to
// make and to free, and a header less to keep.
stack_info *new_stack(uintnat wsize)
{
  if (wsize == 0) wsize = 1;
  stack_info *s = static_cast<stack_info *>(counted_alloc(sizeof(stack_info) + wsize * sizeof(value), false));
  if (s == nullptr) return nullptr;
  s->slots = s->first_slots;
  s->owner = 0;
  s->sp = 0;
  s->capacity = wsize;
  s->first_capacity = wsize;
  return s;
}

void memprof_init_main(domain *d)
{
  memprof_thread_s &m = d->main_memprof;
  m.dom = reinterpret_cast<zarn_domain_internal *>(d);
  m.owner = token();
  m.is_main = true;
  m.allocated_words.store(0);
  m.label.store(-1);
  d->current_memprof = &m;
}

void memprof_attribute(domain *d, mlsize_t words)
{
  memprof_thread_s *t = d->current_memprof;
  if (t == nullptr) return;
  if (t->owner == 0) t->owner = token();
  else if (t->owner != token())
    fatalf("domain %d attributes an allocation to the profiler state of another thread: "
           "the profiler was not switched",
           d->id);
  t->allocated_words.fetch_add(words, std::memory_order_relaxed);
}

void free_thread_slice(zarn_domain_state *s)
{
  zarn_free_stack(s->current_stack);
  zarn_free_backtrace_buffer(s->backtrace_buffer);
  zarn_free_gc_regs_buckets(s->gc_regs_buckets);
  s->current_stack = nullptr;
  s->backtrace_buffer = nullptr;
  s->backtrace_pos = 0;
  s->gc_regs_buckets = nullptr;
}

void record_backtrace(zarn_domain_state *s, value exn, const char *where)
{
  backtrace_block *b;
  if (s->backtrace_buffer == nullptr) {
    b = static_cast<backtrace_block *>(counted_alloc(sizeof(backtrace_block), false));
    if (b == nullptr) return;
    b->owner = token();
    s->backtrace_buffer = b->slots;
    s->backtrace_pos = 0;
  } else {
    b = backtrace_block_of(s->backtrace_buffer);
    if (b->owner != token())
      fatalf("domain %d has the backtrace buffer of another thread loaded", s->id);
  }
  if (exn != s->backtrace_last_exn) {
    s->backtrace_pos = 0;
    zarn_modify_generational_global_root(&s->backtrace_last_exn, exn);
  }
  if (s->backtrace_pos >= 0 && s->backtrace_pos < backtrace_max)
    b->slots[s->backtrace_pos++] = const_cast<char *>(where);
}

// ---- Alternate signal stacks ----

void signal_stacks_init()
{
  int rc = pthread_key_create(&signal_stacks.key, free_at_thread_end);
  if (rc != 0) fatalf("cannot make the key of the signal stacks: %s", strerror(rc));
}

void signal_stacks_prepare_fork() { pthread_mutex_lock(&signal_stacks.lock); }

// In the child the threads that did not cross the fork have ended, and
// their stacks go as if they had ended there: no signal can reach them.
void signal_stacks_after_fork(bool child)
{
  if (!child) {
    pthread_mutex_unlock(&signal_stacks.lock);
    return;
  }
  thread_signal_stack &own = own_signal_stack;
  for (thread_signal_stack *st = signal_stacks.in_use, *next; st != nullptr; st = next) {
    next = st->next;
    if (st == &own) continue;
    drop_pages(st->mem);
    give_back_locked(*st);
  }
  pthread_mutex_init(&signal_stacks.lock, nullptr);
}

} // namespace zarn::rt

using namespace zarn::rt;

void *zarn_stat_alloc(size_t size)
{
  void *p = alloc_should_fail(ZARN_ALLOC_STAT) ? nullptr : counted_alloc(size, false);
  if (p == nullptr) zarn_raise_out_of_memory();
  return p;
}

void *zarn_stat_alloc_noexc(size_t size)
{
  return alloc_should_fail(ZARN_ALLOC_STAT) ? nullptr : counted_alloc(size, false);
}

void *zarn_stat_calloc_noexc(size_t count, size_t size)
{
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return alloc_should_fail(ZARN_ALLOC_STAT) ? nullptr : counted_alloc(count * size, true);
}

void zarn_stat_free(void *block)
{
  log_call("zarn_stat_free", (intnat)block);
  counted_free(block);
}

#if ZARN_TEST_CONTROLS
void zarn::rt::test::fail_nth_alloc(zarn_alloc_kind kind, uintnat nth) { faults[kind].countdown.store(nth); }

void zarn::rt::test::fail_every_alloc(zarn_alloc_kind kind, int on) { faults[kind].fail_all.store(on != 0); }
intnat zarn::rt::test::live_bytes() { return zarn::rt::live_bytes.load(); }
#endif

// ---- Zarn stacks ----

uintnat zarn_get_init_stack_wsize(void) { return zarn_params.init_stack_wsize; }

namespace zarn::rt {
namespace {

// A kept stack of that size, or NULL: the thread's own, else a spare.
stack_info *take_spare_stack(uintnat wsize)
{
  if (wsize == 0) wsize = 1;
  thread_signal_stack &own = own_signal_stack;
  stack_info *s = nullptr;
  if (own.kept_stack != nullptr && own.kept_stack->first_capacity == wsize) {
    s = own.kept_stack;
    own.kept_stack = nullptr;
  } else {
    pthread_mutex_lock(&signal_stacks.lock);
    if (spares.stacks > 0 && spares.stack[spares.stacks - 1]->first_capacity == wsize)
      s = spares.stack[--spares.stacks];
    pthread_mutex_unlock(&signal_stacks.lock);
  }
  if (s != nullptr) recount(s);
  return s;
}

// An object a thread kept, uncounted, as a spare, or freed when the spares
// are full.
void keep_stack_locked(stack_info *s)
{
  if (spares.stacks < spare_thread_objects_max) {
    spares.stack[spares.stacks++] = s;
    return;
  }
  recount(s);
  counted_free(s);
}

void keep_profile_locked(memprof_thread_s *t)
{
  if (spares.profiles < spare_thread_objects_max) {
    spares.profile[spares.profiles++] = t;
    return;
  }
  recount(t);
  counted_free(t);
}

// The stack, emptied to its first slots: the thread's own to keep, or a
// spare. Whether it is kept, or is to be freed.
bool keep_stack(stack_info *s)
{
  if (s->slots != s->first_slots) counted_free(s->slots);
  s->slots = s->first_slots;
  s->capacity = s->first_capacity;
  s->sp = 0;
  s->owner = 0;
  thread_signal_stack &own = own_signal_stack;
  bool kept = true;
  if (own.mem != nullptr && own.kept_stack == nullptr) {
    own.kept_stack = s;
  } else {
    pthread_mutex_lock(&signal_stacks.lock);
    kept = spares.stacks < spare_thread_objects_max;
    if (kept) spares.stack[spares.stacks++] = s;
    pthread_mutex_unlock(&signal_stacks.lock);
  }
  if (kept) uncount(s);
  return kept;
}

} // namespace
} // namespace zarn::rt

struct stack_info *zarn_alloc_main_stack(uintnat init_wsize)
{
  log_call("zarn_alloc_main_stack", (intnat)init_wsize);
  if (alloc_should_fail(ZARN_ALLOC_STACK)) return nullptr;
  if (stack_info *s = take_spare_stack(init_wsize)) return s;
  return new_stack(init_wsize);
}

void zarn_free_stack(struct stack_info *stack)
{
  log_call("zarn_free_stack", (intnat)stack);
  if (stack == nullptr || keep_stack(stack)) return;
  counted_free(stack);
}

namespace {

stack_info *own_stack(const char *what)
{
  domain *d = self_domain(what);
  check_in_zarn(d, what);
  stack_info *s = d->state.current_stack;
  if (s == nullptr) fatalf("%s: domain %d has no Zarn stack loaded", what, d->id);
  if (s->owner == 0) s->owner = token();
  else if (s->owner != token())
    fatalf("%s: domain %d has the Zarn stack of another thread loaded", what, d->id);
  return s;
}

} // namespace

void zarn_stack_push(value v)
{
  stack_info *s = own_stack("zarn_stack_push");
  if (s->sp == s->capacity) {
    value *bigger = static_cast<value *>(counted_alloc(2 * s->capacity * sizeof(value), false));
    if (bigger == nullptr) fatalf("Zarn stack overflow");
    memcpy(bigger, s->slots, s->sp * sizeof(value));
    if (s->slots != s->first_slots) counted_free(s->slots);
    s->slots = bigger;
    s->capacity *= 2;
  }
  s->slots[s->sp++] = v;
}

value zarn_stack_pop(void)
{
  stack_info *s = own_stack("zarn_stack_pop");
  if (s->sp == 0) fatalf("zarn_stack_pop on an empty Zarn stack");
  return s->slots[--s->sp];
}

value zarn_stack_peek(uintnat i)
{
  stack_info *s = own_stack("zarn_stack_peek");
  if (i >= s->sp) fatalf("zarn_stack_peek below the bottom of the Zarn stack");
  return s->slots[s->sp - 1 - i];
}

uintnat zarn_stack_depth(void) { return own_stack("zarn_stack_depth")->sp; }

// ---- Register-save buckets ----

void zarn_with_gc_regs(zarn_regs_body body, void *data)
{
  domain *d = self_domain("zarn_with_gc_regs");
  check_in_zarn(d, "zarn_with_gc_regs");
  zarn_domain_state *s = &d->state;
  regs_bucket *b = reinterpret_cast<regs_bucket *>(s->gc_regs_buckets);
  if (b != nullptr) {
    if (b->owner != token())
      fatalf("domain %d has the register-save buckets of another thread loaded", d->id);
    s->gc_regs_buckets = reinterpret_cast<value *>(b->next_free);
  } else {
    b = static_cast<regs_bucket *>(counted_alloc(sizeof(regs_bucket), false));
    if (b == nullptr) zarn_raise_out_of_memory();
    b->owner = token();
  }
  b->next_free = nullptr;
  b->prev_regs = s->gc_regs;
  for (value &slot : b->slots) slot = Val_unit;
  s->gc_regs = b->slots;
  auto finish = [b] {
    zarn_domain_state *now = zarn_state;
    if (now->gc_regs != b->slots)
      fatalf("domain %d has the register-save area of another thread loaded", now->id);
    now->gc_regs = b->prev_regs;
    b->next_free = reinterpret_cast<regs_bucket *>(now->gc_regs_buckets);
    now->gc_regs_buckets = reinterpret_cast<value *>(b);
  };
  try {
    body(b->slots, data);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void zarn_free_gc_regs_buckets(value *buckets)
{
  log_call("zarn_free_gc_regs_buckets", (intnat)buckets);
  regs_bucket *b = reinterpret_cast<regs_bucket *>(buckets);
  while (b != nullptr) {
    regs_bucket *next = b->next_free;
    counted_free(b);
    b = next;
  }
}

// ---- Backtrace buffers ----

void zarn_free_backtrace_buffer(backtrace_slot *buffer)
{
  log_call("zarn_free_backtrace_buffer", (intnat)buffer);
  if (buffer != nullptr) counted_free(backtrace_block_of(buffer));
}

// ---- Alternate signal stacks ----

void *zarn_init_signal_stack(void)
{
  log_call("zarn_init_signal_stack");
  thread_signal_stack &own = own_signal_stack;
  return own.mem != nullptr ? own.mem : make_signal_stack(own);
}

void zarn_free_signal_stack(void *stack)
{
  log_call("zarn_free_signal_stack", (intnat)stack);
  if (stack == nullptr) return;
  thread_signal_stack &own = own_signal_stack;
  if (stack != own.mem) fatalf("a signal stack was freed by a thread that does not own it");
  retire(own);
}

#if ZARN_TEST_CONTROLS
uintnat zarn::rt::test::signal_stacks()
{
  signal_stack_registry &r = ::signal_stacks;
  pthread_mutex_lock(&r.lock);
  uintnat n = 0;
  for (thread_signal_stack *st = r.in_use; st != nullptr; st = st->next) n++;
  pthread_mutex_unlock(&r.lock);
  return n;
}

uintnat zarn::rt::test::spare_signal_stacks()
{
  signal_stack_registry &r = ::signal_stacks;
  pthread_mutex_lock(&r.lock);
  int spares = r.spares;
  pthread_mutex_unlock(&r.lock);
  return (uintnat)spares;
}

uintnat zarn::rt::test::signal_stack_system_calls() { return ::signal_stacks.system_calls.load(); }
#endif

// ---- Profiler states ----

memprof_thread_t zarn_memprof_new_thread(zarn_domain_state *state)
{
  log_call("zarn_memprof_new_thread", state->id);
  if (alloc_should_fail(ZARN_ALLOC_MEMPROF)) return nullptr;
  thread_signal_stack &own = own_signal_stack;
  void *mem = own.kept_profile;
  if (mem != nullptr) {
    own.kept_profile = nullptr;
  } else {
    pthread_mutex_lock(&signal_stacks.lock);
    if (spares.profiles > 0) mem = spares.profile[--spares.profiles];
    pthread_mutex_unlock(&signal_stacks.lock);
  }
  if (mem != nullptr)
    recount(mem);
  else
    mem = counted_alloc(sizeof(memprof_thread_s), false);
  if (mem == nullptr) return nullptr;
  memprof_thread_s *t = new (mem) memprof_thread_s;
  t->dom = state->internal;
  t->owner = 0;
  t->is_main = false;
  t->allocated_words.store(0);
  t->label.store(-1);
  return t;
}

memprof_thread_t zarn_memprof_main_thread(zarn_domain_state *state)
{
  log_call("zarn_memprof_main_thread", state->id);
  return &domain_of(state)->main_memprof;
}

void zarn_memprof_enter_thread(memprof_thread_t t)
{
  log_call("zarn_memprof_enter_thread", (intnat)t);
  domain *d = domain_of(t->dom);
  if (checks && zarn_state != nullptr && domain_of(zarn_state) != d)
    fatalf("the profiler state of domain %d was entered from domain %d", d->id, zarn_state->id);
  d->current_memprof = t;
  trace_event(d->id, ZARN_TRACE_SWITCH, t->label.load(std::memory_order_relaxed));
}

void zarn_memprof_delete_thread(memprof_thread_t t)
{
  log_call("zarn_memprof_delete_thread", (intnat)t);
  if (t == nullptr) return;
  domain *d = domain_of(t->dom);
  if (d->current_memprof == t) d->current_memprof = nullptr;
  if (t->is_main) return;
  t->~memprof_thread_s();
  thread_signal_stack &own = own_signal_stack;
  bool kept = true;
  if (own.mem != nullptr && own.kept_profile == nullptr) {
    own.kept_profile = t;
  } else {
    pthread_mutex_lock(&signal_stacks.lock);
    kept = spares.profiles < spare_thread_objects_max;
    if (kept) spares.profile[spares.profiles++] = t;
    pthread_mutex_unlock(&signal_stacks.lock);
  }
  if (kept)
    uncount(t);
  else
    counted_free(t);
}

memprof_thread_t zarn_memprof_current(zarn_domain_state *state)
{
  return domain_of(state)->current_memprof;
}

uintnat zarn_memprof_allocated_words(memprof_thread_t t) { return t->allocated_words.load(); }
