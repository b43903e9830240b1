#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVStoredRecord.h"

// A record of checked entries (OVCheckedTexts.h), stored as a list of texts under one key of a
// property list, and no file at all while it holds no entry: a launch then finds nothing to read.
class OVCheckedRecordFile {
 public:
  OVCheckedRecordFile(const OVStoredFile& file, std::string key, const OVSettings& settings);

  // The record's bytes for this launch, none when there is no record or it cannot be read. A
  // damaged record is set aside (`lostWhenDamaged` says what that costs). One that cannot be read
  // is logged, naming `what` it is and what of it `waits`, and is not written over by this
  // launch, since what it holds may come back.
  std::optional<std::string> load(const std::string& lostWhenDamaged, const std::string& what,
                                  const std::string& waits) const;

  // Keeps a copy of a record some of whose entries did not check out, before the caller writes
  // again those that did.
  void setDamagedAside(const std::string& damage, const std::string& consequence) const;

  // Writes `entries`, or removes the record when there are none.
  bool save(const std::vector<std::string>& entries, OVError* error) const;
  // Writes `count` entries, `entry(i)` giving the `i`th, one at a time: a record of thousands of
  // entries is never held whole but as the file's bytes.
  bool save(size_t count, const std::function<std::string(size_t)>& entry, OVError* error) const;

  const std::filesystem::path& path() const { return record_.path(); }

 private:
  const OVStoredRecord record_;
  const std::string key_;
  mutable bool unreadable_ = false;
};
