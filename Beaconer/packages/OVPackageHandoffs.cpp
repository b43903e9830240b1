#include "Beaconer/packages/OVPackageHandoffs.h"

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kFileName = "PackageHandoffs.plist";
constexpr const char* kTakenInHandKey = "TakenInHand";
constexpr const char* kHandedOverKey = "HandedOver";

std::optional<OVPlistDate> dateIn(const OVPlistDictionary& entry, const char* key) {
  const OVPlistValue* value = entry.find(key);
  if (value == nullptr || value->date() == nullptr) return std::nullopt;
  return *value->date();
}

}  // namespace

OVPackageHandoffs::OVPackageHandoffs(const OVSettings& settings) : file_(plistURL(settings)) {
  if (file_.empty()) return;
  OVError error;
  const std::optional<std::string> bytes = ovu_readFile(file_, kOVMaxPropertyListFileSize, &error);
  const OVStoredFileFailure failure =
      bytes ? OVStoredFileFailure::Damaged : ovu_storedFileFailure(error);
  if (failure == OVStoredFileFailure::Missing) return;
  if (failure == OVStoredFileFailure::Unreadable) {
    // The file may be sound: it is left where it is, and the next save replaces it.
    OVLog::log(OVLogLevelError,
               "The hand-off times of the packages cannot be read: %@; the packages they name "
               "wait anew",
               error);
    return;
  }
  std::optional<OVPlistValue> stored;
  if (bytes) stored = ovu_propertyListFromData(*bytes, &error);
  if (!stored || stored->dictionary() == nullptr) {
    if (stored) error.description = "the top level is not a dictionary";
    setDamagedFileAside(error);
    return;
  }
  for (const auto& [bundleID, value] : *stored->dictionary()) {
    const OVPlistDictionary* entry = value.dictionary();
    if (entry == nullptr) continue;
    times_[bundleID] = Times{dateIn(*entry, kTakenInHandKey), dateIn(*entry, kHandedOverKey)};
  }
}

void OVPackageHandoffs::setDamagedFileAside(const OVError& damage) const {
  // Kept for a person to look at rather than overwritten by the next save.
  OVError error;
  const std::optional<std::filesystem::path> aside = ovu_setDamagedFileAside(file_, &error);
  if (!aside) {
    OVLog::log(OVLogLevelError,
               "The hand-off times of the packages in %@ are damaged (%@) and cannot be kept "
               "aside: %@; the packages they name wait anew",
               file_, damage, error);
    return;
  }
  OVLog::log(OVLogLevelError,
             "The hand-off times of the packages in %@ are damaged (%@); the file is kept as %@ "
             "and the packages it names wait anew",
             file_, damage, *aside);
}

std::filesystem::path OVPackageHandoffs::plistURL(const OVSettings& settings) {
  std::filesystem::path folder = getPackageCacheDirectoryURL(settings);
  return folder.empty() ? folder : folder / kFileName;
}

bool OVPackageHandoffs::takeInHand(const std::vector<std::string>& bundleIDs, OVPlistDate time) {
  std::lock_guard lock(mutex_);
  for (const std::string& bundleID : bundleIDs) times_[bundleID] = Times{time, std::nullopt};
  return saveLocked();
}

bool OVPackageHandoffs::handOver(const std::vector<std::string>& bundleIDs, OVPlistDate time) {
  std::lock_guard lock(mutex_);
  for (const std::string& bundleID : bundleIDs) times_[bundleID].handedOver = time;
  return saveLocked();
}

std::optional<OVPackageHandoffs::Times> OVPackageHandoffs::times(
    const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  auto found = times_.find(bundleID);
  if (found == times_.end()) return std::nullopt;
  return found->second;
}

bool OVPackageHandoffs::saveLocked() {
  OVPlistDictionary dictionary;
  for (const auto& [bundleID, recorded] : times_) {
    OVPlistDictionary entry;
    if (recorded.takenInHand) entry.set(kTakenInHandKey, OVPlistValue(*recorded.takenInHand));
    if (recorded.handedOver) entry.set(kHandedOverKey, OVPlistValue(*recorded.handedOver));
    dictionary.set(bundleID, OVPlistValue(std::move(entry)));
  }
  OVError error;
  if (file_.empty() || !ovu_writePropertyList(file_, OVPlistValue(std::move(dictionary)),
                                              kOVPrivateFileMode, &error)) {
    OVLog::log(OVLogLevelError, "The hand-off times of the packages cannot be saved: %@", error);
    return false;
  }
  return true;
}
