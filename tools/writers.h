// SPDX-License-Identifier: MIT
// The timeline written out: as Trace Event JSON, which Perfetto and
// chrome://tracing open, and as an SVG picture. Both show a domain as a
// group of tracks, a track per thread.
#pragma once

#include <ostream>

#include "timeline.h"

namespace zarn_demo {

// A process per domain (pid: the domain's id + 1), a thread per thread
// (tid: its identifier + 1), both named and sorted by metadata events; on
// each thread's track a complete ("X") slice per holding, per wait and per
// blocking section, and an instant event per interrupt-hook call on the
// holder's track (the domain's, when none held the lock). Times are in
// microseconds from the timeline's origin.
void write_chrome_trace(std::ostream &out, const timeline &tl);

// The key of every colour at the top, a time axis above the lanes and
// below them; per domain, a lane that shows who held its master lock at
// each moment, by the holder's colour, then a lane per line of the
// domain's table (thread_groups): a thread's over its life, or one for all
// its short-lived threads together. Boxes for holdings, waits and blocking
// sections, bands where they are narrower than a pixel (lanes.h), marks
// for interrupt-hook calls.
void write_svg(std::ostream &out, const timeline &tl);

} // namespace zarn_demo
