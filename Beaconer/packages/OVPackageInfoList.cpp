#include "Beaconer/packages/OVPackageInfoList.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "foundation/base/OVHex.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

// A hundred records of long names; a larger file is not one the registry wrote.
constexpr size_t kMaxDescriptionFileSize = 4 * 1024 * 1024;
// Identifiers in hexadecimal; a larger file is read no further and the registry read instead.
constexpr size_t kMaxInProgressFileSize = 16 * 1024 * 1024;
// A registry file this large may already pass the general bounds. Before an add reads its
// records, it is walked once to see; a smaller one is read at once, and its new archive judged.
constexpr size_t kNearlyFullFileSize = kOVMaxPropertyListFileSize / 4;

// The identity of the registry file a description was made from. Every save replaces the file
// by rename, so a save gives another inode; a change in place changes the time or the size.
std::string stampOf(const OVFileStatus& status) {
  return std::to_string(status.size) + " " + std::to_string(status.device) + " " +
         std::to_string(status.inode) + " " + std::to_string(status.modifiedNanoseconds);
}

// The registry's archive keeps what it stands for as its writer counts it (at least what the
// bounds walk and its reader count: ovu_archivedRecordsData) in five bytes of its trailer that the
// binary property-list format leaves unused and every reader skips: 21 bits of values, then 19 bits
// of text bytes in units of 64, each rounded down and capped, so that both are never more than the
// archive holds. All zero, as every other writer leaves them, is no count.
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

uint64_t bigEndianAt(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The count keepCountIn() left in `archive`, with its size; nothing when there is none, or one
// that cannot be this archive's (fewer values than the objects its trailer says it has).
std::optional<OVPropertyListExtent> keptCountOf(std::string_view archive) {
  if (archive.size() < 8 + kTrailerSize || archive.substr(0, 8) != "bplist00") return std::nullopt;
  const size_t at = archive.size() - kTrailerSize;
  const uint64_t count = bigEndianAt(archive, at, kCountBytes);
  const uint64_t values = count >> 19;
  if (values == 0 || values < bigEndianAt(archive, at + 8, 8)) return std::nullopt;
  return OVPropertyListExtent{archive.size(), values, (count & kByteUnits) << kByteUnitShift};
}

// The bytes the bounds count for `text`: its UTF-8 bytes when it is ASCII, else two bytes a
// UTF-16 unit, as the binary format holds it. The registry's texts are checked UTF-8.
uint64_t countedBytesOf(std::string_view text) {
  uint64_t units = 0;
  bool ascii = true;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    ascii = ascii && length == 1;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return ascii ? text.size() : 2 * units;
}

uint64_t countedBytesOf(const OVPackageInfoList::Packages& packages) {
  uint64_t bytes = 0;
  for (const auto& [bundleID, package] : packages) {
    bytes += countedBytesOf(bundleID) + countedBytesOf(package->bundleID()) +
             countedBytesOf(package->version()) + countedBytesOf(package->name()) +
             countedBytesOf(package->ovphash()) + countedBytesOf(package->state());
  }
  return bytes;
}

// What the writer counts for `packages` (ovu_archivedRecordsData), worked out from the records
// alone: every record of the form adds the same values and the same bytes beside its texts', so
// archives of one and two short records give the rest.
OVPropertyListExtent countOf(const OVPackageInfoList::Packages& packages) {
  struct PerRecord {
    OVPropertyListExtent empty;
    OVPropertyListExtent first;
    OVPropertyListExtent each;
  };
  static const PerRecord kPerRecord = [] {
    auto structureOf = [](size_t count) {
      OVPackageInfoList::Packages records;
      for (size_t i = 0; i < count; ++i) {
        const std::string key(1, static_cast<char>('a' + i));
        records[key] = std::make_shared<OVPackageInfo>(key, key, key, key, key);
      }
      OVPropertyListExtent extent;
      (void)OVPackageInfoList::archivedData(records, nullptr, &extent);
      extent.expandedBytes -= countedBytesOf(records);
      return extent;
    };
    const OVPropertyListExtent one = structureOf(1);
    const OVPropertyListExtent two = structureOf(2);
    return PerRecord{
        structureOf(0), one, {0, two.values - one.values, two.expandedBytes - one.expandedBytes}};
  }();
  if (packages.empty()) return kPerRecord.empty;
  const uint64_t more = packages.size() - 1;
  return {0, kPerRecord.first.values + more * kPerRecord.each.values,
          kPerRecord.first.expandedBytes + more * kPerRecord.each.expandedBytes +
              countedBytesOf(packages)};
}

// Whether a count keepCountIn() kept is that of `counted`, rounded and capped as it keeps it.
bool sameCount(const OVPropertyListExtent& kept, const OVPropertyListExtent& counted) {
  return kept.values == std::min(counted.values, kValuesCap) &&
         kept.expandedBytes == std::min(counted.expandedBytes >> kByteUnitShift, kByteUnits)
                                   << kByteUnitShift;
}

std::string descriptionOf(const OVPackageInfoList::Packages& packages) {
  std::string text = "OVP packages information:";
  size_t described = 0;
  for (const auto& [bundleID, package] : packages) {
    if (described++ == OVPackageInfoList::kDescribedPackages) {
      text += "\n(and " + std::to_string(packages.size() - OVPackageInfoList::kDescribedPackages) +
              " more packages)";
      break;
    }
    text += "\n" + package->description();
  }
  return text;
}

}  // namespace

OVPackageInfoList::OVPackageInfoList(const OVSettings& settings)
    : record_(kOVPackageRegistryFile, settings),
      descriptionFile_(descriptionURL(settings)),
      inProgressFile_(inProgressURL(settings)) {}

OVPackageInfoList::~OVPackageInfoList() {
  if (!stampOfLastSave_) return;
  writeInProgressFile(*stampOfLastSave_);
  const std::string description = descriptionOf(packages_);
  writeDescriptionFile(*stampOfLastSave_ + " " + std::to_string(description.size()) + "\n" +
                       description);
}

void OVPackageInfoList::loadLocked() const {
  if (loaded_) return;
  loaded_ = true;
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  std::optional<std::string> bytes = record_.readBytes(kReadBounds.fileSize, &failure, &error);
  std::optional<Packages> loaded;
  if (bytes) {
    loaded = packagesFromArchive(*bytes, &error);
    if (!loaded) failure = ovu_storedFileFailure(error);
  }
  if (loaded) {
    packages_ = std::move(*loaded);
    // Five bytes any other writer, or damage, may leave as they like: used only when they say
    // what the records just read stand for.
    keptExtent_ = keptCountOf(*bytes);
    if (keptExtent_ && !sameCount(*keptExtent_, countOf(packages_))) keptExtent_.reset();
  } else {
    switch (failure) {
      case OVStoredFileFailure::Missing:
        break;
      case OVStoredFileFailure::Damaged:
        // Set aside rather than overwritten by the next change, so that nothing is lost that
        // someone may still want to look at. Should that fail, the next change overwrites the
        // damaged file: the registry starts afresh either way.
        (void)record_.setDamagedCopyAside(error, nullptr, "the registry starts empty");
        break;
      case OVStoredFileFailure::Unreadable:
        // The file may well hold records; a registry that never saw them must not replace it.
        fileUnread_ = true;
        ovu_consoleLog("The package registry " + record_.path().string() + " cannot be read (" +
                       ovu_errorText(error) +
                       "); it is left as it is and not replaced in this launch");
        break;
    }
  }
}

std::optional<std::string> OVPackageInfoList::keptDescriptionLocked() const {
  if (record_.path().empty()) return std::nullopt;
  OVError error;
  const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path(), &error);
  if (!status) {
    // No file is an empty registry, whatever an old description says.
    if (error.domain == kOVPOSIXErrorDomain && error.code == ENOENT) {
      return descriptionOf(Packages{});
    }
    return std::nullopt;
  }
  if (!status->regularFile) return std::nullopt;
  const std::optional<std::string> kept = ovu_readFile(descriptionFile_, kMaxDescriptionFileSize);
  if (!kept) return std::nullopt;
  const size_t lineEnd = kept->find('\n');
  if (lineEnd == std::string::npos) return std::nullopt;
  const std::string_view stampLine = std::string_view(*kept).substr(0, lineEnd);
  std::string_view text = std::string_view(*kept).substr(lineEnd + 1);
  // The length guards against a description cut short by a crash.
  if (stampLine != stampOf(*status) + " " + std::to_string(text.size())) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> OVPackageInfoList::descriptionFileContentLocked(
    const std::string& description) const {
  OVError error;
  const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path(), &error);
  if (!status) {
    ovu_consoleLog("The package registry's description cannot be saved: " + ovu_errorText(error));
    return std::nullopt;
  }
  return stampOf(*status) + " " + std::to_string(description.size()) + "\n" + description;
}

void OVPackageInfoList::writeDescriptionFile(const std::optional<std::string>& content) const {
  OVError error;
  // The next launch then reads the registry to describe it, as though there were no description.
  if (content && !ovu_writeFileAtomically(descriptionFile_, *content, kOVPrivateFileMode, &error)) {
    ovu_consoleLog("The package registry's description cannot be saved: " + ovu_errorText(error));
  }
}

std::filesystem::path OVPackageInfoList::plistURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRegistryFile, settings).path();
}

std::filesystem::path OVPackageInfoList::descriptionURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRegistryDescriptionFile, settings).path();
}

std::filesystem::path OVPackageInfoList::inProgressURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRegistryInProgressFile, settings).path();
}

std::optional<std::vector<std::string>> OVPackageInfoList::keptInProgressLocked() const {
  if (record_.path().empty()) return std::nullopt;
  OVError error;
  const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path(), &error);
  if (!status) {
    // No file holds no package, whatever an old list says.
    if (error.domain == kOVPOSIXErrorDomain && error.code == ENOENT) {
      return std::vector<std::string>{};
    }
    return std::nullopt;
  }
  if (!status->regularFile) return std::nullopt;
  const std::optional<std::string> kept = ovu_readFile(inProgressFile_, kMaxInProgressFileSize);
  if (!kept || kept->empty() || kept->back() != '\n') return std::nullopt;
  std::vector<std::string> bundleIDs;
  size_t start = kept->find('\n') + 1;
  const std::string_view stampLine = std::string_view(*kept).substr(0, start - 1);
  while (start < kept->size()) {
    const size_t end = kept->find('\n', start);
    std::optional<std::string> bundleID = ovu_bytesFromHex(kept->substr(start, end - start));
    if (!bundleID) return std::nullopt;
    bundleIDs.push_back(std::move(*bundleID));
    start = end + 1;
  }
  // The count guards against a list cut short at a line's end.
  if (stampLine != stampOf(*status) + " " + std::to_string(bundleIDs.size())) return std::nullopt;
  return bundleIDs;
}

void OVPackageInfoList::writeInProgressFile(const std::string& stamp) const {
  std::string lines;
  size_t count = 0;
  for (const auto& [bundleID, package] : packages_) {
    if (package->state() != OVPackageInfo::kStateInProgress) continue;
    lines += ovu_hexString(bundleID) + "\n";
    ++count;
  }
  OVError error;
  // The next launch then reads the registry to find them, as though there were no list.
  if (!ovu_writeFileAtomically(inProgressFile_, stamp + " " + std::to_string(count) + "\n" + lines,
                               kOVPrivateFileMode, &error)) {
    ovu_consoleLog("The package registry's packages in progress cannot be kept: " +
                   ovu_errorText(error));
  }
}

std::vector<std::string> OVPackageInfoList::inProgressBundleIDs() const {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    if (std::optional<std::vector<std::string>> kept = keptInProgressLocked()) return *kept;
    loadLocked();
    // So that the next check-in need not read the registry to find them. A file that was not
    // read keeps no list: it may hold records the registry does not know.
    if (!fileUnread_) {
      if (const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path());
          status && status->regularFile) {
        writeInProgressFile(stampOf(*status));
      }
    }
  }
  std::vector<std::string> bundleIDs;
  for (const auto& [bundleID, package] : packages_) {
    if (package->state() == OVPackageInfo::kStateInProgress) bundleIDs.push_back(bundleID);
  }
  return bundleIDs;
}

OVPackageInfoPtr OVPackageInfoList::packageForBundleIdentifier(const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  loadLocked();
  auto found = packages_.find(bundleID);
  return found == packages_.end() ? nullptr : found->second;
}

std::string OVPackageInfoList::packageStateForBundleIdentifier(const std::string& bundleID) const {
  std::lock_guard lock(mutex_);
  loadLocked();
  auto found = packages_.find(bundleID);
  return found == packages_.end() ? std::string(OVPackageInfo::kStateInvalid)
                                  : found->second->state();
}

bool OVPackageInfoList::unreadFilePassesBoundsLocked(OVError* error) const {
  if (loaded_ || record_.path().empty()) return false;
  const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path());
  if (!status || !status->regularFile || status->size < kNearlyFullFileSize) return false;
  const std::optional<std::string> bytes = ovu_readFile(record_.path(), kReadBounds.fileSize);
  // A file that cannot be read, or is no property list, is the load's to report.
  OVError bounds;
  if (!bytes || ovu_propertyListIsWithinBounds(*bytes, &bounds) ||
      bounds.code != kOVPropertyListErrorTooLarge) {
    return false;
  }
  if (error) *error = std::move(bounds);
  return true;
}

// What adding `package` to `packages` adds at the least to the registry's archive: the structure
// of one more record, and those of its texts no record holds yet (a text equal to one of the
// archive's own names is shared with it, here as in the registry). Worked out on a registry of
// two records that hold the other texts, so that only what the record adds is counted.
OVPropertyListExtent OVPackageInfoList::leastGrowthFor(const OVPackageInfo& package,
                                                       const Packages& packages) {
  const std::string texts[] = {package.bundleID(), package.version(), package.name(),
                               package.ovphash(), package.state()};
  bool held[std::size(texts)] = {};
  for (const auto& [bundleID, record] : packages) {
    const std::string fields[] = {bundleID, record->version(), record->name(), record->ovphash(),
                                  record->state()};
    for (size_t i = 0; i < std::size(texts); ++i) {
      held[i] =
          held[i] || std::find(std::begin(fields), std::end(fields), texts[i]) != std::end(fields);
    }
  }
  const std::string first = package.bundleID() + "\x01a";
  const std::string second = package.bundleID() + "\x01b";
  auto heldOr = [&](size_t i, const std::string& otherwise) {
    return held[i] ? texts[i] : otherwise;
  };
  Packages holders{
      {first, std::make_shared<OVPackageInfo>(first, heldOr(1, first), heldOr(2, first),
                                              heldOr(3, first), heldOr(4, first))},
      {second, std::make_shared<OVPackageInfo>(second, second, heldOr(0, second), second, second)}};
  OVPropertyListExtent without;
  OVPropertyListExtent with;
  if (!archivedData(holders, nullptr, &without)) return {};
  holders[package.bundleID()] = std::make_shared<OVPackageInfo>(
      package.bundleID(), package.version(), package.name(), package.ovphash(), package.state());
  if (!archivedData(holders, nullptr, &with)) return {};
  // Not the file's size: the few objects here take narrower offsets and references than the
  // registry's, and a wider one added here would count every object's.
  return {0, with.values - without.values, with.expandedBytes - without.expandedBytes};
}

bool OVPackageInfoList::addPackage(const OVPackageInfoPtr& package) {
  if (!package) return false;
  std::string text;
  bool added = false;
  bool saved = false;
  {
    std::lock_guard lock(mutex_);
    OVError error;
    // Records only ever grow past the bounds, so a registry already past them takes no
    // package, and its records need not be read to say so.
    if (unreadFilePassesBoundsLocked(&error)) {
      text = "The package registry is full: the package " + package->bundleID() +
             " is not added (" + ovu_errorText(error) + ")";
    } else {
      loadLocked();
      const bool known = packages_.count(package->bundleID()) > 0;
      const std::string refused =
          " the package " + OVPackageInfo::printable(package->bundleID()) + " is not added (";
      // A new record grows the archive by at least its structure: at the bounds, the count the
      // last save kept refuses it without archiving every record again.
      const bool full = !known && fileIsFullForLocked(*package, &error);
      OVPackageInfoPtr& slot = packages_[package->bundleID()];
      OVPackageInfoPtr replaced = std::exchange(slot, package);
      std::optional<std::string> archive;
      OVPropertyListExtent extent;
      if (full) {
        text = "The package registry is full (" + std::to_string(packages_.size() - 1) +
               " packages):" + refused + ovu_errorText(error) + ")";
      } else if (!(archive = archivedData(packages_, &error, &extent))) {
        // A record the archive cannot hold would make every later save of the launch fail.
        text = "The package registry cannot keep a record:" + refused + ovu_errorText(error) + ")";
      } else if (!ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{}, &error)) {
        text = "The package registry is full (" + std::to_string(packages_.size() - !known) +
               " packages):" + refused + ovu_errorText(error) + ")";
      } else {
        added = true;
      }
      if (!added) {
        if (replaced) {
          slot = std::move(replaced);
        } else {
          packages_.erase(package->bundleID());
        }
      } else {
        saved = saveLocked(std::move(archive), extent);
        text = "The package " + package->bundleID() + (known ? " is replaced in" : " is added to") +
               " the package registry (" + std::to_string(packages_.size()) + " packages)";
      }
    }
  }
  // A save that failed was reported by the save, and is not logged as done.
  if (saved) {
    logChange(text);
  } else if (!added) {
    ovu_consoleLog(text);
  }
  return added;
}

bool OVPackageInfoList::fileIsFullForLocked(const OVPackageInfo& package, OVError* error) {
  if (!keptExtent_) return false;
  const OVPropertyListExtent least = leastGrowthFor(package, packages_);
  const OVPropertyListExtent grown{keptExtent_->fileSize + least.fileSize,
                                   keptExtent_->values + least.values,
                                   keptExtent_->expandedBytes + least.expandedBytes};
  return !ovu_propertyListExtentIsWithinBounds(grown, OVPropertyListBounds{}, error);
}

void OVPackageInfoList::setPackageState(std::string_view state, const std::string& bundleID) {
  {
    std::lock_guard lock(mutex_);
    loadLocked();
    auto found = packages_.find(bundleID);
    if (found == packages_.end()) return;
    found->second->setState(std::string(state));
    if (!saveLocked()) return;
  }
  logChange("The package " + bundleID + " is " + std::string(state) + " in the package registry");
}

void OVPackageInfoList::logChange(const std::string& change) {
  // A change a line: an install of many packages makes two changes a package. The list itself is
  // the launch's to describe, once: at every save it would fill the log file.
  OVLog::log(OVLogLevelDetail, "%@", change);
}

std::vector<OVPackageInfoPtr> OVPackageInfoList::installedPackages() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  std::vector<OVPackageInfoPtr> installed;
  for (const auto& [bundleID, package] : packages_) {
    if (package->state() == OVPackageInfo::kStateInstalled) installed.push_back(package);
  }
  return installed;
}

std::vector<OVPackageInfoPtr> OVPackageInfoList::packages() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  std::vector<OVPackageInfoPtr> all;
  for (const auto& [bundleID, package] : packages_) all.push_back(package);
  return all;
}

bool OVPackageInfoList::save() {
  bool saved = false;
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    loadLocked();
    saved = saveLocked();
    count = packages_.size();
  }
  if (!saved) return false;
  logChange("The package registry is saved (" + std::to_string(count) + " packages)");
  return saved;
}

bool OVPackageInfoList::saveLocked(std::optional<std::string> archive,
                                   OVPropertyListExtent extent) {
  OVError error;
  bool saved = false;
  if (record_.path().empty()) {
    ovu_setError(&error, kOVPOSIXErrorDomain, ENOENT, "There is no application data folder");
  } else if (fileUnread_) {
    ovu_setError(&error, kOVPOSIXErrorDomain, EIO,
                 record_.path().string() + " could not be read, so it is not replaced");
  } else if (archive || (archive = archivedData(packages_, &error, &extent))) {
    saved = record_.writeBytes(*archive, &error);
  }
  // What the file holds now, or, when it was not written, unknown: the records no longer match
  // it, and a state made shorter could leave the count above them.
  keptExtent_ = saved ? std::optional<OVPropertyListExtent>(extent) : std::nullopt;
  // Stamped now, for the file this save wrote; after a failed save the records are not the
  // file's, and the next launch describes the file afresh.
  stampOfLastSave_.reset();
  if (!saved) {
    ovu_consoleLog("The package registry cannot be saved: " + ovu_errorText(error));
  } else if (const std::optional<OVFileStatus> status = ovu_fileStatus(record_.path(), &error)) {
    stampOfLastSave_ = stampOf(*status);
  } else {
    ovu_consoleLog("The package registry's description cannot be saved: " + ovu_errorText(error));
  }
  return saved;
}

size_t OVPackageInfoList::packageCountOf(std::string_view description) {
  const size_t recordLines =
      static_cast<size_t>(std::count(description.begin(), description.end(), '\n'));
  const size_t lastLine = description.rfind('\n');
  if (lastLine == std::string_view::npos) return 0;
  constexpr std::string_view kLeftOut = "(and ";
  const std::string_view last = description.substr(lastLine + 1);
  size_t leftOut = 0;
  if (last.substr(0, kLeftOut.size()) == kLeftOut &&
      std::from_chars(last.data() + kLeftOut.size(), last.data() + last.size(), leftOut).ec ==
          std::errc()) {
    return recordLines - 1 + leftOut;
  }
  return recordLines;
}

std::string OVPackageInfoList::description() const {
  std::lock_guard lock(mutex_);
  return descriptionLocked();
}

std::string OVPackageInfoList::descriptionLocked() const {
  if (loaded_) return descriptionOf(packages_);
  if (std::optional<std::string> kept = keptDescriptionLocked()) return *kept;
  loadLocked();
  std::string text = descriptionOf(packages_);
  // So that the next launch need not read the registry to describe it.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(record_.path(), ignored)) {
    writeDescriptionFile(descriptionFileContentLocked(text));
  }
  return text;
}

std::optional<std::string> OVPackageInfoList::archivedData(const Packages& packages, OVError* error,
                                                           OVPropertyListExtent* extent) {
  // States change under the records' own locks: each is copied once, for the cells to refer to.
  std::vector<std::string> states;
  states.reserve(packages.size());
  for (const auto& [bundleID, package] : packages) states.push_back(package->state());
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

std::optional<OVPackageInfoList::Packages> OVPackageInfoList::packagesFromArchive(
    std::string_view bytes, OVError* error) {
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
