#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVSettings.h"
#include "foundation/runner/OVWrappedCommand.h"

// Stands in for the privileged runner in tests and the demo. One pass reads the command files
// and the certificate update file from the root runner input folder, checks each signature
// with the command signing key, and answers into the root runner output folder under the
// command file's name, as the runner does: an inventory command gets the scripted list of
// applications, an install command one result per package as scripted for its bundle
// identifier. Every file it handles it removes, accepted or refused; other files stay.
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

  explicit OVRunnerDouble(OVSettings settings);

  // The applications that inventory answers list.
  void setInventory(std::vector<OVWrappedInventoryItem> applications);
  // How the install of a bundle identifier ends; Installed unless scripted.
  void setInstallOutcome(const std::string& bundleID, InstallOutcome outcome);

  // Handles what the root runner input folder holds now, in name order.
  std::vector<Handled> processInputFolder();

  // The certificate of the last "updateCert.plist" that passed its check, or nothing. Beaconer
  // keeps its own copy as "scriptsign.cer"; the double only takes note, as the runner would
  // take the certificate into its own trust.
  const std::optional<std::vector<uint8_t>>& acceptedCertificate() const {
    return acceptedCertificate_;
  }

 private:
  Handled handleCommand(const std::filesystem::path& file);
  Handled handleCertificate(const std::filesystem::path& file);
  std::string answerInventory(const std::filesystem::path& answer);
  std::string answerInstall(const OVWrappedCommand& command, const std::filesystem::path& answer);
  bool packageMatches(const OVWrappedCommandInstallItem& item) const;

  OVSettings settings_;
  std::vector<OVWrappedInventoryItem> inventory_;
  std::map<std::string, InstallOutcome> outcomes_;
  std::optional<std::vector<uint8_t>> acceptedCertificate_;
};
