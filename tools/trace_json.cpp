// SPDX-License-Identifier: MIT
#include <string>

#include "escape.h"
#include "writers.h"

namespace zarn_demo {
namespace {

constexpr uint64_t ns_per_us = 1000;

// A pid or tid of 0 is the idle task in traces of a whole system, which
// some viewers treat apart: every id is moved up by one, and the names
// carry the real ones.
int pid_of(const domain_timeline &d) { return d.domain + 1; }
intnat tid_of(const thread_info &t) { return t.id + 1; }

// Microseconds with three decimals, exact: a slice's ts + dur is then its
// end exactly, and never overlaps the next one's ts.
std::string micros(uint64_t ns)
{
  std::string frac = std::to_string(ns % ns_per_us);
  return std::to_string(ns / ns_per_us) + "." + std::string(3 - frac.size(), '0') + frac;
}

class trace_writer {
 public:
  trace_writer(std::ostream &out, uint64_t origin) : out_(out), origin_(origin) {}

  void metadata(const char *name, int pid, intnat tid, const char *key, const std::string &value_json)
  {
    begin(name, "M", pid, tid);
    out_ << ",\"args\":{" << json_string(key) << ":" << value_json << "}}";
  }
  void slice(const char *name, const char *category, int pid, intnat tid, uint64_t start, uint64_t end, const char *arg,
             const char *arg_value)
  {
    begin(name, "X", pid, tid);
    out_ << ",\"cat\":" << json_string(category) << ",\"ts\":" << micros(start - origin_)
         << ",\"dur\":" << micros(end - start);
    if (arg != nullptr) out_ << ",\"args\":{" << json_string(arg) << ":" << json_string(arg_value) << "}";
    out_ << "}";
  }
  // On the thread's track, or on the domain's when no thread is named.
  void instant(const char *name, const char *category, int pid, intnat tid, bool on_thread, uint64_t t)
  {
    begin(name, "i", pid, tid);
    out_ << ",\"cat\":" << json_string(category) << ",\"s\":" << json_string(on_thread ? "t" : "p")
         << ",\"ts\":" << micros(t - origin_) << "}";
  }

 private:
  void begin(const char *name, const char *phase, int pid, intnat tid)
  {
    out_ << (first_ ? "\n" : ",\n") << "{\"name\":" << json_string(name) << ",\"ph\":" << json_string(phase)
         << ",\"pid\":" << pid << ",\"tid\":" << tid;
    first_ = false;
  }

  std::ostream &out_;
  uint64_t origin_;
  bool first_ = true;
};

void write_tracks(trace_writer &w, const domain_timeline &d)
{
  int pid = pid_of(d);
  w.metadata("process_name", pid, 0, "name", json_string("domain " + std::to_string(d.domain)));
  w.metadata("process_sort_index", pid, 0, "sort_index", std::to_string(d.domain));
  for (const thread_info &t : d.threads) {
    w.metadata("thread_name", pid, tid_of(t), "name", json_string(thread_name(t) + " (" + role_text(t) + ")"));
    w.metadata("thread_sort_index", pid, tid_of(t), "sort_index", std::to_string(t.id));
  }
}

void write_slices(trace_writer &w, const domain_timeline &d)
{
  int pid = pid_of(d);
  for (const holding &h : d.holdings)
    w.slice("holding", "master lock", pid, tid_of(d.threads[h.thread]), h.start_ns, h.end_ns, "ended by",
            cause_name(h.cause));
  for (const lock_wait &x : d.waits)
    w.slice("waiting", "master lock", pid, tid_of(d.threads[x.thread]), x.start_ns, x.end_ns, "after",
            wait_cause_name(x.after));
  for (const blocking_section &b : d.blocking)
    w.slice("blocking section", "blocking", pid, tid_of(d.threads[b.thread]), b.start_ns, b.end_ns, nullptr, nullptr);
  for (const tick_mark &m : d.ticks)
    w.instant("interrupt hook", "tick", pid, m.thread ? tid_of(d.threads[*m.thread]) : 0, m.thread.has_value(),
              m.time_ns);
  for (const stall_mark &m : d.stalls)
    w.instant("stall reported", "stall", pid, tid_of(d.threads[m.thread]), true, m.time_ns);
}

} // namespace

void write_chrome_trace(std::ostream &out, const timeline &tl)
{
  out << "{\"displayTimeUnit\":" << json_string("ms") << ",\"traceEvents\":[";
  trace_writer w(out, tl.origin_ns);
  for (const domain_timeline &d : tl.domains) {
    write_tracks(w, d);
    write_slices(w, d);
  }
  out << "\n]}\n";
}

} // namespace zarn_demo
