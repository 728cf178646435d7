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

#endif
