#include "report.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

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

// One line of a domain's table: a thread, or all its short-lived threads.
struct row {
  std::string who;
  std::string part;
  intnat sort_id;
  int holdings = 0;
  uint64_t held_ns = 0;
  int waits = 0;
  uint64_t longest_wait_ns = 0;
};

row row_of(const thread_info &t)
{
  std::string who = t.announced ? std::to_string(t.id) : "?";
  return {who, t.announced ? role_name(t.part) : "unannounced", t.id, t.holdings, t.held_ns, t.waits,
          t.longest_wait_ns};
}

// Short-lived threads come and go by the dozen: one line for them all.
std::vector<row> rows_of(const domain_timeline &d)
{
  std::vector<row> rows;
  row brief{"", "", 0};
  int brief_count = 0;
  intnat lo = 0, hi = 0;
  for (const thread_info &t : d.threads) {
    if (!t.announced || t.part != role::short_lived) {
      rows.push_back(row_of(t));
      continue;
    }
    lo = brief_count == 0 ? t.id : std::min(lo, t.id);
    hi = brief_count == 0 ? t.id : std::max(hi, t.id);
    brief_count++;
    brief.holdings += t.holdings;
    brief.held_ns += t.held_ns;
    brief.waits += t.waits;
    brief.longest_wait_ns = std::max(brief.longest_wait_ns, t.longest_wait_ns);
  }
  if (brief_count > 0) {
    brief.who = lo == hi ? std::to_string(lo) : std::to_string(lo) + ".." + std::to_string(hi);
    brief.part = strf("short-lived (%d)", brief_count);
    brief.sort_id = lo;
    rows.push_back(brief);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const row &a, const row &b) { return a.sort_id < b.sort_id; });
  return rows;
}

std::string percent(uint64_t part, uint64_t whole)
{
  return whole == 0 ? std::string("-") : strf("%.1f%%", 100.0 * (double)part / (double)whole);
}

void print_rows(std::ostream &out, const domain_timeline &d)
{
  uint64_t span = d.last_ns - d.first_ns, held = 0;
  out << strf("  %8s  %-18s %8s %10s %7s %17s\n", "thread", "role", "holdings", "held (ms)", "share",
              "longest wait (ms)");
  for (const row &r : rows_of(d)) {
    std::string wait = r.waits > 0 ? strf("%.2f", (double)r.longest_wait_ns / ns_per_ms) : "-";
    out << strf("  %8s  %-18s %8d %10.2f %7s %17s\n", r.who.c_str(), r.part.c_str(), r.holdings,
                (double)r.held_ns / ns_per_ms, percent(r.held_ns, span).c_str(), wait.c_str());
    held += r.held_ns;
  }
  out << strf("  %8s  %-18s %8s %10.2f %7s\n", "-", "nobody", "", (double)(span - held) / ns_per_ms,
              percent(span - held, span).c_str());
}

void print_switches(std::ostream &out, const domain_timeline &d)
{
  int total = 0;
  std::string parts;
  for (int c = 0; c < switch_cause_count; c++) {
    total += d.switches[c];
    parts += strf("%s%s %d", c == 0 ? "" : ", ", cause_name(static_cast<end_cause>(c)), d.switches[c]);
  }
  int unexplained = d.switches[static_cast<int>(end_cause::unexplained)];
  if (unexplained > 0) parts += strf(", unexplained %d", unexplained);
  out << strf("  switches: %d (%s)\n", total + unexplained, parts.c_str());
}

void print_domain(std::ostream &out, const domain_timeline &d, const domain_counts *counts)
{
  out << strf("Domain %d: %zu threads, %zu holdings in %.3f s\n", d.domain, d.threads.size(),
              d.holdings.size(), (double)(d.last_ns - d.first_ns) / ns_per_s);
  print_rows(out, d);
  print_switches(out, d);
  if (counts != nullptr)
    out << strf("  ticks: %llu requested by the tick thread, %zu interrupt-hook calls on a running thread\n",
                (unsigned long long)counts->ticks_requested, d.interrupt_hooks.size());
  if (d.longest_wait_ns > 0) {
    const thread_info &t = d.threads[d.longest_wait_thread];
    out << strf("  longest wait for the lock: %.2f ms, by %s (%s)\n", (double)d.longest_wait_ns / ns_per_ms,
                thread_name(t).c_str(), role_name(t.part));
  }
  if (counts != nullptr)
    out << strf("  polls: %llu polling points passed by busy threads\n", (unsigned long long)counts->polls);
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

void print_legend(std::ostream &out)
{
  out << "How to read the tables\n"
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
         "                interrupts call it too)\n";
}

} // namespace

bool fork_succeeded(const fork_result &f) { return WIFEXITED(f.wait_status) && WEXITSTATUS(f.wait_status) == 0; }

void print_heading(std::ostream &out, const demo_options &o)
{
  out << strf("zarn_demo: %d domain%s, %d CPU-bound thread%s each, %g s, seed %llu\n", o.domains,
              o.domains == 1 ? "" : "s", o.threads, o.threads == 1 ? "" : "s", o.seconds,
              (unsigned long long)o.seed);
}

void print_report(std::ostream &out, const timeline &tl, const std::vector<domain_counts> &counts,
                  const fork_result &f)
{
  for (const domain_timeline &d : tl.domains) {
    auto c = std::find_if(counts.begin(), counts.end(), [&](const domain_counts &x) { return x.domain == d.domain; });
    out << "\n";
    print_domain(out, d, c == counts.end() ? nullptr : &*c);
  }
  out << "\nfork: " << fork_outcome(f) << "\n\n";
  print_legend(out);
}

} // namespace zarn_demo
