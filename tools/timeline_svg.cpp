#include <stdio.h>

#include <algorithm>
#include <array>
#include <string>

#include "writers.h"

namespace zarn_demo {
namespace {

// The picture's layout, in pixels.
constexpr double left_margin = 90;
constexpr double right_margin = 20;
constexpr double plot_width = 990;
constexpr double picture_width = left_margin + plot_width + right_margin;
constexpr double rows_top = 40;
constexpr double row_height = 30;
constexpr double row_gap = 10;
constexpr double axis_gap = 6;
constexpr double tick_length = 5;
constexpr double legend_gap = 45;
constexpr double legend_step = 130;
constexpr double legend_box = 12;
constexpr double legend_text_gap = 4;
constexpr double bottom_margin = 20;
constexpr double text_left = 10;
constexpr double title_baseline = 22;
constexpr double row_label_baseline = 0.65; // of the row's height, from its top
constexpr double axis_label_drop = 18;
// A holding of a few microseconds is still drawn, as a hairline.
constexpr double min_holding_width = 0.3;
constexpr int max_axis_ticks = 10;
constexpr double ns_per_ms = 1e6;
constexpr double ms_per_s = 1000;

// By role, in the order of the enumeration; CPU-bound threads take turns
// among shades of blue, so that neighbouring holdings stand apart.
constexpr std::array<const char *, role_count> role_colour = {
    "#7f7f7f", "#1f77b4", "#ff7f0e", "#9467bd", "#2ca02c", "#d62728", "#8c564b"};
constexpr std::array<const char *, 4> cpu_shades = {"#1f77b4", "#5fa2d6", "#17507f", "#8cc1e8"};
constexpr const char *unannounced_colour = "#000000";

std::string num(double x)
{
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

const char *colour_of(const thread_info &t)
{
  if (!t.announced) return unannounced_colour;
  if (t.part == role::cpu_bound) return cpu_shades[static_cast<size_t>(t.id) % cpu_shades.size()];
  return role_colour[static_cast<size_t>(t.part)];
}

struct scale {
  uint64_t origin;
  uint64_t span; // never 0
  double x(uint64_t ns) const { return left_margin + (double)(ns - origin) * plot_width / (double)span; }
};

double row_top(size_t i) { return rows_top + (double)i * (row_height + row_gap); }

void write_holding(std::ostream &out, const domain_timeline &d, const holding &h, const scale &s, double y)
{
  const thread_info &t = d.threads[h.thread];
  double x = s.x(h.start_ns), w = std::max(s.x(h.end_ns) - x, min_holding_width);
  out << "<rect class=\"holding\" x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\"" << num(w)
      << "\" height=\"" << num(row_height) << "\" fill=\"" << colour_of(t) << "\"><title>"
      << thread_name(t) << " (" << (t.announced ? role_name(t.part) : "unannounced") << "): "
      << num((double)(h.start_ns - s.origin) / ns_per_ms) << " ms for "
      << num((double)(h.end_ns - h.start_ns) / ns_per_ms) << " ms, ended by " << cause_name(h.cause)
      << "</title></rect>\n";
}

void write_row(std::ostream &out, const domain_timeline &d, size_t i, const scale &s)
{
  double y = row_top(i);
  out << "<g id=\"domain-" << d.domain << "\">\n";
  out << "<text x=\"" << num(text_left) << "\" y=\"" << num(y + row_height * row_label_baseline) << "\">domain "
      << d.domain << "</text>\n";
  out << "<rect class=\"row\" x=\"" << num(left_margin) << "\" y=\"" << num(y) << "\" width=\""
      << num(plot_width) << "\" height=\"" << num(row_height) << "\" fill=\"#f2f2f2\"/>\n";
  for (const holding &h : d.holdings) write_holding(out, d, h, s, y);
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

void write_axis(std::ostream &out, const scale &s, double y)
{
  double span_ms = (double)s.span / ns_per_ms, step = axis_step_ms(span_ms);
  out << "<g id=\"axis\" stroke=\"#000\">\n";
  out << "<line x1=\"" << num(left_margin) << "\" y1=\"" << num(y) << "\" x2=\""
      << num(left_margin + plot_width) << "\" y2=\"" << num(y) << "\"/>\n";
  for (int k = 0; k * step <= span_ms; k++) {
    double x = left_margin + k * step * plot_width / span_ms;
    out << "<line x1=\"" << num(x) << "\" y1=\"" << num(y) << "\" x2=\"" << num(x) << "\" y2=\""
        << num(y + tick_length) << "\"/>\n";
    out << "<text x=\"" << num(x) << "\" y=\"" << num(y + axis_label_drop) << "\" stroke=\"none\" text-anchor=\"middle\">"
        << num(k * step / ms_per_s) << " s</text>\n";
  }
  out << "</g>\n";
}

void write_legend(std::ostream &out, double y)
{
  out << "<g id=\"legend\">\n";
  for (int r = 0; r < role_count; r++) {
    double x = left_margin + r * legend_step;
    out << "<rect class=\"legend\" x=\"" << num(x) << "\" y=\"" << num(y - legend_box) << "\" width=\""
        << num(legend_box) << "\" height=\"" << num(legend_box) << "\" fill=\"" << role_colour[r] << "\"/>\n";
    out << "<text x=\"" << num(x + legend_box + legend_text_gap) << "\" y=\"" << num(y) << "\">"
        << role_name(static_cast<role>(r)) << "</text>\n";
  }
  out << "</g>\n";
}

scale scale_of(const timeline &tl)
{
  uint64_t end = tl.origin_ns;
  for (const domain_timeline &d : tl.domains) end = std::max(end, d.last_ns);
  return {tl.origin_ns, std::max<uint64_t>(end - tl.origin_ns, 1)};
}

} // namespace

void write_svg(std::ostream &out, const timeline &tl)
{
  scale s = scale_of(tl);
  double axis_y = row_top(tl.domains.size()) - row_gap + axis_gap;
  double legend_y = axis_y + legend_gap;
  double height = legend_y + bottom_margin;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(picture_width) << "\" height=\""
      << num(height) << "\" viewBox=\"0 0 " << num(picture_width) << " " << num(height)
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out << "<title>Master-lock holdings by domain</title>\n";
  out << "<rect x=\"0\" y=\"0\" width=\"" << num(picture_width) << "\" height=\"" << num(height)
      << "\" fill=\"#ffffff\"/>\n";
  out << "<text x=\"" << num(text_left) << "\" y=\"" << num(title_baseline)
      << "\" font-size=\"14\">Master-lock holdings by domain: a box per holding, coloured by the holder's "
         "role</text>\n";
  for (size_t i = 0; i < tl.domains.size(); i++) write_row(out, tl.domains[i], i, s);
  write_axis(out, s, axis_y);
  write_legend(out, legend_y);
  out << "</svg>\n";
}

} // namespace zarn_demo
