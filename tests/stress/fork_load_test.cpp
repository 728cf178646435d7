// SPDX-License-Identifier: MIT
// Repeated forks while the parent's threads churn: at each fork some of
// them wait for the master lock, some are in blocking sections, some are
// in the middle of a yield handoff, some are being created or are ending
// (see creation_churn), and foreign threads are registering or
// unregistering. Every child must come
// out with only the forking thread, in a state it can go on from.
//
// Each check runs in the child, which exits with the number of the first
// that failed (0 when all held). Under ThreadSanitizer a child may start
// threads only with die_after_fork=0, which the tsan preset sets.
#include <time.h>

#include <thread>

#include "fixture.h"
#include "stress_support.h"

using namespace zarn_test;

namespace {

using ForkUnderLoad = ThreadsTest;

constexpr int forks = 200;
// GCC 12's sanitizers do not lock their allocators around fork(): a thread
// that starts or exits at the moment of the fork, both of which allocate
// or free through the sanitizer, leaves the child's allocator locked for
// ever. Under a sanitizer the parent's threads churn without creating any;
// the default build, whose C library allocator is fork-safe, churns
// creations too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool creation_churn = false;
#else
constexpr bool creation_churn = true;
#endif
constexpr int churners = 4;
constexpr int foreign_threads = 2;
constexpr long nap_nsec = 100 * 1000;

void nap()
{
  struct timespec t = {0, nap_nsec};
  nanosleep(&t, nullptr);
}

// Threads of domain 0 that create and join, yield, block, allocate and
// raise until told to stop; each counts its rounds.
class churn {
 public:
  churn()
  {
    for (int i = 0; i < churners; i++) {
      zarn_register_generational_global_root(&descrs_[i]);
      zarn_modify_generational_global_root(&descrs_[i], spawn([this, i] { churn_zarn(i); }));
    }
    for (int i = 0; i < foreign_threads; i++) foreign_.emplace_back([this] { churn_foreign(); });
  }

  ~churn()
  {
    stop_ = true;
    for (value &d : descrs_) {
      join(d);
      zarn_remove_generational_global_root(&d);
    }
    zarn_enter_blocking_section();
    for (std::thread &t : foreign_) t.join();
    zarn_leave_blocking_section();
  }

  const value *descrs() const { return descrs_; }
  uint64_t rounds() const { return rounds_.load(); }
  // Every thread of the churn has begun its first round.
  bool all_started() const { return started_.load() == churners + foreign_threads; }

 private:
  void churn_zarn(int me)
  {
    stress::rng r((uint64_t)me + 1);
    value kept = zarn_alloc_string("kept by a churner");
    zarn::roots roots(kept);
    started_++;
    while (!stop_) {
      switch (r.between(creation_churn ? 0 : 1, 4)) {
      case 0: join(spawn([] { (void)zarn_alloc_string("a short life"); })); break;
      case 1: zarn_thread_yield(Val_unit); break;
      case 2: {
        zarn::blocking_section outside;
        nap();
        break;
      }
      case 3: (void)raised_by([] { zarn_failwith("caught"); }); break;
      default: zarn_poll(); (void)zarn_alloc_small(3, 0);
      }
      EXPECT_STREQ(String_val(kept), "kept by a churner");
      rounds_++;
    }
  }

  void churn_foreign()
  {
    started_++;
    while (!stop_) {
      if (zarn_c_thread_register() != 1) ADD_FAILURE() << "a registration failed";
      zarn_leave_blocking_section();
      (void)zarn_alloc_string("a foreign thread's string");
      zarn_enter_blocking_section();
      if (zarn_c_thread_unregister() != 1) ADD_FAILURE() << "an unregistration failed";
      rounds_++;
    }
  }

  value descrs_[churners] = {Val_unit, Val_unit, Val_unit, Val_unit};
  std::vector<std::thread> foreign_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::atomic<uint64_t> rounds_{0};
};

constexpr auto child_limit = std::chrono::seconds(60);

// Forks; the child runs checks, each returning whether it held, and exits
// with the number of the first that did not. Returns that number, or one
// of stress::run_in_child's codes for a child that did not exit.
int child_failure(const std::vector<std::function<bool()>> &checks)
{
  return stress::run_in_child(
      [&] {
        int n = 0;
        for (const auto &check : checks) {
          n++;
          if (!check()) return n;
        }
        return 0;
      },
      child_limit);
}

TEST_F(ForkUnderLoad, EveryChildKeepsOnlyTheForkingThreadAndCanGoOn)
{
  value kept = zarn_alloc_string("kept across the fork");
  zarn::roots roots(kept);
  zarn_stack_push(kept);
  zt::record self = zt::self_record();
  churn load;
  wait_until([&] { return load.all_started(); }, "every thread of the churn starts");
  for (int f = 0; f < forks; f++) {
    uint64_t rounds = load.rounds();
    wait_until([&] { return load.rounds() > rounds; }, "the parent's threads churn between forks");
    int failed = child_failure({
        [&] { return zt::ring_size(0) == 1 && zt::active_thread(0) == self; },
        [] {
          st_masterlock *m = zt::domain_masterlock(0);
          return zt::masterlock_busy(m) && zt::masterlock_waiters_locked(m) == 0;
        },
        [&] {
          zarn_test_collect();
          return std::string(String_val(kept)) == "kept across the fork" && zarn_stack_peek(0) == kept;
        },
        // The parent's threads are gone: joining them returns at once.
        [&] {
          for (int i = 0; i < churners; i++) join(load.descrs()[i]);
          return true;
        },
        [] {
          std::atomic<bool> ran{false};
          value d = spawn([&] { ran = String_val(zarn_alloc_string("child")) == std::string("child"); });
          zarn::roots roots(d);
          join(d);
          return ran.load();
        },
        [] {
          zarn_enter_blocking_section();
          zarn_leave_blocking_section();
          return zt::active_thread(0) == zt::self_record() && zt::ring_size(0) == 1;
        },
    });
    ASSERT_EQ(failed, 0) << "fork " << f << " of " << forks << " (" << stress::child_hung << ": the child hung)";
  }
  EXPECT_EQ(zarn_stack_pop(), kept);
}

} // namespace
