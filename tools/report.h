// What the demonstration prints: a heading, then a table per domain, what
// became of the fork, and a legend.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "options.h"
#include "timeline.h"

namespace zarn_demo {

// What the scenario counted itself, beside the timeline.
struct domain_counts {
  int domain;
  uint64_t ticks_requested; // the tick thread's interrupt requests
  uint64_t polls;           // polling points passed by its busy threads
};

struct fork_result {
  long pid;
  int wait_status; // as from waitpid
};

// The child exits with 0 once its thread has been created, has run and has
// been joined.
bool fork_succeeded(const fork_result &f);

void print_heading(std::ostream &out, const demo_options &o);
void print_report(std::ostream &out, const timeline &tl, const std::vector<domain_counts> &counts,
                  const fork_result &f);

} // namespace zarn_demo
