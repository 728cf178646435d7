// SPDX-License-Identifier: MIT
// The demonstration's command line: what each option accepts, and the
// message that names what is wrong with one that it does not.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "report.h"
#include "settings.h"
#include "timeline.h"

using namespace zarn_demo;

namespace {

// Command-line words go through parse_options, which yields an outcome, the options and an error
// text; the last test then hands parsed options to settings_for together with a lookup function
// that stands in for the environment. Outcomes are asserted before options are read, since a
// failed parse leaves nothing worth comparing. Accepted values and limits come first, then
// precedence of help and version, then tables of refused input and of settings. The tests share no
// mutable state, so they can run in any order, and adding a case to a table means adding a row.
TEST(DemoOptions, NoArgumentsGiveTheDefaultRun)
{
  parse_result r = parse_options({});
  ASSERT_EQ(r.outcome, parse_outcome::run);
  EXPECT_EQ(r.options.domains, 2);
  EXPECT_EQ(r.options.threads, 4);
  EXPECT_EQ(r.options.seconds, 3.0);
  EXPECT_EQ(r.options.seed, 1u);
  EXPECT_EQ(r.options.trace_file, "");
  EXPECT_EQ(r.options.svg_file, "");
  EXPECT_EQ(r.options.json_file, "");
  EXPECT_FALSE(r.options.explain);
  // Zero lies outside the 1 to 1000 that --tick accepts, so it can stand for "not given";
  // settings_for then falls back to the environment or default_tick_ms.
  EXPECT_EQ(r.options.tick_ms, 0);
  EXPECT_FALSE(r.options.prompt);
}

TEST(DemoOptions, EveryOptionTakesItsValueEitherWay)
{
  // Both spellings, "--name value" and "--name=value", are mixed in one line so that a value
  // consumed wrongly would shift what follows it. The seed is 2^64 - 1, the largest that fits in
  // 64 bits.
  parse_result r =
      parse_options({"--domains", "1", "--threads=0", "--seconds", "0.25", "--seed=18446744073709551615", "--trace",
                     "run.json", "--svg=run.svg", "--json", "sum.json", "--explain", "--tick=20", "--prompt"});
  ASSERT_EQ(r.outcome, parse_outcome::run) << r.error;
  EXPECT_EQ(r.options.domains, 1);
  EXPECT_EQ(r.options.threads, 0);
  // 0.25 has an exact binary form, so comparing for equality needs no tolerance.
  EXPECT_EQ(r.options.seconds, 0.25);
  EXPECT_EQ(r.options.seed, UINT64_MAX);
  EXPECT_EQ(r.options.trace_file, "run.json");
  EXPECT_EQ(r.options.svg_file, "run.svg");
  EXPECT_EQ(r.options.json_file, "sum.json");
  EXPECT_TRUE(r.options.explain);
  EXPECT_EQ(r.options.tick_ms, 20);
  EXPECT_TRUE(r.options.prompt);
}

TEST(DemoOptions, TheLimitsThemselvesAreAccepted)
{
  // These literals are the upper limits, except for the seed, whose lower limit is 0. They are
  // compared with the named constants below, so changing a limit means changing its literal here
  // and the messages in bad_cases.
  parse_result r =
      parse_options({"--domains", "8", "--threads", "64", "--seconds", "600", "--seed", "0", "--tick", "1000"});
  ASSERT_EQ(r.outcome, parse_outcome::run) << r.error;
  EXPECT_EQ(r.options.domains, max_domains);
  EXPECT_EQ(r.options.threads, max_threads);
  EXPECT_EQ(r.options.seconds, max_seconds);
  EXPECT_EQ(r.options.tick_ms, max_tick_ms);
  // The lower tick limit needs a parse of its own, as the one above already spends --tick on the
  // upper limit.
  EXPECT_EQ(parse_options({"--tick", "1"}).options.tick_ms, min_tick_ms);
}

// As GNU programs do: -h is --help, and --help and --version win over what
// follows them, a bad option included; "--" ends the options, after which
// even an option's name is an argument.
TEST(DemoOptions, HelpAndVersionWinOverWhatFollows)
{
  // Just the outcome is compared. A lone "--" adds no argument and so still runs, while a word
  // after it counts as a stray argument and gives an error.
  struct {
    std::vector<std::string> args;
    parse_outcome outcome;
  } cases[] = {
      {{"--threads", "3", "--help", "--bogus"}, parse_outcome::help},
      {{"-h", "--domains", "0"}, parse_outcome::help},
      {{"--version", "stray"}, parse_outcome::version},
      {{"--seed", "4", "--"}, parse_outcome::run},
      {{"--"}, parse_outcome::run},
      {{"--", "--help"}, parse_outcome::error},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_options(c.args).outcome, c.outcome) << ::testing::PrintToString(c.args);
}

TEST(DemoOptions, HelpNamesEveryOptionAndExplainsTheTables)
{
  std::string text = usage_text();
  // The search proves presence somewhere in the text, not order or layout, except that "-h,
  // --help" must appear joined exactly so.
  for (const char *name :
       {"--domains", "--threads", "--seconds", "--seed", "--tick", "--prompt", "--trace", "--svg", "--json",
        "--explain", "-h, --help", "--version", "ZARN_THREADS_TICK_MS", "ZARN_THREADS_PROMPT_RETURN"})
    EXPECT_NE(text.find(name), std::string::npos) << name;
  EXPECT_NE(text.find("How to read the tables"), std::string::npos);
}

// help2man makes the manual page from --help, and a terminal shows it:
// before, six lines of the explanation were 81 to 89 columns wide.
TEST(DemoOptions, HelpFitsEightyColumns)
{
  std::istringstream text(usage_text());
  int n = 0;
  for (std::string line; std::getline(text, line);) {
    n++;
    EXPECT_LE(line.size(), 80u) << "line " << n << ": " << line;
  }
}

// Every cause that a domain's switches line can name is explained: before,
// "prompt-return yield" was printed and never explained.
TEST(DemoOptions, TheExplanationNamesEveryCauseOfASwitch)
{
  std::string text = explanation_text();
  for (end_cause c : {end_cause::blocking, end_cause::tick_yield, end_cause::explicit_yield, end_cause::thread_exit,
                      end_cause::prompt_yield, end_cause::other_cause, end_cause::unexplained})
    EXPECT_NE(text.find(cause_name(c)), std::string::npos) << cause_name(c);
}

struct bad_case {
  // Words as the shell would split them, without the program's name.
  std::vector<std::string> args;
  const char *message;
};

// Numeric rows sit just past a limit or are malformed: 18446744073709551616 is 2^64, one above the
// largest seed, and gets a range message, whereas "1e3" is refused as no integer. A missing value
// differs from an empty one: "--trace" needs a value, "--svg=" has one that is no file name.
// "--trace --svg" does not swallow the next option, yet "--threads -1" does take "-1", so that the
// range message can quote it.
const bad_case bad_cases[] = {
    {{"--domains", "0"}, "--domains: expected an integer from 1 to 8, got '0'"},
    {{"--domains", "9"}, "--domains: expected an integer from 1 to 8, got '9'"},
    {{"--threads", "-1"}, "--threads: expected an integer from 0 to 64, got '-1'"},
    {{"--threads=65"}, "--threads: expected an integer from 0 to 64, got '65'"},
    {{"--threads", "4x"}, "--threads: expected an integer from 0 to 64, got '4x'"},
    {{"--threads", "99999999999"}, "--threads: expected an integer from 0 to 64, got '99999999999'"},
    {{"--seconds", "0"}, "--seconds: expected a number of seconds above 0 and at most 600, got '0'"},
    {{"--seconds", "600.5"}, "--seconds: expected a number of seconds above 0 and at most 600, got '600.5'"},
    {{"--seconds", "nan"}, "--seconds: expected a number of seconds above 0 and at most 600, got 'nan'"},
    {{"--seconds="}, "--seconds: expected a number of seconds above 0 and at most 600, got ''"},
    {{"--seed", "-3"}, "--seed: expected a non-negative integer, got '-3'"},
    {{"--seed", "18446744073709551616"},
     "--seed: '18446744073709551616' is out of range: seeds go from 0 to 18446744073709551615"},
    {{"--seed", "1e3"}, "--seed: expected a non-negative integer, got '1e3'"},
    {{"--trace"}, "--trace needs a value"},
    {{"--trace", "--svg", "x.svg"}, "--trace needs a value"},
    {{"--svg="}, "--svg: expected a file name"},
    {{"--help=yes"}, "--help takes no value"},
    {{"--explain=no"}, "--explain takes no value"},
    {{"--prompt=1"}, "--prompt takes no value"},
    {{"--tick", "0"}, "--tick: expected an integer from 1 to 1000, got '0'"},
    {{"--tick=1001"}, "--tick: expected an integer from 1 to 1000, got '1001'"},
    {{"--tick", "2.5"}, "--tick: expected an integer from 1 to 1000, got '2.5'"},
    {{"--tick"}, "--tick needs a value"},
    {{"--json"}, "--json needs a value"},
    {{"--", "--help"}, "unexpected argument '--help'"},
    {{"-"}, "unexpected argument '-'"},
    {{"--frobnicate"}, "unknown option '--frobnicate'"},
    {{"-t", "3"}, "unknown option '-t'"},
    {{"--seconds", "1", "stray"}, "unexpected argument 'stray'"},
};

TEST(DemoOptions, EachBadOptionIsNamedInTheError)
{
  for (const bad_case &c : bad_cases) {
    parse_result r = parse_options(c.args);
    // Non-fatal checks let the remaining rows run after a mismatch; the expected message labels
    // the row.
    EXPECT_EQ(r.outcome, parse_outcome::error) << c.message;
    EXPECT_EQ(r.error, c.message);
  }
}

// Old: the demonstration checked the library's settings with a rule of its
// own, which took strtol's leading blanks and sign, so that a tick of ' 5'
// or '+7' ran, rewritten as 5 and 7, while the library refuses both. Now
// the library alone checks them, and the program only reads a value once
// the library has accepted it: unset or empty gives the default, and
// digits their number, leading zeros and all.
TEST(DemoSettings, TheValuesInForceAreReadAsTheLibraryAcceptedThem)
{
  struct {
    const char *tick, *prompt; // the environment's, or unset
    int tick_ms;
    bool prompt_return;
  } cases[] = {
      {nullptr, nullptr, default_tick_ms, false},
      {"", "", default_tick_ms, false},
      {"20", "1", 20, true},
      {"1000", "0", 1000, false},
      {"0050", "01", 50, true},
      {"00000000000000000000001", "00", 1, false},
  };
  for (const auto &c : cases) {
    library_settings s = settings_in_force([&](const char *name) -> const char * {
      if (std::string(name) == tick_variable) return c.tick;
      if (std::string(name) == prompt_variable) return c.prompt;
      return nullptr;
    });
    std::string where = std::string(c.tick ? c.tick : "-") + " " + (c.prompt ? c.prompt : "-");
    EXPECT_EQ(s.tick_ms, c.tick_ms) << where;
    EXPECT_EQ(s.prompt_return, c.prompt_return) << where;
  }
}

// An option sets its variable, whatever the environment had; without it the
// environment's value goes to the library untouched. Before, both variables
// were always rewritten, so that the library never saw the value the user
// gave.
TEST(DemoSettings, OptionsSetTheirVariablesAndLeaveTheOthersAlone)
{
  ASSERT_EQ(setenv(tick_variable, " 5", 1), 0);
  ASSERT_EQ(setenv(prompt_variable, "+1", 1), 0);
  EXPECT_EQ(export_options(parse_options({}).options), "");
  EXPECT_STREQ(getenv(tick_variable), " 5");
  EXPECT_STREQ(getenv(prompt_variable), "+1");
  EXPECT_EQ(export_options(parse_options({"--tick", "7"}).options), "");
  EXPECT_STREQ(getenv(tick_variable), "7");
  EXPECT_STREQ(getenv(prompt_variable), "+1");
  EXPECT_EQ(export_options(parse_options({"--prompt"}).options), "");
  EXPECT_STREQ(getenv(tick_variable), "7");
  EXPECT_STREQ(getenv(prompt_variable), "1");
}

// A refused setting stops the program with status 2 before the run; any
// other failure of the initialization is a failed run.
TEST(DemoSettings, OnlyAFailureThatNamesASettingIsARefusedSetting)
{
  EXPECT_TRUE(names_a_setting(
      "zarn_thread_initialize: ZARN_THREADS_REUSE_MAX is \"0\", not a whole number of threads from 1 to 100000"));
  EXPECT_FALSE(names_a_setting("zarn_thread_initialize: cannot initialize Thread while several domains are running."));
  EXPECT_FALSE(names_a_setting("zarn_thread_initialize: Cannot allocate memory"));
  EXPECT_FALSE(names_a_setting(""));
}

} // namespace
