// The package ledger of a test home, in a process of its own: it reads every record, makes the
// transitions its arguments name, in order, and lets the ledger go. Tests kill it between two of
// its writes (OVKilledAtWrite), as a kill of Beaconer would stop the ledger.
//
// Usage: ov_package_ledger_launch <home> [take|hand|install <bundle identifier>]...
// Exits 0 when every transition landed, 1 when one did not, 2 on wrong arguments.
#include <string>
#include <string_view>

#include "Beaconer/packages/OVPackageLedger.h"
#include "testsupport/OVTestHome.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) return 2;
  const OVSettings settings = OVTestHome::settingsAt(argv[1]);
  OVPackageLedger ledger(settings);
  (void)ledger.records();
  for (int i = 2; i < argc; i += 2) {
    const std::string_view transition = argv[i];
    const std::string bundleID = argv[i + 1];
    bool landed = false;
    if (transition == "take") {
      landed = ledger.takeFromCommand({{bundleID, "1.0", "App " + bundleID, "0a"}})[0].verdict ==
               OVPackageLedger::Verdict::Taken;
    } else if (transition == "hand") {
      landed = ledger.handOver({bundleID});
    } else if (transition == "install") {
      landed = ledger.answer(bundleID, true).recorded;
    } else {
      return 2;
    }
    if (!landed) return 1;
  }
  return 0;
}
