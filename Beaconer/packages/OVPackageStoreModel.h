#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "Beaconer/packages/OVPackageStoreJournal.h"
#include "Beaconer/packages/OVPackageStoreSnapshot.h"

// What a launch knows of the packages, whether it trusted the snapshot or read every record: the
// counts as the bounds count them, the packages in progress with their names and hand-off times,
// the records a description lists, each key's state, and the records themselves once read. Every
// transition is applied here, by one rule, so that both ways of opening answer alike; the store
// keeps the files.
class OVPackageStoreModel {
 public:
  using Packages = OVPackageRegistryArchive::Packages;
  using Pending = OVPackageStoreSnapshot::Pending;

  // From a snapshot checked for the files as they are.
  explicit OVPackageStoreModel(OVPackageStoreSnapshot snapshot);
  // From every record, with the hand-off times of those in progress.
  OVPackageStoreModel(Packages records, const std::map<std::string, OVPackageStoreTimes>& times,
                      const OVPropertyListExtent& lastArchive);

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

  // The code of the state kept for `key`, or nothing without a record. Exact once the records
  // are read; until then the snapshot's checksums answer, which may also name another key: a
  // code then means "probably known".
  std::optional<char> codeOf(const std::string& key) const;
  // The package's entry when it is "InProgress".
  const Pending* pending(const std::string& key) const;
  const std::map<std::string, Pending>& inProgress() const { return known_.inProgress; }
  uint64_t recordCount() const { return known_.records; }
  std::string description() const;
  // What the records stand for as the bounds count them; not exact while `countExact()` is false.
  const OVPropertyListExtent& count() const { return known_.count; }
  bool countExact() const { return known_.countExact; }
  // The size and count of the registry file's last archive.
  const OVPropertyListExtent& lastArchive() const { return known_.lastArchive; }
  void setLastArchive(const OVPropertyListExtent& archive) { known_.lastArchive = archive; }
  // Every record, or null while they are not read.
  const Packages* records() const { return records_ ? &*records_ : nullptr; }

  // `count` with a new record of `package`'s texts added to the `records` there are.
  static OVPropertyListExtent grown(const OVPropertyListExtent& count, uint64_t records,
                                    const OVPackageInfo& package);
  // The text of the state kept for `key`, known as `code`: the record's once read, else the
  // code's; nothing for a text the key table does not keep.
  std::optional<std::string> stateTextOf(const std::string& key, char code) const;

  // Applies one transition of the journal (OVPackageLedger.h states each).
  void apply(const OVPackageStoreChange& change);

  // The snapshot of what is known, to be written; `keysChanged` says whether its key table is to
  // be written again too.
  OVPackageStoreSnapshot& snapshot(bool* keysChanged);

 private:
  void restate(const std::string& key, char code, OVPackageState state);

  OVPackageStoreSnapshot known_;
  // A model opened from a snapshot reads its key table only once a key is looked up: a launch
  // that needs the counts and the description alone never reads it.
  bool keysTaken_ = false;
  std::optional<Packages> records_;
  // The keys' codes changed since the snapshot was trusted, while the records are not read.
  std::unordered_map<uint64_t, char> changedKeys_;
};
