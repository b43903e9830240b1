/*
 * Holds a map from path to file identity that the constructor fills once from the stored property
 * list and that later calls answer from. contains() takes a fresh file status and compares it with
 * the recorded identity, so a path alone never makes a match. note() relies on contains() to tell
 * a known entry from a new one; a new one drops the stale records, is added, and has the whole map
 * written back through save().
 */
#include "Beaconer/checkin/OVStuckRunnerFiles.h"

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

constexpr const char* kDeviceKey = "Device";
constexpr const char* kInodeKey = "Inode";
constexpr const char* kSizeKey = "Size";
constexpr const char* kModifiedKey = "Modified";

// Gives -1 for a key that is missing or holds no integer. A size read as -1 equals no real file's
// size, so such an entry counts as new instead of matching by chance.
int64_t numberIn(const OVPlistDictionary& entry, const char* key) {
  const OVPlistValue* value = entry.find(key);
  const int64_t* number = value != nullptr ? value->integer() : nullptr;
  return number != nullptr ? *number : -1;
}

}  // namespace

OVStuckRunnerFiles::OVStuckRunnerFiles(const OVSettings& settings)
    : record_(kOVStuckRunnerFilesFile, settings) {
  OVStoredFileFailure failure;
  OVError error;
  const std::optional<OVPlistDictionary> stored = record_.readDictionary(&failure, &error);
  if (!stored) {
    // A record that can never be read can never be replaced either: left in place, it would
    // have every launch name its stuck entries again.
    if (failure == OVStoredFileFailure::Damaged) (void)record_.setDamagedCopyAside(error);
    return;
  }
  for (const auto& [path, value] : *stored) {
    const OVPlistDictionary* entry = value.dictionary();
    // One malformed value costs that path alone; the other entries still load.
    if (entry == nullptr) continue;
    entries_[path] = Identity{numberIn(*entry, kDeviceKey), numberIn(*entry, kInodeKey),
                              numberIn(*entry, kSizeKey), numberIn(*entry, kModifiedKey)};
  }
}

std::filesystem::path OVStuckRunnerFiles::plistURL(const OVSettings& settings) {
  return OVStoredRecord(kOVStuckRunnerFilesFile, settings).path();
}

std::optional<OVStuckRunnerFiles::Identity> OVStuckRunnerFiles::identityOf(
    const std::filesystem::path& entry) {
  const std::optional<OVFileStatus> status = ovu_fileStatus(entry);
  if (!status) return std::nullopt;
  return Identity{static_cast<int64_t>(status->device), static_cast<int64_t>(status->inode),
                  static_cast<int64_t>(status->size), status->modifiedNanoseconds};
}

bool OVStuckRunnerFiles::contains(const std::filesystem::path& entry) const {
  const auto found = entries_.find(entry.string());
  if (found == entries_.end()) return false;
  // An entry that is gone or cannot be examined has no identity and so is not contained, although
  // its record stays in the map until note() next records something new.
  const std::optional<Identity> now = identityOf(entry);
  return now && *now == found->second;
}

void OVStuckRunnerFiles::note(const std::filesystem::path& entry, const std::string& why) {
  if (contains(entry)) {
    OVLog::log(OVLogLevelDebug, "%@ is still stuck: %@", entry, why);
    return;
  }
  OVLog::log(OVLogLevelError, "%@ %@; it is left where it is and not named again until it changes",
             entry, why);
  // Erasing through the returned iterator keeps the loop valid. An old record of this same path
  // goes here too when the file was replaced, before the new identity is stored below.
  for (auto recorded = entries_.begin(); recorded != entries_.end();) {
    const std::optional<Identity> now = identityOf(recorded->first);
    recorded = now && *now == recorded->second ? std::next(recorded) : entries_.erase(recorded);
  }
  // If the entry vanished meanwhile, nothing is added, but the pruned map is still saved.
  if (const std::optional<Identity> identity = identityOf(entry)) {
    entries_[entry.string()] = *identity;
  }
  save();
}

void OVStuckRunnerFiles::save() const {
  OVPlistDictionary dictionary;
  for (const auto& [path, identity] : entries_) {
    dictionary.set(path, OVPlistValue(OVPlistDictionary{
                             {kDeviceKey, OVPlistValue(identity.device)},
                             {kInodeKey, OVPlistValue(identity.inode)},
                             {kSizeKey, OVPlistValue(identity.size)},
                             {kModifiedKey, OVPlistValue(identity.modified)},
                         }));
  }
  // A failed write leaves the map as it is: this launch still knows its stuck entries, while the
  // next one loads whatever was stored before.
  OVError error;
  if (!record_.write(OVPlistValue(std::move(dictionary)), &error)) {
    OVLog::log(OVLogLevelError, "The record of the stuck runner files cannot be saved: %@", error);
  }
}
