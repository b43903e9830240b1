// Beaconer is linked with the functions a launch with nothing due runs, then those a launch of one
// exchange runs besides, first and side by side, in the order the build found by profiling such
// launches (harness/LaunchOrderMaker.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/OVFunctionPlacement.h"

namespace {

TEST(BeaconerLaunchOrder, TheFunctionsALaunchRunsLieSideBySideInItsOrder) {
  const std::filesystem::path order = OV_BEACONER_FUNCTION_ORDER;
  if (order.empty()) GTEST_SKIP() << "this build does not order Beaconer's functions";
  EXPECT_TRUE(ovTestFunctionsLieInOrder(OV_BEACONER_PROGRAM, order, 100));
}

}  // namespace
