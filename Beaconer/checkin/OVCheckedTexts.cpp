/*
 * Builds entries that end in their own checksum, and finds them again by scanning raw bytes and
 * recomputing each checksum.
 */
#include "Beaconer/checkin/OVCheckedTexts.h"

#include "foundation/base/OVChecksum.h"

namespace {

bool inField(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ' ' || c == ',';
}

}  // namespace

std::string ovu_checkedText(std::string_view start, std::string_view fields) {
  std::string entry(start);
  entry += fields;
  return entry + ' ' + ovu_checksumText(ovu_checksum(entry));
}

OVCheckedTexts ovu_checkedTextsIn(std::string_view bytes, std::string_view start) {
  OVCheckedTexts found;
  // `start` must not be empty: its first character drives the search.
  for (size_t at = bytes.find(start[0]); at != std::string_view::npos;) {
    size_t end = at + 1;
    while (end < bytes.size() && inField(bytes[end])) ++end;
    const std::string_view candidate = bytes.substr(at, end - at);
    if (candidate.starts_with(start)) {
      // With start "p ", the candidate "p 1a,2 <checksum>" splits at index 6 and yields "1a,2".
      const size_t checksumAt = candidate.rfind(' ');
      if (checksumAt >= start.size() &&
          candidate.substr(checksumAt + 1) ==
              ovu_checksumText(ovu_checksum(candidate.substr(0, checksumAt)))) {
        found.fields.emplace_back(candidate.substr(start.size(), checksumAt - start.size()));
      } else {
        ++found.damaged;
      }
    }
    // Resumes at `end` itself, since the byte that stopped the scan may begin the next entry.
    at = bytes.find(start[0], end);
  }
  return found;
}
