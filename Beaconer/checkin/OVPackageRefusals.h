#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVCheckedRecordFile.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVStoredRecord.h"

// The packages of install commands that ended before the runner (refused where the request is
// read, or failed on their way: the install impossible, a download, its check, the command file,
// the hand-off's record) whose failure the server has not taken yet. The command was
// acknowledged as taken, so the server never sends it again: a failure lost before its report
// would leave the server believing the package on its way for ever. Each failure is therefore
// on disk before it may be reported and leaves it only once an answer of status 1 came back for
// the request that carried its report; a failed exchange, an error answer or a launch that ends
// first leaves it for the next conversation. A kill between that answer and the write that
// forgets it makes the next launch report it a second time.
//
// Kept as "PackageRefusals.plist" in the application data folder: an XML property list whose
// "Refusals" array holds, oldest first, one checked text per refusal, "r1 <command UUID>
// <bundle identifier>,<bundle identifier>... <checksum>", each identifier in hexadecimal (the
// server's bytes, which need not be property-list text) and the checksum (ovu_checksum, sixteen
// hexadecimal digits) over everything before it. The texts are found in the file's bytes
// themselves, not through its property-list structure, so a damaged byte costs at most the
// refusal it falls in and a refusal that does not check out is never reported. A record written
// before the refusals carried their checksum (a dictionary of the UUID and the identifiers, as
// data, per refusal) is read too, and written in the checked form by the next change. A record
// with any damage is set aside (logged) and what checked out in it written anew; one whose read
// failed is left alone, and the refusals of this launch are then kept in memory only.
//
// Shared by the conversation and the work of the check-in queue.
class OVPackageRefusals {
 public:
  struct Refusal {
    std::string commandUuid;
    std::vector<std::string> bundleIDs;
    bool operator==(const Refusal&) const = default;
  };

  // `settings` outlive the object. Nothing is read until a refusal is first asked for.
  explicit OVPackageRefusals(const OVSettings& settings);

  // <application data folder>/PackageRefusals.plist; empty without an application data folder.
  static std::filesystem::path plistURL(const OVSettings& settings);

  // What a look at the record finds, without setting a damaged record aside or writing anything.
  struct Contents {
    std::vector<Refusal> refusals;
    // Why the record is damaged, when it is: only `refusals` check out then.
    std::optional<std::string> damage;
  };
  // Contents{} when there is no record; nothing, with *failure and *error saying why, when the
  // record cannot be read.
  static std::optional<Contents> read(const OVSettings& settings, OVStoredFileFailure* failure,
                                      OVError* error);

  // Kept until taken(), in this object in any case. True when it is on disk too; false, with
  // *error saying why, when it is kept for this launch only. A refusal of a command already
  // kept (the server sent the command again, or more of its packages failed) joins the earlier
  // one, each package once, rather than being reported twice.
  [[nodiscard]] bool add(Refusal refusal, OVError* error = nullptr);
  // Every refusal not taken yet, oldest first.
  std::vector<Refusal> all() const;
  // The oldest refusal not taken yet, or nothing.
  std::optional<Refusal> front() const;
  bool empty() const;
  // The server took the report of `reported` (a refusal front() gave): its packages are
  // forgotten, on disk too. Packages that joined the refusal since front() gave it wait on.
  void taken(const Refusal& reported);

 private:
  void loadLocked() const;
  // Writes the list, or removes the record when the list is empty.
  bool saveLocked(OVError* error) const;

  const OVCheckedRecordFile record_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  // The record's read failed on its way: it may hold refusals, so it is never written over.
  mutable std::vector<Refusal> refusals_;
};
