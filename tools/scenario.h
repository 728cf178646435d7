// SPDX-License-Identifier: MIT
// The demonstration's run on the runtime: threads of several domains share
// their domains' master locks while a hook logs the library's events.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "options.h"
#include "report.h"
#include "timeline.h"

namespace zarn_demo {

struct scenario_outcome {
  std::vector<domain_counts> counts; // domain 0 first
  fork_result fork{};
  recording recorded;
  std::string refused_setting; // the library's message, if it refused one
  std::string failure;         // what the run raised otherwise, if it did
};

// Starts the runtime and the threads library: once per process. Once the
// library has accepted its settings, and before any thread runs, calls
// begun; nothing else runs when it refuses one. Shows a progress line on
// standard error when show_progress is set.
scenario_outcome run_scenario(const demo_options &o, bool show_progress, const std::function<void()> &begun);

} // namespace zarn_demo
