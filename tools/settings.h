// SPDX-License-Identifier: MIT
// The threads library's settings that the demonstration chooses: the
// library reads them from its environment once, as zarn_thread_initialize
// runs, so they are set before the run begins. The variables, and the
// values the library accepts (a whole number; unset or empty for the
// default):
//   ZARN_THREADS_TICK_MS        the tick interval, 1 to 1000 ms; 50 by default
//   ZARN_THREADS_PROMPT_RETURN  prompt return from blocking sections, 0 or 1;
//                               0 by default
//   ZARN_THREADS_MIN_SLICE_US   in prompt-return mode, the shortest holding
//                               that a returning thread may cut short, 0 to
//                               10000000 us; no option sets it, and the
//                               environment's value goes through as it is
// Every one of them is checked before the run, as the library would check
// it, so that a value it refuses stops the program before it begins.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "options.h"

namespace zarn_demo {

constexpr const char *tick_variable = "ZARN_THREADS_TICK_MS";
constexpr const char *prompt_variable = "ZARN_THREADS_PROMPT_RETURN";
constexpr const char *min_slice_variable = "ZARN_THREADS_MIN_SLICE_US";
constexpr long min_slice_us_max = 10'000'000;
constexpr int default_tick_ms = 50;

struct library_settings {
  int tick_ms = default_tick_ms;
  bool prompt_return = false;
};

struct settings_result {
  std::optional<library_settings> settings;
  std::string error; // when there are none: names the variable and its value
};

// The options' settings where they are given, else the environment's (as
// lookup reads it: getenv's contract), else the library's defaults. A
// variable that an option does not override and that the library would
// refuse is an error, found before the run instead of at its start; so is
// a minimum slice that the library would refuse.
settings_result settings_for(const demo_options &o, const std::function<const char *(const char *)> &lookup);

// Sets both variables to the settings, for the library to read. The error
// with the system's reason, or empty.
std::string export_settings(const library_settings &s);

} // namespace zarn_demo
