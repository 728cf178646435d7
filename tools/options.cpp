// SPDX-License-Identifier: MIT
#include "options.h"

#include <charconv>
#include <limits>
#include <optional>

#include "report.h"
#include "zarn/threads_version.h"

namespace zarn_demo {
namespace {

// An option's value, from "--name=value" or from the next argument.
struct option_value {
  std::string name;
  // Empty until parse_options finds a value. apply and the setters dereference it unchecked, so it
  // must be set before they run.
  std::optional<std::string> text;
};

// Parses the whole text or nothing: "12x" stops at the x, so ptr is not end and the result is
// empty. Leading spaces, a plus sign, an empty text and a number too large for T fail as well.
// from_chars ignores the locale, so the decimal separator of a double is a point everywhere.
template <class T>
std::optional<T> number_of(const std::string &text)
{
  T n{};
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Both bounds are inclusive. The field is assigned only after the check, so a refused value leaves
// the earlier one in place. As in the other setters, an empty result means success and a text is
// the error message.
std::optional<std::string> set_int(int &field, const option_value &v, int lo, int hi)
{
  std::optional<int> n = number_of<int>(*v.text);
  if (n && *n >= lo && *n <= hi) {
    field = *n;
    return std::nullopt;
  }
  return v.name + ": expected an integer from " + std::to_string(lo) + " to " +
         std::to_string(hi) + ", got " + quoted(*v.text);
}

std::optional<std::string> set_seconds(double &field, const option_value &v)
{
  std::optional<double> s = number_of<double>(*v.text);
  // Written so that a NaN fails it too.
  if (s && *s > 0 && *s <= max_seconds) {
    field = *s;
    return std::nullopt;
  }
  // The cast prints the limit as a whole number; to_string of a double would add six decimals.
  return v.name + ": expected a number of seconds above 0 and at most " +
         std::to_string(static_cast<int>(max_seconds)) + ", got " + quoted(*v.text);
}

// Calls from_chars itself instead of number_of, which merges every failure into one, so that a
// number too large gets its own message.
std::optional<std::string> set_seed(uint64_t &field, const option_value &v)
{
  const std::string &text = *v.text;
  const char *end = text.data() + text.size();
  uint64_t n = 0;
  // For an unsigned type from_chars takes no minus sign, so "-1" fails as malformed rather than
  // wrapping to a huge seed.
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec == std::errc() && ptr == end) {
    field = n;
    return std::nullopt;
  }
  // On overflow ptr still moves past all the digits. 18446744073709551616, one above the maximum,
  // is therefore reported as out of range, while the same digits followed by a letter get the
  // message below.
  if (ec == std::errc::result_out_of_range && ptr == end)
    return v.name + ": " + quoted(text) + " is out of range: seeds go from 0 to " +
           std::to_string(std::numeric_limits<uint64_t>::max());
  return v.name + ": expected a non-negative integer, got " + quoted(text);
}

std::optional<std::string> set_file(std::string &field, const option_value &v)
{
  // Catches "--trace=" and an empty next argument. An empty path means elsewhere that the output
  // was not asked for, so accepting one would silently drop the file.
  if (v.text->empty()) return v.name + ": expected a file name";
  field = *v.text;
  return std::nullopt;
}

// The error, if any, of giving the option its value.
std::optional<std::string> apply(demo_options &o, const option_value &v)
{
  if (v.name == "--domains") return set_int(o.domains, v, 1, max_domains);
  if (v.name == "--threads") return set_int(o.threads, v, 0, max_threads);
  if (v.name == "--seconds") return set_seconds(o.seconds, v);
  if (v.name == "--seed") return set_seed(o.seed, v);
  if (v.name == "--tick") return set_int(o.tick_ms, v, min_tick_ms, max_tick_ms);
  if (v.name == "--stall") return set_int(o.stall_ms, v, min_stall_ms, max_stall_ms);
  if (v.name == "--trace") return set_file(o.trace_file, v);
  if (v.name == "--svg") return set_file(o.svg_file, v);
  // Only --json is left here, because parse_options lets through just the names in takes_value. A
  // name added there without a line above would have its value stored as the JSON file.
  return set_file(o.json_file, v);
}

// Must list the same names as apply.
bool takes_value(const std::string &name)
{
  for (const char *known :
       {"--domains", "--threads", "--seconds", "--seed", "--tick", "--stall", "--trace", "--svg", "--json"})
    if (name == known) return true;
  return false;
}

// These names are tested before those of takes_value and never consume the next argument.
bool is_flag(const std::string &name)
{
  for (const char *known : {"--help", "-h", "--version", "--explain", "--prompt"})
    if (name == known) return true;
  return false;
}

parse_result failure(std::string message)
{
  parse_result r;
  r.outcome = parse_outcome::error;
  r.error = std::move(message);
  return r;
}

} // namespace

// As GNU programs do: --help and --version win over whatever follows them,
// and "--" ends the options (this program takes no other arguments).
parse_result parse_options(const std::vector<std::string> &args)
{
  parse_result r;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &arg = args[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    // After "--" even "--help" ends up here. A lone "-" does too, being shorter than two
    // characters; it is accepted only as an option's value.
    if (options_ended || arg.size() < 2 || arg[0] != '-') return failure("unexpected argument " + quoted(arg));
    // Only the first '=' separates, so "--trace=a=b" names the file "a=b". Without one, eq is npos
    // and substr keeps the whole argument as the name.
    size_t eq = arg.find('=');
    option_value v{arg.substr(0, eq), std::nullopt};
    if (is_flag(v.name)) {
      if (eq != std::string::npos) return failure(v.name + " takes no value");
      if (v.name == "--explain" || v.name == "--prompt") {
        (v.name == "--explain" ? r.options.explain : r.options.prompt) = true;
        continue;
      }
      // Returns at once, so later arguments are not looked at, but an error in an earlier one has
      // already been returned: "--domains 0 --help" fails.
      r.outcome = v.name == "--version" ? parse_outcome::version : parse_outcome::help;
      return r;
    }
    if (!takes_value(v.name)) return failure("unknown option " + quoted(v.name));
    // A next argument that starts with "--" is taken for an option, not a value, so "--trace
    // --svg" reports a missing value. One dash is let through: "-" can name standard output, and
    // "--threads -1" gets the range message. After '=' any text is accepted, which is how to name
    // a file that starts with "--".
    if (eq != std::string::npos) v.text = arg.substr(eq + 1);
    else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) v.text = args[++i];
    else return failure(v.name + " needs a value");
    // Values are applied as they are met, so the last of a repeated option wins, and the first bad
    // one ends the parse.
    if (std::optional<std::string> error = apply(r.options, v)) return failure(*error);
  }
  return r;
}

// The ranges and defaults are written out in the text, not built from constants such as
// max_domains, so a changed limit has to be changed here too.
std::string usage_text()
{
  return "Usage: zarn_demo [OPTION]...\n"
         "Runs threads in domains of the Zarn runtime for a few seconds, then prints, for\n"
         "each domain, how its threads shared the master lock.\n"
         "\n"
         "  --domains N    domains to run, 1 to 8 (default 2): domain 0, and N - 1 spawned\n"
         "  --threads N    CPU-bound threads in each domain, 0 to 64 (default 4)\n"
         "  --seconds S    how long the threads run, above 0 and at most 600 (default 3)\n"
         "  --seed N       chooses the work sizes, yield intervals, naps and the order in\n"
         "                 which threads are created (default 1)\n"
         "  --tick MS      the threads library's tick interval, 1 to 1000 ms (default:\n"
         "                 ZARN_THREADS_TICK_MS, or else 50)\n"
         "  --prompt       prompt return from blocking sections: a thread leaving one gets\n"
         "                 the lock back without waiting for a tick (default:\n"
         "                 ZARN_THREADS_PROMPT_RETURN, or else off)\n"
         "  --stall MS     turns the library's stall reports on, for a thread that keeps\n"
         "                 the lock MS ms, 1 to 3600000, without polling while others\n"
         "                 wait, and runs one in domain 0 that does so once, in a C loop\n"
         "  --trace FILE   writes the timeline in the Chrome Trace Event format, which\n"
         "                 Perfetto and chrome://tracing open: a process per domain, a\n"
         "                 track per thread\n"
         "  --svg FILE     draws the timeline as an SVG picture, a lane per thread\n"
         "  --json FILE    writes the figures of the tables as JSON\n"
         "  --explain      explains the tables after them\n"
         "  -h, --help     shows this text and exits\n"
         "  --version      shows the version and exits\n"
         "\n"
         "An option's value is the next argument, or follows '=' (--seconds=1.5). A\n"
         "FILE of '-' is standard output, and the tables then go to standard error.\n"
         "Besides its CPU-bound threads, each domain runs a thread that alternates work\n"
         "with short blocking sections, a thread that creates and joins short-lived\n"
         "threads, and a thread killed by an uncaught exception; domain 0 also lends\n"
         "itself to a foreign thread. At the end the program forks, once only domain 0\n"
         "runs, and the child creates and joins a thread.\n"
         "\n"
         "--tick, --prompt and --stall set the library's variables ZARN_THREADS_TICK_MS,\n"
         "ZARN_THREADS_PROMPT_RETURN and ZARN_THREADS_STALL_MS for the run; without them\n"
         "the environment's values go through, as those of its other settings always do\n"
         "(a stall time from the environment runs no stalling thread). The library\n"
         "checks all of them before the run, and one that it refuses stops the program\n"
         "with its message.\n"
         "\n"
         "The files are written once the run is over, each under a temporary name in\n"
         "its directory, and replace earlier files only once all of them are complete:\n"
         "a run that fails, fails to write any of them or is interrupted leaves every\n"
         "earlier file as it was.\n"
         "\n"
         "Exit status: 0 on success, 1 if the run or a file failed, 2 for a bad option\n"
         "or a setting that the library refuses.\n"
         "\n" +
         explanation_text();
}

std::string version_text()
{
  // The version is joined to its neighbours as adjacent literals, which requires the macro to
  // expand to a string literal.
  return "zarn_demo (Zarn system threads) " ZARN_THREADS_VERSION_STRING "\n"
         "License MIT: the LICENSE file of the source distribution.\n";
}

} // namespace zarn_demo
