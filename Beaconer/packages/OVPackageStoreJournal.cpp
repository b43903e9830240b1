/*
 * Turns package changes into lines of text and back, and keeps the file those lines are added to.
 * Writing goes from changeText to appendEntry, which adds a checksum and puts the line down twice;
 * reading splits the bytes at newlines and hands each piece to changeOf, which checks checksum,
 * kind and fields. Both directions share one field order, so a kind altered in changeText must be
 * altered in changeOf too. Appending relies on the size and cut-short flag kept from the last read
 * or write.
 */
#include "Beaconer/packages/OVPackageStoreJournal.h"

#include <charconv>
#include <system_error>

#include "Beaconer/packages/OVChangeJournal.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVHex.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

constexpr size_t kChecksumDigits = 16;
// The longest state's spelling, and what a line holds beside its texts: its kind's name, two
// times (each at most 24 characters), the checksum, the separators and the line's end.
constexpr size_t kMostStateBytes = 16;
constexpr size_t kMostLineFrameBytes = 8 + 2 * 24 + kChecksumDigits + 8;

bool parseText(std::string_view text, std::string& into) {
  std::optional<std::string> bytes = ovu_bytesFromHex(text);
  if (!bytes) return false;
  into = std::move(*bytes);
  return true;
}

using Kind = OVPackageStoreChange::Kind;

// The word that starts a change's line.
std::string_view nameOf(Kind kind) {
  switch (kind) {
    case Kind::Store:
      return "store";
    case Kind::Take:
      return "take";
    case Kind::HandOver:
      return "hand";
    case Kind::State:
      return "state";
    case Kind::Times:
      return "times";
  }
  return {};
}

// Every kind the switch above names, in turn, until one past the last, which has no name.
std::optional<Kind> kindNamed(std::string_view name) {
  // Counts up from zero, so the enumerators must stay contiguous and each needs its name in
  // nameOf: a gap would end the search early and make the later kinds unreadable.
  for (int value = 0; !nameOf(static_cast<Kind>(value)).empty(); ++value) {
    if (nameOf(static_cast<Kind>(value)) == name) return static_cast<Kind>(value);
  }
  return std::nullopt;
}

// Texts go in as hexadecimal because a space separates fields and a newline ends the line; neither
// can then come from a text itself. A state change for the key "ab" starts with "state 6162 ".
std::string changeText(const OVPackageStoreChange& change) {
  const std::string name(nameOf(change.kind));
  switch (change.kind) {
    case Kind::Store:
      return name + ' ' + std::to_string(change.storeVersion);
    case Kind::Take:
      return name + ' ' + ovu_hexString(change.key) + ' ' +
             OVPackageStoreJournal::timeText(change.taken) + ' ' + ovu_hexString(change.version) +
             ' ' + ovu_hexString(change.name) + ' ' + ovu_hexString(change.hash);
    case Kind::HandOver:
      return name + ' ' + ovu_hexString(change.key) + ' ' +
             OVPackageStoreJournal::timeText(change.handed);
    case Kind::State:
      return name + ' ' + ovu_hexString(change.key) + ' ' +
             ovu_hexString(OVPackageInfo::storedText(change.state));
    case Kind::Times:
      return name + ' ' + ovu_hexString(change.key) + ' ' +
             OVPackageStoreJournal::timeText(change.taken) + ' ' +
             OVPackageStoreJournal::timeText(change.handed);
  }
  return {};
}

bool parseState(std::string_view text, OVPackageState& state) {
  std::string spelled;
  if (!parseText(text, spelled)) return false;
  const std::optional<OVPackageState> read = ovu_stateSpelled(spelled);
  if (!read) return false;
  state = *read;
  return true;
}

// The change of a line without its end, or nothing when it does not check out.
std::optional<OVPackageStoreChange> changeOf(std::string_view line) {
  const size_t checksumAt = line.rfind(' ');
  if (checksumAt == std::string_view::npos || line.size() - checksumAt - 1 != kChecksumDigits) {
    return std::nullopt;
  }
  uint64_t expected = 0;
  const std::string_view digits = line.substr(checksumAt + 1);
  const auto [end, failure] =
      std::from_chars(digits.data(), digits.data() + digits.size(), expected, 16);
  // from_chars stops without failing at the first character that is no digit, so the end is
  // compared as well. The sum covers the text before the separating space, the same span
  // appendEntry sums.
  if (failure != std::errc() || end != digits.data() + digits.size() ||
      expected != ovu_checksum(line.substr(0, checksumAt))) {
    return std::nullopt;
  }
  const std::vector<std::string_view> fields =
      OVChangeJournal::fieldsOf(line.substr(0, checksumAt));
  const std::optional<Kind> kind = kindNamed(fields[0]);
  if (!kind) return std::nullopt;
  OVPackageStoreChange change;
  change.kind = *kind;
  bool read = false;
  switch (*kind) {
    case Kind::Store: {
      const std::string_view version = fields.size() == 2 ? fields[1] : std::string_view();
      const auto [at, bad] =
          std::from_chars(version.data(), version.data() + version.size(), change.storeVersion);
      read = fields.size() == 2 && bad == std::errc() && at == version.data() + version.size();
      break;
    }
    // The field count comes first, so the indexes after it stay in range. parseTime accepts "-" as
    // no time, hence the extra test of `taken`; only a Times line may leave its times out.
    case Kind::Take:
      read = fields.size() == 6 && parseText(fields[1], change.key) &&
             OVPackageStoreJournal::parseTime(fields[2], change.taken) && change.taken &&
             parseText(fields[3], change.version) && parseText(fields[4], change.name) &&
             parseText(fields[5], change.hash);
      break;
    case Kind::HandOver:
      read = fields.size() == 3 && parseText(fields[1], change.key) &&
             OVPackageStoreJournal::parseTime(fields[2], change.handed) && change.handed;
      break;
    case Kind::State:
      read = fields.size() == 3 && parseText(fields[1], change.key) &&
             parseState(fields[2], change.state);
      break;
    case Kind::Times:
      read = fields.size() == 4 && parseText(fields[1], change.key) &&
             OVPackageStoreJournal::parseTime(fields[2], change.taken) &&
             OVPackageStoreJournal::parseTime(fields[3], change.handed);
      break;
  }
  if (!read) return std::nullopt;
  return change;
}

}  // namespace

std::string OVPackageStoreJournal::timeText(const std::optional<double>& time) {
  if (!time) return "-";
  char buffer[64];
  // Without a given precision, to_chars writes the shortest digits that read back as the same
  // double, so a time is unchanged by being written and read.
  const auto [end, failure] = std::to_chars(buffer, buffer + sizeof buffer, *time);
  return failure == std::errc() ? std::string(buffer, end) : "-";
}

bool OVPackageStoreJournal::parseTime(std::string_view text, std::optional<double>& time) {
  if (text == "-") {
    time.reset();
    return true;
  }
  double value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size()) return false;
  time = value;
  return true;
}

std::optional<OVPlistDate> OVPackageStoreJournal::dateOf(const std::optional<double>& time) {
  if (!time) return std::nullopt;
  return OVPlistDate(std::chrono::duration<double>(*time));
}

std::optional<double> OVPackageStoreJournal::secondsOf(const std::optional<OVPlistDate>& date) {
  if (!date) return std::nullopt;
  return date->time_since_epoch().count();
}

// An upper bound, not the real size. A state change with a 10-byte key gives 2 * (2 * (10 + 16) +
// 80) = 264 bytes: the outer 2 is for the copy, the inner one for two hexadecimal digits a byte.
size_t OVPackageStoreJournal::mostEntryBytes(const OVPackageStoreChange& change) {
  // A line is its name, its texts in hexadecimal, at most two times, a checksum and five
  // separators.
  return 2 * (2 * (change.key.size() + change.version.size() + change.name.size() +
                   change.hash.size() + kMostStateBytes) +
              kMostLineFrameBytes);
}

void OVPackageStoreJournal::appendEntry(std::string& entry, const OVPackageStoreChange& change) {
  std::string line = changeText(change);
  line += ' ';
  // The separating space is already in the line but left out of the sum, since changeOf sums only
  // what stands before the last space.
  line += ovu_checksumText(ovu_checksum(std::string_view(line).substr(0, line.size() - 1)));
  line += '\n';
  entry += line;
  entry += line;
}

std::string OVPackageStoreJournal::entryOf(const std::vector<OVPackageStoreChange>& changes) {
  // Sized once, so that the entry of a command's packages is not doubled as it grows.
  size_t most = 0;
  for (const OVPackageStoreChange& change : changes) most += mostEntryBytes(change);
  std::string entry;
  entry.reserve(most);
  for (const OVPackageStoreChange& change : changes) appendEntry(entry, change);
  return entry;
}

OVPackageStoreJournal::Reading OVPackageStoreJournal::read(
    std::string_view bytes, const std::function<void(const OVPackageStoreChange&)>& apply) {
  Reading reading;
  // Tells whether the line checked out, not whether it was applied: a Store line of another
  // version counts as good, but sets otherVersion, which ends the loop and stops later calls of
  // `apply`. The Store line has to come first for nothing of such a journal to be applied.
  auto applyLine = [&](std::string_view line) {
    const std::optional<OVPackageStoreChange> change = changeOf(line);
    if (!change) return false;
    if (change->kind == OVPackageStoreChange::Kind::Store && change->storeVersion != kVersion) {
      reading.otherVersion = change->storeVersion;
    }
    if (!reading.otherVersion) apply(*change);
    return true;
  };
  std::string_view rest = bytes;
  for (size_t end = rest.find('\n'); end != std::string_view::npos && !reading.otherVersion;
       end = rest.find('\n')) {
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (applyLine(line)) continue;
    // A damaged end of line joins a line to its copy: the first may still check out whole.
    bool split = false;
    // Each space is tried as the one before a checksum, and the text up to sixteen digits further
    // must check out by itself. With two 30-byte lines joined, the space at 13 gives lineEnd 30;
    // byte 30 is the spoilt newline, and the second line starts at 31.
    for (size_t at = line.find(' '); at != std::string_view::npos && !split;
         at = line.find(' ', at + 1)) {
      const size_t lineEnd = at + 1 + kChecksumDigits;
      if (lineEnd < line.size() && changeOf(line.substr(0, lineEnd))) {
        split = applyLine(line.substr(0, lineEnd));
        if (!applyLine(line.substr(lineEnd + 1))) ++reading.damagedLines;
      }
    }
    if (!split) ++reading.damagedLines;
  }
  // Bytes after the last newline are not applied, even if they would check out. After another
  // version the loop stopped early, so what is left says nothing about a cut.
  reading.cutShort = !rest.empty() && !reading.otherVersion;
  return reading;
}

bool OVPackageStoreJournal::append(std::string_view entry, OVError* error) {
  // A line a failed addition cut short stays a line of its own, never glued to the next.
  std::string ended;
  if (cutShort_) ended = "\n" + std::string(entry);
  const std::string_view text = cutShort_ ? std::string_view(ended) : entry;
  if (!ovu_appendToFileDurably(file_, text, kOVPrivateFileMode, error)) {
    // Part of the entry may have landed, so the file is cut back to the size noted before. If that
    // fails too, the flag makes the next addition start with a newline. An earlier cut stays
    // flagged, as its bytes lie within bytes_.
    std::error_code ignored;
    std::filesystem::resize_file(file_, bytes_, ignored);
    cutShort_ = cutShort_ || ignored;
    return false;
  }
  bytes_ += text.size();
  cutShort_ = false;
  return true;
}

bool OVPackageStoreJournal::replace(std::string_view content, OVError* error) {
  if (!ovu_writeFileAtomically(file_, content, kOVPrivateFileMode, error)) return false;
  // Reached only after a successful write: a failed one leaves the size and flag as they were.
  bytes_ = content.size();
  cutShort_ = false;
  return true;
}
