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

OVArchivedObjectPtr OVPackageInfo::archivedObject() const {
  return OVArchivedObject::instance({kClassName, {kClassName, "NSObject"}},
                                    {
                                        {kBundleIDKey, OVArchivedObject::string(bundleID_)},
                                        {kVersionKey, OVArchivedObject::string(version_)},
                                        {kStateKey, OVArchivedObject::string(state())},
                                        {kNameKey, OVArchivedObject::string(name_)},
                                        {kHashKey, OVArchivedObject::string(ovphash_)},
                                    });
}

std::shared_ptr<OVPackageInfo> OVPackageInfo::fromArchivedObject(const OVArchivedObject& object,
                                                                 OVError* error) {
  if (object.kind() != OVArchivedObject::Kind::Instance ||
      object.objectClass().name != kClassName) {
    ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
                 "A package record is not an object of the class " + std::string(kClassName));
    return nullptr;
  }
  std::string fields[5];
  const char* keys[5] = {kBundleIDKey, kVersionKey, kNameKey, kHashKey, kStateKey};
  for (int i = 0; i < 5; ++i) {
    const OVArchivedObject* field = object.member(keys[i]);
    if (field == nullptr || field->kind() == OVArchivedObject::Kind::Null) continue;
    if (field->stringValue() == nullptr) {
      ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorBadArchive,
                   "The package record's " + std::string(keys[i]) + " is not text");
      return nullptr;
    }
    fields[i] = *field->stringValue();
  }
  return std::make_shared<OVPackageInfo>(std::move(fields[0]), std::move(fields[1]),
                                         std::move(fields[2]), std::move(fields[3]),
                                         std::move(fields[4]));
}
