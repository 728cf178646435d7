// SPDX-License-Identifier: MIT
#include "lanes.h"

#include <algorithm>

namespace zarn_demo {
namespace {

void add_to(lane_piece &p, const lane_span &s)
{
  uint64_t length = s.end_ns - s.start_ns;
  switch (s.kind) {
  case span_kind::holding:
    p.holdings++;
    p.held_ns += length;
    break;
  case span_kind::waiting:
    p.waits++;
    p.waited_ns += length;
    break;
  case span_kind::blocking:
    p.blocking_sections++;
    p.blocked_ns += length;
    break;
  }
}

} // namespace

std::vector<lane_piece> lane_pieces(const std::vector<lane_span> &spans, uint64_t origin_ns, double px_per_ns)
{
  std::vector<lane_piece> pieces;
  bool band_open = false; // the last piece is a band that may grow
  auto x = [&](uint64_t t) { return (double)(t - origin_ns) * px_per_ns; };
  // A band of one span is that span's box, widened to a pixel.
  auto close_band = [&] {
    if (!band_open) return;
    lane_piece &b = pieces.back();
    b.x1 = std::max(b.x1, b.x0 + min_box_px);
    b.band = b.holdings + b.waits + b.blocking_sections > 1;
    band_open = false;
  };
  for (const lane_span &s : spans) {
    double x0 = x(s.start_ns), x1 = x(s.end_ns);
    if (x1 - x0 >= min_box_px) {
      close_band();
      pieces.push_back({false, s.kind, s.start_ns, s.end_ns, x0, x1});
      add_to(pieces.back(), s);
      continue;
    }
    if (band_open && x0 - pieces.back().x1 >= min_box_px) close_band();
    if (!band_open) {
      pieces.push_back({true, s.kind, s.start_ns, s.end_ns, x0, x1});
      band_open = true;
    }
    lane_piece &b = pieces.back();
    b.end_ns = s.end_ns;
    b.x1 = x1;
    add_to(b, s);
  }
  close_band();
  return pieces;
}

} // namespace zarn_demo
