// SPDX-License-Identifier: MIT
// The history of each domain's master lock and of each of its threads,
// rebuilt from the library's thread events (event_log.h).
//
// Each thread goes through these phases, as its events mark them:
//   holding   from resumed to suspended: it runs Zarn code. A thread that
//             starts holding the lock (a domain's first thread, a
//             registered one) holds it from started; one that leaves
//             holding it (a domain's first thread, as the domain stops)
//             holds it up to exited.
//   blocking  from suspended with the cause "blocking section" to ready:
//             it runs outside Zarn code and wants nothing.
//   waiting   from ready to resumed: it wants the lock back, after a
//             blocking section, a yield (whose suspended and ready come
//             together) or its start. A yield that found nobody to hand
//             over to shows as a wait of no length.
// A switch is a holding followed by one of a different thread; the lock
// given up and taken back by the same thread is no switch.
//
// Of one domain, at most one thread holds the lock at a time, and each
// thread's events follow started, then ready / resumed / suspended in
// turn, then exited (thread_events.h). An event that breaks either rule is
// counted as out of place, and the history is mended as little as keeps
// it whole (the holding it cuts short ends "unexplained"): with a lock
// that excludes as it should, and events as the library documents them,
// there are none. A thread whose first event is not started was there
// before the recording began, from the domain's first event.
//
// Interrupt-hook calls, from the runtime's trace, mark where a tick's
// request (or a collection's) reached the thread running Zarn code: each
// is put on the lane of the thread that held its domain's lock then.
// Stalled events mark the stalls the library reported, on the lane of the
// thread they name; they are no step of its phases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "roles.h"

namespace zarn_demo {

enum class end_cause : int {
  blocking,       // entered a blocking section
  tick_yield,     // yielded at a tick's request
  explicit_yield, // yielded because its code asked to
  thread_exit,    // ended, or unregistered
  prompt_yield,   // yielded to a thread back from a blocking section, which asked
  other_cause,    // gave it up for a cause that this program does not know
  unexplained,    // another thread took the lock with no word of the holder's
  domain_stop,    // left holding the lock, as its domain stopped
  recording_end,  // still held when the recording stopped
};
constexpr int end_cause_count = 9;
// The causes that hand the lock over as the program means to: the table's
// own columns. Switches of other causes (prompt-return yields among them),
// and unexplained ones, are shown where there are any.
constexpr int switch_cause_count = 4;

const char *cause_name(end_cause c);

// What a wait came after.
enum class wait_cause : int { blocking, tick_yield, explicit_yield, prompt_yield, other_cause, start };

const char *wait_cause_name(wait_cause c);

struct thread_info {
  intnat id = -1;
  bool announced = false; // its role was booked
  role part = role::main;
  uint64_t started_ns = 0; // its life, as its lane shows it
  uint64_t ended_ns = 0;
  int holdings = 0;
  uint64_t held_ns = 0;
  int waits = 0;
  uint64_t waited_ns = 0;
  uint64_t longest_wait_ns = 0;
};

// "thread 5".
std::string thread_name(const thread_info &t);
// Its role's name, or "unannounced".
const char *role_text(const thread_info &t);

struct holding {
  size_t thread; // index in the domain's threads
  uint64_t start_ns;
  uint64_t end_ns;
  end_cause cause;
};

struct lock_wait {
  size_t thread;
  uint64_t start_ns;
  uint64_t end_ns;
  wait_cause after;
};

struct blocking_section {
  size_t thread;
  uint64_t start_ns;
  uint64_t end_ns;
};

struct tick_mark {
  uint64_t time_ns;
  std::optional<size_t> thread; // the holder then; none if nobody held the lock
};

// A stall the library reported (a stalled event): the thread that held the
// lock, when the report was made, how long the holding had lasted then,
// and how many threads waited.
struct stall_mark {
  size_t thread;
  uint64_t time_ns;
  uint64_t held_ns;
  uint64_t waiting;
};

struct domain_timeline {
  int domain = 0;
  uint64_t first_ns = 0;
  uint64_t last_ns = 0;
  std::vector<thread_info> threads;       // by identifier
  std::vector<holding> holdings;          // in time order, never overlapping
  std::vector<lock_wait> waits;           // in order of their ends
  std::vector<blocking_section> blocking; // in order of their ends
  std::vector<tick_mark> ticks;           // in time order
  std::vector<stall_mark> stalls;         // in time order
  std::array<int, end_cause_count> switches{};
  int out_of_place = 0;
};

struct timeline {
  uint64_t origin_ns = 0;               // the first event's time
  std::vector<domain_timeline> domains; // by domain id
  uint64_t lost_events = 0;             // events the log could not keep
};

// What the analysis reads: the library's events in the order they were
// logged, the times of the runtime's interrupt-hook calls by domain, the
// booked roles, and when the recording stopped, which ends what is still
// going on then.
struct recording {
  std::vector<lock_event> events;
  std::vector<std::pair<int, uint64_t>> hook_calls; // (domain, time)
  roles_by_thread roles;
  uint64_t end_ns = 0;
  uint64_t lost_events = 0;
};

timeline analyze(recording r);

// The threads of a domain as its table and its picture show them, by
// their indexes in the domain's threads: each thread alone, but all the
// short-lived threads, which come and go by the dozen, together; in the
// order of each group's lowest identifier.
std::vector<std::vector<size_t>> thread_groups(const domain_timeline &d);

} // namespace zarn_demo
