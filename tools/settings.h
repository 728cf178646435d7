// SPDX-License-Identifier: MIT
// The threads library's settings, as the demonstration sees them. The
// library reads its seven variables (ZARN_THREADS_TICK_MS,
// ZARN_THREADS_PROMPT_RETURN, ZARN_THREADS_MIN_SLICE_US,
// ZARN_THREADS_REUSE, ZARN_THREADS_REUSE_MAX, ZARN_THREADS_REUSE_IDLE_MS,
// ZARN_THREADS_STALL_MS)
// from its environment once, as zarn_thread_initialize runs, and refuses a
// value it does not accept with a Failure that names the variable and the
// value. What it accepts is its own rule, which the program does not copy:
// it initializes the library before it prints or opens anything, and a
// refused setting ends it there, with the library's message. --tick,
// --prompt and --stall set three of the variables before that; every
// other value goes through as the environment has it.
#pragma once

#include <functional>
#include <string>

#include "options.h"

namespace zarn_demo {

constexpr const char *tick_variable = "ZARN_THREADS_TICK_MS";
constexpr const char *prompt_variable = "ZARN_THREADS_PROMPT_RETURN";
constexpr const char *stall_variable = "ZARN_THREADS_STALL_MS";
constexpr int default_tick_ms = 50;

struct library_settings {
  int tick_ms = default_tick_ms;
  bool prompt_return = false;
};

// Sets the variables of the options given, for the library to read, and
// leaves the others alone. The error with the system's reason, or empty.
std::string export_options(const demo_options &o);

// The tick and the mode in force, once the library has accepted its
// settings: each variable is then unset, empty (the default) or a run of
// digits within its range, so that reading it is all that is left to do.
// lookup reads as getenv does.
library_settings settings_in_force(const std::function<const char *(const char *)> &lookup);

// Whether the message of a Failure that zarn_thread_initialize raised is
// about one of the settings: the library names the variable in it.
bool names_a_setting(const std::string &failure_message);

} // namespace zarn_demo
