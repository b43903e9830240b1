// The runner double as a program, for tests that drive Beaconer as a program and for the demo.
// One pass over the root runner input folder; prints one line per file it handled. Settings come
// from the user's settings file, as the programs read them, with the options on top.
//
//   ov_runner_double [--data-root DIR] [--bundle-folder DIR] [--key-file FILE]
//                    [--key-owner UID] [--app BUNDLEID VERSION NAME]... [--fail BUNDLEID]...
//                    [--tamper BUNDLEID]...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVSettingsFile.h"
#include "testsupport/OVRunnerDouble.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ov_runner_double [--data-root DIR] [--bundle-folder DIR] "
               "[--key-file FILE] [--key-owner UID] [--app BUNDLEID VERSION NAME]... "
               "[--fail BUNDLEID]... [--tamper BUNDLEID]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The user's settings file first, as the programs read it; the options go on top.
  std::vector<std::string> warnings;
  OVSettings settings = ovu_programSettings(ovu_currentSettingsEnvironment(), &warnings);
  for (const std::string& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  std::vector<OVWrappedInventoryItem> inventory;
  std::vector<std::pair<std::string, OVRunnerDouble::InstallOutcome>> outcomes;

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    auto value = [&](size_t offset) -> const std::string* {
      return i + offset < arguments.size() ? &arguments[i + offset] : nullptr;
    };
    if (!value(1)) return usage();
    if (option == "--data-root") {
      settings.dataRoot = *value(1);
    } else if (option == "--bundle-folder") {
      settings.mainBundleFolder = *value(1);
    } else if (option == "--key-file") {
      settings.commandSigningKeyFile = *value(1);
    } else if (option == "--key-owner") {
      char* end = nullptr;
      unsigned long owner = std::strtoul(value(1)->c_str(), &end, 10);
      if (end == value(1)->c_str() || *end != '\0') return usage();
      settings.commandSigningKeyOwner = static_cast<uid_t>(owner);
    } else if (option == "--app") {
      if (!value(3)) return usage();
      inventory.push_back({*value(1), *value(2), *value(3)});
      i += 2;
    } else if (option == "--fail") {
      outcomes.emplace_back(*value(1), OVRunnerDouble::InstallOutcome::Failed);
    } else if (option == "--tamper") {
      outcomes.emplace_back(*value(1), OVRunnerDouble::InstallOutcome::TamperedAnswer);
    } else {
      return usage();
    }
    ++i;
  }

  OVRunnerDouble runner(settings);
  runner.setInventory(std::move(inventory));
  for (const auto& [bundleID, outcome] : outcomes) runner.setInstallOutcome(bundleID, outcome);
  for (const OVRunnerDouble::Handled& handled : runner.processInputFolder()) {
    std::printf("%s %s: %s\n", handled.accepted ? "accepted" : "refused", handled.file.c_str(),
                handled.detail.c_str());
  }
  return 0;
}
