// Beaconer: the background agent the job control starts on a schedule and when a watched folder
// gets a file. It takes no command-line options for its work; everything it needs comes from its
// settings. The exceptions, --help, --version and --status, answer without launching.
#include <cstdio>
#include <optional>
#include <string_view>

#include "Beaconer/launch/OVBeaconerLaunch.h"
#include "Beaconer/status/OVBeaconerStatusReport.h"
#include "foundation/crypto/OVCryptoAlgorithms.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVBundle.h"
#include "foundation/storage/OVProgramOptions.h"

namespace {

// Every argument but these is refused (below).
constexpr OVProgramOptions kOptions{
    "Beaconer", "usage: Beaconer [--help | --version | --status [--json]]",
    "Beaconer is the device-management agent of this computer. Once Tidewell has enrolled the\n"
    "computer, the user's service manager starts it on its schedule and whenever a file waits\n"
    "for it; each run checks in with the management server when one is due and carries out\n"
    "what the server asks. It is not meant to be started by hand.\n"
    "\n"
    "  --help     print this text\n"
    "  --version  print the version and build of the installed client\n"
    "  --status   print where the agent stands: its enrolment, its check-ins, its packages and\n"
    "             what waits to go to the server; checks nothing in and writes nothing\n"
    "  --json     with --status, print it as one JSON object\n"
    "\n"
    "Its lines reach the journal (journalctl --user); the full log is in\n"
    "~/.local/share/com.orvane.tidewell/. Settings can be overridden in\n"
    "~/.config/orvane/settings.plist.\n",
    /*refusesOtherArguments=*/false};
// The exit status of a command line it does not take.
constexpr int kUsageStatus = 2;

// Whether the command line asks for the status, and as JSON; nothing when it does not.
std::optional<bool> statusRequest(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  const std::string_view second = argc > 2 ? argv[2] : "";
  if (argc == 2 && first == "--status") return false;
  if (argc == 3 && ((first == "--status" && second == "--json") ||
                    (first == "--json" && second == "--status"))) {
    return true;
  }
  return std::nullopt;
}

// One heap that every thread shares.
constexpr int kAllocatorHeaps = 1;

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = ovu_answerProgramOptions(kOptions, argc, argv)) return *status;
  // An option meant for another program must not start a launch that checks in and writes.
  if (argc > 1) {
    if (const std::optional<bool> json = statusRequest(argc, argv))
      return beaconerStatusMain(*json);
    std::fprintf(stderr, "%s\n", kOptions.usage);
    return kUsageStatus;
  }
  // Beaconer's threads mostly wait on the network and the disk. glibc would give each its own
  // heap and keep whatever each heap once held: a conversation of many commands, whose saves run
  // on the check-in queue's threads, then held several heaps' worth of freed memory, and a large
  // command parsed on the network's thread, then taken on the main one and downloaded on the
  // queue's, held what each phase freed in a heap the next could not use.
  ovu_limitAllocatorHeaps(kAllocatorHeaps);
  ovu_keepCryptoLibraryUntilExit();
  // Every path of a launch is built from the bundle identifier; a launch is short and takes the
  // Info.plist it started with rather than look at the file for each path.
  OVBundleInfoPin infoPlistOfThisLaunch;
  return beaconerMain();
}
