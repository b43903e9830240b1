// Beaconer: the background agent the job control starts on a schedule and when a watched folder
// gets a file. It takes no command-line options; everything it needs comes from its settings.
// The one exception, --version, answers from the Info.plist beside it without launching.
#include <cstdio>
#include <string_view>

#include "Beaconer/launch/OVBeaconerLaunch.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVBundle.h"

namespace {

constexpr const char* kUsage = "usage: Beaconer [--version]";
// The main thread's heap and one that the other threads share.
constexpr int kAllocatorHeaps = 2;

int printVersion() {
  const OVBundle bundle = OVBundle::bundleAtFolder(ovu_executableFolder());
  const OVPlistValue* version = bundle.infoDictionary().find("CFBundleShortVersionString");
  const OVPlistValue* build = bundle.infoDictionary().find("CFBundleVersion");
  if (!version || !version->string()) {
    std::fprintf(stderr, "Beaconer: no version in %s\n", (bundle.folder() / "Info.plist").c_str());
    return 1;
  }
  if (build && build->string()) {
    std::printf("Beaconer %s (%s)\n", version->string()->c_str(), build->string()->c_str());
  } else {
    std::printf("Beaconer %s\n", version->string()->c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") return printVersion();
  // An option meant for another program must not start a launch that checks in and writes.
  if (argc > 1) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  // Beaconer's threads mostly wait on the network and the disk. glibc would give each its own
  // heap and keep whatever each heap once held: a conversation of many commands, whose saves run
  // on the check-in queue's threads, then held several heaps' worth of freed memory.
  ovu_limitAllocatorHeaps(kAllocatorHeaps);
  return beaconerMain();
}
