#include "Beaconer/packages/tests/OVOlderHomeWriters.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "Beaconer/packages/OVPackageStoreMigration.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVHex.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kTakenInHandKey = "TakenInHand";
constexpr const char* kHandedOverKey = "HandedOver";
// Below this the journal is never worth a rewrite of the whole record.
constexpr size_t kJournalLeastBytes = 64 * 1024;
// A journal only outgrows the record while the record cannot be written.
constexpr size_t kJournalMostBytes = kOVMaxPropertyListFileSize;

std::optional<OVPlistDate> dateIn(const OVPlistDictionary& entry, const char* key) {
  const OVPlistValue* value = entry.find(key);
  if (value == nullptr || value->date() == nullptr) return std::nullopt;
  return *value->date();
}

// One change as a journal line's change: "<key> <seconds since 1970> <count> <hex>,<hex>...";
// the bundle identifiers are in hexadecimal since they come from the server. Lines carry the
// version "v2"; those written before lines carried one start with their key, and are read as
// they always were.
constexpr std::string_view kJournalVersion = "v2";

std::string journalChange(std::string_view key, OVPlistDate time,
                          const std::vector<std::string>& bundleIDs) {
  std::string change(key);
  char number[32];
  const auto written =
      std::to_chars(number, number + sizeof number, time.time_since_epoch().count());
  change += ' ';
  change.append(number, written.ptr);
  change += ' ' + std::to_string(bundleIDs.size()) + ' ';
  for (size_t i = 0; i < bundleIDs.size(); ++i) {
    if (i > 0) change += ',';
    change += ovu_hexString(bundleIDs[i]);
  }
  return change;
}

struct JournalChange {
  bool takeInHand = false;
  OVPlistDate time;
  std::vector<std::string> bundleIDs;
};

// A line's change as journalChange() writes it, or nothing, with *damage saying why.
std::optional<JournalChange> parseJournalChange(std::string_view text, std::string* damage) {
  const std::vector<std::string_view> fields = OVChangeJournal::fieldsOf(text);
  *damage = "a line that does not check out";
  if (fields.size() != 4) return std::nullopt;
  JournalChange change;
  if (fields[0] == kTakenInHandKey) {
    change.takeInHand = true;
  } else if (fields[0] != kHandedOverKey) {
    return std::nullopt;
  }
  double seconds = 0;
  if (!OVChangeJournal::parseWhole(fields[1], seconds) || !std::isfinite(seconds)) {
    return std::nullopt;
  }
  change.time = OVPlistDate(OVPlistDate::duration(seconds));
  size_t count = 0;
  if (!OVChangeJournal::parseWhole(fields[2], count) || count == 0) return std::nullopt;
  for (size_t start = 0;;) {
    const size_t comma = fields[3].find(',', start);
    std::optional<std::string> bundleID = ovu_bytesFromHex(fields[3].substr(start, comma - start));
    if (!bundleID) return std::nullopt;
    change.bundleIDs.push_back(std::move(*bundleID));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (change.bundleIDs.size() != count) {
    *damage = "a line that names " + std::to_string(change.bundleIDs.size()) +
              " packages and says it names " + std::to_string(count);
    return std::nullopt;
  }
  return change;
}

}  // namespace

OVOlderChangeJournal::OVOlderChangeJournal(const OVStoredFile& entry, const OVSettings& settings,
                                           std::string_view version, bool readsUnversioned)
    : file_(entry, settings), version_(version), readsUnversioned_(readsUnversioned) {}

OVChangeJournal::Reading OVOlderChangeJournal::read(std::string_view bytes,
                                                    const OVChangeJournal::LineReader& apply) {
  OVChangeJournal reader(version_, readsUnversioned_);
  const OVChangeJournal::Reading reading = reader.read(bytes, apply);
  bytes_ = reader.bytes();
  checksum_ = reader.checksum();
  lines_ = reader.lines();
  cutShort_ = cutShort_ || reading.cutShort;
  return reading;
}

std::string OVOlderChangeJournal::lineFor(std::string_view change) const {
  std::string line = version_ + ' ' + std::to_string(lines_ + 1) + ' ';
  line += change;
  return line + ' ' + ovu_checksumText(ovu_checksum(line)) + '\n';
}

bool OVOlderChangeJournal::append(std::string_view line, size_t mostBytes, OVError* error) {
  if (bytes_ + line.size() > mostBytes) {
    ovu_setError(error, kOVPOSIXErrorDomain, EFBIG, path().string() + " is full");
    return false;
  }
  if (!ovu_appendToFileDurably(path(), line, kOVPrivateFileMode, error)) {
    // A part of the line may have reached the file.
    cutShort_ = true;
    return false;
  }
  checksum_ = ovu_checksum(line, checksum_);
  bytes_ += line.size();
  ++lines_;
  return true;
}

bool OVOlderChangeJournal::remove(OVError* error) {
  OVError removal;
  if (!ovu_removeFile(path(), &removal) &&
      !(removal.domain == kOVPOSIXErrorDomain && removal.code == ENOENT)) {
    if (error) *error = std::move(removal);
    return false;
  }
  restart();
  return true;
}

void OVOlderChangeJournal::restart() {
  bytes_ = 0;
  checksum_ = kOVChecksumStart;
  lines_ = 0;
  cutShort_ = false;
}

OVOlderHandoffs::OVOlderHandoffs(const OVSettings& settings)
    : record_(kOVPackageHandoffsFile, settings),
      journal_(kOVPackageHandoffsJournalFile, settings, kJournalVersion, true) {
  if (record_.path().empty()) return;
  bool recordLost = false;
  const std::optional<std::pair<size_t, uint64_t>> held = readRecord(&recordLost);
  readJournal(held, recordLost);
}

std::optional<std::pair<size_t, uint64_t>> OVOlderHandoffs::readRecord(bool* lost) {
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  const std::optional<std::string> bytes =
      record_.readBytes(kOVMaxPropertyListFileSize, &failure, &error);
  if (bytes) failure = OVStoredFileFailure::Damaged;
  if (failure == OVStoredFileFailure::Missing) return std::nullopt;
  *lost = true;
  if (failure == OVStoredFileFailure::Unreadable) {
    // The file may be sound: it is left where it is, and the next save replaces it.
    OVLog::log(OVLogLevelError,
               "The hand-off times of the packages cannot be read: %@; the packages they name "
               "wait anew",
               error);
    return std::nullopt;
  }
  std::optional<OVPlistValue> stored;
  if (bytes) stored = ovu_propertyListFromData(*bytes, &error);
  if (!stored || stored->dictionary() == nullptr) {
    if (stored) error.description = "the top level is not a dictionary";
    // Kept for a person to look at rather than overwritten by the next save.
    (void)record_.setDamagedCopyAside(error, nullptr, "the packages it names wait anew");
    return std::nullopt;
  }
  *lost = false;
  recordBytes_ = bytes->size();
  std::optional<std::pair<size_t, uint64_t>> held;
  for (const auto& [bundleID, value] : *stored->dictionary()) {
    const OVPlistDictionary* entry = value.dictionary();
    if (entry == nullptr) {
      if (bundleID == OVPackageStoreMigration::kHandoffJournalHeldKey) {
        held = OVPackageStoreMigration::handoffJournalPartIn(value);
      }
      continue;
    }
    times_[bundleID] = Times{dateIn(*entry, kTakenInHandKey), dateIn(*entry, kHandedOverKey)};
  }
  return held;
}

void OVOlderHandoffs::readJournal(const std::optional<std::pair<size_t, uint64_t>>& held,
                                  bool recordLost) {
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  const std::optional<std::string> bytes =
      journal_.file().readBytes(kJournalMostBytes, &failure, &error);
  if (!bytes) {
    switch (failure) {
      case OVStoredFileFailure::Missing:
        return;
      case OVStoredFileFailure::Unreadable:
        journalUnread_ = true;
        OVLog::log(OVLogLevelError,
                   "The hand-off times of the packages cannot be read: %@; the packages they "
                   "name wait anew",
                   error);
        return;
      case OVStoredFileFailure::Damaged:
        journalDamaged(error);
        return;
    }
  }
  if (recordLost) {
    // No part of the journal is known to be held then, and lines the lost record had
    // superseded would come back: an older "taken in hand" over a hand-off it recorded.
    ovu_setError(&error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                 "the record it changes cannot be read");
    journalDamaged(error);
    return;
  }
  // The lines the record was written with, when this is the journal it was written beside: they
  // are checked, not applied again, since a later change the record holds may not be in the
  // journal.
  const size_t heldBytes =
      held && held->first <= bytes->size() &&
              ovu_checksum(std::string_view(*bytes).substr(0, held->first)) == held->second
          ? held->first
          : 0;
  const OVChangeJournal::Reading reading =
      journal_.read(*bytes, [&](std::string_view text, size_t offset, std::string* damage) {
        const std::optional<JournalChange> change = parseJournalChange(text, damage);
        if (!change) return false;
        if (offset >= heldBytes) {
          apply(change->takeInHand ? Change::TakeInHand : Change::HandOver, change->bundleIDs,
                change->time);
        }
        return true;
      });
  if (reading.damage) {
    journalDamaged(*reading.damage);
    return;
  }
  // No line added after a cut one could be read: the next change writes the whole record.
  if (reading.cutShort) {
    OVLog::log(OVLogLevelWarning,
               "The last change to the hand-off times of the packages in %@ was cut short; it is "
               "ignored",
               journal_.path());
  }
}

void OVOlderHandoffs::journalDamaged(const OVError& damage) {
  // Any line may have been the one that changed a package's times, so no entry can be trusted:
  // every package waits anew, as it does without a record. The record goes first, so that no
  // launch reads its entries again without the journal that changed them.
  times_.clear();
  journalUnread_ = true;
  OVError error;
  if (!writeRecordLocked(false, &error)) {
    OVLog::log(OVLogLevelError,
               "The hand-off times of the packages in %@ are damaged (%@), and the record they "
               "change cannot be written anew: %@; the file is left where it is and every "
               "package waits anew",
               journal_.path(), damage, error);
    return;
  }
  if (!journal_.file().setDamagedCopyAside(damage, &error, "every package waits anew")) return;
  journalUnread_ = false;
  journal_.restart();
}

std::filesystem::path OVOlderHandoffs::plistURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageHandoffsFile, settings).path();
}

std::filesystem::path OVOlderHandoffs::journalURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageHandoffsJournalFile, settings).path();
}

bool OVOlderHandoffs::takeInHand(const std::vector<std::string>& bundleIDs, OVPlistDate time) {
  std::lock_guard lock(mutex_);
  return recordLocked(Change::TakeInHand, bundleIDs, time);
}

bool OVOlderHandoffs::handOver(const std::vector<std::string>& bundleIDs, OVPlistDate time) {
  std::lock_guard lock(mutex_);
  return recordLocked(Change::HandOver, bundleIDs, time);
}

std::optional<OVOlderHandoffs::Times> OVOlderHandoffs::times(const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  auto found = times_.find(bundleID);
  if (found == times_.end()) return std::nullopt;
  return found->second;
}

void OVOlderHandoffs::apply(Change change, const std::vector<std::string>& bundleIDs,
                            OVPlistDate time) {
  for (const std::string& bundleID : bundleIDs) {
    if (change == Change::TakeInHand) {
      times_[bundleID] = Times{time, std::nullopt};
    } else {
      times_[bundleID].handedOver = time;
    }
  }
}

bool OVOlderHandoffs::recordLocked(Change change, const std::vector<std::string>& bundleIDs,
                                   OVPlistDate time) {
  apply(change, bundleIDs, time);
  if (bundleIDs.empty()) return true;
  OVError error;
  if (record_.path().empty()) {
    ovu_setError(&error, kOVPOSIXErrorDomain, ENOENT, "There is no application data folder");
    OVLog::log(OVLogLevelError, "The hand-off times of the packages cannot be saved: %@", error);
    return false;
  }
  // A journal that could not be read has lines this launch cannot count: a line added to it
  // does not check out at its place, and the next launch lets every package wait anew.
  const std::string line = journal_.lineFor(journalChange(
      change == Change::TakeInHand ? kTakenInHandKey : kHandedOverKey, time, bundleIDs));
  // The whole record is written once the journal has grown as large as the record, so each
  // change costs the same however many packages the record holds.
  const bool wholeRecordDue = journal_.cutShort() || journal_.bytes() + line.size() >
                                                         std::max(kJournalLeastBytes, recordBytes_);
  if (wholeRecordDue && !journalUnread_) {
    if (saveWholeLocked(&error)) return true;
    // No line added after the journal's last could be read.
    if (journal_.cutShort()) {
      OVLog::log(OVLogLevelError, "The hand-off times of the packages cannot be saved: %@", error);
      return false;
    }
    OVLog::log(OVLogLevelWarning,
               "The hand-off times of the packages cannot be written whole (%@); the change is "
               "added to their journal",
               error);
  }
  if (journal_.append(line, kJournalMostBytes, &error)) return true;
  OVLog::log(OVLogLevelError, "The hand-off times of the packages cannot be saved: %@", error);
  return false;
}

bool OVOlderHandoffs::writeRecordLocked(bool holdsJournal, OVError* error) {
  OVPlistDictionary dictionary;
  for (const auto& [bundleID, recorded] : times_) {
    OVPlistDictionary entry;
    if (recorded.takenInHand) entry.set(kTakenInHandKey, OVPlistValue(*recorded.takenInHand));
    if (recorded.handedOver) entry.set(kHandedOverKey, OVPlistValue(*recorded.handedOver));
    dictionary.set(bundleID, OVPlistValue(std::move(entry)));
  }
  // The change that makes the record be written whole is in the record only: the journal's
  // lines must not be applied over it again, or an older "taken in hand" would undo a later
  // hand-off whenever the journal outlives the rewrite (a kill, a failed removal).
  if (holdsJournal && journal_.bytes() > 0) {
    dictionary.set(OVPackageStoreMigration::kHandoffJournalHeldKey,
                   OVPlistValue(std::to_string(journal_.bytes()) + ' ' +
                                ovu_checksumText(journal_.checksum())));
  }
  const std::optional<std::string> bytes =
      ovu_propertyListXMLData(OVPlistValue(std::move(dictionary)), error);
  if (!bytes || !record_.writeBytes(*bytes, error)) return false;
  recordBytes_ = bytes->size();
  return true;
}

bool OVOlderHandoffs::saveWholeLocked(OVError* error) {
  if (!writeRecordLocked(true, error)) return false;
  OVError removal;
  if (!journal_.remove(&removal)) {
    // The record says which of the journal's lines it holds; the next change tries again.
    OVLog::log(OVLogLevelError, "The journal of the package hand-offs cannot be removed: %@",
               removal);
  }
  return true;
}
