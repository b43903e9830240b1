#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Beaconer/packages/OVChangeJournal.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVStoredRecord.h"

// The writers of the layouts older versions left in a home, so that tests can seed such a home:
// the product only reads these files (OVPackageStoreMigration.h) and moves them to its journal.

// An older journal as its versions wrote it: lines added one at a time, flushed to disk, in the
// form OVChangeJournal reads.
class OVOlderChangeJournal {
 public:
  OVOlderChangeJournal(const OVStoredFile& entry, const OVSettings& settings,
                       std::string_view version, bool readsUnversioned = false);

  const OVStoredRecord& file() const { return file_; }
  const std::filesystem::path& path() const { return file_.path(); }

  // Reads `bytes`, the journal's content, as OVChangeJournal does, and counts the lines that
  // check out as this journal's own.
  OVChangeJournal::Reading read(std::string_view bytes, const OVChangeJournal::LineReader& apply);

  // The line that adds `change` at the journal's next place.
  std::string lineFor(std::string_view change) const;
  // Adds `line` (from lineFor()) to the file, on disk before it returns. Refused past
  // `mostBytes`. A failure may leave a part of it at the end: cutShort() then says so.
  [[nodiscard]] bool append(std::string_view line, size_t mostBytes, OVError* error = nullptr);
  // Removes the file (none there is as good) and starts counting anew.
  [[nodiscard]] bool remove(OVError* error = nullptr);
  // Forgets what was counted, as after a removal or once the file was set aside.
  void restart();

  size_t bytes() const { return bytes_; }
  uint64_t checksum() const { return checksum_; }
  bool cutShort() const { return cutShort_; }

 private:
  const OVStoredRecord file_;
  const std::string version_;
  const bool readsUnversioned_;
  size_t bytes_ = 0;
  uint64_t checksum_ = kOVChecksumStart;
  size_t lines_ = 0;
  bool cutShort_ = false;
};

// When Beaconer took each package in hand for an install request and when it handed the package
// to the runner. Only Beaconer's own record of these moments tells whether the runner can still
// answer and how long it has had: the command file leaves the input folder when the runner takes
// it, and a file's age is whatever its writer or a copy made it.
//
// Kept beside the package registry as "PackageHandoffs.plist", an XML property list from bundle
// identifier to a dictionary of the two dates ("TakenInHand", "HandedOver"), so that the
// registry's archive keeps its own format. Each change is added to "PackageHandoffs.journal"
// beside it, one checked line flushed to disk, so that a change costs the same however many
// packages the record holds; once the journal has grown as large as the record, the next change
// writes the whole record again (atomically) and removes the journal. A launch reads the record
// and then applies the journal's changes in order, except those the record says it holds
// already: a kill or a failed removal that leaves the journal beside a record written whole
// loses nothing and undoes nothing.
//
// A missing or unreadable file holds no entries; a record that can never be read (damaged
// content, too large, no regular file) is also kept aside as a numbered "<name>.damaged" copy
// (logged) before the next save replaces it; a journal beside such a record counts as damaged, as
// no part of it is known to be held. A journal's last line without its end of line is
// a change a kill cut short and is ignored. Any other line that does not check out makes the
// journal damaged: since that line may have changed any package's times, every package waits
// anew (no entry), the record is written again without the entries, and the journal is kept
// aside as a numbered copy. An older version kept one per launch.
class OVOlderHandoffs {
 public:
  struct Times {
    std::optional<OVPlistDate> takenInHand;
    // Nothing while the package has not been handed over since it was last taken in hand.
    std::optional<OVPlistDate> handedOver;
  };

  explicit OVOlderHandoffs(const OVSettings& settings);
  OVOlderHandoffs(const OVOlderHandoffs&) = delete;
  OVOlderHandoffs& operator=(const OVOlderHandoffs&) = delete;

  // <package cache folder>/PackageHandoffs.plist; empty without an application data folder.
  static std::filesystem::path plistURL(const OVSettings& settings);
  // <package cache folder>/PackageHandoffs.journal; empty without an application data folder.
  static std::filesystem::path journalURL(const OVSettings& settings);

  // The packages' waits start anew at `time`: taken in hand, not handed over yet. On disk before
  // it returns; false when it could not be written (the times stay recorded for this launch).
  [[nodiscard]] bool takeInHand(const std::vector<std::string>& bundleIDs, OVPlistDate time);
  // The packages were handed to the runner at `time`. Written as takeInHand() writes.
  [[nodiscard]] bool handOver(const std::vector<std::string>& bundleIDs, OVPlistDate time);
  // What was recorded for `bundleID`, or nothing when it has no entry.
  std::optional<Times> times(const std::string& bundleID) const;

 private:
  enum class Change { TakeInHand, HandOver };

  void apply(Change change, const std::vector<std::string>& bundleIDs, OVPlistDate time);
  bool recordLocked(Change change, const std::vector<std::string>& bundleIDs, OVPlistDate time);
  // The whole record in place of the record and its journal.
  bool saveWholeLocked(OVError* error);
  // The size and checksum of the leading part of the journal that the record says it holds;
  // *lost when the record is there and could not be read.
  std::optional<std::pair<size_t, uint64_t>> readRecord(bool* lost);
  // A journal beside a record that could not be read is damage: what it changes is unknown.
  void readJournal(const std::optional<std::pair<size_t, uint64_t>>& held, bool recordLost);
  // Every package waits anew, and the journal goes aside once the record no longer holds what
  // the journal may have changed.
  void journalDamaged(const OVError& damage);
  // The record as times_ holds it; with `holdsJournal`, it says it holds the journal as it is.
  bool writeRecordLocked(bool holdsJournal, OVError* error);

  const OVStoredRecord record_;
  OVOlderChangeJournal journal_;
  mutable std::mutex mutex_;
  std::map<std::string, Times> times_;
  // The size of the record as last read or written.
  size_t recordBytes_ = 0;
  // The journal is there but could not be read, or is damaged and stays where it is: what it
  // holds is not in times_, so it is never replaced in this launch.
  bool journalUnread_ = false;
};
