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
#include <memory>
#include <set>
#include <string>

#include "Beaconer/packages/OVPackageHandoffs.h"
#include "Beaconer/packages/OVPackageInfoList.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/FunctionOrder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";
// Fewer names than this means the profile did not see the launch run.
constexpr size_t kFewestFunctions = 100;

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
  const std::set<std::string> ran = ovFunctionsThatRan(profile, program.string());
  if (ran.size() < kFewestFunctions) {
    return refuse("the profile names " + std::to_string(ran.size()) + " functions of " +
                  program.string());
  }
  if (!ovWriteFunctionOrder(order,
                            "Functions of Beaconer that a launch with nothing due runs, placed "
                            "side by side by the\nlink. Made by ov_launch_order_maker at build "
                            "time.",
                            ran)) {
    return refuse("cannot write " + order.string());
  }
  return 0;
}
