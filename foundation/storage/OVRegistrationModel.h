#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/base/OVURL.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/storage/OVPlistRecord.h"
#include "protocol/registration/RegistrationRoot.h"

// What a finished enrolment leaves behind: the server's URLs and identifiers for this device,
// kept as "registration.plist" in the application data folder, and the client identity, which
// lives in the key store, is decoded when first asked for, and is never written to the file.
// Tidewell writes the file once when enrolment completes; both programs read it.
class OVRegistrationModel : public OVPlistRecord<OVRegistrationModel> {
 public:
  static constexpr const char* kFileName = kOVRegistrationFile.name;

  // <application data folder>/registration.plist; empty without an application data folder.
  static std::filesystem::path registrationFile(const OVSettings& settings);

  // The record of a certificate-signing answer: every field the answer carries is copied;
  // URL text that is no URL leaves its property absent.
  static std::shared_ptr<OVRegistrationModel> initWithCertSigningResponse(
      const CertificateSigningRegistrationResponse& response,
      std::shared_ptr<OVLSecIdentity> identity);

  // The record of the registration file with the identity of the key store attached, to be
  // decoded when identity() is first called; null when the file is missing or is not a
  // dictionary property list.
  static std::shared_ptr<OVRegistrationModel> initFromFile(const OVSettings& settings,
                                                           OVError* error = nullptr);

  // Writes the record to the registration file atomically (0600). The application data folder
  // must exist.
  [[nodiscard]] bool save(const OVSettings& settings, OVError* error = nullptr) const;

  // True when the record has a check-in URL and a configured identity. An identity still in the
  // key store counts when its checksum vouches for it (then it is not decoded), or else once it
  // decodes: a damaged one does not count.
  bool isRegistered() const;
  // False while the identity is still in the key store, not decoded yet.
  bool isIdentityDecoded() const;
  // True when the record has a check-in URL and an identity set or present in the key store,
  // which is not decoded: most launches of the agent never need it, and a damaged one is found
  // by the first identity() call.
  bool hasCheckinURLAndIdentity() const;

  const std::optional<std::string>& kroCaps() const { return kroCaps_; }
  const std::optional<std::string>& clientId() const { return clientId_; }
  const std::optional<std::string>& cookie() const { return cookie_; }
  const std::optional<std::string>& emmDeviceUUID() const { return emmDeviceUUID_; }
  // Never null for a record loaded from the file (see loadIdentityFromKeyChain()).
  std::shared_ptr<OVLSecIdentity> identity() const;
  void setIdentity(std::shared_ptr<OVLSecIdentity> identity);
  const std::optional<OVURL>& checkinURL() const { return checkinURL_; }
  const std::optional<OVURL>& retireURL() const { return retireURL_; }
  const std::optional<OVURL>& profileInstallURL() const { return profileInstallURL_; }
  const std::optional<OVURL>& scriptResultsURL() const { return scriptResultsURL_; }
  bool isMDMProfileInstalled() const { return isMDMProfileInstalled_; }
  const std::optional<std::string>& minPolicyVersion() const { return minPolicyVersion_; }

 protected:
  const std::vector<OVRecordProperty>& declaredProperties() const override;

 private:
  std::optional<std::string> kroCaps_;
  std::optional<std::string> clientId_;
  std::optional<std::string> cookie_;
  std::optional<std::string> emmDeviceUUID_;
  mutable std::mutex identityMutex_;  // guards the three below
  mutable std::shared_ptr<OVLSecIdentity> identity_;
  // The settings whose key store holds the identity not decoded yet.
  mutable std::optional<OVSettings> identityKeyStore_;
  // Whether the checksum vouched for the identity not decoded yet; kept for the record's life, as
  // a decoded identity is.
  mutable bool identitySound_ = false;
  std::optional<OVURL> checkinURL_;
  std::optional<OVURL> retireURL_;
  std::optional<OVURL> profileInstallURL_;
  std::optional<OVURL> scriptResultsURL_;
  bool isMDMProfileInstalled_ = false;
  std::optional<std::string> minPolicyVersion_;
};
