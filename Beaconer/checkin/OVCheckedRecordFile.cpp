/*
 * Keeps one record on disk for a caller that checks the entries itself: load hands back raw bytes,
 * setDamagedAside keeps a copy once the caller finds bad entries, and save replaces or removes the
 * file. All three work on the same stored record. Loading comes first, because a read that fails
 * as unreadable sets a flag that makes later saves through this object fail.
 */
#include "Beaconer/checkin/OVCheckedRecordFile.h"

#include <cerrno>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPlainXMLPropertyList.h"
#include "foundation/storage/OVPlistBounds.h"

OVCheckedRecordFile::OVCheckedRecordFile(const OVStoredFile& file, std::string key,
                                         const OVSettings& settings)
    : record_(file, settings), key_(std::move(key)) {}

std::optional<std::string> OVCheckedRecordFile::load(const std::string& lostWhenDamaged,
                                                     const std::string& what,
                                                     const std::string& waits) const {
  OVStoredFileFailure failure;
  OVError error;
  std::optional<std::string> bytes =
      record_.readBytes(kOVMaxPropertyListFileSize, &failure, &error);
  if (bytes) return bytes;
  // Any other failure falls through unlogged and returns nothing, and a later save may still write
  // the record.
  if (failure == OVStoredFileFailure::Damaged) {
    (void)record_.setDamagedCopyAside(error, nullptr, lostWhenDamaged);
  } else if (failure == OVStoredFileFailure::Unreadable) {
    // Nothing clears this flag again, so the refusal lasts as long as the object.
    unreadable_ = true;
    OVLog::log(OVLogLevelError,
               "The record of %@ %@ cannot be read: %@; %@ wait for a later launch", what,
               record_.path(), error, waits);
  }
  return std::nullopt;
}

void OVCheckedRecordFile::setDamagedAside(const std::string& damage,
                                          const std::string& consequence) const {
  (void)record_.setDamagedCopyAside(OVError{kOVPOSIXErrorDomain, EINVAL, damage, nullptr}, nullptr,
                                    consequence);
}

bool OVCheckedRecordFile::save(const std::vector<std::string>& entries, OVError* error) const {
  return save(
      entries.size(), [&](size_t i) { return entries[i]; }, error);
}

bool OVCheckedRecordFile::save(size_t count, const std::function<std::string(size_t)>& entry,
                               OVError* error) const {
  // Tested before the count, so that an empty list cannot remove the unread file either.
  if (unreadable_) {
    ovu_setError(error, kOVPOSIXErrorDomain, EIO,
                 "the record could not be read and is not written over");
    return false;
  }
  if (count == 0) {
    OVError removal;
    // An empty path or a file already gone (ENOENT) counts as removed, so saving an empty record
    // twice succeeds.
    if (record_.path().empty() || ovu_removeFile(record_.path(), &removal) ||
        removal.code == ENOENT) {
      return true;
    }
    if (error != nullptr) *error = removal;
    return false;
  }
  // Checked entries hold only ASCII letters, digits, spaces and commas: any property list holds
  // them as they are.
  return record_.writeBytes(ovu_writePlainXMLTextList(key_, count, entry), error);
}
