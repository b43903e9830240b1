#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVStoredRecord.h"

// Entries of the runner output folders that Beaconer could neither use nor move out of them:
// the rename into a staging or the rejected folder, or the removal, failed (a folder or a file
// it may not change). While such an entry stays, the job control starts Beaconer again and
// again; this record keeps those launches from taking it for something new: it is named in the
// log once, and it neither forces a check-in, nor counts as an answer of the runner, nor is
// read as a script result again.
//
// Kept as "StuckRunnerFiles.plist" in the application data folder, an XML property list from
// each entry's path to what the entry was when it got stuck (device, inode, size, modification
// time): an entry that changes or is replaced counts as new. A missing or unreadable record
// holds nothing; one that can never be read (damaged content, no regular file) is also kept
// aside as a numbered "StuckRunnerFiles.plist.damaged" copy (logged), so that the next save
// can replace it.
class OVStuckRunnerFiles {
 public:
  explicit OVStuckRunnerFiles(const OVSettings& settings);

  // <application data folder>/StuckRunnerFiles.plist; empty without an application data folder.
  static std::filesystem::path plistURL(const OVSettings& settings);

  // Whether `entry` got stuck and has stayed as it was then.
  bool contains(const std::filesystem::path& entry) const;
  // `entry` cannot leave its folder, for the reason `why`: logged at level Error unless it is
  // recorded already (then at level Debug), and recorded. Entries that went or changed are
  // forgotten.
  void note(const std::filesystem::path& entry, const std::string& why);

 private:
  struct Identity {
    int64_t device = 0;
    int64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;
    bool operator==(const Identity&) const = default;
  };
  static std::optional<Identity> identityOf(const std::filesystem::path& entry);
  void save() const;

  const OVStoredRecord record_;
  std::map<std::string, Identity> entries_;
};
