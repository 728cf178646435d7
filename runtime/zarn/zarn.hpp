// SPDX-License-Identifier: MIT
// C++ conveniences for Zarn code and primitives written in C++: closures
// from callables, local roots and handlers as scoped objects. Needs C++17
// or later.
#ifndef ZARN_ZARN_HPP
#define ZARN_ZARN_HPP

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "domain.h"
#include "fail.h"
#include "memory.h"
#include "values.h"

namespace zarn {

// What zarn_raise throws. The value it carries is a global root for the
// exception object's life, so it survives collections during unwinding.
// Part of the ABI: it is thrown from one library and caught in another, so
// its layout (its virtual table and one pointer) stays within a major
// version.
class ZARN_EXPORT exception {
 public:
  explicit exception(value v);
  exception(const exception &other);
  exception(exception &&other) noexcept = default;
  exception &operator=(const exception &) = delete;
  virtual ~exception();
  value get() const { return *slot_; }

 private:
  std::unique_ptr<value> slot_;
};

// Registers the given value variables as local roots for its scope.
class roots {
 public:
  template <class... Vs>
  explicit roots(Vs &...vs) : block_{}
  {
    static_assert(sizeof...(Vs) <= ZARN_LOCAL_ROOTS_MAX, "too many roots in one block");
    static_assert((std::is_same_v<Vs, value> && ...), "only value variables are roots");
    value *items[] = {&vs...};
    for (value *item : items) block_.items[block_.nitems++] = item;
    zarn_local_roots_push(&block_);
  }
  ~roots() { zarn_local_roots_pop(&block_); }
  roots(const roots &) = delete;
  roots &operator=(const roots &) = delete;

 private:
  zarn__roots_block block_;
};

// Runs body() as Zarn code under a handler of its own; returns its value,
// or Make_exception_result of what it raised.
template <class F>
value protect(F &&body)
{
  zarn_handler_frame frame;
  zarn_handler_push(&frame);
  try {
    value result = body();
    zarn_handler_pop(&frame);
    return result;
  } catch (const exception &e) {
    zarn_handler_pop(&frame);
    return Make_exception_result(e.get());
  }
}

// A closure whose code is the callable f, taking and returning a value.
template <class F>
value closure(F &&f)
{
  using fn_t = std::decay_t<F>;
  auto *code = new fn_t(std::forward<F>(f));
  return zarn_alloc_closure(
      [](value, value arg, void *data) -> value { return (*static_cast<fn_t *>(data))(arg); },
      code, [](void *data) { delete static_cast<fn_t *>(data); }, 0);
}

// Zarn code for a thread that is outside Zarn code while in scope.
class blocking_section {
 public:
  blocking_section() { zarn_enter_blocking_section(); }
  ~blocking_section() { zarn_leave_blocking_section(); }
  blocking_section(const blocking_section &) = delete;
  blocking_section &operator=(const blocking_section &) = delete;
};

// The message of an exception made by zarn_make_exception, or its name.
inline std::string message_of(value exn)
{
  value arg = Field(exn, 1);
  if (Is_block(arg) && Tag_val(arg) == String_tag) return String_val(arg);
  return String_val(Field(exn, 0));
}

}  // namespace zarn

#endif
