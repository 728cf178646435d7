// SPDX-License-Identifier: MIT
// A thread's lane of the picture, cut to pixels. A span at least a pixel
// wide is a box of its own; a run of spans each narrower than a pixel,
// with gaps narrower than a pixel between them, merges into one band,
// which stands for all of them: it counts them, and sums their times by
// kind, so that the picture can shade it by what its time went to and
// say how many holdings it holds. A run of one span is that span's box,
// widened to a pixel. Without the merge a default run draws thousands of
// hairlines that the eye cannot tell apart.
#pragma once

#include <cstdint>
#include <vector>

namespace zarn_demo {

enum class span_kind { holding, waiting, blocking };

struct lane_span {
  span_kind kind;
  uint64_t start_ns;
  uint64_t end_ns;
};

struct lane_piece {
  bool band;      // false: a box for one span
  span_kind kind; // a box's
  uint64_t start_ns;
  uint64_t end_ns;
  double x0; // pixels from the time axis's origin; x1 - x0 is at least
  double x1; // min_box_px, a piece narrower being widened to it
  int holdings = 0;
  int waits = 0;
  int blocking_sections = 0;
  uint64_t held_ns = 0;
  uint64_t waited_ns = 0;
  uint64_t blocked_ns = 0;
};

// Pieces narrower than this merge.
constexpr double min_box_px = 1.0;

// spans in time order, never overlapping; origin_ns is x = 0.
std::vector<lane_piece> lane_pieces(const std::vector<lane_span> &spans, uint64_t origin_ns, double px_per_ns);

} // namespace zarn_demo
