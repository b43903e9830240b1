#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/storage/OVDamagedFiles.h"

// One record kept as a property list, by its entry in the list of stored files: where it lies,
// its read within the bounds of OVPlistBounds.h and what a failed read means, a damaged copy
// set aside with the one wording every record logs, and its atomic write. The owner class keeps
// only what the record holds and what a failure means to it.
class OVStoredRecord {
 public:
  // The record of `entry` in its folder under `settings` (the application data folder or the
  // package cache); an empty path when that folder is not known.
  OVStoredRecord(const OVStoredFile& entry, const OVSettings& settings);
  // The record of `entry` at `file`, for one whose place its owner decides (a user defaults
  // domain names its own file).
  OVStoredRecord(const OVStoredFile& entry, std::filesystem::path file);

  const std::filesystem::path& path() const { return file_; }

  // The dictionary at the top of the record, or nothing with *failure saying why (Missing when
  // there is no path) and *error the read's error.
  std::optional<OVPlistDictionary> readDictionary(OVStoredFileFailure* failure,
                                                  OVError* error = nullptr) const;
  // The record's bytes, at most `limit` of them (more is damage), for a record its owner
  // decodes; nothing as readDictionary() gives it.
  std::optional<std::string> readBytes(size_t limit, OVStoredFileFailure* failure,
                                       OVError* error = nullptr) const;

  // Moves the damaged record aside (ovu_setDamagedFileAside) and logs it at level Error, as
  // "The <what> <file> is damaged (<damage>); it is kept as <copy>", or, when it cannot be
  // moved, "... is damaged (<damage>) and cannot be kept aside: <error>", either followed by
  // "; <consequence>" when one is given. The copy's name, or nothing with *error filled.
  std::optional<std::filesystem::path> setDamagedCopyAside(const OVError& damage,
                                                           OVError* error = nullptr,
                                                           std::string_view consequence = {}) const;

  // Writes `value` as an XML property list, whole and atomically, 0600. Its folder is its
  // owner's to make: a registry whose folder went must not bring it back. False, with *error
  // filled, when there is no path or the write fails.
  [[nodiscard]] bool write(const OVPlistValue& value, OVError* error = nullptr) const;
  // The same for bytes its owner encoded.
  [[nodiscard]] bool writeBytes(std::string_view bytes, OVError* error = nullptr) const;

 private:
  const OVStoredFile& entry_;
  std::filesystem::path file_;
};
