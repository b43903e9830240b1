#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Beaconer/packages/OVPackageInfo.h"
#include "foundation/base/OVError.h"

// One change a line of the package store's journal (OVPackageStore.h states the format). Texts
// are the server's and go into the line in hexadecimal; times are seconds since 1970.
struct OVPackageStoreChange {
  enum class Kind {
    // The journal's first change: the store's format version.
    Store,
    // Taken from a command: the record (a known one keeps its texts) is "InProgress", taken in
    // hand at `taken`, not handed over.
    Take,
    // Handed to the runner at `handed`, or, for a package without times, its wait starts then.
    HandOver,
    // The record's state becomes `state`.
    State,
    // The hand-off times a journal started anew carries over.
    Times,
  };
  Kind kind = Kind::Store;
  std::string key;
  std::string version;
  std::string name;
  std::string hash;
  OVPackageState state = OVPackageState::Invalid;
  std::optional<double> taken;
  std::optional<double> handed;
  unsigned storeVersion = 0;

  bool operator==(const OVPackageStoreChange&) const = default;
};

// The lines of the journal and the file that holds them.
class OVPackageStoreJournal {
 public:
  // The format this version writes and reads.
  static constexpr unsigned kVersion = 1;

  explicit OVPackageStoreJournal(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const { return file_; }

  // A time as the store's files write it: seconds since 1970, or "-" for none; and read back.
  static std::string timeText(const std::optional<double>& time);
  [[nodiscard]] static bool parseTime(std::string_view text, std::optional<double>& time);
  // The same time as a date, and back.
  static std::optional<OVPlistDate> dateOf(const std::optional<double>& time);
  static std::optional<double> secondsOf(const std::optional<OVPlistDate>& date);

  // The lines of `changes`, each written twice so that no one damaged byte loses a change.
  static std::string entryOf(const std::vector<OVPackageStoreChange>& changes);
  // The entry of `changes` is theirs one after the other: the most bytes one change's takes,
  // and its lines put at the end of `entry`.
  static size_t mostEntryBytes(const OVPackageStoreChange& change);
  static void appendEntry(std::string& entry, const OVPackageStoreChange& change);

  struct Reading {
    // Lines that do not check out (each copy counts).
    size_t damagedLines = 0;
    // The journal ends in a part of a line: an addition a kill or a full disk cut short.
    bool cutShort = false;
    // A version this one cannot read: nothing of the journal was applied.
    std::optional<unsigned> otherVersion;
  };
  // Hands each change of `bytes` that checks out to `apply`, in order. A line and its copy both
  // reach `apply`: every change is idempotent.
  static Reading read(std::string_view bytes,
                      const std::function<void(const OVPackageStoreChange&)>& apply);

  // What the file holds, as last read, replaced or added to.
  void noteContent(size_t bytes, bool cutShort) {
    bytes_ = bytes;
    cutShort_ = cutShort;
  }
  size_t bytes() const { return bytes_; }

  // Adds `entry` at the end of the file, on disk before it returns. A failure leaves the file
  // as it was, cut back to its earlier size where a part of `entry` reached it.
  [[nodiscard]] bool append(std::string_view entry, OVError* error);
  // Replaces the file by `content`, atomically.
  [[nodiscard]] bool replace(std::string_view content, OVError* error);

 private:
  const std::filesystem::path file_;
  size_t bytes_ = 0;
  bool cutShort_ = false;
};
