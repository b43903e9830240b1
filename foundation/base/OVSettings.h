#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Where the programs look facts up from the system, for OVSettings::defaultsFrom; the
// process's own comes from ovu_currentSettingsEnvironment().
struct OVSettingsEnvironment {
  std::filesystem::path home;  // the user's home folder
  std::string xdgDataHome;     // $XDG_DATA_HOME as set, or empty
  std::string xdgConfigHome;   // $XDG_CONFIG_HOME as set, or empty
  std::string xdgRuntimeDir;   // $XDG_RUNTIME_DIR as set, or empty
  std::filesystem::path executableFolder;
  std::string programName;
  std::string userName;
};

// Every location, command and fixed value the client's layers need. One instance is made at
// start-up and passed to whatever needs it; tests make their own pointing into a temporary
// folder. A plain struct: add a field with its default in defaultsFrom() when a layer needs one.
struct OVSettings {
  // Root of per-user data: $XDG_DATA_HOME, else ~/.local/share. The application data folder is
  // <dataRoot>/<client bundle identifier>.
  std::filesystem::path dataRoot;
  // Root of per-user configuration: $XDG_CONFIG_HOME, else ~/.config. Holds the user defaults,
  // one property list per domain.
  std::filesystem::path configRoot;
  // The user's runtime folder ($XDG_RUNTIME_DIR, private to the user and short); empty when
  // unset. Tidewell's instance socket lives below it, else in the application data folder.
  std::filesystem::path runtimeRoot;
  // Longest wait for the lock of a user-defaults file that another process holds.
  std::chrono::milliseconds userDefaultsLockTimeout{10000};
  // Longest wait of a Beaconer launch for another launch for the same home to end; a check-in
  // that downloads packages can take minutes.
  std::chrono::milliseconds launchLockWait{std::chrono::minutes(10)};
  // The folder whose Info.plist describes the running program: the executable's folder.
  std::filesystem::path mainBundleFolder;
  // Tried when the main bundle has no identifier, relative to the working folder.
  std::filesystem::path fallbackBundleFolder;
  // Names the log files: "Tidewell" writes ovlog.txt, others ovlog_<lower-case name>.txt.
  std::string programName;
  // The effective user's login name; "root" adds "_root" to the log file names.
  std::string userName;

  // Folder (0700) holding the client identity as one PEM file.
  std::filesystem::path keyStoreFolder;
  // CA bundle that server certificates are verified against; empty means the system's store.
  std::filesystem::path caBundle;
  // Folder of the launch job property lists of Beaconer and the runner.
  std::filesystem::path launchAgentsFolder;
  // argv prefix that loads and unloads jobs.
  std::vector<std::string> jobControlCommand;
  // Folder of the systemd user units that stand for the launch jobs.
  std::filesystem::path systemdUnitFolder;
  // Files below this folder are written through the privileged writer.
  std::filesystem::path privilegedFolder;
  // argv of the privileged writer (data on stdin, target path appended); empty means none, and
  // privileged writes then fail.
  std::vector<std::string> privilegedWriterCommand;
  // A download fails when no byte arrived for this long (also while connecting), and when its
  // body grows past the cap.
  std::chrono::seconds downloadIdleTimeout{60};
  uint64_t downloadMaxBytes = uint64_t{4} << 30;
  // A protobuf answer larger than this ends its exchange with an error, before it is all read.
  uint64_t protobufAnswerMaxBytes = uint64_t{64} << 20;
  // Key of the credential cipher text, 64 hex digits, shared with the management server.
  std::string credentialCipherKeyHex;
  // Root-owned file (not group- or world-writable) holding the command signing key's bytes.
  std::filesystem::path commandSigningKeyFile;
  // The user id that must own that file: root on a real system; tests and the demo, which run
  // as an ordinary user, name their own so that they can provision a key of their own.
  uint32_t commandSigningKeyOwner = 0;
  // The managed-preferences file that starts a silent enrolment, which an administrator places
  // for the user; read only when settings.silentRegistrationFileOwner owns it and neither its
  // group nor others may write it. Empty means none.
  std::filesystem::path silentRegistrationFile;
  uint32_t silentRegistrationFileOwner = 0;
  // Host the enrolment asks for the user's server when no server address was entered and
  // none is remembered. Empty when the settings file named one that was refused: no server is
  // then looked up and the user is asked for one.
  std::string enrolmentDiscoveryHost;
  // Range of RSA key lengths, in bits, that a certificate request may ask for.
  int csrMinimumKeyLength = 2048;
  int csrMaximumKeyLength = 8192;
  // Root below which device facts are read (/sys/class/dmi, /sys/class/net, /etc/os-release,
  // /etc/machine-id); a fixture folder in tests.
  std::filesystem::path systemRoot = "/";
  // argv prefix that opens a web page in the user's browser; the page's URL is appended as one
  // more argument.
  std::vector<std::string> urlOpenerCommand;
  // Folders Tidewell may be run from: its executable must lie below one of them.
  std::vector<std::filesystem::path> appInstallFolders;
  // A launch of Beaconer that checks in writes the list of the package registry to a file of its
  // own (kOVPackageRegistryListFile); without it the launch logs the registry's count only.
  bool listPackageRegistry = false;

  // The defaults computed from `environment`: XDG roots are used only when absolute, as the
  // XDG rules say; everything else hangs off the home folder. An empty home leaves the
  // home-based locations empty, and layers then find no files and write none.
  static OVSettings defaultsFrom(const OVSettingsEnvironment& environment);
};

// Settings that the parts of one launch share instead of each keeping a copy: a copy of their
// many paths costs more than most parts do in a launch with nothing due. Made from plain
// settings it holds a copy of its own, so that a caller with plain settings passes them as
// before.
class OVSharedSettings {
 public:
  // Empty settings, one copy for every such instance.
  OVSharedSettings();
  OVSharedSettings(OVSettings settings)
      : settings_(std::make_shared<const OVSettings>(std::move(settings))) {}

  operator const OVSettings&() const { return *settings_; }
  const OVSettings* operator->() const { return settings_.get(); }

 private:
  std::shared_ptr<const OVSettings> settings_;
};
