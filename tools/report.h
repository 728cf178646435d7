// SPDX-License-Identifier: MIT
// What the demonstration prints: a heading, then a table per domain and
// what became of the fork; the same figures as JSON; and the explanation
// of the tables. The tables and the JSON are both written from one
// summary, so that they cannot disagree. Most figures come from the
// timeline of the library's events; each domain's table ends with the
// figures that the library itself keeps (zarn/thread_stats.h), which the
// program only reads and shows.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "options.h"
#include "settings.h"
#include "timeline.h"
#include "zarn/thread_stats.h"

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

// A domain's figures as the library gave them once the run was over: the
// error number of zarn_thread_domain_lock_stats, or 0 and the figures.
struct library_read {
  int domain;
  int error;
  zarn_domain_lock_stats stats;
};

// One kind of the library's waits. The median and the 99th percentile are
// read from the histogram, as a tool reads them: the nearest rank falls
// in a bucket, and the percentile is at most that bucket's upper end (and
// at most the longest wait), which is the figure given.
struct library_wait_figures {
  uint64_t count = 0;
  uint64_t total_ns = 0;
  uint64_t longest_ns = 0;
  uint64_t median_at_most_ns = 0; // these two are meaningful when count > 0
  uint64_t p99_at_most_ns = 0;
  std::array<uint64_t, ZARN_LOCK_WAIT_BUCKETS> buckets{};
};

struct library_figures {
  uint64_t holdings = 0;
  std::array<library_wait_figures, ZARN_LOCK_WAIT_KINDS> waits{}; // by zarn_lock_wait_kind
  std::array<uint64_t, ZARN_LOCK_HANDOFF_CAUSES> handoffs{};      // by zarn_thread_suspend_cause
  uint64_t contended_ns = 0;
  uint64_t stall_reports = 0;
};

library_figures library_figures_of(const zarn_domain_lock_stats &s);
// The nearest rank's bound, as above: percent of the waits are at most it.
uint64_t histogram_percentile_ns(const zarn_lock_waits &w, unsigned percent);
// "return", "yield", "start", "registration".
const char *wait_kind_name(int kind);
// The name of a handoff's cause, as the switches name it.
const char *handoff_cause_name(int cause);
// The causes that handoffs are shown by, in order.
constexpr int handoff_causes_shown[] = {ZARN_SUSPENDED_BLOCKING_SECTION, ZARN_SUSPENDED_TICK, ZARN_SUSPENDED_YIELD,
                                        ZARN_SUSPENDED_END, ZARN_SUSPENDED_PROMPT};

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
  // The library's own figures; library_error is why it gave none, and -1
  // when the run did not ask (a summary of made-up events).
  int library_error;
  library_figures library;
};

struct run_summary {
  library_settings settings;
  std::vector<domain_summary> domains; // by domain id
  uint64_t lost_events;
  fork_result fork;
};

run_summary summarize(const timeline &tl, const std::vector<domain_counts> &counts, const fork_result &f,
                      const library_settings &settings, const std::vector<library_read> &library = {});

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
