#include "Beaconer/checkin/OVPackageRefusals.h"

#include <algorithm>
#include <cerrno>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

constexpr const char* kRefusalsKey = "Refusals";
constexpr const char* kCommandUuidKey = "CommandUUID";
constexpr const char* kBundleIDsKey = "BundleIDs";

OVPlistValue dataOf(const std::string& text) {
  return OVPlistValue(OVPlistData(text.begin(), text.end()));
}

std::optional<std::string> textOf(const OVPlistValue* value) {
  const OVPlistData* data = value != nullptr ? value->data() : nullptr;
  if (data == nullptr) return std::nullopt;
  return std::string(data->begin(), data->end());
}

// The refusal an entry of the record holds, or nothing for an entry of another shape.
std::optional<OVPackageRefusals::Refusal> refusalIn(const OVPlistValue& entry) {
  const OVPlistDictionary* fields = entry.dictionary();
  if (fields == nullptr) return std::nullopt;
  std::optional<std::string> uuid = textOf(fields->find(kCommandUuidKey));
  const OVPlistValue* bundleIDs = fields->find(kBundleIDsKey);
  if (!uuid || bundleIDs == nullptr || bundleIDs->array() == nullptr) return std::nullopt;
  OVPackageRefusals::Refusal refusal{std::move(*uuid), {}};
  for (const OVPlistValue& bundleID : *bundleIDs->array()) {
    std::optional<std::string> text = textOf(&bundleID);
    if (!text) return std::nullopt;
    refusal.bundleIDs.push_back(std::move(*text));
  }
  if (refusal.bundleIDs.empty()) return std::nullopt;
  return refusal;
}

}  // namespace

OVPackageRefusals::OVPackageRefusals(const OVSettings& settings)
    : record_(kOVPackageRefusalsFile, settings) {}

std::filesystem::path OVPackageRefusals::plistURL(const OVSettings& settings) {
  return OVStoredRecord(kOVPackageRefusalsFile, settings).path();
}

std::optional<OVPackageRefusals::Contents> OVPackageRefusals::read(const OVSettings& settings,
                                                                   OVStoredFileFailure* failure,
                                                                   OVError* error) {
  return readRecord(OVStoredRecord(kOVPackageRefusalsFile, settings), failure, error);
}

std::optional<OVPackageRefusals::Contents> OVPackageRefusals::readRecord(
    const OVStoredRecord& record, OVStoredFileFailure* failure, OVError* error) {
  const std::optional<OVPlistDictionary> stored = record.readDictionary(failure, error);
  if (!stored) {
    if (*failure == OVStoredFileFailure::Missing) return Contents{};
    return std::nullopt;
  }
  Contents contents;
  const OVPlistValue* list = stored->find(kRefusalsKey);
  if (list == nullptr || list->array() == nullptr) return contents;
  for (const OVPlistValue& entry : *list->array()) {
    if (std::optional<Refusal> refusal = refusalIn(entry)) {
      contents.refusals.push_back(std::move(*refusal));
    } else {
      ++contents.entriesLeftOut;
    }
  }
  return contents;
}

void OVPackageRefusals::load() const {
  if (loaded_) return;
  loaded_ = true;
  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  OVError error;
  std::optional<Contents> contents = readRecord(record_, &failure, &error);
  if (!contents) {
    if (failure == OVStoredFileFailure::Damaged) {
      (void)record_.setDamagedCopyAside(error, nullptr,
                                        "the refusals it held are not reported to the server");
    } else {
      unreadable_ = true;
      OVLog::log(OVLogLevelError,
                 "The record of the package refusals %@ cannot be read: %@; the refusals it "
                 "holds wait for a later launch",
                 record_.path(), error);
    }
    return;
  }
  if (contents->entriesLeftOut > 0) {
    OVLog::log(OVLogLevelError,
               "%@ entries of the record of the package refusals %@ are no refusals and are left "
               "out",
               contents->entriesLeftOut, record_.path());
  }
  refusals_ = std::move(contents->refusals);
}

void OVPackageRefusals::save(const std::string& what) const {
  OVError error;
  if (unreadable_) {
    error.description = "the record could not be read and is not written over";
  } else if (refusals_.empty()) {
    // No record at all while nothing waits: a launch then finds none to read.
    if (record_.path().empty() || ovu_removeFile(record_.path(), &error) || error.code == ENOENT) {
      return;
    }
  } else {
    OVPlistArray list;
    for (const Refusal& refusal : refusals_) {
      OVPlistArray bundleIDs;
      for (const std::string& bundleID : refusal.bundleIDs) bundleIDs.push_back(dataOf(bundleID));
      list.push_back(OVPlistValue(OVPlistDictionary{
          {kCommandUuidKey, dataOf(refusal.commandUuid)},
          {kBundleIDsKey, OVPlistValue(std::move(bundleIDs))},
      }));
    }
    if (record_.write(
            OVPlistValue(OVPlistDictionary{{kRefusalsKey, OVPlistValue(std::move(list))}}),
            &error)) {
      return;
    }
  }
  OVLog::log(OVLogLevelError, "The record of the package refusals %@ cannot be written (%@): %@",
             record_.path(), error, what);
}

void OVPackageRefusals::add(Refusal refusal) {
  load();
  const auto same = std::find_if(refusals_.begin(), refusals_.end(), [&](const Refusal& kept) {
    return kept.commandUuid == refusal.commandUuid;
  });
  if (same != refusals_.end()) {
    *same = std::move(refusal);
  } else {
    refusals_.push_back(std::move(refusal));
  }
  save("the refusal is reported by this launch only");
}

std::optional<OVPackageRefusals::Refusal> OVPackageRefusals::front() const {
  load();
  if (refusals_.empty()) return std::nullopt;
  return refusals_.front();
}

bool OVPackageRefusals::empty() const {
  load();
  return refusals_.empty();
}

void OVPackageRefusals::taken() {
  load();
  if (refusals_.empty()) return;
  refusals_.erase(refusals_.begin());
  save("the refusal the server took is reported again by the next launch");
}
