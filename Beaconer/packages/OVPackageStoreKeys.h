#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The bundle identifiers' checksums, each with its record's state's code, in the order of the
// checksums. Kept as the key table's file holds them, one row each (sixteen lower-case
// hexadecimal digits, the code, the line's end), and looked up by halving the rows, so that a
// launch beside a large registry never turns the whole table into numbers.
class OVPackageStoreKeys {
 public:
  static constexpr size_t kRowLength = 18;

  // The table of `keys`, each a checksum and its code, in any order.
  static OVPackageStoreKeys of(std::vector<std::pair<uint64_t, char>> keys);
  // The table kept as `rows`, when they are `count` whole rows.
  static std::optional<OVPackageStoreKeys> fromRows(std::string rows, size_t count);

  size_t size() const { return rows_.size() / kRowLength; }
  // The code kept for `checksum`, or nothing.
  std::optional<char> codeOf(uint64_t checksum) const;
  // This table with `changes` made: a checksum it holds takes the code given, another is added.
  OVPackageStoreKeys with(const std::unordered_map<uint64_t, char>& changes) const;
  OVPackageStoreKeys with(const OVPackageStoreKeys& changes) const;
  // How many rows hold each code, with `overrides` standing over this table's rows.
  std::map<char, uint64_t> codeCountsWith(const OVPackageStoreKeys& overrides) const;
  const std::string& rows() const { return rows_; }

 private:
  // `sorted` in the order of the checksums, each at most once.
  OVPackageStoreKeys withSorted(const std::vector<std::pair<uint64_t, char>>& sorted) const;
  std::vector<std::pair<uint64_t, char>> entries() const;
  // The first row at or after `from` whose checksum is not below `digits`.
  size_t lowerBound(std::string_view digits, size_t from) const;

  std::string rows_;
};
