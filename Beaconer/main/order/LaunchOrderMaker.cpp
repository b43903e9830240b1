// Makes, at build time, the order in which Beaconer's functions are linked: the functions a
// launch with nothing due runs, first and side by side. It runs an unordered link of the same
// code once under callgrind, in the home of an enrolled device that has checked in (so that its
// next check-in is not due) and installed packages (a registry with its description and a
// hand-off record with its journal, as every launch reads them), and writes the functions of
// the program's own that ran, one mangled name a line, which is the form the linker takes.
//
// usage: ov_launch_order_maker <unordered Beaconer> <order file>
// Fails, and with it the build, when the launch was not one with nothing due or the profile
// names no functions of the program, so that a wrong order is never linked in silence.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Beaconer/packages/OVPackageHandoffs.h"
#include "Beaconer/packages/OVPackageInfoList.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";
// Fewer names than this means the profile did not see the launch run.
constexpr size_t kFewestFunctions = 100;

// The functions of `program` that ran, by their symbol names, from a callgrind profile written
// with --demangle=no. callgrind names an object (ob=, cob=) or a function (fn=, cfn=) in full
// once, then by its number; a function counts when it ran inside the program itself. Addresses
// without a name and recursion marks ('2) are left out: the linker knows neither.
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

int refuse(const std::string& why) {
  std::cerr << "launch order: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return refuse("usage: ov_launch_order_maker <unordered Beaconer> <order file>");
  const fs::path program = fs::canonical(argv[1]);
  const fs::path order = argv[2];

  BeaconerHome home(program);
  home.installBeaconerJob();
  home.server().enqueueCheckin(*MacOSCheckinResponse::builder()
                                    .setStatus(kOVResponseStatusSuccess)
                                    .setCheckinHash("configured")
                                    .setMacOsagentConfiguration(CheckinAnswers::agent("agent", 15))
                                    .build());
  if (home.launchBeaconer().exitStatus != 0) return refuse("the first launch failed");
  OVPackageInfoList::Packages packages;
  for (const char* bundleID : {"com.example.editor", "com.example.viewer"}) {
    packages[bundleID] = std::make_shared<OVPackageInfo>(
        bundleID, "1.0", "P", "0a", std::string(OVPackageInfo::kStateInstalled));
  }
  std::ofstream(OVPackageInfoList::plistURL(home.settings()), std::ios::binary)
      << *OVPackageInfoList::archivedData(packages);
  {
    OVPackageHandoffs handoffs(home.settings());
    if (!handoffs.takeInHand({"com.example.editor"}, OVPlistDate::clock::now()) ||
        !handoffs.handOver({"com.example.editor"}, OVPlistDate::clock::now())) {
      return refuse("the hand-off record cannot be written");
    }
  }
  // The launches with nothing due that follow one another all day long: the first after the
  // installs writes the registry's description, which the next ones read instead of the registry.
  if (home.launchBeaconer().exitStatus != 0) return refuse("the second launch failed");
  const size_t exchanges = home.server().checkinExchanges().size();

  const fs::path profile = home.path() / "callgrind.out";
  const ChildProgram::Result result =
      ChildProgram::run({kValgrind, "--tool=callgrind", "--demangle=no",
                         "--callgrind-out-file=" + profile.string(), program.string()},
                        home.environment(), home.consoleFile(), std::chrono::minutes(5));
  if (result.exitStatus != 0) return refuse("the launch under callgrind failed");
  if (home.server().checkinExchanges().size() != exchanges) {
    return refuse("the profiled launch checked in: it was not one with nothing due");
  }
  const std::set<std::string> ran = functionsThatRan(profile, program.string());
  if (ran.size() < kFewestFunctions) {
    return refuse("the profile names " + std::to_string(ran.size()) + " functions of " +
                  program.string());
  }
  const fs::path staged = order.string() + ".new";
  {
    std::ofstream out(staged);
    out << "# Functions of Beaconer that a launch with nothing due runs, placed side by side by "
           "the\n# link. Made by ov_launch_order_maker at build time.\n";
    for (const std::string& name : ran) out << name << "\n";
    if (!out) return refuse("cannot write " + staged.string());
  }
  fs::rename(staged, order);
  return 0;
}
