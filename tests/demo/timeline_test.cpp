// SPDX-License-Identifier: MIT
// The demonstration's rebuilding of each domain's history from the
// library's events, driven by made-up recordings: each case is a sequence
// of events, as the library would send them, and the history the analysis
// must find in it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "report.h"
#include "timeline.h"

using namespace zarn_demo;

namespace {

// Threads by identifier; each event names its thread and the time.
constexpr intnat A = 1, B = 2, C = 3;

// The base of the helpers below. The fields are filled by position, so their order here must
// follow the declaration of lock_event. Cause defaults to 0 for kinds that carry none, and domain
// to 0 because most cases need a single domain.
lock_event ev(uint64_t t, intnat who, zarn_thread_event_kind kind, int cause = 0, int domain = 0)
{
  return {t, domain, kind, who, cause, 0, 0};
}
lock_event stalled(uint64_t t, intnat who, uint64_t held, uint64_t waiting)
{
  // The two figures of the report are set by name on top of a plain event; the cause stays 0.
  lock_event e = ev(t, who, ZARN_THREAD_STALLED);
  e.held_ns = held;
  e.waiting = waiting;
  return e;
}
lock_event started(uint64_t t, intnat who) { return ev(t, who, ZARN_THREAD_STARTED); }
lock_event ready(uint64_t t, intnat who) { return ev(t, who, ZARN_THREAD_READY); }
lock_event resumed(uint64_t t, intnat who) { return ev(t, who, ZARN_THREAD_RESUMED); }
lock_event suspended(uint64_t t, intnat who, zarn_thread_suspend_cause c)
{
  return ev(t, who, ZARN_THREAD_SUSPENDED, c);
}
lock_event exited(uint64_t t, intnat who, zarn_thread_exit_cause c) { return ev(t, who, ZARN_THREAD_EXITED, c); }
// Takes the event by value and changes only its domain, so it can wrap any helper above:
// in_domain(1, ready(5, C)) is C becoming ready at 5 in domain 1. That spares each helper a domain
// parameter of its own.
lock_event in_domain(int domain, lock_event e)
{
  e.domain = domain;
  return e;
}

// Short names keep each recording in the table readable as one sequence.
constexpr zarn_thread_suspend_cause blocks = ZARN_SUSPENDED_BLOCKING_SECTION, ticked = ZARN_SUSPENDED_TICK,
                                    yields = ZARN_SUSPENDED_YIELD, ends = ZARN_SUSPENDED_END;

// One line per domain: holdings as "holder:start-end cause", waits as
// "waiter:start-end after", blocking sections as "thread:start-end", the
// switches by cause, the hook calls as "time@holder", and how many events
// were out of place.
std::string render(const timeline &tl)
{
  std::ostringstream out;
  for (const domain_timeline &d : tl.domains) {
    // The history refers to threads by their index in the domain's thread list, while the expected
    // strings use identifiers. Without this lookup, thread A would print as 0, its place, instead
    // of 1.
    auto id = [&](size_t i) { return d.threads[i].id; };
    out << "d" << d.domain << ": holds";
    for (const holding &h : d.holdings)
      out << " " << id(h.thread) << ":" << h.start_ns << "-" << h.end_ns << " " << cause_name(h.cause) << ";";
    // Each holding and each wait ends with its own semicolon, so an empty list has to add one
    // here, giving "waits;" when nobody waited. Blocking sections carry none, and the next heading
    // closes their list instead.
    out << (d.holdings.empty() ? ";" : "") << " waits";
    for (const lock_wait &w : d.waits)
      out << " " << id(w.thread) << ":" << w.start_ns << "-" << w.end_ns << " " << wait_cause_name(w.after) << ";";
    out << (d.waits.empty() ? ";" : "");
    out << " blocks";
    for (const blocking_section &b : d.blocking) out << " " << id(b.thread) << ":" << b.start_ns << "-" << b.end_ns;
    out << "; switches";
    // Zero counts are left out, so an expected "switches;" with nothing after it asserts that no
    // cause was counted at all. The counts come in the order of the enumeration, not of time.
    for (int c = 0; c < end_cause_count; c++)
      if (d.switches[c] > 0) out << " " << cause_name(static_cast<end_cause>(c)) << "=" << d.switches[c];
    out << "; hooks";
    // A hook call may fall while nobody holds the lock, and then its thread is unset and prints as
    // "-". In the case with hooks, the call at 11 falls between the release at 10 and the take at
    // 12, giving 11@-.
    for (const tick_mark &m : d.ticks)
      out << " " << m.time_ns << "@" << (m.thread ? std::to_string(id(*m.thread)) : "-");
    // Stalls have no heading, so cases without them need not mention them, yet a stall marked by
    // mistake would still change the string and fail the case.
    for (const stall_mark &m : d.stalls)
      out << "; stall " << m.time_ns << "@" << id(m.thread) << " held " << m.held_ns << " waiting " << m.waiting;
    out << "; out of place " << d.out_of_place << "\n";
  }
  return out.str();
}

// Each hook call is a pair of domain and time, so {1, 7} is a call in domain 1 at 7. The end of
// the recording matters to the expected strings, since whatever is still open is closed there:
// with the default, a last blocking section entered at 30 runs to 100. Roles stay empty unless a
// test sets them.
recording of(std::vector<lock_event> events, uint64_t end_ns = 100, std::vector<std::pair<int, uint64_t>> hooks = {})
{
  recording r;
  r.events = std::move(events);
  r.hook_calls = std::move(hooks);
  r.end_ns = end_ns;
  return r;
}

struct timeline_case {
  const char *name;
  recording events;
  const char *expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name.
std::ostream &operator<<(std::ostream &os, const timeline_case &c) { return os << c.name; }

// In the first case, A holds from 0 to 10, is blocked until it is ready at 20, waits until it
// resumes at 21, and holds again until 30. No switch is counted, because the same thread took the
// lock back. In ATakeWhileAnotherHoldsIsOutOfPlace, B resumes at 5 while A still holds: A's
// holding is cut at 5 as unexplained, and both B's take and A's late suspended at 7 count as out
// of place, hence 2.
const timeline_case cases[] = {
    {"AFirstThreadHoldsFromItsStartAndWaitsAfterABlockingSection",
     of({started(0, A), suspended(10, A, blocks), ready(20, A), resumed(21, A), suspended(30, A, blocks)}),
     "d0: holds 1:0-10 blocking section; 1:21-30 blocking section; waits 1:20-21 blocking section; "
     "blocks 1:10-20 1:30-100; switches; hooks; out of place 0\n"},
    {"ACreatedThreadWaitsFromItsStart",
     of({started(0, A), started(5, B), ready(6, B), suspended(10, A, blocks), resumed(12, B),
         exited(40, B, ZARN_EXITED_END)},
        40),
     "d0: holds 1:0-10 blocking section; 2:12-40 thread exit; waits 2:6-12 thread start; blocks 1:10-40; "
     "switches blocking section=1; hooks; out of place 0\n"},
    {"ATickDrivenYieldHandsOverAndWaitsForItsTurn",
     of({started(0, A), started(1, B), ready(2, B), suspended(50, A, ticked), ready(50, A), resumed(51, B),
         suspended(90, B, ticked), ready(90, B), resumed(91, A)},
        95),
     "d0: holds 1:0-50 tick-driven yield; 2:51-90 tick-driven yield; 1:91-95 end of recording; "
     "waits 2:2-51 thread start; 1:50-91 tick-driven yield; 2:90-95 tick-driven yield; blocks; "
     "switches tick-driven yield=2; hooks; out of place 0\n"},
    // A stalled event marks the stall and is no step of the thread's
    // phases: the holding it falls in goes on, even when the report comes
    // just after the holder's suspended, as the tick thread may send it.
    {"AStallReportIsMarkedWithoutCuttingTheHolding",
     of({started(0, A), started(1, B), ready(2, B), stalled(40, A, 35, 1), suspended(50, A, blocks), resumed(51, B),
         stalled(61, B, 10, 0), suspended(60, B, blocks)},
        70),
     "d0: holds 1:0-50 blocking section; 2:51-60 blocking section; waits 2:2-51 thread start; blocks 1:50-70 "
     "2:60-70; switches blocking section=1; hooks; stall 40@1 held 35 waiting 1; stall 61@2 held 10 waiting 0; "
     "out of place 0\n"},
    {"AYieldThatFindsNobodyIsAWaitOfNoLengthAndNoSwitch",
     of({started(0, A), suspended(10, A, yields), ready(10, A), resumed(10, A), suspended(20, A, blocks)}, 20),
     "d0: holds 1:0-10 explicit yield; 1:10-20 blocking section; waits 1:10-10 explicit yield; blocks 1:20-20; "
     "switches; hooks; out of place 0\n"},
    {"ACauseOfANewerLibraryIsNamedAsNoOtherIs",
     of({started(0, A), started(1, B), ready(1, B), ev(5, A, ZARN_THREAD_SUSPENDED, 99), ready(5, A), resumed(6, B)}, 9),
     "d0: holds 1:0-5 other cause; 2:6-9 end of recording; waits 2:1-6 thread start; 1:5-9 other cause; blocks; "
     "switches other cause=1; hooks; out of place 0\n"},
    {"AnEndingThreadHandsOverAsItExits",
     of({started(0, A), started(1, B), ready(1, B), suspended(5, A, ends), exited(5, A, ZARN_EXITED_END),
         resumed(6, B)},
        9),
     "d0: holds 1:0-5 thread exit; 2:6-9 end of recording; waits 2:1-6 thread start; blocks; "
     "switches thread exit=1; hooks; out of place 0\n"},
    {"AFirstThreadLeavesHoldingTheLockAsItsDomainStops",
     of({started(0, A), exited(30, A, ZARN_EXITED_DOMAIN_STOP)}, 90),
     "d0: holds 1:0-30 domain stop; waits; blocks; switches; hooks; out of place 0\n"},
    {"AThreadFromBeforeTheRecordingHoldsFromTheLastRelease",
     of({started(0, A), suspended(4, A, blocks), suspended(9, B, blocks), ready(12, A), resumed(12, A)}, 20),
     "d0: holds 1:0-4 blocking section; 2:4-9 blocking section; 1:12-20 end of recording; "
     "waits 1:12-12 blocking section; blocks 1:4-12 2:9-20; switches blocking section=2; hooks; "
     "out of place 0\n"},
    {"ATakeWhileAnotherHoldsIsOutOfPlace",
     of({started(0, A), started(1, B), ready(2, B), resumed(5, B), suspended(7, A, blocks)}, 10),
     "d0: holds 1:0-5 unexplained; 2:5-10 end of recording; waits 2:2-5 thread start; blocks; "
     "switches unexplained=1; hooks; out of place 2\n"},
    {"EventsOutOfTheirThreadsOrderAreOutOfPlace",
     of({started(0, A), started(1, A), resumed(3, A), ready(4, A), exited(6, A, ZARN_EXITED_END),
         exited(7, A, ZARN_EXITED_END)},
        10),
     "d0: holds 1:0-4 unexplained; waits 1:4-6 thread start; blocks; switches; hooks; out of place 4\n"},
    {"EventsAreReplayedInTimeOrderAndTiesInLogOrder",
     of({ready(20, A), resumed(20, A), started(0, A), suspended(10, A, blocks), suspended(30, A, blocks)}, 30),
     "d0: holds 1:0-10 blocking section; 1:20-30 blocking section; waits 1:20-20 blocking section; "
     "blocks 1:10-20 1:30-30; switches; hooks; out of place 0\n"},
    {"DomainsAreReplayedApart",
     of({started(0, A), in_domain(1, started(1, C)), in_domain(1, suspended(3, C, blocks)), suspended(4, A, blocks),
         in_domain(1, ready(5, C)), in_domain(1, resumed(6, C))},
        8),
     "d0: holds 1:0-4 blocking section; waits; blocks 1:4-8; switches; hooks; out of place 0\n"
     "d1: holds 3:1-3 blocking section; 3:6-8 end of recording; waits 3:5-6 blocking section; blocks 3:3-5; "
     "switches; hooks; out of place 0\n"},
    {"HookCallsGoToTheHolderOfTheirDomain",
     of({started(0, A), in_domain(1, started(0, C)), started(1, B), ready(1, B), suspended(10, A, blocks),
         resumed(12, B), in_domain(1, suspended(18, C, blocks))},
        20, {{0, 5}, {0, 11}, {0, 15}, {1, 7}}),
     "d0: holds 1:0-10 blocking section; 2:12-20 end of recording; waits 2:1-12 thread start; blocks 1:10-20; "
     "switches blocking section=1; hooks 5@1 11@- 15@2; out of place 0\n"
     "d1: holds 3:0-18 blocking section; waits; blocks 3:18-20; switches; hooks 7@3; out of place 0\n"},
};

class DemoTimeline : public ::testing::TestWithParam<timeline_case> {};

// Comparing the whole rendered string makes each case check what must be absent as well as what
// must be present.
TEST_P(DemoTimeline, RebuildsTheHistory) { EXPECT_EQ(render(analyze(GetParam().events)), GetParam().expected); }

// The case's name becomes part of the test's name, so names in the table must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DemoTimeline, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<timeline_case> &info) { return info.param.name; });

TEST(DemoTimelineTotals, HoldingsAndWaitsAddUpPerThread)
{
  // A holds 100-110 and 133-150, and waits 120-133 and 150-152. B holds 112-131 and 151-152, and
  // waits 102-112 and 131-151. Starting at 100 rather than 0 shows whether the origin is taken
  // from the events.
  recording r = of({started(100, A), started(101, B), ready(102, B), suspended(110, A, blocks), resumed(112, B),
                    ready(120, A), suspended(131, B, ticked), ready(131, B), resumed(133, A), suspended(150, A, yields),
                    ready(150, A), resumed(151, B), suspended(152, B, blocks)},
                   152);
  // Only A is given a role, so that B shows what a thread without one looks like.
  r.roles = {{A, role::main}};
  timeline tl = analyze(std::move(r));
  ASSERT_EQ(tl.domains.size(), 1u);
  const domain_timeline &d = tl.domains[0];
  EXPECT_EQ(tl.origin_ns, 100u);
  EXPECT_EQ(d.first_ns, 100u);
  EXPECT_EQ(d.last_ns, 152u);
  ASSERT_EQ(d.threads.size(), 2u);
  const thread_info &a = d.threads[0], &b = d.threads[1];
  EXPECT_TRUE(a.announced);
  EXPECT_EQ(a.part, role::main);
  EXPECT_FALSE(b.announced);
  EXPECT_EQ(a.holdings, 2);
  EXPECT_EQ(a.held_ns, 10u + 17u);
  EXPECT_EQ(a.waits, 2);
  // The second wait never ends in a take: it is cut at the end of the recording, 152, and still
  // counts.
  EXPECT_EQ(a.waited_ns, 13u + 2u);
  EXPECT_EQ(a.longest_wait_ns, 13u);
  EXPECT_EQ(b.holdings, 2);
  EXPECT_EQ(b.held_ns, 19u + 1u);
  EXPECT_EQ(b.waits, 2);
  EXPECT_EQ(b.waited_ns, 10u + 20u);
  EXPECT_EQ(b.longest_wait_ns, 20u);
  EXPECT_EQ(a.started_ns, 100u);
  EXPECT_EQ(b.started_ns, 101u);
  // B has no exited event, so its end is the recording's.
  EXPECT_EQ(b.ended_ns, 152u);
}

// The median and 99th percentile of the nearest rank: the smallest wait
// that at least that share of the waits does not exceed.
TEST(DemoWaitFigures, MedianAndPercentileAreOfTheNearestRank)
{
  // The lengths are given out of order, so the figures are right only if they are ranked first.
  // For {4, 1, 3, 2} the median's rank is 2 and the 99th percentile's is 3.96 rounded up to 4,
  // giving 2 and 4. For 200 down to 1 the ranks are 100 and 198, which are also the values.
  struct {
    std::vector<uint64_t> lengths;
    uint64_t median, p99;
  } cases[] = {
      {{7}, 7, 7},
      {{3, 1, 2}, 2, 3},
      {{4, 1, 3, 2}, 2, 4},
      {[] {
         std::vector<uint64_t> v;
         for (uint64_t i = 200; i >= 1; i--) v.push_back(i);
         return v;
       }(),
       100, 198},
  };
  for (const auto &c : cases) {
    domain_timeline d;
    d.threads.push_back(thread_info{});
    // The identifier differs from the thread's index, 0, so "thread 4" below proves that the name
    // comes from the identifier.
    d.threads[0].id = 4;
    // The waits are laid end to end: {3, 1, 2} becomes 0-3, 3-4 and 4-6, with a total of 6.
    uint64_t t = 0, total = 0;
    for (uint64_t n : c.lengths) {
      d.waits.push_back({0, t, t + n, wait_cause::blocking});
      t += n;
      total += n;
    }
    wait_figures w = wait_figures_of(d);
    EXPECT_EQ(w.count, c.lengths.size());
    EXPECT_EQ(w.total_ns, total);
    EXPECT_EQ(w.median_ns, c.median) << ::testing::PrintToString(c.lengths);
    EXPECT_EQ(w.p99_ns, c.p99) << ::testing::PrintToString(c.lengths);
    EXPECT_EQ(w.longest_ns, *std::max_element(c.lengths.begin(), c.lengths.end()));
    EXPECT_EQ(w.longest_by, "thread 4");
    EXPECT_EQ(w.longest_role, "unannounced");
  }
  // A domain without waits has no rank to look up, and must still give a count of 0.
  EXPECT_EQ(wait_figures_of(domain_timeline{}).count, 0u);
}

} // namespace
