#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/packages/OVPackageInfo.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "Beaconer/packages/OVPackageStoreJournal.h"
#include "Beaconer/packages/OVPackageStoreMigration.h"
#include "Beaconer/packages/OVPackageStoreModel.h"
#include "Beaconer/packages/OVPackageStoreSnapshot.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVStoredRecord.h"

// The package ledger's storage: the registry file, the journal of transitions and the snapshot
// beside them. Their format, their write order and when each is trusted are stated once, in
// OVPackageLedger.h; only the ledger uses this class.
//
// One store per launch; one lock guards every operation. What the launch knows is its model
// (OVPackageStoreModel), opened from the snapshot or from every record; the store keeps the files.
// Each transition is one addition to the journal, on disk before it returns, and changes nothing
// in memory when it does not land.
class OVPackageStore {
 public:
  using Packages = OVPackageRegistryArchive::Packages;
  using Times = OVPackageTimes;

  // `readOnly`: the files are read as they are and never written, moved or set aside, even where
  // a read finds damage, a cut line or an older layout; every transition fails.
  explicit OVPackageStore(const OVSharedSettings& settings, bool readOnly = false);
  OVPackageStore(const OVPackageStore&) = delete;
  OVPackageStore& operator=(const OVPackageStore&) = delete;
  // Leaves the snapshot of what the launch changed beside the files.
  ~OVPackageStore();

  // Reads what the launch knows: the snapshot when it is trusted, or else every record, moving
  // an older home to the journal (not when open to read only). Called once, before any other
  // method; the lookups then write nothing.
  void open();

  // Lookups that read every record (once a launch).
  OVPackageInfoPtr record(const std::string& key);
  Packages records();
  // Lookups the snapshot answers when it is trusted.
  std::vector<std::string> inProgress();
  bool isInProgress(const std::string& key);
  std::optional<Times> times(const std::string& key);
  // The record's name, or empty without a record.
  std::string nameOf(const std::string& key);
  size_t recordCount();
  // The records in `state`, or nothing when only the key table or the records could say.
  std::optional<uint64_t> countIn(OVPackageState state);
  std::string description();
  // What the reads so far found wrong with the files or left unread, one sentence each.
  std::vector<std::string> findings();

  // A package of a take: refused with a reason, or taken.
  struct TakeAnswer {
    enum class Refusal {
      None,
      // A text the registry's archive cannot hold.
      UnkeepableText,
      // The registry would pass its bounds.
      Full,
      // The take could not be written.
      Unrecorded,
    };
    bool taken = false;
    Refusal why = Refusal::None;
    // The refusal in words, for the console.
    std::string refusal;
  };
  // Takes each of `packages` (distinct bundle identifiers): "InProgress", taken in hand at
  // `time`, a new record made of its texts, a known one keeping its own; or refused (the
  // registry full, or texts no archive holds). One addition for all of them. False when it did
  // not land: then nothing is taken, and `verdicts` says so.
  // The packages are the caller's, pointed at: a command may name thousands.
  [[nodiscard]] bool take(const std::vector<const OVPackageIdentity*>& packages, double time,
                          std::vector<TakeAnswer>* verdicts);
  // The packages were handed to the runner (or their wait starts) at `time`.
  [[nodiscard]] bool handOver(const std::vector<std::string>& keys, double time);
  // The records of `keys` that exist take `state`; the others are left out.
  [[nodiscard]] bool setState(const std::vector<std::string>& keys, OVPackageState state);

 private:
  bool openFromSnapshotLocked();
  // Before the first key is looked up in a launch opened from the snapshot: the key table's file,
  // read and checked whole, or, when it is not the table the snapshot describes, every record.
  void takeKeysLocked();
  // Before a new record's texts are counted: the text table's file, when it is the one the
  // snapshot describes (its stamp, rows and checksum), or else every record.
  void takeTextsLocked();
  // Before the records a description lists are first needed: the snapshot's lines of them, or,
  // when they do not read, every record.
  void takeDescribedLocked();
  // Reads every record: the registry file, then the journal's changes (or an older home's files,
  // which are then moved to this layout). `opening`: the read opens the store, and writes the
  // snapshot at once rather than at the end of the launch.
  void loadLocked(bool opening);
  const Packages& recordsLocked();
  // Applies the journal; with `knownToTheFile`, changes of a record the file holds are left out
  // but for hand-off times (the file is newer than what they changed).
  void readJournalLocked(bool plistDamaged, const std::set<std::string>& knownToTheFile = {});
  // An older version ran after this one: what it recorded beside the file (its journal, its
  // hand-off record) is read over the records, the file written whole and its files removed.
  void readOlderSinceLocked();
  void migrateLocked(const OVPackageStoreMigration::Older& older, bool plistDamaged);
  // The registry file written whole, and the journal started anew with the hand-off times.
  bool foldLocked(OVError* error);
  // A journal's first entry: its format, and the hand-off times of the packages in progress.
  std::string startEntryLocked() const;
  std::optional<std::string> stampLocked() const;
  void writeSnapshotLocked();
  // Writes `rows`, a table of the snapshot, to `file` and describes that file in `table`.
  bool writeTableLocked(const std::filesystem::path& file, const OVPackageStoreKeys& rows,
                        OVPackageStoreSnapshot::Table* table, OVError* error);
  // Adds `changes` to the journal and applies them; false, changing nothing, when it failed.
  bool recordLocked(std::vector<OVPackageStoreChange> changes);
  // Whether the records of `counts` (`tally`'s with a new one, the last of `added`) stay within
  // the general bounds, worked out from the counts; nothing when only the records can say.
  std::optional<bool> fitsLocked(const OVPackageStoreCounts& counts,
                                 const OVPackageStoreModel::Tally& tally,
                                 const std::vector<OVPackageInfoPtr>& added, OVError* error);

  const OVSharedSettings settings_;
  const bool readOnly_;
  const OVStoredRecord registry_;
  OVPackageStoreJournal journal_;
  const std::filesystem::path snapshotFile_;
  const std::filesystem::path keysFile_;
  const std::filesystem::path textsFile_;
  std::mutex mutex_;
  std::optional<OVPackageStoreModel> model_;
  size_t registryBytes_ = 0;
  // The journal's size when a fold or a move last wrote it: what it holds of the packages in
  // progress then is not growth, so a fold is due only once the changes since match the file.
  size_t journalBytesAfterFold_ = 0;
  // The registry file is there but could not be read: it is never replaced in this launch.
  bool registryUnread_ = false;
  // The journal could not be read (or is of another version): nothing is added to it.
  bool journalUnread_ = false;
  bool snapshotDue_ = false;
  // The read found damage, or a last line cut short, which a fold leaves behind.
  bool foldDue_ = false;
  std::vector<std::string> findings_;
};
