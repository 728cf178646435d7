// SPDX-License-Identifier: MIT
// Memory outside the heap, with its accounting and failures on demand, and
// the objects that belong to one thread: Zarn stacks, register-save
// buckets, backtrace buffers, alternate signal stacks, profiler states.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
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

// Allocations still to go before the one that fails, 0 when none is to.
// Unarmed, a check is two relaxed loads: every heap allocation of every
// domain makes one, and a shared counter bumped each time would bounce its
// cache line between them.
struct fault_state {
  std::atomic<uintnat> countdown{0};
  std::atomic<bool> fail_all{false};
};
fault_state faults[ZARN_ALLOC_KINDS];

struct backtrace_block {
  uint32_t owner;
  backtrace_slot slots[backtrace_max];
};
backtrace_block *backtrace_block_of(backtrace_slot *slots)
{
  return reinterpret_cast<backtrace_block *>(reinterpret_cast<char *>(slots) -
                                             offsetof(backtrace_block, slots));
}

struct signal_stack {
  uint32_t owner;
  stack_t previous; // what was installed before, put back when freed
  size_t size;
  alignas(16) char mem[];
};

size_t signal_stack_size()
{
  long size = sysconf(_SC_SIGSTKSZ);
  return size > 16384 ? (size_t)size : 16384;
}

} // namespace

bool alloc_should_fail(zarn_alloc_kind kind)
{
  fault_state &f = faults[kind];
  if (f.fail_all.load(std::memory_order_relaxed)) return true;
  uintnat left = f.countdown.load(std::memory_order_relaxed);
  while (left != 0)
    if (f.countdown.compare_exchange_weak(left, left - 1)) return left == 1;
  return false;
}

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

stack_info *new_stack(uintnat wsize)
{
  if (wsize == 0) wsize = 1;
  stack_info *s = static_cast<stack_info *>(counted_alloc(sizeof(stack_info), false));
  if (s == nullptr) return nullptr;
  s->slots = static_cast<value *>(counted_alloc(wsize * sizeof(value), false));
  if (s->slots == nullptr) {
    counted_free(s);
    return nullptr;
  }
  s->owner = 0;
  s->sp = 0;
  s->capacity = wsize;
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

void zarn::rt::test::fail_nth_alloc(zarn_alloc_kind kind, uintnat nth) { faults[kind].countdown.store(nth); }

void zarn::rt::test::fail_every_alloc(zarn_alloc_kind kind, int on) { faults[kind].fail_all.store(on != 0); }
intnat zarn::rt::test::live_bytes() { return zarn::rt::live_bytes.load(); }

// ---- Zarn stacks ----

uintnat zarn_get_init_stack_wsize(void) { return zarn_params.init_stack_wsize; }

struct stack_info *zarn_alloc_main_stack(uintnat init_wsize)
{
  log_call("zarn_alloc_main_stack", (intnat)init_wsize);
  if (alloc_should_fail(ZARN_ALLOC_STACK)) return nullptr;
  return new_stack(init_wsize);
}

void zarn_free_stack(struct stack_info *stack)
{
  log_call("zarn_free_stack", (intnat)stack);
  if (stack == nullptr) return;
  counted_free(stack->slots);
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
    counted_free(s->slots);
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
  if (alloc_should_fail(ZARN_ALLOC_SIGNAL_STACK)) return nullptr;
  size_t size = signal_stack_size();
  signal_stack *st = static_cast<signal_stack *>(counted_alloc(sizeof(signal_stack) + size, false));
  if (st == nullptr) return nullptr;
  st->owner = token();
  st->size = size;
  stack_t ss;
  ss.ss_sp = st->mem;
  ss.ss_flags = 0;
  ss.ss_size = size;
  if (sigaltstack(&ss, &st->previous) != 0) {
    counted_free(st);
    return nullptr;
  }
  return st;
}

void zarn_free_signal_stack(void *stack)
{
  log_call("zarn_free_signal_stack", (intnat)stack);
  if (stack == nullptr) return;
  signal_stack *st = static_cast<signal_stack *>(stack);
  if (st->owner != token()) fatalf("a signal stack was freed by a thread that does not own it");
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == st->mem) {
    stack_t previous = st->previous;
    if (previous.ss_sp == nullptr || (previous.ss_flags & SS_DISABLE) != 0) {
      previous.ss_sp = nullptr;
      previous.ss_size = 0;
      previous.ss_flags = SS_DISABLE;
    } else {
      previous.ss_flags = 0;
    }
    sigaltstack(&previous, nullptr);
  }
  counted_free(st);
}

void zarn_discard_signal_stack(void *stack)
{
  log_call("zarn_discard_signal_stack", (intnat)stack);
  if (stack == nullptr) return;
  signal_stack *st = static_cast<signal_stack *>(stack);
  if (st->owner == token())
    fatalf("zarn_discard_signal_stack on the calling thread's own signal stack: free it with "
           "zarn_free_signal_stack");
  counted_free(st);
}

// ---- Profiler states ----

memprof_thread_t zarn_memprof_new_thread(zarn_domain_state *state)
{
  log_call("zarn_memprof_new_thread", state->id);
  if (alloc_should_fail(ZARN_ALLOC_MEMPROF)) return nullptr;
  void *mem = counted_alloc(sizeof(memprof_thread_s), false);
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
  counted_free(t);
}

memprof_thread_t zarn_memprof_current(zarn_domain_state *state)
{
  return domain_of(state)->current_memprof;
}

uintnat zarn_memprof_allocated_words(memprof_thread_t t) { return t->allocated_words.load(); }
