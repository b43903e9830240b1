#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVSettings.h"
#include "foundation/runner/OVWrappedCommand.h"

// Stands in for the privileged runner and the user's runner in tests and the demo. One pass
// handles the root runner input folder, then the user's:
// - the certificate update file first, checked with the command signing key; its certificate
//   becomes the one scripts are checked against;
// - command files, checked with the command signing key and answered into the root runner
//   output folder under the command file's name, as the runner does: an inventory command gets
//   the scripted list of applications, an install command one result per package as scripted
//   for its bundle identifier;
// - wrapped script files ("<uuid>.plist" in either input folder), whose CMS signature must
//   chain to the script signing certificate the double trusts; the script is "run" as the test
//   scripted it and a script result file goes to the output folder of the same owner.
// Every file it handles it removes, accepted or refused; other files stay.
class OVRunnerDouble {
 public:
  enum class InstallOutcome {
    Installed,
    Failed,
    // The answer says the package was installed, but it carries the signature of the answer
    // that said it failed: what an attacker who flipped the outcome would leave behind.
    TamperedAnswer,
  };

  // What one pass did with one input file.
  struct Handled {
    std::string file;
    bool accepted = false;
    // What was answered, or why the file was refused.
    std::string detail;
  };

  // What "running" a script gives.
  struct ScriptRun {
    std::string output;
    int32_t exitCode = 0;
  };

  explicit OVRunnerDouble(OVSettings settings);

  // The applications that inventory answers list.
  void setInventory(std::vector<OVWrappedInventoryItem> applications);
  // How the install of a bundle identifier ends; Installed unless scripted.
  void setInstallOutcome(const std::string& bundleID, InstallOutcome outcome);

  // The script signing certificate the double trusts (DER or PEM), until an accepted
  // "updateCert.plist" replaces it.
  void setScriptSigningCertificate(std::vector<uint8_t> certificate);
  // What running the script `scriptUUID` gives; unscripted scripts print "ran <scriptUUID>" and
  // exit with 0.
  void setScriptRun(const std::string& scriptUUID, ScriptRun run);

  // Handles what the runner input folders hold now: the root's, then the user's; within each,
  // the certificate update file first, then the others in name order.
  std::vector<Handled> processInputFolder();

  // Takes the command files out of the root runner input folder, as the runner does when it
  // starts on them, and answers none yet: a runner still installing. Gives their names.
  std::vector<std::string> takeCommands();
  // Answers the commands taken so far, in name order, as processInputFolder() would have.
  std::vector<Handled> answerTakenCommands();

  // The certificate of the last "updateCert.plist" that passed its check, or nothing. Beaconer
  // keeps its own copy as "scriptsign.cer"; the double takes it into its own trust, as the
  // runner does, and writes it nowhere.
  const std::optional<std::vector<uint8_t>>& acceptedCertificate() const {
    return acceptedCertificate_;
  }
  // The certificate scripts are checked against now, or nothing.
  const std::optional<std::vector<uint8_t>>& scriptSigningCertificate() const {
    return scriptSigningCertificate_;
  }

 private:
  Handled handleCommand(const std::filesystem::path& file);
  Handled answerCommand(const std::string& name, const OVWrappedCommandPtr& command);
  Handled handleCertificate(const std::filesystem::path& file);
  Handled handleScript(const std::string& owner, const std::filesystem::path& file);
  std::vector<Handled> processFolder(const std::string& owner);
  std::string answerInventory(const std::filesystem::path& answer);
  std::string answerInstall(const OVWrappedCommand& command, const std::filesystem::path& answer);
  bool packageMatches(const OVWrappedCommandInstallItem& item) const;

  OVSettings settings_;
  std::vector<OVWrappedInventoryItem> inventory_;
  std::map<std::string, InstallOutcome> outcomes_;
  std::optional<std::vector<uint8_t>> acceptedCertificate_;
  std::optional<std::vector<uint8_t>> scriptSigningCertificate_;
  std::map<std::string, ScriptRun> scriptRuns_;
  // Command files taken and not answered yet, by name.
  std::map<std::string, std::string> takenCommands_;
};
