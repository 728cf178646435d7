// SPDX-License-Identifier: MIT
// The demonstration's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn_demo {

struct demo_options {
  int domains = 2;    // domain 0 and domains - 1 spawned ones
  int threads = 4;    // CPU-bound threads per domain
  double seconds = 3; // how long the threads of every domain run
  uint64_t seed = 1;
  std::string trace_file; // empty: no trace written
  std::string svg_file;   // empty: no picture drawn
  std::string json_file;  // empty: no summary written
  bool explain = false;   // the explanation of the tables after them
  int tick_ms = 0;        // the library's tick interval; 0: not given
  bool prompt = false;    // prompt return from blocking sections asked for
  int stall_ms = 0;       // stall reports' time, and a thread that stalls; 0: neither
};

constexpr int max_domains = 8;
constexpr int max_threads = 64;
constexpr double max_seconds = 600;
// The tick intervals the threads library accepts.
constexpr int min_tick_ms = 1;
constexpr int max_tick_ms = 1000;
// The stall times the threads library accepts.
constexpr int min_stall_ms = 1;
constexpr int max_stall_ms = 3600000;

enum class parse_outcome { run, help, version, error };

struct parse_result {
  parse_outcome outcome = parse_outcome::run;
  demo_options options;
  std::string error; // set when outcome is error
};

// The arguments after the program name.
parse_result parse_options(const std::vector<std::string> &args);

// The text of --help, which ends with the explanation of the tables.
std::string usage_text();
std::string version_text();

} // namespace zarn_demo
