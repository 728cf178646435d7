// SPDX-License-Identifier: MIT
#include "timeline.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>

namespace zarn_demo {

// Turns a recording of lock events into one history per domain, and names and groups the results
// for display. analyze sorts the events by time, splits them by domain and gives each domain to
// its own domain_builder. The builder feeds them one at a time through a small state machine per
// thread, while take and give_up maintain the one current holder that its threads share. Holdings,
// waits and blocking sections are recorded only when they close, so finish has to close the open
// ones before mark_ticks looks hook times up among the holdings. thread_groups then works on a
// finished domain history.
const char *cause_name(end_cause c)
{
  switch (c) {
  case end_cause::blocking: return "blocking section";
  case end_cause::tick_yield: return "tick-driven yield";
  case end_cause::explicit_yield: return "explicit yield";
  case end_cause::thread_exit: return "thread exit";
  case end_cause::prompt_yield: return "prompt-return yield";
  case end_cause::other_cause: return "other cause";
  case end_cause::unexplained: return "unexplained";
  case end_cause::domain_stop: return "domain stop";
  case end_cause::recording_end: return "end of recording";
  }
  // Every enumerator returns above, so only a value cast from outside the enumeration gets here.
  return "?";
}

const char *wait_cause_name(wait_cause c)
{
  switch (c) {
  case wait_cause::blocking: return "blocking section";
  case wait_cause::tick_yield: return "tick-driven yield";
  case wait_cause::explicit_yield: return "explicit yield";
  case wait_cause::prompt_yield: return "prompt-return yield";
  case wait_cause::other_cause: return "other cause";
  case wait_cause::start: return "thread start";
  }
  return "?";
}

std::string thread_name(const thread_info &t) { return "thread " + std::to_string(t.id); }

// An unannounced thread still carries the default part, role::main, so announced has to be tested
// before part means anything.
const char *role_text(const thread_info &t) { return t.announced ? role_name(t.part) : "unannounced"; }

namespace {

// No group of short-lived threads yet.
constexpr size_t no_group = SIZE_MAX;

// unborn lasts until an event places the thread, and gone is final. off is neither holding nor
// asking: a thread is there after a suspension other than a blocking section, or after its holding
// was cut short by another thread.
enum class phase { unborn, starting, holding, waiting, blocking, off, gone };

// since is read only for holding, waiting and blocking, so some paths into the other phases leave
// it stale. after is the cause that the next recorded wait will carry.
struct thread_state {
  phase ph = phase::unborn;
  uint64_t since = 0;
  wait_cause after = wait_cause::start;
};

// The event's cause is a plain int, so a value not listed here is kept as other_cause rather than
// dropped.
end_cause end_of(int suspend_cause)
{
  switch (suspend_cause) {
  case ZARN_SUSPENDED_BLOCKING_SECTION: return end_cause::blocking;
  case ZARN_SUSPENDED_TICK: return end_cause::tick_yield;
  case ZARN_SUSPENDED_YIELD: return end_cause::explicit_yield;
  case ZARN_SUSPENDED_END: return end_cause::thread_exit;
  case ZARN_SUSPENDED_PROMPT: return end_cause::prompt_yield;
  default: return end_cause::other_cause;
  }
}

// Unlike end_of, this has no value for a thread's end: a thread that asks for the lock after one
// counts as starting anew.
wait_cause wait_after(int suspend_cause)
{
  switch (suspend_cause) {
  case ZARN_SUSPENDED_BLOCKING_SECTION: return wait_cause::blocking;
  case ZARN_SUSPENDED_TICK: return wait_cause::tick_yield;
  case ZARN_SUSPENDED_YIELD: return wait_cause::explicit_yield;
  case ZARN_SUSPENDED_END: return wait_cause::start;
  case ZARN_SUSPENDED_PROMPT: return wait_cause::prompt_yield;
  default: return wait_cause::other_cause;
  }
}

// Replays one domain's events, in time order, against the model of the
// header's comment.
class domain_builder {
 public:
  domain_builder(int domain, std::vector<lock_event> events, const roles_by_thread &roles);
  domain_timeline build(const std::vector<uint64_t> &hook_times, uint64_t end_ns);

 private:
  void feed(const lock_event &e, bool holds_from_start);
  void on_started(size_t t, uint64_t now, bool holds);
  void on_ready(size_t t, uint64_t now);
  void on_resumed(size_t t, uint64_t now);
  void on_suspended(size_t t, const lock_event &e);
  void on_exited(size_t t, const lock_event &e);
  void was_there(size_t t, const lock_event &first);
  void take(size_t t, uint64_t now);
  void give_up(size_t t, uint64_t now, end_cause c);
  void end_wait(size_t t, uint64_t now);
  void end_blocking(size_t t, uint64_t now);
  void finish(uint64_t end_ns);
  void mark_ticks(const std::vector<uint64_t> &hook_times);

  domain_timeline out_;
  std::vector<lock_event> events_;
  std::vector<thread_state> states_;
  std::unordered_map<intnat, size_t> index_of_;
  std::optional<size_t> holder_;
  std::optional<size_t> last_holder_;
  end_cause last_cause_ = end_cause::recording_end;
  uint64_t last_release_ns_ = 0;
};

// Gives each thread a dense index, in ascending order of identifier: events from threads 7, 2, 7
// and 5 make 2, 5 and 7 the indexes 0, 1 and 2. Everything else in the builder refers to threads
// by that index.
domain_builder::domain_builder(int domain, std::vector<lock_event> events, const roles_by_thread &roles)
    : events_(std::move(events))
{
  out_.domain = domain;
  std::vector<intnat> ids;
  for (const lock_event &e : events_) ids.push_back(e.thread);
  std::sort(ids.begin(), ids.end());
  // unique drops only adjacent duplicates, so it relies on the sort before it.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (intnat id : ids) {
    index_of_[id] = out_.threads.size();
    thread_info t;
    t.id = id;
    if (auto r = roles.find(id); r != roles.end()) {
      t.announced = true;
      t.part = r->second;
    }
    out_.threads.push_back(t);
  }
  states_.resize(out_.threads.size());
}

// Whether a started event begins a holding is told by what the thread
// does next: a thread that does not hold the lock asks for it (ready).
domain_timeline domain_builder::build(const std::vector<uint64_t> &hook_times, uint64_t end_ns)
{
  std::vector<bool> holds_from_start(events_.size());
  std::unordered_map<intnat, zarn_thread_event_kind> next_kind;
  // Walking backwards means next_kind already holds the kind of the same thread's following event.
  // A started event with nothing after it is taken as not holding.
  for (size_t i = events_.size(); i-- > 0;) {
    const lock_event &e = events_[i];
    // A stall report is no step of a thread's phases, so it must not stand in for the event that
    // really follows.
    if (e.kind == ZARN_THREAD_STALLED) continue;
    auto next = next_kind.find(e.thread);
    holds_from_start[i] = next != next_kind.end() && next->second != ZARN_THREAD_READY;
    next_kind[e.thread] = e.kind;
  }
  // front and back need at least one event; analyze creates a domain's list only when it has an
  // event to put in it.
  out_.first_ns = events_.front().time_ns;
  out_.last_ns = events_.back().time_ns;
  for (size_t i = 0; i < events_.size(); i++) feed(events_[i], holds_from_start[i]);
  // The recording's end may be earlier than the last event, and closing a holding before its start
  // would wrap the unsigned durations.
  finish(std::max(end_ns, out_.last_ns));
  mark_ticks(hook_times);
  // Moves the result out, so a builder serves for one build only.
  return std::move(out_);
}

void domain_builder::feed(const lock_event &e, bool holds_from_start)
{
  size_t t = index_of_.at(e.thread);
  // Has to come before the dispatch: the handlers below expect a phase that fits the event, such
  // as holding for a suspension.
  if (e.kind != ZARN_THREAD_STARTED && states_[t].ph == phase::unborn) was_there(t, e);
  switch (e.kind) {
  case ZARN_THREAD_STARTED: on_started(t, e.time_ns, holds_from_start); break;
  case ZARN_THREAD_READY: on_ready(t, e.time_ns); break;
  case ZARN_THREAD_RESUMED: on_resumed(t, e.time_ns); break;
  case ZARN_THREAD_SUSPENDED: on_suspended(t, e); break;
  case ZARN_THREAD_EXITED: on_exited(t, e); break;
  case ZARN_THREAD_STALLED: out_.stalls.push_back({t, e.time_ns, e.held_ns, e.waiting}); break;
  }
}

void domain_builder::on_started(size_t t, uint64_t now, bool holds)
{
  thread_state &s = states_[t];
  if (s.ph != phase::unborn) {
    out_.out_of_place++;
    return;
  }
  out_.threads[t].started_ns = now;
  if (holds) {
    take(t, now);
  } else {
    s.ph = phase::starting;
    s.since = now;
    s.after = wait_cause::start;
  }
}

// Opens a wait. A thread in phase off keeps the cause that on_suspended stored, so a tick yield
// suspended and ready at 160 and resumed at 200 gives a wait of 40 ns after tick_yield. A repeated
// ready, or one after the exit, is counted and ignored, which leaves a wait already open with its
// first start time.
void domain_builder::on_ready(size_t t, uint64_t now)
{
  thread_state &s = states_[t];
  switch (s.ph) {
  case phase::starting: s.after = wait_cause::start; break;
  case phase::blocking:
    end_blocking(t, now);
    s.after = wait_cause::blocking;
    break;
  case phase::off: break;
  case phase::holding:
    out_.out_of_place++;
    give_up(t, now, end_cause::unexplained);
    break;
  default: out_.out_of_place++; return;
  }
  s.ph = phase::waiting;
  s.since = now;
}

void domain_builder::on_resumed(size_t t, uint64_t now)
{
  thread_state &s = states_[t];
  if (s.ph == phase::waiting) {
    end_wait(t, now);
  } else {
    out_.out_of_place++;
    // A second resumed leaves the current holding running from its original start, and a thread
    // that is gone does not come back.
    if (s.ph == phase::holding || s.ph == phase::gone) return;
    if (s.ph == phase::blocking) end_blocking(t, now);
  }
  take(t, now);
}

void domain_builder::on_suspended(size_t t, const lock_event &e)
{
  thread_state &s = states_[t];
  if (s.ph != phase::holding) {
    out_.out_of_place++;
    return;
  }
  // Must precede the assignments below, since give_up reads the holding's start from s.since,
  // which is about to be overwritten.
  give_up(t, e.time_ns, end_of(e.cause));
  s.ph = e.cause == ZARN_SUSPENDED_BLOCKING_SECTION ? phase::blocking : phase::off;
  s.since = e.time_ns;
  s.after = wait_after(e.cause);
}

// Only a domain's first thread leaves holding the lock, as its domain
// stops; in a fork child a released thread leaves from wherever it was.
void domain_builder::on_exited(size_t t, const lock_event &e)
{
  thread_state &s = states_[t];
  switch (s.ph) {
  case phase::holding:
    give_up(t, e.time_ns, e.cause == ZARN_EXITED_DOMAIN_STOP ? end_cause::domain_stop : end_cause::thread_exit);
    break;
  case phase::waiting: end_wait(t, e.time_ns); break;
  case phase::blocking: end_blocking(t, e.time_ns); break;
  case phase::gone: out_.out_of_place++; return;
  default: break;
  }
  s.ph = phase::gone;
  out_.threads[t].ended_ns = e.time_ns;
}

// A thread that was there before the recording began: it has been in the
// phase its first event leaves since the domain's first event, or, for a
// holder, since the lock was last released.
void domain_builder::was_there(size_t t, const lock_event &first)
{
  out_.threads[t].started_ns = out_.first_ns;
  thread_state &s = states_[t];
  switch (first.kind) {
  case ZARN_THREAD_SUSPENDED:
  case ZARN_THREAD_EXITED:
    // The lock cannot have been this thread's before its last release, so the assumed holding
    // starts there, or at the first event if nobody has released it yet. If another thread holds
    // the lock, no holding is invented, and on_suspended then counts the suspension as out of
    // place.
    if (!holder_) take(t, last_holder_ ? last_release_ns_ : out_.first_ns);
    break;
  case ZARN_THREAD_RESUMED:
    // The resumed event that led here then closes this wait through the normal path in on_resumed.
    s.ph = phase::waiting;
    s.since = out_.first_ns;
    s.after = wait_cause::start;
    break;
  default: s.ph = phase::off; break;
  }
}

// Another holder is cut short: out of place.
void domain_builder::take(size_t t, uint64_t now)
{
  if (holder_ && *holder_ != t) {
    out_.out_of_place++;
    size_t other = *holder_;
    // give_up also updates last_holder_ and last_cause_, so the check that follows counts this
    // forced change as an unexplained switch.
    give_up(other, now, end_cause::unexplained);
    states_[other].ph = phase::off;
  }
  // A switch is counted when the new holder takes the lock, under the cause the previous one gave
  // it up for. If thread index 0 yields at a tick and index 1 takes the lock next, the tick_yield
  // count rises by one; if index 0 takes it back, nothing is counted.
  if (last_holder_ && *last_holder_ != t) out_.switches[static_cast<int>(last_cause_)]++;
  holder_ = t;
  states_[t].ph = phase::holding;
  states_[t].since = now;
}

// Records the holding and frees the lock but leaves the phase alone, so a caller with more events
// to come has to set it. Time order of the events keeps now from falling below since.
void domain_builder::give_up(size_t t, uint64_t now, end_cause c)
{
  uint64_t since = states_[t].since;
  out_.holdings.push_back({t, since, now, c});
  thread_info &th = out_.threads[t];
  th.holdings++;
  th.held_ns += now - since;
  last_holder_ = t;
  last_cause_ = c;
  last_release_ns_ = now;
  holder_.reset();
}

void domain_builder::end_wait(size_t t, uint64_t now)
{
  const thread_state &s = states_[t];
  out_.waits.push_back({t, s.since, now, s.after});
  thread_info &th = out_.threads[t];
  uint64_t wait = now - s.since;
  th.waits++;
  th.waited_ns += wait;
  th.longest_wait_ns = std::max(th.longest_wait_ns, wait);
}

void domain_builder::end_blocking(size_t t, uint64_t now) { out_.blocking.push_back({t, states_[t].since, now}); }

// What is still going on when the recording stops ends with it: a wait
// still open counts up to there, as a holding does.
void domain_builder::finish(uint64_t end_ns)
{
  for (size_t t = 0; t < states_.size(); t++) {
    switch (states_[t].ph) {
    case phase::holding: give_up(t, end_ns, end_cause::recording_end); break;
    case phase::waiting: end_wait(t, end_ns); break;
    case phase::blocking: end_blocking(t, end_ns); break;
    case phase::gone: continue;
    default: break;
    }
    out_.threads[t].ended_ns = end_ns;
    // Reached only if some thread is not gone; when all have exited, last_ns stays at the last
    // event.
    out_.last_ns = end_ns;
  }
}

void domain_builder::mark_ticks(const std::vector<uint64_t> &hook_times)
{
  const std::vector<holding> &hs = out_.holdings;
  for (uint64_t t : hook_times) {
    if (t < out_.first_ns || t > out_.last_ns) continue;
    // Finds the first holding that starts after t, so the one before it is the only candidate.
    // With holdings 100 to 160 and 200 to 260, a call at 150 belongs to the first, one at 180 to
    // no thread, and one at 200 to the second. At a shared boundary the later holding wins.
    auto after = std::upper_bound(hs.begin(), hs.end(), t, [](uint64_t x, const holding &h) { return x < h.start_ns; });
    tick_mark m{t, std::nullopt};
    if (after != hs.begin() && t <= std::prev(after)->end_ns) m.thread = std::prev(after)->thread;
    out_.ticks.push_back(m);
  }
}

} // namespace

// Each event is stamped before its slot is claimed, so log order and time
// order can differ between threads; the sort is stable, so that events of
// the same nanosecond keep the order of their slots, which for one thread
// is the order it sent them in.
timeline analyze(recording r)
{
  timeline tl;
  tl.lost_events = r.lost_events;
  std::stable_sort(r.events.begin(), r.events.end(),
                   [](const lock_event &a, const lock_event &b) { return a.time_ns < b.time_ns; });
  // Taken before the split, so all domains share one origin.
  if (!r.events.empty()) tl.origin_ns = r.events.front().time_ns;
  std::map<int, std::vector<lock_event>> by_domain;
  for (const lock_event &e : r.events)
    if (e.domain >= 0) by_domain[e.domain].push_back(e);
  std::map<int, std::vector<uint64_t>> hooks;
  for (auto [domain, t] : r.hook_calls) hooks[domain].push_back(t);
  for (auto &[domain, times] : hooks) std::sort(times.begin(), times.end());
  // The map's order gives domains by identifier. A domain with hook calls but no events gets no
  // history, and one without hook calls gets an empty list.
  for (auto &[domain, events] : by_domain)
    tl.domains.push_back(domain_builder(domain, std::move(events), r.roles).build(hooks[domain], r.end_ns));
  return tl;
}

std::vector<std::vector<size_t>> thread_groups(const domain_timeline &d)
{
  std::vector<std::vector<size_t>> groups;
  // An index rather than a reference, because adding groups can reallocate the vector.
  size_t brief = no_group;
  for (size_t i = 0; i < d.threads.size(); i++) {
    const thread_info &t = d.threads[i];
    if (!t.announced || t.part != role::short_lived) {
      groups.push_back({i});
      continue;
    }
    // The shared group is made at the first short-lived thread, so no group is ever empty and
    // lowest_id may read g[0]. Threads 0, 3, 4 and 7, with 3 and 7 short-lived, give the index
    // groups {0}, {1, 3} and {2}.
    if (brief == no_group) {
      brief = groups.size();
      groups.emplace_back();
    }
    groups[brief].push_back(i);
  }
  auto lowest_id = [&](const std::vector<size_t> &g) {
    intnat lowest = d.threads[g[0]].id;
    for (size_t i : g) lowest = std::min(lowest, d.threads[i].id);
    return lowest;
  };
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const auto &a, const auto &b) { return lowest_id(a) < lowest_id(b); });
  return groups;
}

} // namespace zarn_demo
