// The fatal stop: its line on standard error and its exit status.
#include <gtest/gtest.h>

#include "base/runtime/fatal.hpp"

TEST(FatalDeathTest, WritesOneLineAndExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(norbe::fatal("unable to create thread with 8MiB stack", "Resource temporarily unavailable"),
              testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: Resource temporarily unavailable\n$");
  EXPECT_EXIT(norbe::fatal("auth missing"), testing::ExitedWithCode(101), "^auth missing\n$");
}
