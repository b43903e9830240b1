#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Beaconer/checkin/OVCheckedRecordFile.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVStoredRecord.h"

// What Beaconer keeps of a package taken from an install command that the registry's record,
// whose form every earlier version reads, has no room for: the command's UUID while the package
// is on its way to the runner, so that one a killed launch left there is still reported failed
// under that command, and, once it failed, why and whether its failure has been kept for the
// server (OVPackageRefusals) or reported with the runner's answer.
//
// A package's note moves on as the package does: taken (the install acknowledged, the package
// not with the runner yet), failed (why is known, its report not kept yet), reported (its report
// kept for the server or carried by the runner's answer). A package handed to the runner, or
// installed, has no note; taking it again replaces its note. Only the newest 64 reported notes
// are kept, each reason within 4 KiB: they serve the status alone. The conversation reports the
// packages whose note is taken or failed once the registry has given them up ("Error").
//
// Kept as "PackageNotes.plist" in the application data folder: an XML property list whose "Notes"
// array holds one checked text per package (OVCheckedTexts.h), "n1 <bundle identifier> <command
// UUID> <stage> <reason> <checksum>", the texts in hexadecimal and the stage a digit (0 taken,
// 1 failed, 2 reported). A record with damage is set aside (logged) and what checked out in it
// written anew; one whose read failed is left alone, and the notes of this launch are kept in
// memory only.
//
// Shared by the conversation and the work of the check-in queue.
class OVPackageNotes {
 public:
  enum class Stage { Taken = 0, Failed = 1, Reported = 2 };
  struct Note {
    std::string bundleID;
    std::string commandUuid;
    Stage stage = Stage::Taken;
    // Why it failed; empty while it has not.
    std::string reason;
    bool operator==(const Note&) const = default;
  };

  // `settings` outlive the object. Nothing is read until a note is first asked for.
  explicit OVPackageNotes(const OVSettings& settings);

  // <application data folder>/PackageNotes.plist; empty without an application data folder.
  static std::filesystem::path plistURL(const OVSettings& settings);

  // What a look at the record finds, without setting a damaged record aside or writing anything.
  struct Contents {
    std::vector<Note> notes;
    // Why the record is damaged, when it is: only `notes` check out then.
    std::optional<std::string> damage;
  };
  // Contents{} when there is no record; nothing, with *failure and *error saying why, when the
  // record cannot be read.
  static std::optional<Contents> read(const OVSettings& settings, OVStoredFileFailure* failure,
                                      OVError* error);

  // The packages of the command `commandUuid` are taken. False, with *error saying why, when
  // that is not on disk: a kill would then leave them unreported, so the caller fails them.
  [[nodiscard]] bool taken(const std::string& commandUuid,
                           const std::vector<std::string>& bundleIDs, OVError* error);
  // The package of the command `commandUuid` failed before the runner, for `reason`. Kept in
  // memory until writeFailures() or any other change writes the record: a command's packages
  // fail one after another, and writing the whole record at each failure would cost the square
  // of their number. A kill before the write costs only the reasons, as the notes still say the
  // packages were taken, and the conversation reports them all the same.
  void failed(const std::string& commandUuid, const std::string& bundleID,
              const std::string& reason);
  // Writes the failures noted since the record was last written.
  void writeFailures();
  // The failures of these packages are kept for the server: their notes are reported, with
  // `reason` for one that gave none. Packages without a note are passed over.
  void kept(const std::vector<std::string>& bundleIDs, const std::string& reason);
  // These packages are with the runner now: its answer speaks for them.
  void handedOver(const std::vector<std::string>& bundleIDs);
  // The runner answered for the package: installed, it has no note any more; failed, it is
  // reported, the runner's answer being why.
  void answered(const std::string& commandUuid, const std::string& bundleID, bool installed);

  // Every note, in the order the packages were first noted.
  std::vector<Note> all() const;

 private:
  void loadLocked() const;
  // Writes the notes, the oldest reported ones past the bound dropped first, or removes the
  // record when there are none.
  bool saveLocked(OVError* error) const;
  // saveLocked(), logging a failure with `consequence`.
  void saveOrLogLocked(const char* consequence) const;
  Note* findLocked(const std::string& bundleID) const;
  void addLocked(Note note) const;
  // Where each package's note lies, after notes were removed.
  void reindexLocked() const;

  const OVCheckedRecordFile record_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable std::vector<Note> notes_;
  mutable std::unordered_map<std::string, size_t> places_;
  // Failures noted since the record was last written.
  mutable bool failuresUnwritten_ = false;
};
