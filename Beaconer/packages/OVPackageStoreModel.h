#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "Beaconer/packages/OVPackageStoreJournal.h"
#include "Beaconer/packages/OVPackageStoreSnapshot.h"

// What a launch knows of the packages, whether it trusted the snapshot or read every record: the
// counts as the bounds count them, with the archive's distinct texts so that the registry file's
// size is worked out without archiving, the packages in progress with their names and hand-off
// times, the records a description lists, each key's state and which texts the records hold, and
// the records themselves once read. Which texts the records hold is exact once they are read;
// until then the key table's checksums answer, as they do for keys. Every
// transition is applied here, by one rule, so that both ways of opening answer alike; the store
// keeps the files.
class OVPackageStoreModel {
 public:
  using Packages = OVPackageRegistryArchive::Packages;
  using Pending = OVPackageStoreSnapshot::Pending;

  // From a snapshot checked for the files as they are.
  explicit OVPackageStoreModel(OVPackageStoreSnapshot snapshot);
  // From every record, with the hand-off times of those in progress.
  OVPackageStoreModel(Packages records, const std::map<std::string, OVPackageTimes>& times);
  OVPackageStoreModel(const OVPackageStoreModel&) = delete;
  OVPackageStoreModel& operator=(const OVPackageStoreModel&) = delete;

  // Reads the records a description lists, which a snapshot keeps as lines until they are
  // needed: description(), and apply() of a take or a state, need them read. False when they are
  // not lines this version writes.
  [[nodiscard]] bool takeDescribed() { return known_.takeDescribed(); }
  // Whether the key table the snapshot describes is still to be taken: codeOf(), and apply() of
  // a take or a state, need it taken, or the records read.
  bool keysDue() const { return !records_ && !keysTaken_; }
  const OVPackageStoreSnapshot::Table& keyTable() const { return known_.table; }
  // Takes `content`, the key table's file, when it is the table the snapshot describes and with
  // its overrides stands for every record; taken before any change is applied.
  [[nodiscard]] bool takeKeys(std::string content);
  // Whether the text table the snapshot describes is still to be taken: grown() of a new record
  // needs it taken, or the records read. A change of state, and leastGrown(), do not.
  bool textsDue() const { return !records_ && !textsTaken_ && known_.counts.texts.has_value(); }
  const OVPackageStoreSnapshot::Table& textTable() const { return known_.textTable; }
  // Takes `content`, the text table's file, when it is the table the snapshot describes.
  [[nodiscard]] bool takeTexts(std::string content);

  // The code of the state kept for `key`, or nothing without a record. Exact once the records
  // are read; until then the snapshot's checksums answer, which may also name another key: a
  // code then means "probably known".
  std::optional<char> codeOf(const std::string& key) const;
  // The package's entry when it is "InProgress".
  const Pending* pending(const std::string& key) const;
  const std::map<std::string, Pending>& inProgress() const { return known_.inProgress; }
  // The records in `state`, when the snapshot, the key table or the records tell.
  std::optional<uint64_t> countIn(OVPackageState state) const;
  uint64_t recordCount() const { return known_.counts.records; }
  std::string description() const;
  // What the records stand for as the bounds count them; not exact while `countExact` is false.
  const OVPackageStoreCounts& counts() const { return known_.counts; }
  // Every record, or null while they are not read.
  const Packages* records() const { return records_ ? &*records_ : nullptr; }

  // What a take judges its packages by, one after the other: the counts with the records it took
  // so far, and the texts those brought.
  struct Tally {
    OVPackageStoreCounts counts;
    std::unordered_set<std::string_view> added;
    // The archive frame's own texts (ovu_archivedFrameTexts()) that the records hold too.
    std::vector<std::string_view> frameTexts;
  };
  Tally tally() const;
  // `tally`'s counts with a new record of `package`'s texts.
  OVPackageStoreCounts grown(const Tally& tally, const OVPackageInfo& package) const;
  // As grown(), but counting as held every text of `package` only the text table could tell:
  // the least the record can add, known while the text table is due. Whatever it does not fit
  // does not fit grown either.
  OVPackageStoreCounts leastGrown(const Tally& tally, const OVPackageInfo& package) const;
  // Adds that record to `tally`, whose counts become `grown`; `package` outlives the tally.
  void add(Tally& tally, OVPackageStoreCounts grown, const OVPackageInfo& package) const;
  // Counts in `tally` `key`'s record, known as `code`, taking `state`.
  void restate(Tally& tally, const std::string& key, char code, OVPackageState state) const;
  // The size of the registry file an archive of the records of `counts` (with `tally`'s texts)
  // has, worked out from the counts alone; nothing when they cannot say it: a text no version
  // writes is among the states, or a snapshot of an earlier version left the texts uncounted.
  std::optional<uint64_t> fileSize(const OVPackageStoreCounts& counts, const Tally& tally) const;

  // Applies one transition of the journal (OVPackageLedger.h states each).
  void apply(const OVPackageStoreChange& change);

  // The snapshot of what is known, to be written; `keysChanged` and `textsChanged` say whether
  // its key table and its text table are to be written again too.
  OVPackageStoreSnapshot& snapshot(bool* keysChanged, bool* textsChanged);

 private:
  using Texts = std::unordered_set<std::string_view>;

  void restate(const std::string& key, char code, OVPackageState state);
  // The text of the state kept for `key`, known as `code`: the record's once read, else the
  // code's; nothing for a text the key table does not keep.
  std::optional<std::string> stateTextOf(const std::string& key, char code) const;
  // Whether `text` is one of the archive's texts for `counts` (and `added`); `assumeHeld`
  // answers yes for a text only the text table could tell about while it is not taken.
  bool hasText(std::string_view text, const OVPackageStoreCounts& counts, const Texts* added,
               bool assumeHeld = false) const;
  // `fresh`, when given, gets the texts of the record's fields but its state that the archive
  // did not hold.
  OVPackageStoreCounts grown(const OVPackageStoreCounts& counts, const OVPackageInfo& package,
                             const Texts* added, bool assumeHeld = false,
                             std::vector<std::string_view>* fresh = nullptr) const;
  void restate(OVPackageStoreCounts& counts, const std::string& key, char code,
               OVPackageState state, const Texts* added) const;
  // Keeps the texts of `record`, a new one, as the archive's; `fresh` are those it did not hold.
  void keepTexts(const OVPackageInfoPtr& record, const std::vector<std::string_view>& fresh);

  OVPackageStoreSnapshot known_;
  // A model opened from a snapshot reads its key table only once a key is looked up: a launch
  // that needs the counts and the description alone never reads it.
  bool keysTaken_ = false;
  // Likewise its text table, only once a new record's texts are counted.
  bool textsTaken_ = false;
  std::optional<Packages> records_;
  // Once the records are read: their texts but their states, as they hold them.
  Texts texts_;
  // The keys' codes changed, and the checksums of the texts added that are neither keys nor
  // named, since the snapshot was trusted, while the records are not read.
  std::unordered_map<uint64_t, char> changedKeys_;
  std::unordered_set<uint64_t> addedTexts_;
};
