/* SPDX-License-Identifier: MIT */
/* Machine words, atomics and linkage shared by every runtime header.
   Every runtime header needs C11 or C++17, or a later standard. */
#ifndef ZARN_CONFIG_H
#define ZARN_CONFIG_H

#if defined(__cplusplus) && __cplusplus < 201703L
#error "the Zarn headers need C++17 or later"
#elif !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
#error "the Zarn headers need C11 or later"
#endif

#include <stddef.h>
#include <stdint.h>

typedef intptr_t intnat;
typedef uintptr_t uintnat;
typedef intnat value;

#ifdef __cplusplus
#include <atomic>
#define ZARN_ATOMIC(T) std::atomic<T>
#define ZARN_BEGIN_DECLS extern "C" {
#define ZARN_END_DECLS }
#else
#include <stdatomic.h>
#include <stdbool.h>
#define ZARN_ATOMIC(T) _Atomic(T)
#define ZARN_BEGIN_DECLS
#define ZARN_END_DECLS
#endif

typedef ZARN_ATOMIC(uintnat) atomic_uintnat;
typedef ZARN_ATOMIC(intnat) atomic_intnat;

#ifdef __cplusplus
/* The C and C++ views of a shared atomic must agree on layout. */
static_assert(sizeof(atomic_uintnat) == sizeof(uintnat), "atomic word layout");
static_assert(std::atomic<uintnat>::is_always_lock_free, "atomic word is lock-free");
#endif

#define ZARN_EXPORT __attribute__((visibility("default")))
#define ZARN_NORETURN __attribute__((noreturn))

/* ZARN_RUNTIME_CHECKS, 1 (the default): the runtime checks its callers on
   every path, and the inline fast paths of its headers call the checked
   functions they stand for. 0: a build that leaves the checks out, as the
   benchmarks' does. Set by the runtime's build, never by its users. */
#include "zarn/runtime_checks.h"

/* Atomic operations for the headers' inline code, in C and in C++. */
#ifdef __cplusplus
#define ZARN_LOAD_RELAXED(p) ((p)->load(std::memory_order_relaxed))
#define ZARN_STORE_RELAXED(p, v) ((p)->store((v), std::memory_order_relaxed))
#define ZARN_STORE_RELEASE(p, v) ((p)->store((v), std::memory_order_release))
#define ZARN_EXCHANGE_RELEASE(p, v) ((p)->exchange((v), std::memory_order_release))
#define ZARN_CAS_ACQUIRE(p, expected, v) \
  ((p)->compare_exchange_strong(*(expected), (v), std::memory_order_acquire, std::memory_order_relaxed))
#else
#define ZARN_LOAD_RELAXED(p) atomic_load_explicit((p), memory_order_relaxed)
#define ZARN_STORE_RELAXED(p, v) atomic_store_explicit((p), (v), memory_order_relaxed)
#define ZARN_STORE_RELEASE(p, v) atomic_store_explicit((p), (v), memory_order_release)
#define ZARN_EXCHANGE_RELEASE(p, v) atomic_exchange_explicit((p), (v), memory_order_release)
#define ZARN_CAS_ACQUIRE(p, expected, v) \
  atomic_compare_exchange_strong_explicit((p), (expected), (v), memory_order_acquire, memory_order_relaxed)
#endif

#endif
