/*
 * Plays the runner's part for tests: it reads commands, certificate updates and scripts from the
 * input folders, checks them and writes answers to the output folders, without installing or
 * running anything. processInputFolder makes one pass over both folders and picks a handler by
 * file name. takeCommands and answerTakenCommands split the work on commands in two, so that a
 * test can act between the taking and the answer; both routes end in answerCommand. What the
 * answers say comes from the inventory, outcomes and script runs set beforehand, with success as
 * the default for installs and scripts. An accepted certificate update replaces the certificate
 * that later scripts are checked against.
 */
#include "testsupport/OVRunnerDouble.h"

#include <algorithm>

#include "foundation/crypto/OVCMSVerification.h"
#include "foundation/crypto/OVDigest.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/runner/OVRunnerFileNames.h"
#include "foundation/runner/OVScript.h"
#include "foundation/runner/OVScriptResult.h"
#include "foundation/runner/OVWrappedCert.h"
#include "foundation/runner/OVWrappedScript.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"

namespace fs = std::filesystem;

namespace {

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Answers land in root's output folder, which Beaconer watches and empties of what it cannot
// use; a staged answer is only ever seen whole.
bool saveAnswer(const OVSettings& settings, const OVWrappedCommand& answer, const fs::path& file) {
  std::optional<std::string> data = answer.plistData();
  return data && ovu_writeRunnerFile(settings, "root", file, *data);
}

}  // namespace

OVRunnerDouble::OVRunnerDouble(OVSettings settings) : settings_(std::move(settings)) {}

void OVRunnerDouble::setInventory(std::vector<OVWrappedInventoryItem> applications) {
  inventory_ = std::move(applications);
}

void OVRunnerDouble::setInstallOutcome(const std::string& bundleID, InstallOutcome outcome) {
  outcomes_[bundleID] = outcome;
}

// Without a certificate from here or from an accepted update, handleScript refuses every script.
// The latest of the two sources wins.
void OVRunnerDouble::setScriptSigningCertificate(std::vector<uint8_t> certificate) {
  scriptSigningCertificate_ = std::move(certificate);
}

void OVRunnerDouble::setScriptRun(const std::string& scriptUUID, ScriptRun run) {
  scriptRuns_[scriptUUID] = std::move(run);
}

std::vector<OVRunnerDouble::Handled> OVRunnerDouble::processInputFolder() {
  // Root's folder comes first, so a certificate update found there already applies to the user's
  // scripts in the same pass.
  std::vector<Handled> handled = processFolder("root");
  std::vector<Handled> user = processFolder("user");
  handled.insert(handled.end(), user.begin(), user.end());
  return handled;
}

std::vector<OVRunnerDouble::Handled> OVRunnerDouble::processFolder(const std::string& owner) {
  const fs::path input = getScriptsInputDirectoryURL(settings_, owner, std::nullopt);
  std::vector<fs::path> files;
  std::error_code error;
  // The list is complete before any file is handled, so removing files cannot disturb the
  // iteration. A folder that cannot be opened counts as empty.
  for (const auto& entry : fs::directory_iterator(input, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // The certificate update first, so that scripts of the same pass are checked against it.
  std::sort(files.begin(), files.end(), [](const fs::path& left, const fs::path& right) {
    const bool leftIsCertificate = left.filename() == kOVCertificateUpdateFile.name;
    const bool rightIsCertificate = right.filename() == kOVCertificateUpdateFile.name;
    if (leftIsCertificate != rightIsCertificate) return leftIsCertificate;
    return left < right;
  });

  const bool root = owner == "root";
  std::vector<Handled> handled;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    // Certificate updates and commands are recognised only in root's folder; in the user's folder
    // such a file has to pass the script name test below like any other.
    if (root && name == kOVCertificateUpdateFile.name) {
      handled.push_back(handleCertificate(file));
    } else if (root && ovu_commandUuidFromFileName(file)) {
      // The file name must be exactly what ovu_wrappedScriptFileName makes of its own stem.
      handled.push_back(handleCommand(file));
    } else if (ovu_wrappedScriptFileName(file.stem().string()) == name) {
      handled.push_back(handleScript(owner, file));
    } else {
      // A file whose name fits no kind stays where it is and is not reported. A file that a
      // handler refuses is reported and still removed.
      continue;
    }
    // A file the double cannot remove is handled again on its next pass, as the runner would.
    (void)ovu_removeFile(file);
  }
  return handled;
}

// Takes commands out of the folder without checking them; parsing and the signature check wait for
// answerTakenCommands.
std::vector<std::string> OVRunnerDouble::takeCommands() {
  const fs::path input = getScriptsInputDirectoryURL(settings_, "root", std::nullopt);
  std::vector<std::string> taken;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(input, error)) {
    if (!entry.is_regular_file() || !ovu_commandUuidFromFileName(entry.path())) continue;
    std::optional<std::string> bytes = ovu_readFile(entry.path(), kOVMaxPropertyListFileSize);
    // An unreadable command file stays in the folder and is left out of the names returned.
    if (!bytes) continue;
    // Kept by file name, so a command taken again under the same name replaces the earlier bytes.
    takenCommands_[entry.path().filename().string()] = std::move(*bytes);
    taken.push_back(entry.path().filename().string());
  }
  // A file that stays is taken again, under the same name, by the next call.
  for (const std::string& name : taken) (void)ovu_removeFile(input / name);
  // Directory order is unspecified; sorting gives tests a stable result.
  std::sort(taken.begin(), taken.end());
  return taken;
}

std::vector<OVRunnerDouble::Handled> OVRunnerDouble::answerTakenCommands() {
  std::vector<Handled> handled;
  for (const auto& [name, bytes] : takenCommands_) {
    handled.push_back(answerCommand(name, OVWrappedCommand::wrappedCommandWithPlistData(bytes)));
  }
  takenCommands_.clear();
  return handled;
}

OVRunnerDouble::Handled OVRunnerDouble::handleCommand(const fs::path& file) {
  return answerCommand(file.filename().string(),
                       OVWrappedCommand::wrappedCommandWithPlistFile(file));
}

OVRunnerDouble::Handled OVRunnerDouble::answerCommand(const std::string& name,
                                                      const OVWrappedCommandPtr& command) {
  Handled handled{name, false, ""};
  // Null when the bytes or the file did not parse as a wrapped command.
  if (!command) {
    handled.detail = "not a wrapped command";
    return handled;
  }
  if (!command->validateSignature(settings_)) {
    handled.detail = "signature does not match";
    return handled;
  }
  // The answer carries the command's own file name, which is what ties the two together.
  const fs::path answer = getScriptsOutputDirectoryURL(settings_, "root", std::nullopt) / name;
  switch (command->getSafeCommandType()) {
    case OVWrappedCommandTypeInventory:
      handled.detail = answerInventory(answer);
      break;
    case OVWrappedCommandTypeInstall:
      handled.detail = answerInstall(*command, answer);
      break;
    default:
      handled.detail = "unknown command type " + std::to_string(command->getSafeCommandType());
      return handled;
  }
  // Accepted means that the signature matched and the type is known. Writing the answer can still
  // have failed, and then only the detail says so, as in "inventory not answered".
  handled.accepted = true;
  return handled;
}

std::string OVRunnerDouble::answerInventory(const fs::path& answer) {
  std::optional<std::string> list = OVWrappedCommand::dataForInventoryItems(inventory_);
  OVWrappedCommandPtr result =
      list ? OVWrappedCommand::wrappedResult(OVWrappedCommandTypeInventory, bytesOf(*list), true,
                                             settings_)
           : nullptr;
  if (!result || !saveAnswer(settings_, *result, answer)) return "inventory not answered";
  return "inventory of " + std::to_string(inventory_.size()) + " applications";
}

std::string OVRunnerDouble::answerInstall(const OVWrappedCommand& command, const fs::path& answer) {
  std::optional<std::vector<OVWrappedCommandInstallItem>> items =
      command.getAllInstallItems(settings_);
  if (!items) return "install items unreadable; nothing answered";

  // Two answers grow side by side, one item at a time, each update taking the result of the one
  // before and the first starting from null. They differ only in items scripted as TamperedAnswer,
  // which are failed in the honest one and installed in the forged one.
  OVWrappedCommandPtr honest;
  OVWrappedCommandPtr forged;
  bool tampered = false;
  std::string detail;
  for (const OVWrappedCommandInstallItem& item : *items) {
    auto scripted = outcomes_.find(item.ovpFileBundleId);
    InstallOutcome outcome =
        scripted == outcomes_.end() ? InstallOutcome::Installed : scripted->second;
    // Installed is not enough by itself: the package on disk must also match the command, so a
    // wrong digest gives "failed" even with the default outcome.
    const bool installed = outcome == InstallOutcome::Installed && packageMatches(item);
    tampered = tampered || outcome == InstallOutcome::TamperedAnswer;
    honest = OVWrappedCommand::updateWrappedInstallResults(honest, installed, item.ovpFileBundleId,
                                                           settings_);
    forged = OVWrappedCommand::updateWrappedInstallResults(
        forged, installed || outcome == InstallOutcome::TamperedAnswer, item.ovpFileBundleId,
        settings_);
    if (!honest || !forged) return "install not answered";
    detail += (detail.empty() ? "" : ", ") + item.ovpFileBundleId + " " +
              (installed ? "installed" : "failed");
  }
  OVWrappedCommandPtr written = honest;
  if (tampered) {
    OVPlistDictionary wrapper = honest->wrapper();
    // Only the data is swapped; the rest of the wrapper was made for the honest data and no longer
    // fits it. With A installed and B scripted as TamperedAnswer, the file says both were
    // installed, while the detail reads "A installed, B failed (answer tampered)".
    wrapper.set("data", OVPlistValue(*forged->getSafeDataForKey("data")));
    written = std::make_shared<const OVWrappedCommand>(std::move(wrapper));
    detail += " (answer tampered)";
  }
  if (!saveAnswer(settings_, *written, answer)) return "install not answered";
  return detail;
}

// The runner installs only a package that lies in the package cache folder and still has the
// digest the command names.
bool OVRunnerDouble::packageMatches(const OVWrappedCommandInstallItem& item) const {
  const fs::path cache = getPackageCacheDirectoryURL(settings_);
  // Normalising first means "/cache/../other/p" is judged as "/other/p". The parent must equal the
  // cache folder itself, so a package in a subfolder is refused too.
  const fs::path package = fs::path(item.ovpFilePath).lexically_normal();
  // A bare file name has an empty parent, which would equal an empty cache path; hence the
  // separate test.
  if (cache.empty() || package.parent_path() != cache.lexically_normal()) return false;
  std::optional<std::vector<uint8_t>> digest = ovu_sha256OfFile(package);
  return digest && ovu_constantTimeEquals(*digest, item.ovpFileHash);
}

OVRunnerDouble::Handled OVRunnerDouble::handleCertificate(const fs::path& file) {
  Handled handled{file.filename().string(), false, ""};
  std::optional<std::string> bytes = ovu_readFile(file, kOVMaxPropertyListFileSize);
  OVWrappedCertPtr wrapped =
      bytes ? OVWrappedCert::wrappedCertificateWithPlistData(*bytes) : nullptr;
  if (!wrapped) {
    handled.detail = "not a wrapped certificate";
    return handled;
  }
  std::optional<std::vector<uint8_t>> certificate = wrapped->getCertificate(settings_);
  if (!certificate) {
    handled.detail = "signature does not match";
    return handled;
  }
  // Copied before the move on the next line, after which `certificate` must not be read; the
  // detail below therefore takes the size from acceptedCertificate_.
  acceptedCertificate_ = certificate;
  scriptSigningCertificate_ = std::move(certificate);
  handled.accepted = true;
  handled.detail =
      "certificate of " + std::to_string(acceptedCertificate_->size()) + " bytes accepted";
  return handled;
}

OVRunnerDouble::Handled OVRunnerDouble::handleScript(const std::string& owner,
                                                     const fs::path& file) {
  Handled handled{file.filename().string(), false, ""};
  std::optional<std::string> bytes = ovu_readFile(file, kOVMaxPropertyListFileSize);
  OVWrappedScriptPtr wrapped = bytes ? OVWrappedScript::wrappedScriptWithPlist(*bytes) : nullptr;
  // The later steps dereference these three values without another test, so a script that lacks
  // one has to stop here.
  if (!wrapped || !wrapped->getScriptUUID() || !wrapped->getConfigUUID() || !wrapped->getScript()) {
    handled.detail = "not a wrapped script";
    return handled;
  }
  if (!scriptSigningCertificate_) {
    handled.detail = "no script signing certificate to check it against";
    return handled;
  }
  OVError error;
  // The script is parsed from the content this check returns, so nothing in it is read unless the
  // signature holds against the current certificate.
  std::optional<std::vector<uint8_t>> content =
      decodeSignedDataValidatingRoot(*wrapped->getScript(), *scriptSigningCertificate_, &error);
  if (!content) {
    handled.detail = "signature refused: " + error.description;
    return handled;
  }
  OVScriptPtr script = OVScript::initWithPlistData(
      {reinterpret_cast<const char*>(content->data()), content->size()});
  if (!script || !script->getScript()) {
    handled.detail = "the signed content is not a script";
    return handled;
  }

  const std::string& scriptUUID = *wrapped->getScriptUUID();
  auto scripted = scriptRuns_.find(scriptUUID);
  // A script with no run set for its UUID "X" answers with the output "ran X" and exit code 0.
  const ScriptRun run =
      scripted == scriptRuns_.end() ? ScriptRun{"ran " + scriptUUID, 0} : scripted->second;
  const fs::path output = getScriptsOutputDirectoryURL(settings_, owner, std::nullopt);
  OVScriptResult result(scriptUUID, *wrapped->getConfigUUID(),
                        OVPlistData(run.output.begin(), run.output.end()), run.exitCode);
  // Named after the checked file name, never after what the file holds.
  const fs::path resultFile = output / ("result_" + file.filename().string());
  const std::optional<std::string> resultBytes =
      ovu_propertyListXMLData(OVPlistValue(result.dictionaryWithPropertiesOfObject()), &error);
  // The steps run in this order and stop at the first failure: the folder must exist before the
  // file is written, and the detail then describes the step that failed.
  if (!resultBytes || !ovu_createDirectory(output, kOVPrivateFolderMode, &error) ||
      !ovu_writeRunnerFile(settings_, owner, resultFile, *resultBytes, &error)) {
    handled.detail = "result not written: " + error.description;
    return handled;
  }
  // Accepted whatever the exit code, since a failing script was still run and answered. Unlike
  // with commands, a result that could not be written leaves this false.
  handled.accepted = true;
  handled.detail = "ran as " + owner + ", exit code " + std::to_string(run.exitCode);
  return handled;
}
