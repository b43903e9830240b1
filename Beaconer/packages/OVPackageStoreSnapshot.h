#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "Beaconer/packages/OVPackageStoreKeys.h"
#include "foundation/storage/OVPlistBounds.h"

// What the records stand for as the registry's bounds count them, and what the size of their
// archive is worked out from.
struct OVPackageStoreCounts {
  uint64_t records = 0;
  // The values and the text bytes; not exact while `countExact` is false.
  OVPropertyListExtent count;
  // False once a change was counted without knowing what it replaced: no refusal is judged
  // from the count then.
  bool countExact = true;
  // The distinct texts of the records' cells and the bytes they take in the archive; nothing
  // when they are not known (a snapshot of an earlier version was trusted).
  struct Texts {
    uint64_t count = 0;
    uint64_t bytes = 0;
  };
  std::optional<Texts> texts;
  // The records of each state's code; counted from the records or the key table, never kept.
  std::map<char, uint64_t> states;
};

// What the package store knows of its records without reading them (OVPackageStore.h states
// when it is trusted): the counts as the bounds count them, the packages in progress with their
// hand-off times, the records a description lists and a checksum of every bundle identifier
// with its record's state.
struct OVPackageStoreSnapshot {
  // A text no version writes: its length, and so what the bounds count for it, is not kept.
  static constexpr char kOther = ovu_spellingOf(OVPackageState::Invalid).code;
  // The row of a text of the records' other fields that no key is: the key table holds one for
  // each, so that a new record's texts are known to be in the archive or not.
  static constexpr char kText = '-';

  struct Pending {
    // Nothing when the record was not read (a known package taken without reading).
    std::optional<std::string> name;
    OVPackageTimes times;
  };

  OVPackageStoreCounts counts;
  std::map<std::string, Pending> inProgress;
  // Copies of the first records, as many as a description lists.
  OVPackageRegistryArchive::Packages described;
  // Their lines as the snapshot's content holds them, until takeDescribed() reads them into
  // `described`: a launch that neither describes the registry nor changes a record never does.
  std::optional<std::string> describedLines;
  // The key table's own file as this snapshot was written beside it: its rows, the wide checksum
  // of its content and its stamp.
  struct Table {
    uint64_t rows = 0;
    uint64_t checksum = 0;
    std::string stamp;
  };
  Table table;
  // The bundle identifiers' checksums with their states' codes, as the key table's file holds
  // them.
  OVPackageStoreKeys keys;
  // The codes changed and the checksums added since that file was written; they stand over its
  // rows.
  OVPackageStoreKeys overrides;

  // The snapshot of `records`, whose texts other than their states are `texts`, and of the
  // hand-off times of those in progress; its key table only `withKeys`.
  static OVPackageStoreSnapshot of(const OVPackageRegistryArchive::Packages& records,
                                   const std::unordered_set<std::string_view>& texts,
                                   const std::map<std::string, OVPackageTimes>& times,
                                   bool withKeys);
  // The content of the file, stamped for the files it describes and checksummed whole. The key
  // table's rows are not in it: they are `table`'s file.
  std::string content(std::string_view stamp) const;
  // The snapshot kept as `content`, when it is whole, of this version and stamped `stamp`; its
  // keys are still to be taken from the key table's file.
  static std::optional<OVPackageStoreSnapshot> fromContent(std::string_view content,
                                                           std::string_view stamp);
  // Reads `describedLines` into `described`; false when they are not lines this version writes.
  [[nodiscard]] bool takeDescribed();
  // Takes `content`, the key table's file, when it is the one `table` describes and with the
  // overrides stands for every record; the records of each state are counted from it.
  [[nodiscard]] bool takeTable(std::string content);
  // Makes `changes` overrides; once the overrides outgrow a sixteenth of the table (and
  // kLeastOverrides), makes them the table's rows instead. True when the table changed: its file
  // is then to be written again and `table` to describe it.
  bool change(const std::unordered_map<uint64_t, char>& changes);
  static constexpr size_t kLeastOverrides = 1024;

  // The code kept for `checksum` (kText for a text that is no key), or nothing.
  std::optional<char> codeOf(uint64_t checksum) const;
};
