// SPDX-License-Identifier: MIT
// The demonstration program: threads of several domains share their
// domains' master locks for a few seconds; then the timeline that the
// library's events give of it is summed up per domain, and written out as
// a trace, a picture and a summary.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "options.h"
#include "outputs.h"
#include "report.h"
#include "scenario.h"
#include "settings.h"
#include "timeline.h"
#include "writers.h"
#include "zarn/thread_stats.h"

using namespace zarn_demo;

namespace {

constexpr int exit_failed = 1;
constexpr int exit_bad_option = 2;

constexpr const char *try_help = "Try 'zarn_demo --help' for more information.\n";

// The umask, read once while the process has a single thread: reading it
// means setting it.
mode_t current_umask()
{
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

output output_of(const char *option, const char *what, const std::string &path)
{
  output out;
  out.option = option;
  out.what = what;
  out.path = path;
  return out;
}

std::vector<output> outputs_of(const demo_options &o)
{
  return {output_of("--trace", "the trace", o.trace_file), output_of("--svg", "the picture", o.svg_file),
          output_of("--json", "the summary", o.json_file)};
}

template <class W>
std::string rendered(W write)
{
  std::ostringstream text;
  write(text);
  return text.str();
}

std::string contents_of(const output &out, const demo_options &o, const timeline &tl, const run_summary &summary)
{
  if (out.path.empty()) return "";
  if (out.option == "--trace") return rendered([&](std::ostream &s) { write_chrome_trace(s, tl); });
  if (out.option == "--svg") return rendered([&](std::ostream &s) { write_svg(s, tl); });
  return rendered([&](std::ostream &s) { write_json_summary(s, o, summary); });
}

// All of them, or none: a failure leaves every earlier file as it was.
bool write_all_outputs(const std::vector<output> &outputs, const demo_options &o, const timeline &tl,
                       const run_summary &summary, std::ostream &text)
{
  std::vector<std::string> contents;
  for (const output &out : outputs) contents.push_back(contents_of(out, o, tl, summary));
  std::vector<std::string> errors = write_outputs(outputs, contents);
  for (const std::string &error : errors) std::cerr << "zarn_demo: " << error << "\n";
  if (!errors.empty()) return false;
  for (const output &out : outputs)
    if (!out.path.empty()) text << "Wrote " << out.what << " to " << name_of(out) << "\n";
  return true;
}

// Standard error, when an output goes to standard output: its text alone
// is there then, for a program to read.
std::ostream &text_stream(const std::vector<output> &outputs)
{
  for (const output &out : outputs)
    if (out.standard_output) return std::cerr;
  return std::cout;
}

// The figures that the library kept of each domain's lock, read once the
// run is over, when no thread of Zarn code is left to change them: they
// cover what the timeline does, from the library's initialization on.
std::vector<library_read> read_library_figures(const std::vector<domain_counts> &domains)
{
  std::vector<library_read> reads;
  for (const domain_counts &d : domains) {
    library_read r{d.domain, 0, {}};
    r.stats.size = sizeof r.stats;
    r.error = zarn_thread_domain_lock_stats(d.domain, &r.stats);
    reads.push_back(r);
  }
  return reads;
}

} // namespace

int main(int argc, char **argv)
{
  mode_t mask = current_umask();
  parse_result parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == parse_outcome::help) {
    std::cout << usage_text();
    return 0;
  }
  if (parsed.outcome == parse_outcome::version) {
    std::cout << version_text();
    return 0;
  }
  if (parsed.outcome == parse_outcome::error) {
    std::cerr << "zarn_demo: " << parsed.error << "\n" << try_help;
    return exit_bad_option;
  }
  const demo_options &o = parsed.options;
  std::vector<output> outputs = outputs_of(o);
  check_result checked = check_outputs(outputs, mask);
  if (checked.outcome == check_outcome::bad_option) {
    std::cerr << "zarn_demo: " << checked.error << "\n" << try_help;
    return exit_bad_option;
  }
  if (checked.outcome == check_outcome::cannot_write) {
    std::cerr << "zarn_demo: " << checked.error << "\n";
    return exit_failed;
  }
  // While the process has a single thread: setenv is not safe beside
  // threads that read the environment.
  if (std::string error = export_options(o); !error.empty()) {
    std::cerr << "zarn_demo: " << error << "\n";
    return exit_failed;
  }

  std::ostream &text = text_stream(outputs);
  library_settings settings;
  scenario_outcome run = run_scenario(o, isatty(STDERR_FILENO) != 0, [&] {
    settings = settings_in_force(getenv);
    print_heading(text, o, settings);
    // Before the threads' reports on standard error, when both go to one
    // file.
    text << std::flush;
  });
  // As a bad option is: the library checks its settings before the run.
  if (!run.refused_setting.empty()) {
    std::cerr << "zarn_demo: " << run.refused_setting << "\n" << try_help;
    return exit_bad_option;
  }
  if (!run.failure.empty()) {
    std::cerr << "zarn_demo: the run raised " << run.failure << "\n";
    return exit_failed;
  }
  timeline tl = analyze(std::move(run.recorded));
  run_summary summary = summarize(tl, run.counts, run.fork, settings, read_library_figures(run.counts));
  print_report(text, summary);
  if (o.explain) text << "\n" << explanation_text();
  if (!o.trace_file.empty() || !o.svg_file.empty() || !o.json_file.empty()) text << "\n";
  text << std::flush;
  bool written = write_all_outputs(outputs, o, tl, summary, text);
  return written && fork_succeeded(run.fork) ? 0 : exit_failed;
}
