#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVScriptInfo.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVSharedNames.h"
#include "protocol/configurations/ConfigurationsRoot.h"

// The script registry, "scripts.plist" in the application data folder: per configuration UUID
// a dictionary holding the configuration's "Name" and, per script UUID, its entry.
//
// Changed from one thread at a time (configuration handling, then result upload); the entries'
// download state has a lock of its own.
class OVScriptConfigs {
 public:
  static constexpr const char* kFileName = kOVScriptRegistryFile.name;
  static constexpr const char* kNameKey = "Name";

  static std::filesystem::path fileURL(const OVSettings& settings);

  // The registry of scripts.plist; an empty one when the file is missing or cannot be read
  // (logged). A damaged file (one that never reads as a registry: not a property list, too
  // large, not a regular file) is reported by wasDamaged() and stays in place until
  // setDamagedFileAside() or the next save() moves it aside. A file whose read failed otherwise
  // (an I/O error) is left alone: wasRead() is false and save() refuses to replace it. Every
  // entry starts in state 0; parts that are not entries are skipped. `settings` outlive the
  // registry.
  static std::shared_ptr<OVScriptConfigs> initFromFile(const OVSettings& settings);

  // Whether the registry's file was damaged: the configurations it held are lost to the device
  // until the server sends them again.
  bool wasDamaged() const { return damaged_; }
  // False when the file is there but could not be read this time; it may still hold entries.
  bool wasRead() const { return read_; }

  // Moves the damaged file aside (logged) unless that was done; false, logged, when it cannot
  // be moved. True when there is no damaged file to move.
  [[nodiscard]] bool setDamagedFileAside(OVError* error = nullptr);

  // `settings` outlive the registry.
  explicit OVScriptConfigs(const OVSettings& settings) : settings_(settings) {}

  // Writes scripts.plist whole and atomically (0600), after moving a damaged file aside. Fails,
  // leaving the file, when the file could not be read at load: it may hold entries this
  // registry does not.
  [[nodiscard]] bool save(OVError* error = nullptr);

  // Registers `entry` under `configuration`. An entry of the same script whose URL has the same
  // text, letter case aside, is kept (logged "script exists"); any other is replaced.
  void addScript(std::shared_ptr<OVScriptInfo> entry, const Configuration& configuration);
  std::shared_ptr<OVScriptInfo> getScript(const std::string& scriptUUID,
                                          const std::string& configUUID) const;
  // Removes the entry; its configuration is kept with its name, even without scripts.
  void removeScript(const std::string& scriptUUID, const std::string& configUUID);

  // The first entry, configuration by configuration, that is due to run / running; or null.
  std::shared_ptr<OVScriptInfo> scriptToRun() const;
  std::shared_ptr<OVScriptInfo> scriptRunning() const;

 private:
  struct ConfigScripts {
    std::string uuid;
    std::string name;
    std::vector<std::shared_ptr<OVScriptInfo>> scripts;
  };
  ConfigScripts* findConfig(const std::string& configUUID);
  const ConfigScripts* findConfig(const std::string& configUUID) const;

  const OVSettings& settings_;
  std::vector<ConfigScripts> configs_;
  bool damaged_ = false;
  bool damagedFileInPlace_ = false;
  // Why the file in place is damaged, for the line that sets it aside.
  OVError damage_;
  bool read_ = true;
};
