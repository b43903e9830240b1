// Beaconer is linked with the functions a launch with nothing due runs, then those a launch of one
// exchange runs besides, first and side by side, in the order the build found by profiling such
// launches (harness/LaunchOrderMaker.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/OVFunctionPlacement.h"

namespace {

TEST(BeaconerLaunchOrder, TheFunctionsALaunchRunsLieSideBySideInItsOrder) {
  const std::filesystem::path order = OV_BEACONER_FUNCTION_ORDER;
  if (order.empty()) GTEST_SKIP() << "this build does not order Beaconer's functions";
  EXPECT_TRUE(ovTestFunctionsLieInOrder(OV_BEACONER_PROGRAM, order, 100));
}

// A check-in's code follows: writing the request and reading the server's answer run only in a
// launch that exchanges with the server.
TEST(BeaconerLaunchOrder, TheOrderHoldsTheCodeOfAnExchangeBesidesThatOfANothingDueLaunch) {
  const std::filesystem::path order = OV_BEACONER_FUNCTION_ORDER;
  if (order.empty()) GTEST_SKIP() << "this build does not order Beaconer's functions";
  std::ifstream names(order);
  bool writesTheRequest = false;
  bool readsTheAnswer = false;
  for (std::string name; std::getline(names, name);) {
    writesTheRequest |= name.rfind("_ZNK19MacOSCheckinRequest24writeToCodedOutputStream", 0) == 0;
    readsTheAnswer |= name.rfind("_ZN20MacOSCheckinResponse13parseFromData", 0) == 0;
  }
  EXPECT_TRUE(writesTheRequest) << order;
  EXPECT_TRUE(readsTheAnswer) << order;
}

}  // namespace
