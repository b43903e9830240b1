/*
 * Answers "--help" and "--version" before a program starts its work, and turns unwanted arguments
 * into a usage error. The caller exits with a returned status and carries on when it gets nothing.
 */
#include "foundation/storage/OVProgramOptions.h"

#include <cstdio>
#include <string_view>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVBundle.h"

namespace {

constexpr int kUsageStatus = 2;

int printVersion(const char* name) {
  const OVBundle bundle = OVBundle::bundleAtFolder(ovu_executableFolder());
  const OVPlistValue* version = bundle.infoDictionary().find("CFBundleShortVersionString");
  const OVPlistValue* build = bundle.infoDictionary().find("CFBundleVersion");
  // The version must be there as a string, while the build is optional: "1.4" with build "27"
  // prints "name 1.4 (27)", and without a build "name 1.4".
  if (!version || !version->string()) {
    std::fprintf(stderr, "%s: no version in %s\n", name,
                 (bundle.folder() / kOVInfoPlistFile.name).c_str());
    return 1;
  }
  if (build && build->string()) {
    std::printf("%s %s (%s)\n", name, version->string()->c_str(), build->string()->c_str());
  } else {
    std::printf("%s %s\n", name, version->string()->c_str());
  }
  return 0;
}

}  // namespace

std::optional<int> ovu_answerProgramOptions(const OVProgramOptions& options, int argc,
                                            const char* const* argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::printf("%s\n\n%s", options.usage, options.description);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") return printVersion(options.name);
  // Tested last, or a program that refuses other arguments would refuse a lone "--help" too.
  if (argc > 1 && options.refusesOtherArguments) {
    std::fprintf(stderr, "%s\n", options.usage);
    return kUsageStatus;
  }
  return std::nullopt;
}
