// SPDX-License-Identifier: MIT
#include "settings.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace zarn_demo {
namespace {

// As the library reads a setting: strtol's whole number, leading blanks
// and a sign allowed, nothing after it.
std::optional<long> number_of(const char *text)
{
  char *end = nullptr;
  // strtol reports an out-of-range number through errno and leaves errno alone on success, so an
  // earlier failure must be cleared first.
  errno = 0;
  long n = strtol(text, &end, 10);
  // With no digits, as in "abc", end stays at text; with "50ms" it stops at the m. Both are
  // refused, as is overflow.
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  return n;
}

std::string refused(const char *variable, const char *text, const char *expected)
{
  return std::string(variable) + " is '" + text + "': expected " + expected;
}

} // namespace

settings_result settings_for(const demo_options &o, const std::function<const char *(const char *)> &lookup)
{
  library_settings s;
  // Zero means that no option was given. When one was, the variable is not even looked up, so a
  // bad value there is no error.
  if (o.tick_ms != 0) {
    s.tick_ms = o.tick_ms;
  } else if (const char *text = lookup(tick_variable); text != nullptr && *text != '\0') {
    std::optional<long> n = number_of(text);
    if (!n || *n < min_tick_ms || *n > max_tick_ms)
      return {
          std::nullopt,
          refused(tick_variable, text,
                  ("an integer from " + std::to_string(min_tick_ms) + " to " + std::to_string(max_tick_ms)).c_str())};
    s.tick_ms = static_cast<int>(*n);
  }
  if (o.prompt) {
    s.prompt_return = true;
  } else if (const char *text = lookup(prompt_variable); text != nullptr && *text != '\0') {
    std::optional<long> n = number_of(text);
    // The empty case is tested first, so *n is read only when there is a number.
    if (!n || (*n != 0 && *n != 1)) return {std::nullopt, refused(prompt_variable, text, "0 or 1")};
    s.prompt_return = *n == 1;
  }
  // This one is only checked: library_settings has no field for it, and s stays as it is.
  if (const char *text = lookup(min_slice_variable); text != nullptr && *text != '\0') {
    std::optional<long> n = number_of(text);
    if (!n || *n < 0 || *n > min_slice_us_max)
      return {std::nullopt,
              refused(min_slice_variable, text, ("an integer from 0 to " + std::to_string(min_slice_us_max)).c_str())};
  }
  return {s, ""};
}

std::string export_settings(const library_settings &s)
{
  // The final 1 overwrites a value already in the environment, so the options win over it.
  if (setenv(tick_variable, std::to_string(s.tick_ms).c_str(), 1) != 0 ||
      setenv(prompt_variable, s.prompt_return ? "1" : "0", 1) != 0)
    return std::string("cannot set the library's settings: ") + strerror(errno);
  return "";
}

} // namespace zarn_demo
