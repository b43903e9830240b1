// Beaconer is linked with the functions a launch with nothing due runs, then those a launch of one
// exchange runs besides, first and side by side, in the order the build found by profiling such
// launches (harness/LaunchOrderMaker.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testsupport/BeaconerHome.h"
#include "testsupport/FunctionOrder.h"
#include "testsupport/OVFunctionPlacement.h"

namespace {

const std::filesystem::path kOrder = OV_BEACONER_FUNCTION_ORDER;

TEST(BeaconerLaunchOrder, TheFunctionsALaunchRunsLieSideBySideInItsOrder) {
  if (kOrder.empty()) GTEST_SKIP() << "this build does not order Beaconer's functions";
  EXPECT_TRUE(ovTestFunctionsLieInOrder(OV_BEACONER_PROGRAM, kOrder, 100));
}

// A device that has installed nothing yet has no package registry, which a launch reads through
// code of its own; left out of the order, it lay among the rest of the program.
TEST(BeaconerLaunchOrder, ALaunchWithNothingDueBeforeAnyPackageRunsOnlyOrderedFunctions) {
  if (kOrder.empty()) GTEST_SKIP() << "this build does not order Beaconer's functions";
  BeaconerHome home(OV_BEACONER_PROGRAM);
  ASSERT_TRUE(home.takeTheServersConfiguration());
  const size_t exchanges = home.server().checkinExchanges().size();

  const std::filesystem::path program = std::filesystem::canonical(OV_BEACONER_PROGRAM);
  const std::optional<std::set<std::string>> ran =
      ovProfiledRun(program, home.environment(), home.consoleFile(), home.path() / "callgrind.out",
                    std::chrono::minutes(5));
  ASSERT_TRUE(ran) << "the launch under callgrind failed";
  ASSERT_EQ(home.server().checkinExchanges().size(), exchanges) << "the launch checked in";
  ASSERT_GT(ran->size(), 100u);

  // The span the ordered functions fill; a function that ran counts as ordered when every copy of
  // its name lies inside it (a local function's name may stand for copies in several files).
  OVTestHome scratch;
  const std::map<std::string, OVPlacedFunction> placed =
      ovTestPlacedFunctions(program, scratch.path());
  uint64_t orderedFirst = UINT64_MAX;
  uint64_t orderedEnd = 0;
  std::ifstream names(kOrder);
  for (std::string name; std::getline(names, name);) {
    const auto function = placed.find(name);
    if (name.empty() || name[0] == '#' || function == placed.end()) continue;
    orderedFirst = std::min(orderedFirst, function->second.first);
    orderedEnd = std::max(orderedEnd, function->second.end);
  }
  std::vector<std::string> outside;
  for (const std::string& name : *ran) {
    const auto function = placed.find(name);
    if (function == placed.end() || function->second.first < orderedFirst ||
        function->second.end > orderedEnd) {
      outside.push_back(name);
    }
  }
  EXPECT_TRUE(outside.empty()) << outside.size() << " functions ran outside the ordered ones, "
                               << "the first " << outside.front();
}

}  // namespace
