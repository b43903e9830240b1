#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVError.h"

// Reads the journals older versions kept beside a record: the changes made since the record was
// last written whole, one line each.
//
// A line is "<version> <place> <change> <checksum>": <place> counts the journal's lines from 1,
// so that a line repeated or moved does not check out, and the checksum (FNV-1a 64, sixteen
// hexadecimal digits) covers everything before it. Only a last line without its end of line is
// a change a kill or a full disk cut short; any other line that does not check out is damage,
// which the caller handles (it alone knows what a lost change may have touched). The lines that
// check out are counted (bytes, checksum), so that a record can say how much of the journal it
// holds.
class OVChangeJournal {
 public:
  // `version` is the first field of every versioned line ("v2"). With `readsUnversioned`, a line
  // that starts with anything but a version was written before lines carried one, and is read
  // without a place.
  explicit OVChangeJournal(std::string_view version, bool readsUnversioned = false);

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

  size_t bytes() const { return bytes_; }
  uint64_t checksum() const { return checksum_; }
  size_t lines() const { return lines_; }

 private:
  // The change of the line at `place`, or nothing with *damage saying why.
  std::optional<std::string_view> changeIn(std::string_view line, size_t place,
                                           std::string* damage) const;

  const std::string version_;
  const bool readsUnversioned_;
  size_t bytes_ = 0;
  uint64_t checksum_ = kOVChecksumStart;
  size_t lines_ = 0;
};
