// SPDX-License-Identifier: MIT
// The end of each domain's table, where the demonstration shows the
// figures that the library kept of the domain's lock, driven by made-up
// figures: the percentiles it reads from the library's histogram, and the
// text and JSON it writes of them.
#include <errno.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "report.h"

using namespace zarn_demo;

namespace {

zarn_lock_waits waits_in(std::vector<std::pair<int, uint64_t>> buckets, uint64_t longest_ns)
{
  zarn_lock_waits w{};
  for (auto [bucket, n] : buckets) {
    w.buckets[bucket] += n;
    w.count += n;
  }
  w.longest_ns = longest_ns;
  w.total_ns = longest_ns * w.count;
  return w;
}

// The nearest rank falls in a bucket, and the percentile is given as that
// bucket's upper end, or the longest wait when that is lower, or when the
// rank falls in the last bucket, which has no upper end.
TEST(LibraryFigures, PercentilesAreTheBoundsOfTheBucketsTheirRanksFallIn)
{
  struct Case {
    const char *name;
    zarn_lock_waits waits;
    uint64_t median, p99;
  };
  const Case cases[] = {
      {"none", waits_in({}, 0), 0, 0},
      {"one wait of 0 ns", waits_in({{0, 1}}, 0), 0, 0},
      {"half in 1024..2047, then 4096..8191, one of 1.5 ms", waits_in({{10, 50}, {12, 49}, {20, 1}}, 1500000), 2047,
       8191},
      {"the 99th in the longest's bucket", waits_in({{10, 98}, {20, 2}}, 1500000), 2047, 1500000},
      {"every wait below its bucket's end", waits_in({{10, 3}}, 1500), 1500, 1500},
      {"over nine minutes", waits_in({{39, 2}}, 600 * 1000000000ull), 600 * 1000000000ull, 600 * 1000000000ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(histogram_percentile_ns(c.waits, 50), c.median);
    EXPECT_EQ(histogram_percentile_ns(c.waits, 99), c.p99);
  }
}

// A domain with the library's figures, one for which the library gave
// none, and one of made-up events that no run asked the library about.
run_summary summary_with_library()
{
  timeline tl;
  for (int d = 0; d < 3; d++) {
    domain_timeline dt;
    dt.domain = d;
    dt.first_ns = 0;
    dt.last_ns = 1000000000;
    tl.domains.push_back(dt);
  }
  zarn_domain_lock_stats s{};
  s.size = sizeof s;
  s.holdings = 1234;
  s.handoffs[ZARN_SUSPENDED_BLOCKING_SECTION] = 7;
  s.handoffs[ZARN_SUSPENDED_END] = 2;
  s.waits[ZARN_LOCK_WAIT_RETURN] = waits_in({{20, 4}}, 1500000);
  s.contended_ns = 250000000;
  s.stall_reports = 3;
  std::vector<library_read> reads = {{0, 0, s}, {1, ESRCH, {}}};
  return summarize(tl, {}, fork_result{1, 0}, library_settings{}, reads);
}

TEST(LibraryFigures, EachDomainsTableEndsWithTheLibrarysFigures)
{
  run_summary s = summary_with_library();
  std::ostringstream text;
  print_report(text, s);
  std::string out = text.str();
  for (const char *line : {
           "  the library's figures (zarn/thread_stats.h):\n",
           "    holdings 1234; held with others waiting 250.00 ms (25.0%); stall reports 3\n",
           "    handoffs: 9 (blocking section 7, tick-driven yield 0, explicit yield 0, thread exit 2)\n",
           "    return                      4         6.00          1.50       <= 1.50       <= 1.50\n",
           "    yield                       0            -             -             -             -\n",
           "  the library's figures: none (No such process)\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
  EXPECT_EQ(out.find("library", out.find("Domain 2:")), std::string::npos) << "for made-up events:\n" << out;

  std::ostringstream json;
  write_json_summary(json, demo_options{}, s);
  std::string doc = json.str();
  for (const char *part : {
           "\"library\":{\"holdings\":1234,\"contended_ns\":250000000,\"contended_share\":0.250000,"
           "\"stall_reports\":3,",
           "\"handoffs\":{\"total\":9,\"blocking section\":7,\"tick-driven yield\":0,\"explicit yield\":0,"
           "\"thread exit\":2,\"prompt-return yield\":0}",
           "\"return\":{\"count\":4,\"total_ns\":6000000,\"longest_ns\":1500000,\"median_at_most_ns\":1500000,"
           "\"p99_at_most_ns\":1500000,\"buckets\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,4,",
           "\"yield\":{\"count\":0,\"total_ns\":0,\"longest_ns\":null,\"median_at_most_ns\":null,",
           "\"library\":{\"error\":\"No such process\"}",
           "\"library\":null}",
       })
    EXPECT_NE(doc.find(part), std::string::npos) << part << " in:\n" << doc;
}

} // namespace
