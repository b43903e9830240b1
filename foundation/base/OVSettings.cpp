/*
 * Computes the default settings from an environment passed in, reading no variables itself. The
 * data and configuration roots are settled first, because the key store, launch agents and systemd
 * folders are joined below them. The file also gives default-made shared settings their common
 * empty instance.
 */
#include "foundation/base/OVSettings.h"

#include "foundation/base/OVPathJoin.h"
#include "foundation/base/OVSafeNames.h"
#include "foundation/base/OVStoredFileNames.h"

namespace {

std::filesystem::path xdgRoot(const std::string& value, const std::filesystem::path& home,
                              const char* fallbackBelowHome) {
  // A relative value counts as unset: "data" with home /home/u gives /home/u/.local/share for the
  // data root.
  if (!value.empty() && value.front() == '/') return value;
  if (home.empty()) return {};
  return ovu_joinPath(home, {fallbackBelowHome});
}

}  // namespace

OVSettings OVSettings::defaultsFrom(const OVSettingsEnvironment& environment) {
  OVSettings settings;
  settings.dataRoot = xdgRoot(environment.xdgDataHome, environment.home, ".local/share");
  settings.configRoot = xdgRoot(environment.xdgConfigHome, environment.home, ".config");
  // The runtime folder has no fallback below home, so a relative value leaves it empty.
  if (!environment.xdgRuntimeDir.empty() && environment.xdgRuntimeDir.front() == '/') {
    settings.runtimeRoot = environment.xdgRuntimeDir;
  }
  settings.mainBundleFolder = environment.executableFolder;
  settings.fallbackBundleFolder = "Tidewell.app";
  settings.programName = environment.programName;
  settings.userName = environment.userName;
  // Joined to an empty root the path would be the relative "orvane/keystore", found below whatever
  // the working folder is.
  if (!settings.dataRoot.empty())
    settings.keyStoreFolder = ovu_joinPath(settings.dataRoot, {"orvane/keystore"});
  if (!settings.configRoot.empty()) {
    settings.launchAgentsFolder = ovu_joinPath(settings.configRoot, {"orvane/LaunchAgents"});
  }
  settings.jobControlCommand = {"systemctl", "--user"};
  if (!settings.configRoot.empty())
    settings.systemdUnitFolder = ovu_joinPath(settings.configRoot, {"systemd/user"});
  settings.privilegedFolder = "/etc";
  settings.credentialCipherKeyHex =
      "9b1e6f27a4c8350d7e2b91f4c6a08d35e7192b4f6c0a83d5b2e94f1706c8a3b5";
  settings.commandSigningKeyFile = ovu_joinPath("/etc/orvane", {kOVCommandSigningKeyFile.name});
  // The user name becomes a folder name in this path, so one such as ".." or "a/b" leaves the file
  // unset.
  if (ovu_isSafePathComponent(environment.userName)) {
    settings.silentRegistrationFile = ovu_joinPath(
        "/etc/orvane/ManagedPreferences", {environment.userName, kOVSilentRegistrationFile.name});
  }
  settings.enrolmentDiscoveryHost = "discovery.orvane.com";
  settings.urlOpenerCommand = {"xdg-open"};
  settings.appInstallFolders.reserve(3);
  settings.appInstallFolders.emplace_back("/opt/Tidewell");
  settings.appInstallFolders.emplace_back("/usr/lib/tidewell");
  if (!environment.home.empty())
    settings.appInstallFolders.push_back(ovu_joinPath(environment.home, {"Applications"}));
  return settings;
}

OVSharedSettings::OVSharedSettings() {
  // Nobody changes shared settings, so the empty ones are made once: a part that is given its
  // settings after it is made then costs no empty settings of its own.
  static const std::shared_ptr<const OVSettings> kEmpty = std::make_shared<const OVSettings>();
  // Only the pointer is copied, so every default-made instance refers to the same object.
  settings_ = kEmpty;
}
