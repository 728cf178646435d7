// SPDX-License-Identifier: MIT
// A lane of the picture, cut to pixels. A span at least a pixel wide is a
// box of its own; a run of spans each narrower than a pixel, with gaps
// narrower than a pixel between them, merges into one band, which stands
// for all of them: it counts them, and sums their times by kind and, for
// holdings, by shade, so that the picture can stripe it by what its time
// went to and say how many holdings it holds. A run of one span is that
// span's box, widened to a pixel. Without the merge a default run draws
// thousands of hairlines that the eye cannot tell apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zarn_demo {

enum class span_kind { holding, waiting, blocking };

// A span of no one thread: the waits and blocking sections of a lane that
// several threads share.
constexpr size_t no_owner = SIZE_MAX;

struct lane_span {
  span_kind kind;
  uint64_t start_ns;
  uint64_t end_ns;
  size_t owner = no_owner; // the thread, by its index in the domain
  int shade = 0;           // what a holding is coloured by: its holder's role
};

struct lane_piece {
  bool band;      // false: a box for one span
  span_kind kind; // a box's
  uint64_t start_ns;
  uint64_t end_ns;
  double x0; // pixels from the time axis's origin; x1 - x0 is at least
  double x1; // min_box_px, a piece narrower being widened to it
  size_t owner = no_owner; // a box's
  int shade = 0;           // a box's
  int holdings = 0;
  int waits = 0;
  int blocking_sections = 0;
  uint64_t held_ns = 0;
  uint64_t waited_ns = 0;
  uint64_t blocked_ns = 0;
  std::vector<std::pair<int, uint64_t>> held_by_shade; // a band's, shades in order of first use
};

// Pieces narrower than this merge.
constexpr double min_box_px = 1.0;

// spans in time order, never overlapping; origin_ns is x = 0.
std::vector<lane_piece> lane_pieces(const std::vector<lane_span> &spans, uint64_t origin_ns, double px_per_ns);

// One lane for several threads: at each moment a holding where one of them
// held the lock (its own), else a wait where one waited, else a blocking
// section where one was in one. lanes holds each thread's spans; holdings
// never overlap, since a domain has one holder at a time. The result is in
// time order and never overlaps; spans of no length are left out.
std::vector<lane_span> merged_lane(const std::vector<std::vector<lane_span>> &lanes);

} // namespace zarn_demo
