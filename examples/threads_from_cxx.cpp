// SPDX-License-Identifier: MIT
// The installed library used from C++: a thread made from a closure runs
// with an identifier of its own, and an exception raised by the runtime is
// caught here, which needs the exception's type to be shared across the
// library boundary.
#include <cstdio>
#include <string>

#include "zarn/threads.h"
#include "zarn/zarn.hpp"

namespace {

int fail(const char *what)
{
  std::fprintf(stderr, "threads_from_cxx: %s\n", what);
  return 1;
}

} // namespace

int main()
{
  zarn_runtime_start();
  zarn_thread_initialize(Val_unit);

  intnat child_id = -1;
  value child = zarn_thread_new(zarn::closure([&child_id](value) {
    child_id = Long_val(zarn_thread_id(zarn_thread_self(Val_unit)));
    return Val_unit;
  }));
  {
    zarn::roots roots(child);
    zarn_thread_join(child);
  }
  if (child_id <= 0) return fail("the new thread did not run with an identifier of its own");

  const std::string message = "raised in the runtime";
  value result = zarn::protect([&message]() -> value { zarn_failwith(message.c_str()); });
  if (!Is_exception_result(result)) return fail("zarn_failwith returned");
  if (zarn::message_of(Extract_exception(result)) != message)
    return fail("the exception lost its message");

  zarn_thread_cleanup(Val_unit);
  std::puts("threads_from_cxx: ok");
  return 0;
}
