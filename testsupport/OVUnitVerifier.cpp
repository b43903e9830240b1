#include "testsupport/OVUnitVerifier.h"

#include <chrono>

#include "foundation/platform/OVProcess.h"

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kPatience{60};

}  // namespace

bool ovTestUnitVerifierAvailable() {
  OVProcessRequest request;
  request.arguments = {"systemd-analyze", "--version"};
  request.timeout = kPatience;
  OVProcessResult result = ovu_runProcess(request, nullptr);
  return result.launched && result.exitStatus == 0;
}

OVUnitVerification ovTestVerifyUnits(const std::vector<fs::path>& units, const fs::path& scratch) {
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms::owner_all);
  OVProcessRequest request;
  // The user manager needs a runtime folder even offline.
  request.arguments = {"env",
                       "XDG_RUNTIME_DIR=" + scratch.string(),
                       "HOME=" + scratch.string(),
                       "XDG_CONFIG_HOME=" + (scratch / "config").string(),
                       "systemd-analyze",
                       "verify",
                       "--user",
                       "--man=no"};
  for (const fs::path& unit : units) request.arguments.push_back(unit.string());
  request.timeout = kPatience;
  OVError error;
  OVProcessResult result = ovu_runProcess(request, &error);
  OVUnitVerification verification;
  verification.report = result.standardOutput + result.standardError;
  if (!result.launched) verification.report += error.description;
  verification.passed = result.launched && !result.timedOut && result.exitStatus == 0;
  return verification;
}

void ovTestWriteProgram(const fs::path& file) {
  fs::create_directories(file.parent_path());
  fs::remove(file);
  fs::copy_file("/bin/true", file);
  fs::permissions(file, fs::perms::owner_all);
}
