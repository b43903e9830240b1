// The list of the functions a launch with nothing due runs (Beaconer/main/launch-order.txt),
// which the link places side by side, held to a real launch: Beaconer runs once under callgrind
// in the home of an enrolled device that has installed packages and whose next check-in is not
// due, and every function of Beaconer's own that ran must be in the list. A function missing
// from it only costs memory, so nothing else would notice; the test writes the list the launch
// calls for beside itself, to copy over the old one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageHandoffs.h"
#include "Beaconer/packages/OVPackageInfoList.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";

// The names a list file holds: one a line, without the comment lines.
std::set<std::string> namesInList(const fs::path& file) {
  std::set<std::string> names;
  std::ifstream list(file);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

// The functions of `program` that ran, from a callgrind profile. callgrind names an object
// (ob=, cob=) or a function (fn=, cfn=) in full once, then by its number; a function counts when
// it ran inside the program itself. Addresses without a name and recursion marks ('2) are left
// out, as the linker knows neither.
std::set<std::string> functionsThatRan(const fs::path& profile, const std::string& program) {
  std::map<std::string, std::string> objects;
  std::map<std::string, std::string> functions;
  std::set<std::string> ran;
  std::string current;
  std::ifstream lines(profile);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || line.size() < equals + 2 || line[equals + 1] != '(') {
      continue;
    }
    const std::string kind = line.substr(0, equals);
    const size_t close = line.find(')', equals);
    if (close == std::string::npos) continue;
    const std::string id = line.substr(equals + 2, close - equals - 2);
    const std::string name = close + 2 <= line.size() ? line.substr(close + 2) : "";
    if (kind == "ob" || kind == "cob") {
      if (!name.empty()) objects[id] = name;
      if (kind == "ob") current = objects[id];
    } else if (kind == "fn" || kind == "cfn") {
      if (!name.empty()) functions[id] = name;
      if (kind == "fn" && current == program) ran.insert(functions[id]);
    }
  }
  std::set<std::string> names;
  for (std::string name : ran) {
    const size_t mark = name.rfind('\'');
    if (mark != std::string::npos) name.erase(mark);
    if (!name.empty() && name.rfind("0x", 0) != 0 && name[0] != '(') names.insert(name);
  }
  return names;
}

TEST(BeaconerLaunchOrder, EveryFunctionALaunchWithNothingDueRunsIsInTheList) {
  const fs::path list = OV_BEACONER_FUNCTION_ORDER;
  if (list.empty()) GTEST_SKIP() << "this build does not order Beaconer's functions";
  ASSERT_TRUE(fs::exists(kValgrind)) << "the check needs valgrind (./run setup installs it)";

  BeaconerHome home(OV_BEACONER_PROGRAM);
  home.installBeaconerJob();
  // A device that checked in (so the next check-in waits for its interval) and installed
  // packages: a registry and a hand-off record with its journal, as every launch reads them.
  home.server().enqueueCheckin(*MacOSCheckinResponse::builder()
                                    .setStatus(kOVResponseStatusSuccess)
                                    .setCheckinHash("configured")
                                    .setMacOsagentConfiguration(CheckinAnswers::agent("agent", 15))
                                    .build());
  ASSERT_EQ(home.launchBeaconer().exitStatus, 0) << ovTestReadFile(home.consoleFile());
  OVPackageInfoList::Packages packages;
  for (const char* bundleID : {"com.example.editor", "com.example.viewer"}) {
    packages[bundleID] = std::make_shared<OVPackageInfo>(
        bundleID, "1.0", "P", "0a", std::string(OVPackageInfo::kStateInstalled));
  }
  ovTestWriteFile(OVPackageInfoList::plistURL(home.settings()),
                  *OVPackageInfoList::archivedData(packages));
  {
    OVPackageHandoffs handoffs(home.settings());
    ASSERT_TRUE(handoffs.takeInHand({"com.example.editor"}, OVPlistDate::clock::now()));
    ASSERT_TRUE(handoffs.handOver({"com.example.editor"}, OVPlistDate::clock::now()));
  }
  // The launches with nothing due that follow one another all day long: the first after the
  // installs writes the registry's description, which the next ones read instead of the registry.
  ASSERT_EQ(home.launchBeaconer().exitStatus, 0) << ovTestReadFile(home.consoleFile());
  const size_t exchanges = home.server().checkinExchanges().size();

  const fs::path profile = home.path() / "callgrind.out";
  const std::string program = fs::canonical(OV_BEACONER_PROGRAM).string();
  const ChildProgram::Result result =
      ChildProgram::run({kValgrind, "--tool=callgrind", "--demangle=no",
                         "--callgrind-out-file=" + profile.string(), program},
                        home.environment(), home.consoleFile(), std::chrono::minutes(3));
  ASSERT_EQ(result.exitStatus, 0) << ovTestReadFile(home.consoleFile());
  ASSERT_EQ(home.server().checkinExchanges().size(), exchanges);
  ASSERT_THAT(ovTestReadFile(home.logFile()),
              HasSubstr("Beaconer: force - 0, on time - 0, send commands - 0"));

  const std::set<std::string> ran = functionsThatRan(profile, program);
  ASSERT_GT(ran.size(), 100u) << "the profile names no functions of " << program;
  const std::set<std::string> listed = namesInList(list);
  std::vector<std::string> missing;
  for (const std::string& name : ran) {
    if (!listed.count(name)) missing.push_back(name);
  }
  const fs::path fresh = fs::path(OV_TEST_OUTPUT_FOLDER) / "launch-order.txt";
  if (!missing.empty()) {
    std::ofstream out(fresh);
    out << "# Functions of Beaconer that a launch with nothing due runs, placed side by side by "
           "the\n# link. Made by the test BeaconerLaunchOrder from the launch it checks.\n";
    for (const std::string& name : ran) out << name << "\n";
  }
  EXPECT_THAT(missing, IsEmpty()) << "the launch ran functions that " << list
                                  << " does not name; the list this launch calls for is " << fresh
                                  << ": copy it over " << list;
}

}  // namespace
