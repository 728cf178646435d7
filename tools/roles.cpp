// SPDX-License-Identifier: MIT
#include "roles.h"

namespace zarn_demo {

// Turns a role into a string literal, which callers may keep and must not free.
const char *role_name(role r)
{
  switch (r) {
  case role::main: return "main";
  case role::cpu_bound: return "cpu-bound";
  case role::blocking: return "blocking";
  case role::spawner: return "spawner";
  case role::short_lived: return "short-lived";
  case role::uncaught: return "uncaught";
  case role::foreign: return "foreign";
  case role::stalled: return "stalled";
  }
  // Reached only by a value outside the enumerators, such as 8 cast to role.
  return "?";
}

} // namespace zarn_demo
