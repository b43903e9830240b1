#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/ChildProgram.h"
#include "testsupport/OVTestHome.h"

// A program linked with an order of its functions (ov_order_functions) holds the functions the
// order file names in that order, one after the other. The order is only a hint to the linker,
// which skips a name it does not know, so nothing else would notice were it lost on the way.

// Where the linker placed the functions of one name: a local function of that name may be in
// several objects, and the order places every copy.
struct OVPlacedFunction {
  uint64_t first = UINT64_MAX;
  uint64_t end = 0;
  uint64_t sizes = 0;
  size_t copies = 0;
};

// The functions `program` defines, by symbol name, where the linker placed them.
inline std::map<std::string, OVPlacedFunction> ovTestPlacedFunctions(
    const std::filesystem::path& program, const std::filesystem::path& scratch) {
  const std::filesystem::path listing = scratch / "nm.txt";
  const ChildProgram::Result result =
      ChildProgram::run({"/usr/bin/nm", "--defined-only", "--print-size", program.string()}, {},
                        listing, std::chrono::minutes(1));
  EXPECT_EQ(result.exitStatus, 0) << ovTestReadFile(listing);
  std::map<std::string, OVPlacedFunction> placed;
  std::istringstream lines(ovTestReadFile(listing));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, size, type, name;
    if (!(fields >> address >> size >> type >> name) || (type != "T" && type != "t" && type != "W"))
      continue;
    const uint64_t at = std::stoull(address, nullptr, 16);
    const uint64_t bytes = std::stoull(size, nullptr, 16);
    if (bytes == 0) continue;
    OVPlacedFunction& function = placed[name];
    function.first = std::min(function.first, at);
    function.end = std::max(function.end, at + bytes);
    function.sizes += bytes;
    ++function.copies;
  }
  return placed;
}

// Succeeds when the functions `order` names lie in `program` in its order and side by side (the
// span they fill is their sizes and the alignment between them), and more than `fewest` of them
// are there.
inline ::testing::AssertionResult ovTestFunctionsLieInOrder(const std::filesystem::path& program,
                                                            const std::filesystem::path& order,
                                                            size_t fewest) {
  OVTestHome scratch;
  const std::map<std::string, OVPlacedFunction> placed =
      ovTestPlacedFunctions(program, scratch.path());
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
  if (found <= fewest) {
    return ::testing::AssertionFailure()
           << program << " holds " << found << " of the functions " << order << " names";
  }
  if (!outOfOrder.empty()) {
    return ::testing::AssertionFailure()
           << outOfOrder.size() << " functions placed before one listed earlier, the first "
           << outOfOrder.front();
  }
  if (next - first > sizes + 16 * copies) {
    return ::testing::AssertionFailure()
           << "the functions fill " << next - first << " bytes, their sizes " << sizes;
  }
  return ::testing::AssertionSuccess();
}
