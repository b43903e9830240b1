#include "Beaconer/packages/OVPackageStore.h"

#include <algorithm>
#include <cerrno>

#include "Beaconer/packages/OVPackageStoreMigration.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

using Kind = OVPackageStoreChange::Kind;
namespace Archive = OVPackageRegistryArchive;

// Below this the journal is never worth a rewrite of the registry file.
constexpr size_t kJournalLeastBytes = 64 * 1024;
// The journal is read within the registry's read bound and never grows past it.
constexpr size_t kJournalMostBytes = Archive::kReadBounds.fileSize;
// A snapshot of the largest registry the bounds allow, with room to spare.
constexpr size_t kSnapshotMostBytes = 64 * 1024 * 1024;

// What identifies a file as it is: a replacement gives another inode, a change in place another
// time of change, which no writer can set back.
std::string stampOf(const std::optional<OVFileStatus>& status) {
  if (!status) return "-";
  return std::to_string(status->size) + " " + std::to_string(status->device) + " " +
         std::to_string(status->inode) + " " + std::to_string(status->changedNanoseconds) + " " +
         std::to_string(status->modifiedNanoseconds);
}

OVPackageStoreChange timesChange(const std::string& key, const OVPackageTimes& times) {
  OVPackageStoreChange change;
  change.kind = Kind::Times;
  change.key = key;
  change.taken = OVPackageStoreJournal::secondsOf(times.takenInHand);
  change.handed = OVPackageStoreJournal::secondsOf(times.handedOver);
  return change;
}

OVPackageStoreChange storeChange() {
  OVPackageStoreChange change;
  change.kind = Kind::Store;
  change.storeVersion = OVPackageStoreJournal::kVersion;
  return change;
}

}  // namespace

OVPackageStore::OVPackageStore(const OVSharedSettings& settings, bool readOnly)
    : settings_(settings),
      readOnly_(readOnly),
      registry_(kOVPackageRegistryFile, settings),
      journal_(OVStoredRecord(kOVPackageLedgerJournalFile, settings).path()),
      snapshotFile_(OVStoredRecord(kOVPackageLedgerSnapshotFile, settings).path()),
      keysFile_(OVStoredRecord(kOVPackageLedgerKeysFile, settings).path()),
      textsFile_(OVStoredRecord(kOVPackageLedgerTextsFile, settings).path()) {}

OVPackageStore::~OVPackageStore() {
  std::lock_guard lock(mutex_);
  if (readOnly_) return;
  OVError error;
  if (foldDue_ && !foldLocked(&error)) {
    ovu_consoleLog("The package registry cannot be written whole: " + ovu_errorText(error));
  }
  if (snapshotDue_) writeSnapshotLocked();
}

void OVPackageStore::open() {
  std::lock_guard lock(mutex_);
  if (registry_.path().empty()) {
    model_.emplace(Packages{}, std::map<std::string, Times>{});
    registryUnread_ = journalUnread_ = true;
    return;
  }
  if (!openFromSnapshotLocked()) loadLocked(true);
}

std::optional<std::string> OVPackageStore::stampLocked() const {
  OVError error;
  const std::optional<OVFileStatus> registry = ovu_fileStatus(registry_.path(), &error);
  if (!registry && error.code != ENOENT) return std::nullopt;
  const std::optional<OVFileStatus> journal = ovu_fileStatus(journal_.path(), &error);
  if (!journal && error.code != ENOENT) return std::nullopt;
  return stampOf(registry) + " " + stampOf(journal);
}

bool OVPackageStore::openFromSnapshotLocked() {
  const std::optional<OVFileStatus> journal = ovu_fileStatus(journal_.path());
  // Without the journal the home is an older one, which the read moves. An older layout's file
  // beside the journal is a move killed before it removed it, or an older version that ran
  // since: only a read of every record tells which.
  if (!journal || !journal->regularFile || OVPackageStoreMigration::olderFilesFound(settings_)) {
    return false;
  }
  // Each file looked at once: the stamp and the sizes kept below come from the same look.
  OVError missing;
  const std::optional<OVFileStatus> registry = ovu_fileStatus(registry_.path(), &missing);
  if (!registry && missing.code != ENOENT) return false;
  const std::optional<std::string> content = ovu_readFile(snapshotFile_, kSnapshotMostBytes);
  if (!content) return false;
  std::optional<OVPackageStoreSnapshot> snapshot =
      OVPackageStoreSnapshot::fromContent(*content, stampOf(registry) + " " + stampOf(journal));
  if (!snapshot) return false;
  // The key table is trusted as the snapshot is, for the file as it is; its rows are read and
  // checked whole only when a key is first looked up (takeKeysLocked()).
  const std::optional<OVFileStatus> keys = ovu_fileStatus(keysFile_);
  if (!keys || stampOf(keys) != snapshot->table.stamp ||
      snapshot->table.rows > kSnapshotMostBytes / OVPackageStoreKeys::kRowLength) {
    return false;
  }
  registryBytes_ = registry ? registry->size : 0;
  journal_.noteContent(journal->size, false);
  model_.emplace(std::move(*snapshot));
  return true;
}

void OVPackageStore::takeDescribedLocked() {
  // Lines the snapshot's sum checked, so only another writer's bug fails here; the records
  // read instead answer all the same.
  if (!model_->takeDescribed()) loadLocked(false);
}

void OVPackageStore::takeKeysLocked() {
  // A change to a key's record may change the records a description lists too.
  takeDescribedLocked();
  if (!model_->keysDue()) return;
  std::optional<std::string> rows =
      ovu_readFile(keysFile_, model_->keyTable().rows * OVPackageStoreKeys::kRowLength);
  if (rows && model_->takeKeys(std::move(*rows))) return;
  // Not the table the snapshot describes: the snapshot is not trusted after all, and every
  // record is read, as when the open finds it so. The changes made since the open are in the
  // journal that read replays.
  loadLocked(false);
}

void OVPackageStore::takeTextsLocked() {
  if (!model_->textsDue()) return;
  const OVPackageStoreSnapshot::Table& table = model_->textTable();
  const std::optional<OVFileStatus> status = ovu_fileStatus(textsFile_);
  if (status && stampOf(status) == table.stamp &&
      table.rows <= kSnapshotMostBytes / OVPackageStoreKeys::kRowLength) {
    std::optional<std::string> rows =
        ovu_readFile(textsFile_, table.rows * OVPackageStoreKeys::kRowLength);
    if (rows && model_->takeTexts(std::move(*rows))) return;
  }
  // Not the table the snapshot describes: the records count the texts instead, and the tables
  // and the snapshot are written again at the end of the launch.
  loadLocked(false);
}

void OVPackageStore::loadLocked(bool opening) {
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  std::optional<std::string> bytes =
      registry_.readBytes(Archive::kReadBounds.fileSize, &failure, &error);
  std::optional<Packages> read;
  if (bytes) {
    read = Archive::packagesFromArchive(*bytes, &error);
    if (!read) failure = ovu_storedFileFailure(error);
  }
  Packages records;
  bool registryDamaged = false;
  if (read) {
    records = std::move(*read);
    registryBytes_ = bytes->size();
  } else if (failure == OVStoredFileFailure::Damaged) {
    // Set aside rather than overwritten, so that nothing is lost someone may want to look at;
    // the journal's records are whole and stay the registry's.
    registryDamaged = true;
    findings_.push_back(registry_.path().string() + " is damaged (" + error.description +
                        "): only the journal's records are read");
    if (!readOnly_) {
      (void)registry_.setDamagedCopyAside(error, nullptr, "the journal's records are kept");
    }
  } else if (failure == OVStoredFileFailure::Unreadable) {
    registryUnread_ = true;
    findings_.push_back(registry_.path().string() + " cannot be read (" + error.description + ")");
    ovu_consoleLog("The package registry " + registry_.path().string() + " cannot be read (" +
                   ovu_errorText(error) + "); it is left as it is and not replaced in this launch");
  }
  OVError missing;
  const std::optional<OVFileStatus> journal = ovu_fileStatus(journal_.path(), &missing);
  if (!journal && missing.code == ENOENT && readOnly_) {
    // The older layout's readers mend what they find damaged, so a read that may write nothing
    // leaves those files for the next launch to move.
    model_.emplace(std::move(records), std::map<std::string, Times>{});
    if (OVPackageStoreMigration::olderFilesFound(settings_)) {
      findings_.push_back("files of an older layout lie beside " + registry_.path().string() +
                          ": the next launch moves them; what they hold is not read");
    }
  } else if (!journal && missing.code == ENOENT) {
    const OVPackageStoreMigration::Older older = OVPackageStoreMigration::read(settings_, records);
    model_.emplace(std::move(records), older.times);
    migrateLocked(older, registryDamaged);
  } else {
    // Older files changed since the journal was are an older version's, run after this one;
    // others are what a move killed before it removed them left, which the journal holds.
    const bool olderSince = journal && OVPackageStoreMigration::olderFilesChangedAfter(
                                           settings_, journal->changedNanoseconds);
    // A file that version wrote whole holds what it knew of every record it had: the journal's
    // changes since this version's last fold stand only for the records it did not have.
    std::set<std::string> knownToTheFile;
    const std::optional<OVFileStatus> file = ovu_fileStatus(registry_.path());
    if (olderSince && file && file->changedNanoseconds > journal->changedNanoseconds) {
      for (const auto& [key, record] : records) knownToTheFile.insert(key);
    }
    model_.emplace(std::move(records), std::map<std::string, Times>{});
    readJournalLocked(registryDamaged, knownToTheFile);
    if (readOnly_) {
      if (olderSince) {
        findings_.push_back("files an older version wrote lie beside " + registry_.path().string() +
                            ": the next launch reads them; what they hold is not shown");
      }
    } else if (!journalUnread_ && olderSince) {
      readOlderSinceLocked();
    } else if (!journalUnread_ && OVPackageStoreMigration::olderFilesFound(settings_)) {
      OVPackageStoreMigration::removeOlderFiles(settings_);
    }
  }
  // So that the next launch need not read every record; a read a lookup asked for leaves it to
  // the end of the launch, as a lookup writes nothing.
  if (foldDue_) return;
  if (opening) {
    writeSnapshotLocked();
  } else {
    snapshotDue_ = true;
  }
}

void OVPackageStore::readOlderSinceLocked() {
  Packages records = *model_->records();
  const OVPackageStoreMigration::Older older = OVPackageStoreMigration::read(settings_, records);
  std::map<std::string, Times> times;
  for (const auto& [key, pending] : model_->inProgress()) times[key] = pending.times;
  for (const auto& [key, kept] : older.times) times[key] = kept;
  model_.emplace(std::move(records), times);
  OVError error;
  if (!foldLocked(&error)) {
    ovu_consoleLog("The package registry cannot be written whole (" + ovu_errorText(error) +
                   "); the files an older version left beside it stay as they are");
    return;
  }
  OVLog::log(OVLogLevelInfo,
             "What an older version recorded beside the package registry is read into it");
  OVPackageStoreMigration::removeOlderFiles(settings_);
}

void OVPackageStore::readJournalLocked(bool registryDamaged,
                                       const std::set<std::string>& knownToTheFile) {
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  const OVStoredRecord file(kOVPackageLedgerJournalFile, settings_);
  const std::optional<std::string> bytes = file.readBytes(kJournalMostBytes, &failure, &error);
  if (!bytes) {
    // Its changes may be anywhere in it: nothing is added to it, nor the registry replaced.
    journalUnread_ = registryUnread_ = true;
    findings_.push_back(journal_.path().string() + " cannot be read (" + error.description +
                        "): the packages' changes since the registry was last written are not "
                        "read");
    ovu_consoleLog("The package ledger's journal " + journal_.path().string() +
                   " cannot be read (" + ovu_errorText(error) +
                   "); it is left as it is and no package changes in this launch");
    return;
  }
  // Every line comes with its copy, whose change, the same again, changes nothing.
  std::optional<OVPackageStoreChange> applied;
  const OVPackageStoreJournal::Reading reading =
      OVPackageStoreJournal::read(*bytes, [&](const OVPackageStoreChange& change) {
        if (applied == change) return;
        const bool recordChange = change.kind == Kind::Take || change.kind == Kind::State;
        if (!recordChange || !knownToTheFile.count(change.key)) model_->apply(change);
        applied = change;
      });
  journal_.noteContent(bytes->size(), reading.cutShort);
  if (reading.otherVersion) {
    journalUnread_ = registryUnread_ = true;
    findings_.push_back(journal_.path().string() + " is of another version (" +
                        std::to_string(*reading.otherVersion) + "): it is not read");
    ovu_consoleLog("The package ledger's journal " + journal_.path().string() +
                   " is of another version (" + std::to_string(*reading.otherVersion) +
                   "); it is left as it is and no package changes in this launch");
    return;
  }
  if (reading.damagedLines > 0) {
    findings_.push_back(journal_.path().string() + " holds " +
                        std::to_string(reading.damagedLines) +
                        " damaged lines: their copies stand for them");
    OVLog::log(OVLogLevelError,
               "The package ledger's journal %@ holds %@ damaged lines; the changes of their "
               "copies and of every other line are kept",
               journal_.path(), reading.damagedLines);
  }
  if (reading.cutShort) {
    findings_.push_back(journal_.path().string() +
                        " ends in a change cut short, which is not read");
    OVLog::log(OVLogLevelWarning,
               "The last change to the package ledger in %@ was cut short; it is ignored",
               journal_.path());
  }
  // Damage is never left for the next launch to read again: the next transition (so that it
  // is in the file too), or the launch's end, writes the file and a fresh journal.
  foldDue_ = registryDamaged || reading.damagedLines > 0 || reading.cutShort;
}

void OVPackageStore::migrateLocked(const OVPackageStoreMigration::Older& older,
                                   bool registryDamaged) {
  if (!older.found && !registryDamaged && model_->recordCount() == 0) return;
  if (registryUnread_) {
    // The older files stay as they are until the registry can be read with them.
    journalUnread_ = true;
    return;
  }
  OVError error;
  bool moved = false;
  if (older.registryChanged || registryDamaged) {
    moved = foldLocked(&error);
  } else {
    moved = journal_.replace(startEntryLocked(), &error);
    if (moved) journalBytesAfterFold_ = journal_.bytes();
  }
  if (!moved) {
    journalUnread_ = true;
    ovu_consoleLog("The package registry cannot be moved to its journal (" + ovu_errorText(error) +
                   "); its older files are left as they are");
    return;
  }
  OVLog::log(OVLogLevelInfo, "The package registry's older files are moved to its journal");
  OVPackageStoreMigration::removeOlderFiles(settings_);
}

bool OVPackageStore::foldLocked(OVError* error) {
  if (readOnly_) {
    ovu_setError(error, kOVPOSIXErrorDomain, EROFS, "the package ledger is open to read only");
    return false;
  }
  if (registryUnread_ || journalUnread_) {
    ovu_setError(error, kOVPOSIXErrorDomain, EIO, "the registry or its journal could not be read");
    return false;
  }
  if (!model_->records()) loadLocked(false);
  {
    // Freed once written: the journal's new start is made beside the records alone.
    const std::optional<std::string> archive = Archive::archivedData(*model_->records(), error);
    if (!archive || !registry_.writeBytes(*archive, error)) return false;
    registryBytes_ = archive->size();
  }
  // The journal left beside the new file until this rename replays onto it as it did onto the
  // old one: the file holds every change of it, and each change is idempotent.
  if (!journal_.replace(startEntryLocked(), error)) return false;
  journalBytesAfterFold_ = journal_.bytes();
  snapshotDue_ = true;
  foldDue_ = false;
  OVLog::log(OVLogLevelDetail, "The package registry is written whole (%@ packages)",
             model_->recordCount());
  return true;
}

std::string OVPackageStore::startEntryLocked() const {
  // Written a change at a time, sized first: thousands of packages may be in progress, and the
  // fold that starts the journal anew holds the registry's records.
  auto timed = [](const OVPackageStoreSnapshot::Pending& pending) {
    return pending.times.takenInHand || pending.times.handedOver;
  };
  size_t most = OVPackageStoreJournal::mostEntryBytes(storeChange());
  for (const auto& [key, pending] : model_->inProgress()) {
    if (timed(pending)) most += OVPackageStoreJournal::mostEntryBytes(timesChange(key, {}));
  }
  std::string entry;
  entry.reserve(most);
  OVPackageStoreJournal::appendEntry(entry, storeChange());
  for (const auto& [key, pending] : model_->inProgress()) {
    if (timed(pending)) OVPackageStoreJournal::appendEntry(entry, timesChange(key, pending.times));
  }
  return entry;
}

void OVPackageStore::writeSnapshotLocked() {
  snapshotDue_ = false;
  if (readOnly_ || registryUnread_ || journalUnread_ || !model_) return;
  const std::optional<std::string> stamp = stampLocked();
  // A home without a registry or a journal is read for nothing: it needs no snapshot.
  if (!stamp || *stamp == "- -") return;
  // Files another ledger changed since are not what this one knows: the snapshot left is then
  // stamped for older files, and the next launch reads every record.
  const std::optional<OVFileStatus> registry = ovu_fileStatus(registry_.path());
  const std::optional<OVFileStatus> journal = ovu_fileStatus(journal_.path());
  if ((registry ? registry->size : 0) != registryBytes_ ||
      (journal ? journal->size : 0) != journal_.bytes()) {
    return;
  }
  bool keysChanged = false;
  bool textsChanged = false;
  OVPackageStoreSnapshot& snapshot = model_->snapshot(&keysChanged, &textsChanged);
  OVError error;
  // Without them the next launch reads every record, as though there were none.
  if ((keysChanged && !writeTableLocked(keysFile_, snapshot.keys, &snapshot.table, &error)) ||
      (textsChanged &&
       !writeTableLocked(textsFile_, snapshot.texts, &snapshot.textTable, &error)) ||
      !ovu_writeFileAtomically(snapshotFile_, snapshot.content(*stamp), kOVPrivateFileMode,
                               &error)) {
    ovu_consoleLog("The package ledger's snapshot cannot be kept: " + ovu_errorText(error));
  }
}

bool OVPackageStore::writeTableLocked(const std::filesystem::path& file,
                                      const OVPackageStoreKeys& rows,
                                      OVPackageStoreSnapshot::Table* table, OVError* error) {
  // The snapshot written next, in the same folder, makes the rename durable with its own: a
  // table is trusted only beside a snapshot stamped for it, so one a crash took back to its
  // older self is only read again.
  if (!ovu_writeFileAtomically(file, rows.rows(), OVFolderFlush::WithNextWrite, kOVPrivateFileMode,
                               error)) {
    return false;
  }
  const std::optional<OVFileStatus> written = ovu_fileStatus(file, error);
  if (!written) return false;
  *table = {rows.size(), ovu_wideChecksum(rows.rows()), stampOf(written)};
  return true;
}

OVPackageInfoPtr OVPackageStore::record(const std::string& key) {
  std::lock_guard lock(mutex_);
  const Packages& records = recordsLocked();
  auto found = records.find(key);
  return found == records.end() ? nullptr : found->second;
}

const OVPackageStore::Packages& OVPackageStore::recordsLocked() {
  if (!model_->records()) loadLocked(false);
  return *model_->records();
}

OVPackageStore::Packages OVPackageStore::records() {
  std::lock_guard lock(mutex_);
  return recordsLocked();
}

std::vector<std::string> OVPackageStore::inProgress() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, pending] : model_->inProgress()) keys.push_back(key);
  return keys;
}

bool OVPackageStore::isInProgress(const std::string& key) {
  std::lock_guard lock(mutex_);
  return model_->pending(key) != nullptr;
}

std::optional<OVPackageStore::Times> OVPackageStore::times(const std::string& key) {
  std::lock_guard lock(mutex_);
  const OVPackageStoreModel::Pending* pending = model_->pending(key);
  if (!pending || (!pending->times.takenInHand && !pending->times.handedOver)) return std::nullopt;
  return pending->times;
}

std::string OVPackageStore::nameOf(const std::string& key) {
  std::lock_guard lock(mutex_);
  const OVPackageStoreModel::Pending* pending = model_->pending(key);
  if (pending && pending->name) return *pending->name;
  takeKeysLocked();
  if (!model_->codeOf(key)) return {};
  const Packages& records = recordsLocked();
  auto found = records.find(key);
  return found == records.end() ? std::string() : found->second->name();
}

size_t OVPackageStore::recordCount() {
  std::lock_guard lock(mutex_);
  return model_->recordCount();
}

std::optional<uint64_t> OVPackageStore::countIn(OVPackageState state) {
  std::lock_guard lock(mutex_);
  return model_->countIn(state);
}

std::string OVPackageStore::description() {
  std::lock_guard lock(mutex_);
  takeDescribedLocked();
  return model_->description();
}

std::vector<std::string> OVPackageStore::findings() {
  std::lock_guard lock(mutex_);
  return findings_;
}

std::optional<bool> OVPackageStore::fitsLocked(const OVPackageStoreCounts& counts,
                                               const OVPackageStoreModel::Tally& tally,
                                               const std::vector<OVPackageInfoPtr>& added,
                                               OVError* error) {
  OVPropertyListExtent extent = counts.count;
  // Only a count checked for the files as they are may refuse a package.
  if (!ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{}, error)) {
    if (!counts.countExact) return std::nullopt;
    return false;
  }
  if (const std::optional<uint64_t> size = model_->fileSize(counts, tally)) {
    extent.fileSize = *size;
    return ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{}, error);
  }
  // Only an archive says the file's size then.
  if (!model_->records()) return std::nullopt;
  Packages with = *model_->records();
  for (const OVPackageInfoPtr& record : added) with[record->bundleID()] = record;
  const std::optional<std::string> archive = Archive::archivedData(with, error, &extent);
  if (!archive) return false;
  return ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{}, error);
}

bool OVPackageStore::take(const std::vector<const OVPackageIdentity*>& packages, double time,
                          std::vector<TakeAnswer>* verdicts) {
  // Whether each package taken is a new record, by place: the keys are the packages' own.
  std::vector<bool> isNew;
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    takeKeysLocked();
    std::vector<OVPackageStoreChange> changes;
    changes.reserve(packages.size());
    for (bool retry = true; retry;) {
      retry = false;
      verdicts->assign(packages.size(), {});
      changes.clear();
      isNew.assign(packages.size(), false);
      OVPackageStoreModel::Tally tally = model_->tally();
      std::vector<OVPackageInfoPtr> added;
      for (size_t i = 0; i < packages.size() && !retry; ++i) {
        const OVPackageIdentity& package = *packages[i];
        const std::string& key = package.bundleID;
        const auto record =
            std::make_shared<OVPackageInfo>(key, package.version, package.name, package.hash);
        const std::string refused =
            " the package " + OVPackageInfo::printable(key) + " is not added (";
        auto refuseFull = [&](const OVError& error) {
          added.pop_back();
          (*verdicts)[i].why = TakeAnswer::Refusal::Full;
          (*verdicts)[i].refusal = "The package registry is full (" +
                                   std::to_string(tally.counts.records) + " packages):" + refused +
                                   ovu_errorText(error) + ")";
        };
        if (const std::optional<char> code = model_->codeOf(key)) {
          model_->restate(tally, key, *code, OVPackageState::InProgress);
        } else {
          OVError error;
          // A record the archive cannot hold would make every later write of the file fail; the
          // archive of it alone says why.
          if (!Archive::canHold(key, *record) && !Archive::archivedData({{key, record}}, &error)) {
            (*verdicts)[i].why = TakeAnswer::Refusal::UnkeepableText;
            (*verdicts)[i].refusal =
                "The package registry cannot keep a record:" + refused + ovu_errorText(error) + ")";
            continue;
          }
          added.push_back(record);
          if (model_->textsDue()) {
            // A record that does not fit even if all its texts were held is refused without
            // the text table; any other needs it to count what the record adds.
            if (fitsLocked(model_->leastGrown(tally, *record), tally, added, &error) == false) {
              refuseFull(error);
              continue;
            }
            takeTextsLocked();
            retry = true;
            break;
          }
          OVPackageStoreCounts grown = model_->grown(tally, *record);
          const std::optional<bool> fits = fitsLocked(grown, tally, added, &error);
          if (!fits) {
            // Only the records can say: they are read, and every package judged again.
            loadLocked(false);
            retry = true;
            break;
          }
          if (!*fits) {
            refuseFull(error);
            continue;
          }
          model_->add(tally, std::move(grown), *record);
          isNew[i] = true;
        }
        OVPackageStoreChange change;
        change.kind = Kind::Take;
        change.key = key;
        change.taken = time;
        change.version = package.version;
        change.name = package.name;
        change.hash = package.hash;
        changes.push_back(std::move(change));
        (*verdicts)[i].taken = true;
      }
    }
    if (!changes.empty() && !recordLocked(std::move(changes))) {
      for (TakeAnswer& verdict : *verdicts) {
        if (!verdict.taken) continue;
        verdict.taken = false;
        verdict.why = TakeAnswer::Refusal::Unrecorded;
        verdict.refusal = "its record cannot be written";
      }
      return false;
    }
    count = model_->recordCount();
  }
  for (size_t i = 0; i < packages.size(); ++i) {
    if (!(*verdicts)[i].taken) continue;
    OVLog::log(OVLogLevelDetail, "The package %@ is %@ the package registry (%@ packages)",
               packages[i]->bundleID, isNew[i] ? "added to" : "InProgress in", count);
  }
  return true;
}

bool OVPackageStore::handOver(const std::vector<std::string>& keys, double time) {
  std::lock_guard lock(mutex_);
  std::vector<OVPackageStoreChange> changes;
  for (const std::string& key : keys) {
    // Only a package in progress is with the runner or waits for it.
    if (!model_->pending(key)) continue;
    OVPackageStoreChange change;
    change.kind = Kind::HandOver;
    change.key = key;
    change.handed = time;
    changes.push_back(std::move(change));
  }
  return changes.empty() || recordLocked(std::move(changes));
}

bool OVPackageStore::setState(const std::vector<std::string>& keys, OVPackageState state) {
  std::vector<std::string> changed;
  {
    std::lock_guard lock(mutex_);
    takeKeysLocked();
    std::vector<OVPackageStoreChange> changes;
    for (const std::string& key : keys) {
      if (!model_->codeOf(key)) continue;
      OVPackageStoreChange change;
      change.kind = Kind::State;
      change.key = key;
      change.state = state;
      changes.push_back(std::move(change));
      changed.push_back(key);
    }
    if (!changes.empty() && !recordLocked(std::move(changes))) return false;
  }
  for (const std::string& key : changed) {
    OVLog::log(OVLogLevelDetail, "The package %@ is %@ in the package registry", key,
               OVPackageInfo::storedText(state));
  }
  return true;
}

bool OVPackageStore::recordLocked(std::vector<OVPackageStoreChange> changes) {
  OVError error;
  if (readOnly_) {
    ovu_setError(&error, kOVPOSIXErrorDomain, EROFS, "the package ledger is open to read only");
  } else if (journalUnread_) {
    ovu_setError(&error, kOVPOSIXErrorDomain, EIO, journal_.path().string() + " was not read");
  } else {
    std::string entry = OVPackageStoreJournal::entryOf(changes);
    // A journal begins with the format it is written in.
    if (journal_.bytes() == 0) entry.insert(0, OVPackageStoreJournal::entryOf({storeChange()}));
    if (journal_.bytes() + entry.size() > kJournalMostBytes && foldLocked(&error)) {
      entry = OVPackageStoreJournal::entryOf(changes);
    }
    if (journal_.bytes() + entry.size() > kJournalMostBytes) {
      ovu_setError(&error, kOVPOSIXErrorDomain, EFBIG, journal_.path().string() + " is full");
    } else if (journal_.append(entry, &error)) {
      // On disk now: the entry of a large command is not held through the fold below.
      std::string().swap(entry);
      for (const OVPackageStoreChange& change : changes) model_->apply(change);
      // Applied: a large command's changes are not held through the fold below either.
      std::vector<OVPackageStoreChange>().swap(changes);
      snapshotDue_ = true;
      // The file is written whole once the journal has grown as large, so that a change costs
      // the same however many records there are; until then the journal holds every change.
      const size_t grown = journal_.bytes() - std::min(journal_.bytes(), journalBytesAfterFold_);
      if ((foldDue_ || grown > std::max(kJournalLeastBytes, registryBytes_)) &&
          !foldLocked(&error)) {
        ovu_consoleLog("The package registry cannot be written whole (" + ovu_errorText(error) +
                       "); its changes stay in the journal");
      }
      return true;
    }
  }
  ovu_consoleLog("The package ledger cannot record a change: " + ovu_errorText(error));
  return false;
}
