// SPDX-License-Identifier: MIT
// What the demonstration's writers are made of: the cutting of a lane into
// boxes and bands, and the one escaping function of each format.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "escape.h"
#include "lanes.h"

using namespace zarn_demo;

namespace {

// These three leave the owner and the shade at their defaults, which is enough for the cases about
// widths and merging; the `_of` builders further down set both.
lane_span H(uint64_t a, uint64_t b) { return {span_kind::holding, a, b}; }
lane_span W(uint64_t a, uint64_t b) { return {span_kind::waiting, a, b}; }
lane_span B(uint64_t a, uint64_t b) { return {span_kind::blocking, a, b}; }

// A box as "holding[x0-x1]", a band as "band[x0-x1 h2 w1 b0]".
std::string render(const std::vector<lane_piece> &pieces)
{
  std::ostringstream out;
  // Two fixed decimals make pixel positions comparable as text, so 0.6 is always written 0.60.
  out.precision(2);
  out << std::fixed;
  for (const lane_piece &p : pieces) {
    // A band stands for several spans of possibly different kinds, so it shows a count for each
    // kind where a box shows its one kind.
    if (p.band)
      out << "band[" << p.x0 << "-" << p.x1 << " h" << p.holdings << " w" << p.waits << " b" << p.blocking_sections
          << "] ";
    else
      out << (p.kind == span_kind::holding   ? "holding"
              : p.kind == span_kind::waiting ? "waiting"
                                             : "blocking")
          << "[" << p.x0 << "-" << p.x1 << "] ";
  }
  return out.str();
}

struct lane_case {
  const char *name;
  std::vector<lane_span> spans;
  const char *expected;
};

std::ostream &operator<<(std::ostream &os, const lane_case &c) { return os << c.name; }

// Ten nanoseconds to the pixel, from an origin of 1000 ns.
constexpr uint64_t origin = 1000;
// At this scale a span shorter than 10 ns is narrower than a pixel, the limit between a box of its
// own and a place in a band.
constexpr double px_per_ns = 0.1;

// Widening moves only the right edge of a piece and does not push its neighbour: the lone holding
// 1050-1053 is drawn 5.00-6.00, while the wait after it still begins at 5.30. Likewise the band of
// 1000-1006 is widened to 0.00-1.00 although the next box starts at 0.60. Four spans reaching 1012
// need no widening and give 1.20. The 14 ns between 1006 and 1020 are more than a pixel, so the
// spans on either side form two bands.
const lane_case lane_cases[] = {
    {"SpansOfAPixelOrMoreAreBoxes",
     {H(1000, 1050), W(1050, 1070), B(1070, 1100)},
     "holding[0.00-5.00] waiting[5.00-7.00] blocking[7.00-10.00] "},
    {"NarrowSpansInARowMergeIntoOneBand",
     {H(1000, 1003), W(1003, 1006), B(1006, 1009), H(1009, 1012)},
     "band[0.00-1.20 h2 w1 b1] "},
    {"ABandNarrowerThanAPixelIsWidenedToOne", {H(1000, 1002), W(1002, 1004)}, "band[0.00-1.00 h1 w1 b0] "},
    {"ALoneNarrowSpanIsItsBoxWidenedToAPixel",
     {W(1000, 1050), H(1050, 1053), W(1053, 1100)},
     "waiting[0.00-5.00] holding[5.00-6.00] waiting[5.30-10.00] "},
    {"AGapOfAPixelSplitsTheBands",
     {H(1000, 1003), W(1003, 1006), H(1020, 1023), W(1023, 1026)},
     "band[0.00-1.00 h1 w1 b0] band[2.00-3.00 h1 w1 b0] "},
    {"ABoxClosesTheBandBeforeIt",
     {H(1000, 1003), W(1003, 1006), H(1006, 1100), W(1100, 1103), H(1103, 1106)},
     "band[0.00-1.00 h1 w1 b0] holding[0.60-10.00] band[10.00-11.00 h1 w1 b0] "},
    {"NoSpansNoPieces", {}, ""},
};

class DemoLanes : public ::testing::TestWithParam<lane_case> {};

TEST_P(DemoLanes, CutsTheLaneIntoBoxesAndBands)
{
  EXPECT_EQ(render(lane_pieces(GetParam().spans, origin, px_per_ns)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DemoLanes, ::testing::ValuesIn(lane_cases),
                         [](const ::testing::TestParamInfo<lane_case> &info) { return info.param.name; });

TEST(DemoLanes, ABandSumsTheTimesOfWhatItStandsFor)
{
  // The gap of 1 ns between 1007 and 1008 is too small to split the band. It belongs to none of
  // the sums, which therefore add up to 8 ns within an extent of 9.
  std::vector<lane_piece> pieces = lane_pieces({H(1000, 1003), W(1003, 1007), B(1008, 1009)}, origin, px_per_ns);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].held_ns, 3u);
  EXPECT_EQ(pieces[0].waited_ns, 4u);
  EXPECT_EQ(pieces[0].blocked_ns, 1u);
  // The band keeps its true times: 9 ns is less than a pixel, but end_ns stays 1009 whatever width
  // is drawn.
  EXPECT_EQ(pieces[0].start_ns, 1000u);
  EXPECT_EQ(pieces[0].end_ns, 1009u);
}

// A lane as "holding@2[1000-1050]" (its owner) or "waiting[1050-1070]".
std::string render(const std::vector<lane_span> &spans)
{
  // Chosen over the earlier render by the element type; this one prints times in nanoseconds, not
  // pixels.
  std::ostringstream out;
  for (const lane_span &s : spans) {
    out << (s.kind == span_kind::holding ? "holding" : s.kind == span_kind::waiting ? "waiting" : "blocking");
    // The merged cases build every span with an owner, yet expect one only on holdings, so this
    // also checks that merged waits and blocking sections carry none.
    if (s.owner != no_owner) out << "@" << s.owner;
    out << "[" << s.start_ns << "-" << s.end_ns << "] ";
  }
  return out.str();
}

lane_span H_of(size_t owner, uint64_t a, uint64_t b) { return {span_kind::holding, a, b, owner, 0}; }
lane_span W_of(size_t owner, uint64_t a, uint64_t b) { return {span_kind::waiting, a, b, owner, 0}; }
lane_span B_of(size_t owner, uint64_t a, uint64_t b) { return {span_kind::blocking, a, b, owner, 0}; }

// Each inner vector is the lane of one thread, and the expected text is the single lane made of
// them all.
struct merge_case {
  const char *name;
  std::vector<std::vector<lane_span>> lanes;
  const char *expected;
};

std::ostream &operator<<(std::ostream &os, const merge_case &c) { return os << c.name; }

// Holding outranks waiting, and waiting outranks blocking. In the first case thread 1 waits
// 150-250, but thread 0 holds until 200, so only 200-250 shows as waiting; it hides thread 0's
// blocking section up to 250, which leaves 250-300. Waits that overlap or touch join into one,
// while touching holdings of different owners stay apart.
const merge_case merge_cases[] = {
    {"AHoldingHidesTheOthersWaitsAndAWaitTheirBlocking",
     {{H_of(0, 100, 200), B_of(0, 200, 300)}, {W_of(1, 150, 250)}},
     "holding@0[100-200] waiting[200-250] blocking[250-300] "},
    {"HoldingsOfTwoThreadsEndToEndStayTwo",
     {{H_of(0, 100, 200)}, {W_of(1, 100, 200), H_of(1, 200, 300)}},
     "holding@0[100-200] holding@1[200-300] "},
    {"OverlappingWaitsAreOneStretch",
     {{W_of(0, 100, 200)}, {W_of(1, 150, 300)}, {W_of(2, 300, 350)}},
     "waiting[100-350] "},
    {"NothingOpenIsAGap", {{B_of(0, 100, 200)}, {B_of(1, 300, 400)}}, "blocking[100-200] blocking[300-400] "},
    {"SpansOfNoLengthAreLeftOut", {{W_of(0, 100, 100), H_of(0, 100, 100), B_of(0, 100, 150)}}, "blocking[100-150] "},
};

class DemoMergedLanes : public ::testing::TestWithParam<merge_case> {};

TEST_P(DemoMergedLanes, ShowAtEachMomentTheMostThatOneOfTheThreadsDid)
{
  EXPECT_EQ(render(merged_lane(GetParam().lanes)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DemoMergedLanes, ::testing::ValuesIn(merge_cases),
                         [](const ::testing::TestParamInfo<merge_case> &info) { return info.param.name; });

// The lock's lane stripes a band by its holders' shades, in the order they
// first held the lock in it.
TEST(DemoLanes, ABandSumsItsHoldingsByShade)
{
  // Three owners share two shades: owners 0 and 2 have shade 3, owner 1 has shade 1.
  std::vector<lane_span> spans = {{span_kind::holding, 1000, 1002, 0, 3},
                                  {span_kind::holding, 1002, 1005, 1, 1},
                                  {span_kind::holding, 1005, 1006, 2, 3}};
  std::vector<lane_piece> pieces = lane_pieces(spans, origin, px_per_ns);
  ASSERT_EQ(pieces.size(), 1u);
  ASSERT_TRUE(pieces[0].band);
  // Shade 3 gets 2 + 1 = 3 ns and shade 1 gets 3 ns. Shade 3 comes first because it held first,
  // where sorting by number would put shade 1 ahead.
  EXPECT_EQ(pieces[0].held_by_shade, (std::vector<std::pair<int, uint64_t>>{{3, 3}, {1, 3}}));
}

TEST(DemoEscaping, JsonStringsAreQuotedAndEscaped)
{
  struct {
    // Both are std::string because a text may contain a zero byte; the third one is built with
    // explicit lengths for that reason. Control characters, newline and tab included, are expected
    // as four-digit escapes, and UTF-8 bytes pass through unchanged.
    std::string text, expected;
  } cases[] = {
      {"thread 5 (cpu-bound)", "\"thread 5 (cpu-bound)\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {std::string("a\nb\tc\x01", 6) + std::string(1, '\0'), "\"a\\u000ab\\u0009c\\u0001\\u0000\""},
      {"domaine r\xc3\xa9sum\xc3\xa9", "\"domaine r\xc3\xa9sum\xc3\xa9\""},
      {"", "\"\""},
  };
  for (const auto &c : cases) EXPECT_EQ(json_string(c.text), c.expected) << c.text;
}

TEST(DemoEscaping, XmlTextEscapesMarkupAndDropsControlCharacters)
{
  struct {
    // Tab and newline survive, while the control character 0x07 is expected to become a space. The
    // ampersands of the text are escaped once, and those of the resulting entities are left alone.
    std::string text, expected;
  } cases[] = {
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &apos;single&apos;"},
      {"tab\tnew\nline\x07!", "tab\tnew\nline !"},
      {"r\xc3\xa9sum\xc3\xa9", "r\xc3\xa9sum\xc3\xa9"},
  };
  for (const auto &c : cases) EXPECT_EQ(xml_text(c.text), c.expected) << c.text;
}

} // namespace
