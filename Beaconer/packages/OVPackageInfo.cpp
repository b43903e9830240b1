#include "Beaconer/packages/OVPackageInfo.h"

#include "foundation/base/OVFormat.h"

namespace {

constexpr const char* kClassName = "OVPackageInfo";
constexpr const char* kBundleIDKey = "bundleId";
constexpr const char* kVersionKey = "version";
constexpr const char* kStateKey = "state";
constexpr const char* kNameKey = "name";
constexpr const char* kHashKey = "hash";

}  // namespace

OVPackageInfo::OVPackageInfo() : state_(kStateInvalid) {}

OVPackageInfo::OVPackageInfo(std::string bundleID, std::string version, std::string name,
                             std::string hash, std::string state)
    : bundleID_(std::move(bundleID)),
      version_(std::move(version)),
      name_(std::move(name)),
      ovphash_(std::move(hash)),
      state_(std::move(state)) {}

std::string OVPackageInfo::state() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

void OVPackageInfo::setState(std::string state) {
  std::lock_guard lock(stateMutex_);
  state_ = std::move(state);
}

std::string OVPackageInfo::description() const {
  return ovu_format("%@ - %@ - %@ - %@ - %@", bundleID_, version_, name_, ovphash_, state());
}

const OVArchivedRecordsForm& OVPackageInfo::archivedForm() {
  static const OVArchivedRecordsForm kForm{
      {kClassName, {kClassName, "NSObject"}},
      {kBundleIDKey, kVersionKey, kStateKey, kNameKey, kHashKey}};
  return kForm;
}
