#include "Beaconer/packages/OVPackageInfoList.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "foundation/base/OVHex.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

// A hundred records of long names; a larger file is not one the registry wrote.
constexpr size_t kMaxDescriptionFileSize = 4 * 1024 * 1024;
// Identifiers in hexadecimal; a larger file is read no further and the registry read instead.
constexpr size_t kMaxInProgressFileSize = 16 * 1024 * 1024;
// A registry file this large may already pass the general bounds. Before an add reads its
// records, it is walked once to see; a smaller one is read at once, and its new archive judged.
constexpr size_t kNearlyFullFileSize = kOVMaxPropertyListFileSize / 4;

// The identity of the registry file a description was made from. Every save replaces the file
// by rename, so a save gives another inode; a change in place changes the time or the size.
std::string stampOf(const OVFileStatus& status) {
  return std::to_string(status.size) + " " + std::to_string(status.device) + " " +
         std::to_string(status.inode) + " " + std::to_string(status.modifiedNanoseconds);
}

// The registry's archive keeps what it stands for as its writer counts it (at least what the
// bounds walk and its reader count: ovu_archivedRecordsData) in five bytes of its trailer that the
// binary property-list format leaves unused and every reader skips: 21 bits of values, then 19 bits
// of text bytes in units of 64, each rounded down and capped, so that both are never more than the
// archive holds. All zero, as every other writer leaves them, is no count.
constexpr size_t kTrailerSize = 32;
constexpr size_t kCountBytes = 5;
constexpr uint64_t kValuesCap = (uint64_t{1} << 21) - 1;
constexpr uint64_t kByteUnits = (uint64_t{1} << 19) - 1;
constexpr unsigned kByteUnitShift = 6;

void keepCountIn(std::string& archive, const OVPropertyListExtent& extent) {
  if (archive.size() < 8 + kTrailerSize) return;
  const uint64_t count = std::min(extent.values, kValuesCap) << 19 |
                         std::min(extent.expandedBytes >> kByteUnitShift, kByteUnits);
  const size_t at = archive.size() - kTrailerSize;
  for (size_t i = 0; i < kCountBytes; ++i) {
    archive[at + i] = static_cast<char>(count >> (8 * (kCountBytes - 1 - i)));
  }
}

// The bytes the bounds count for `text`: its UTF-8 bytes when it is ASCII, else two bytes a
// UTF-16 unit, as the binary format holds it. The registry's texts are checked UTF-8.
uint64_t countedBytesOf(std::string_view text) {
  uint64_t units = 0;
  bool ascii = true;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    ascii = ascii && length == 1;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return ascii ? text.size() : 2 * units;
}

uint64_t countedBytesOf(const std::string& key, const OVPackageInfo& package) {
  return countedBytesOf(key) + countedBytesOf(package.bundleID()) +
         countedBytesOf(package.version()) + countedBytesOf(package.name()) +
         countedBytesOf(package.ovphash()) + countedBytesOf(package.state());
}

// What the writer counts (ovu_archivedRecordsData) for `records` records beside their texts:
// every record of the form adds the same values and the same bytes beside its texts', so
// archives of one and two short records give the rest, whatever texts the records share.
OVPropertyListExtent structureOf(size_t recordCount) {
  struct PerRecord {
    OVPropertyListExtent empty;
    OVPropertyListExtent first;
    OVPropertyListExtent each;
  };
  static const PerRecord kPerRecord = [] {
    auto measure = [](size_t count) {
      OVPackageInfoList::Packages records;
      uint64_t texts = 0;
      for (size_t i = 0; i < count; ++i) {
        const std::string key(1, static_cast<char>('a' + i));
        records[key] = std::make_shared<OVPackageInfo>(key, key, key, key, key);
        texts += countedBytesOf(key, *records[key]);
      }
      OVPropertyListExtent extent;
      (void)OVPackageInfoList::archivedData(records, nullptr, &extent);
      extent.expandedBytes -= texts;
      return extent;
    };
    const OVPropertyListExtent one = measure(1);
    const OVPropertyListExtent two = measure(2);
    return PerRecord{
        measure(0), one, {0, two.values - one.values, two.expandedBytes - one.expandedBytes}};
  }();
  if (recordCount == 0) return kPerRecord.empty;
  const uint64_t more = recordCount - 1;
  return {0, kPerRecord.first.values + more * kPerRecord.each.values,
          kPerRecord.first.expandedBytes + more * kPerRecord.each.expandedBytes};
}

OVPropertyListExtent countOf(const OVPackageInfoList::Packages& packages) {
  OVPropertyListExtent count = structureOf(packages.size());
  for (const auto& [key, package] : packages) count.expandedBytes += countedBytesOf(key, *package);
  return count;
}

// The most an archive of `count` can take, from the last archive made: each value added at most
// one object's marker and length, two references to it and its offset; and, the archive's
// references and offsets widening as it grows, at most a byte more for each of its own once they
// are three bytes wide (past 64 KiB, as a full registry is), three more before. Only ever used to
// spare an archive of every record, never to refuse one.
uint64_t mostArchiveSize(const OVPropertyListExtent& count, const OVPropertyListExtent& last) {
  const uint64_t values = count.values > last.values ? count.values - last.values : 0;
  const uint64_t bytes =
      count.expandedBytes > last.expandedBytes ? count.expandedBytes - last.expandedBytes : 0;
  const uint64_t widening = (last.fileSize > 0xffff ? 3 : 9) * last.values;
  return last.fileSize + 18 * values + bytes + widening;
}

// The journal's lines: "v1 <place> <change> <checksum>" (OVChangeJournal), where the change is
// "base <stamp of the file it changes>" on the first line, then "add <key> <bundle identifier>
// <version> <name> <hash> <state>" or "state <key> <state>", each text in hexadecimal since they
// come from the server.
constexpr std::string_view kRegistryJournalVersion = "v1";
constexpr std::string_view kRegistryBaseChange = "base ";
// Below this the journal is never worth a rewrite of the whole file.
constexpr size_t kRegistryJournalLeastBytes = 64 * 1024;
// A journal only outgrows the file while the file cannot be written.
constexpr size_t kRegistryJournalMostBytes = OVPackageInfoList::kReadBounds.fileSize;

std::string addChange(const std::string& key, const OVPackageInfo& package) {
  return "add " + ovu_hexString(key) + ' ' + ovu_hexString(package.bundleID()) + ' ' +
         ovu_hexString(package.version()) + ' ' + ovu_hexString(package.name()) + ' ' +
         ovu_hexString(package.ovphash()) + ' ' + ovu_hexString(package.state());
}

std::string stateChange(const std::string& key, std::string_view state) {
  return "state " + ovu_hexString(key) + ' ' + ovu_hexString(state);
}

// A journal line's change after its first: the texts of an add (key, then the record's five
// fields) or of a state (key, state); nothing when it is no change this journal makes.
struct RegistryChange {
  bool add = false;
  std::vector<std::string> texts;
};
std::optional<RegistryChange> parseChange(std::string_view text) {
  const std::vector<std::string_view> fields = OVChangeJournal::fieldsOf(text);
  RegistryChange change{fields[0] == "add", {}};
  if (fields.size() != (change.add ? 7 : 3) || (!change.add && fields[0] != "state")) {
    return std::nullopt;
  }
  for (size_t i = 1; i < fields.size(); ++i) {
    std::optional<std::string> field = ovu_bytesFromHex(fields[i]);
    if (!field) return std::nullopt;
    change.texts.push_back(std::move(*field));
  }
  return change;
}

// `listed` holds at least the first records of the `count` the registry has, in order.
std::string descriptionOf(const OVPackageInfoList::Packages& listed, size_t count) {
  std::string text = "OVP packages information:";
  size_t described = 0;
  for (const auto& [bundleID, package] : listed) {
    if (described++ == OVPackageInfoList::kDescribedPackages) break;
    text += "\n" + package->description();
  }
  if (count > OVPackageInfoList::kDescribedPackages) {
    text += "\n(and " + std::to_string(count - OVPackageInfoList::kDescribedPackages) +
            " more packages)";
  }
  return text;
}

std::string descriptionOf(const OVPackageInfoList::Packages& packages) {
  return descriptionOf(packages, packages.size());
}

// The registry, with room to spare, stays within the general bounds with `count`: an add judged
// without its records is never one near the bound, where the records are read to judge exactly.
bool hasRoomToSpare(const OVPropertyListExtent& count, const OVPropertyListExtent& lastArchive) {
  return count.values <= kOVMaxPropertyListObjects / 2 &&
         count.expandedBytes <= kOVMaxPropertyListExpandedBytes / 2 &&
         mostArchiveSize(count, lastArchive) <= kOVMaxPropertyListFileSize / 2;
}

}  // namespace

OVPackageInfoList::OVPackageInfoList(const OVSettings& settings)
    : record_(kOVPackageRegistryFile, settings),
      descriptionFile_(descriptionURL(settings)),
      inProgressFile_(inProgressURL(settings)),
      indexFile_(indexURL(settings)),
      journal_(kOVPackageRegistryJournalFile, settings, kRegistryJournalVersion) {}

OVPackageInfoList::~OVPackageInfoList() {
  if (!stampOfLastSave_) return;
  std::string description;
  if (unread_) {
    writeKeptFiles(*stampOfLastSave_, unread_->inProgress, unread_->index);
    description = descriptionOf(unread_->index.described(), unread_->index.packages());
  } else {
    writeInProgressFile(*stampOfLastSave_);
    description = descriptionOf(packages_);
  }
  writeDescriptionFile(*stampOfLastSave_ + " " + std::to_string(description.size()) + "\n" +
                       description);
}

void OVPackageInfoList::loadLocked() const {
  if (loaded_) return;
  loaded_ = true;
  if (unread_) {
    // The records now come from the files, the changes made without them included.
    unread_.reset();
    journal_.restart();
  }
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  std::optional<std::string> bytes = record_.readBytes(kReadBounds.fileSize, &failure, &error);
  std::optional<Packages> loaded;
  if (bytes) {
    loaded = packagesFromArchive(*bytes, &error);
    if (!loaded) failure = ovu_storedFileFailure(error);
  }
  std::optional<OVFileStatus> status;
  if (loaded && !(status = ovu_fileStatus(record_.path(), &error))) {
    loaded.reset();
    failure = OVStoredFileFailure::Unreadable;
  }
  if (loaded) {
    packages_ = std::move(*loaded);
    recordStamp_ = stampOf(*status);
    recordBytes_ = bytes->size();
    lastArchive_ = countOf(packages_);
    lastArchive_.fileSize = bytes->size();
    readJournalLocked(*recordStamp_);
  } else {
    switch (failure) {
      case OVStoredFileFailure::Missing:
        // A journal is only ever begun beside a file: one without is older than the file's
        // removal.
        readJournalLocked("");
        break;
      case OVStoredFileFailure::Damaged: {
        // Set aside rather than overwritten by the next change, so that nothing is lost that
        // someone may still want to look at. Should that fail, the next change overwrites the
        // damaged file: the registry starts afresh either way.
        (void)record_.setDamagedCopyAside(error, nullptr, "the registry starts empty");
        // Its journal changes records no launch can read any more.
        OVError lost;
        ovu_setError(&lost, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                     "the registry it changes is damaged");
        if (ovu_fileStatus(journal_.path())) journalDamagedLocked(lost);
        break;
      }
      case OVStoredFileFailure::Unreadable:
        // The file may well hold records; a registry that never saw them must not replace it.
        fileUnread_ = true;
        ovu_consoleLog("The package registry " + record_.path().string() + " cannot be read (" +
                       ovu_errorText(error) +
                       "); it is left as it is and not replaced in this launch");
        break;
    }
  }
  count_ = countOf(packages_);
}

void OVPackageInfoList::readJournalLocked(const std::string& recordStamp) const {
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  const std::optional<std::string> bytes =
      journal_.file().readBytes(kRegistryJournalMostBytes, &failure, &error);
  if (!bytes) {
    if (failure == OVStoredFileFailure::Damaged) journalDamagedLocked(error);
    if (failure != OVStoredFileFailure::Unreadable) return;
    // Its changes may be anywhere in it: the file without them must not replace both.
    fileUnread_ = true;
    ovu_consoleLog("The package registry's journal " + journal_.path().string() +
                   " cannot be read (" + ovu_errorText(error) +
                   "); it is left as it is and the registry is not replaced in this launch");
    return;
  }
  bool older = false;
  const OVChangeJournal::Reading reading =
      journal_.read(*bytes, [&](std::string_view change, size_t offset, std::string* damage) {
        if (offset == 0) {
          if (change.substr(0, kRegistryBaseChange.size()) != kRegistryBaseChange) return false;
          older = change.substr(kRegistryBaseChange.size()) != recordStamp;
          // Stops the reading: nothing of it is applied.
          return !older;
        }
        *damage = "a change that cannot be made";
        std::optional<RegistryChange> parsed = parseChange(change);
        if (!parsed) return false;
        std::vector<std::string>& texts = parsed->texts;
        if (parsed->add) {
          packages_[texts[0]] =
              std::make_shared<OVPackageInfo>(texts[1], texts[2], texts[3], texts[4], texts[5]);
          return true;
        }
        // A state only ever follows its record's add, in the file or before it in the journal.
        auto found = packages_.find(texts[0]);
        if (found == packages_.end()) return false;
        found->second->setState(std::move(texts[1]));
        return true;
      });
  if (older) {
    // The file was written whole after its last line, from records that held every change in
    // it: a kill between the file's rename and the journal's removal, or a removal that failed.
    journal_.restart();
    OVLog::log(OVLogLevelDetail, "The package registry's journal %@ is older than the registry",
               journal_.path());
    if (!journal_.remove(&error)) {
      wholeSaveDue_ = true;
      ovu_consoleLog("The package registry's old journal cannot be removed: " +
                     ovu_errorText(error));
    }
    return;
  }
  if (reading.damage) {
    journalDamagedLocked(*reading.damage);
    return;
  }
  if (reading.cutShort) {
    wholeSaveDue_ = true;
    OVLog::log(OVLogLevelWarning,
               "The last change to the package registry in %@ was cut short; it is ignored",
               journal_.path());
  }
}

void OVPackageInfoList::journalDamagedLocked(const OVError& damage) const {
  // The changes before the damaged line are the registry's: the file takes them before the
  // journal that held them goes aside.
  OVError error;
  if (!fileUnread_ && !writeWholeLocked(&error, false)) {
    fileUnread_ = true;
    ovu_consoleLog("The package registry's journal " + journal_.path().string() + " is damaged (" +
                   ovu_errorText(damage) +
                   "), and the registry cannot be written whole: " + ovu_errorText(error) +
                   "; both are left as they are and not replaced in this launch");
    return;
  }
  if (!journal_.file().setDamagedCopyAside(damage, &error,
                                           "the changes before the damage are kept")) {
    fileUnread_ = true;
    return;
  }
  journal_.restart();
  wholeSaveDue_ = !recordStamp_;
}

std::optional<std::string> OVPackageInfoList::filesStampLocked(OVError* error) const {
  const std::optional<OVFileStatus> record = ovu_fileStatus(record_.path(), error);
  if (!record) return std::nullopt;
  OVError missing;
  const std::optional<OVFileStatus> journal = ovu_fileStatus(journal_.path(), &missing);
  if (!journal && !(missing.domain == kOVPOSIXErrorDomain && missing.code == ENOENT)) {
    if (error) *error = std::move(missing);
    return std::nullopt;
  }
  return stampOf(*record) + (journal ? " " + stampOf(*journal) : std::string(" -"));
}

std::optional<std::string> OVPackageInfoList::keptDescriptionLocked() const {
  if (record_.path().empty()) return std::nullopt;
  OVError error;
  const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path(), &error);
  if (!status) {
    // No file is an empty registry, whatever an old description says.
    if (error.domain == kOVPOSIXErrorDomain && error.code == ENOENT) {
      return descriptionOf(Packages{});
    }
    return std::nullopt;
  }
  if (!status->regularFile) return std::nullopt;
  const std::optional<std::string> kept = ovu_readFile(descriptionFile_, kMaxDescriptionFileSize);
  if (!kept) return std::nullopt;
  const size_t lineEnd = kept->find('\n');
  if (lineEnd == std::string::npos) return std::nullopt;
  const std::string_view stampLine = std::string_view(*kept).substr(0, lineEnd);
  std::string_view text = std::string_view(*kept).substr(lineEnd + 1);
  const std::optional<std::string> stamp = filesStampLocked();
  // The length guards against a description cut short by a crash.
  if (!stamp || stampLine != *stamp + " " + std::to_string(text.size())) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> OVPackageInfoList::descriptionFileContentLocked(
    const std::string& description) const {
  OVError error;
  const std::optional<std::string> stamp = filesStampLocked(&error);
  if (!stamp) {
    ovu_consoleLog("The package registry's description cannot be saved: " + ovu_errorText(error));
    return std::nullopt;
  }
  return *stamp + " " + std::to_string(description.size()) + "\n" + description;
}

void OVPackageInfoList::writeDescriptionFile(const std::optional<std::string>& content) const {
  OVError error;
  // The next launch then reads the registry to describe it, as though there were no description.
  if (content && !ovu_writeFileAtomically(descriptionFile_, *content, kOVPrivateFileMode, &error)) {
    ovu_consoleLog("The package registry's description cannot be saved: " + ovu_errorText(error));
  }
}

std::filesystem::path OVPackageInfoList::plistURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRegistryFile, settings).path();
}

std::filesystem::path OVPackageInfoList::descriptionURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRegistryDescriptionFile, settings).path();
}

std::filesystem::path OVPackageInfoList::inProgressURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRegistryInProgressFile, settings).path();
}

std::filesystem::path OVPackageInfoList::journalURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRegistryJournalFile, settings).path();
}

std::filesystem::path OVPackageInfoList::indexURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRegistryIndexFile, settings).path();
}

std::optional<std::vector<std::string>> OVPackageInfoList::keptInProgressLocked() const {
  if (record_.path().empty()) return std::nullopt;
  OVError error;
  const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path(), &error);
  if (!status) {
    // No file holds no package, whatever an old list says.
    if (error.domain == kOVPOSIXErrorDomain && error.code == ENOENT) {
      return std::vector<std::string>{};
    }
    return std::nullopt;
  }
  if (!status->regularFile) return std::nullopt;
  const std::optional<std::string> kept = ovu_readFile(inProgressFile_, kMaxInProgressFileSize);
  if (!kept || kept->empty() || kept->back() != '\n') return std::nullopt;
  std::vector<std::string> bundleIDs;
  size_t start = kept->find('\n') + 1;
  const std::string_view stampLine = std::string_view(*kept).substr(0, start - 1);
  while (start < kept->size()) {
    const size_t end = kept->find('\n', start);
    std::optional<std::string> bundleID = ovu_bytesFromHex(kept->substr(start, end - start));
    if (!bundleID) return std::nullopt;
    bundleIDs.push_back(std::move(*bundleID));
    start = end + 1;
  }
  const std::optional<std::string> stamp = filesStampLocked();
  // The count guards against a list cut short at a line's end.
  if (!stamp || stampLine != *stamp + " " + std::to_string(bundleIDs.size())) return std::nullopt;
  return bundleIDs;
}

void OVPackageInfoList::writeInProgressFile(const std::string& stamp) const {
  std::vector<std::string> inProgress;
  for (const auto& [bundleID, package] : packages_) {
    if (package->state() == OVPackageInfo::kStateInProgress) inProgress.push_back(bundleID);
  }
  writeKeptFiles(stamp, inProgress, OVPackageRegistryIndex::of(packages_, count_, lastArchive_));
}

void OVPackageInfoList::writeKeptFiles(const std::string& stamp,
                                       const std::vector<std::string>& inProgress,
                                       const OVPackageRegistryIndex& index) const {
  std::string lines;
  for (const std::string& bundleID : inProgress) lines += ovu_hexString(bundleID) + "\n";
  OVError error;
  // The next launch then reads the registry to find them, as though there were no list.
  if (!ovu_writeFileAtomically(inProgressFile_,
                               stamp + " " + std::to_string(inProgress.size()) + "\n" + lines,
                               kOVPrivateFileMode, &error)) {
    ovu_consoleLog("The package registry's packages in progress cannot be kept: " +
                   ovu_errorText(error));
  }
  // The next launch then reads the records for a package it adds.
  if (!ovu_writeFileAtomically(indexFile_, index.content(stamp), kOVPrivateFileMode, &error)) {
    ovu_consoleLog("The package registry's index cannot be kept: " + ovu_errorText(error));
  }
}

bool OVPackageInfoList::openUnreadLocked() {
  if (unread_) return true;
  if (loaded_ || fileUnread_ || record_.path().empty()) return false;
  const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path());
  // Without a file the first add writes it whole, and reads nothing to do so.
  if (!status || !status->regularFile) return false;
  const std::optional<std::string> stamp = filesStampLocked();
  const std::optional<std::string> kept = ovu_readFile(indexFile_, kReadBounds.fileSize);
  if (!stamp || !kept) return false;
  std::optional<OVPackageRegistryIndex> index = OVPackageRegistryIndex::fromContent(*kept, *stamp);
  if (!index) return false;
  std::optional<std::vector<std::string>> inProgress = keptInProgressLocked();
  if (!inProgress) return false;
  // The journal's lines are counted, so that a change follows them at its place; one that names
  // another file, is cut short or damaged is the read's to handle.
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  const std::optional<std::string> journal =
      journal_.file().readBytes(kRegistryJournalMostBytes, &failure);
  if (!journal && failure != OVStoredFileFailure::Missing) return false;
  const std::string fileStamp = stampOf(*status);
  if (journal) {
    const OVChangeJournal::Reading reading =
        journal_.read(*journal, [&](std::string_view change, size_t offset, std::string*) {
          return offset != 0 || change == std::string(kRegistryBaseChange) + fileStamp;
        });
    if (reading.damage || reading.cutShort) {
      journal_.restart();
      return false;
    }
  }
  recordStamp_ = fileStamp;
  recordBytes_ = status->size;
  unread_ = Unread{std::move(*index), std::move(*inProgress)};
  return true;
}

bool OVPackageInfoList::addUnknownWithoutReading(const OVPackageInfoPtr& package) {
  if (!package) return false;
  const std::string& key = package->bundleID();
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (wholeSaveDue_ || !openUnreadLocked() || !unread_->index.surelyLacks(key) ||
        !archivedData({{key, package}})) {
      return false;
    }
    const OVPackageRegistryIndex& index = unread_->index;
    OVPropertyListExtent grown = index.count();
    const OVPropertyListExtent before = structureOf(index.packages());
    const OVPropertyListExtent after = structureOf(index.packages() + 1);
    grown.values += after.values - before.values;
    grown.expandedBytes +=
        after.expandedBytes - before.expandedBytes + countedBytesOf(key, *package);
    if (!hasRoomToSpare(grown, index.lastArchive())) return false;
    std::string lines;
    if (journal_.lines() == 0) {
      lines = journal_.lineFor(std::string(kRegistryBaseChange) + *recordStamp_);
    }
    const std::string change = addChange(key, *package);
    lines += journal_.lineFor(change);
    // A change that folds the journal into the file writes every record.
    if (journal_.bytes() + lines.size() > std::max(kRegistryJournalLeastBytes, recordBytes_)) {
      return false;
    }
    OVError error;
    bool saved = true;
    if (journal_.lines() == 0) {
      saved = journal_.append(journal_.lineFor(std::string(kRegistryBaseChange) + *recordStamp_),
                              kRegistryJournalMostBytes, &error);
    }
    saved = saved && journal_.append(journal_.lineFor(change), kRegistryJournalMostBytes, &error);
    if (!saved) {
      // The read that follows finds what reached the journal, and the usual add saves anew.
      unread_.reset();
      journal_.restart();
      return false;
    }
    unread_->index.add(key, package, grown);
    unread_->inProgress.insert(
        std::lower_bound(unread_->inProgress.begin(), unread_->inProgress.end(), key), key);
    noteSaveLocked(true, error);
    count = unread_->index.packages();
  }
  logChange("The package " + key + " is added to the package registry (" + std::to_string(count) +
            " packages)");
  return true;
}

std::vector<std::string> OVPackageInfoList::inProgressBundleIDs() const {
  std::lock_guard lock(mutex_);
  if (unread_) return unread_->inProgress;
  if (!loaded_) {
    if (std::optional<std::vector<std::string>> kept = keptInProgressLocked()) return *kept;
    loadLocked();
    // So that the next check-in need not read the registry to find them. A file that was not
    // read keeps no list: it may hold records the registry does not know.
    if (!fileUnread_) {
      if (const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path());
          status && status->regularFile) {
        if (const std::optional<std::string> stamp = filesStampLocked()) {
          writeInProgressFile(*stamp);
        }
      }
    }
  }
  std::vector<std::string> bundleIDs;
  for (const auto& [bundleID, package] : packages_) {
    if (package->state() == OVPackageInfo::kStateInProgress) bundleIDs.push_back(bundleID);
  }
  return bundleIDs;
}

bool OVPackageInfoList::isInProgress(const std::string& bundleID) const {
  {
    std::lock_guard lock(mutex_);
    if (unread_) {
      return std::binary_search(unread_->inProgress.begin(), unread_->inProgress.end(), bundleID);
    }
    if (loaded_) {
      auto found = packages_.find(bundleID);
      return found != packages_.end() && found->second->state() == OVPackageInfo::kStateInProgress;
    }
  }
  const std::vector<std::string> bundleIDs = inProgressBundleIDs();
  return std::binary_search(bundleIDs.begin(), bundleIDs.end(), bundleID);
}

OVPackageInfoPtr OVPackageInfoList::packageForBundleIdentifier(const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  loadLocked();
  auto found = packages_.find(bundleID);
  return found == packages_.end() ? nullptr : found->second;
}

std::string OVPackageInfoList::packageStateForBundleIdentifier(const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  loadLocked();
  auto found = packages_.find(bundleID);
  return found == packages_.end() ? std::string(OVPackageInfo::kStateInvalid)
                                  : found->second->state();
}

bool OVPackageInfoList::unreadFilePassesBoundsLocked(OVError* error) const {
  if (loaded_ || record_.path().empty()) return false;
  const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path());
  if (!status || !status->regularFile || status->size < kNearlyFullFileSize) return false;
  const std::optional<std::string> bytes = ovu_readFile(record_.path(), kReadBounds.fileSize);
  // A file that cannot be read, or is no property list, is the load's to report.
  OVError bounds;
  if (!bytes || ovu_propertyListIsWithinBounds(*bytes, &bounds) ||
      bounds.code != kOVPropertyListErrorTooLarge) {
    return false;
  }
  if (error) *error = std::move(bounds);
  return true;
}

bool OVPackageInfoList::fitsWithLocked(const OVPackageInfo& package, const OVPackageInfo* replaced,
                                       OVError* error) const {
  OVPropertyListExtent grown = count_;
  if (replaced) {
    grown.expandedBytes -= countedBytesOf(package.bundleID(), *replaced);
  } else {
    const OVPropertyListExtent before = structureOf(packages_.size());
    const OVPropertyListExtent after = structureOf(packages_.size() + 1);
    grown.values += after.values - before.values;
    grown.expandedBytes += after.expandedBytes - before.expandedBytes;
  }
  grown.expandedBytes += countedBytesOf(package.bundleID(), package);
  // The values and text bytes are what the archive would count; its size only an archive says,
  // and one of every record is made only when the most it could take passes the bound.
  if (!ovu_propertyListExtentIsWithinBounds(grown, OVPropertyListBounds{}, error)) return false;
  if (mostArchiveSize(grown, lastArchive_) <= kOVMaxPropertyListFileSize) return true;
  Packages with = packages_;
  with[package.bundleID()] = std::make_shared<OVPackageInfo>(
      package.bundleID(), package.version(), package.name(), package.ovphash(), package.state());
  OVPropertyListExtent extent;
  const std::optional<std::string> archive = archivedData(with, error, &extent);
  if (!archive) return false;
  lastArchive_ = extent;
  lastArchive_.fileSize = archive->size();
  return ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{}, error);
}

bool OVPackageInfoList::addPackage(const OVPackageInfoPtr& package) {
  if (!package) return false;
  std::string text;
  bool added = false;
  bool saved = false;
  {
    std::lock_guard lock(mutex_);
    OVError error;
    // Records only ever grow past the bounds, so a registry already past them takes no
    // package, and its records need not be read to say so.
    if (unreadFilePassesBoundsLocked(&error)) {
      text = "The package registry is full: the package " + package->bundleID() +
             " is not added (" + ovu_errorText(error) + ")";
    } else {
      loadLocked();
      auto found = packages_.find(package->bundleID());
      const OVPackageInfo* replaced = found == packages_.end() ? nullptr : found->second.get();
      const std::string refused =
          " the package " + OVPackageInfo::printable(package->bundleID()) + " is not added (";
      if (!archivedData({{package->bundleID(), package}}, &error)) {
        // A record the archive cannot hold would make every later save of the launch fail.
        text = "The package registry cannot keep a record:" + refused + ovu_errorText(error) + ")";
      } else if (!fitsWithLocked(*package, replaced, &error)) {
        text = "The package registry is full (" + std::to_string(packages_.size()) +
               " packages):" + refused + ovu_errorText(error) + ")";
      } else {
        added = true;
        if (replaced) {
          count_.expandedBytes -= countedBytesOf(package->bundleID(), *replaced);
        } else {
          const OVPropertyListExtent before = structureOf(packages_.size());
          const OVPropertyListExtent after = structureOf(packages_.size() + 1);
          count_.values += after.values - before.values;
          count_.expandedBytes += after.expandedBytes - before.expandedBytes;
        }
        count_.expandedBytes += countedBytesOf(package->bundleID(), *package);
        packages_[package->bundleID()] = package;
        saved = saveChangeLocked(addChange(package->bundleID(), *package));
        text = "The package " + package->bundleID() +
               (replaced ? " is replaced in" : " is added to") + " the package registry (" +
               std::to_string(packages_.size()) + " packages)";
      }
    }
  }
  // A save that failed was reported by the save, and is not logged as done.
  if (saved) {
    logChange(text);
  } else if (!added) {
    ovu_consoleLog(text);
  }
  return added;
}

void OVPackageInfoList::setPackageState(std::string_view state, const std::string& bundleID) {
  {
    std::lock_guard lock(mutex_);
    loadLocked();
    auto found = packages_.find(bundleID);
    if (found == packages_.end()) return;
    count_.expandedBytes += countedBytesOf(state);
    count_.expandedBytes -= countedBytesOf(found->second->state());
    found->second->setState(std::string(state));
    if (!saveChangeLocked(stateChange(bundleID, state))) return;
  }
  logChange("The package " + bundleID + " is " + std::string(state) + " in the package registry");
}

void OVPackageInfoList::logChange(const std::string& change) {
  // A change a line: an install of many packages makes two changes a package. The list itself is
  // the launch's to describe, once: at every save it would fill the log file.
  OVLog::log(OVLogLevelDetail, "%@", change);
}

std::vector<OVPackageInfoPtr> OVPackageInfoList::installedPackages() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  std::vector<OVPackageInfoPtr> installed;
  for (const auto& [bundleID, package] : packages_) {
    if (package->state() == OVPackageInfo::kStateInstalled) installed.push_back(package);
  }
  return installed;
}

std::vector<OVPackageInfoPtr> OVPackageInfoList::packages() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  std::vector<OVPackageInfoPtr> all;
  for (const auto& [bundleID, package] : packages_) all.push_back(package);
  return all;
}

bool OVPackageInfoList::save() {
  bool saved = false;
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    loadLocked();
    saved = saveLocked();
    count = packages_.size();
  }
  if (!saved) return false;
  logChange("The package registry is saved (" + std::to_string(count) + " packages)");
  return saved;
}

bool OVPackageInfoList::saveLocked() {
  OVError error;
  const bool saved = writeWholeLocked(&error);
  noteSaveLocked(saved, error);
  return saved;
}

bool OVPackageInfoList::saveChangeLocked(const std::string& change) {
  // A journal begun beside no file would hold changes to records no file has.
  const bool wholeDue = wholeSaveDue_ || journal_.cutShort() || !recordStamp_ || fileUnread_;
  std::string lines;
  if (!wholeDue) {
    if (journal_.lines() == 0)
      lines = journal_.lineFor(std::string(kRegistryBaseChange) + *recordStamp_);
    lines += journal_.lineFor(change);
  }
  // The file is written whole once the journal has grown as large as the file, so that each
  // change costs the same however many records there are.
  if (wholeDue ||
      journal_.bytes() + lines.size() > std::max(kRegistryJournalLeastBytes, recordBytes_)) {
    OVError error;
    const bool saved = writeWholeLocked(&error);
    if (saved || wholeDue) {
      noteSaveLocked(saved, error);
      return saved;
    }
    ovu_consoleLog("The package registry cannot be written whole (" + ovu_errorText(error) +
                   "); the change is added to its journal");
  }
  OVError error;
  bool saved = true;
  // The first line, naming the file, is a line of its own: the place of the change follows it.
  if (journal_.lines() == 0) {
    const std::string base = journal_.lineFor(std::string(kRegistryBaseChange) + *recordStamp_);
    saved = journal_.append(base, kRegistryJournalMostBytes, &error);
  }
  saved = saved && journal_.append(journal_.lineFor(change), kRegistryJournalMostBytes, &error);
  noteSaveLocked(saved, error);
  return saved;
}

bool OVPackageInfoList::writeWholeLocked(OVError* error, bool removeJournal) const {
  OVPropertyListExtent extent;
  if (record_.path().empty()) {
    ovu_setError(error, kOVPOSIXErrorDomain, ENOENT, "There is no application data folder");
    return false;
  }
  if (fileUnread_) {
    ovu_setError(error, kOVPOSIXErrorDomain, EIO,
                 record_.path().string() + " could not be read, so it is not replaced");
    return false;
  }
  const std::optional<std::string> archive = archivedData(packages_, error, &extent);
  if (!archive || !record_.writeBytes(*archive, error)) return false;
  recordBytes_ = archive->size();
  lastArchive_ = extent;
  lastArchive_.fileSize = archive->size();
  const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path(), error);
  recordStamp_ = status ? std::optional<std::string>(stampOf(*status)) : std::nullopt;
  // A journal left beside the file names the file it changed, no longer this one: the next
  // launch would remove it unread, and so no line may be added to it.
  OVError removal;
  if (!removeJournal) {
    wholeSaveDue_ = true;
  } else if (!journal_.remove(&removal)) {
    ovu_consoleLog("The package registry's journal cannot be removed: " + ovu_errorText(removal));
    wholeSaveDue_ = true;
  } else {
    wholeSaveDue_ = !recordStamp_;
  }
  return true;
}

void OVPackageInfoList::noteSaveLocked(bool saved, const OVError& error) {
  // After a failed save the records are not the files', and the next launch describes the files
  // afresh; the next change writes the whole registry, this change with it.
  stampOfLastSave_.reset();
  if (!saved) {
    wholeSaveDue_ = true;
    ovu_consoleLog("The package registry cannot be saved: " + ovu_errorText(error));
    return;
  }
  OVError stampError;
  stampOfLastSave_ = filesStampLocked(&stampError);
  if (!stampOfLastSave_) {
    ovu_consoleLog("The package registry's description cannot be saved: " +
                   ovu_errorText(stampError));
  }
}

size_t OVPackageInfoList::packageCountOf(std::string_view description) {
  const size_t recordLines =
      static_cast<size_t>(std::count(description.begin(), description.end(), '\n'));
  const size_t lastLine = description.rfind('\n');
  if (lastLine == std::string_view::npos) return 0;
  constexpr std::string_view kLeftOut = "(and ";
  const std::string_view last = description.substr(lastLine + 1);
  size_t leftOut = 0;
  if (last.substr(0, kLeftOut.size()) == kLeftOut &&
      std::from_chars(last.data() + kLeftOut.size(), last.data() + last.size(), leftOut).ec ==
          std::errc()) {
    return recordLines - 1 + leftOut;
  }
  return recordLines;
}

std::string OVPackageInfoList::description() const {
  std::lock_guard lock(mutex_);
  return descriptionLocked();
}

std::string OVPackageInfoList::descriptionLocked() const {
  if (loaded_) return descriptionOf(packages_);
  if (unread_) return descriptionOf(unread_->index.described(), unread_->index.packages());
  if (std::optional<std::string> kept = keptDescriptionLocked()) return *kept;
  loadLocked();
  std::string text = descriptionOf(packages_);
  // So that the next launch need not read the registry to describe it.
  std::error_code ignored;
  if (!fileUnread_ && std::filesystem::is_regular_file(record_.path(), ignored)) {
    writeDescriptionFile(descriptionFileContentLocked(text));
  }
  return text;
}

std::optional<std::string> OVPackageInfoList::archivedData(const Packages& packages, OVError* error,
                                                           OVPropertyListExtent* extent) {
  // States change under the records' own locks: each is copied once, for the cells to refer to.
  std::vector<std::string> states;
  states.reserve(packages.size());
  for (const auto& [bundleID, package] : packages) states.push_back(package->state());
  OVArchivedRecordCells cells;
  cells.reserve(packages.size() * 6);
  size_t index = 0;
  for (const auto& [bundleID, package] : packages) {
    cells.insert(cells.end(), {bundleID, package->bundleID(), package->version(), states[index++],
                               package->name(), package->ovphash()});
  }
  OVPropertyListExtent written;
  std::optional<std::string> archive =
      ovu_archivedRecordsData(OVPackageInfo::archivedForm(), cells, error, &written);
  if (!archive) return std::nullopt;
  keepCountIn(*archive, written);
  if (extent) *extent = written;
  return archive;
}

std::optional<OVPackageInfoList::Packages> OVPackageInfoList::packagesFromArchive(
    std::string_view bytes, OVError* error) {
  Packages packages;
  const bool read = ovu_readArchivedRecords(
      bytes, kReadBounds, OVPackageInfo::archivedForm(),
      [&](std::string_view bundleID, const std::vector<std::string_view>& fields) {
        packages[std::string(bundleID)] = std::make_shared<OVPackageInfo>(
            std::string(fields[0]), std::string(fields[1]), std::string(fields[3]),
            std::string(fields[4]), std::string(fields[2]));
      },
      error);
  if (!read) return std::nullopt;
  return packages;
}
