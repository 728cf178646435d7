// SPDX-License-Identifier: MIT
#include "lanes.h"

#include <algorithm>
#include <array>

namespace zarn_demo {
namespace {

void add_to(lane_piece &p, const lane_span &s)
{
  uint64_t length = s.end_ns - s.start_ns;
  switch (s.kind) {
  case span_kind::holding: {
    p.holdings++;
    p.held_ns += length;
    auto same = [&](const std::pair<int, uint64_t> &x) { return x.first == s.shade; };
    auto it = std::find_if(p.held_by_shade.begin(), p.held_by_shade.end(), same);
    if (it == p.held_by_shade.end())
      p.held_by_shade.emplace_back(s.shade, length);
    else
      it->second += length;
    break;
  }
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

// A piece that begins with the span, counting nothing yet.
lane_piece piece_of(bool band, const lane_span &s, double x0, double x1)
{
  lane_piece p{};
  p.band = band;
  p.kind = s.kind;
  p.start_ns = s.start_ns;
  p.end_ns = s.end_ns;
  p.x0 = x0;
  p.x1 = x1;
  p.owner = s.owner;
  p.shade = s.shade;
  return p;
}

// The start or end of a span, for the sweep of merged_lane.
struct edge {
  uint64_t t;
  bool start;
  const lane_span *span;
};

constexpr size_t span_kinds = 3;

// Appends [a, b) in the state given, extending the last span when it is
// the same state and ends at a.
void append(std::vector<lane_span> &out, span_kind kind, size_t owner, int shade, uint64_t a, uint64_t b)
{
  if (!out.empty()) {
    lane_span &last = out.back();
    if (last.end_ns == a && last.kind == kind && last.owner == owner && last.shade == shade) {
      last.end_ns = b;
      return;
    }
  }
  out.push_back({kind, a, b, owner, shade});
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
      pieces.push_back(piece_of(false, s, x0, x1));
      add_to(pieces.back(), s);
      continue;
    }
    if (band_open && x0 - pieces.back().x1 >= min_box_px) close_band();
    if (!band_open) {
      pieces.push_back(piece_of(true, s, x0, x1));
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

// A sweep over every span's start and end, ends first where they meet
// starts, counting the spans of each kind that are open: between two edges
// the lane is in the first kind that has an open span, a holding being its
// one open holding's.
std::vector<lane_span> merged_lane(const std::vector<std::vector<lane_span>> &lanes)
{
  std::vector<edge> edges;
  for (const auto &lane : lanes)
    for (const lane_span &s : lane) {
      if (s.end_ns <= s.start_ns) continue;
      edges.push_back({s.start_ns, true, &s});
      edges.push_back({s.end_ns, false, &s});
    }
  std::stable_sort(edges.begin(), edges.end(),
                   [](const edge &a, const edge &b) { return a.t < b.t || (a.t == b.t && !a.start && b.start); });
  std::vector<lane_span> out;
  std::array<int, span_kinds> open{};
  const lane_span *holding = nullptr;
  for (size_t i = 0; i < edges.size(); i++) {
    const edge &e = edges[i];
    open[static_cast<size_t>(e.span->kind)] += e.start ? 1 : -1;
    if (e.span->kind == span_kind::holding) holding = e.start ? e.span : nullptr;
    if (i + 1 == edges.size() || edges[i + 1].t == e.t) continue;
    uint64_t a = e.t, b = edges[i + 1].t;
    if (holding != nullptr)
      append(out, span_kind::holding, holding->owner, holding->shade, a, b);
    else if (open[static_cast<size_t>(span_kind::waiting)] > 0)
      append(out, span_kind::waiting, no_owner, 0, a, b);
    else if (open[static_cast<size_t>(span_kind::blocking)] > 0)
      append(out, span_kind::blocking, no_owner, 0, a, b);
  }
  return out;
}

} // namespace zarn_demo
