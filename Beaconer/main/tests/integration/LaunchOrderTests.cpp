// Beaconer is linked with the functions a launch with nothing due runs first and side by side,
// in the order the build found by profiling such a launch (Beaconer/main/order/). The order is
// only a hint to the linker, which skips a name it does not know, so nothing else would notice
// were it lost on the way: the functions it names must lie in Beaconer in its order, one after
// the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/ChildProgram.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

// Where the linker placed the functions of one name: a local function of that name may be in
// several objects, and the order places every copy.
struct PlacedFunction {
  uint64_t first = UINT64_MAX;
  uint64_t end = 0;
  uint64_t sizes = 0;
  size_t copies = 0;
};

// The functions `program` defines, by symbol name, where the linker placed them.
std::map<std::string, PlacedFunction> placedFunctions(const fs::path& program,
                                                      const fs::path& scratch) {
  const fs::path listing = scratch / "nm.txt";
  const ChildProgram::Result result =
      ChildProgram::run({"/usr/bin/nm", "--defined-only", "--print-size", program.string()}, {},
                        listing, std::chrono::minutes(1));
  EXPECT_EQ(result.exitStatus, 0) << ovTestReadFile(listing);
  std::map<std::string, PlacedFunction> placed;
  std::istringstream lines(ovTestReadFile(listing));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, size, type, name;
    if (!(fields >> address >> size >> type >> name) || (type != "T" && type != "t" && type != "W"))
      continue;
    const uint64_t at = std::stoull(address, nullptr, 16);
    const uint64_t bytes = std::stoull(size, nullptr, 16);
    if (bytes == 0) continue;
    PlacedFunction& function = placed[name];
    function.first = std::min(function.first, at);
    function.end = std::max(function.end, at + bytes);
    function.sizes += bytes;
    ++function.copies;
  }
  return placed;
}

TEST(BeaconerLaunchOrder, TheFunctionsALaunchWithNothingDueRunsLieSideBySideInItsOrder) {
  const fs::path order = OV_BEACONER_FUNCTION_ORDER;
  if (order.empty()) GTEST_SKIP() << "this build does not order Beaconer's functions";
  OVTestHome scratch;
  const std::map<std::string, PlacedFunction> placed =
      placedFunctions(OV_BEACONER_PROGRAM, scratch.path());

  std::vector<std::string> outOfOrder;
  size_t found = 0;
  size_t copies = 0;
  uint64_t next = 0;
  uint64_t first = UINT64_MAX;
  uint64_t sizes = 0;
  std::ifstream names(order);
  for (std::string name; std::getline(names, name);) {
    if (name.empty() || name[0] == '#') continue;
    const auto function = placed.find(name);
    // Folded into another function, or inlined everywhere: not a function of its own.
    if (function == placed.end()) continue;
    ++found;
    if (function->second.first < next) outOfOrder.push_back(name);
    next = function->second.end;
    first = std::min(first, function->second.first);
    sizes += function->second.sizes;
    copies += function->second.copies;
  }
  ASSERT_GT(found, 100u) << "Beaconer holds few of the functions " << order << " names";
  EXPECT_THAT(outOfOrder, ::testing::IsEmpty()) << "placed before a function listed earlier";
  // Side by side: the span they fill is their sizes and the alignment between them.
  EXPECT_LE(next - first, sizes + 16 * copies);
}

}  // namespace
