#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"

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
// and then applies the journal's changes in order; applying again changes that the record
// already holds leaves it as it is, so a kill between the two steps loses nothing.
//
// A missing or unreadable file holds no entries; one that can never be read (damaged content,
// too large, no regular file) is also kept aside as "<name>.damaged" (logged) before the next
// save replaces it. A journal's last line that does not check out is a change a kill cut short
// and is ignored; one followed by more lines makes the journal damaged, and the changes before
// it still count. One object per launch, shared by the check-in queue and the conversation.
class OVPackageHandoffs {
 public:
  struct Times {
    std::optional<OVPlistDate> takenInHand;
    // Nothing while the package has not been handed over since it was last taken in hand.
    std::optional<OVPlistDate> handedOver;
  };

  explicit OVPackageHandoffs(const OVSettings& settings);
  OVPackageHandoffs(const OVPackageHandoffs&) = delete;
  OVPackageHandoffs& operator=(const OVPackageHandoffs&) = delete;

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
  void readRecord();
  void readJournal();
  void setDamagedFileAside(const std::filesystem::path& file, const OVError& damage) const;

  const std::filesystem::path file_;
  const std::filesystem::path journal_;
  mutable std::mutex mutex_;
  std::map<std::string, Times> times_;
  // The size of the record as last read or written, and of the journal.
  size_t recordBytes_ = 0;
  size_t journalBytes_ = 0;
  // The journal ends in something after which no added line could be read.
  bool wholeRecordDue_ = false;
  // The journal is there but could not be read: the changes it holds are not in times_, so it
  // is never replaced in this launch.
  bool journalUnread_ = false;
};
