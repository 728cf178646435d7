// SPDX-License-Identifier: MIT
// The library's root-scanning hook, called directly with a recording
// action, and the collector finding every suspended thread's values
// through it.
#include <thread>
#include <tuple>

#include "fixture.h"

using namespace zarn_test;

namespace {

// A value counts as the same only with the same slot: several records in a ring can all hold unit,
// and just the slot tells whose field was reported.
struct Seen {
  value v;
  volatile value *slot;
  bool operator==(const Seen &o) const { return v == o.v && slot == o.slot; }
};
std::ostream &operator<<(std::ostream &os, const Seen &s) { return os << s.v << "@" << (void *)s.slot; }

struct Recorder {
  std::vector<Seen> seen;
  // Static, to serve as a plain function pointer; the recorder comes in through fdata. It never
  // writes through slot, so a scan can run outside a collection and change nothing.
  static void action(void *fdata, value v, volatile value *slot)
  {
    static_cast<Recorder *>(fdata)->seen.push_back({v, slot});
  }
};

struct PrevCall {
  scanning_action action;
  int flags;
  void *fdata;
  zarn_domain_state *state;
};
std::vector<PrevCall> prev_calls;

// Put in the place of the hook that the library's scan calls on to, it keeps its arguments so that
// a test can compare them with those given to the scan.
void recording_prev(scanning_action action, scanning_action_flags flags, void *fdata,
                    zarn_domain_state *state)
{
  prev_calls.push_back({action, (int)flags, fdata, state});
}

class RootScan : public ThreadsTest {
 protected:
  void SetUp() override
  {
    ThreadsTest::SetUp();
    zt::set_prev_scan_roots_hook(recording_prev);
  }

  // Scans as the collector would, and returns the stacks that the local
  // root scans were given, with their flags.
  std::vector<std::pair<int, stack_info *>> scan(int flags, zarn_domain_state *state)
  {
    // The log runs just around the hook call, so the entries read below come from this scan and
    // not from the set-up.
    zarn_test_log_start();
    // Values are appended to rec, which is not cleared here: a test that scans more than once
    // clears it between scans.
    zt::scan_roots()(Recorder::action, (scanning_action_flags)flags, &rec, state);
    zarn_test_log_stop();
    std::vector<std::pair<int, stack_info *>> scans;
    for (size_t i = 0, n = zarn_test_log_size(); i < n; i++) {
      zarn_call_record r = zarn_test_log_entry(i);
      if (std::string(r.what) == "zarn_do_local_roots")
        scans.push_back({(int)r.arg, reinterpret_cast<stack_info *>(r.arg2)});
    }
    return scans;
  }

  Recorder rec;
};

TEST_F(RootScan, AnEntryWithNoActiveThreadOnlyCallsThePreviousHook)
{
  // Domain 1 has no active thread, so there is no ring to walk; its state is passed only to see
  // the same pointer reach the previous hook.
  zarn_domain_state *unused = zarn_test_domain_state(1);
  ASSERT_EQ(zt::active_thread(1), nullptr);
  EXPECT_TRUE(scan(3, unused).empty());
  EXPECT_TRUE(rec.seen.empty());
  ASSERT_EQ(prev_calls.size(), 1u);
  EXPECT_EQ(prev_calls[0].action, &Recorder::action);
  EXPECT_EQ(prev_calls[0].flags, 3);
  EXPECT_EQ(prev_calls[0].fdata, &rec);
  EXPECT_EQ(prev_calls[0].state, unused);
}

TEST_F(RootScan, ARingOfOneReportsItsDescriptorThenItsLastException)
{
  zt::record a = zt::active_thread(0);
  EXPECT_TRUE(scan(0, zarn_state).empty());
  EXPECT_EQ(rec.seen, (std::vector<Seen>{{zt::descr(a), zt::descr_slot(a)},
                                         {*zt::last_exn_slot(a), zt::last_exn_slot(a)}}));
  EXPECT_EQ(prev_calls.size(), 1u);
}

// Ring A, C, B: C and B are just added, with unit for both values; C has a
// local root. Everything comes in ring order from the active record, each
// inactive record's stack part after its two values.
TEST_F(RootScan, ARingReportsEveryRecordInOrderAndScansTheInactiveStacks)
{
  zt::record a = zt::active_thread(0);
  // Each record is added right after the active one, so adding B and then C gives A, C, B.
  zt::record b = zt::alloc_and_add();
  zt::record c = zt::alloc_and_add();
  value rooted = Val_int(42);
  zarn__roots_block block{};
  block.nitems = 1;
  block.items[0] = &rooted;
  // The slice is read, changed and written back whole, so that C keeps its other saved fields,
  // among them the current_stack compared below.
  zt::slice with_roots = zt::record_slice(c);
  with_roots.local_roots = &block;
  zt::set_record_slice(c, with_roots);

  auto scans = scan(0, zarn_state);
  EXPECT_EQ(rec.seen, (std::vector<Seen>{{zt::descr(a), zt::descr_slot(a)},
                                         {*zt::last_exn_slot(a), zt::last_exn_slot(a)},
                                         {Val_unit, zt::descr_slot(c)},
                                         {Val_unit, zt::last_exn_slot(c)},
                                         {Val_int(42), &rooted},
                                         {Val_unit, zt::descr_slot(b)},
                                         {Val_unit, zt::last_exn_slot(b)}}));
  // Two scans for three records: the active record A gets none from this hook, and C comes before
  // B as in the ring.
  EXPECT_EQ(scans, (std::vector<std::pair<int, stack_info *>>{{0, zt::record_slice(c).current_stack},
                                                              {0, zt::record_slice(b).current_stack}}));
  // C's slice points at block and rooted, which live in this test's frame, so the records leave
  // the ring before the frame ends.
  zt::remove_and_free(b);
  zt::remove_and_free(c);
}

TEST_F(RootScan, FlagsReachTheLocalRootScansAndThePreviousHookUnchanged)
{
  zt::record b = zt::alloc_and_add();
  for (int flags : {0, (int)SCANNING_ONLY_YOUNG_VALUES, (int)SCANNING_ONLY_RECENT_FRAMES,
                    SCANNING_ONLY_YOUNG_VALUES | SCANNING_ONLY_RECENT_FRAMES}) {
    SCOPED_TRACE(flags);
    // Without this, the second pass would count 8 values instead of 4.
    rec.seen.clear();
    auto scans = scan(flags, zarn_state);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].first, flags);
    EXPECT_EQ(prev_calls.back().flags, flags);
    // Both values of every record are reported whatever the flags.
    EXPECT_EQ(rec.seen.size(), 4u);
  }
  zt::remove_and_free(b);
}

using Collector = ThreadsTest;

// Suspended threads keep values on their stacks, in local roots, in a
// register area, under a handler and as their last exception, while every
// allocation collects and others collect too. Only the root-scanning hook
// tells the collector where the suspended threads' values are.
TEST_F(Collector, SuspendedThreadsKeepEveryValueUnderTorture)
{
  constexpr int threads = 3, rounds = 100;
  zarn_test_set_torture(1);
  zarn_record_backtraces(1);
  std::atomic<int> done{0};
  std::vector<value> descrs(threads, Val_unit);
  // The roots name the vector's elements in place, so the vector must not be resized while they
  // stand.
  zarn::roots roots(descrs[0], descrs[1], descrs[2]);
  for (int t = 0; t < threads; t++) {
    // t is captured by value because the loop changes it while the thread may still run; the rest
    // is by reference, which holds because every thread is joined before the test returns.
    descrs[t] = spawn([&, t] {
      std::string name = "thread " + std::to_string(t);
      value local = zarn_alloc_string(name.c_str());
      zarn::roots own(local);
      zarn_stack_push(zarn_alloc_string((name + " stack").c_str()));
      (void)zarn::protect([&] {
        // Raised and caught at once, this leaves an exception with the thread's name as its
        // argument for the last-exception check in each round.
        zarn_raise_at(zarn_make_exception("Failure", name.c_str()), "test");
        return Val_unit;
      });
      // zarn_with_gc_regs takes a plain function and a data pointer, so the capturing lambda
      // travels inside this struct and is called from a captureless one.
      struct Body {
        std::function<void(value *)> f;
      } body{[&](value *regs) {
        regs[1] = zarn_alloc_string((name + " register").c_str());
        intnat self_id = id_of(zarn_thread_self(Val_unit));
        for (int i = 0; i < rounds; i++) {
          // Leaving the runtime here suspends this thread as far as the collector is concerned, so
          // others can run and collect while its values are reachable only through its record.
          zarn_enter_blocking_section();
          std::this_thread::yield();
          zarn_leave_blocking_section();
          (void)zarn_alloc_string("garbage");
          // A failed ASSERT returns from this lambda only: the pop and the count of done below
          // still happen, and the main thread's wait can end.
          ASSERT_EQ(String_val(local), name);
          ASSERT_EQ(String_val(zarn_stack_peek(0)), name + " stack");
          ASSERT_EQ(String_val(regs[1]), name + " register");
          ASSERT_EQ(String_val(Field(zarn_state->backtrace_last_exn, 1)), name);
          ASSERT_EQ(id_of(zarn_thread_self(Val_unit)), self_id);
        }
      }};
      zarn_with_gc_regs([](value *regs, void *data) { static_cast<Body *>(data)->f(regs); }, &body);
      (void)zarn_stack_pop();
      done++;
    });
  }
  uintnat start = zarn_test_collections();
  wait_until(
      [&] {
        // Each poll collects as well, so collections also come from a thread other than the three
        // that hold the values.
        zarn_test_collect();
        return done == threads;
      },
      "every thread is done");
  // Each of 3 threads makes a garbage string in each of 100 rounds, and each allocation collects,
  // which gives 300; the other allocations and the polls take the count above that.
  EXPECT_GT(zarn_test_collections(), start + threads * rounds);
  for (int t = 0; t < threads; t++) {
    // Identifiers follow the order of creation, so t = 0 has 1; reading them also shows that the
    // descriptors outlived the collections.
    EXPECT_EQ(id_of(descrs[t]), t + 1);
    join(descrs[t]);
  }
}

// The finalized status's event is kept for the next status, and goes when
// the library drops what it keeps.
TEST_F(Collector, AStatusThatNothingReferencesIsFinalizedWithItsEvent)
{
  intnat live = live_bytes_after_collection();
  zt::event e = zt::threadstatus_event(zt::threadstatus_new());
  pf::watch_destroy(zt::event_mutex(e));
  EXPECT_GT(zarn_test_live_bytes(), live);
  zarn_test_collect();
  EXPECT_EQ(zt::spare_events(), 1);
  zt::drop_spares();
  EXPECT_TRUE(pf::destroyed());
  EXPECT_EQ(zarn_test_live_bytes(), live);
}

// A joiner is the only one left holding the status: its wait keeps the
// status, and with it the event, alive across collections.
TEST_F(Collector, AStatusThatAJoinerWaitsOnIsNotFinalized)
{
  static value shared = Val_unit;
  zarn_register_generational_global_root(&shared);
  zarn_modify_generational_global_root(&shared, zt::new_descriptor(Val_unit));
  zt::event e = zt::threadstatus_event(Thread_terminated(shared));
  pf::watch_destroy(zt::event_mutex(e));
  pf::watch_waits(zt::event_cond(e));
  value joiner = spawn([] { join(shared); });
  zarn::roots roots(joiner);
  wait_until([&] { return pf::waits_begun(zt::event_cond(e)) == 1; }, "the joiner waits");
  zarn_modify_generational_global_root(&shared, Val_unit);
  for (int i = 0; i < 5; i++) zarn_test_collect();
  EXPECT_FALSE(pf::destroyed());
  EXPECT_FALSE(zt::event_status(e));
  EXPECT_EQ(zt::event_trigger(e), 0);
  join(joiner);
  zarn_test_collect();
  zt::drop_spares();
  EXPECT_TRUE(pf::destroyed());
}

TEST_F(Collector, DescriptorsAndJoinsKeepTheirValuesUnderTorture)
{
  zarn_test_set_torture(1);
  value clos = zarn::closure([](value) {
    for (int i = 0; i < 20; i++) (void)zarn_alloc_string("work");
    return Val_unit;
  });
  value d = Val_unit;
  zarn::roots roots(clos, d);
  for (int i = 0; i < 20; i++) {
    d = zt::new_descriptor(clos);
    // The allocations in new_descriptor collect under torture, so clos and the fields of d are
    // compared after the collector has run.
    EXPECT_EQ(Thread_start_closure(d), clos);
    EXPECT_EQ(Custom_ops_val(Thread_terminated(d)), zt::threadstatus_ops());
  }
  for (int i = 0; i < 10; i++) {
    d = zarn_thread_new(clos);
    // The identifier is saved as a plain integer, to be compared once the thread's own allocations
    // have collected many times.
    intnat id = id_of(d);
    join(d);
    EXPECT_EQ(id_of(d), id);
    // An ended thread's descriptor holds unit here, so keeping the descriptor does not keep the
    // closure alive.
    EXPECT_EQ(Thread_start_closure(d), Val_unit);
  }
}

} // namespace
