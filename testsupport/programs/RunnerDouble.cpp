// The runner double as a program, for tests that drive Beaconer as a program and for the demo.
// One pass over the runner input folders; prints one line per file it handled. Settings come
// from the user's settings file, as the programs read them, with the options on top.
//
//   ov_runner_double [--data-root DIR] [--bundle-folder DIR] [--key-file FILE]
//                    [--key-owner UID] [--app BUNDLEID VERSION NAME]... [--fail BUNDLEID]...
//                    [--tamper BUNDLEID]... [--script-certificate FILE]
//                    [--script-run SCRIPTUUID EXITCODE OUTPUT]...
//
// --script-certificate names the file that holds the script signing certificate the double
// trusts, as the runner keeps it between its runs: read when it exists, and replaced by the
// certificate of an accepted "updateCert.plist".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVSettingsFile.h"
#include "testsupport/OVRunnerDouble.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ov_runner_double [--data-root DIR] [--bundle-folder DIR] "
               "[--key-file FILE] [--key-owner UID] [--app BUNDLEID VERSION NAME]... "
               "[--fail BUNDLEID]... [--tamper BUNDLEID]... [--script-certificate FILE] "
               "[--script-run SCRIPTUUID EXITCODE OUTPUT]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The user's settings file first, as the programs read it; the options go on top.
  std::vector<std::string> warnings;
  OVSettings settings =
      ovu_programSettings(ovu_currentSettingsEnvironment("ov_runner_double"), &warnings);
  for (const std::string& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  std::vector<OVWrappedInventoryItem> inventory;
  std::vector<std::pair<std::string, OVRunnerDouble::InstallOutcome>> outcomes;
  std::vector<std::pair<std::string, OVRunnerDouble::ScriptRun>> scriptRuns;
  std::filesystem::path scriptCertificateFile;

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Each option takes one value; --app and --script-run take two more.
  for (size_t i = 0; i < arguments.size();) {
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
    } else if (option == "--script-certificate") {
      scriptCertificateFile = *value(1);
    } else if (option == "--script-run") {
      if (!value(3)) return usage();
      char* end = nullptr;
      const long code = std::strtol(value(2)->c_str(), &end, 10);
      if (end == value(2)->c_str() || *end != '\0' || code < INT32_MIN || code > INT32_MAX) {
        return usage();
      }
      scriptRuns.emplace_back(*value(1),
                              OVRunnerDouble::ScriptRun{*value(3), static_cast<int32_t>(code)});
      i += 2;
    } else {
      return usage();
    }
    i += 2;
  }

  OVRunnerDouble runner(settings);
  runner.setInventory(std::move(inventory));
  for (const auto& [bundleID, outcome] : outcomes) runner.setInstallOutcome(bundleID, outcome);
  for (const auto& [scriptUUID, run] : scriptRuns) runner.setScriptRun(scriptUUID, run);
  if (!scriptCertificateFile.empty()) {
    if (std::optional<std::string> certificate =
            ovu_readFile(scriptCertificateFile, kOVMaxPropertyListFileSize)) {
      runner.setScriptSigningCertificate({certificate->begin(), certificate->end()});
    }
  }
  for (const OVRunnerDouble::Handled& handled : runner.processInputFolder()) {
    std::printf("%s %s: %s\n", handled.accepted ? "accepted" : "refused", handled.file.c_str(),
                handled.detail.c_str());
  }
  if (!scriptCertificateFile.empty() && runner.acceptedCertificate()) {
    const std::vector<uint8_t>& certificate = *runner.acceptedCertificate();
    if (!ovu_writeFileAtomically(
            scriptCertificateFile,
            {reinterpret_cast<const char*>(certificate.data()), certificate.size()})) {
      std::fprintf(stderr, "cannot keep the script signing certificate in %s\n",
                   scriptCertificateFile.c_str());
      return 1;
    }
  }
  return 0;
}
