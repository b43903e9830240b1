/*
 * Reads and changes one domain's property list, going back to the file on every call. The getters
 * go through load(), which turns an unreadable file into an empty dictionary, so their result does
 * not tell a missing key from a failed read. The changing calls all end in rewrite(), which takes
 * the lock, reads, applies an edit function and replaces or removes the file. It uses read()
 * directly, because taking a failed read for an empty dictionary there would wipe out the stored
 * keys.
 */
#include "foundation/storage/OVUserDefaults.h"

#include <cerrno>

#include "foundation/base/OVPathJoin.h"
#include "foundation/base/OVSafeNames.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileLock.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVStoredRecord.h"

namespace {

// The domain's file is the list's user defaults record, whatever the domain.
OVStoredRecord recordAt(const std::filesystem::path& file) {
  return OVStoredRecord(kOVUserDefaultsFile, file);
}

}  // namespace

OVUserDefaults::OVUserDefaults(const OVSettings& settings, std::string domain)
    : domain_(std::move(domain)),
      folder_(settings.configRoot),
      lockTimeout_(settings.userDefaultsLockTimeout) {
  // An unsafe domain or a missing config root leaves file_ empty: reads then find no keys, while
  // writes fail with ENOENT. The parameter was moved from above, so the check looks at domain_.
  if (!folder_.empty() && ovu_isSafePathComponent(domain_)) {
    file_ = ovu_joinPath(folder_, {domain_ + ".plist"});
  }
}

OVUserDefaults OVUserDefaults::standardUserDefaults(const OVSettings& settings) {
  return OVUserDefaults(settings, getClientBundleIdentifier(settings));
}

std::optional<OVPlistDictionary> OVUserDefaults::read(OVError* error) const {
  OVStoredFileFailure failure;
  OVError readError;
  std::optional<OVPlistDictionary> dictionary =
      recordAt(file_).readDictionary(&failure, &readError);
  if (dictionary) return dictionary;
  // readDictionary() sets failure whenever it returns nothing, so it has a value here. No file yet
  // is an ordinary state and counts as an empty dictionary.
  if (failure == OVStoredFileFailure::Missing) return OVPlistDictionary{};
  if (error) *error = readError;
  return std::nullopt;
}

OVPlistDictionary OVUserDefaults::load() const {
  OVError error;
  std::optional<OVPlistDictionary> dictionary = read(&error);
  if (dictionary) return *dictionary;
  OVLog::log(OVLogLevelWarning, "Ignoring unreadable user defaults: %@", error);
  return {};
}

bool OVUserDefaults::setDamagedFileAside(const OVError& damage, OVError* error) const {
  OVError renameError;
  if (!recordAt(file_).setDamagedCopyAside(damage, &renameError)) {
    ovu_setError(error, renameError.domain, renameError.code,
                 "The unreadable user defaults " + file_.string() +
                     " cannot be kept aside, so they are not replaced: " + renameError.description,
                 std::make_shared<OVError>(renameError));
    return false;
  }
  return true;
}

std::optional<OVPlistValue> OVUserDefaults::objectForKey(std::string_view key) const {
  OVPlistDictionary dictionary = load();
  const OVPlistValue* value = dictionary.find(key);
  if (value == nullptr) return std::nullopt;
  // The pointer leads into the local dictionary, so the value is copied out before that goes.
  return *value;
}

std::optional<std::string> OVUserDefaults::stringForKey(std::string_view key) const {
  std::optional<OVPlistValue> value = objectForKey(key);
  if (!value || value->string() == nullptr) return std::nullopt;
  return *value->string();
}

bool OVUserDefaults::boolForKey(std::string_view key) const {
  std::optional<OVPlistValue> value = objectForKey(key);
  if (!value) return false;
  if (value->isNumber()) return value->numberValue() != 0.0;
  if (const std::string* text = value->string()) {
    // The comparison is exact: "TRUE" and "Yes" are false, as are a missing key and a value of
    // another kind.
    return *text == "YES" || *text == "yes" || *text == "true" || *text == "1";
  }
  return false;
}

bool OVUserDefaults::setObject(const std::string& key, OVPlistValue value, OVError* error) {
  return change(key, &value, error);
}

bool OVUserDefaults::removeObjectForKey(const std::string& key, OVError* error) {
  return change(key, nullptr, error);
}

bool OVUserDefaults::removePersistentDomain(const std::vector<std::string>& keysToKeep,
                                            OVError* error) {
  return rewrite(
      [&](const OVPlistDictionary& current) {
        OVPlistDictionary kept;
        // A key to keep that is not stored is skipped: with A and B stored, keeping B and C leaves
        // only B.
        for (const std::string& key : keysToKeep) {
          if (const OVPlistValue* value = current.find(key)) kept.set(key, *value);
        }
        return kept;
      },
      true, error);
}

bool OVUserDefaults::change(const std::string& key, const OVPlistValue* value, OVError* error) {
  // A null value means removal. The edit runs before rewrite() returns, so it may capture the
  // arguments by reference.
  return rewrite(
      [&](OVPlistDictionary dictionary) {
        if (value != nullptr) {
          dictionary.set(key, *value);
        } else {
          dictionary.remove(key);
        }
        return dictionary;
      },
      false, error);
}

bool OVUserDefaults::rewrite(const std::function<OVPlistDictionary(OVPlistDictionary)>& edit,
                             bool removeWhenEmpty, OVError* error) {
  if (file_.empty()) {
    ovu_setError(error, kOVPOSIXErrorDomain, ENOENT,
                 "No user defaults file for the domain \"" + domain_ + "\"");
    return false;
  }
  // The lock file lies in this folder, so the folder must exist before the lock is taken.
  if (!ovu_createDirectory(folder_, kOVPrivateFolderMode, error)) return false;
  OVFileLock lock(folder_ / (domain_ + ".plist" + std::string(kOVUserDefaultsLockFile.after)));
  OVError lockError;
  if (!lock.lock(lockTimeout_, &lockError)) {
    ovu_setError(error, lockError.domain, lockError.code,
                 "Cannot change the user defaults \"" + domain_ + "\": " + lockError.description,
                 std::make_shared<OVError>(lockError));
    return false;
  }
  // A damaged file would lose every key it holds to this write: it is kept aside for someone to
  // look at, and the write starts from nothing. A file that could not be read this time may
  // be sound, so the write fails and leaves it as it is.
  OVError readError;
  // Read only once the lock is held: if two writers both read {A} first, one adding B and the
  // other C, the second write would drop the first one's key.
  std::optional<OVPlistDictionary> current = read(&readError);
  if (!current) {
    if (ovu_storedFileFailure(readError) != OVStoredFileFailure::Damaged) {
      OVLog::log(OVLogLevelError,
                 "The user defaults %@ cannot be read (%@); they are left as they are, unchanged",
                 file_, readError);
      ovu_setError(error, readError.domain, readError.code,
                   "The user defaults \"" + domain_ + "\" cannot be read, so they are not changed",
                   std::make_shared<OVError>(readError));
      return false;
    }
    if (!setDamagedFileAside(readError, error)) return false;
    current.emplace();
  }
  OVPlistDictionary dictionary = edit(std::move(*current));
  // Only removePersistentDomain() asks for removal; change() writes an empty dictionary when the
  // last key goes.
  if (dictionary.empty() && removeWhenEmpty) {
    OVError removeError;
    // ENOENT counts as success, as the file may never have existed or was just moved aside as
    // damaged.
    if (ovu_removeFile(file_, &removeError) || removeError.code == ENOENT) return true;
    if (error) *error = removeError;
    return false;
  }
  return recordAt(file_).write(dictionary, error);
}
