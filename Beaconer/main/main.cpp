// Beaconer: the background agent the job control starts on a schedule and when a watched folder
// gets a file. It takes no command-line options; everything it needs comes from its settings.
// The exceptions, --help and --version, answer without launching.
#include "Beaconer/launch/OVBeaconerLaunch.h"
#include "foundation/crypto/OVCryptoAlgorithms.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVBundle.h"
#include "foundation/storage/OVProgramOptions.h"

namespace {

// An option meant for another program must not start a launch that checks in and writes, so
// every other argument is refused.
constexpr OVProgramOptions kOptions{
    "Beaconer", "usage: Beaconer [--help | --version]",
    "Beaconer is the device-management agent of this computer. Once Tidewell has enrolled the\n"
    "computer, the user's service manager starts it on its schedule and whenever a file waits\n"
    "for it; each run checks in with the management server when one is due and carries out\n"
    "what the server asks. It is not meant to be started by hand.\n"
    "\n"
    "  --help     print this text\n"
    "  --version  print the version and build of the installed client\n"
    "\n"
    "Its lines reach the journal (journalctl --user); the full log is in\n"
    "~/.local/share/com.orvane.tidewell/. Settings can be overridden in\n"
    "~/.config/orvane/settings.plist.\n",
    /*refusesOtherArguments=*/true};
// The main thread's heap and one that the other threads share.
constexpr int kAllocatorHeaps = 2;

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = ovu_answerProgramOptions(kOptions, argc, argv)) return *status;
  // Beaconer's threads mostly wait on the network and the disk. glibc would give each its own
  // heap and keep whatever each heap once held: a conversation of many commands, whose saves run
  // on the check-in queue's threads, then held several heaps' worth of freed memory.
  ovu_limitAllocatorHeaps(kAllocatorHeaps);
  ovu_keepCryptoLibraryUntilExit();
  // Every path of a launch is built from the bundle identifier; a launch is short and takes the
  // Info.plist it started with rather than look at the file for each path.
  OVBundleInfoPin infoPlistOfThisLaunch;
  return beaconerMain();
}
