// SPDX-License-Identifier: MIT
// The part each thread plays in the demonstration's scenario. The scenario
// books every thread's part as the thread starts; the timeline's lanes and
// the tables name threads by it.
#pragma once

#include <unordered_map>

#include "zarn/config.h"

namespace zarn_demo {

enum class role : int { main, cpu_bound, blocking, spawner, short_lived, uncaught, foreign, stalled };
constexpr int role_count = 8;

const char *role_name(role r);

// By thread identifier (zarn_thread_id), which is never reused.
using roles_by_thread = std::unordered_map<intnat, role>;

} // namespace zarn_demo
