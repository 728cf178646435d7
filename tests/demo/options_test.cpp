// The demonstration's command line: what each option accepts, and the
// message that names what is wrong with one that it does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

using namespace zarn_demo;

namespace {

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
}

TEST(DemoOptions, EveryOptionTakesItsValueEitherWay)
{
  parse_result r = parse_options({"--domains", "1", "--threads=0", "--seconds", "0.25", "--seed=18446744073709551615",
                                  "--trace", "run.json", "--svg=run.svg", "--json", "sum.json", "--explain"});
  ASSERT_EQ(r.outcome, parse_outcome::run) << r.error;
  EXPECT_EQ(r.options.domains, 1);
  EXPECT_EQ(r.options.threads, 0);
  EXPECT_EQ(r.options.seconds, 0.25);
  EXPECT_EQ(r.options.seed, UINT64_MAX);
  EXPECT_EQ(r.options.trace_file, "run.json");
  EXPECT_EQ(r.options.svg_file, "run.svg");
  EXPECT_EQ(r.options.json_file, "sum.json");
  EXPECT_TRUE(r.options.explain);
}

TEST(DemoOptions, TheLimitsThemselvesAreAccepted)
{
  parse_result r = parse_options({"--domains", "8", "--threads", "64", "--seconds", "600", "--seed", "0"});
  ASSERT_EQ(r.outcome, parse_outcome::run) << r.error;
  EXPECT_EQ(r.options.domains, max_domains);
  EXPECT_EQ(r.options.threads, max_threads);
  EXPECT_EQ(r.options.seconds, max_seconds);
}

// As GNU programs do: -h is --help, and --help and --version win over what
// follows them, a bad option included; "--" ends the options, after which
// even an option's name is an argument.
TEST(DemoOptions, HelpAndVersionWinOverWhatFollows)
{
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
  for (const char *name : {"--domains", "--threads", "--seconds", "--seed", "--trace", "--svg", "--json", "--explain",
                           "-h, --help", "--version"})
    EXPECT_NE(text.find(name), std::string::npos) << name;
  EXPECT_NE(text.find("How to read the tables"), std::string::npos);
}

struct bad_case {
  std::vector<std::string> args;
  const char *message;
};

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
    EXPECT_EQ(r.outcome, parse_outcome::error) << c.message;
    EXPECT_EQ(r.error, c.message);
  }
}

} // namespace
