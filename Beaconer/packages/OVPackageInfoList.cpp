#include "Beaconer/packages/OVPackageInfoList.h"

#include <cerrno>

#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kFileName = "PackageInfo.plist";

}  // namespace

OVPackageInfoList::OVPackageInfoList(const OVSettings& settings) : file_(plistURL(settings)) {
  OVError error;
  std::optional<std::string> bytes;
  if (!file_.empty()) bytes = ovu_readFile(file_, kOVMaxPropertyListFileSize, &error);
  std::optional<Packages> loaded;
  if (bytes) loaded = packagesFromArchive(*bytes, &error);
  if (loaded) {
    packages_ = std::move(*loaded);
  } else if (!file_.empty()) {
    switch (ovu_storedFileFailure(error)) {
      case OVStoredFileFailure::Missing:
        break;
      case OVStoredFileFailure::Damaged: {
        // Set aside rather than overwritten by the next change, so that nothing is lost that
        // someone may still want to look at. Should that fail, the next change overwrites the
        // damaged file: the registry starts afresh either way.
        OVError renameError;
        const std::optional<std::filesystem::path> aside =
            ovu_setDamagedFileAside(file_, &renameError);
        ovu_consoleLog("The package registry " + file_.string() + " cannot be read (" +
                       ovu_errorText(error) + "); " +
                       (aside ? "it is kept as " + aside->string()
                              : "it cannot be kept aside (" + ovu_errorText(renameError) + ")") +
                       " and the registry starts empty");
        break;
      }
      case OVStoredFileFailure::Unreadable:
        // The file may well hold records; a registry that never saw them must not replace it.
        fileUnread_ = true;
        ovu_consoleLog("The package registry " + file_.string() + " cannot be read (" +
                       ovu_errorText(error) +
                       "); it is left as it is and not replaced in this launch");
        break;
    }
  }
  ovu_consoleLog(description());
}

std::filesystem::path OVPackageInfoList::plistURL(const OVSettings& settings) {
  std::filesystem::path folder = getPackageCacheDirectoryURL(settings);
  return folder.empty() ? folder : folder / kFileName;
}

OVPackageInfoPtr OVPackageInfoList::packageForBundleIdentifier(const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  auto found = packages_.find(bundleID);
  return found == packages_.end() ? nullptr : found->second;
}

std::string OVPackageInfoList::packageStateForBundleIdentifier(const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  auto found = packages_.find(bundleID);
  return found == packages_.end() ? std::string(OVPackageInfo::kStateInvalid)
                                  : found->second->state();
}

void OVPackageInfoList::addPackage(const OVPackageInfoPtr& package) {
  if (!package) return;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    packages_[package->bundleID()] = package;
    saveLocked(text);
  }
  ovu_consoleLog(text);
}

void OVPackageInfoList::setPackageState(std::string_view state, const std::string& bundleID) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    auto found = packages_.find(bundleID);
    if (found == packages_.end()) return;
    found->second->setState(std::string(state));
    saveLocked(text);
  }
  ovu_consoleLog(text);
}

std::vector<OVPackageInfoPtr> OVPackageInfoList::installedPackages() const {
  std::lock_guard lock(mutex_);
  std::vector<OVPackageInfoPtr> installed;
  for (const auto& [bundleID, package] : packages_) {
    if (package->state() == OVPackageInfo::kStateInstalled) installed.push_back(package);
  }
  return installed;
}

std::vector<OVPackageInfoPtr> OVPackageInfoList::packages() const {
  std::lock_guard lock(mutex_);
  std::vector<OVPackageInfoPtr> all;
  for (const auto& [bundleID, package] : packages_) all.push_back(package);
  return all;
}

bool OVPackageInfoList::save() {
  std::string text;
  bool saved = false;
  {
    std::lock_guard lock(mutex_);
    saved = saveLocked(text);
  }
  ovu_consoleLog(text);
  return saved;
}

bool OVPackageInfoList::saveLocked(std::string& description) {
  OVError error;
  bool saved = false;
  if (file_.empty()) {
    ovu_setError(&error, kOVPOSIXErrorDomain, ENOENT, "There is no application data folder");
  } else if (fileUnread_) {
    ovu_setError(&error, kOVPOSIXErrorDomain, EIO,
                 file_.string() + " could not be read, so it is not replaced");
  } else if (std::optional<std::string> bytes = archivedData(packages_, &error)) {
    saved = ovu_writeFileAtomically(file_, *bytes, kOVPrivateFileMode, &error);
  }
  if (!saved) {
    ovu_consoleLog("The package registry cannot be saved: " + ovu_errorText(error));
  }
  description = descriptionLocked();
  return saved;
}

std::string OVPackageInfoList::description() const {
  std::lock_guard lock(mutex_);
  return descriptionLocked();
}

std::string OVPackageInfoList::descriptionLocked() const {
  std::string text = "OVP packages information:";
  size_t described = 0;
  for (const auto& [bundleID, package] : packages_) {
    if (described++ == kDescribedPackages) {
      text += "\n(and " + std::to_string(packages_.size() - kDescribedPackages) + " more packages)";
      break;
    }
    text += "\n" + package->description();
  }
  return text;
}

std::optional<std::string> OVPackageInfoList::archivedData(const Packages& packages,
                                                           OVError* error) {
  std::vector<OVArchivedObject::Member> entries;
  for (const auto& [bundleID, package] : packages) {
    entries.emplace_back(bundleID, package->archivedObject());
  }
  return ovu_keyedArchiveData(*OVArchivedObject::dictionary(std::move(entries)), error);
}

std::optional<OVPackageInfoList::Packages> OVPackageInfoList::packagesFromArchive(
    std::string_view bytes, OVError* error) {
  OVArchivedObjectPtr root = ovu_unarchiveObject(bytes, error);
  if (!root) return std::nullopt;
  if (root->kind() != OVArchivedObject::Kind::Dictionary) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
                 "The package registry's root is not a dictionary");
    return std::nullopt;
  }
  Packages packages;
  for (const auto& [bundleID, object] : root->members()) {
    OVPackageInfoPtr package = OVPackageInfo::fromArchivedObject(*object, error);
    if (!package) return std::nullopt;
    packages[bundleID] = std::move(package);
  }
  return packages;
}
