// The demonstration program: threads of several domains share their
// domains' master locks for a few seconds; then the runtime's timeline of
// it is summed up per domain, and written out as a trace and a picture.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>

#include "options.h"
#include "report.h"
#include "scenario.h"
#include "timeline.h"
#include "writers.h"

using namespace zarn_demo;

namespace {

constexpr int exit_failed = 1;
constexpr int exit_bad_option = 2;

// Opened before the run, so that a path that cannot be written costs no
// run; null when the option was not given.
std::unique_ptr<std::ofstream> open_output(const std::string &path)
{
  if (path.empty()) return nullptr;
  auto out = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
  if (!*out) std::cerr << "zarn_demo: cannot write " << path << ": " << strerror(errno) << "\n";
  return out;
}

template <class W>
bool write_output(std::ofstream *out, const std::string &path, W write, const timeline &tl)
{
  if (out == nullptr) return true;
  write(*out, tl);
  out->close();
  if (*out) return true;
  std::cerr << "zarn_demo: failed writing " << path << "\n";
  return false;
}

} // namespace

int main(int argc, char **argv)
{
  parse_result parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == parse_outcome::help) {
    std::cout << usage_text();
    return 0;
  }
  if (parsed.outcome == parse_outcome::error) {
    std::cerr << "zarn_demo: " << parsed.error << "\nTry 'zarn_demo --help' for more information.\n";
    return exit_bad_option;
  }
  const demo_options &o = parsed.options;
  std::unique_ptr<std::ofstream> trace = open_output(o.trace_file), svg = open_output(o.svg_file);
  if ((trace && !*trace) || (svg && !*svg)) return exit_failed;

  print_heading(std::cout, o);
  // Before the threads' reports on standard error, when both go to one file.
  std::cout << std::flush;
  scenario_outcome run = run_scenario(o, isatty(STDOUT_FILENO) != 0);
  if (!run.failure.empty()) {
    std::cerr << "zarn_demo: the run raised " << run.failure << "\n";
    return exit_failed;
  }
  timeline tl = analyze(std::move(run.events));
  print_report(std::cout, tl, run.counts, run.fork);
  bool written = write_output(trace.get(), o.trace_file, write_chrome_trace, tl) &&
                 write_output(svg.get(), o.svg_file, write_svg, tl);
  return written && fork_succeeded(run.fork) ? 0 : exit_failed;
}
