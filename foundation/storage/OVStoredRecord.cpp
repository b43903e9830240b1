/*
 * Ties an entry of the stored file list to one path and puts each read, write and set-aside of
 * that file through the same few calls. The path is settled in the constructor, and an empty one
 * stands for having no place: reads then report Missing and writes fail with ENOENT. A failed read
 * is sorted into a failure kind by ovu_storedFileFailure, and the caller decides from that kind
 * whether to go on to setDamagedCopyAside.
 */
#include "foundation/storage/OVStoredRecord.h"

#include <cerrno>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

std::filesystem::path fileOf(const OVStoredFile& entry, const OVSettings& settings) {
  switch (entry.folder) {
    case OVStoredFolder::ApplicationData:
      return getClientDataFileURL(settings, entry.name);
    case OVStoredFolder::PackageCache:
      return getPackageCacheFileURL(settings, entry.name);
    // Named rather than caught by a default, so that a compiler that checks switches over
    // enumerations reports a folder added later. Entries of these three get an empty path here.
    case OVStoredFolder::ScriptsTree:
    case OVStoredFolder::BesideAnyFile:
    case OVStoredFolder::Elsewhere:
      break;
  }
  return {};
}

}  // namespace

// The entry is kept by reference, so it must outlive the record.
OVStoredRecord::OVStoredRecord(const OVStoredFile& entry, const OVSettings& settings)
    : entry_(entry), file_(fileOf(entry, settings)) {}

OVStoredRecord::OVStoredRecord(const OVStoredFile& entry, std::filesystem::path file)
    : entry_(entry), file_(std::move(file)) {}

std::optional<OVPlistDictionary> OVStoredRecord::readDictionary(OVStoredFileFailure* failure,
                                                                OVError* error) const {
  // Without a path only *failure is set; *error keeps what the caller had in it.
  if (file_.empty()) {
    *failure = OVStoredFileFailure::Missing;
    return std::nullopt;
  }
  OVError readError;
  std::optional<OVPlistDictionary> dictionary = ovu_readPropertyListDictionary(file_, &readError);
  if (!dictionary) {
    *failure = ovu_storedFileFailure(readError);
    if (error != nullptr) *error = readError;
  }
  return dictionary;
}

std::optional<std::string> OVStoredRecord::readBytes(size_t limit, OVStoredFileFailure* failure,
                                                     OVError* error) const {
  if (file_.empty()) {
    *failure = OVStoredFileFailure::Missing;
    return std::nullopt;
  }
  OVError readError;
  std::optional<std::string> bytes = ovu_readFile(file_, limit, &readError);
  if (!bytes) {
    *failure = ovu_storedFileFailure(readError);
    if (error != nullptr) *error = readError;
  }
  return bytes;
}

std::optional<std::filesystem::path> OVStoredRecord::setDamagedCopyAside(
    const OVError& damage, OVError* error, std::string_view consequence) const {
  // A consequence "it starts empty" becomes "; it starts empty" and ends the log line whether or
  // not the move worked.
  const std::string after = consequence.empty() ? "" : "; " + std::string(consequence);
  OVError renameError;
  std::optional<std::filesystem::path> aside = ovu_setDamagedFileAside(file_, &renameError);
  if (!aside) {
    OVLog::log(OVLogLevelError, "The %@ %@ is damaged (%@) and cannot be kept aside: %@%@",
               entry_.what, file_, damage, renameError, after);
    if (error != nullptr) *error = renameError;
    return std::nullopt;
  }
  OVLog::log(OVLogLevelError, "The %@ %@ is damaged (%@); it is kept as %@%@", entry_.what, file_,
             damage, *aside, after);
  return aside;
}

bool OVStoredRecord::write(const OVPlistValue& value, OVError* error) const {
  // Encoding comes first, so a value that cannot be encoded fails before the old file is touched.
  const std::optional<std::string> bytes = ovu_propertyListXMLData(value, error);
  return bytes && writeBytes(*bytes, error);
}

bool OVStoredRecord::writeBytes(std::string_view bytes, OVError* error) const {
  if (file_.empty()) {
    ovu_setError(error, kOVPOSIXErrorDomain, ENOENT,
                 std::string("No folder for the ") + entry_.what);
    return false;
  }
  return ovu_writeFileAtomically(file_, bytes, kOVPrivateFileMode, error);
}
