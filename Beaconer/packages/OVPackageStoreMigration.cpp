#include "Beaconer/packages/OVPackageStoreMigration.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "Beaconer/packages/OVChangeJournal.h"
#include "Beaconer/packages/OVPackageStoreJournal.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVHex.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVStoredRecord.h"

namespace OVPackageStoreMigration {

namespace {

constexpr const OVStoredFile* kOlderFiles[] = {
    &kOVPackageRegistryJournalFile,    &kOVPackageRegistryDescriptionFile,
    &kOVPackageRegistryInProgressFile, &kOVPackageRegistryIndexFile,
    &kOVPackageHandoffsFile,           &kOVPackageHandoffsJournalFile,
};
// olderFilesFound() looks for them only where the package cache folder is.
static_assert(std::all_of(std::begin(kOlderFiles), std::end(kOlderFiles),
                          [](const OVStoredFile* f) {
                            return f->folder == OVStoredFolder::PackageCache;
                          }));

// The older registry journal named the file it changes by size, device, inode and time of
// modification.
std::string olderStampOf(const OVFileStatus& status) {
  return std::to_string(status.size) + " " + std::to_string(status.device) + " " +
         std::to_string(status.inode) + " " + std::to_string(status.modifiedNanoseconds);
}

// "v1 <place> base <stamp>", then "add <key> <five texts>" or "state <key> <state>", texts in
// hexadecimal. A journal naming another file was already written into it; the lines before one
// that does not check out are kept.
bool applyOlderJournal(const OVSettings& settings, OVPackageRegistryArchive::Packages& records) {
  const OVStoredRecord file(kOVPackageRegistryJournalFile, settings);
  OVChangeJournal journal("v1");
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  const std::optional<std::string> bytes =
      file.readBytes(OVPackageRegistryArchive::kReadBounds.fileSize, &failure);
  const std::optional<OVFileStatus> registry =
      ovu_fileStatus(OVStoredRecord(kOVPackageRegistryFile, settings).path());
  if (!bytes) return false;
  const std::string base = "base " + (registry ? olderStampOf(*registry) : std::string());
  bool changed = false;
  bool older = false;
  const OVChangeJournal::Reading reading =
      journal.read(*bytes, [&](std::string_view change, size_t offset, std::string*) {
        if (offset == 0) {
          older = change != base;
          return !older;
        }
        const std::vector<std::string_view> fields = OVChangeJournal::fieldsOf(change);
        const bool add = fields[0] == "add";
        if (fields.size() != (add ? 7u : 3u) || (!add && fields[0] != "state")) return false;
        std::vector<std::string> texts;
        for (size_t i = 1; i < fields.size(); ++i) {
          std::optional<std::string> text = ovu_bytesFromHex(fields[i]);
          if (!text) return false;
          texts.push_back(std::move(*text));
        }
        if (add) {
          records[texts[0]] =
              std::make_shared<OVPackageInfo>(texts[1], texts[2], texts[3], texts[4], texts[5]);
        } else {
          auto found = records.find(texts[0]);
          if (found == records.end()) return false;
          records[texts[0]] = std::make_shared<OVPackageInfo>(
              found->second->bundleID(), found->second->version(), found->second->name(),
              found->second->ovphash(), texts[1]);
        }
        changed = true;
        return true;
      });
  if (reading.damage && !older) {
    OVLog::log(OVLogLevelError, "The package registry's older journal %@ is damaged: %@",
               file.path(), *reading.damage);
  }
  return changed;
}

// The hand-off record: an XML property list from bundle identifier to a dictionary of the two
// dates, and an entry "(journal)" that is no dictionary: "<bytes> <checksum>" of the leading part
// of the journal the record holds. Its journal's lines carry "v2" or, written before lines carried
// one, start with their change: "<TakenInHand|HandedOver> <seconds since 1970> <count>
// <hex>,<hex>...".
constexpr const char* kTakenInHandKey = "TakenInHand";
constexpr const char* kHandedOverKey = "HandedOver";

std::optional<OVPlistDate> handoffDateIn(const OVPlistDictionary& entry, const char* key) {
  const OVPlistValue* value = entry.find(key);
  if (value == nullptr || value->date() == nullptr) return std::nullopt;
  return *value->date();
}

// Applies one journal change to `times`; false, with *damage saying why, when it does not read.
bool applyHandoffChange(std::string_view text, std::map<std::string, OVPackageTimes>& times,
                        std::string* damage) {
  const std::vector<std::string_view> fields = OVChangeJournal::fieldsOf(text);
  *damage = "a line that does not check out";
  if (fields.size() != 4 || (fields[0] != kTakenInHandKey && fields[0] != kHandedOverKey)) {
    return false;
  }
  double seconds = 0;
  size_t count = 0;
  if (!OVChangeJournal::parseWhole(fields[1], seconds) || !std::isfinite(seconds) ||
      !OVChangeJournal::parseWhole(fields[2], count) || count == 0) {
    return false;
  }
  std::vector<std::string> bundleIDs;
  for (size_t start = 0;;) {
    const size_t comma = fields[3].find(',', start);
    std::optional<std::string> bundleID = ovu_bytesFromHex(fields[3].substr(start, comma - start));
    if (!bundleID) return false;
    bundleIDs.push_back(std::move(*bundleID));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (bundleIDs.size() != count) {
    *damage = "a line that names " + std::to_string(bundleIDs.size()) +
              " packages and says it names " + std::to_string(count);
    return false;
  }
  for (const std::string& bundleID : bundleIDs) {
    if (fields[0] == kTakenInHandKey) {
      times[bundleID] = OVPackageTimes{OVPackageStoreJournal::dateOf(seconds), std::nullopt};
    } else {
      times[bundleID].handedOver = OVPackageStoreJournal::dateOf(seconds);
    }
  }
  return true;
}

// Any line may have been the one that changed a package's times, so no entry can be trusted:
// every package waits anew. The record goes first, so that no read finds its entries again
// without the journal that changed them; the journal is then kept aside for a person to look at.
void handoffJournalDamaged(const OVStoredRecord& record, const OVStoredRecord& journal,
                           const OVError& damage, std::map<std::string, OVPackageTimes>& times) {
  times.clear();
  OVError error;
  if (!ovu_removeFile(record.path(), &error) && error.code != ENOENT) {
    OVLog::log(OVLogLevelError,
               "The hand-off times of the packages in %@ are damaged (%@), and the record they "
               "change cannot be removed: %@; the file is left where it is and every package "
               "waits anew",
               journal.path(), damage, error);
    return;
  }
  (void)journal.setDamagedCopyAside(damage, nullptr, "every package waits anew");
}

// The times the hand-off record and its journal hold. A record that cannot be read leaves its
// packages waiting anew (a damaged one is kept aside); so does a journal that does not check
// out, or one beside a record that cannot be read, as no part of it is known to be held. The
// journal's lines the record says it holds are checked, not applied again.
std::map<std::string, OVPackageTimes> readHandoffs(const OVSettings& settings) {
  std::map<std::string, OVPackageTimes> times;
  const OVStoredRecord record(kOVPackageHandoffsFile, settings);
  const OVStoredRecord journal(kOVPackageHandoffsJournalFile, settings);
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  const std::optional<std::string> recordBytes =
      record.readBytes(kOVMaxPropertyListFileSize, &failure, &error);
  std::optional<OVPlistValue> stored;
  if (recordBytes) stored = ovu_propertyListFromData(*recordBytes, &error);
  bool recordLost = false;
  // Without that entry the record holds none of the journal.
  std::pair<size_t, uint64_t> held{0, kOVChecksumStart};
  if (stored && stored->dictionary() != nullptr) {
    for (const auto& [bundleID, value] : *stored->dictionary()) {
      const OVPlistDictionary* entry = value.dictionary();
      if (entry == nullptr) {
        if (bundleID != kHandoffJournalHeldKey) continue;
        if (const auto part = handoffJournalPartIn(value)) held = *part;
        continue;
      }
      times[bundleID] = OVPackageTimes{handoffDateIn(*entry, kTakenInHandKey),
                                       handoffDateIn(*entry, kHandedOverKey)};
    }
  } else if (failure == OVStoredFileFailure::Unreadable) {
    recordLost = true;
    OVLog::log(OVLogLevelError,
               "The hand-off times of the packages cannot be read: %@; the packages they name "
               "wait anew",
               error);
  } else if (recordBytes || failure == OVStoredFileFailure::Damaged) {
    recordLost = true;
    if (stored) error.description = "the top level is not a dictionary";
    (void)record.setDamagedCopyAside(error, nullptr, "the packages it names wait anew");
  }
  failure = OVStoredFileFailure::Missing;
  const std::optional<std::string> bytes =
      journal.readBytes(kOVMaxPropertyListFileSize, &failure, &error);
  if (!bytes) {
    if (failure == OVStoredFileFailure::Unreadable) {
      OVLog::log(OVLogLevelError,
                 "The hand-off times of the packages cannot be read: %@; the packages they name "
                 "wait anew",
                 error);
    } else if (failure == OVStoredFileFailure::Damaged) {
      handoffJournalDamaged(record, journal, error, times);
    }
    return times;
  }
  if (recordLost) {
    ovu_setError(&error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                 "the record it changes cannot be read");
    handoffJournalDamaged(record, journal, error, times);
    return times;
  }
  const size_t heldBytes =
      held.first <= bytes->size() &&
              ovu_checksum(std::string_view(*bytes).substr(0, held.first)) == held.second
          ? held.first
          : 0;
  OVChangeJournal lines("v2", true);
  const OVChangeJournal::Reading reading =
      lines.read(*bytes, [&](std::string_view change, size_t offset, std::string* damage) {
        std::map<std::string, OVPackageTimes> checked;
        return applyHandoffChange(change, offset >= heldBytes ? times : checked, damage);
      });
  if (reading.damage) {
    handoffJournalDamaged(record, journal, *reading.damage, times);
  } else if (reading.cutShort) {
    OVLog::log(OVLogLevelWarning,
               "The last change to the hand-off times of the packages in %@ was cut short; it is "
               "ignored",
               journal.path());
  }
  return times;
}

}  // namespace

std::optional<std::pair<size_t, uint64_t>> handoffJournalPartIn(const OVPlistValue& value) {
  const std::string* text = value.string();
  if (text == nullptr) return std::nullopt;
  const std::vector<std::string_view> fields = OVChangeJournal::fieldsOf(*text);
  size_t bytes = 0;
  uint64_t checksum = 0;
  if (fields.size() != 2 || !OVChangeJournal::parseWhole(fields[0], bytes) ||
      !OVChangeJournal::parseWhole(fields[1], checksum, 16)) {
    return std::nullopt;
  }
  return std::make_pair(bytes, checksum);
}

bool olderFilesFound(const OVSettings& settings) {
  // They all lie in the package cache folder, which a device that never installed a package has
  // not made.
  if (!ovu_fileStatus(getPackageCacheDirectoryURL(settings))) return false;
  for (const OVStoredFile* file : kOlderFiles) {
    if (ovu_fileStatus(OVStoredRecord(*file, settings).path())) return true;
  }
  return false;
}

bool olderFilesChangedAfter(const OVSettings& settings, int64_t changedNanoseconds) {
  for (const OVStoredFile* file : kOlderFiles) {
    const std::optional<OVFileStatus> status =
        ovu_fileStatus(OVStoredRecord(*file, settings).path());
    if (status && status->changedNanoseconds > changedNanoseconds) return true;
  }
  return false;
}

Older read(const OVSettings& settings, OVPackageRegistryArchive::Packages& records) {
  Older older;
  older.found = olderFilesFound(settings);
  if (!older.found) return older;
  older.registryChanged = applyOlderJournal(settings, records);
  const std::map<std::string, OVPackageTimes> handoffs = readHandoffs(settings);
  for (const auto& [key, record] : records) {
    if (record->state() != OVPackageState::InProgress) continue;
    if (auto found = handoffs.find(key); found != handoffs.end()) older.times[key] = found->second;
  }
  return older;
}

void removeOlderFiles(const OVSettings& settings) {
  for (const OVStoredFile* file : kOlderFiles) {
    OVError error;
    const std::filesystem::path path = OVStoredRecord(*file, settings).path();
    if (!ovu_removeFile(path, &error) && error.code != ENOENT) {
      ovu_consoleLog("The package registry's older file " + path.string() +
                     " cannot be removed: " + ovu_errorText(error));
    }
  }
}

}  // namespace OVPackageStoreMigration
