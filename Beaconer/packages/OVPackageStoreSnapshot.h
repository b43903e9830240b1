#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
  // The records of each state's code, counted from the records or the key table and kept in the
  // snapshot; not known from an earlier version's snapshot until its key table is taken.
  std::map<char, uint64_t> states;
  bool statesKnown = true;
};

// What the package store knows of its records without reading them (OVPackageStore.h states
// when it is trusted): the counts as the bounds count them, the packages in progress with their
// hand-off times, the records a description lists, a checksum of every bundle identifier with its
// record's state, and which texts the records hold.
struct OVPackageStoreSnapshot {
  // A text no version writes: its length, and so what the bounds count for it, is not kept.
  static constexpr char kOther = ovu_spellingOf(OVPackageState::Invalid).code;
  // The row of a text of the records' other fields that no key is. The text table holds one for
  // each, so that a new record's texts are known to be in the archive or not; a key table an
  // earlier version wrote holds them among its keys.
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
  // The texts the store names itself (namedTexts()) that are among the records' texts but their
  // states: a change of state, and the frame of the archive, are counted without the text table.
  std::set<std::string, std::less<>> named;
  // A table's own file as this snapshot was written beside it: its rows, the wide checksum of its
  // content and its stamp.
  struct Table {
    uint64_t rows = 0;
    uint64_t checksum = 0;
    std::string stamp;
  };
  // The key table: the bundle identifiers' checksums with their states' codes, as its file holds
  // them, and the codes changed and the checksums added since that file was written, which stand
  // over its rows.
  Table table;
  OVPackageStoreKeys keys;
  OVPackageStoreKeys overrides;
  // The text table: the checksums of the records' other texts that are neither keys nor named,
  // as its file holds them, and those added since that file was written.
  Table textTable;
  OVPackageStoreKeys texts;
  OVPackageStoreKeys addedTexts;

  // The texts a change of state or the archive's frame may need counted: the states' spellings
  // and the frame's texts (ovu_archivedFrameTexts()).
  static const std::vector<std::string_view>& namedTexts();

  // The snapshot of `records`, whose texts other than their states are `texts`, and of the
  // hand-off times of those in progress; its key and text tables only `withTables`.
  static OVPackageStoreSnapshot of(const OVPackageRegistryArchive::Packages& records,
                                   const std::unordered_set<std::string_view>& texts,
                                   const std::map<std::string, OVPackageTimes>& times,
                                   bool withTables);
  // The content of the file, stamped for the files it describes and checksummed whole. The
  // tables' rows are not in it: they are their own files.
  std::string content(std::string_view stamp) const;
  // The snapshot kept as `content`, when it is whole, of this version (or an earlier one still
  // trusted) and stamped `stamp`; its keys and texts are still to be taken from their files.
  static std::optional<OVPackageStoreSnapshot> fromContent(std::string_view content,
                                                           std::string_view stamp);
  // Reads `describedLines` into `described`; false when they are not lines this version writes.
  [[nodiscard]] bool takeDescribed();
  // Takes `content`, the key table's file, when it is the one `table` describes and with the
  // overrides stands for every record; the records of each state are counted from it.
  [[nodiscard]] bool takeTable(std::string content);
  // Takes `content`, the text table's file, when it is the one `textTable` describes.
  [[nodiscard]] bool takeTexts(std::string content);
  // Makes `changes` overrides; once the overrides outgrow a sixteenth of the table (and
  // kLeastOverrides), makes them the table's rows instead. True when the table changed: its file
  // is then to be written again and `table` to describe it.
  bool change(const std::unordered_map<uint64_t, char>& changes);
  // Adds the checksums of `added` texts, as change() does for keys; the text table takes them
  // only when `textsTaken` (its rows were read in this launch).
  bool addTexts(const std::unordered_set<uint64_t>& added, bool textsTaken);
  static constexpr size_t kLeastOverrides = 1024;

  // The code kept for the key `checksum` (kText for a text that is no key, in a key table an
  // earlier version wrote), or nothing.
  std::optional<char> codeOf(uint64_t checksum) const;
  // Whether the text table holds `checksum`.
  bool holdsText(uint64_t checksum) const;
};
