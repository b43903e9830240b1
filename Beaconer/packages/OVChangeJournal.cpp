#include "Beaconer/packages/OVChangeJournal.h"

#include "foundation/storage/OVPropertyList.h"

OVChangeJournal::OVChangeJournal(std::string_view version, bool readsUnversioned)
    : version_(version), readsUnversioned_(readsUnversioned) {}

std::vector<std::string_view> OVChangeJournal::fieldsOf(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t space = text.find(' ', start);
    fields.push_back(text.substr(start, space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

std::optional<std::string_view> OVChangeJournal::changeIn(std::string_view line, size_t place,
                                                          std::string* damage) const {
  const std::vector<std::string_view> fields = fieldsOf(line);
  const bool versioned = fields[0].size() > 1 && fields[0][0] == 'v';
  if (versioned && fields[0] != version_) {
    *damage = "a line of another format (" + std::string(fields[0]) + ")";
    return std::nullopt;
  }
  *damage = "a line that does not check out";
  if (!versioned && !readsUnversioned_) return std::nullopt;
  const size_t checksumAt = line.rfind(' ');
  uint64_t expected = 0;
  if (checksumAt == std::string_view::npos || line.size() - checksumAt - 1 != 16 ||
      !parseWhole(line.substr(checksumAt + 1), expected, 16) ||
      expected != ovu_checksum(line.substr(0, checksumAt))) {
    return std::nullopt;
  }
  if (!versioned) return line.substr(0, checksumAt);
  size_t written = 0;
  if (fields.size() < 4 || !parseWhole(fields[1], written)) return std::nullopt;
  if (written != place) {
    *damage = "line " + std::to_string(place) + " says it is line " + std::to_string(written);
    return std::nullopt;
  }
  const size_t changeAt = fields[0].size() + fields[1].size() + 2;
  return line.substr(changeAt, checksumAt - changeAt);
}

OVChangeJournal::Reading OVChangeJournal::read(std::string_view bytes, const LineReader& apply) {
  Reading reading;
  std::string_view rest = bytes;
  for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const size_t offset = bytes.size() - rest.size();
    std::string damage;
    const std::optional<std::string_view> change =
        changeIn(rest.substr(0, end), lines_ + 1, &damage);
    if (!change || !apply(*change, offset, &damage)) {
      OVError error;
      ovu_setError(&error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnreadable,
                   damage + ", " + std::to_string(offset) + " bytes into it");
      reading.damage = std::move(error);
      return reading;
    }
    checksum_ = ovu_checksum(rest.substr(0, end + 1), checksum_);
    bytes_ += end + 1;
    ++lines_;
    rest.remove_prefix(end + 1);
  }
  // Only an addition a kill or a full disk cut short ends without its end of line.
  reading.cutShort = !rest.empty();
  return reading;
}
