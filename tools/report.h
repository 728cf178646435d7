// SPDX-License-Identifier: MIT
// What the demonstration prints: a heading, then a table per domain and
// what became of the fork; the same figures as JSON; and the explanation
// of the tables. The tables and the JSON are both written from one
// summary, so that they cannot disagree.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "options.h"
#include "settings.h"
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

// One line of a domain's table: a thread, or all its short-lived threads.
struct table_row {
  bool announced;  // false for a thread that never said who it is
  role part;       // meaningful when announced
  int threads;     // more than 1 for the short-lived threads' line
  intnat first_id; // the lowest and highest identifiers on the line
  intnat last_id;
  int holdings = 0;
  uint64_t held_ns = 0;
  int waits = 0;
  uint64_t waited_ns = 0;
  uint64_t longest_wait_ns = 0;
};

// Every wait of a domain for its master lock, from ready to resumed,
// whatever it came after. The median and the 99th percentile are of the
// nearest rank: the smallest wait that at least that share of the waits
// does not exceed.
struct wait_figures {
  size_t count = 0;
  uint64_t total_ns = 0;
  uint64_t median_ns = 0; // the figures below are meaningful when count > 0
  uint64_t p99_ns = 0;
  uint64_t longest_ns = 0;
  std::string longest_by;   // "thread 5"
  std::string longest_role; // its role, or "unannounced"
};

wait_figures wait_figures_of(const domain_timeline &d);

// A stall the library reported, as the table's line under it tells it.
struct stall_line {
  std::string by;   // "thread 9"
  std::string role; // its role, or "unannounced"
  uint64_t at_ns;   // when the report was made, from the domain's first event
  uint64_t held_ns; // how long the holding had lasted then
  uint64_t waiting; // how many threads waited then
};

struct domain_summary {
  int domain;
  size_t threads;
  size_t holdings;
  uint64_t span_ns;            // the domain's recorded time
  std::vector<table_row> rows; // by identifier
  uint64_t nobody_ns;          // the recorded time that no thread held the lock
  std::array<int, end_cause_count> switches;
  bool counted; // the scenario's own counts below are known
  uint64_t ticks_requested;
  uint64_t polls;
  size_t interrupt_hooks;
  wait_figures waits;
  std::vector<stall_line> stalls;
  int out_of_place;
};

struct run_summary {
  library_settings settings;
  std::vector<domain_summary> domains; // by domain id
  uint64_t lost_events;
  fork_result fork;
};

run_summary summarize(const timeline &tl, const std::vector<domain_counts> &counts, const fork_result &f,
                      const library_settings &settings);

// The switches of a domain's table: those by the causes it names, those of
// other causes, and the unexplained ones.
int switch_total(const domain_summary &d);

void print_heading(std::ostream &out, const demo_options &o, const library_settings &settings);
void print_report(std::ostream &out, const run_summary &s);

// The run's options, its tables' figures with times in nanoseconds, and
// the fork's outcome, as one JSON object.
void write_json_summary(std::ostream &out, const demo_options &o, const run_summary &s);

// "How to read the tables", for --explain and --help.
std::string explanation_text();

} // namespace zarn_demo
