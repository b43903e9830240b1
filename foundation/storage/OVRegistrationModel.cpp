/*
 * Builds the enrolment record from a signing answer or from its file, saves it, and answers
 * whether the device is registered. The identity takes a path of its own: a record read from the
 * file only notes the key store folder, and the first identity() call decodes the key and drops
 * the note. While identityKeyStore_ is set the identity is pending; once it is empty, identity_ is
 * the answer, even if null. Both change under identityMutex_, which lets const methods decode on
 * demand.
 */
#include "foundation/storage/OVRegistrationModel.h"

#include <cerrno>

#include "foundation/storage/OVApplicationData.h"

namespace {

// Keeps a field that was sent empty apart from one that was not sent: the first gives an empty
// text, the second nothing.
std::optional<std::string> presentText(bool has, const std::string& value) {
  if (!has) return std::nullopt;
  return value;
}

std::optional<OVURL> presentURL(bool has, const std::string& value) {
  if (!has) return std::nullopt;
  return OVURL::URLWithString(value);
}

}  // namespace

std::filesystem::path OVRegistrationModel::registrationFile(const OVSettings& settings) {
  return getClientDataFileURL(settings, kFileName);
}

std::shared_ptr<OVRegistrationModel> OVRegistrationModel::initWithCertSigningResponse(
    const CertificateSigningRegistrationResponse& response,
    std::shared_ptr<OVLSecIdentity> identity) {
  auto record = std::make_shared<OVRegistrationModel>();
  // No key store is noted for this record, so identity() hands back this very object without
  // loading anything.
  record->identity_ = std::move(identity);
  record->kroCaps_ = presentText(response.hasCapabilities(), response.capabilities());
  record->clientId_ = presentText(response.hasClientId(), response.clientId());
  record->cookie_ = presentText(response.hasCookie(), response.cookie());
  record->emmDeviceUUID_ = presentText(response.hasEmmDeviceUuid(), response.emmDeviceUuid());
  record->checkinURL_ = presentURL(response.hasCheckinUrl(), response.checkinUrl());
  record->retireURL_ = presentURL(response.hasRetireUrl(), response.retireUrl());
  record->profileInstallURL_ =
      presentURL(response.hasProfileInstallUrl(), response.profileInstallUrl());
  record->scriptResultsURL_ =
      presentURL(response.hasScriptResultsUrl(), response.scriptResultsUrl());
  // Unlike the optional fields, this one cannot tell a missing answer from a "no": both are stored
  // as false.
  record->isMDMProfileInstalled_ =
      response.hasMdmProfileInstalled() && response.mdmProfileInstalled();
  record->minPolicyVersion_ =
      presentText(response.hasMinProfileVersion(), response.minProfileVersion());
  return record;
}

std::shared_ptr<OVRegistrationModel> OVRegistrationModel::initFromFile(const OVSettings& settings,
                                                                       OVError* error) {
  std::filesystem::path file = registrationFile(settings);
  if (file.empty()) {
    ovu_setError(error, kOVPOSIXErrorDomain, ENOENT, "There is no application data folder");
    return nullptr;
  }
  std::shared_ptr<OVRegistrationModel> record = initFromURL(file, error);
  if (!record) return nullptr;
  // The identity is read from the key store folder alone; a copy of every other setting would
  // cost each launch more than reading the record.
  record->identityKeyStore_.emplace();
  record->identityKeyStore_->keyStoreFolder = settings.keyStoreFolder;
  return record;
}

bool OVRegistrationModel::save(const OVSettings& settings, OVError* error) const {
  std::filesystem::path file = registrationFile(settings);
  if (file.empty()) {
    ovu_setError(error, kOVPOSIXErrorDomain, ENOENT, "There is no application data folder");
    return false;
  }
  return saveToURL(file, error);
}

// The lock is held while the key is decoded, so threads that ask together wait for a single load
// and share its result.
std::shared_ptr<OVLSecIdentity> OVRegistrationModel::identity() const {
  std::lock_guard lock(identityMutex_);
  if (identityKeyStore_) {
    identity_ = OVLSecIdentity::loadIdentityFromKeyChain(*identityKeyStore_);
    // Clearing the note makes the load happen once; whatever it gave is kept, and the key store is
    // not read again for this record.
    identityKeyStore_.reset();
  }
  return identity_;
}

void OVRegistrationModel::setIdentity(std::shared_ptr<OVLSecIdentity> identity) {
  std::lock_guard lock(identityMutex_);
  identity_ = std::move(identity);
  // Without this a pending load would later replace the identity just set.
  identityKeyStore_.reset();
}

// Goes from cheap to costly: the URL, then the checksum of a pending key, and only then the
// decoding. A false answer for a pending key thus means that it has been decoded.
bool OVRegistrationModel::isRegistered() const {
  if (!checkinURL_) return false;
  {
    // Tidewell asks at start and at rest, where decoding the key would load the crypto library
    // for good; the key's checksum answers for a key found sound before.
    std::lock_guard lock(identityMutex_);
    if (identityKeyStore_) {
      // Only a good answer is remembered. After a bad one the key is decoded below, which ends the
      // pending state, so the checksum is not asked again.
      if (!identitySound_) identitySound_ = OVLSecIdentity::isSoundInKeyChain(*identityKeyStore_);
      if (identitySound_) return true;
    }
  }
  // Called after the lock above is released: identity() takes the same mutex, which is not
  // recursive, and would deadlock inside that block.
  std::shared_ptr<OVLSecIdentity> current = identity();
  return current && current->isConfigured();
}

// Tells only that no load is pending, so it is also true for a record that never had an identity.
bool OVRegistrationModel::isIdentityDecoded() const {
  std::lock_guard lock(identityMutex_);
  return !identityKeyStore_;
}

bool OVRegistrationModel::hasCheckinURLAndIdentity() const {
  if (!checkinURL_) return false;
  std::lock_guard lock(identityMutex_);
  // Presence is enough here, so this can be true where isRegistered() is false, as with a damaged
  // key.
  if (identityKeyStore_) return OVLSecIdentity::isInKeyChain(*identityKeyStore_);
  return identity_ && identity_->isConfigured();
}

const std::vector<OVRecordProperty>& OVRegistrationModel::declaredProperties() const {
  using M = OVRegistrationModel;
  // Built on the first call and shared by all records, since it holds pointers to members and no
  // values. The identity has no entry, which keeps it out of the declared properties.
  static const std::vector<OVRecordProperty> properties = {
      ovRecordProperty("kroCaps", &M::kroCaps_),
      ovRecordProperty("clientId", &M::clientId_),
      ovRecordProperty("cookie", &M::cookie_),
      ovRecordProperty("emmDeviceUUID", &M::emmDeviceUUID_),
      ovRecordProperty("checkinURL", &M::checkinURL_),
      ovRecordProperty("retireURL", &M::retireURL_),
      ovRecordProperty("profileInstallURL", &M::profileInstallURL_),
      ovRecordProperty("scriptResultsURL", &M::scriptResultsURL_),
      ovRecordProperty("isMDMProfileInstalled", &M::isMDMProfileInstalled_),
      ovRecordProperty("minPolicyVersion", &M::minPolicyVersion_),
  };
  return properties;
}
