#include "foundation/storage/OVApplicationData.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/base/OVSafeNames.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

// The folder of the runners' files, "scripts" in the data folder; kept with a pinned data folder.
std::filesystem::path scriptsRoot(const OVSettings& settings);

std::filesystem::path runnerFolder(const OVSettings& settings, const std::string& owner,
                                   const std::optional<std::string>& subfolder,
                                   const char* direction) {
  std::filesystem::path scripts = scriptsRoot(settings);
  if (scripts.empty()) return scripts;
  std::filesystem::path folder = scripts / owner;
  if (subfolder) folder /= *subfolder;
  return folder / direction;
}

// Without a bundle identifier the programs run without a data folder: no log file, no
// records, no scripts. Said once per pair of folders, so that it stands out and does not flood.
void reportMissingIdentifier(const OVSettings& settings) {
  static std::mutex mutex;
  static std::set<std::pair<std::filesystem::path, std::filesystem::path>> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.emplace(settings.mainBundleFolder, settings.fallbackBundleFolder).second) return;
  }
  OVLog::log(OVLogLevelError,
             "No Info.plist with a CFBundleIdentifier in %@ or %@: there is no application data "
             "folder, so nothing is written to log files and no records are kept",
             settings.mainBundleFolder / kOVInfoPlistFile.name,
             settings.fallbackBundleFolder / kOVInfoPlistFile.name);
}

}  // namespace

OVBundle getClientBundle(const OVSettings& settings) {
  OVBundle main = OVBundle::bundleAtFolder(settings.mainBundleFolder);
  if (!main.bundleIdentifier().empty()) return main;
  OVBundle fallback = OVBundle::bundleAtFolder(settings.fallbackBundleFolder);
  if (fallback.bundleIdentifier().empty()) reportMissingIdentifier(settings);
  return fallback;
}

namespace {

// The data folder last worked out while the Info.plist was pinned, and what it came from. A
// launch builds each of its paths from this folder, and working it out anew for each cost more
// than the rest of a launch with nothing due did with those paths.
struct PinnedDataFolder {
  std::mutex mutex;
  uint64_t stretch = 0;
  std::string dataRoot;
  std::string mainBundleFolder;
  std::string fallbackBundleFolder;
  std::filesystem::path folder;
  // Below it, since a launch builds most of its paths from these two.
  std::filesystem::path scripts;
  std::filesystem::path packageCache;

  bool holds(const OVSettings& settings, uint64_t held) const {
    return held != 0 && stretch == held && dataRoot == settings.dataRoot.native() &&
           mainBundleFolder == settings.mainBundleFolder.native() &&
           fallbackBundleFolder == settings.fallbackBundleFolder.native();
  }
};

PinnedDataFolder& pinnedDataFolder() {
  static PinnedDataFolder* kept = new PinnedDataFolder();
  return *kept;
}

// One of the folders kept for `settings` while the Info.plist is still pinned, or nothing.
std::optional<std::filesystem::path> pinnedFolder(const OVSettings& settings,
                                                  std::filesystem::path PinnedDataFolder::*which) {
  const uint64_t held = OVBundleInfoPin::heldStretch();
  if (held == 0 || settings.dataRoot.empty()) return std::nullopt;
  PinnedDataFolder& kept = pinnedDataFolder();
  std::lock_guard lock(kept.mutex);
  if (!kept.holds(settings, held)) return std::nullopt;
  return kept.*which;
}

std::filesystem::path scriptsRoot(const OVSettings& settings) {
  if (std::optional<std::filesystem::path> kept =
          pinnedFolder(settings, &PinnedDataFolder::scripts))
    return std::move(*kept);
  std::filesystem::path data = getClientDataDirectoryURL(settings);
  return data.empty() ? data : data / "scripts";
}

}  // namespace

std::filesystem::path getClientDataDirectoryURL(const OVSettings& settings) {
  if (settings.dataRoot.empty()) return {};
  PinnedDataFolder& kept = pinnedDataFolder();
  const uint64_t held = OVBundleInfoPin::heldStretch();
  if (held != 0) {
    std::lock_guard lock(kept.mutex);
    if (kept.holds(settings, held)) return kept.folder;
  }
  std::string identifier = getClientBundle(settings).bundleIdentifier();
  if (!ovu_isSafePathComponent(identifier)) return {};
  std::filesystem::path folder = settings.dataRoot / identifier;
  // A folder found while pinned stays; no folder found (a read that failed) is looked for again.
  if (held != 0) {
    std::lock_guard lock(kept.mutex);
    kept.stretch = held;
    kept.dataRoot = settings.dataRoot.native();
    kept.mainBundleFolder = settings.mainBundleFolder.native();
    kept.fallbackBundleFolder = settings.fallbackBundleFolder.native();
    kept.folder = folder;
    kept.scripts = folder / "scripts";
    kept.packageCache = kept.scripts / "cache" / "apps";
  }
  return folder;
}

std::filesystem::path getPackageCacheDirectoryURL(const OVSettings& settings) {
  if (std::optional<std::filesystem::path> kept =
          pinnedFolder(settings, &PinnedDataFolder::packageCache))
    return std::move(*kept);
  std::filesystem::path scripts = scriptsRoot(settings);
  return scripts.empty() ? scripts : scripts / "cache" / "apps";
}

std::filesystem::path getScriptsInputDirectoryURL(const OVSettings& settings,
                                                  const std::string& owner,
                                                  const std::optional<std::string>& subfolder) {
  return runnerFolder(settings, owner, subfolder, "input");
}

std::filesystem::path getScriptsOutputDirectoryURL(const OVSettings& settings,
                                                   const std::string& owner,
                                                   const std::optional<std::string>& subfolder) {
  return runnerFolder(settings, owner, subfolder, "output");
}

std::filesystem::path getScriptsRejectedDirectoryURL(const OVSettings& settings,
                                                     const std::string& owner) {
  return runnerFolder(settings, owner, std::nullopt, "rejected");
}

std::filesystem::path getScriptsStagingDirectoryURL(const OVSettings& settings,
                                                    const std::string& owner) {
  return runnerFolder(settings, owner, std::nullopt, "tmp");
}

bool ovu_writeRunnerFile(const OVSettings& settings, const std::string& owner,
                         const std::filesystem::path& file, std::string_view bytes,
                         OVError* error) {
  const std::filesystem::path staging = getScriptsStagingDirectoryURL(settings, owner);
  if (staging.empty()) {
    ovu_setPOSIXError(error, ENOENT, "There is no staging folder for " + file.string());
    return false;
  }
  return ovu_createDirectory(staging, kOVPrivateFolderMode, error) &&
         ovu_writeFileAtomically(file, staging, bytes, kOVPrivateFileMode, error);
}

void removeScriptFiles(const OVSettings& settings) {
  std::filesystem::path scripts = scriptsRoot(settings);
  if (scripts.empty()) return;
  ovu_removeFilesBelow(scripts, [](const std::filesystem::path& path, const OVError& error) {
    OVLog::log(0, "Can't remove the file %@: %@", path, error);
  });
}

void ovu_prepareOwnedFolders(const OVSettings& settings) {
  OVError error;
  std::filesystem::path data = getClientDataDirectoryURL(settings);
  // A data folder moved elsewhere and linked back is the user's choice; its target is tightened.
  if (!data.empty() && !ovu_makePrivateFolder(data, OVFolderLink::Follow, &error)) {
    OVLog::log(OVLogLevelError, "The application data folder cannot be made private: %@", error);
  }
  if (!settings.keyStoreFolder.empty() &&
      !ovu_makePrivateFolder(settings.keyStoreFolder, OVFolderLink::Refuse, &error)) {
    OVLog::log(OVLogLevelError, "The key store folder cannot be made private: %@", error);
  }
}

void ovu_configureLog(const OVSettings& settings) {
  ovu_prepareOwnedFolders(settings);
  OVLog::configure(getClientDataDirectoryURL(settings), settings.programName, settings.userName);
}
