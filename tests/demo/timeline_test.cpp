// The demonstration's rebuilding of master-lock holdings from a timeline,
// driven by made-up timelines: each case is a sequence of events, as the
// runtime and the scenario's marks would make them, and the history the
// analysis must find in it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "timeline.h"

using namespace zarn_demo;

namespace {

// Tokens of made-up OS threads; each announces the identifier below it.
constexpr uint32_t A = 101, B = 102, C = 103;
constexpr intnat id_a = 1, id_b = 2, id_c = 3;
constexpr intnat no_label = -1; // a new thread's profiler state, before it names itself

zarn_trace_event ev(uint64_t t, uint32_t who, zarn_trace_kind kind, intnat label = 0, int domain = 0)
{
  return {t, domain, kind, who, label};
}
zarn_trace_event sw(uint64_t t, uint32_t who, intnat label) { return ev(t, who, ZARN_TRACE_SWITCH, label); }
zarn_trace_event enter(uint64_t t, uint32_t who) { return ev(t, who, ZARN_TRACE_BLOCKING_ENTER); }
zarn_trace_event leave(uint64_t t, uint32_t who) { return ev(t, who, ZARN_TRACE_BLOCKING_LEAVE); }
zarn_trace_event hook(uint64_t t, uint32_t who) { return ev(t, who, ZARN_TRACE_INTERRUPT_HOOK); }
zarn_trace_event marked(uint64_t t, uint32_t who, mark m) { return ev(t, who, ZARN_TRACE_MARK, label_of(m)); }
zarn_trace_event start(uint64_t t, uint32_t who, intnat id, role r = role::cpu_bound)
{
  return ev(t, who, ZARN_TRACE_MARK, start_label(id, r));
}
zarn_trace_event in_domain(int domain, zarn_trace_event e)
{
  e.domain = domain;
  return e;
}

// One line per domain: its holdings as "holder:start-end cause", its
// switches by cause, each waiting thread's longest wait, and how many
// events were out of place.
std::string render(const timeline &tl)
{
  std::ostringstream out;
  for (const domain_timeline &d : tl.domains) {
    out << "d" << d.domain << ":";
    for (const holding &h : d.holdings) {
      const thread_info &t = d.threads[h.thread];
      out << " " << (t.announced ? std::to_string(t.id) : "?") << ":" << h.start_ns << "-" << h.end_ns
          << " " << cause_name(h.cause) << ";";
    }
    out << " switches";
    for (int c = 0; c < end_cause_count; c++)
      if (d.switches[c] > 0) out << " " << cause_name(static_cast<end_cause>(c)) << "=" << d.switches[c];
    out << "; waits";
    for (const thread_info &t : d.threads)
      if (t.waits > 0) out << " " << t.id << "=" << t.longest_wait_ns;
    out << "; hooks " << d.interrupt_hooks.size() << "; out of place " << d.out_of_place << "\n";
  }
  return out.str();
}

struct timeline_case {
  const char *name;
  std::vector<zarn_trace_event> events;
  const char *expected;
};

std::ostream &operator<<(std::ostream &os, const timeline_case &c) { return os << c.name; }

const timeline_case cases[] = {
    {"TheFirstHolderHeldTheLockFromBeforeTracing",
     {start(0, A, id_a, role::main), enter(10, A)},
     "d0: 1:0-10 blocking section; switches; waits; hooks 0; out of place 0\n"},
    {"ABlockingSectionAndATickHandTheLockOver",
     {start(0, A, id_a, role::main), enter(10, A), sw(12, B, no_label), start(13, B, id_b), hook(20, B),
      sw(21, A, id_a), leave(22, A)},
     "d0: 1:0-10 blocking section; 2:12-21 tick-driven yield; 1:21-22 end of trace; "
     "switches blocking section=1 tick-driven yield=1; waits; hooks 1; out of place 0\n"},
    {"AYieldThatFindsNobodyComesBackToItsOwnSlice",
     {start(0, A, id_a), marked(5, A, mark::yield), sw(6, A, id_a), marked(10, A, mark::yield),
      sw(11, B, id_b), start(11, B, id_b)},
     "d0: 1:0-11 explicit yield; 2:11-11 end of trace; switches explicit yield=1; waits; hooks 0; "
     "out of place 0\n"},
    {"TheHoldersLastWordBeforeTheHandoverIsTheCause",
     {start(0, A, id_a), hook(5, A), marked(8, A, mark::yield), sw(9, B, id_b), start(9, B, id_b),
      marked(12, B, mark::yield), hook(14, B), sw(15, A, id_a)},
     "d0: 1:0-9 explicit yield; 2:9-15 tick-driven yield; 1:15-15 end of trace; "
     "switches tick-driven yield=1 explicit yield=1; waits; hooks 2; out of place 0\n"},
    {"AnEndingThreadHandsOverWithItsSuccessorsLabel",
     {start(0, A, id_a, role::main), enter(2, A), sw(3, B, no_label), start(3, B, id_b, role::short_lived),
      marked(8, B, mark::exit), sw(9, B, id_a), sw(15, A, id_a), leave(16, A)},
     "d0: 1:0-2 blocking section; 2:3-9 thread exit; 1:15-16 end of trace; "
     "switches blocking section=1 thread exit=1; waits; hooks 0; out of place 0\n"},
    {"TheSuccessorsLabelAloneTellsAnExit",
     {start(0, A, id_a, role::main), enter(2, A), sw(3, B, no_label), start(3, B, id_b), sw(9, B, no_label),
      sw(15, A, id_a)},
     "d0: 1:0-2 blocking section; 2:3-9 thread exit; 1:15-15 end of trace; "
     "switches blocking section=1 thread exit=1; waits; hooks 0; out of place 0\n"},
    {"TheLockTakenBackByItsLastHolderIsNoSwitch",
     {start(0, A, id_a), enter(5, A), sw(9, A, id_a), leave(10, A)},
     "d0: 1:0-5 blocking section; 1:9-10 end of trace; switches; waits; hooks 0; out of place 0\n"},
    {"AWaitRunsFromTheWakeMarkToTheBlockingLeave",
     {start(0, A, id_a), enter(5, A), sw(6, B, no_label), start(6, B, id_b), marked(10, A, mark::wake),
      hook(30, B), sw(31, A, id_a), leave(33, A), enter(40, A), marked(41, A, mark::wake), sw(44, A, id_a),
      leave(45, A)},
     "d0: 1:0-5 blocking section; 2:6-31 tick-driven yield; 1:31-40 blocking section; 1:44-45 end of trace; "
     "switches blocking section=1 tick-driven yield=1; waits 1=23; hooks 1; out of place 0\n"},
    {"EventsOfASecondHolderAreOutOfPlace",
     {start(0, A, id_a), enter(3, B), marked(4, A, mark::wake), sw(10, B, id_b), marked(11, A, mark::yield)},
     "d0: 1:0-10 unexplained; ?:10-11 end of trace; switches unexplained=1; waits; hooks 0; "
     "out of place 4\n"},
    {"DomainsAreReplayedApart",
     {start(0, A, id_a), in_domain(1, sw(1, C, no_label)), in_domain(1, start(2, C, id_c, role::main)),
      enter(3, A), in_domain(1, hook(4, C)), sw(5, B, no_label), in_domain(1, enter(6, C)),
      ev(7, A, ZARN_TRACE_MARK, label_of(mark::wake), -1)},
     "d0: 1:0-3 blocking section; ?:5-5 end of trace; switches blocking section=1; waits; hooks 0; "
     "out of place 0\n"
     "d1: 3:1-6 blocking section; switches; waits; hooks 1; out of place 0\n"},
    {"EventsAreReplayedInTimeOrder",
     {sw(21, A, id_a), leave(22, A), start(0, A, id_a, role::main), hook(20, B), enter(10, A),
      start(13, B, id_b), sw(12, B, no_label)},
     "d0: 1:0-10 blocking section; 2:12-21 tick-driven yield; 1:21-22 end of trace; "
     "switches blocking section=1 tick-driven yield=1; waits; hooks 1; out of place 0\n"},
};

class DemoTimeline : public ::testing::TestWithParam<timeline_case> {};

TEST_P(DemoTimeline, RebuildsTheHoldings) { EXPECT_EQ(render(analyze(GetParam().events)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, DemoTimeline, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<timeline_case> &info) { return info.param.name; });

TEST(DemoTimelineTotals, HeldTimeAndHoldingsAddUpPerThread)
{
  timeline tl = analyze({start(100, A, id_a, role::main), enter(110, A), sw(112, B, no_label),
                         start(112, B, id_b), hook(130, B), sw(131, A, id_a), enter(150, A),
                         sw(151, B, id_b), leave(152, B)});
  ASSERT_EQ(tl.domains.size(), 1u);
  const domain_timeline &d = tl.domains[0];
  EXPECT_EQ(tl.origin_ns, 100u);
  EXPECT_EQ(d.first_ns, 100u);
  EXPECT_EQ(d.last_ns, 152u);
  ASSERT_EQ(d.threads.size(), 2u);
  EXPECT_EQ(d.threads[0].holdings, 2);
  EXPECT_EQ(d.threads[0].held_ns, 10u + 19u);
  EXPECT_EQ(d.threads[0].part, role::main);
  EXPECT_EQ(d.threads[1].holdings, 2);
  EXPECT_EQ(d.threads[1].held_ns, 19u + 1u);
  EXPECT_EQ(d.threads[1].part, role::cpu_bound);
}

} // namespace
