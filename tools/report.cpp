#include "report.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "zarn/threads_version.h"

namespace zarn_demo {
namespace {

constexpr double ns_per_ms = 1e6;
constexpr double ns_per_s = 1e9;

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

std::string who_of(const table_row &r)
{
  if (!r.announced) return "?";
  if (r.first_id == r.last_id) return std::to_string(r.first_id);
  return std::to_string(r.first_id) + ".." + std::to_string(r.last_id);
}

std::string part_of(const table_row &r)
{
  if (r.announced && r.part == role::short_lived) return strf("short-lived (%d)", r.threads);
  return role_text(r);
}

void add_to(table_row &row, const thread_info &t)
{
  row.holdings += t.holdings;
  row.held_ns += t.held_ns;
  row.waits += t.waits;
  row.longest_wait_ns = std::max(row.longest_wait_ns, t.longest_wait_ns);
}

// Short-lived threads come and go by the dozen: one line for them all.
std::vector<table_row> rows_of(const domain_timeline &d)
{
  std::vector<table_row> rows;
  table_row brief{true, role::short_lived, 0, 0, 0};
  for (const thread_info &t : d.threads) {
    if (!t.announced || t.part != role::short_lived) {
      rows.push_back({t.announced, t.part, 1, t.id, t.id});
      add_to(rows.back(), t);
      continue;
    }
    brief.first_id = brief.threads == 0 ? t.id : std::min(brief.first_id, t.id);
    brief.last_id = brief.threads == 0 ? t.id : std::max(brief.last_id, t.id);
    brief.threads++;
    add_to(brief, t);
  }
  if (brief.threads > 0) rows.push_back(brief);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const table_row &a, const table_row &b) { return a.first_id < b.first_id; });
  return rows;
}

domain_summary summary_of(const domain_timeline &d, const domain_counts *counts)
{
  domain_summary s{};
  s.domain = d.domain;
  s.threads = d.threads.size();
  s.holdings = d.holdings.size();
  s.span_ns = d.last_ns - d.first_ns;
  s.rows = rows_of(d);
  uint64_t held = 0;
  for (const table_row &r : s.rows) held += r.held_ns;
  s.nobody_ns = s.span_ns - held;
  s.switches = d.switches;
  s.counted = counts != nullptr;
  s.ticks_requested = counts != nullptr ? counts->ticks_requested : 0;
  s.polls = counts != nullptr ? counts->polls : 0;
  s.interrupt_hooks = d.interrupt_hooks.size();
  s.longest_wait_ns = d.longest_wait_ns;
  if (d.longest_wait_ns > 0) {
    const thread_info &t = d.threads[d.longest_wait_thread];
    s.longest_wait_by = thread_name(t);
    s.longest_wait_role = t.announced ? role_name(t.part) : "unannounced";
  }
  s.out_of_place = d.out_of_place;
  return s;
}

std::string percent(uint64_t part, uint64_t whole)
{
  return whole == 0 ? std::string("-") : strf("%.1f%%", 100.0 * (double)part / (double)whole);
}

void print_rows(std::ostream &out, const domain_summary &d)
{
  out << strf("  %8s  %-18s %8s %10s %7s %17s\n", "thread", "role", "holdings", "held (ms)", "share",
              "longest wait (ms)");
  for (const table_row &r : d.rows) {
    std::string wait = r.waits > 0 ? strf("%.2f", (double)r.longest_wait_ns / ns_per_ms) : "-";
    out << strf("  %8s  %-18s %8d %10.2f %7s %17s\n", who_of(r).c_str(), part_of(r).c_str(), r.holdings,
                (double)r.held_ns / ns_per_ms, percent(r.held_ns, d.span_ns).c_str(), wait.c_str());
  }
  out << strf("  %8s  %-18s %8s %10.2f %7s\n", "-", "nobody", "", (double)d.nobody_ns / ns_per_ms,
              percent(d.nobody_ns, d.span_ns).c_str());
}

void print_switches(std::ostream &out, const domain_summary &d)
{
  std::string parts;
  for (int c = 0; c < switch_cause_count; c++)
    parts += strf("%s%s %d", c == 0 ? "" : ", ", cause_name(static_cast<end_cause>(c)), d.switches[c]);
  int unexplained = d.switches[static_cast<int>(end_cause::unexplained)];
  if (unexplained > 0) parts += strf(", unexplained %d", unexplained);
  out << strf("  switches: %d (%s)\n", switch_total(d), parts.c_str());
}

void print_domain(std::ostream &out, const domain_summary &d)
{
  out << strf("Domain %d: %zu threads, %zu holdings in %.3f s\n", d.domain, d.threads, d.holdings,
              (double)d.span_ns / ns_per_s);
  print_rows(out, d);
  print_switches(out, d);
  if (d.counted)
    out << strf("  ticks: %llu requested by the tick thread, %zu interrupt-hook calls on a running thread\n",
                (unsigned long long)d.ticks_requested, d.interrupt_hooks);
  if (d.longest_wait_ns > 0)
    out << strf("  longest wait for the lock: %.2f ms, by %s (%s)\n", (double)d.longest_wait_ns / ns_per_ms,
                d.longest_wait_by.c_str(), d.longest_wait_role.c_str());
  if (d.counted)
    out << strf("  polls: %llu polling points passed by busy threads\n", (unsigned long long)d.polls);
  if (d.out_of_place > 0)
    out << strf("  warning: %d events out of place: not one holder of the lock at a time\n", d.out_of_place);
}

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

// Every string written is one of the program's own names or messages;
// they are escaped all the same, so that a change to them cannot break
// the document.
std::string json_string(const std::string &text)
{
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += strf("\\%c", c);
    else if (c < 0x20) out += strf("\\u%04x", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

// A share of the traced time, from 0 to 1; null when there was none.
std::string json_share(uint64_t part, uint64_t whole)
{
  return whole == 0 ? std::string("null") : strf("%.6f", (double)part / (double)whole);
}

std::string json_id(const table_row &r, intnat id) { return r.announced ? std::to_string(id) : "null"; }

void write_json_row(std::ostream &out, const table_row &r, const domain_summary &d)
{
  out << "{\"role\":" << json_string(role_text(r)) << ",\"threads\":" << r.threads
      << ",\"first_id\":" << json_id(r, r.first_id) << ",\"last_id\":" << json_id(r, r.last_id)
      << ",\"holdings\":" << r.holdings << ",\"held_ns\":" << r.held_ns
      << ",\"share\":" << json_share(r.held_ns, d.span_ns) << ",\"waits\":" << r.waits
      << ",\"longest_wait_ns\":" << (r.waits > 0 ? std::to_string(r.longest_wait_ns) : "null") << "}";
}

void write_json_switches(std::ostream &out, const domain_summary &d)
{
  out << "{\"total\":" << switch_total(d);
  for (int c = 0; c < switch_cause_count; c++)
    out << "," << json_string(cause_name(static_cast<end_cause>(c))) << ":" << d.switches[c];
  out << ",\"unexplained\":" << d.switches[static_cast<int>(end_cause::unexplained)] << "}";
}

void write_json_domain(std::ostream &out, const domain_summary &d)
{
  out << "{\"domain\":" << d.domain << ",\"threads\":" << d.threads << ",\"holdings\":" << d.holdings
      << ",\"traced_ns\":" << d.span_ns << ",\n   \"rows\":[";
  for (size_t i = 0; i < d.rows.size(); i++) {
    out << (i == 0 ? "\n    " : ",\n    ");
    write_json_row(out, d.rows[i], d);
  }
  out << "],\n   \"nobody\":{\"held_ns\":" << d.nobody_ns << ",\"share\":" << json_share(d.nobody_ns, d.span_ns)
      << "},\n   \"switches\":";
  write_json_switches(out, d);
  out << ",\n   \"ticks_requested\":" << (d.counted ? std::to_string(d.ticks_requested) : "null")
      << ",\"interrupt_hook_calls\":" << d.interrupt_hooks
      << ",\"polls\":" << (d.counted ? std::to_string(d.polls) : "null") << ",\n   \"longest_wait\":";
  if (d.longest_wait_ns > 0)
    out << "{\"ns\":" << d.longest_wait_ns << ",\"by\":" << json_string(d.longest_wait_by)
        << ",\"role\":" << json_string(d.longest_wait_role) << "}";
  else
    out << "null";
  out << ",\"out_of_place\":" << d.out_of_place << "}";
}

void write_json_fork(std::ostream &out, const fork_result &f)
{
  int s = f.wait_status;
  out << "{\"pid\":" << f.pid << ",\"succeeded\":" << (fork_succeeded(f) ? "true" : "false")
      << ",\"exit_status\":" << (WIFEXITED(s) ? std::to_string(WEXITSTATUS(s)) : "null")
      << ",\"signal\":" << (WIFSIGNALED(s) ? std::to_string(WTERMSIG(s)) : "null")
      << ",\"outcome\":" << json_string(fork_outcome(f)) << "}";
}

} // namespace

bool fork_succeeded(const fork_result &f) { return WIFEXITED(f.wait_status) && WEXITSTATUS(f.wait_status) == 0; }

run_summary summarize(const timeline &tl, const std::vector<domain_counts> &counts, const fork_result &f)
{
  run_summary s;
  for (const domain_timeline &d : tl.domains) {
    auto c = std::find_if(counts.begin(), counts.end(), [&](const domain_counts &x) { return x.domain == d.domain; });
    s.domains.push_back(summary_of(d, c == counts.end() ? nullptr : &*c));
  }
  s.fork = f;
  return s;
}

int switch_total(const domain_summary &d)
{
  int total = d.switches[static_cast<int>(end_cause::unexplained)];
  for (int c = 0; c < switch_cause_count; c++) total += d.switches[c];
  return total;
}

void print_heading(std::ostream &out, const demo_options &o)
{
  out << strf("zarn_demo: %d domain%s, %d CPU-bound thread%s each, %g s, seed %llu\n", o.domains,
              o.domains == 1 ? "" : "s", o.threads, o.threads == 1 ? "" : "s", o.seconds,
              (unsigned long long)o.seed);
}

void print_report(std::ostream &out, const run_summary &s)
{
  for (const domain_summary &d : s.domains) {
    out << "\n";
    print_domain(out, d);
  }
  out << "\nfork: " << fork_outcome(s.fork) << "\n";
}

void write_json_summary(std::ostream &out, const demo_options &o, const run_summary &s)
{
  out << "{\"program\":\"zarn_demo\",\"version\":" << json_string(ZARN_THREADS_VERSION_STRING)
      << ",\n \"options\":{\"domains\":" << o.domains << ",\"threads\":" << o.threads
      << ",\"seconds\":" << strf("%.17g", o.seconds) << ",\"seed\":" << o.seed << "},\n \"domains\":[";
  for (size_t i = 0; i < s.domains.size(); i++) {
    out << (i == 0 ? "\n  " : ",\n  ");
    write_json_domain(out, s.domains[i]);
  }
  out << "],\n \"fork\":";
  write_json_fork(out, s.fork);
  out << "}\n";
}

std::string explanation_text()
{
  return "How to read the tables\n"
         "  holdings      times the thread took its domain's master lock\n"
         "  held, share   how long it held the lock in all, and its share of the domain's\n"
         "                traced time; \"nobody\" is the time no thread of the domain held it\n"
         "  longest wait  the longest time from the thread's mark, made just before it asked\n"
         "                for the lock back at the end of a blocking section, to the runtime's\n"
         "                BLOCKING_LEAVE event, which comes once the thread holds the lock again\n"
         "  switches      the lock passing from one thread to a different one, by how the\n"
         "                holder gave it up: it entered a blocking section; it yielded in the\n"
         "                interrupt hook after a tick; its code asked to yield (zarn_thread_yield);\n"
         "                or it ended, handing the domain to its ring successor\n"
         "  ticks         the tick thread's interrupt requests to the domain, and the calls of\n"
         "                the interrupt hook on the thread running Zarn code (a collection's\n"
         "                interrupts call it too)\n"
         "  polls         the polling points that busy threads passed: the places where a\n"
         "                thread running Zarn code checks whether it should let another run\n";
}

} // namespace zarn_demo
