// SPDX-License-Identifier: MIT
// Thread records, the ring of a domain, and the switch of the per-thread
// slice of the domain state through the blocking-section hooks.
#include <algorithm>
#include <climits>
#include <thread>

#include "fixture.h"

using namespace zarn_test;

namespace {

using Registry = ThreadsTest;
using Slice = ThreadsTest;

struct Call {
  std::string what;
  intnat arg;
  bool operator==(const Call &o) const { return what == o.what && arg == o.arg; }
};

std::ostream &operator<<(std::ostream &os, const Call &c) { return os << c.what << "(" << c.arg << ")"; }

// The calls of the test's thread whose names are among `names`, with their
// first argument.
std::vector<Call> logged(std::initializer_list<const char *> names)
{
  std::vector<Call> out;
  for (size_t i = 0, n = zarn_test_log_size(); i < n; i++) {
    zarn_call_record r = zarn_test_log_entry(i);
    if (r.thread != zarn_thread_token()) continue;
    for (const char *name : names)
      if (std::string(r.what) == name) out.push_back({r.what, r.arg});
  }
  return out;
}

TEST_F(Registry, AFreshDomainHasARingOfOneRecord)
{
  zt::record a = zt::active_thread(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(zt::next(a), a);
  EXPECT_EQ(zt::prev(a), a);
  EXPECT_EQ(zt::self_record(), a);
  EXPECT_EQ(zt::domain_id(a), 0);
  EXPECT_EQ(Thread_start_closure(zt::descr(a)), Val_unit);
  EXPECT_EQ(zt::record_slice(a).backtrace_last_exn, Val_unit);
  EXPECT_EQ(zt::signal_stack(a), nullptr);
  EXPECT_EQ(zt::memprof(a), zarn_memprof_main_thread(zarn_state));
  EXPECT_TRUE(zt::masterlock_busy(zt::domain_masterlock(0)));
  EXPECT_EQ(zt::masterlock_waiters(zt::domain_masterlock(0)), 0u);
  EXPECT_EQ(zt::tick_thread_stop(0), 0u);
  EXPECT_EQ(zt::tick_thread_running(0), 0);
}

TEST_F(Registry, EachNewRecordGoesRightAfterTheActiveOne)
{
  zt::record a = zt::active_thread(0);
  zt::record b = zt::alloc_and_add();
  zt::record c = zt::alloc_and_add();
  ASSERT_TRUE(b && c);
  EXPECT_EQ(zt::next(a), c);
  EXPECT_EQ(zt::next(c), b);
  EXPECT_EQ(zt::next(b), a);
  EXPECT_EQ(zt::prev(a), b);
  EXPECT_EQ(zt::prev(b), c);
  EXPECT_EQ(zt::prev(c), a);
  EXPECT_EQ(zt::descr(b), Val_unit);
  EXPECT_EQ(zt::domain_id(b), 0);
  EXPECT_EQ(zt::signal_stack(b), nullptr);
  EXPECT_EQ(zt::active_thread(0), a);
  zt::remove_and_free(b);
  zt::remove_and_free(c);
  EXPECT_EQ(zt::ring_size(0), 1);
}

TEST_F(Slice, ARestoredNewRecordLoadsItsInitialSlice)
{
  zt::record a = zt::active_thread(0);
  zt::slice mine = zt::state_slice(zarn_state);
  zt::record b = zt::alloc_and_add();
  zt::save_runtime_state();
  zt::restore_runtime_state(b);
  zt::slice loaded = zt::state_slice(zarn_state);
  zt::restore_runtime_state(a);

  EXPECT_NE(loaded.current_stack, nullptr);
  EXPECT_EQ(loaded.current_stack, zt::record_slice(b).current_stack);
  EXPECT_EQ(loaded.backtrace_pos, 0);
  EXPECT_EQ(loaded.backtrace_buffer, nullptr);
  EXPECT_EQ(loaded.backtrace_last_exn, Val_unit);
  EXPECT_EQ(loaded.trap_sp_off, 1);
  EXPECT_EQ(loaded.trap_barrier_off, 2);
  for (const void *p : {(const void *)loaded.c_stack, (const void *)loaded.local_roots,
                        (const void *)loaded.gc_regs, (const void *)loaded.gc_regs_buckets,
                        (const void *)loaded.exn_handler, (const void *)loaded.external_raise})
    EXPECT_EQ(p, nullptr);
  EXPECT_EQ(zt::state_slice(zarn_state), mine);
  EXPECT_EQ(zt::active_thread(0), a);
  zt::remove_and_free(b);
}

TEST_F(Slice, SaveAndRestoreCopyEveryField)
{
  struct Case {
    intnat pos, restored;
  };
  // The record keeps backtrace_pos in 32 bits: the sign survives, the high
  // bits do not.
  const Case cases[] = {{0, 0}, {7, 7}, {-5, -5}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN},
                        {((intnat)1 << 33) | 7, 7}};
  zt::record a = zt::active_thread(0);
  zt::slice mine = zt::state_slice(zarn_state);
  uintnat n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pos);
    n++;
    auto word = [&](uintnat k) { return (k << 12) + (n << 4); };
    zt::slice fake = {reinterpret_cast<stack_info *>(word(1)),
                      reinterpret_cast<c_stack_link *>(word(2)),
                      reinterpret_cast<value *>(word(3)),
                      reinterpret_cast<value *>(word(4)),
                      reinterpret_cast<void *>(word(5)),
                      reinterpret_cast<zarn__roots_block *>(word(6)),
                      c.pos,
                      reinterpret_cast<backtrace_slot *>(word(7)),
                      Val_int(n),
                      (intnat)word(8),
                      (intnat)word(9),
                      reinterpret_cast<zarn_exception_context *>(word(10))};
    // Nothing between these calls may use the domain state: it is fake.
    zt::set_state_slice(zarn_state, fake);
    zt::save_runtime_state();
    zt::set_state_slice(zarn_state, mine);
    zt::restore_runtime_state(a);
    zt::slice restored = zt::state_slice(zarn_state);
    zt::slice saved = zt::record_slice(a);
    zt::set_state_slice(zarn_state, mine);
    zt::slice expected = fake;
    expected.backtrace_pos = c.restored;
    EXPECT_EQ(saved, expected);
    EXPECT_EQ(restored, expected);
  }
}

TEST_F(Registry, FailedRecordCreationLeavesTheRingAsItWasAndFreesWhatWasMade)
{
  struct Case {
    const char *name;
    zarn_alloc_kind failing;
    std::vector<std::string> releases;
  };
  const Case cases[] = {
      {"record", ZARN_ALLOC_STAT, {}},
      {"stack", ZARN_ALLOC_STACK, {"zarn_stat_free"}},
      {"profiler state", ZARN_ALLOC_MEMPROF, {"zarn_free_stack", "zarn_stat_free"}},
  };
  zt::record a = zt::active_thread(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    intnat live = zarn_test_live_bytes();
    zarn_test_fail_nth_alloc(c.failing, 1);
    zarn_test_log_start();
    EXPECT_EQ(zt::alloc_and_add(), nullptr);
    zarn_test_log_stop();
    std::vector<std::string> releases;
    for (const Call &call : logged({"zarn_free_stack", "zarn_stat_free", "zarn_memprof_delete_thread"}))
      releases.push_back(call.what);
    EXPECT_EQ(releases, c.releases);
    EXPECT_EQ(zt::next(a), a);
    EXPECT_EQ(zt::prev(a), a);
    EXPECT_EQ(zarn_test_live_bytes(), live);
  }
}

TEST_F(Registry, FreeingARecordReleasesWhatItOwnsInOrder)
{
  zt::record b = zt::alloc_and_add();
  memprof_thread_t memprof = zt::memprof(b);
  stack_info *stack = zt::record_slice(b).current_stack;
  zarn_test_log_start();
  zt::remove_and_free(b);
  zarn_test_log_stop();
  EXPECT_EQ(logged({"zarn_memprof_delete_thread", "zarn_free_stack", "zarn_free_backtrace_buffer",
                    "zarn_free_gc_regs_buckets", "zarn_stat_free"}),
            (std::vector<Call>{{"zarn_memprof_delete_thread", (intnat)memprof},
                               {"zarn_free_stack", (intnat)stack},
                               {"zarn_free_backtrace_buffer", 0},
                               {"zarn_free_gc_regs_buckets", 0},
                               {"zarn_stat_free", (intnat)b}}));
}

// Nobody else runs in the domain: the slice stays where it is, in the state,
// and the record's copy is neither written on the way out nor read on the
// way back.
TEST_F(Slice, ABlockingSectionWithNoOtherThreadKeepsTheSlice)
{
  zt::record a = zt::active_thread(0);
  zt::save_runtime_state();
  zt::slice stale = zt::record_slice(a);
  value v = Val_unit;
  zarn::roots roots(v);
  zt::slice before = zt::state_slice(zarn_state);
  ASSERT_NE(before.local_roots, stale.local_roots);
  zarn_enter_blocking_section();
  EXPECT_EQ(zt::state_slice(zarn_state), before);
  EXPECT_EQ(zt::record_slice(a), stale);
  EXPECT_EQ(zt::active_thread(0), a);
  zarn_leave_blocking_section();
  EXPECT_EQ(zt::state_slice(zarn_state), before);
  EXPECT_EQ(zt::active_thread(0), a);
}

// A leave that finds its record still active skips the restore: what it
// leaves must be what a full restore would. The slice here has a value on
// the Zarn stack, a local root and a last exception on the heap, and a
// collection moves them all while the thread is out: the backup thread
// serves it for the domain.
TEST_F(Slice, ALeaveThatSkipsTheRestoreLeavesWhatARestoreWould)
{
  zarn_record_backtraces(1);
  value kept = zarn_alloc_string("kept");
  zarn::roots roots(kept);
  zarn_stack_push(zarn_alloc_string("on the stack"));
  (void)raised_by([] { zarn_failwith("the last exception"); });
  zt::record a = zt::self_record();
  std::atomic<bool> go{false}, collected{false};
  value d = zarn_domain_spawn(zarn::closure([&](value) {
    wait_until([&] { return go.load(); }, "domain 0 blocks");
    zarn_test_collect();
    collected = true;
    return Val_unit;
  }));
  zarn::roots more(d);
  uintnat collections = zarn_test_collections();
  zarn_enter_blocking_section();
  go = true;
  wait_outside([&] { return collected.load(); }, "domain 1 collects");
  zarn_test_log_start();
  zarn_leave_blocking_section();
  zarn_test_log_stop();
  EXPECT_GT(zarn_test_collections(), collections);
  EXPECT_EQ(zt::active_thread(0), a);
  std::vector<std::string> calls = calls_of(zarn_thread_token());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "zarn_memprof_enter_thread"), 0) << "the restore was not skipped";

  zt::slice skipped = zt::state_slice(zarn_state);
  memprof_thread_t profiled = zarn_memprof_current(zarn_state);
  value last_exn = zarn_state->backtrace_last_exn;
  zt::save_runtime_state();
  zt::restore_runtime_state(a);
  EXPECT_EQ(zt::state_slice(zarn_state), skipped);
  EXPECT_EQ(zarn_state->backtrace_last_exn, last_exn);
  EXPECT_EQ(zarn_memprof_current(zarn_state), profiled);
  EXPECT_EQ(profiled, zt::memprof(a));
  EXPECT_STREQ(String_val(zarn_stack_pop()), "on the stack");
  EXPECT_STREQ(String_val(kept), "kept");
  EXPECT_EQ(zarn::message_of(last_exn), "the last exception");
  zarn_domain_join(d);
}

// The record is kept in a thread-local beside the key, which must never
// disagree with it: checked through a foreign thread's whole membership.
TEST_F(Registry, TheCachedRecordAndTheKeyAgreeThroughARegistration)
{
  EXPECT_EQ(zt::self_record(), zt::key_record());
  zarn::blocking_section outside;
  std::thread([] {
    auto agree = [] { return zt::self_record() == zt::key_record(); };
    EXPECT_TRUE(agree() && zt::self_record() == nullptr);
    ASSERT_EQ(zarn_c_thread_register(), 1);
    EXPECT_TRUE(agree() && zt::self_record() != nullptr);
    zarn_leave_blocking_section();
    EXPECT_TRUE(agree() && zt::self_record() == zt::active_thread(0));
    zarn_enter_blocking_section();
    ASSERT_EQ(zarn_c_thread_unregister(), 1);
    EXPECT_TRUE(agree() && zt::self_record() == nullptr);
  }).join();
}

TEST_F(Registry, TheCachedRecordAndTheKeyAgreeInACreatedThread)
{
  join(spawn([] { EXPECT_EQ(zt::self_record(), zt::key_record()); }));
}

// A enters a blocking section, then B leaves one: B takes over the domain
// with its own slice, and A's record keeps A's slice for A's own return.
TEST_F(Slice, TheThreadThatLeavesABlockingSectionTakesOverWithItsOwnSlice)
{
  zt::record a = zt::active_thread(0);
  std::atomic<bool> a_blocks{false}, b_checked{false};
  zt::slice a_slice{};
  value b = spawn([&] {
    zt::slice b_slice = zt::state_slice(zarn_state);
    zt::record b_record = zt::self_record();
    zarn_enter_blocking_section();
    wait_outside([&] { return a_blocks.load(); }, "A blocks");
    zarn_leave_blocking_section();
    EXPECT_EQ(zt::active_thread(0), b_record);
    EXPECT_EQ(zt::state_slice(zarn_state), b_slice);
    EXPECT_EQ(zt::record_slice(a), a_slice);
    b_checked = true;
  });
  zarn::roots roots(b);
  a_slice = zt::state_slice(zarn_state);
  zarn_enter_blocking_section();
  a_blocks = true;
  wait_outside([&] { return b_checked.load(); }, "B checks");
  zarn_leave_blocking_section();
  EXPECT_EQ(zt::state_slice(zarn_state), a_slice);
  EXPECT_EQ(zt::active_thread(0), a);
  join(b);
}

// Two threads of a domain take turns through blocking sections, each with
// values on its Zarn stack, in local roots, in a register area, under a
// handler and in its backtrace; every turn each must find exactly its own
// slice loaded, and the runtime's ownership checks pass.
TEST_F(Slice, TwoThreadsHandingTheLockBackAndForthEachFindTheirOwn)
{
  constexpr int turns = 500;
  std::atomic<int> turn{1};
  auto take_turns = [&](int me, const char *name) {
    zarn_record_backtraces(1);
    zarn::protect([&] {
      value mark = zarn_alloc_string(name);
      zarn::roots roots(mark);
      zarn_stack_push(mark);
      (void)zarn::protect([&] {
        zarn_raise_at(zarn_make_exception("Failure", name), name);
        return Val_unit;
      });
      struct Turns {
        std::function<void(value *)> body;
      } t{[&](value *regs) {
        regs[0] = mark;
        zt::slice own = zt::state_slice(zarn_state);
        for (int i = 0; i < turns; i++) {
          zarn_enter_blocking_section();
          wait_outside([&] { return turn.load() == me; }, "my turn");
          zarn_leave_blocking_section();
          EXPECT_EQ(zt::state_slice(zarn_state).current_stack, own.current_stack);
          own.backtrace_last_exn = zarn_state->backtrace_last_exn;
          EXPECT_EQ(zt::state_slice(zarn_state), own);
          (void)zarn_alloc_string("moves everything");
          EXPECT_STREQ(String_val(zarn_stack_peek(0)), name);
          EXPECT_STREQ(String_val(regs[0]), name);
          EXPECT_STREQ(String_val(mark), name);
          EXPECT_STREQ(String_val(Field(zarn_state->backtrace_last_exn, 1)), name);
          turn = 3 - me;
        }
      }};
      zarn_with_gc_regs([](value *regs, void *data) { static_cast<Turns *>(data)->body(regs); }, &t);
      (void)zarn_stack_pop();
      return Val_unit;
    });
  };
  value b = spawn([&] { take_turns(2, "thread B"); });
  zarn::roots roots(b);
  take_turns(1, "thread A");
  join(b);
}

} // namespace
