// SPDX-License-Identifier: MIT
#include "report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "escape.h"
#include "zarn/threads_version.h"

namespace zarn_demo {
namespace {

// Turns a recorded timeline, the counts kept per domain and the library's own lock statistics into
// one run_summary, then writes that summary as text tables or as JSON. summarize is the entry: for
// each domain it calls summary_of, which groups threads into rows, works out the waits and
// converts the library's histograms. The text and JSON writers take their figures from the
// finished summary, so both show the results of the same computation. Times stay whole nanoseconds
// in the summary and become milliseconds or seconds only where text is formatted.
constexpr double ns_per_ms = 1e6;
constexpr double ns_per_s = 1e9;

// The result holds at most 255 characters: vsnprintf cuts anything longer, a final newline
// included, so longer text has to be streamed in pieces. The attribute has the compiler check the
// arguments against the format, which matters because a mismatch in a variadic call is undefined
// behaviour.
__attribute__((format(printf, 1, 2))) std::string strf(const char *fmt, ...)
{
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

const char *role_text(const table_row &r) { return r.announced ? role_name(r.part) : "unannounced"; }

// The ids of a merged row are its lowest and highest, not a full list: threads 7, 9 and 12 give
// "7..12", although 8, 10 and 11 may belong to other rows. An unannounced thread gets "?", the
// counterpart of the null that json_id writes.
std::string who_of(const table_row &r)
{
  if (!r.announced) return "?";
  if (r.first_id == r.last_id) return std::to_string(r.first_id);
  return std::to_string(r.first_id) + ".." + std::to_string(r.last_id);
}

// The short-lived row carries its number of threads, since the id range from who_of does not tell
// how many were merged.
std::string part_of(const table_row &r)
{
  if (r.announced && r.part == role::short_lived) return strf("short-lived (%d)", r.threads);
  return role_text(r);
}

// Counts and times add up, but the longest wait is a maximum: threads whose longest waits are 3 ms
// and 5 ms give a row with 5 ms, not 8.
void add_to(table_row &row, const thread_info &t)
{
  row.holdings += t.holdings;
  row.held_ns += t.held_ns;
  row.waits += t.waits;
  row.waited_ns += t.waited_ns;
  row.longest_wait_ns = std::max(row.longest_wait_ns, t.longest_wait_ns);
}

// A line per group of thread_groups: the short-lived threads on one.
std::vector<table_row> rows_of(const domain_timeline &d)
{
  std::vector<table_row> rows;
  for (const std::vector<size_t> &group : thread_groups(d)) {
    // A group must have at least one member. Its first one supplies the announced flag and the
    // role for the whole row.
    const thread_info &first = d.threads[group[0]];
    // The ids start from a real member, because a start of 0 would win every min below. The thread
    // count starts at 0, since the loop visits the first member too.
    table_row row{first.announced, first.part, 0, first.id, first.id};
    for (size_t i : group) {
      const thread_info &t = d.threads[i];
      row.first_id = std::min(row.first_id, t.id);
      row.last_id = std::max(row.last_id, t.id);
      row.threads++;
      add_to(row, t);
    }
    rows.push_back(row);
  }
  return rows;
}

// Either pointer may be null, which means that nothing was gathered for this domain; counted and
// library_error record that, so that the writers can tell "not known" from zero.
domain_summary summary_of(const domain_timeline &d, const domain_counts *counts, const library_read *library)
{
  domain_summary s{};
  s.domain = d.domain;
  s.threads = d.threads.size();
  s.holdings = d.holdings.size();
  s.span_ns = d.last_ns - d.first_ns;
  s.rows = rows_of(d);
  // The time without a holder is what the rows leave of the span: with a span of 1000 ns and rows
  // of 600 and 300, it is 100. This holds only while the holdings lie within the span and do not
  // overlap, as for a lock with one holder at a time.
  uint64_t held = 0;
  for (const table_row &r : s.rows) held += r.held_ns;
  s.nobody_ns = s.span_ns - held;
  s.switches = d.switches;
  s.counted = counts != nullptr;
  s.ticks_requested = counts != nullptr ? counts->ticks_requested : 0;
  s.polls = counts != nullptr ? counts->polls : 0;
  s.interrupt_hooks = d.ticks.size();
  s.waits = wait_figures_of(d);
  // Stall times are given from the domain's first event, the origin of the span as well, so the
  // reports can print them as seconds into the recording.
  for (const stall_mark &m : d.stalls) {
    const thread_info &t = d.threads[m.thread];
    s.stalls.push_back({thread_name(t), role_text(t), m.time_ns - d.first_ns, m.held_ns, m.waiting});
  }
  s.out_of_place = d.out_of_place;
  // Three states share this field: -1 when nothing was read, 0 when the read succeeded, and a
  // positive errno value when it failed. The figures in library are filled in only for 0, so a
  // reader has to test the error first.
  s.library_error = library == nullptr ? -1 : library->error;
  if (s.library_error == 0) s.library = library_figures_of(library->stats);
  return s;
}

std::string percent(uint64_t part, uint64_t whole)
{
  // An empty span gives "-" instead of a division by zero. The product is taken in floating point,
  // so a long time in nanoseconds cannot overflow when multiplied by 100.
  return whole == 0 ? std::string("-") : strf("%.1f%%", 100.0 * (double)part / (double)whole);
}

// Rounds to hundredths of a millisecond, so a wait shorter than 5000 ns prints as 0.00; the JSON
// keeps the exact nanoseconds.
std::string millis(uint64_t ns) { return strf("%.2f", (double)ns / ns_per_ms); }

void print_rows(std::ostream &out, const domain_summary &d)
{
  // The widths here have to match those of the two row formats below, or the columns drift apart.
  out << strf("  %8s  %-18s %8s %10s %7s %12s %18s\n", "thread", "role", "holdings", "held (ms)", "share",
              "waited (ms)", "longest wait (ms)");
  for (const table_row &r : d.rows) {
    // A dash sets a thread that never waited apart from one whose waits round to 0.00.
    std::string waited = r.waits > 0 ? millis(r.waited_ns) : "-";
    std::string longest = r.waits > 0 ? millis(r.longest_wait_ns) : "-";
    out << strf("  %8s  %-18s %8d %10.2f %7s %12s %18s\n", who_of(r).c_str(), part_of(r).c_str(), r.holdings,
                (double)r.held_ns / ns_per_ms, percent(r.held_ns, d.span_ns).c_str(), waited.c_str(), longest.c_str());
  }
  // The empty string fills the holdings column to keep the later ones aligned. The row ends at the
  // share, because nobody cannot wait. Its share and those of the rows above add up to 100%, apart
  // from rounding.
  out << strf("  %8s  %-18s %8s %10.2f %7s\n", "-", "nobody", "", (double)d.nobody_ns / ns_per_ms,
              percent(d.nobody_ns, d.span_ns).c_str());
}

void print_switches(std::ostream &out, const domain_summary &d)
{
  std::string parts;
  // The first switch_cause_count values of end_cause are listed even at zero, so this part of the
  // line looks the same for every domain.
  for (int c = 0; c < switch_cause_count; c++)
    parts += strf("%s%s %d", c == 0 ? "" : ", ", cause_name(static_cast<end_cause>(c)), d.switches[c]);
  // These three causes appear only when they occurred. The total counts them too, so the numbers
  // in the brackets still add up to it.
  for (end_cause c : {end_cause::prompt_yield, end_cause::other_cause, end_cause::unexplained})
    if (int n = d.switches[static_cast<int>(c)]; n > 0) parts += strf(", %s %d", cause_name(c), n);
  out << strf("  switches: %d (%s)\n", switch_total(d), parts.c_str());
}

// Sums the whole array, not just the causes in handoff_causes_shown, so a handoff counted under a
// cause that is not listed still enters the total.
uint64_t handoff_total(const library_figures &l)
{
  uint64_t n = 0;
  for (uint64_t h : l.handoffs) n += h;
  return n;
}

void print_library(std::ostream &out, const domain_summary &d)
{
  // A domain whose figures were not read gets no section at all, while a failed read gets a line
  // with the system's reason.
  if (d.library_error < 0) return;
  if (d.library_error > 0) {
    out << strf("  the library's figures: none (%s)\n", strerror(d.library_error));
    return;
  }
  const library_figures &l = d.library;
  out << "  the library's figures (zarn/thread_stats.h):\n";
  out << strf("    holdings %llu; held with others waiting %s ms (%s); stall reports %llu\n",
              (unsigned long long)l.holdings, millis(l.contended_ns).c_str(),
              percent(l.contended_ns, d.span_ns).c_str(), (unsigned long long)l.stall_reports);
  // As the switches: prompt-return yields where there are any.
  std::string parts;
  // The separator depends on whether parts is still empty, not on the position of the cause, so
  // leaving out the prompt cause never produces a stray comma, wherever it stands in the order.
  for (int c : handoff_causes_shown)
    if (c != ZARN_SUSPENDED_PROMPT || l.handoffs[c] > 0)
      parts += strf("%s%s %llu", parts.empty() ? "" : ", ", handoff_cause_name(c), (unsigned long long)l.handoffs[c]);
  out << strf("    handoffs: %llu (%s)\n", (unsigned long long)handoff_total(l), parts.c_str());
  out << strf("    %-20s %8s %12s %13s %13s %13s\n", "waits for the lock", "count", "total (ms)", "longest (ms)",
              "median (ms)", "99th pct (ms)");
  for (int k = 0; k < ZARN_LOCK_WAIT_KINDS; k++) {
    const library_wait_figures &w = l.waits[k];
    // The histogram yields only an upper bound for a percentile, hence the "<=". The total and the
    // longest wait are exact and go without it.
    auto at_most = [&](uint64_t ns) { return w.count > 0 ? "<= " + millis(ns) : std::string("-"); };
    // The strings made by millis and at_most live until the end of this whole statement, after
    // strf has copied their characters. Keeping one of these c_str() pointers in a variable for a
    // later statement would leave it dangling.
    out << strf("    %-20s %8llu %12s %13s %13s %13s\n", wait_kind_name(k), (unsigned long long)w.count,
                w.count > 0 ? millis(w.total_ns).c_str() : "-", w.count > 0 ? millis(w.longest_ns).c_str() : "-",
                at_most(w.median_at_most_ns).c_str(), at_most(w.p99_at_most_ns).c_str());
  }
}

void print_domain(std::ostream &out, const domain_summary &d)
{
  out << strf("Domain %d: %zu threads, %zu holdings in %.3f s\n", d.domain, d.threads, d.holdings,
              (double)d.span_ns / ns_per_s);
  print_rows(out, d);
  print_switches(out, d);
  // Without counts the line is left out, since the zeros stored in the summary would read as
  // measurements.
  if (d.counted)
    out << strf("  ticks: %llu requested by the tick thread, %zu interrupt-hook calls on a running thread\n",
                (unsigned long long)d.ticks_requested, d.interrupt_hooks);
  const wait_figures &w = d.waits;
  // With no waits there is no median and no longest waiter to name, so both lines are dropped
  // together.
  if (w.count > 0)
    out << strf("  waits for the lock: %zu, median %s ms, 99th percentile %s ms\n"
                "  longest wait for the lock: %s ms, by %s (%s)\n",
                w.count, millis(w.median_ns).c_str(), millis(w.p99_ns).c_str(), millis(w.longest_ns).c_str(),
                w.longest_by.c_str(), w.longest_role.c_str());
  if (d.counted)
    out << strf("  polls: %llu polling points passed by busy threads\n", (unsigned long long)d.polls);
  for (const stall_line &x : d.stalls)
    out << strf("  stall reported at %.3f s: %s (%s) had held the lock %s ms without polling, %llu waiting\n",
                (double)x.at_ns / ns_per_s, x.by.c_str(), x.role.c_str(), millis(x.held_ns).c_str(),
                (unsigned long long)x.waiting);
  if (d.out_of_place > 0)
    out << strf("  warning: %d events out of place: not one holder of the lock at a time\n", d.out_of_place);
  print_library(out, d);
}

// Success is tested first, because a status of 0 is what the child's thread having been created
// and joined is read from. WEXITSTATUS and WTERMSIG have a meaning only after their own test has
// passed, which fixes the order of the checks. A status that is neither an exit nor a signal is
// shown raw in hexadecimal.
std::string fork_outcome(const fork_result &f)
{
  int s = f.wait_status;
  if (fork_succeeded(f))
    return strf("the child (pid %ld) created and joined a thread, then exited with status 0", f.pid);
  if (WIFEXITED(s)) return strf("the child (pid %ld) exited with status %d", f.pid, WEXITSTATUS(s));
  if (WIFSIGNALED(s)) return strf("the child (pid %ld) was killed by signal %d", f.pid, WTERMSIG(s));
  return strf("the child (pid %ld) ended with wait status %#x", f.pid, s);
}

// ---- JSON ----

// A share of the recorded time, from 0 to 1; null when there was none.
std::string json_share(uint64_t part, uint64_t whole)
{
  // A division by zero would print nan or inf, and JSON has no notation for either.
  return whole == 0 ? std::string("null") : strf("%.6f", (double)part / (double)whole);
}

std::string json_id(const table_row &r, intnat id) { return r.announced ? std::to_string(id) : "null"; }

// Times are written as exact nanoseconds, unlike in the table. With no waits, waited_ns stays 0,
// as the sum of nothing, but the longest wait is null, as there is none to name.
void write_json_row(std::ostream &out, const table_row &r, const domain_summary &d)
{
  out << "{\"role\":" << json_string(role_text(r)) << ",\"threads\":" << r.threads
      << ",\"first_id\":" << json_id(r, r.first_id) << ",\"last_id\":" << json_id(r, r.last_id)
      << ",\"holdings\":" << r.holdings << ",\"held_ns\":" << r.held_ns
      << ",\"share\":" << json_share(r.held_ns, d.span_ns) << ",\"waits\":" << r.waits
      << ",\"waited_ns\":" << r.waited_ns
      << ",\"longest_wait_ns\":" << (r.waits > 0 ? std::to_string(r.longest_wait_ns) : "null") << "}";
}

void write_json_switches(std::ostream &out, const domain_summary &d)
{
  out << "{\"total\":" << switch_total(d);
  for (int c = 0; c < switch_cause_count; c++)
    out << "," << json_string(cause_name(static_cast<end_cause>(c))) << ":" << d.switches[c];
  // Unlike the text line, zeros are written here too, so a program that reads the summary finds
  // the same keys for every domain.
  for (end_cause c : {end_cause::prompt_yield, end_cause::other_cause, end_cause::unexplained})
    out << "," << json_string(cause_name(c)) << ":" << d.switches[static_cast<int>(c)];
  out << "}";
}

void write_json_waits(std::ostream &out, const wait_figures &w)
{
  out << "{\"count\":" << w.count << ",\"total_ns\":" << w.total_ns;
  // The closing braces differ between the branches: the first ends both the nested "longest"
  // object and the waits object, the second only the latter. The keys are the same either way.
  if (w.count > 0)
    out << ",\"median_ns\":" << w.median_ns << ",\"p99_ns\":" << w.p99_ns << ",\"longest\":{\"ns\":" << w.longest_ns
        << ",\"by\":" << json_string(w.longest_by) << ",\"role\":" << json_string(w.longest_role) << "}}";
  else
    out << ",\"median_ns\":null,\"p99_ns\":null,\"longest\":null}";
}

std::string json_or_null(bool known, uint64_t n) { return known ? std::to_string(n) : "null"; }

// The buckets are written in full even when there were no waits. With them a reader can work out
// percentiles other than the two given, in the way histogram_percentile_ns does.
void write_json_library_waits(std::ostream &out, const library_wait_figures &w)
{
  bool any = w.count > 0;
  out << "{\"count\":" << w.count << ",\"total_ns\":" << w.total_ns
      << ",\"longest_ns\":" << json_or_null(any, w.longest_ns)
      << ",\"median_at_most_ns\":" << json_or_null(any, w.median_at_most_ns)
      << ",\"p99_at_most_ns\":" << json_or_null(any, w.p99_at_most_ns) << ",\"buckets\":[";
  for (size_t i = 0; i < w.buckets.size(); i++) out << (i == 0 ? "" : ",") << w.buckets[i];
  out << "]}";
}

void write_json_library(std::ostream &out, const domain_summary &d)
{
  // The "library" key has three forms: null when nothing was read, an object with only "error"
  // when the read failed, and otherwise the figures. A consumer has to look for "error" before it
  // expects holdings.
  if (d.library_error != 0) {
    out << (d.library_error < 0 ? std::string("null") : "{\"error\":" + json_string(strerror(d.library_error)) + "}");
    return;
  }
  const library_figures &l = d.library;
  out << "{\"holdings\":" << l.holdings << ",\"contended_ns\":" << l.contended_ns
      << ",\"contended_share\":" << json_share(l.contended_ns, d.span_ns) << ",\"stall_reports\":" << l.stall_reports
      << ",\n    \"handoffs\":{\"total\":" << handoff_total(l);
  for (int c : handoff_causes_shown) out << "," << json_string(handoff_cause_name(c)) << ":" << l.handoffs[c];
  out << "},\n    \"waits\":{";
  for (int k = 0; k < ZARN_LOCK_WAIT_KINDS; k++) {
    out << (k == 0 ? "\n     " : ",\n     ") << json_string(wait_kind_name(k)) << ":";
    write_json_library_waits(out, l.waits[k]);
  }
  out << "}}";
}

void write_json_domain(std::ostream &out, const domain_summary &d)
{
  out << "{\"domain\":" << d.domain << ",\"threads\":" << d.threads << ",\"holdings\":" << d.holdings
      << ",\"recorded_ns\":" << d.span_ns << ",\n   \"rows\":[";
  for (size_t i = 0; i < d.rows.size(); i++) {
    out << (i == 0 ? "\n    " : ",\n    ");
    write_json_row(out, d.rows[i], d);
  }
  out << "],\n   \"nobody\":{\"held_ns\":" << d.nobody_ns << ",\"share\":" << json_share(d.nobody_ns, d.span_ns)
      << "},\n   \"switches\":";
  write_json_switches(out, d);
  // Counts that were not gathered become null, while a real zero stays 0. The interrupt hook calls
  // come from the timeline, so they are known in either case.
  out << ",\n   \"ticks_requested\":" << (d.counted ? std::to_string(d.ticks_requested) : "null")
      << ",\"interrupt_hook_calls\":" << d.interrupt_hooks
      << ",\"polls\":" << (d.counted ? std::to_string(d.polls) : "null") << ",\n   \"waits\":";
  write_json_waits(out, d.waits);
  out << ",\n   \"stalls\":[";
  for (size_t i = 0; i < d.stalls.size(); i++) {
    const stall_line &x = d.stalls[i];
    out << (i == 0 ? "" : ",") << "{\"by\":" << json_string(x.by) << ",\"role\":" << json_string(x.role)
        << ",\"at_ns\":" << x.at_ns << ",\"held_ns\":" << x.held_ns << ",\"waiting\":" << x.waiting << "}";
  }
  out << "],\"out_of_place\":" << d.out_of_place << ",\n   \"library\":";
  write_json_library(out, d);
  out << "}";
}

// At most one of exit_status and signal is a number, because a process either exits or is killed
// by a signal. The outcome repeats the sentence of the text report.
void write_json_fork(std::ostream &out, const fork_result &f)
{
  int s = f.wait_status;
  out << "{\"pid\":" << f.pid << ",\"succeeded\":" << (fork_succeeded(f) ? "true" : "false")
      << ",\"exit_status\":" << (WIFEXITED(s) ? std::to_string(WEXITSTATUS(s)) : "null")
      << ",\"signal\":" << (WIFSIGNALED(s) ? std::to_string(WTERMSIG(s)) : "null")
      << ",\"outcome\":" << json_string(fork_outcome(f)) << "}";
}

// Nearest rank: the k-th smallest, where k is the share of n rounded up.
uint64_t nearest_rank(const std::vector<uint64_t> &sorted, unsigned percent)
{
  // The values must be sorted in ascending order and not be empty. Adding 99 before dividing
  // rounds up in whole numbers: for 10 values, the median is (500 + 99) / 100 = 5, the fifth
  // smallest, and the 99th percentile is (990 + 99) / 100 = 10, the largest. The max keeps a
  // percentage of 0 from indexing before the first value.
  size_t k = (sorted.size() * percent + 99) / 100;
  return sorted[std::max<size_t>(k, 1) - 1];
}

} // namespace

// The exit status counts only after a normal exit, so WIFEXITED has to come first: a child killed
// by a signal is a failure whatever WEXITSTATUS would yield.
bool fork_succeeded(const fork_result &f) { return WIFEXITED(f.wait_status) && WEXITSTATUS(f.wait_status) == 0; }

wait_figures wait_figures_of(const domain_timeline &d)
{
  wait_figures w;
  std::vector<uint64_t> lengths;
  // The longest wait is tracked apart from the lengths, because sorting those loses which thread
  // each belongs to. The pointer leads into d.waits, which nothing changes here.
  const lock_wait *longest = nullptr;
  for (const lock_wait &x : d.waits) {
    uint64_t n = x.end_ns - x.start_ns;
    lengths.push_back(n);
    w.total_ns += n;
    // The strict comparison keeps the first of several equally long waits in the order of d.waits.
    if (longest == nullptr || n > longest->end_ns - longest->start_ns) longest = &x;
  }
  w.count = lengths.size();
  // Everything below needs at least one wait: nearest_rank and back() read an element, and longest
  // is still null without one.
  if (w.count == 0) return w;
  std::sort(lengths.begin(), lengths.end());
  w.median_ns = nearest_rank(lengths, 50);
  w.p99_ns = nearest_rank(lengths, 99);
  w.longest_ns = lengths.back();
  const thread_info &t = d.threads[longest->thread];
  w.longest_by = thread_name(t);
  w.longest_role = role_text(t);
  return w;
}

// An upper bound for a percentile, found by adding up buckets until they cover its rank. For 10
// waits with 3 in bucket 9 and 7 in bucket 10, the median has rank 5; below goes from 3 to 10 at i
// = 10, whose largest value is (2 << 10) - 1 = 2047 ns. If the longest wait was 1500 ns, that is
// the tighter bound and is returned.
uint64_t histogram_percentile_ns(const zarn_lock_waits &w, unsigned percent)
{
  if (w.count == 0) return 0;
  uint64_t rank = std::max<uint64_t>((w.count * percent + 99) / 100, 1), below = 0;
  // The loop stops short of the last bucket, for which no power of two is used as a limit: a rank
  // that falls there is bounded by the longest wait alone.
  for (int i = 0; i < ZARN_LOCK_WAIT_BUCKETS - 1; i++) {
    below += w.buckets[i];
    // The cast comes before the shift so that the higher buckets, whose limits do not fit in 32
    // bits, are computed correctly.
    if (below >= rank) return std::min(((uint64_t)2 << i) - 1, w.longest_ns);
  }
  return w.longest_ns;
}

// Copies the library's C structure into the summary's own type and replaces each histogram by its
// bounds as well as keeping it. std::copy checks no lengths, so the destination arrays have to be
// at least as long as the library's.
library_figures library_figures_of(const zarn_domain_lock_stats &s)
{
  library_figures l;
  l.holdings = s.holdings;
  for (int k = 0; k < ZARN_LOCK_WAIT_KINDS; k++) {
    const zarn_lock_waits &from = s.waits[k];
    library_wait_figures &w = l.waits[k];
    w.count = from.count;
    w.total_ns = from.total_ns;
    w.longest_ns = from.longest_ns;
    w.median_at_most_ns = histogram_percentile_ns(from, 50);
    w.p99_at_most_ns = histogram_percentile_ns(from, 99);
    std::copy(std::begin(from.buckets), std::end(from.buckets), w.buckets.begin());
  }
  std::copy(std::begin(s.handoffs), std::end(s.handoffs), l.handoffs.begin());
  l.contended_ns = s.contended_ns;
  l.stall_reports = s.stall_reports;
  return l;
}

// These names are also keys in the JSON summary, so a changed word changes its format. A kind
// without a case gives "?", and two such kinds would write the same key twice; a new kind in the
// library needs its own case here.
const char *wait_kind_name(int kind)
{
  switch (kind) {
  case ZARN_LOCK_WAIT_RETURN: return "return";
  case ZARN_LOCK_WAIT_YIELD: return "yield";
  case ZARN_LOCK_WAIT_START: return "start";
  case ZARN_LOCK_WAIT_REGISTER: return "registration";
  }
  return "?";
}

// Maps the library's causes to the names used for the timeline's switches, so that the two lists
// can be compared word for word. A cause without a case falls under "other cause".
const char *handoff_cause_name(int cause)
{
  switch (cause) {
  case ZARN_SUSPENDED_BLOCKING_SECTION: return cause_name(end_cause::blocking);
  case ZARN_SUSPENDED_TICK: return cause_name(end_cause::tick_yield);
  case ZARN_SUSPENDED_YIELD: return cause_name(end_cause::explicit_yield);
  case ZARN_SUSPENDED_END: return cause_name(end_cause::thread_exit);
  case ZARN_SUSPENDED_PROMPT: return cause_name(end_cause::prompt_yield);
  }
  return cause_name(end_cause::other_cause);
}

run_summary summarize(const timeline &tl, const std::vector<domain_counts> &counts, const fork_result &f,
                      const library_settings &settings, const std::vector<library_read> &library)
{
  run_summary s;
  s.settings = settings;
  s.lost_events = tl.lost_events;
  for (const domain_timeline &d : tl.domains) {
    // Counts and library figures are matched by domain number, not by position, so the vectors may
    // be in a different order or lack a domain. A missing entry becomes a null pointer for
    // summary_of.
    auto c = std::find_if(counts.begin(), counts.end(), [&](const domain_counts &x) { return x.domain == d.domain; });
    auto l = std::find_if(library.begin(), library.end(), [&](const library_read &x) { return x.domain == d.domain; });
    s.domains.push_back(summary_of(d, c == counts.end() ? nullptr : &*c, l == library.end() ? nullptr : &*l));
  }
  s.fork = f;
  return s;
}

// Adds the three causes named here to the first switch_cause_count ones. Those three must stay
// outside that range in end_cause, or they would be counted twice.
int switch_total(const domain_summary &d)
{
  int total = d.switches[static_cast<int>(end_cause::prompt_yield)] +
              d.switches[static_cast<int>(end_cause::other_cause)] + d.switches[static_cast<int>(end_cause::unexplained)];
  for (int c = 0; c < switch_cause_count; c++) total += d.switches[c];
  return total;
}

// The tick interval comes from the settings and not from the options, where 0 only means that none
// was given.
void print_heading(std::ostream &out, const demo_options &o, const library_settings &settings)
{
  out << strf("zarn_demo: %d domain%s, %d CPU-bound thread%s each, %g s, seed %llu; tick %d ms, prompt return %s\n",
              o.domains, o.domains == 1 ? "" : "s", o.threads, o.threads == 1 ? "" : "s", o.seconds,
              (unsigned long long)o.seed, settings.tick_ms, settings.prompt_return ? "on" : "off");
}

void print_report(std::ostream &out, const run_summary &s)
{
  for (const domain_summary &d : s.domains) {
    out << "\n";
    print_domain(out, d);
  }
  // Lost events affect every figure taken from the timeline, so the warning follows the tables of
  // all domains rather than standing in one of them.
  if (s.lost_events > 0)
    out << strf("\nwarning: %llu events could not be recorded: the timeline is cut short\n",
                (unsigned long long)s.lost_events);
  out << "\nfork: " << fork_outcome(s.fork) << "\n";
}

void write_json_summary(std::ostream &out, const demo_options &o, const run_summary &s)
{
  // Writes a single JSON object and a final newline. The seconds use 17 significant digits, enough
  // to read back exactly the same double, at the price of forms such as 0.10000000000000001 for
  // 0.1. As in the heading, the tick interval and prompt return are those of the settings.
  out << "{\"program\":" << json_string("zarn_demo") << ",\"version\":" << json_string(ZARN_THREADS_VERSION_STRING)
      << ",\n \"options\":{\"domains\":" << o.domains << ",\"threads\":" << o.threads
      << ",\"seconds\":" << strf("%.17g", o.seconds) << ",\"seed\":" << o.seed << ",\"tick_ms\":" << s.settings.tick_ms
      << ",\"prompt_return\":" << (s.settings.prompt_return ? "true" : "false")
      << "},\n \"lost_events\":" << s.lost_events << ",\n \"domains\":[";
  for (size_t i = 0; i < s.domains.size(); i++) {
    out << (i == 0 ? "\n  " : ",\n  ");
    write_json_domain(out, s.domains[i]);
  }
  out << "],\n \"fork\":";
  write_json_fork(out, s.fork);
  out << "}\n";
}

// The terms explained here repeat the labels that print_rows, print_switches, print_domain and
// print_library write. Nothing in the code ties the two together, so a label or a rule changed
// there, such as the nearest rank or the "<=" bounds, has to be changed here by hand.
std::string explanation_text()
{
  return "How to read the tables\n"
         "  holdings      times the thread took its domain's master lock\n"
         "  held, share   how long it held the lock in all, and its share of the\n"
         "                domain's recorded time; \"nobody\" is the time no thread of the\n"
         "                domain held it. CPU-bound threads take the lock about equally\n"
         "                often, but their shares differ because their work does: the\n"
         "                seed gives each its own number of polling points' work\n"
         "                between explicit yields, and one that does more before it\n"
         "                yields holds the lock longer each time\n"
         "  waited        how long the thread waited for the lock in all: from each\n"
         "                time it asked for it (the library's ready event: leaving a\n"
         "                blocking section, yielding, or starting) to the time it had\n"
         "                it (resumed)\n"
         "  longest wait  the longest of those waits\n"
         "  switches      the lock passing from one thread to a different one, by how\n"
         "                the holder gave it up: \"blocking section\", it entered one;\n"
         "                \"tick-driven yield\", it yielded in the interrupt hook after a\n"
         "                tick; \"explicit yield\", its code asked to (zarn_thread_yield);\n"
         "                \"thread exit\", it ended, handing the domain to another\n"
         "                thread; and, where there are any, \"prompt-return yield\", it\n"
         "                yielded because a thread back from a blocking section asked\n"
         "                for the lock (prompt-return mode); \"other cause\", a cause\n"
         "                that this program does not know; \"unexplained\", another\n"
         "                thread took the lock with no word of the holder's\n"
         "  ticks         the tick thread's interrupt requests to the domain, and the\n"
         "                calls of the interrupt hook on the thread running Zarn code (a\n"
         "                collection's interrupts call it too)\n"
         "  waits         every wait of the domain's threads for the lock: how many,\n"
         "                their median and 99th percentile (of the nearest rank), and\n"
         "                the longest\n"
         "  polls         the polling points that busy threads passed: the places where\n"
         "                a thread running Zarn code checks whether it should let\n"
         "                another run\n"
         "  stall         a stall the library reported (--stall): when, the thread that\n"
         "                kept the lock without polling while others waited, how long\n"
         "                its holding had lasted then and how many threads waited\n"
         "The library's figures, at the end of each table, are those the library\n"
         "itself keeps for the domain's lock (zarn/thread_stats.h), read once the run\n"
         "is over; every figure above them comes from the timeline of its events.\n"
         "  holdings      every time a thread took the lock\n"
         "  held with others waiting\n"
         "                the time the lock was held while another thread waited\n"
         "  handoffs      the lock given up while others waited for it, by the causes\n"
         "                of the switches; one is no switch when the thread that gave\n"
         "                the lock up takes it back first\n"
         "  waits for the lock\n"
         "                the takings that found the lock held, or others waiting, by\n"
         "                kind: \"return\" from a blocking section, \"yield\", a new\n"
         "                thread's \"start\", a foreign thread's \"registration\" (which\n"
         "                sends no events); a taking that found the lock free is no\n"
         "                wait here, though the timeline counts it. How many, their\n"
         "                total, the longest, and the median and 99th percentile that\n"
         "                the library's histogram gives: it counts waits by powers of\n"
         "                two of nanoseconds, so each is given as a bound, \"<=\"\n";
}

} // namespace zarn_demo
