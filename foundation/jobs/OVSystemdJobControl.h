#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/jobs/OVJobControl.h"
#include "foundation/platform/OVSystemdUnits.h"

// Jobs as systemd user units in `unitFolder`, driven by `command` ("systemctl --user" by
// default). Loading writes the units (each replaced atomically), reloads the manager and enables
// the timer and path units, which keeps them across logins as a login agent is kept, and the
// service of a job that runs at load, which also runs it at every login; unloading disables
// them; removing also deletes the unit files. Services are never stopped: a job that reloads or
// removes itself finishes its run.
class OVSystemdJobControl : public OVJobControl {
 public:
  OVSystemdJobControl(std::filesystem::path unitFolder, std::vector<std::string> command);

  bool load(const std::filesystem::path& jobFile) override;
  bool unload(const std::filesystem::path& jobFile) override;
  bool remove(const std::string& label) override;

 private:
  // Runs the command with `verb` (a verb and its options), then "--" and `unitNames`.
  bool run(const std::vector<std::string>& verb,
           const std::vector<std::string>& unitNames = {}) const;
  bool writeUnit(const std::string& name, const std::optional<std::string>& text) const;
  // The timer and path units of `label` whose files exist.
  std::vector<std::string> installedTriggers(const std::string& label) const;
  // Whether the service of `label` as written is one that is enabled to run at login.
  bool startsAtLogin(const std::string& label) const;
  // Disables the triggers and the login start of `label`; with nothing to disable, fails
  // when `unknownFails`.
  bool disableAll(const std::string& label, bool unknownFails) const;

  std::filesystem::path unitFolder_;
  std::vector<std::string> command_;
};
