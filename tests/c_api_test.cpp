// SPDX-License-Identifier: MIT
// The public headers compiled as C, and the shared libraries themselves:
// this test links libzarnthreads.so, built as it ships but against the
// testing build of the runtime, not the test build of the library.
#include <gtest/gtest.h>

#include "c_api/foreign.h"
#include "c_api/roots.h"
#include "zarn/domain.h"
#include "zarn/testing.h"
#include "zarn/threads.h"
#include "zarn/zarn.hpp"

namespace {

TEST(SharedLibrary, AForeignThreadWrittenInCRegistersRunsAndUnregisters)
{
  zarn_runtime_start();
  ASSERT_TRUE(Is_long(zarn::protect([] { return zarn_thread_initialize(Val_unit); })));
  foreign_result r;
  ASSERT_EQ(run_foreign_thread(&r), 0);
  EXPECT_EQ(r.registered, 1);
  EXPECT_EQ(r.id, 1);
  EXPECT_TRUE(r.start_closure_is_unit);
  EXPECT_TRUE(r.string_ok);
  EXPECT_EQ(r.own_stats_rc, 0);
  EXPECT_EQ(r.own_holdings, 2u) << "its registration, and its return from a blocking section";
  EXPECT_EQ(r.domain_stats_rc, 0);
  EXPECT_GT(r.domain_holdings, r.own_holdings);
  EXPECT_EQ(r.unregistered, 1);
}

// An exception raised in the runtime crosses into the shared library and
// back: the library catches a failed descriptor during registration.
TEST(SharedLibrary, ExceptionsCrossTheLibrariesBoundary)
{
  zarn_runtime_start();
  zarn::protect([] { return zarn_thread_initialize(Val_unit); });
  zarn_test_fail_nth_alloc(ZARN_ALLOC_HEAP, 1);
  foreign_result f;
  ASSERT_EQ(run_foreign_thread(&f), 0);
  EXPECT_EQ(f.registered, 0);
  value raised = zarn::protect([] {
    // The record, then the status's event.
    zarn_test_fail_nth_alloc(ZARN_ALLOC_STAT, 2);
    return zarn_thread_new(zarn::closure([](value) { return Val_unit; }));
  });
  ASSERT_TRUE(Is_exception_result(raised));
  EXPECT_EQ(zarn::message_of(Extract_exception(raised)), "Thread.create: Cannot allocate memory");
}

// C code keeps its values with ZARN_ROOTS across collections that move
// them, and a raise out of it unregisters its blocks: before, the raise
// left the C block registered above the callback's own, whose release then
// found the blocks out of order and stopped the process.
TEST(SharedLibrary, LocalRootsOfCSurviveCollectionsAndAreDroppedByARaise)
{
  zarn_runtime_start();
  EXPECT_EQ(c_roots_survive_collections(), 1);
  EXPECT_EQ(c_roots_are_unregistered_by_a_raise(), 1);
  EXPECT_EQ(c_roots_survive_collections(), 1);
}

} // namespace
