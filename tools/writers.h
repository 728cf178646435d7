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

// Per domain, a lane per thread over its life: boxes for holdings, waits
// and blocking sections, bands where they are narrower than a pixel
// (lanes.h), marks for interrupt-hook calls; a time axis, and a key of
// every colour.
void write_svg(std::ostream &out, const timeline &tl);

} // namespace zarn_demo
