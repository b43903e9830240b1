// Makes, at build time, the order in which Beaconer's functions are linked: the functions a
// launch with nothing due runs, first and side by side, then those a launch of one exchange with
// the server runs besides. It runs an unordered link of the same code under callgrind, in the
// home of an enrolled device that has checked in (so that its next check-in is not due): with
// nothing due before any package is installed (a registry that does not exist yet takes code of
// its own), then with nothing due and with a check-in forced, as the server asks for one, once it
// has installed packages (the registry with the ledger's journal, snapshot and key table, as every
// launch reads them). It writes the functions of the program's own that ran, one mangled
// name a line, which is the form the linker takes.
//
// usage: ov_launch_order_maker <unordered Beaconer> <order file>
// Fails, and with it the build, when a launch was not the one it stands for or a profile names no
// functions of the program, so that a wrong order is never linked in silence.
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageLedger.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/FunctionOrder.h"

namespace fs = std::filesystem;

namespace {

// Fewer names than this means the profile did not see the launch run.
constexpr size_t kFewestFunctions = 100;

int refuse(const std::string& why) {
  std::cerr << "launch order: " << why << "\n";
  return 1;
}

// The functions of the program's own that one launch under callgrind ran; nothing when the
// launch failed.
std::optional<std::set<std::string>> profiledLaunch(const fs::path& program, BeaconerHome& home,
                                                    const fs::path& profile) {
  return ovProfiledRun(program, home.environment(), home.consoleFile(), profile,
                       std::chrono::minutes(5));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return refuse("usage: ov_launch_order_maker <unordered Beaconer> <order file>");
  const fs::path program = fs::canonical(argv[1]);
  const fs::path order = argv[2];

  BeaconerHome home(program);
  if (!home.takeTheServersConfiguration()) return refuse("the first launch failed");
  const size_t configured = home.server().checkinExchanges().size();
  const std::optional<std::set<std::string>> nothingDueWithoutPackages =
      profiledLaunch(program, home, home.path() / "nothing-due-empty.callgrind.out");
  if (!nothingDueWithoutPackages) {
    return refuse("the launch with nothing due and no package failed under callgrind");
  }
  if (home.server().checkinExchanges().size() != configured) {
    return refuse("the launch without packages under callgrind checked in");
  }
  {
    // Two packages installed, the editor's hand-off on record, as a launch finds them after an
    // install.
    OVPackageLedger ledger(home.settings());
    const std::vector<OVPackageIdentity> packages = {{"com.example.editor", "1.0", "P", "0a"},
                                                     {"com.example.viewer", "1.0", "P", "0a"}};
    for (const OVPackageLedger::Decision& decision : ledger.takeFromCommand(packages)) {
      if (decision.verdict != OVPackageLedger::Verdict::Taken) {
        return refuse("the package registry cannot be written");
      }
    }
    if (!ledger.handOver({"com.example.editor"})) {
      return refuse("the hand-off cannot be recorded");
    }
    for (const OVPackageIdentity& package : packages) {
      if (!ledger.answer(package.bundleID, true).recorded) {
        return refuse("the package registry cannot be written");
      }
    }
  }
  // The launches with nothing due that follow one another all day long, each answered by the
  // ledger's snapshot rather than by every record.
  if (home.launchBeaconer().exitStatus != 0) return refuse("the second launch failed");
  const size_t exchanges = home.server().checkinExchanges().size();

  const std::optional<std::set<std::string>> nothingDue =
      profiledLaunch(program, home, home.path() / "nothing-due.callgrind.out");
  if (!nothingDue) return refuse("the launch with nothing due failed under callgrind");
  if (home.server().checkinExchanges().size() != exchanges) {
    return refuse("the profiled launch checked in: it was not one with nothing due");
  }
  if (!ovu_writePropertyList(ovu_forceCheckinFileURL(home.settings()),
                             OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}}))) {
    return refuse("cannot write the forced check-in marker");
  }
  const std::optional<std::set<std::string>> oneExchange =
      profiledLaunch(program, home, home.path() / "one-exchange.callgrind.out");
  if (!oneExchange) return refuse("the forced launch failed under callgrind");
  if (home.server().checkinExchanges().size() != exchanges + 1) {
    return refuse("the forced launch under callgrind did not check in once");
  }
  for (const std::set<std::string>* ran :
       {&*nothingDueWithoutPackages, &*nothingDue, &*oneExchange}) {
    if (ran->size() < kFewestFunctions) {
      return refuse("a profile names " + std::to_string(ran->size()) + " functions of " +
                    program.string());
    }
  }
  // Both launches with nothing due come first as one group, so that neither home's launch reaches
  // past it.
  std::set<std::string> nothingDueEither = *nothingDueWithoutPackages;
  nothingDueEither.insert(nothingDue->begin(), nothingDue->end());
  if (!ovWriteFunctionOrder(order,
                            "Functions of Beaconer that a launch with nothing due runs, then those "
                            "a launch of one\nexchange runs besides, placed side by side by the "
                            "link. Made by ov_launch_order_maker at\nbuild time.",
                            {nothingDueEither, *oneExchange})) {
    return refuse("cannot write " + order.string());
  }
  return 0;
}
