// SPDX-License-Identifier: MIT
#include "settings.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>

namespace zarn_demo {
namespace {

// Every variable of the library's, and none of the program's own.
constexpr const char *setting_prefix = "ZARN_THREADS_";

// A value the library has accepted: its default when unset or empty.
int accepted_value(const char *text, int fallback)
{
  if (text == nullptr || *text == '\0') return fallback;
  int n = fallback;
  (void)std::from_chars(text, text + strlen(text), n);
  return n;
}

} // namespace

std::string export_options(const demo_options &o)
{
  if ((o.tick_ms != 0 && setenv(tick_variable, std::to_string(o.tick_ms).c_str(), 1) != 0) ||
      (o.prompt && setenv(prompt_variable, "1", 1) != 0) ||
      (o.stall_ms != 0 && setenv(stall_variable, std::to_string(o.stall_ms).c_str(), 1) != 0))
    return std::string("cannot set the library's settings: ") + strerror(errno);
  return "";
}

library_settings settings_in_force(const std::function<const char *(const char *)> &lookup)
{
  library_settings s;
  s.tick_ms = accepted_value(lookup(tick_variable), default_tick_ms);
  s.prompt_return = accepted_value(lookup(prompt_variable), 0) == 1;
  return s;
}

bool names_a_setting(const std::string &failure_message)
{
  return failure_message.find(setting_prefix) != std::string::npos;
}

} // namespace zarn_demo
