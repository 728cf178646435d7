/* SPDX-License-Identifier: MIT */
/* Zarn values, the heap, and the roots that keep values alive.

   A value is a machine word. An odd word is an immediate: the integer n is
   2n+1 and unit is 1. An even non-zero word points at the first field of a
   heap block, preceded by a header word holding the block's size in words
   and its tag. The collector moves blocks: a value held in C across an
   allocation must be registered as a local root (or it goes stale), and a
   stale value fails loudly when it is next read through Field.

   Part of the ABI: the representation of values and headers that the
   macros below read inline, and the structures that callers fill in,
   struct custom_operations and struct zarn__roots_block.
   Needs C11 or C++17, or a later standard. */
#ifndef ZARN_VALUES_H
#define ZARN_VALUES_H

#include "config.h"

ZARN_BEGIN_DECLS

typedef uintnat header_t;
typedef uintnat mlsize_t;
typedef unsigned int tag_t;

#define Val_unit ((value)1)
#define Val_false ((value)1)
#define Val_true ((value)3)
#define Val_long(n) ((value)(((uintnat)(intnat)(n) << 1) + 1))
#define Long_val(v) ((intnat)(v) >> 1)
#define Val_int(n) Val_long(n)
#define Int_val(v) ((int)Long_val(v))
#define Val_bool(b) ((b) ? Val_true : Val_false)
#define Bool_val(v) (Int_val(v) != 0)
#define Is_long(v) (((v) & 1) != 0)
#define Is_block(v) (((v) & 1) == 0)

/* Tags at or above No_scan_tag hold raw data that the collector does not
   scan. A closure's fields are all values: field 0 is its code block. */
#define Closure_tag 247
#define No_scan_tag 251
#define String_tag 252
#define Custom_tag 255

#define Make_header(wosize, tag) (((header_t)(wosize) << 10) | (header_t)(tag))
#define Wosize_hd(hd) ((mlsize_t)((hd) >> 10))
#define Tag_hd(hd) ((tag_t)((hd) & 0xFF))

/* The old copy of a moved block: its header is overwritten with this. */
#define ZARN_FORWARDED_HEADER ((header_t)0)
/* What every word of a space that the collector has left is set to. */
#define ZARN_POISON ((uintnat)0xD1EDD1EDD1EDD1EDULL)

ZARN_EXPORT ZARN_NORETURN void zarn_bad_value(value v, const char *what);

/* The header of a live block; a moved, freed or wild block is reported. */
static inline header_t zarn_header_checked(value v)
{
  if (Is_long(v) || v == 0) zarn_bad_value(v, "immediate used as a block");
  header_t hd = ((header_t *)v)[-1];
  if (hd == ZARN_FORWARDED_HEADER || hd == ZARN_POISON)
    zarn_bad_value(v, "stale value: the collector has moved this block");
  return hd;
}

static inline value *zarn_field_ptr(value v, uintnat i)
{
  if (i >= Wosize_hd(zarn_header_checked(v)))
    zarn_bad_value(v, "field index out of the block");
  return &((value *)v)[i];
}

#define Hd_val(v) (zarn_header_checked((value)(v)))
#define Wosize_val(v) (Wosize_hd(Hd_val(v)))
#define Tag_val(v) (Tag_hd(Hd_val(v)))
#define Field(v, i) (*zarn_field_ptr((value)(v), (uintnat)(i)))
#define String_val(v) ((const char *)(v))

#define Make_exception_result(v) ((value)(v) | 2)
#define Is_exception_result(v) (((v) & 3) == 2)
#define Extract_exception(v) ((v) & ~(value)3)

/* Custom blocks: field 0 points at the operations, the payload follows. */
struct custom_fixed_length;
struct custom_operations {
  const char *identifier;
  void (*finalize)(value v);
  int (*compare)(value v1, value v2);
  intnat (*hash)(value v);
  void (*serialize)(value v, uintnat *bsize_32, uintnat *bsize_64);
  uintnat (*deserialize)(void *dst);
  int (*compare_ext)(value v1, value v2);
  const struct custom_fixed_length *fixed_length;
};
#define Custom_ops_val(v) (*(const struct custom_operations **)zarn_field_ptr((value)(v), 0))
#define Data_custom_val(v) ((void *)zarn_field_ptr((value)(v), 1))

/* Allocation. Every allocation is a polling point: it may run the
   collector, which moves every block, and the external-interrupt hook,
   which may let other threads of the domain run for a while. The value
   arguments are kept alive and moved; the bytes copied into a new string
   must not be those of a heap string. Fields of a new block start as unit.
   Heap exhaustion raises Out_of_memory. */
ZARN_EXPORT value zarn_alloc_small(mlsize_t wosize, tag_t tag);
ZARN_EXPORT value zarn_alloc_3(tag_t tag, value a, value b, value c);
ZARN_EXPORT value zarn_alloc_custom(const struct custom_operations *ops, uintnat size,
                                    uintnat mem, uintnat max);
ZARN_EXPORT value zarn_alloc_string(const char *s);
ZARN_EXPORT value zarn_alloc_string_len(const char *s, mlsize_t len);
ZARN_EXPORT mlsize_t zarn_string_length(value s);

/* The write barrier for a field of a heap block. */
ZARN_EXPORT void zarn_modify(volatile value *fp, value v);

/* -1, 0 or 1; custom blocks compare through their operations. */
ZARN_EXPORT int zarn_compare(value a, value b);

/* Global roots: slots outside the heap that the collector updates. */
ZARN_EXPORT void zarn_register_generational_global_root(value *slot);
ZARN_EXPORT void zarn_remove_generational_global_root(value *slot);
ZARN_EXPORT void zarn_modify_generational_global_root(value *slot, value v);

/* Local roots: blocks of value addresses chained from the running thread's
   local_roots in its domain state. A block records the OS thread that
   pushed it; popping anything but that thread's own innermost block is
   reported. */
#define ZARN_LOCAL_ROOTS_MAX 8
struct zarn__roots_block {
  struct zarn__roots_block *next;
  intnat nitems;
  value *items[ZARN_LOCAL_ROOTS_MAX];
  uint32_t owner;
};
ZARN_EXPORT void zarn_local_roots_push(struct zarn__roots_block *block);
ZARN_EXPORT void zarn_local_roots_pop(struct zarn__roots_block *block);

/* Local roots in C, as zarn::roots gives them to C++ (zarn/zarn.hpp).
   ZARN_ROOTS declares a block called name and registers the value
   variables whose addresses follow, at most ZARN_LOCAL_ROOTS_MAX (more is
   refused when compiling); ZARN_ROOTS_END unregisters it, innermost block
   first, and must be reached on every way out of the scope:

     value list = Val_unit, item = Val_unit;
     ZARN_ROOTS(roots, &list, &item);
     item = zarn_alloc_string("kept");
     list = zarn_alloc_3(0, item, list, Val_unit);
     ZARN_ROOTS_END(roots);
     return list;

   A raise is the one way out that needs no ZARN_ROOTS_END: an exception
   that leaves a closure entered by zarn_callback or zarn_callback_exn
   unregisters every block registered inside it. C code that keeps local
   roots therefore runs as such a closure (zarn_alloc_closure), as Zarn
   code does, and is compiled with unwind tables (GCC's default on x86-64
   and AArch64, -fexceptions elsewhere) so that exceptions pass through
   it. C only: the macros use compound literals. */
#define ZARN_ROOTS(name, ...)                                                                                          \
  _Static_assert(sizeof((value *[]){__VA_ARGS__}) <= ZARN_LOCAL_ROOTS_MAX * sizeof(value *),                           \
                 "more than ZARN_LOCAL_ROOTS_MAX roots in one block");                                                 \
  struct zarn__roots_block name;                                                                                       \
  zarn__roots_register(&(name), (value *[]){__VA_ARGS__}, (intnat)(sizeof((value *[]){__VA_ARGS__}) / sizeof(value *)))
#define ZARN_ROOTS_END(name) zarn_local_roots_pop(&(name))

static inline void zarn__roots_register(struct zarn__roots_block *block, value *const *items, intnat count)
{
  block->nitems = 0;
  for (intnat i = 0; i < count; i++) block->items[block->nitems++] = items[i];
  zarn_local_roots_push(block);
}

/* Closures. A closure is a block of tag Closure_tag: field 0 is its code,
   fields 1 and up its environment, which the collector scans.
   zarn_alloc_closure's data is passed to fn at every call, and must stay
   valid for as long as the closure can be called: the runtime neither
   copies nor frees it. release, unless NULL, is called once with data,
   when the collector finds the closure unreachable: at the first
   collection after its last reference went (a running closure is
   reachable), and never for a closure still reachable when the process
   ends. A closure that zarn_thread_new started a thread with is not
   released when the thread ends: the thread's descriptor lets the closure
   go as the thread starts, the thread holds it until the closure returns,
   and the first collection after that releases it unless something else
   still refers to it. When zarn_alloc_closure raises (the heap is
   exhausted), data is released all the same, before the exception leaves
   or at a later collection. A collection calls release on the thread
   that makes it, of any domain, with every domain stopped: release must
   not allocate on the heap, raise, run Zarn code or wait for another
   thread of the runtime. */
typedef value (*zarn_code_fn)(value self, value arg, void *data);
ZARN_EXPORT value zarn_alloc_closure(zarn_code_fn fn, void *data, void (*release)(void *),
                                     mlsize_t env_size);
#define Closure_env(clos, i) Field((clos), (i) + 1)

/* Apply a closure. The _exn form returns Make_exception_result(exn) instead
   of raising. Both enter the closure as Zarn code with a handler around it. */
ZARN_EXPORT value zarn_callback(value closure, value arg);
ZARN_EXPORT value zarn_callback_exn(value closure, value arg);

ZARN_END_DECLS

#endif
