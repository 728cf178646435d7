#include <string>

#include "writers.h"

namespace zarn_demo {
namespace {

constexpr int trace_pid = 1;
constexpr uint64_t ns_per_us = 1000;

int track_of(const domain_timeline &d) { return d.domain + 1; }

// Microseconds with three decimals, exact: a holding's ts + dur is then its
// end exactly, and never overlaps the next one's ts.
std::string micros(uint64_t ns)
{
  std::string frac = std::to_string(ns % ns_per_us);
  return std::to_string(ns / ns_per_us) + "." + std::string(3 - frac.size(), '0') + frac;
}

std::string where(const domain_timeline &d)
{
  return "\"pid\":" + std::to_string(trace_pid) + ",\"tid\":" + std::to_string(track_of(d));
}

void write_track_names(std::ostream &out, const domain_timeline &d)
{
  out << ",\n{\"name\":\"thread_name\",\"ph\":\"M\"," << where(d) << ",\"args\":{\"name\":\"domain "
      << d.domain << "\"}}";
  out << ",\n{\"name\":\"thread_sort_index\",\"ph\":\"M\"," << where(d) << ",\"args\":{\"sort_index\":"
      << d.domain << "}}";
}

void write_holdings(std::ostream &out, const domain_timeline &d, uint64_t origin)
{
  for (const holding &h : d.holdings) {
    const thread_info &t = d.threads[h.thread];
    out << ",\n{\"name\":\"" << thread_name(t) << "\",\"cat\":\"master lock\",\"ph\":\"X\",\"ts\":"
        << micros(h.start_ns - origin) << ",\"dur\":" << micros(h.end_ns - h.start_ns) << ","
        << where(d) << ",\"args\":{\"role\":\"" << (t.announced ? role_name(t.part) : "unannounced")
        << "\",\"ended by\":\"" << cause_name(h.cause) << "\"}}";
  }
}

void write_hooks(std::ostream &out, const domain_timeline &d, uint64_t origin)
{
  for (uint64_t t : d.interrupt_hooks)
    out << ",\n{\"name\":\"interrupt hook\",\"cat\":\"tick\",\"ph\":\"i\",\"s\":\"t\",\"ts\":"
        << micros(t - origin) << "," << where(d) << "}";
}

} // namespace

void write_chrome_trace(std::ostream &out, const timeline &tl)
{
  out << "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
  out << "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" << trace_pid
      << ",\"tid\":0,\"args\":{\"name\":\"zarn_demo\"}}";
  for (const domain_timeline &d : tl.domains) {
    write_track_names(out, d);
    write_holdings(out, d, tl.origin_ns);
    write_hooks(out, d, tl.origin_ns);
  }
  out << "\n]}\n";
}

} // namespace zarn_demo
