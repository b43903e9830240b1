/*
 * Turns a set of package records into a compact text form and back, and answers from sorted key
 * checksums whether a key is absent. An index comes from of() or, when its closing checksum, stamp
 * and layout all hold, from fromContent(); content() writes what fromContent() reads, so the two
 * must change together. The checksum lines form one string of equal-length lines, which
 * surelyLacks() and add() search by halving. Both count on packages_ matching the number of those
 * lines.
 */
#include "Beaconer/packages/OVPackageRegistryIndex.h"

#include <algorithm>
#include <vector>

#include "Beaconer/packages/OVChangeJournal.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVHex.h"

namespace {

// Sixteen hexadecimal digits and the end of line.
constexpr size_t kKeyLineSize = 17;

bool parseNumber(std::string_view text, uint64_t& number) {
  return OVChangeJournal::parseWhole(text, number);
}

}  // namespace

// Every offset into keyLines_ is a multiple of kKeyLineSize, so each line made here must be
// exactly that long, line break included.
std::string OVPackageRegistryIndex::keyLine(std::string_view key) {
  return ovu_checksumText(ovu_checksum(key)) + "\n";
}

OVPackageRegistryIndex OVPackageRegistryIndex::of(const Packages& packages,
                                                  const OVPropertyListExtent& count,
                                                  const OVPropertyListExtent& lastArchive) {
  OVPackageRegistryIndex index;
  index.packages_ = packages.size();
  index.count_ = count;
  index.lastArchive_ = lastArchive;
  std::vector<std::string> lines;
  lines.reserve(packages.size());
  for (const auto& [key, package] : packages) {
    // The map is walked in key order, so the copies kept are those of the lowest keys, while every
    // key still gets a checksum line.
    if (index.described_.size() < kDescribedRecords) {
      // A copy: the registry's records change state after the index is made.
      index.described_[key] =
          std::make_shared<OVPackageInfo>(package->bundleID(), package->version(), package->name(),
                                          package->ovphash(), package->state());
    }
    lines.push_back(keyLine(key));
  }
  // Ordered by checksum text, not by key. Two keys with the same checksum keep a line each, so the
  // line count stays equal to packages_.
  std::sort(lines.begin(), lines.end());
  index.keyLines_.reserve(lines.size() * kKeyLineSize);
  for (const std::string& line : lines) index.keyLines_ += line;
  return index;
}

// Record texts go out in hexadecimal, so a space or line break inside a name cannot split a field
// or a line.
std::string OVPackageRegistryIndex::content(std::string_view stamp) const {
  std::string text =
      std::string(stamp) + " " + std::to_string(packages_) + " " + std::to_string(count_.values) +
      " " + std::to_string(count_.expandedBytes) + " " + std::to_string(lastArchive_.fileSize) +
      " " + std::to_string(lastArchive_.values) + " " + std::to_string(lastArchive_.expandedBytes) +
      " " + std::to_string(described_.size()) + "\n";
  for (const auto& [key, package] : described_) {
    text += ovu_hexString(key) + " " + ovu_hexString(package->bundleID()) + " " +
            ovu_hexString(package->version()) + " " + ovu_hexString(package->name()) + " " +
            ovu_hexString(package->ovphash()) + " " + ovu_hexString(package->state()) + "\n";
  }
  text += keyLines_;
  return text + ovu_checksumText(ovu_checksum(text)) + "\n";
}

std::optional<OVPackageRegistryIndex> OVPackageRegistryIndex::fromContent(std::string_view content,
                                                                          std::string_view stamp) {
  // The checksum of everything before it, on a line of its own.
  if (content.size() < kKeyLineSize || content.back() != '\n') return std::nullopt;
  const std::string_view body = content.substr(0, content.size() - kKeyLineSize);
  if (ovu_checksumText(ovu_checksum(body)) + "\n" != content.substr(body.size())) {
    return std::nullopt;
  }
  const size_t firstEnd = body.find('\n');
  if (firstEnd == std::string_view::npos) return std::nullopt;
  const std::string_view first = body.substr(0, firstEnd);
  // The stamp has spaces of its own: the index's numbers are the last seven fields.
  std::vector<std::string_view> fields = OVChangeJournal::fieldsOf(first);
  constexpr size_t kNumbers = 7;
  if (fields.size() <= kNumbers) return std::nullopt;
  // Offset of the first number within the line; the stamp ends one character earlier, before the
  // space. With "5 1 3 ..." and seven numbers starting at "3", the offset is 4 and the stamp is
  // the first 3 characters, "5 1". Zero is turned away before the subtraction can wrap.
  const size_t stampEnd =
      static_cast<size_t>(fields[fields.size() - kNumbers].data() - first.data());
  if (stampEnd == 0 || first.substr(0, stampEnd - 1) != stamp) return std::nullopt;
  uint64_t numbers[kNumbers] = {};
  for (size_t i = 0; i < kNumbers; ++i) {
    if (!parseNumber(fields[fields.size() - kNumbers + i], numbers[i])) return std::nullopt;
  }
  OVPackageRegistryIndex index;
  index.packages_ = numbers[0];
  // The content carries no file size for the count, so it reads back as 0.
  index.count_ = {0, numbers[1], numbers[2]};
  index.lastArchive_ = {numbers[3], numbers[4], numbers[5]};
  const uint64_t described = numbers[6];
  if (described > kDescribedRecords || described > index.packages_) return std::nullopt;
  size_t at = firstEnd + 1;
  for (uint64_t i = 0; i < described; ++i) {
    const size_t end = body.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> texts =
        OVChangeJournal::fieldsOf(body.substr(at, end - at));
    if (texts.size() != 6) return std::nullopt;
    std::vector<std::string> decoded;
    for (std::string_view text : texts) {
      std::optional<std::string> bytes = ovu_bytesFromHex(text);
      if (!bytes) return std::nullopt;
      decoded.push_back(std::move(*bytes));
    }
    index.described_[decoded[0]] =
        std::make_shared<OVPackageInfo>(decoded[1], decoded[2], decoded[3], decoded[4], decoded[5]);
    at = end + 1;
  }
  index.keyLines_ = std::string(body.substr(at));
  // The searches take their offsets from packages_: three records need exactly 51 bytes here.
  if (index.keyLines_.size() != index.packages_ * kKeyLineSize) return std::nullopt;
  return index;
}

// With 5 records the first line compared is number 2, at offset 34. An empty index skips the loop
// and answers true.
bool OVPackageRegistryIndex::surelyLacks(std::string_view key) const {
  const std::string wanted = keyLine(key);
  size_t low = 0;
  size_t high = packages_;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int order = keyLines_.compare(middle * kKeyLineSize, kKeyLineSize, wanted);
    if (order == 0) return false;
    (order < 0 ? low = middle + 1 : high = middle);
  }
  return true;
}

// Call it only after surelyLacks() said true for the key: the record count rises unconditionally.
// lastArchive_ stays as it was.
void OVPackageRegistryIndex::add(const std::string& key, const OVPackageInfoPtr& package,
                                 const OVPropertyListExtent& count) {
  ++packages_;
  count_ = count;
  // A full list takes the key only if it sorts before the last one listed; it then holds 101 for a
  // moment and drops its highest key.
  if (described_.size() < kDescribedRecords || key < described_.rbegin()->first) {
    described_[key] =
        std::make_shared<OVPackageInfo>(package->bundleID(), package->version(), package->name(),
                                        package->ovphash(), package->state());
    if (described_.size() > kDescribedRecords) described_.erase(std::prev(described_.end()));
  }
  const std::string line = keyLine(key);
  size_t low = 0;
  // packages_ already counts the new record, whose line is not in yet, so the search covers one
  // fewer.
  size_t high = packages_ - 1;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    (keyLines_.compare(middle * kKeyLineSize, kKeyLineSize, line) < 0 ? low = middle + 1
                                                                      : high = middle);
  }
  // low is now the first line not below the new one, so inserting there keeps the order.
  keyLines_.insert(low * kKeyLineSize, line);
}
