// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
  // Death tests re-run the test in a fresh process: a fork of a process
  // with the runtime's threads in it would not be safe.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
