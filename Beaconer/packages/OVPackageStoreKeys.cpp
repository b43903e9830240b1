/*
 * Keeps checksums, each with a one-character code, as one string of fixed-width rows sorted by
 * checksum. Lookups search that string by halves without parsing it, and a change builds a new
 * table by merging sorted changes into the old rows. All of it rests on the rows being in
 * ascending order, with each checksum there once.
 */
#include "Beaconer/packages/OVPackageStoreKeys.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

constexpr size_t kDigits = 16;

// The checksum's digits as a row holds them: fixed width and lower case, so that rows in the
// order of their text are in the order of their checksums.
std::string_view digitsOf(uint64_t checksum, char (&digits)[kDigits]) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = kDigits; i-- > 0; checksum >>= 4) digits[i] = kHex[checksum & 0x0f];
  return {digits, kDigits};
}

void appendRow(std::string& rows, uint64_t checksum, char code) {
  char digits[kDigits];
  rows += digitsOf(checksum, digits);
  rows += code;
  rows += '\n';
}

}  // namespace

OVPackageStoreKeys OVPackageStoreKeys::of(std::vector<std::pair<uint64_t, char>> keys) {
  std::sort(keys.begin(), keys.end());
  OVPackageStoreKeys table;
  table.rows_.reserve(keys.size() * kRowLength);
  for (const auto& [checksum, code] : keys) appendRow(table.rows_, checksum, code);
  return table;
}

std::optional<OVPackageStoreKeys> OVPackageStoreKeys::fromRows(std::string rows, size_t count) {
  // The division comes first so that a huge `count` is refused before the multiplication could
  // overflow. Only the length and the newlines are checked here; the caller must supply rows
  // already in order.
  if (count > rows.size() / kRowLength || rows.size() != count * kRowLength) return std::nullopt;
  for (size_t end = kRowLength - 1; end < rows.size(); end += kRowLength) {
    if (rows[end] != '\n') return std::nullopt;
  }
  OVPackageStoreKeys table;
  table.rows_ = std::move(rows);
  return table;
}

size_t OVPackageStoreKeys::lowerBound(std::string_view digits, size_t from) const {
  size_t low = from;
  size_t high = size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (std::memcmp(rows_.data() + middle * kRowLength, digits.data(), kDigits) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

std::optional<char> OVPackageStoreKeys::codeOf(uint64_t checksum) const {
  char buffer[kDigits];
  const std::string_view digits = digitsOf(checksum, buffer);
  const size_t place = lowerBound(digits, 0);
  // The search gives the first row not below the checksum, which may be past the end or belong to
  // a larger one.
  if (place == size() || rows_.compare(place * kRowLength, kDigits, digits) != 0) {
    return std::nullopt;
  }
  return rows_[place * kRowLength + kDigits];
}

OVPackageStoreKeys OVPackageStoreKeys::with(
    const std::unordered_map<uint64_t, char>& changes) const {
  std::vector<std::pair<uint64_t, char>> sorted(changes.begin(), changes.end());
  std::sort(sorted.begin(), sorted.end());
  return withSorted(sorted);
}

OVPackageStoreKeys OVPackageStoreKeys::with(const OVPackageStoreKeys& changes) const {
  return withSorted(changes.entries());
}

// Counts as if the overrides were merged in, without building that table. Overriding a row of code
// 'a' with 'b' takes one from 'a' and adds one to 'b'; a count may end at zero and stay in the
// map.
std::map<char, uint64_t> OVPackageStoreKeys::codeCountsWith(
    const OVPackageStoreKeys& overrides) const {
  std::map<char, uint64_t> counts;
  for (size_t at = kDigits; at < rows_.size(); at += kRowLength) ++counts[rows_[at]];
  for (const auto& [checksum, code] : overrides.entries()) {
    if (const std::optional<char> replaced = codeOf(checksum)) --counts[*replaced];
    ++counts[code];
  }
  return counts;
}

std::vector<std::pair<uint64_t, char>> OVPackageStoreKeys::entries() const {
  std::vector<std::pair<uint64_t, char>> entries;
  entries.reserve(size());
  for (size_t at = 0; at < rows_.size(); at += kRowLength) {
    uint64_t checksum = 0;
    std::from_chars(rows_.data() + at, rows_.data() + at + kDigits, checksum, 16);
    entries.emplace_back(checksum, rows_[at + kDigits]);
  }
  return entries;
}

// `sorted` must ascend without duplicates, because each search starts where the last copy ended.
// With rows 1, 3, 5 and changes 3, 4: row 1 is copied, the old 3 skipped, the new 3 and 4 added,
// and the tail brings 5.
OVPackageStoreKeys OVPackageStoreKeys::withSorted(
    const std::vector<std::pair<uint64_t, char>>& sorted) const {
  OVPackageStoreKeys table;
  table.rows_.reserve(rows_.size() + sorted.size() * kRowLength);
  size_t copied = 0;
  for (const auto& [checksum, code] : sorted) {
    char buffer[kDigits];
    const std::string_view digits = digitsOf(checksum, buffer);
    const size_t place = lowerBound(digits, copied);
    table.rows_.append(rows_, copied * kRowLength, (place - copied) * kRowLength);
    copied = place;
    // A row the change replaces is left out.
    if (place < size() && rows_.compare(place * kRowLength, kDigits, digits) == 0) ++copied;
    appendRow(table.rows_, checksum, code);
  }
  // When no row is left, the position equals the string's length, which append accepts and adds
  // nothing.
  table.rows_.append(rows_, copied * kRowLength);
  return table;
}
