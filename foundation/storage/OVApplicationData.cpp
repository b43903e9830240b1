#include "foundation/storage/OVApplicationData.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/base/OVPathJoin.h"
#include "foundation/base/OVSafeNames.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

// <data folder>/<below>/<parts...>, or empty without a data folder.
enum class Below { Data, Scripts, PackageCache };
std::filesystem::path joinedBelow(const OVSettings& settings, Below below,
                                  std::initializer_list<std::string_view> parts);

std::filesystem::path runnerFolder(const OVSettings& settings, const std::string& owner,
                                   const std::optional<std::string>& subfolder,
                                   const char* direction) {
  if (subfolder) return joinedBelow(settings, Below::Scripts, {owner, *subfolder, direction});
  return joinedBelow(settings, Below::Scripts, {owner, direction});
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

namespace {

// The client bundle as read from the Info.plist files, without the one kept while pinned.
OVBundle readClientBundle(const OVSettings& settings) {
  OVBundle main = OVBundle::bundleAtFolder(settings.mainBundleFolder);
  if (!main.bundleIdentifier().empty()) return main;
  OVBundle fallback = OVBundle::bundleAtFolder(settings.fallbackBundleFolder);
  if (fallback.bundleIdentifier().empty()) reportMissingIdentifier(settings);
  return fallback;
}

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
  // The client bundle it was named after.
  OVBundle bundle;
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

// What `below` names below the data folder.
std::string_view belowDataFolder(Below below) {
  switch (below) {
    case Below::Data:
      break;
    case Below::Scripts:
      return "scripts";
    case Below::PackageCache:
      return "scripts/cache/apps";
  }
  return {};
}

std::filesystem::path joinedBelow(const OVSettings& settings, Below below,
                                  std::initializer_list<std::string_view> parts) {
  const uint64_t held = OVBundleInfoPin::heldStretch();
  if (held != 0 && !settings.dataRoot.empty()) {
    PinnedDataFolder& kept = pinnedDataFolder();
    std::lock_guard lock(kept.mutex);
    if (kept.holds(settings, held)) {
      const std::filesystem::path& folder = below == Below::Data      ? kept.folder
                                            : below == Below::Scripts ? kept.scripts
                                                                      : kept.packageCache;
      // A path below it is joined from its text, parsed once; the folder itself is copied, which
      // costs less than parsing it again.
      if (parts.size() == 0) return folder;
      return ovu_joinPath(folder, parts);
    }
  }
  const std::filesystem::path data = getClientDataDirectoryURL(settings);
  if (data.empty()) return data;
  if (below == Below::Data) return ovu_joinPath(data, parts);
  return ovu_joinPath(ovu_joinPath(data, {belowDataFolder(below)}), parts);
}

}  // namespace

OVBundle getClientBundle(const OVSettings& settings) {
  if (const uint64_t held = OVBundleInfoPin::heldStretch(); held != 0) {
    PinnedDataFolder& kept = pinnedDataFolder();
    std::lock_guard lock(kept.mutex);
    if (kept.holds(settings, held)) return kept.bundle;
  }
  return readClientBundle(settings);
}

std::string getClientBundleIdentifier(const OVSettings& settings) {
  if (const uint64_t held = OVBundleInfoPin::heldStretch(); held != 0) {
    PinnedDataFolder& kept = pinnedDataFolder();
    std::lock_guard lock(kept.mutex);
    if (kept.holds(settings, held)) return kept.bundle.bundleIdentifier();
  }
  return readClientBundle(settings).bundleIdentifier();
}

std::filesystem::path getClientDataDirectoryURL(const OVSettings& settings) {
  if (settings.dataRoot.empty()) return {};
  PinnedDataFolder& kept = pinnedDataFolder();
  const uint64_t held = OVBundleInfoPin::heldStretch();
  if (held != 0) {
    std::lock_guard lock(kept.mutex);
    if (kept.holds(settings, held)) return kept.folder;
  }
  OVBundle bundle = readClientBundle(settings);
  const std::string identifier = bundle.bundleIdentifier();
  if (!ovu_isSafePathComponent(identifier)) return {};
  std::filesystem::path folder = ovu_joinPath(settings.dataRoot, {identifier});
  // A folder found while pinned stays; no folder found (a read that failed) is looked for again.
  if (held != 0) {
    std::lock_guard lock(kept.mutex);
    kept.stretch = held;
    kept.dataRoot = settings.dataRoot.native();
    kept.mainBundleFolder = settings.mainBundleFolder.native();
    kept.fallbackBundleFolder = settings.fallbackBundleFolder.native();
    kept.folder = folder;
    kept.bundle = std::move(bundle);
    kept.scripts = ovu_joinPath(folder, {belowDataFolder(Below::Scripts)});
    kept.packageCache = ovu_joinPath(folder, {belowDataFolder(Below::PackageCache)});
  }
  return folder;
}

std::filesystem::path getClientDataFileURL(const OVSettings& settings, std::string_view name) {
  return joinedBelow(settings, Below::Data, {name});
}

std::filesystem::path getPackageCacheDirectoryURL(const OVSettings& settings) {
  return joinedBelow(settings, Below::PackageCache, {});
}

std::filesystem::path getPackageCacheFileURL(const OVSettings& settings, std::string_view name) {
  return joinedBelow(settings, Below::PackageCache, {name});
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

std::filesystem::path getScriptsOutputFileURL(const OVSettings& settings, const std::string& owner,
                                              std::string_view name) {
  return joinedBelow(settings, Below::Scripts, {owner, "output", name});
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
  std::filesystem::path scripts = joinedBelow(settings, Below::Scripts, {});
  if (scripts.empty()) return;
  ovu_removeFilesBelow(scripts, [](const std::filesystem::path& path, const OVError& error) {
    OVLog::log(0, "Can't remove the file %@: %@", path, error);
  });
}

namespace {

void prepareOwnedFolders(const OVSettings& settings, const std::filesystem::path& data) {
  OVError error;
  // A data folder moved elsewhere and linked back is the user's choice; its target is tightened.
  if (!data.empty() && !ovu_makePrivateFolder(data, OVFolderLink::Follow, &error)) {
    OVLog::log(OVLogLevelError, "The application data folder cannot be made private: %@", error);
  }
  if (!settings.keyStoreFolder.empty() &&
      !ovu_makePrivateFolder(settings.keyStoreFolder, OVFolderLink::Refuse, &error)) {
    OVLog::log(OVLogLevelError, "The key store folder cannot be made private: %@", error);
  }
}

}  // namespace

void ovu_prepareOwnedFolders(const OVSettings& settings) {
  prepareOwnedFolders(settings, getClientDataDirectoryURL(settings));
}

void ovu_configureLog(const OVSettings& settings) {
  const std::filesystem::path data = getClientDataDirectoryURL(settings);
  prepareOwnedFolders(settings, data);
  OVLog::configure(data, settings.programName, settings.userName);
}
