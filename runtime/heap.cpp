// SPDX-License-Identifier: MIT
// The heap and its collector: one space of bump-allocated blocks, copied
// whole by a stop-the-world Cheney collection into a fresh space.
//
// Roots are each running domain's loaded slice (local roots, stack and
// register areas), whatever the root-scanning hook reports for it, and the
// global roots. Every root and every scanned field must be an immediate or
// a block of the space being collected: anything else is a stale or wild
// value, and the collection stops the process naming it. The space left
// behind is overwritten with ZARN_POISON, so that a value kept across an
// allocation without being rooted fails when it is next read.
#include <stdlib.h>
#include <string.h>

#include <unordered_set>
#include <vector>

#include "internal.h"
#include "zarn/zarn.hpp"

ZARN_EXPORT std::atomic<scan_roots_hook> zarn_scan_roots_hook{nullptr};

namespace zarn::rt {
namespace {

struct heap_state {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // The space allocated from; changed only by a collection.
  uintnat *start = nullptr;
  uintnat *end = nullptr;
  uintnat *ptr = nullptr; // guarded by lock
  size_t target_words = 0;
  // Spaces left by the last collections, poisoned, freed two collections on.
  uintnat *retired[2] = {nullptr, nullptr};
  // Custom blocks with a finalizer; guarded by lock.
  std::vector<value> finalizable;
  std::atomic<bool> torture{false};
  std::atomic<uintnat> collections{0};
  std::atomic<uintnat> finalizations{0};
};
heap_state &heap = *new heap_state;

struct global_roots {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_set<value *> slots;
};
global_roots &globals = *new global_roots;

struct copy_state {
  uintnat *from_start, *from_ptr;
  uintnat *to_start, *to_ptr;
};

value forward(copy_state &c, value v, const void *slot)
{
  if (Is_long(v) || v == 0) return v;
  uintnat *p = reinterpret_cast<uintnat *>(v);
  if (p > c.to_start && p < c.to_ptr) return v; // a slot reached twice
  if (!(p > c.from_start && p < c.from_ptr))
    fatalf("collector: the slot at %p holds 0x%lx, which is not a block of the heap "
           "(a stale or wild value)",
           slot, (unsigned long)v);
  uintnat hd = p[-1];
  if (hd == ZARN_FORWARDED_HEADER) return (value)p[0];
  mlsize_t wosize = Wosize_hd(hd);
  if (hd == ZARN_POISON || wosize == 0 || p + wosize > c.from_ptr)
    fatalf("collector: the block 0x%lx has a corrupted header", (unsigned long)v);
  uintnat *copy = c.to_ptr;
  memcpy(copy, p - 1, (wosize + 1) * sizeof(uintnat));
  c.to_ptr += wosize + 1;
  p[-1] = ZARN_FORWARDED_HEADER;
  p[0] = (uintnat)(copy + 1);
  return (value)(copy + 1);
}

void forward_root(void *fdata, value v, volatile value *slot)
{
  *slot = forward(*static_cast<copy_state *>(fdata), v, const_cast<value *>(slot));
}

void run_finalizers()
{
  std::vector<value> alive;
  alive.reserve(heap.finalizable.size());
  for (value v : heap.finalizable) {
    uintnat *p = reinterpret_cast<uintnat *>(v);
    if (p[-1] == ZARN_FORWARDED_HEADER) {
      alive.push_back((value)p[0]);
    } else {
      (*reinterpret_cast<const custom_operations *const *>(p))->finalize(v);
      heap.finalizations.fetch_add(1, std::memory_order_relaxed);
    }
  }
  heap.finalizable.swap(alive);
}

void poison(uintnat *from, uintnat *to)
{
  for (uintnat *p = from; p < to; p++) *p = ZARN_POISON;
}

struct collection {
  size_t need; // words of the allocation that asked for it
  bool done;   // false when no space could be had: the heap is as it was
};

// A space for everything live and the allocation that waits, at least:
// the target size when it can be had, else the least that will do.
uintnat *new_space(size_t used, size_t need, size_t *size)
{
  size_t least = used + need;
  if (least < used || least > SIZE_MAX / sizeof(uintnat)) return nullptr;
  if (heap.target_words > least) {
    *size = heap.target_words;
    if (uintnat *to = static_cast<uintnat *>(malloc(*size * sizeof(uintnat)))) return to;
  }
  *size = least;
  return static_cast<uintnat *>(malloc(least * sizeof(uintnat)));
}

// With every other domain stopped.
void collect_stopped(void *arg)
{
  collection *job = static_cast<collection *>(arg);
  size_t need = job->need;
  pthread_mutex_lock(&heap.lock);
  size_t size = (size_t)(heap.end - heap.start);
  size_t used = (size_t)(heap.ptr - heap.start);
  size_t new_size = 0;
  uintnat *to = new_space(used, need, &new_size);
  job->done = to != nullptr;
  if (to == nullptr) {
    pthread_mutex_unlock(&heap.lock);
    return;
  }
  copy_state c{heap.start, heap.ptr, to, to};

  for_each_running_domain([&](domain *d) {
    zarn_domain_state *s = &d->state;
    zarn_do_local_roots(forward_root, (scanning_action_flags)0, &c, s->local_roots,
                        s->current_stack, s->gc_regs);
    if (scan_roots_hook hook = zarn_scan_roots_hook.load())
      hook(forward_root, (scanning_action_flags)0, &c, s);
  });
  pthread_mutex_lock(&globals.lock);
  for (value *slot : globals.slots) *slot = forward(c, *slot, slot);
  pthread_mutex_unlock(&globals.lock);

  for (uintnat *scan = to; scan < c.to_ptr;) {
    header_t hd = *scan;
    mlsize_t wosize = Wosize_hd(hd);
    if (Tag_hd(hd) < No_scan_tag)
      for (mlsize_t i = 1; i <= wosize; i++) scan[i] = (uintnat)forward(c, (value)scan[i], &scan[i]);
    scan += wosize + 1;
  }
  run_finalizers();

  poison(heap.start, heap.end);
  free(heap.retired[1]);
  heap.retired[1] = heap.retired[0];
  heap.retired[0] = heap.start;
  heap.start = to;
  heap.end = to + new_size;
  heap.ptr = c.to_ptr;
  size_t live = (size_t)(c.to_ptr - to);
  if ((live + need) * 2 > new_size) heap.target_words = new_size * 2;
  else if (new_size > size) heap.target_words = new_size;
  heap.collections.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&heap.lock);
}

// Whether the collection could be made; when not, nothing has moved.
bool collect(domain *self, size_t need)
{
  collection job{need, false};
  stop_the_world(self, collect_stopped, &job);
  return job.done;
}

// Every allocation is a polling point. The arguments of the allocating
// functions are rooted before they get here, as the poll may collect.
value alloc_words(domain *d, mlsize_t wosize, tag_t tag)
{
  if (wosize == 0) wosize = 1;
  poll(d);
  if (alloc_should_fail(ZARN_ALLOC_HEAP)) zarn_raise_out_of_memory();
  size_t words = wosize + 1;
  // A torture collection that cannot be had changes nothing: the
  // allocation goes on as if it were not in torture mode.
  if (controls && heap.torture.load(std::memory_order_relaxed)) (void)collect(d, words);
  uintnat *p;
  for (;;) {
    pthread_mutex_lock(&heap.lock);
    if ((size_t)(heap.end - heap.ptr) >= words) {
      p = heap.ptr;
      heap.ptr += words;
      pthread_mutex_unlock(&heap.lock);
      break;
    }
    pthread_mutex_unlock(&heap.lock);
    // Raised once the world runs again, with no lock of the heap held.
    if (!collect(d, words)) zarn_raise_out_of_memory();
  }
  p[0] = Make_header(wosize, tag);
  uintnat fill = tag < No_scan_tag ? (uintnat)Val_unit : 0;
  for (mlsize_t i = 1; i <= wosize; i++) p[i] = fill;
  memprof_attribute(d, words);
  return (value)(p + 1);
}

domain *allocating(const char *what)
{
  domain *d = self_domain(what);
  check_in_zarn(d, what);
  return d;
}

} // namespace

void heap_init()
{
  size_t words = zarn_params.init_heap_wsize > 1024 ? zarn_params.init_heap_wsize : 1024;
  heap.start = static_cast<uintnat *>(malloc(words * sizeof(uintnat)));
  if (heap.start == nullptr) fatalf("cannot allocate the heap");
  heap.end = heap.start + words;
  heap.ptr = heap.start;
  heap.target_words = words;
  if constexpr (controls) {
    const char *torture = getenv("ZARN_TORTURE");
    if (torture != nullptr && *torture != '\0' && strcmp(torture, "0") != 0) heap.torture.store(true);
  }
}

void heap_prepare_fork()
{
  pthread_mutex_lock(&heap.lock);
  pthread_mutex_lock(&globals.lock);
}

void heap_after_fork(bool child)
{
  if (child) {
    pthread_mutex_init(&globals.lock, nullptr);
    pthread_mutex_init(&heap.lock, nullptr);
  } else {
    pthread_mutex_unlock(&globals.lock);
    pthread_mutex_unlock(&heap.lock);
  }
}

} // namespace zarn::rt

using namespace zarn::rt;

void zarn_bad_value(value v, const char *what)
{
  fatalf("%s (value 0x%lx)", what, (unsigned long)v);
}

value zarn_alloc_small(mlsize_t wosize, tag_t tag)
{
  return alloc_words(allocating("zarn_alloc_small"), wosize, tag);
}

value zarn_alloc_3(tag_t tag, value a, value b, value c)
{
  domain *d = allocating("zarn_alloc_3");
  zarn::roots roots(a, b, c);
  value v = alloc_words(d, 3, tag);
  Field(v, 0) = a;
  Field(v, 1) = b;
  Field(v, 2) = c;
  return v;
}

value zarn_alloc_custom(const struct custom_operations *ops, uintnat size, uintnat, uintnat)
{
  domain *d = allocating("zarn_alloc_custom");
  value v = alloc_words(d, 1 + (size + sizeof(value) - 1) / sizeof(value), Custom_tag);
  *reinterpret_cast<const custom_operations **>(v) = ops;
  if (ops->finalize != nullptr) {
    pthread_mutex_lock(&heap.lock);
    heap.finalizable.push_back(v);
    pthread_mutex_unlock(&heap.lock);
  }
  return v;
}

value zarn_alloc_string_len(const char *s, mlsize_t len)
{
  domain *d = allocating("zarn_alloc_string");
  mlsize_t wosize = (len + sizeof(value)) / sizeof(value);
  value v = alloc_words(d, wosize, String_tag);
  char *bytes = reinterpret_cast<char *>(v);
  memcpy(bytes, s, len);
  // The last byte counts the padding after the string, so that the string
  // is always NUL-terminated and its length is known from the block size.
  bytes[wosize * sizeof(value) - 1] = (char)(wosize * sizeof(value) - 1 - len);
  return v;
}

value zarn_alloc_string(const char *s) { return zarn_alloc_string_len(s, strlen(s)); }

mlsize_t zarn_string_length(value s)
{
  mlsize_t bytes = Wosize_val(s) * sizeof(value);
  return bytes - 1 - (unsigned char)String_val(s)[bytes - 1];
}

void zarn_modify(volatile value *fp, value v) { *fp = v; }

int zarn_compare(value a, value b)
{
  if (Is_long(a) || Is_long(b)) {
    if (Is_long(a) && Is_long(b)) return (Long_val(a) > Long_val(b)) - (Long_val(a) < Long_val(b));
    return Is_long(a) ? -1 : 1;
  }
  if (Tag_val(a) == Custom_tag && Tag_val(b) == Custom_tag && Custom_ops_val(a) == Custom_ops_val(b) &&
      Custom_ops_val(a)->compare != nullptr)
    return Custom_ops_val(a)->compare(a, b);
  if (Tag_val(a) == String_tag && Tag_val(b) == String_tag) {
    int r = strcmp(String_val(a), String_val(b));
    return (r > 0) - (r < 0);
  }
  return (a > b) - (a < b);
}

void zarn_register_generational_global_root(value *slot)
{
  pthread_mutex_lock(&globals.lock);
  globals.slots.insert(slot);
  pthread_mutex_unlock(&globals.lock);
}

void zarn_remove_generational_global_root(value *slot)
{
  pthread_mutex_lock(&globals.lock);
  size_t erased = globals.slots.erase(slot);
  pthread_mutex_unlock(&globals.lock);
  if (erased == 0) fatalf("removing a global root that is not registered (slot %p)", (void *)slot);
}

void zarn_modify_generational_global_root(value *slot, value v)
{
  log_call("zarn_modify_generational_global_root", (intnat)slot, v);
  // The domain states' slots are checked without the lock: a thread switch
  // writes its own domain's at every restore.
  zarn_domain_state *s = zarn_state;
  bool own = s != nullptr && slot == &s->backtrace_last_exn;
  if (checks && !own && !is_domain_global_root(slot)) {
    pthread_mutex_lock(&globals.lock);
    bool known = globals.slots.count(slot) != 0;
    pthread_mutex_unlock(&globals.lock);
    if (!known) fatalf("zarn_modify_generational_global_root on a slot that is not a global root");
  }
  *slot = v;
}

void zarn_local_roots_push(struct zarn__roots_block *block)
{
  domain *d = self_domain("zarn_local_roots_push");
  check_in_zarn(d, "registering local roots");
  zarn__roots_block *top = d->state.local_roots;
  if (top != nullptr && top->owner != token())
    fatalf("domain %d has the local roots of another thread loaded", d->id);
  block->owner = token();
  block->next = top;
  d->state.local_roots = block;
}

void zarn_local_roots_pop(struct zarn__roots_block *block)
{
  domain *d = self_domain("zarn_local_roots_pop");
  if (d->state.local_roots != block)
    fatalf("local roots unregistered out of order in domain %d: the block is not the "
           "innermost one loaded",
           d->id);
  if (block->owner != token())
    fatalf("local roots unregistered by a thread that did not register them");
  d->state.local_roots = block->next;
}

void zarn_do_local_roots(scanning_action action, scanning_action_flags fflags, void *fdata,
                         struct zarn__roots_block *local_roots, struct stack_info *stack,
                         value *gc_regs)
{
  log_call("zarn_do_local_roots", (intnat)fflags, (intnat)stack);
  for (zarn__roots_block *b = local_roots; b != nullptr; b = b->next)
    for (intnat i = 0; i < b->nitems; i++) action(fdata, *b->items[i], b->items[i]);
  if (stack != nullptr)
    for (uintnat i = 0; i < stack->sp; i++) action(fdata, stack->slots[i], &stack->slots[i]);
  for (value *regs = gc_regs; regs != nullptr; regs = regs_bucket_of(regs)->prev_regs)
    for (int i = 0; i < ZARN_GC_REGS_SLOTS; i++) action(fdata, regs[i], &regs[i]);
}

#if ZARN_TEST_CONTROLS
void zarn::rt::test::collect()
{
  domain *d = allocating("zarn_test_collect");
  if (!zarn::rt::collect(d, 0)) zarn_raise_out_of_memory();
}

void zarn::rt::test::set_torture(int on) { heap.torture.store(on != 0); }
uintnat zarn::rt::test::collections() { return heap.collections.load(); }
uintnat zarn::rt::test::finalizations() { return heap.finalizations.load(); }

uintnat zarn::rt::test::heap_live_words()
{
  pthread_mutex_lock(&heap.lock);
  uintnat words = (uintnat)(heap.ptr - heap.start);
  pthread_mutex_unlock(&heap.lock);
  return words;
}
#endif
