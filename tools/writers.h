// The timeline written out: as Chrome Trace Event JSON, which Perfetto and
// chrome://tracing open, and as an SVG picture. Both show one track per
// domain and one box per holding of its master lock.
#pragma once

#include <ostream>

#include "timeline.h"

namespace zarn_demo {

// One process; domain d is the track of tid d + 1, named by a metadata
// event. Each holding is a complete ("X") event named by its thread, each
// interrupt-hook call an instant one. Times are in microseconds from the
// timeline's origin.
void write_chrome_trace(std::ostream &out, const timeline &tl);

// One row per domain, a rect per holding coloured by the thread's role,
// a time axis and a legend of the roles.
void write_svg(std::ostream &out, const timeline &tl);

} // namespace zarn_demo
