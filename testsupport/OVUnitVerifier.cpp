/*
 * Runs systemd's own programs as child processes and turns exit status and output into a verdict
 * with a report. Condition checks and unit verification share one helper that prepares the scratch
 * folder and environment; the start-up dump builds its own command, because it may have to change
 * user first and starts from an empty environment. Each run is bounded by the same time limit.
 */
#include "testsupport/OVUnitVerifier.h"

#include <unistd.h>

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

namespace {

// The command is run through env, which sets the variables and then starts systemd-analyze. If
// that program is missing, env itself still launches and exits non-zero, so the failure shows in
// the exit status and not in launched.
OVUnitVerification analyze(std::vector<std::string> arguments, const fs::path& scratch,
                           const std::vector<std::string>& extraEnvironment = {}) {
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms::owner_all);
  OVProcessRequest request;
  // The user manager needs a runtime folder even offline.
  request.arguments = {"env", "XDG_RUNTIME_DIR=" + scratch.string(), "HOME=" + scratch.string(),
                       "XDG_CONFIG_HOME=" + (scratch / "config").string()};
  request.arguments.insert(request.arguments.end(), extraEnvironment.begin(),
                           extraEnvironment.end());
  request.arguments.push_back("systemd-analyze");
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.timeout = kPatience;
  OVError error;
  OVProcessResult result = ovu_runProcess(request, &error);
  OVUnitVerification verification;
  verification.report = result.standardOutput + result.standardError;
  if (!result.launched) verification.report += error.description;
  verification.passed = result.launched && !result.timedOut && result.exitStatus == 0;
  return verification;
}

}  // namespace

OVUnitVerification ovTestEvaluateUnitConditions(const fs::path& unit, const fs::path& scratch) {
  // The unit's own folder comes first in the search path; the trailing ":" keeps the others.
  return analyze({"condition", "--user", "--unit=" + unit.filename().string()}, scratch,
                 {"SYSTEMD_UNIT_PATH=" + unit.parent_path().string() + ":"});
}

OVUnitVerification ovTestVerifyUnits(const std::vector<fs::path>& units, const fs::path& scratch) {
  // With --man=no, verify does not look up the manual pages a unit names in its documentation
  // setting, which need not be installed.
  std::vector<std::string> arguments{"verify", "--user", "--man=no"};
  for (const fs::path& unit : units) arguments.push_back(unit.string());
  return analyze(arguments, scratch);
}

OVUnitVerification ovTestUserManagerTransaction(const fs::path& scratch) {
  fs::create_directories(scratch);
  fs::permissions(scratch, fs::perms::owner_all);
  OVProcessRequest request;
  if (::geteuid() == 0) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch)) {
      // lchown changes a link itself and not its target, so units linked from elsewhere keep their
      // owner.
      if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return {false, "chown failed"};
    }
    // The iteration above yields only what lies below the folder, so the folder itself is handed
    // over here.
    if (::chown(scratch.c_str(), 65534, 65534) != 0) return {false, "chown failed"};
    // For any other caller the list stays empty and the command starts at env.
    request.arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  for (std::string argument :
       {std::string("env"), std::string("-i"), "HOME=" + scratch.string(),
        "XDG_RUNTIME_DIR=" + scratch.string(), "XDG_CONFIG_HOME=" + (scratch / "config").string(),
        std::string("PATH=/usr/bin:/bin"), std::string("/lib/systemd/systemd"),
        std::string("--test"), std::string("--user"), std::string("--no-pager")}) {
    request.arguments.push_back(std::move(argument));
  }
  request.timeout = kPatience;
  OVError error;
  OVProcessResult result = ovu_runProcess(request, &error);
  OVUnitVerification transaction;
  transaction.report = result.standardOutput + result.standardError;
  if (!result.launched) transaction.report += error.description;
  // A zero exit status is not enough: the dump must also contain an entry for default.target, the
  // unit the manager starts up to.
  transaction.passed = result.launched && !result.timedOut && result.exitStatus == 0 &&
                       result.standardOutput.find("-> Unit default.target:") != std::string::npos;
  return transaction;
}

void ovTestWriteProgram(const fs::path& file) {
  fs::create_directories(file.parent_path());
  // copy_file fails when the target exists, so an earlier file is removed first; removing a
  // missing one is no error.
  fs::remove(file);
  fs::copy_file("/bin/true", file);
  fs::permissions(file, fs::perms::owner_all);
}
