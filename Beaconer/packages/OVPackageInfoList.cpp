#include "Beaconer/packages/OVPackageInfoList.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kFileName = kOVPackageRegistryFileName;
constexpr const char* kDescriptionFileName = kOVPackageRegistryDescriptionFileName;
// A hundred records of long names; a larger file is not one the registry wrote.
constexpr size_t kMaxDescriptionFileSize = 4 * 1024 * 1024;
// A registry file this large may already pass the general bounds. Before an add reads its
// records, it is walked once to see; a smaller one is read at once, and its new archive judged.
constexpr size_t kNearlyFullFileSize = kOVMaxPropertyListFileSize / 4;

// The identity of the registry file a description was made from. Every save replaces the file
// by rename, so a save gives another inode; a change in place changes the time or the size.
std::string stampOf(const OVFileStatus& status) {
  return std::to_string(status.size) + " " + std::to_string(status.device) + " " +
         std::to_string(status.inode) + " " + std::to_string(status.modifiedNanoseconds);
}

std::string descriptionOf(const OVPackageInfoList::Packages& packages) {
  std::string text = "OVP packages information:";
  size_t described = 0;
  for (const auto& [bundleID, package] : packages) {
    if (described++ == OVPackageInfoList::kDescribedPackages) {
      text += "\n(and " + std::to_string(packages.size() - OVPackageInfoList::kDescribedPackages) +
              " more packages)";
      break;
    }
    text += "\n" + package->description();
  }
  return text;
}

}  // namespace

OVPackageInfoList::OVPackageInfoList(const OVSettings& settings)
    : file_(plistURL(settings)), descriptionFile_(descriptionURL(settings)) {}

OVPackageInfoList::~OVPackageInfoList() {
  if (unwrittenDescription_) writeDescriptionFile(unwrittenDescription_);
}

void OVPackageInfoList::loadLocked() const {
  if (loaded_) return;
  loaded_ = true;
  OVError error;
  std::optional<std::string> bytes;
  if (!file_.empty()) bytes = ovu_readFile(file_, kReadBounds.fileSize, &error);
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
}

std::optional<std::string> OVPackageInfoList::keptDescriptionLocked() const {
  if (file_.empty()) return std::nullopt;
  OVError error;
  const std::optional<OVFileStatus> status = ovu_fileStatus(file_, &error);
  if (!status) {
    // No file is an empty registry, whatever an old description says.
    if (error.domain == kOVPOSIXErrorDomain && error.code == ENOENT) {
      return descriptionOf(Packages{});
    }
    return std::nullopt;
  }
  if (!status->regularFile) return std::nullopt;
  const std::optional<std::string> kept = ovu_readFile(descriptionFile_, kMaxDescriptionFileSize);
  if (!kept) return std::nullopt;
  const size_t lineEnd = kept->find('\n');
  if (lineEnd == std::string::npos) return std::nullopt;
  const std::string_view stampLine = std::string_view(*kept).substr(0, lineEnd);
  std::string_view text = std::string_view(*kept).substr(lineEnd + 1);
  // The length guards against a description cut short by a crash.
  if (stampLine != stampOf(*status) + " " + std::to_string(text.size())) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> OVPackageInfoList::descriptionFileContentLocked(
    const std::string& description) const {
  OVError error;
  const std::optional<OVFileStatus> status = ovu_fileStatus(file_, &error);
  if (!status) {
    ovu_consoleLog("The package registry's description cannot be saved: " + ovu_errorText(error));
    return std::nullopt;
  }
  return stampOf(*status) + " " + std::to_string(description.size()) + "\n" + description;
}

void OVPackageInfoList::writeDescriptionFile(const std::optional<std::string>& content) const {
  OVError error;
  // The next launch then reads the registry to describe it, as though there were no description.
  if (content && !ovu_writeFileAtomically(descriptionFile_, *content, kOVPrivateFileMode, &error)) {
    ovu_consoleLog("The package registry's description cannot be saved: " + ovu_errorText(error));
  }
}

std::filesystem::path OVPackageInfoList::plistURL(const OVSettings& settings) {
  std::filesystem::path folder = getPackageCacheDirectoryURL(settings);
  return folder.empty() ? folder : folder / kFileName;
}

std::filesystem::path OVPackageInfoList::descriptionURL(const OVSettings& settings) {
  std::filesystem::path folder = getPackageCacheDirectoryURL(settings);
  return folder.empty() ? folder : folder / kDescriptionFileName;
}

OVPackageInfoPtr OVPackageInfoList::packageForBundleIdentifier(const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  loadLocked();
  auto found = packages_.find(bundleID);
  return found == packages_.end() ? nullptr : found->second;
}

std::string OVPackageInfoList::packageStateForBundleIdentifier(const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  loadLocked();
  auto found = packages_.find(bundleID);
  return found == packages_.end() ? std::string(OVPackageInfo::kStateInvalid)
                                  : found->second->state();
}

bool OVPackageInfoList::unreadFilePassesBoundsLocked(OVError* error) const {
  if (loaded_ || file_.empty()) return false;
  const std::optional<OVFileStatus> status = ovu_fileStatus(file_);
  if (!status || !status->regularFile || status->size < kNearlyFullFileSize) return false;
  const std::optional<std::string> bytes = ovu_readFile(file_, kReadBounds.fileSize);
  // A file that cannot be read, or is no property list, is the load's to report.
  OVError bounds;
  if (!bytes || ovu_propertyListIsWithinBounds(*bytes, &bounds) ||
      bounds.code != kOVPropertyListErrorTooLarge) {
    return false;
  }
  if (error) *error = std::move(bounds);
  return true;
}

bool OVPackageInfoList::addPackage(const OVPackageInfoPtr& package) {
  if (!package) return false;
  std::string text;
  bool added = true;
  {
    std::lock_guard lock(mutex_);
    OVError error;
    // Records only ever grow past the bounds, so a registry already past them takes no
    // package, and its records need not be read to say so.
    if (unreadFilePassesBoundsLocked(&error)) {
      added = false;
      text = "The package registry is full: the package " + package->bundleID() +
             " is not added (" + ovu_errorText(error) + ")";
    } else {
      loadLocked();
      OVPackageInfoPtr& slot = packages_[package->bundleID()];
      OVPackageInfoPtr replaced = std::exchange(slot, package);
      OVPropertyListExtent extent;
      std::optional<std::string> archive = archivedData(packages_, &error, &extent);
      if (archive &&
          !ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{}, &error)) {
        added = false;
        if (replaced) {
          slot = std::move(replaced);
        } else {
          packages_.erase(package->bundleID());
        }
        text = "The package registry is full (" + std::to_string(packages_.size()) +
               " packages): the package " + package->bundleID() + " is not added (" +
               ovu_errorText(error) + ")";
      } else {
        // An archive that could not be made is reported by the save.
        saveLocked(text, std::move(archive));
      }
    }
  }
  ovu_consoleLog(text);
  return added;
}

void OVPackageInfoList::setPackageState(std::string_view state, const std::string& bundleID) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    loadLocked();
    auto found = packages_.find(bundleID);
    if (found == packages_.end()) return;
    found->second->setState(std::string(state));
    saveLocked(text);
  }
  ovu_consoleLog(text);
}

std::vector<OVPackageInfoPtr> OVPackageInfoList::installedPackages() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  std::vector<OVPackageInfoPtr> installed;
  for (const auto& [bundleID, package] : packages_) {
    if (package->state() == OVPackageInfo::kStateInstalled) installed.push_back(package);
  }
  return installed;
}

std::vector<OVPackageInfoPtr> OVPackageInfoList::packages() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  std::vector<OVPackageInfoPtr> all;
  for (const auto& [bundleID, package] : packages_) all.push_back(package);
  return all;
}

bool OVPackageInfoList::save() {
  std::string text;
  bool saved = false;
  {
    std::lock_guard lock(mutex_);
    loadLocked();
    saved = saveLocked(text);
  }
  ovu_consoleLog(text);
  return saved;
}

bool OVPackageInfoList::saveLocked(std::string& description, std::optional<std::string> archive) {
  OVError error;
  bool saved = false;
  if (file_.empty()) {
    ovu_setError(&error, kOVPOSIXErrorDomain, ENOENT, "There is no application data folder");
  } else if (fileUnread_) {
    ovu_setError(&error, kOVPOSIXErrorDomain, EIO,
                 file_.string() + " could not be read, so it is not replaced");
  } else if (archive || (archive = archivedData(packages_, &error))) {
    saved = ovu_writeFileAtomically(file_, *archive, kOVPrivateFileMode, &error);
  }
  description = descriptionLocked();
  if (!saved) {
    ovu_consoleLog("The package registry cannot be saved: " + ovu_errorText(error));
  } else {
    // Stamped now, for the file this save wrote.
    unwrittenDescription_ = descriptionFileContentLocked(description);
  }
  return saved;
}

size_t OVPackageInfoList::packageCountOf(std::string_view description) {
  const size_t recordLines =
      static_cast<size_t>(std::count(description.begin(), description.end(), '\n'));
  const size_t lastLine = description.rfind('\n');
  if (lastLine == std::string_view::npos) return 0;
  constexpr std::string_view kLeftOut = "(and ";
  const std::string_view last = description.substr(lastLine + 1);
  size_t leftOut = 0;
  if (last.substr(0, kLeftOut.size()) == kLeftOut &&
      std::from_chars(last.data() + kLeftOut.size(), last.data() + last.size(), leftOut).ec ==
          std::errc()) {
    return recordLines - 1 + leftOut;
  }
  return recordLines;
}

std::string OVPackageInfoList::description() const {
  std::lock_guard lock(mutex_);
  return descriptionLocked();
}

std::string OVPackageInfoList::descriptionLocked() const {
  if (loaded_) return descriptionOf(packages_);
  if (std::optional<std::string> kept = keptDescriptionLocked()) return *kept;
  loadLocked();
  std::string text = descriptionOf(packages_);
  // So that the next launch need not read the registry to describe it.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(file_, ignored)) {
    writeDescriptionFile(descriptionFileContentLocked(text));
  }
  return text;
}

std::optional<std::string> OVPackageInfoList::archivedData(const Packages& packages, OVError* error,
                                                           OVPropertyListExtent* extent) {
  // States change under the records' own locks: each is copied once, for the cells to refer to.
  std::vector<std::string> states;
  states.reserve(packages.size());
  for (const auto& [bundleID, package] : packages) states.push_back(package->state());
  OVArchivedRecordCells cells;
  cells.reserve(packages.size() * 6);
  size_t index = 0;
  for (const auto& [bundleID, package] : packages) {
    cells.insert(cells.end(), {bundleID, package->bundleID(), package->version(), states[index++],
                               package->name(), package->ovphash()});
  }
  return ovu_archivedRecordsData(OVPackageInfo::archivedForm(), cells, error, extent);
}

std::optional<OVPackageInfoList::Packages> OVPackageInfoList::packagesFromArchive(
    std::string_view bytes, OVError* error) {
  Packages packages;
  const bool read = ovu_readArchivedRecords(
      bytes, kReadBounds, OVPackageInfo::archivedForm(),
      [&](std::string_view bundleID, const std::vector<std::string_view>& fields) {
        packages[std::string(bundleID)] = std::make_shared<OVPackageInfo>(
            std::string(fields[0]), std::string(fields[1]), std::string(fields[3]),
            std::string(fields[4]), std::string(fields[2]));
      },
      error);
  if (!read) return std::nullopt;
  return packages;
}
