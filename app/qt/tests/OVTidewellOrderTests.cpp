// Tidewell is linked with the functions it runs until it rests on its home's page first and side
// by side, in the order the build found by profiling it in each home it rests in
// (harness/TidewellOrderMaker.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/OVFunctionPlacement.h"

namespace {

TEST(OVTidewellOrderTests, TheFunctionsTidewellRunsUntilItRestsLieSideBySideInItsOrder) {
  const std::filesystem::path order = OV_TIDEWELL_FUNCTION_ORDER;
  if (order.empty()) GTEST_SKIP() << "this build does not order Tidewell's functions";
  EXPECT_TRUE(ovTestFunctionsLieInOrder(OV_TIDEWELL_PROGRAM, order, 100));
}

}  // namespace
