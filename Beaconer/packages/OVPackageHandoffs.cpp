#include "Beaconer/packages/OVPackageHandoffs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "foundation/base/OVHex.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kFileName = kOVPackageHandoffsFileName;
constexpr const char* kJournalFileName = kOVPackageHandoffsJournalFileName;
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

// FNV-1a: enough to tell a line a kill cut short or left unwritten from one written whole.
uint64_t checksumOf(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// One change as a journal line: "<key> <seconds since 1970> <count> <hex>,<hex>... <checksum>",
// the bundle identifiers in hexadecimal since they come from the server, the checksum over all
// that comes before it.
std::string journalLine(std::string_view key, OVPlistDate time,
                        const std::vector<std::string>& bundleIDs) {
  std::string line(key);
  char number[32];
  const auto written =
      std::to_chars(number, number + sizeof number, time.time_since_epoch().count());
  line += ' ';
  line.append(number, written.ptr);
  line += ' ' + std::to_string(bundleIDs.size()) + ' ';
  for (size_t i = 0; i < bundleIDs.size(); ++i) {
    if (i > 0) line += ',';
    line += ovu_hexString(bundleIDs[i]);
  }
  char checksum[17];
  std::snprintf(checksum, sizeof checksum, "%016llx",
                static_cast<unsigned long long>(checksumOf(line)));
  return line + ' ' + checksum + '\n';
}

struct JournalChange {
  bool takeInHand = false;
  OVPlistDate time;
  std::vector<std::string> bundleIDs;
};

// A line as journalLine() writes it, without its end of line; nothing when it is not one.
std::optional<JournalChange> parseJournalLine(std::string_view line) {
  const size_t checksumAt = line.rfind(' ');
  if (checksumAt == std::string_view::npos) return std::nullopt;
  const std::string_view checked = line.substr(0, checksumAt);
  const std::string_view checksum = line.substr(checksumAt + 1);
  uint64_t expected = 0;
  const auto [checksumEnd, checksumFailure] =
      std::from_chars(checksum.data(), checksum.data() + checksum.size(), expected, 16);
  if (checksum.size() != 16 || checksumFailure != std::errc() ||
      checksumEnd != checksum.data() + checksum.size() || expected != checksumOf(checked)) {
    return std::nullopt;
  }
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t space = checked.find(' ', start);
    fields.push_back(checked.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (fields.size() != 4) return std::nullopt;
  JournalChange change;
  if (fields[0] == kTakenInHandKey) {
    change.takeInHand = true;
  } else if (fields[0] != kHandedOverKey) {
    return std::nullopt;
  }
  double seconds = 0;
  const auto [timeEnd, timeFailure] =
      std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), seconds);
  if (timeFailure != std::errc() || timeEnd != fields[1].data() + fields[1].size() ||
      !std::isfinite(seconds)) {
    return std::nullopt;
  }
  change.time = OVPlistDate(OVPlistDate::duration(seconds));
  size_t count = 0;
  const auto [countEnd, countFailure] =
      std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), count);
  if (countFailure != std::errc() || countEnd != fields[2].data() + fields[2].size() ||
      count == 0) {
    return std::nullopt;
  }
  for (size_t start = 0;;) {
    const size_t comma = fields[3].find(',', start);
    std::optional<std::string> bundleID = ovu_bytesFromHex(fields[3].substr(start, comma - start));
    if (!bundleID) return std::nullopt;
    change.bundleIDs.push_back(std::move(*bundleID));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (change.bundleIDs.size() != count) return std::nullopt;
  return change;
}

}  // namespace

OVPackageHandoffs::OVPackageHandoffs(const OVSettings& settings)
    : file_(plistURL(settings)), journal_(journalURL(settings)) {
  if (file_.empty()) return;
  readRecord();
  readJournal();
}

void OVPackageHandoffs::readRecord() {
  OVError error;
  const std::optional<std::string> bytes = ovu_readFile(file_, kOVMaxPropertyListFileSize, &error);
  const OVStoredFileFailure failure =
      bytes ? OVStoredFileFailure::Damaged : ovu_storedFileFailure(error);
  if (failure == OVStoredFileFailure::Missing) return;
  if (failure == OVStoredFileFailure::Unreadable) {
    // The file may be sound: it is left where it is, and the next save replaces it.
    OVLog::log(OVLogLevelError,
               "The hand-off times of the packages cannot be read: %@; the packages they name "
               "wait anew",
               error);
    return;
  }
  std::optional<OVPlistValue> stored;
  if (bytes) stored = ovu_propertyListFromData(*bytes, &error);
  if (!stored || stored->dictionary() == nullptr) {
    if (stored) error.description = "the top level is not a dictionary";
    setDamagedFileAside(file_, error);
    return;
  }
  recordBytes_ = bytes->size();
  for (const auto& [bundleID, value] : *stored->dictionary()) {
    const OVPlistDictionary* entry = value.dictionary();
    if (entry == nullptr) continue;
    times_[bundleID] = Times{dateIn(*entry, kTakenInHandKey), dateIn(*entry, kHandedOverKey)};
  }
}

void OVPackageHandoffs::readJournal() {
  OVError error;
  const std::optional<std::string> bytes = ovu_readFile(journal_, kJournalMostBytes, &error);
  if (!bytes) {
    switch (ovu_storedFileFailure(error)) {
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
        setDamagedFileAside(journal_, error);
        return;
    }
  }
  journalBytes_ = bytes->size();
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::optional<JournalChange> change;
    if (end != std::string_view::npos) change = parseJournalLine(rest.substr(0, end));
    if (!change) break;
    apply(change->takeInHand ? Change::TakeInHand : Change::HandOver, change->bundleIDs,
          change->time);
    rest.remove_prefix(end + 1);
  }
  if (rest.empty()) return;
  // No line added after this one could be read: the next change writes the whole record.
  wholeRecordDue_ = true;
  const size_t end = rest.find('\n');
  if (end == std::string_view::npos || end + 1 == rest.size()) {
    OVLog::log(OVLogLevelWarning,
               "The last change to the hand-off times of the packages in %@ was cut short; it is "
               "ignored",
               journal_);
    return;
  }
  ovu_setError(&error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
               "a line that does not check out, " + std::to_string(bytes->size() - rest.size()) +
                   " bytes into it, is followed by more");
  setDamagedFileAside(journal_, error);
}

void OVPackageHandoffs::setDamagedFileAside(const std::filesystem::path& file,
                                            const OVError& damage) const {
  // Kept for a person to look at rather than overwritten by the next save.
  OVError error;
  const std::optional<std::filesystem::path> aside = ovu_setDamagedFileAside(file, &error);
  if (!aside) {
    OVLog::log(OVLogLevelError,
               "The hand-off times of the packages in %@ are damaged (%@) and cannot be kept "
               "aside: %@; the packages they name wait anew",
               file, damage, error);
    return;
  }
  OVLog::log(OVLogLevelError,
             "The hand-off times of the packages in %@ are damaged (%@); the file is kept as %@ "
             "and the packages it names wait anew",
             file, damage, *aside);
}

std::filesystem::path OVPackageHandoffs::plistURL(const OVSettings& settings) {
  std::filesystem::path folder = getPackageCacheDirectoryURL(settings);
  return folder.empty() ? folder : folder / kFileName;
}

std::filesystem::path OVPackageHandoffs::journalURL(const OVSettings& settings) {
  std::filesystem::path folder = getPackageCacheDirectoryURL(settings);
  return folder.empty() ? folder : folder / kJournalFileName;
}

bool OVPackageHandoffs::takeInHand(const std::vector<std::string>& bundleIDs, OVPlistDate time) {
  std::lock_guard lock(mutex_);
  return recordLocked(Change::TakeInHand, bundleIDs, time);
}

bool OVPackageHandoffs::handOver(const std::vector<std::string>& bundleIDs, OVPlistDate time) {
  std::lock_guard lock(mutex_);
  return recordLocked(Change::HandOver, bundleIDs, time);
}

std::optional<OVPackageHandoffs::Times> OVPackageHandoffs::times(
    const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  auto found = times_.find(bundleID);
  if (found == times_.end()) return std::nullopt;
  return found->second;
}

void OVPackageHandoffs::apply(Change change, const std::vector<std::string>& bundleIDs,
                              OVPlistDate time) {
  for (const std::string& bundleID : bundleIDs) {
    if (change == Change::TakeInHand) {
      times_[bundleID] = Times{time, std::nullopt};
    } else {
      times_[bundleID].handedOver = time;
    }
  }
}

bool OVPackageHandoffs::recordLocked(Change change, const std::vector<std::string>& bundleIDs,
                                     OVPlistDate time) {
  apply(change, bundleIDs, time);
  if (bundleIDs.empty()) return true;
  OVError error;
  if (file_.empty()) {
    ovu_setError(&error, kOVPOSIXErrorDomain, ENOENT, "There is no application data folder");
    OVLog::log(OVLogLevelError, "The hand-off times of the packages cannot be saved: %@", error);
    return false;
  }
  const std::string line =
      journalLine(change == Change::TakeInHand ? kTakenInHandKey : kHandedOverKey, time, bundleIDs);
  // The whole record is written once the journal has grown as large as the record, so each
  // change costs the same however many packages the record holds.
  const bool wholeRecordDue =
      wholeRecordDue_ || journalBytes_ + line.size() > std::max(kJournalLeastBytes, recordBytes_);
  if (wholeRecordDue && !journalUnread_) {
    if (saveWholeLocked(&error)) return true;
    // No line added after the journal's last could be read.
    if (wholeRecordDue_) {
      OVLog::log(OVLogLevelError, "The hand-off times of the packages cannot be saved: %@", error);
      return false;
    }
    OVLog::log(OVLogLevelWarning,
               "The hand-off times of the packages cannot be written whole (%@); the change is "
               "added to their journal",
               error);
  }
  if (journalBytes_ + line.size() > kJournalMostBytes) {
    ovu_setError(&error, kOVPOSIXErrorDomain, EFBIG, journal_.string() + " is full");
  } else if (ovu_appendToFileDurably(journal_, line, kOVPrivateFileMode, &error)) {
    journalBytes_ += line.size();
    return true;
  } else {
    // A part of the line may have reached the file.
    wholeRecordDue_ = true;
  }
  OVLog::log(OVLogLevelError, "The hand-off times of the packages cannot be saved: %@", error);
  return false;
}

bool OVPackageHandoffs::saveWholeLocked(OVError* error) {
  OVPlistDictionary dictionary;
  for (const auto& [bundleID, recorded] : times_) {
    OVPlistDictionary entry;
    if (recorded.takenInHand) entry.set(kTakenInHandKey, OVPlistValue(*recorded.takenInHand));
    if (recorded.handedOver) entry.set(kHandedOverKey, OVPlistValue(*recorded.handedOver));
    dictionary.set(bundleID, OVPlistValue(std::move(entry)));
  }
  const std::string bytes = ovu_propertyListXMLData(OVPlistValue(std::move(dictionary)));
  if (!ovu_writeFileAtomically(file_, bytes, kOVPrivateFileMode, error)) return false;
  recordBytes_ = bytes.size();
  OVError removal;
  if (ovu_removeFile(journal_, &removal) ||
      (removal.domain == kOVPOSIXErrorDomain && removal.code == ENOENT)) {
    journalBytes_ = 0;
    wholeRecordDue_ = false;
  } else {
    // The journal's changes are all in the record, and applying them again changes nothing; the
    // next change tries again.
    OVLog::log(OVLogLevelError, "The journal of the package hand-offs cannot be removed: %@",
               removal);
  }
  return true;
}
