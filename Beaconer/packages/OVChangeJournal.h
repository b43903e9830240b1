#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/storage/OVStoredRecord.h"

// The changes made to a record since it was last written whole, kept beside it as lines added
// one at a time and flushed to disk, so that a change costs the same however large the record
// is. Its owner writes the record whole again once the journal has grown about as large, and
// then removes the journal.
//
// A line is "<version> <place> <change> <checksum>": <place> counts the journal's lines from 1,
// so that a line repeated or moved does not check out, and the checksum (FNV-1a 64, sixteen
// hexadecimal digits) covers everything before it. Only a last line without its end of line is
// a change a kill or a full disk cut short; any other line that does not check out is damage,
// which the owner handles (it alone knows what a lost change may have touched). This class keeps
// the lines that check out counted (bytes, checksum, lines), so that a record written whole can
// say how much of the journal it holds.
class OVChangeJournal {
 public:
  // `version` is the first field of every line this journal writes ("v2"). With
  // `readsUnversioned`, a line that starts with anything but a version was written before lines
  // carried one, and is read without a place.
  OVChangeJournal(const OVStoredFile& entry, const OVSettings& settings, std::string_view version,
                  bool readsUnversioned = false);

  const OVStoredRecord& file() const { return file_; }
  const std::filesystem::path& path() const { return file_.path(); }

  // The space-separated fields of `text`.
  static std::vector<std::string_view> fieldsOf(std::string_view text);
  // Whether the whole of `text` is one number (in `base...`, as std::from_chars takes it).
  template <typename Number, typename... Base>
  static bool parseWhole(std::string_view text, Number& number, Base... base) {
    const auto [end, failure] =
        std::from_chars(text.data(), text.data() + text.size(), number, base...);
    return failure == std::errc() && end == text.data() + text.size();
  }

  // Called for each line that checks out, in order, with its change and where the line starts in
  // the journal; false, with *damage saying why, when the change itself cannot be read.
  using LineReader =
      std::function<bool(std::string_view change, size_t offset, std::string* damage)>;
  struct Reading {
    // The first line that does not check out, as an error whose description says why and where.
    std::optional<OVError> damage;
    // The journal ends in a part of a line; no line added after it could be read.
    bool cutShort = false;
  };
  // Checks the lines of `bytes`, the journal's content, in order, counting those that check out,
  // and stops at the first that does not.
  Reading read(std::string_view bytes, const LineReader& apply);

  // The line that adds `change` at the journal's next place.
  std::string lineFor(std::string_view change) const;
  // Adds `line` (from lineFor()) to the file, on disk before it returns. Refused past
  // `mostBytes`. A failure may leave a part of it at the end: cutShort() then says so.
  [[nodiscard]] bool append(std::string_view line, size_t mostBytes, OVError* error = nullptr);
  // Removes the file (none there is as good) and starts counting anew.
  [[nodiscard]] bool remove(OVError* error = nullptr);
  // Forgets what was counted, as after a removal or once the file was set aside.
  void restart();

  size_t bytes() const { return bytes_; }
  uint64_t checksum() const { return checksum_; }
  size_t lines() const { return lines_; }
  bool cutShort() const { return cutShort_; }
  void setCutShort() { cutShort_ = true; }

 private:
  // The change of the line at `place`, or nothing with *damage saying why.
  std::optional<std::string_view> changeIn(std::string_view line, size_t place,
                                           std::string* damage) const;

  const OVStoredRecord file_;
  const std::string version_;
  const bool readsUnversioned_;
  size_t bytes_ = 0;
  uint64_t checksum_ = kOVChecksumStart;
  size_t lines_ = 0;
  bool cutShort_ = false;
};
