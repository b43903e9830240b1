#include "Beaconer/packages/OVPackageRegistryArchive.h"

#include <algorithm>
#include <vector>

#include "foundation/storage/OVArchivedRecords.h"
#include "foundation/storage/OVPlistTextCheck.h"

namespace OVPackageRegistryArchive {

namespace {

// 21 bits of values, then 19 bits of text bytes in units of 64, each rounded down and capped,
// so that neither is ever more than the archive holds. All zero, as every other writer leaves
// them, is no count.
constexpr size_t kTrailerSize = 32;
constexpr size_t kCountBytes = 5;
constexpr uint64_t kValuesCap = (uint64_t{1} << 21) - 1;
constexpr uint64_t kByteUnits = (uint64_t{1} << 19) - 1;
constexpr unsigned kByteUnitShift = 6;

void keepCountIn(std::string& archive, const OVPropertyListExtent& extent) {
  if (archive.size() < 8 + kTrailerSize) return;
  const uint64_t count = std::min(extent.values, kValuesCap) << 19 |
                         std::min(extent.expandedBytes >> kByteUnitShift, kByteUnits);
  const size_t at = archive.size() - kTrailerSize;
  for (size_t i = 0; i < kCountBytes; ++i) {
    archive[at + i] = static_cast<char>(count >> (8 * (kCountBytes - 1 - i)));
  }
}

}  // namespace

uint64_t countedBytesOf(std::string_view text) {
  // The registry's texts are checked UTF-8.
  return ovu_archivedTextBytes(text);
}

uint64_t countedBytesOf(std::string_view key, const OVPackageInfo& package) {
  return countedBytesOf(key) + countedBytesOf(package.bundleID()) +
         countedBytesOf(package.version()) + countedBytesOf(package.name()) +
         countedBytesOf(package.ovphash()) + countedBytesOf(package.storedState());
}

namespace {

// The values and counted bytes of an archive of no records: its classes, keys and empty lists.
constexpr uint64_t kEmptyArchiveValues = 45;
constexpr uint64_t kEmptyArchiveBytes = 285;

// What an archive of `count` short records holds beside their texts.
OVPropertyListExtent structureOfShortRecords(size_t count) {
  Packages packages;
  uint64_t texts = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string key(1, static_cast<char>('a' + i));
    packages[key] = std::make_shared<OVPackageInfo>(key, key, key, key, key);
    texts += countedBytesOf(key, *packages[key]);
  }
  OVPropertyListExtent extent;
  (void)archivedData(packages, nullptr, &extent);
  extent.expandedBytes -= texts;
  return extent;
}

}  // namespace

OVPropertyListExtent structureOf(size_t records) {
  // An empty archive, which every launch beside an empty registry counts, is known (its tests hold
  // it against the writer's); archives of one and two short records give the rest, measured when
  // first needed.
  if (records == 0) return {0, kEmptyArchiveValues, kEmptyArchiveBytes};
  struct PerRecord {
    OVPropertyListExtent first;
    OVPropertyListExtent each;
  };
  static const PerRecord kPerRecord = [] {
    const OVPropertyListExtent one = structureOfShortRecords(1);
    const OVPropertyListExtent two = structureOfShortRecords(2);
    return PerRecord{one, {0, two.values - one.values, two.expandedBytes - one.expandedBytes}};
  }();
  const uint64_t more = records - 1;
  return {0, kPerRecord.first.values + more * kPerRecord.each.values,
          kPerRecord.first.expandedBytes + more * kPerRecord.each.expandedBytes};
}

OVPropertyListExtent countOf(const Packages& packages) {
  OVPropertyListExtent count = structureOf(packages.size());
  for (const auto& [key, package] : packages) count.expandedBytes += countedBytesOf(key, *package);
  return count;
}

std::optional<std::string> archivedData(const Packages& packages, OVError* error,
                                        OVPropertyListExtent* extent) {
  // States change under the records' own locks: each is copied once, for the cells to refer to.
  std::vector<std::string> states;
  states.reserve(packages.size());
  for (const auto& [bundleID, package] : packages) states.push_back(package->storedState());
  OVArchivedRecordCells cells;
  cells.reserve(packages.size() * 6);
  size_t index = 0;
  for (const auto& [bundleID, package] : packages) {
    cells.insert(cells.end(), {bundleID, package->bundleID(), package->version(), states[index++],
                               package->name(), package->ovphash()});
  }
  OVPropertyListExtent written;
  std::optional<std::string> archive =
      ovu_archivedRecordsData(OVPackageInfo::archivedForm(), cells, error, &written);
  if (!archive) return std::nullopt;
  keepCountIn(*archive, written);
  if (extent) *extent = written;
  return archive;
}

bool canHold(std::string_view key, const OVPackageInfo& package) {
  for (const std::string_view text :
       {key, std::string_view(package.bundleID()), std::string_view(package.version()),
        std::string_view(package.name()), std::string_view(package.ovphash())}) {
    if (!ovu_isPropertyListText(text)) return false;
  }
  return ovu_isPropertyListText(package.storedState());
}

std::optional<Packages> packagesFromArchive(std::string_view bytes, OVError* error) {
  Packages packages;
  const bool read = ovu_readArchivedRecords(
      bytes, kReadBounds, OVPackageInfo::archivedForm(),
      [&](std::string_view bundleID, const std::vector<std::string_view>& fields) {
        packages[std::string(bundleID)] = std::make_shared<OVPackageInfo>(
            std::string(fields[0]), std::string(fields[1]), std::string(fields[3]),
            std::string(fields[4]), std::string(fields[2]));
      },
      error);
  if (!read) return std::nullopt;
  return packages;
}

}  // namespace OVPackageRegistryArchive
