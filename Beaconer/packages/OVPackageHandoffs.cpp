#include "Beaconer/packages/OVPackageHandoffs.h"

#include "foundation/log/OVLog.h"
#include "foundation/storage/OVApplicationData.h"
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
  std::optional<OVPlistDictionary> stored = ovu_readPropertyListDictionary(file_);
  if (!stored) return;
  for (const auto& [bundleID, value] : *stored) {
    const OVPlistDictionary* entry = value.dictionary();
    if (entry == nullptr) continue;
    times_[bundleID] = Times{dateIn(*entry, kTakenInHandKey), dateIn(*entry, kHandedOverKey)};
  }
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
