#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"

// "updateCert.plist": the script signing certificate that Beaconer hands the privileged runner
// when the server sends a new one. A binary property list holding
//   "certificate"  the certificate exactly as the server sent it (DER or PEM text),
//   "HMAC256"      HMAC-SHA256 of every byte of the certificate under the command signing key
//                  (no type appended, unlike the command files).
// The certificate is handed out only after that signature has been checked.

class OVWrappedCert;
using OVWrappedCertPtr = std::shared_ptr<const OVWrappedCert>;

class OVWrappedCert {
 public:
  // {"certificate", "HMAC256"} signed with the key read now; null when the key cannot be read
  // or the certificate is empty.
  static OVWrappedCertPtr wrappedCertificateWithCertificate(std::span<const uint8_t> certificate,
                                                            const OVSettings& settings);
  // A wrapped certificate holding `plist` when it has both keys (of any kind); else null.
  static OVWrappedCertPtr wrappedCertificateWithPlist(const OVPlistDictionary& plist);
  // The bytes read as a property list (binary or XML) whose top is such a dictionary; else null.
  static OVWrappedCertPtr wrappedCertificateWithPlistData(std::string_view bytes);

  // HMAC-SHA256 of the certificate under the key; nothing when either is empty.
  static std::optional<std::vector<uint8_t>> computeSignatureForCert(
      std::span<const uint8_t> certificate, std::span<const uint8_t> key);

  explicit OVWrappedCert(OVPlistDictionary wrapper) : wrapper_(std::move(wrapper)) {}

  const OVPlistDictionary& wrapper() const { return wrapper_; }
  // The dictionary as a binary property list; nothing (logged) when it cannot be written.
  std::optional<std::string> plistData() const;
  // The value under `key` when it is bytes, unchecked.
  const std::vector<uint8_t>* getSafeDataForKey(std::string_view key) const;

  // The certificate when "HMAC256" equals its signature under `key` (compared in constant
  // time); nothing otherwise, either value missing or not bytes included.
  std::optional<std::vector<uint8_t>> getCertificate(std::span<const uint8_t> key) const;
  // The same with the key read from the settings now; a failed check is logged.
  std::optional<std::vector<uint8_t>> getCertificate(const OVSettings& settings) const;

 private:
  OVPlistDictionary wrapper_;
};
