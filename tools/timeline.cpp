#include "timeline.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

namespace zarn_demo {

const char *cause_name(end_cause c)
{
  switch (c) {
  case end_cause::blocking: return "blocking section";
  case end_cause::tick_yield: return "tick-driven yield";
  case end_cause::explicit_yield: return "explicit yield";
  case end_cause::thread_exit: return "thread exit";
  case end_cause::unexplained: return "unexplained";
  case end_cause::trace_end: return "end of trace";
  }
  return "?";
}

std::string thread_name(const thread_info &t)
{
  if (t.announced) return "thread " + std::to_string(t.id);
  return "unannounced thread (token " + std::to_string(t.token) + ")";
}

namespace {

// Replays one domain's events, in time order, against the model of the
// header's comment.
class domain_builder {
 public:
  explicit domain_builder(int domain) { out_.domain = domain; }
  void feed(const zarn_trace_event &e);
  domain_timeline finish();

 private:
  void on_switch(const zarn_trace_event &e);
  void on_mark(const zarn_trace_event &e);
  void on_blocking_leave(const zarn_trace_event &e);
  bool holds(const zarn_trace_event &e);
  void begin(uint32_t token, uint64_t t);
  void end(uint64_t t, end_cause c);
  size_t thread_index(uint32_t token);

  domain_timeline out_;
  bool fed_ = false;
  std::unordered_map<uint32_t, size_t> index_of_token_;
  uint32_t holder_ = 0; // 0: nobody holds the lock
  uint64_t held_since_ = 0;
  std::optional<end_cause> giving_up_; // the holder's last word on how it lets go
  std::optional<size_t> last_holder_;
  end_cause last_cause_ = end_cause::trace_end;
  std::unordered_map<uint32_t, uint64_t> wake_at_; // outstanding wake marks
};

void domain_builder::feed(const zarn_trace_event &e)
{
  if (!fed_) out_.first_ns = e.time_ns;
  fed_ = true;
  out_.last_ns = e.time_ns;
  switch (e.kind) {
  case ZARN_TRACE_SWITCH: on_switch(e); break;
  case ZARN_TRACE_BLOCKING_ENTER:
    if (holds(e)) end(e.time_ns, end_cause::blocking);
    break;
  case ZARN_TRACE_BLOCKING_LEAVE: on_blocking_leave(e); break;
  case ZARN_TRACE_INTERRUPT_HOOK:
    out_.interrupt_hooks.push_back(e.time_ns);
    if (holds(e)) giving_up_ = end_cause::tick_yield;
    break;
  case ZARN_TRACE_MARK: on_mark(e); break;
  }
}

// A SWITCH by the holder is either its own slice loaded again after a yield
// that found nobody to take over (its own label), or the hand-over of an
// ending thread (its successor's).
void domain_builder::on_switch(const zarn_trace_event &e)
{
  if (holder_ == e.thread) {
    const thread_info &self = out_.threads[thread_index(e.thread)];
    if (!(self.announced && e.label == self.id)) end(e.time_ns, end_cause::thread_exit);
    return;
  }
  if (holder_ != 0) {
    if (!giving_up_) out_.out_of_place++;
    end(e.time_ns, giving_up_.value_or(end_cause::unexplained));
  }
  begin(e.thread, e.time_ns);
}

void domain_builder::on_mark(const zarn_trace_event &e)
{
  mark m = mark_of(e.label);
  if (m == mark::wake) {
    // Made outside Zarn code: never by the holder.
    if (holder_ == e.thread) out_.out_of_place++;
    (void)thread_index(e.thread);
    wake_at_[e.thread] = e.time_ns;
    return;
  }
  if (!holds(e)) return;
  if (m == mark::start) {
    thread_info &t = out_.threads[thread_index(e.thread)];
    t.announced = true;
    t.id = id_of_start(e.label);
    t.part = role_of_start(e.label);
  } else {
    giving_up_ = m == mark::yield ? end_cause::explicit_yield : end_cause::thread_exit;
  }
}

void domain_builder::on_blocking_leave(const zarn_trace_event &e)
{
  if (!holds(e)) return;
  auto wake = wake_at_.find(e.thread);
  if (wake == wake_at_.end()) return;
  uint64_t wait = e.time_ns - wake->second;
  wake_at_.erase(wake);
  size_t i = thread_index(e.thread);
  thread_info &t = out_.threads[i];
  t.waits++;
  t.longest_wait_ns = std::max(t.longest_wait_ns, wait);
  if (wait > out_.longest_wait_ns) {
    out_.longest_wait_ns = wait;
    out_.longest_wait_thread = i;
  }
}

// Whether the event's thread holds the lock, as a holder-only event says it
// should. The first such event of a domain whose lock nobody took while
// traced names the holder from before tracing began.
bool domain_builder::holds(const zarn_trace_event &e)
{
  if (holder_ == e.thread) return true;
  if (holder_ == 0 && !last_holder_) {
    begin(e.thread, out_.first_ns);
    return true;
  }
  out_.out_of_place++;
  return false;
}

void domain_builder::begin(uint32_t token, uint64_t t)
{
  size_t i = thread_index(token);
  if (last_holder_ && *last_holder_ != i) out_.switches[static_cast<int>(last_cause_)]++;
  holder_ = token;
  held_since_ = t;
  giving_up_.reset();
}

void domain_builder::end(uint64_t t, end_cause c)
{
  size_t i = thread_index(holder_);
  out_.holdings.push_back({i, held_since_, t, c});
  thread_info &th = out_.threads[i];
  th.holdings++;
  th.held_ns += t - held_since_;
  last_holder_ = i;
  last_cause_ = c;
  holder_ = 0;
}

size_t domain_builder::thread_index(uint32_t token)
{
  auto [it, added] = index_of_token_.try_emplace(token, out_.threads.size());
  if (added) out_.threads.push_back(thread_info{token});
  return it->second;
}

domain_timeline domain_builder::finish()
{
  if (holder_ != 0) end(out_.last_ns, end_cause::trace_end);
  return std::move(out_);
}

} // namespace

// The runtime stamps an event before it queues it, so queue order and time
// order can differ between threads; the sort is stable, so that events of
// the same nanosecond keep the order in which they were queued.
timeline analyze(std::vector<zarn_trace_event> events)
{
  timeline tl;
  std::stable_sort(events.begin(), events.end(),
                   [](const zarn_trace_event &a, const zarn_trace_event &b) { return a.time_ns < b.time_ns; });
  std::map<int, domain_builder> builders;
  for (const zarn_trace_event &e : events) {
    if (e.domain < 0) continue;
    if (builders.empty()) tl.origin_ns = e.time_ns;
    builders.try_emplace(e.domain, e.domain).first->second.feed(e);
  }
  for (auto &[id, b] : builders) tl.domains.push_back(b.finish());
  return tl;
}

} // namespace zarn_demo
