/* SPDX-License-Identifier: MIT */
/* Exceptions and diagnostics.

   A Zarn exception is a value: a block of tag 0 whose field 0 is the
   constructor's name and field 1 its argument (a string, or unit). Raising
   it throws a C++ exception that carries it; the innermost handler of the
   running thread, exn_handler in its domain state, must belong to the
   raising OS thread, and raising with no handler at all ends the process.
   Needs C11 or C++17, or a later standard. */
#ifndef ZARN_FAIL_H
#define ZARN_FAIL_H

#include "config.h"
#include "values.h"

ZARN_BEGIN_DECLS

/* An exception handler of the running thread, innermost first. While a
   frame is innermost, trap_sp_off holds the stamp it set. Part of the ABI:
   callers allocate frames (zarn::protect does, on its stack), so the
   structure keeps its size and layout within a major version. */
struct zarn_handler_frame {
  struct zarn_handler_frame *prev;
  uint32_t owner;
  intnat saved_trap_sp_off;
  intnat stamp;
};
ZARN_EXPORT void zarn_handler_push(struct zarn_handler_frame *frame);
ZARN_EXPORT void zarn_handler_pop(struct zarn_handler_frame *frame);

ZARN_EXPORT ZARN_NORETURN void zarn_raise(value exn);
/* Raises, recording `where` in the backtrace when backtraces are on. */
ZARN_EXPORT ZARN_NORETURN void zarn_raise_at(value exn, const char *where);
ZARN_EXPORT value zarn_make_exception(const char *name, const char *arg);
ZARN_EXPORT ZARN_NORETURN void zarn_failwith(const char *msg);
ZARN_EXPORT ZARN_NORETURN void zarn_raise_out_of_memory(void);
/* Returns when code is 0; otherwise raises Failure("msg: <error text>"). */
ZARN_EXPORT void zarn_check_error(int code, const char *msg);
/* Writes "Fatal error: " and the message to standard error and aborts. */
ZARN_EXPORT ZARN_NORETURN void zarn_fatal_error(const char *msg);

/* A NUL-terminated description such as Failure("boom"); the caller frees
   it with zarn_stat_free. */
ZARN_EXPORT char *zarn_format_exception(value exn);
ZARN_EXPORT void zarn_print_exception_backtrace(void);
ZARN_EXPORT int zarn_runtime_warnings_active(void);
ZARN_EXPORT void zarn_set_runtime_warnings(int on);
ZARN_EXPORT const char *zarn_strerror(int errnum, char *buf, size_t buflen);

ZARN_END_DECLS

#endif
