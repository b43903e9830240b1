/*
 * Keeps, per install command, the packages whose failure the server has still to take, in memory
 * and in a property-list record. add() puts a refusal in and writes the record, front() gives the
 * one to report next without removing it, and taken() removes what was reported and writes again.
 * The first use loads the record, reading both the checked texts and the earlier dictionary form.
 * The public methods that use the list hold mutex_, which is not recursive; loadLocked() and
 * saveLocked() expect it held.
 */
#include "Beaconer/checkin/OVPackageRefusals.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "Beaconer/checkin/OVCheckedRecordFile.h"
#include "Beaconer/checkin/OVCheckedTexts.h"
#include "foundation/base/OVHex.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kRefusalsKey = "Refusals";
// The form of a refusal written before refusals carried their checksum.
constexpr const char* kCommandUuidKey = "CommandUUID";
constexpr const char* kBundleIDsKey = "BundleIDs";
// Starts every checked refusal and is no character of its fields, so a refusal is found where
// it starts even when the byte before it is damaged.
constexpr std::string_view kEntryStart = "r1 ";

using Refusal = OVPackageRefusals::Refusal;

// The checked text of `refusal`.
std::string entryOf(const Refusal& refusal) {
  // Hexadecimal digits hold neither space nor comma, so both are free to separate. Command "U1"
  // with the packages "ab" and "cd" gives "5531 6162,6364".
  std::string fields = ovu_hexString(refusal.commandUuid) + ' ';
  for (size_t i = 0; i < refusal.bundleIDs.size(); ++i) {
    if (i > 0) fields += ',';
    fields += ovu_hexString(refusal.bundleIDs[i]);
  }
  return ovu_checkedText(kEntryStart, fields);
}

// The refusal the fields of a checked text hold, or nothing when they do not spell one.
std::optional<Refusal> refusalOfFields(std::string_view fields) {
  const size_t split = fields.find(' ');
  if (split == std::string_view::npos) return std::nullopt;
  std::optional<std::string> uuid = ovu_bytesFromHex(fields.substr(0, split));
  if (!uuid) return std::nullopt;
  Refusal refusal{std::move(*uuid), {}};
  std::string_view list = fields.substr(split + 1);
  // Takes one identifier a turn: from "6162,6364" it reads "6162", drops five characters with the
  // comma, then reads "6364", finds no further comma and stops. One identifier that does not
  // decode discards the whole refusal, so that no partial one is reported.
  for (;;) {
    const size_t comma = list.find(',');
    std::optional<std::string> bundleID = ovu_bytesFromHex(list.substr(0, comma));
    if (!bundleID) return std::nullopt;
    refusal.bundleIDs.push_back(std::move(*bundleID));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return refusal;
}

// What the checked texts in a record's bytes hold.
struct Found {
  // Only refusals whose text checked out and whose fields could be read.
  std::vector<Refusal> refusals;
  // Texts that start as a refusal does but do not check out.
  size_t damaged = 0;
};

Found checkedEntriesIn(std::string_view bytes) {
  const OVCheckedTexts texts = ovu_checkedTextsIn(bytes, kEntryStart);
  Found found{{}, texts.damaged};
  for (const std::string& fields : texts.fields) {
    if (std::optional<Refusal> refusal = refusalOfFields(fields)) {
      found.refusals.push_back(std::move(*refusal));
    } else {
      // The checksum held but the fields do not spell a refusal; that counts as damage like a
      // failed checksum.
      ++found.damaged;
    }
  }
  return found;
}

// The earlier form stores its texts as data, so a string value is turned away here. Null is
// accepted, which lets a caller pass on the result of a lookup that found nothing.
std::optional<std::string> textOf(const OVPlistValue* value) {
  const OVPlistData* data = value != nullptr ? value->data() : nullptr;
  if (data == nullptr) return std::nullopt;
  return std::string(data->begin(), data->end());
}

// The refusal an entry of the earlier form holds, or nothing for an entry of another shape.
std::optional<Refusal> refusalOfDictionary(const OVPlistValue& entry) {
  // All or nothing: a missing UUID, an identifier that is not data or an empty list makes the
  // entry count as damaged in refusalsIn().
  const OVPlistDictionary* fields = entry.dictionary();
  if (fields == nullptr) return std::nullopt;
  std::optional<std::string> uuid = textOf(fields->find(kCommandUuidKey));
  const OVPlistValue* bundleIDs = fields->find(kBundleIDsKey);
  if (!uuid || bundleIDs == nullptr || bundleIDs->array() == nullptr) return std::nullopt;
  Refusal refusal{std::move(*uuid), {}};
  for (const OVPlistValue& bundleID : *bundleIDs->array()) {
    std::optional<std::string> text = textOf(&bundleID);
    if (!text) return std::nullopt;
    refusal.bundleIDs.push_back(std::move(*text));
  }
  if (refusal.bundleIDs.empty()) return std::nullopt;
  return refusal;
}

// The refusals of a record's bytes, and why the record is damaged when it is: the checked
// texts wherever they lie, then the entries of the earlier form. The record is damaged when its
// structure does not parse, or when its list holds an entry that does not check out.
std::vector<Refusal> refusalsIn(std::string_view bytes, std::optional<std::string>* damage) {
  // Checked refusals come first in the result and those of the earlier form follow, whatever their
  // order in the record.
  Found found = checkedEntriesIn(bytes);
  OVError parseError;
  const std::optional<OVPlistValue> parsed = ovu_propertyListFromData(bytes, &parseError);
  const OVPlistDictionary* top = parsed ? parsed->dictionary() : nullptr;
  const OVPlistValue* listed = top != nullptr ? top->find(kRefusalsKey) : nullptr;
  const OVPlistArray* entries = listed != nullptr ? listed->array() : nullptr;
  if (entries == nullptr) {
    *damage = parsed ? "it holds no list of refusals" : parseError.description;
    // The move is spelled out because returning a member of a local object would otherwise copy
    // it.
    return std::move(found.refusals);
  }
  // Taken before the loop, which adds refusals of the earlier form to the same list. For three
  // strings, of which two check out, and one good dictionary, checked is 2 and texts is 3: the
  // damage speaks of 4 refusals, and three are returned.
  const size_t checked = found.refusals.size();
  size_t texts = 0;
  for (const OVPlistValue& entry : *entries) {
    if (entry.string() != nullptr) {
      // Strings are only counted here, as their refusals were already read from the bytes; adding
      // them again would double them.
      ++texts;
    } else if (std::optional<Refusal> refusal = refusalOfDictionary(entry)) {
      found.refusals.push_back(std::move(*refusal));
    } else {
      ++found.damaged;
    }
  }
  if (found.damaged > 0 || texts != checked) {
    *damage = "some of its " + std::to_string(entries->size()) + " refusals do not check out";
  }
  return std::move(found.refusals);
}

}  // namespace

OVPackageRefusals::OVPackageRefusals(const OVSettings& settings)
    : record_(kOVPackageRefusalsFile, kRefusalsKey, settings) {}

std::filesystem::path OVPackageRefusals::plistURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRefusalsFile, settings).path();
}

std::optional<OVPackageRefusals::Contents> OVPackageRefusals::read(const OVSettings& settings,
                                                                   OVStoredFileFailure* failure,
                                                                   OVError* error) {
  const std::optional<std::string> bytes =
      OVStoredRecord(kOVPackageRefusalsFile, settings)
          .readBytes(kOVMaxPropertyListFileSize, failure, error);
  if (!bytes) {
    if (*failure == OVStoredFileFailure::Missing) return Contents{};
    return std::nullopt;
  }
  Contents contents;
  contents.refusals = refusalsIn(*bytes, &contents.damage);
  return contents;
}

void OVPackageRefusals::loadLocked() const {
  if (loaded_) return;
  // Set first, so that a load that gives nothing is not tried again by each later call.
  loaded_ = true;
  const std::optional<std::string> bytes =
      record_.load("the refusals it held are not reported to the server", "the package refusals",
                   "the refusals it holds");
  if (!bytes) return;
  std::optional<std::string> damage;
  refusals_ = refusalsIn(*bytes, &damage);
  if (!damage) return;
  const std::string kept = std::to_string(refusals_.size());
  record_.setDamagedAside(
      *damage, "the " + kept + " refusals that check out are reported, any other is not");
  // The damaged record has been set aside by now, so this writes a new one. If that fails, the
  // refusals stay in memory and can still be reported.
  OVError rewrite;
  if (!saveLocked(&rewrite)) {
    OVLog::log(OVLogLevelError,
               "The record of the package refusals %@ cannot be written again (%@): the %@ "
               "refusals that check out are reported by this launch only",
               record_.path(), rewrite, kept);
  }
}

bool OVPackageRefusals::saveLocked(OVError* error) const {
  std::vector<std::string> entries;
  // Every refusal is written as a checked text, including those read in the earlier form, so one
  // save converts the whole record.
  for (const Refusal& refusal : refusals_) entries.push_back(entryOf(refusal));
  return record_.save(entries, error);
}

bool OVPackageRefusals::add(Refusal refusal, OVError* error) {
  std::lock_guard lock(mutex_);
  loadLocked();
  // There is one refusal per command UUID, and a later one for the same command is merged into it.
  // With a and b kept, adding b and c gives a, b, c; the refusal keeps its place, so its turn to
  // be reported does not move back.
  const auto same = std::find_if(refusals_.begin(), refusals_.end(), [&](const Refusal& kept) {
    return kept.commandUuid == refusal.commandUuid;
  });
  if (same == refusals_.end()) {
    refusals_.push_back(std::move(refusal));
  } else {
    for (std::string& bundleID : refusal.bundleIDs) {
      if (std::find(same->bundleIDs.begin(), same->bundleIDs.end(), bundleID) ==
          same->bundleIDs.end()) {
        same->bundleIDs.push_back(std::move(bundleID));
      }
    }
  }
  // Written even when nothing new joined: an earlier write may have failed, and true must mean
  // that the refusal is on disk now.
  return saveLocked(error);
}

std::vector<OVPackageRefusals::Refusal> OVPackageRefusals::all() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  return refusals_;
}

std::optional<OVPackageRefusals::Refusal> OVPackageRefusals::front() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  if (refusals_.empty()) return std::nullopt;
  // A copy, so the caller can send its report without the lock. It also fixes what was reported:
  // taken() removes just the packages this copy names.
  return refusals_.front();
}

bool OVPackageRefusals::empty() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  return refusals_.empty();
}

void OVPackageRefusals::taken(const Refusal& reported) {
  std::lock_guard lock(mutex_);
  loadLocked();
  // Looked up by UUID and not by comparing whole refusals, since add() may have added packages
  // since front(). If a and b were reported and c joined meanwhile, c is left and the refusal
  // stays.
  const auto same = std::find_if(refusals_.begin(), refusals_.end(), [&](const Refusal& kept) {
    return kept.commandUuid == reported.commandUuid;
  });
  // The command is no longer kept, so there is nothing to forget or write.
  if (same == refusals_.end()) return;
  std::erase_if(same->bundleIDs, [&](const std::string& bundleID) {
    return std::find(reported.bundleIDs.begin(), reported.bundleIDs.end(), bundleID) !=
           reported.bundleIDs.end();
  });
  // A refusal without packages has nothing to report, and left in the list it would be what
  // front() gives next.
  if (same->bundleIDs.empty()) refusals_.erase(same);
  OVError error;
  // A failed write is only logged: memory has already forgotten the packages, so this launch does
  // not report them again.
  if (!saveLocked(&error)) {
    OVLog::log(OVLogLevelError,
               "The record of the package refusals %@ cannot be written (%@): the refusal the "
               "server took is reported again by the next launch",
               record_.path(), error);
  }
}
