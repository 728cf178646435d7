// The history of each domain's master lock, rebuilt from the runtime's
// timeline (zarn/trace.h) and the demonstration's own marks (marks.h).
//
// A holding is one stretch of time during which one thread holds its
// domain's master lock. The events mark its edges:
//   begins  at the thread's SWITCH, emitted once it has taken the lock and
//           loaded its slice. A domain's first holder may have taken the
//           lock before tracing began: it begins at the domain's first event.
//   ends    at the thread's BLOCKING_ENTER, emitted just before it releases;
//           at the SWITCH it emits itself as it ends, which carries its ring
//           successor's label, the release following at once; or, for a
//           yield, which leaves no event of the yielder's own, at the next
//           thread's SWITCH. A yield's cause is the holder's last word before
//           it: an INTERRUPT_HOOK for a tick-driven yield, a yield mark for an
//           explicit one.
// A switch is a holding followed by one of a different thread; the lock
// given up and taken back by the same thread is no switch.
//
// A wait is the time from a thread's wake mark, made outside Zarn code just
// before it asks for the lock back, to its next BLOCKING_LEAVE, emitted once
// it holds the lock again.
//
// Every event but a wake mark is made by the holder of the domain's lock.
// One that is not, per the model above, is counted as out of place: with a
// master lock that excludes as it should, and a model that fits, there are
// none.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "marks.h"
#include "zarn/trace.h"

namespace zarn_demo {

enum class end_cause : int {
  blocking,       // entered a blocking section
  tick_yield,     // yielded in the interrupt hook
  explicit_yield, // yielded because its code asked to
  thread_exit,    // ended, handing the domain to its ring successor
  unexplained,    // another thread took over with no word of the holder's
  trace_end,      // still held when the domain's events stop
};
constexpr int end_cause_count = 6;
// The causes that hand the lock over as the program means to: the table's.
constexpr int switch_cause_count = 4;

const char *cause_name(end_cause c);

struct thread_info {
  uint32_t token;        // the runtime's name for the OS thread
  bool announced = false; // its start mark was seen
  intnat id = -1;        // the thread's identifier, from its start mark
  role part = role::main;
  int holdings = 0;
  uint64_t held_ns = 0;
  int waits = 0;
  uint64_t longest_wait_ns = 0;
};

// "thread 5", or the token of a thread that never announced itself.
std::string thread_name(const thread_info &t);

struct holding {
  size_t thread; // index in the domain's threads
  uint64_t start_ns;
  uint64_t end_ns;
  end_cause cause;
};

struct domain_timeline {
  int domain = 0;
  uint64_t first_ns = 0;
  uint64_t last_ns = 0;
  std::vector<thread_info> threads; // in order of first appearance
  std::vector<holding> holdings;    // in time order, never overlapping
  std::array<int, end_cause_count> switches{};
  std::vector<uint64_t> interrupt_hooks; // times of the INTERRUPT_HOOK events
  uint64_t longest_wait_ns = 0;
  size_t longest_wait_thread = 0; // meaningful when longest_wait_ns > 0
  int out_of_place = 0;
};

struct timeline {
  uint64_t origin_ns = 0;               // the first event's time
  std::vector<domain_timeline> domains; // by domain id
};

// Events in any order; those of no domain are left out.
timeline analyze(std::vector<zarn_trace_event> events);

} // namespace zarn_demo
