// SPDX-License-Identifier: MIT
#include <stdio.h>

#include <algorithm>
#include <array>
#include <string>

#include "escape.h"
#include "lanes.h"
#include "writers.h"

namespace zarn_demo {
namespace {

// The picture's layout, in pixels.
constexpr double left_margin = 190;
constexpr double right_margin = 20;
constexpr double plot_width = 990;
constexpr double picture_width = left_margin + plot_width + right_margin;
constexpr double title_baseline = 22;
constexpr double key_first_baseline = 48;
constexpr double key_row = 22;
constexpr double key_box = 12;
constexpr double key_text_gap = 4;
constexpr double key_item_gap = 18;
constexpr double key_char_width = 6.5; // of the 12-pixel font, roughly
constexpr double axis_gap_after_key = 26;
constexpr double axis_label_rise = 8;
constexpr double axis_label_drop = 17;
constexpr double tick_length = 5;
constexpr double lanes_gap_after_axis = 6;
constexpr double domain_header = 22;
constexpr double domain_gap = 14;
constexpr double lane_height = 14;
constexpr double lane_gap = 3;
constexpr double lock_lane_gap = 7; // between a domain's lock lane and its threads' lanes
constexpr double tick_mark_height = 5;
constexpr double band_char_width = 5; // of the 9-pixel font, roughly
constexpr double bottom_margin = 26;
constexpr double text_left = 10;
constexpr double lane_label_baseline = 0.8; // of the lane's height, from its top
constexpr int max_axis_ticks = 10;
constexpr double ns_per_ms = 1e6;
constexpr double ms_per_s = 1000;

// Holding, by the holder's role in the order of the enumeration; then the
// other states. None is used twice, so that the key reads one way.
constexpr std::array<const char *, role_count> role_colour = {"#4d4d4d", "#1f77b4", "#ff7f0e", "#9467bd",
                                                              "#2ca02c", "#8c564b", "#17becf", "#bcbd22"};
constexpr const char *unannounced_colour = "#e377c2";
constexpr const char *waiting_colour = "#d62728";
constexpr const char *blocking_colour = "#f6d55c";
constexpr const char *idle_colour = "#e4e4e4";
constexpr const char *tick_colour = "#000000";
constexpr const char *stall_colour = "#ff00ff";
constexpr double stall_stroke = 2;
constexpr const char *grid_colour = "#d0d0d0";
constexpr const char *lock_outline_colour = "#808080";
// A thread that never said who it is: the shade after the roles'.
constexpr int unannounced_shade = role_count;

std::string num(double x)
{
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

std::string ms(uint64_t ns) { return num((double)ns / ns_per_ms) + " ms"; }

int shade_of(const thread_info &t) { return t.announced ? static_cast<int>(t.part) : unannounced_shade; }

const char *shade_colour(int shade)
{
  return shade == unannounced_shade ? unannounced_colour : role_colour[static_cast<size_t>(shade)];
}

const char *colour_of(span_kind k, int shade)
{
  switch (k) {
  case span_kind::holding: return shade_colour(shade);
  case span_kind::waiting: return waiting_colour;
  case span_kind::blocking: return blocking_colour;
  }
  return idle_colour;
}

const char *kind_name(span_kind k)
{
  switch (k) {
  case span_kind::holding: return "holding";
  case span_kind::waiting: return "waiting";
  case span_kind::blocking: return "blocking";
  }
  return "?";
}

struct scale {
  uint64_t origin;
  uint64_t span; // never 0
  double px_per_ns() const { return plot_width / (double)span; }
  double x(uint64_t ns) const { return left_margin + (double)(ns - origin) * px_per_ns(); }
};

std::string rect(const char *cls, double x, double y, double w, double h, const char *fill)
{
  return "<rect class=\"" + std::string(cls) + "\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) +
         "\" height=\"" + num(h) + "\" fill=\"" + fill + "\"";
}

std::string plural(int n, const char *one, const char *many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// A lane: a thread's own, a group's, or the domain's lock.
struct lane {
  const char *cls;        // "lane" or "lock-lane"
  std::string label;      // at its left
  std::string who;        // what its spans of no one thread are named by
  std::string data;       // its data- attributes
  std::vector<size_t> of; // the threads it shows, by index; none for the lock lane
  std::vector<lane_span> spans;
};

// A thread's spans in time order, each a span of its own.
std::vector<lane_span> spans_of(const domain_timeline &d, size_t i)
{
  std::vector<lane_span> spans;
  int shade = shade_of(d.threads[i]);
  for (const holding &h : d.holdings)
    if (h.thread == i) spans.push_back({span_kind::holding, h.start_ns, h.end_ns, i, shade});
  for (const lock_wait &w : d.waits)
    if (w.thread == i) spans.push_back({span_kind::waiting, w.start_ns, w.end_ns, i, 0});
  for (const blocking_section &b : d.blocking)
    if (b.thread == i) spans.push_back({span_kind::blocking, b.start_ns, b.end_ns, i, 0});
  std::stable_sort(spans.begin(), spans.end(),
                   [](const lane_span &a, const lane_span &b) { return a.start_ns < b.start_ns; });
  return spans;
}

// Who held the lock, holding by holding.
lane lock_lane(const domain_timeline &d)
{
  lane l{"lock-lane", "master lock held by", "", "", {}, {}};
  for (const holding &h : d.holdings)
    l.spans.push_back({span_kind::holding, h.start_ns, h.end_ns, h.thread, shade_of(d.threads[h.thread])});
  return l;
}

lane thread_lane(const domain_timeline &d, const std::vector<size_t> &group)
{
  const thread_info &first = d.threads[group[0]];
  lane l{"lane", "", "", "", group, {}};
  l.data = " data-thread=\"" + std::to_string(first.id) + "\" data-threads=\"" + std::to_string(group.size()) + "\"";
  if (group.size() == 1) {
    l.label = thread_name(first) + " (" + role_text(first) + ")";
    l.who = thread_name(first);
    l.spans = spans_of(d, group[0]);
    return l;
  }
  intnat lo = first.id, hi = first.id;
  std::vector<std::vector<lane_span>> members;
  for (size_t i : group) {
    lo = std::min(lo, d.threads[i].id);
    hi = std::max(hi, d.threads[i].id);
    members.push_back(spans_of(d, i));
  }
  l.label = std::string(role_text(first)) + " " + std::to_string(lo) + ".." + std::to_string(hi) + " (" +
            std::to_string(group.size()) + ")";
  l.who = std::string(role_text(first)) + " threads";
  l.spans = merged_lane(members);
  return l;
}

std::string owner_name(const domain_timeline &d, const lane &l, size_t owner)
{
  if (owner == no_owner) return l.who;
  const thread_info &t = d.threads[owner];
  return thread_name(t) + " (" + role_text(t) + ")";
}

void write_box(std::ostream &out, const domain_timeline &d, const lane &l, const lane_piece &p, const scale &s,
               double y)
{
  std::string what = l.of.empty() ? std::string(" held the lock") : std::string(" ") + kind_name(p.kind);
  out << rect(kind_name(p.kind), left_margin + p.x0, y, p.x1 - p.x0, lane_height, colour_of(p.kind, p.shade))
      << "><title>"
      << xml_text(owner_name(d, l, p.owner) + what + " from " + ms(p.start_ns - s.origin) + " for " +
                  ms(p.end_ns - p.start_ns))
      << "</title></rect>\n";
}

constexpr double min_stripe_height = 0.01;

// Shaded by what its time went to: a stripe per state, and one per shade
// of the holdings, as high as its share, under a hatch that tells a band
// from a box.
void write_band(std::ostream &out, const lane &l, const lane_piece &p, const scale &s, double y)
{
  double x = left_margin + p.x0, w = p.x1 - p.x0;
  uint64_t covered = p.held_ns + p.waited_ns + p.blocked_ns;
  int count = p.holdings + p.waits + p.blocking_sections;
  auto share = [&](uint64_t ns, int n) {
    return covered > 0 ? (double)ns / (double)covered : (double)n / (double)count;
  };
  out << "<g class=\"band\" data-holdings=\"" << p.holdings << "\" data-waits=\"" << p.waits << "\" data-blocking=\""
      << p.blocking_sections << "\"><title>"
      << xml_text((l.of.empty() ? std::string("the lock") : l.who) + " from " + ms(p.start_ns - s.origin) + " for " +
                  ms(p.end_ns - p.start_ns) +
                  ", each narrower than a pixel: " + plural(p.holdings, "holding", "holdings") + " (" + ms(p.held_ns) +
                  "), " + plural(p.waits, "wait", "waits") + " (" + ms(p.waited_ns) + "), " +
                  plural(p.blocking_sections, "blocking section", "blocking sections") + " (" + ms(p.blocked_ns) + ")")
      << "</title>\n";
  struct stripe {
    uint64_t ns;
    int n;
    const char *fill;
  };
  std::vector<stripe> stripes;
  for (auto [shade, ns] : p.held_by_shade) stripes.push_back({ns, p.holdings, shade_colour(shade)});
  stripes.push_back({p.waited_ns, p.waits, waiting_colour});
  stripes.push_back({p.blocked_ns, p.blocking_sections, blocking_colour});
  double top = y;
  for (const stripe &st : stripes) {
    double h = st.n == 0 ? 0 : lane_height * share(st.ns, st.n);
    // Written to a hundredth, a thinner stripe would be a rect of no height.
    if (h < min_stripe_height) continue;
    out << rect("share", x, top, w, h, st.fill) << "/>\n";
    top += h;
  }
  out << rect("hatch", x, y, w, lane_height, "url(#merged)") << "/>\n";
  std::string label = plural(p.holdings, "holding", "holdings");
  if (w >= band_char_width * (double)label.size() + 4)
    out << "<text x=\"" << num(x + w / 2) << "\" y=\"" << num(y + lane_height * lane_label_baseline)
        << "\" font-size=\"9\" text-anchor=\"middle\" stroke=\"#ffffff\" stroke-width=\"2\" paint-order=\"stroke\">"
        << xml_text(label) << "</text>\n";
  out << "</g>\n";
}

void write_tick_mark(std::ostream &out, const scale &s, uint64_t t, double y)
{
  out << rect("tick", s.x(t), y, 1, tick_mark_height, tick_colour) << "/>\n";
}

// A reported stall: the holding as long as it had lasted, outlined up to
// the report, over the lane's boxes.
void write_stall_mark(std::ostream &out, const scale &s, const stall_mark &m, double y)
{
  uint64_t from = m.time_ns - std::min(m.held_ns, m.time_ns - s.origin);
  out << rect("stall", s.x(from), y, std::max(s.x(m.time_ns) - s.x(from), 1.0), lane_height, "none") << " stroke=\""
      << stall_colour << "\" stroke-width=\"" << num(stall_stroke) << "\"><title>"
      << xml_text("stall reported: the lock held " + ms(m.held_ns) + " without polling, " + std::to_string(m.waiting) +
                  " waiting")
      << "</title></rect>\n";
}

// Behind the pieces: each thread's life, or, for the lock lane, the
// domain's recorded time, outlined, so that a gap reads as nobody holding.
void write_lane_ground(std::ostream &out, const domain_timeline &d, const lane &l, const scale &s, double y)
{
  if (l.of.empty()) {
    out << "<rect class=\"recorded\" x=\"" << num(s.x(d.first_ns)) << "\" y=\"" << num(y) << "\" width=\""
        << num(std::max(s.x(d.last_ns) - s.x(d.first_ns), 0.0)) << "\" height=\"" << num(lane_height)
        << "\" fill=\"none\" stroke=\"" << lock_outline_colour << "\" stroke-width=\"0.5\"/>\n";
    return;
  }
  for (size_t i : l.of) {
    const thread_info &t = d.threads[i];
    out << rect("idle", s.x(t.started_ns), y, std::max(s.x(t.ended_ns) - s.x(t.started_ns), 0.0), lane_height,
                idle_colour)
        << "/>\n";
  }
}

void write_lane(std::ostream &out, const domain_timeline &d, const lane &l, const scale &s, double y)
{
  out << "<g class=\"" << l.cls << "\"" << l.data << ">\n";
  out << "<text x=\"" << num(text_left) << "\" y=\"" << num(y + lane_height * lane_label_baseline)
      << "\" font-size=\"11\"" << (l.of.empty() ? " font-style=\"italic\"" : "") << ">" << xml_text(l.label)
      << "</text>\n";
  write_lane_ground(out, d, l, s, y);
  std::vector<lane_piece> pieces = lane_pieces(l.spans, s.origin, s.px_per_ns());
  // Bands first, which a box widened to a pixel may reach into, and
  // holdings widened to a pixel last, so that the box that follows one
  // does not hide it.
  auto widened_holding = [&](const lane_piece &p) {
    return p.kind == span_kind::holding && (double)(p.end_ns - p.start_ns) * s.px_per_ns() < min_box_px;
  };
  for (const lane_piece &p : pieces)
    if (p.band) write_band(out, l, p, s, y);
  for (const lane_piece &p : pieces)
    if (!p.band && !widened_holding(p)) write_box(out, d, l, p, s, y);
  for (const lane_piece &p : pieces)
    if (!p.band && widened_holding(p)) write_box(out, d, l, p, s, y);
  for (const tick_mark &m : d.ticks)
    if (m.thread && std::find(l.of.begin(), l.of.end(), *m.thread) != l.of.end()) write_tick_mark(out, s, m.time_ns, y);
  for (const stall_mark &m : d.stalls)
    if (std::find(l.of.begin(), l.of.end(), m.thread) != l.of.end()) write_stall_mark(out, s, m, y);
  out << "</g>\n";
}

double domain_height(const domain_timeline &d)
{
  return domain_header + lane_height + lock_lane_gap + (double)thread_groups(d).size() * (lane_height + lane_gap);
}

void write_domain(std::ostream &out, const domain_timeline &d, const scale &s, double y)
{
  out << "<g id=\"domain-" << d.domain << "\">\n";
  out << "<text x=\"" << num(text_left) << "\" y=\"" << num(y + domain_header * 0.7)
      << "\" font-size=\"13\" font-weight=\"bold\">"
      << xml_text("domain " + std::to_string(d.domain) + ": " + plural((int)d.threads.size(), "thread", "threads") +
                  ", " + plural((int)d.holdings.size(), "holding", "holdings"))
      << "</text>\n";
  // A hook call with no holder is the domain's: on its heading's line.
  for (const tick_mark &m : d.ticks)
    if (!m.thread) write_tick_mark(out, s, m.time_ns, y + domain_header - tick_mark_height - lane_gap);
  double lane_y = y + domain_header;
  write_lane(out, d, lock_lane(d), s, lane_y);
  lane_y += lane_height + lock_lane_gap;
  for (const std::vector<size_t> &group : thread_groups(d)) {
    write_lane(out, d, thread_lane(d, group), s, lane_y);
    lane_y += lane_height + lane_gap;
  }
  out << "</g>\n";
}

// The smallest step of 1, 2 or 5 times a power of ten milliseconds that
// puts at most max_axis_ticks ticks on the axis.
double axis_step_ms(double span_ms)
{
  for (double decade = 0.001;; decade *= 10)
    for (double m : {1.0, 2.0, 5.0})
      if (span_ms / (m * decade) <= max_axis_ticks) return m * decade;
}

// Grid lines behind the lanes, from top to bottom, and an axis on both:
// labels above the top one, below the bottom one.
void write_axes(std::ostream &out, const scale &s, double top, double bottom)
{
  double span_ms = (double)s.span / ns_per_ms, step = axis_step_ms(span_ms);
  auto tick_x = [&](int k) { return left_margin + k * step * plot_width / span_ms; };
  out << "<g id=\"grid\" stroke=\"" << grid_colour << "\">\n";
  for (int k = 0; k * step <= span_ms; k++)
    out << "<line x1=\"" << num(tick_x(k)) << "\" y1=\"" << num(top) << "\" x2=\"" << num(tick_x(k)) << "\" y2=\""
        << num(bottom) << "\"/>\n";
  out << "</g>\n<g id=\"axis\" stroke=\"#000\">\n";
  for (auto [y, outward, label_y] : {std::array<double, 3>{top, -tick_length, top - axis_label_rise},
                                     std::array<double, 3>{bottom, tick_length, bottom + axis_label_drop}}) {
    out << "<line x1=\"" << num(left_margin) << "\" y1=\"" << num(y) << "\" x2=\"" << num(left_margin + plot_width)
        << "\" y2=\"" << num(y) << "\"/>\n";
    for (int k = 0; k * step <= span_ms; k++) {
      out << "<line x1=\"" << num(tick_x(k)) << "\" y1=\"" << num(y) << "\" x2=\"" << num(tick_x(k)) << "\" y2=\""
          << num(y + outward) << "\"/>\n";
      out << "<text x=\"" << num(tick_x(k)) << "\" y=\"" << num(label_y) << "\" stroke=\"none\" text-anchor=\"middle\">"
          << num(k * step / ms_per_s) << " s</text>\n";
    }
  }
  out << "</g>\n";
}

struct key_item {
  std::string fill;
  std::string text;
  double x = 0; // placed by key_layout
  int row = 0;
};

// Every colour the lanes use, and how a band, a hook call and the lock's
// lane look, laid out left to right, a new row where the next would not
// fit.
std::vector<key_item> key_layout(const timeline &tl)
{
  std::vector<key_item> items;
  for (int r = 0; r < role_count; r++)
    items.push_back(
        {role_colour[r], std::string(r == 0 ? "holding, by role: " : "") + role_name(static_cast<role>(r))});
  bool unannounced = false;
  for (const domain_timeline &d : tl.domains)
    for (const thread_info &t : d.threads) unannounced |= !t.announced;
  if (unannounced) items.push_back({unannounced_colour, "unannounced"});
  size_t first_state = items.size();
  items.push_back({waiting_colour, "waiting for the lock"});
  items.push_back({blocking_colour, "in a blocking section"});
  items.push_back({idle_colour, "idle: alive, but none of these"});
  items.push_back({"url(#merged)", "band: boxes under a pixel, merged and striped by share of time"});
  items.push_back({tick_colour, "interrupt hook run by the holder: a tick's request, or a collection's"});
  bool stalls = false;
  for (const domain_timeline &d : tl.domains) stalls |= !d.stalls.empty();
  if (stalls) items.push_back({stall_colour, "stall the library reported: the holding, up to the report"});
  items.push_back({"none", "master lock held by: the holder's colour at each moment; a gap, nobody"});
  double x = text_left;
  int row = 0;
  for (size_t i = 0; i < items.size(); i++) {
    double width = key_box + key_text_gap + key_char_width * (double)items[i].text.size();
    if (x > text_left && (i == first_state || x + width > picture_width - right_margin)) {
      row++;
      x = text_left;
    }
    items[i].x = x;
    items[i].row = row;
    x += width + key_item_gap;
  }
  return items;
}

void write_key(std::ostream &out, const std::vector<key_item> &items, double y)
{
  out << "<g id=\"key\">\n";
  for (const key_item &k : items) {
    double x = k.x, base = y + key_row * k.row;
    // The hatch alone is white: a band's swatch shows it over a holding.
    if (k.fill == "url(#merged)")
      out << rect("key", x, base - key_box, key_box, key_box, role_colour[static_cast<int>(role::cpu_bound)]) << "/>\n";
    out << rect("key", x, base - key_box, key_box, key_box, k.fill.c_str()) << " stroke=\""
        << (k.fill == "none" ? lock_outline_colour : "#999") << "\"/>\n";
    out << "<text x=\"" << num(x + key_box + key_text_gap) << "\" y=\"" << num(base) << "\">" << xml_text(k.text)
        << "</text>\n";
  }
  out << "</g>\n";
}

scale scale_of(const timeline &tl)
{
  uint64_t end = tl.origin_ns;
  for (const domain_timeline &d : tl.domains) end = std::max(end, d.last_ns);
  return {tl.origin_ns, std::max<uint64_t>(end - tl.origin_ns, 1)};
}

void write_defs(std::ostream &out)
{
  out << "<defs><pattern id=\"merged\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><rect width=\"1.5\" height=\"4\" fill=\"#ffffff\" "
         "fill-opacity=\"0.6\"/></pattern></defs>\n";
}

} // namespace

// From the top: the title, the key, the time axis, then per domain a lane
// for its master lock and one per group of threads, and the axis again.
void write_svg(std::ostream &out, const timeline &tl)
{
  scale s = scale_of(tl);
  std::vector<key_item> key = key_layout(tl);
  double axis_top = key_first_baseline + key_row * key.back().row + axis_gap_after_key;
  double lanes_top = axis_top + lanes_gap_after_axis;
  double lanes_bottom = lanes_top;
  for (const domain_timeline &d : tl.domains) lanes_bottom += domain_height(d) + domain_gap;
  double axis_bottom = lanes_bottom - domain_gap + lanes_gap_after_axis;
  double height = axis_bottom + bottom_margin;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(picture_width) << "\" height=\"" << num(height)
      << "\" viewBox=\"0 0 " << num(picture_width) << " " << num(height)
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out << "<title>" << xml_text("The master lock of each domain, by thread") << "</title>\n";
  write_defs(out);
  out << "<rect x=\"0\" y=\"0\" width=\"" << num(picture_width) << "\" height=\"" << num(height)
      << "\" fill=\"#ffffff\"/>\n";
  out << "<text x=\"" << num(text_left) << "\" y=\"" << num(title_baseline) << "\" font-size=\"14\">"
      << xml_text("The master lock of each domain: who held it, and a lane per thread showing when it held "
                  "the lock, waited for it and was in a blocking section")
      << "</text>\n";
  write_key(out, key, key_first_baseline);
  write_axes(out, s, axis_top, axis_bottom);
  double y = lanes_top;
  for (const domain_timeline &d : tl.domains) {
    write_domain(out, d, s, y);
    y += domain_height(d) + domain_gap;
  }
  out << "</svg>\n";
}

} // namespace zarn_demo
