#include "Beaconer/packages/OVPackageStoreMigration.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "Beaconer/packages/OVChangeJournal.h"
#include "Beaconer/packages/OVPackageHandoffs.h"
#include "foundation/base/OVHex.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVStoredRecord.h"

namespace OVPackageStoreMigration {

namespace {

const OVStoredFile* const kOlderFiles[] = {
    &kOVPackageRegistryJournalFile,    &kOVPackageRegistryDescriptionFile,
    &kOVPackageRegistryInProgressFile, &kOVPackageRegistryIndexFile,
    &kOVPackageHandoffsFile,           &kOVPackageHandoffsJournalFile,
};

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
  OVChangeJournal journal(kOVPackageRegistryJournalFile, settings, "v1");
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  const std::optional<std::string> bytes =
      journal.file().readBytes(OVPackageRegistryArchive::kReadBounds.fileSize, &failure);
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
               journal.path(), *reading.damage);
  }
  return changed;
}

std::optional<double> secondsOf(const std::optional<OVPlistDate>& date) {
  if (!date) return std::nullopt;
  return date->time_since_epoch().count();
}

}  // namespace

bool olderFilesFound(const OVSettings& settings) {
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
  const OVPackageHandoffs handoffs(settings);
  for (const auto& [key, record] : records) {
    if (record->state() != OVPackageState::InProgress) continue;
    if (const std::optional<OVPackageHandoffs::Times> times = handoffs.times(key)) {
      older.times[key] = {secondsOf(times->takenInHand), secondsOf(times->handedOver)};
    }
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
