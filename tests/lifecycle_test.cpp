// Process-level tests of the command line, the pipeline file and the shutdown paths.
#include <gtest/gtest.h>

#include "lifecycle.hpp"
#include "test_support.hpp"

TEST(CommandLine, VersionAlone)
{
  RunResult r = run_korvanta({"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "5d0a7e2-tarnvix-network-overlay-1.2.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(StallVerdict, RepeatedPositionIsAStall)
{
  int64_t prev = -1;
  EXPECT_FALSE(stall_detected(prev, true, 0));
  EXPECT_TRUE(stall_detected(prev, true, 0));
}
