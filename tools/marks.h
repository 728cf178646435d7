// What the demonstration's Zarn code writes into the runtime's timeline with
// zarn_trace_mark, and how a mark's label packs it. The scenario writes the
// marks; the timeline analysis reads them back.
#pragma once

#include "zarn/config.h"

namespace zarn_demo {

// The part a thread plays in the scenario; it says so once, at its start.
enum class role : int { main, cpu_bound, blocking, spawner, short_lived, uncaught, foreign };
constexpr int role_count = 7;

const char *role_name(role r);

enum class mark : int {
  start, // the thread holds the lock as itself for the first time; carries its id and role
  yield, // just before an explicit yield
  exit,  // just before the thread's Zarn code ends
  wake,  // outside Zarn code, just before the thread asks for the lock back
};
constexpr int mark_kinds = 4;

// A start label is (id * role_count + role) * mark_kinds + mark::start; the
// other marks carry nothing but their kind. Identifiers are never negative,
// so every label is.
constexpr intnat start_label(intnat id, role r)
{
  return (id * role_count + static_cast<int>(r)) * mark_kinds + static_cast<int>(mark::start);
}
constexpr intnat label_of(mark m) { return static_cast<int>(m); }
constexpr mark mark_of(intnat label) { return static_cast<mark>(label % mark_kinds); }
constexpr intnat id_of_start(intnat label) { return label / mark_kinds / role_count; }
constexpr role role_of_start(intnat label) { return static_cast<role>(label / mark_kinds % role_count); }

static_assert(mark_of(start_label(41, role::foreign)) == mark::start);
static_assert(id_of_start(start_label(41, role::foreign)) == 41);
static_assert(role_of_start(start_label(41, role::foreign)) == role::foreign);
static_assert(mark_of(label_of(mark::wake)) == mark::wake);

} // namespace zarn_demo
