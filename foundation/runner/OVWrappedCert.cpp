/*
 * Wraps a certificate in a two-entry dictionary together with an HMAC made under the command
 * signing key, and gives it back only after recomputing that HMAC. Building goes from the key,
 * through computeSignatureForCert, to an immutable shared object; reading goes from bytes to a
 * plist to an object whose signature is still unchecked. The check happens in getCertificate, so
 * an object obtained from a plist proves nothing until that call succeeds. The key comes from
 * OVWrappedCommand::getSigningKey and is not kept in the object.
 */
#include "foundation/runner/OVWrappedCert.h"

#include "foundation/crypto/OVDigest.h"
#include "foundation/log/OVLog.h"
#include "foundation/runner/OVWrappedCommand.h"
#include "foundation/storage/OVBinaryPropertyList.h"
#include "foundation/storage/OVPropertyList.h"

namespace {

constexpr const char* kCertificateKey = "certificate";
constexpr const char* kCertSignatureKey = "HMAC256";

}  // namespace

OVWrappedCertPtr OVWrappedCert::wrappedCertificateWithCertificate(
    std::span<const uint8_t> certificate, const OVSettings& settings) {
  std::optional<std::vector<uint8_t>> key = OVWrappedCommand::getSigningKey(settings);
  if (!key) return nullptr;
  std::optional<std::vector<uint8_t>> signature = computeSignatureForCert(certificate, *key);
  if (!signature) return nullptr;
  return std::make_shared<const OVWrappedCert>(OVPlistDictionary{
      {kCertificateKey, OVPlistValue(OVPlistData(certificate.begin(), certificate.end()))},
      {kCertSignatureKey, OVPlistValue(std::move(*signature))},
  });
}

OVWrappedCertPtr OVWrappedCert::wrappedCertificateWithPlist(const OVPlistDictionary& plist) {
  // Only the presence of both entries is tested here. An entry of the wrong kind, such as a string
  // under "HMAC256", still yields an object and fails later in getCertificate.
  if (plist.find(kCertificateKey) == nullptr || plist.find(kCertSignatureKey) == nullptr) {
    return nullptr;
  }
  return std::make_shared<const OVWrappedCert>(plist);
}

OVWrappedCertPtr OVWrappedCert::wrappedCertificateWithPlistData(std::string_view bytes) {
  std::optional<OVPlistValue> plist = ovu_propertyListFromData(bytes);
  if (!plist || plist->dictionary() == nullptr) return nullptr;
  return wrappedCertificateWithPlist(*plist->dictionary());
}

std::optional<std::vector<uint8_t>> OVWrappedCert::computeSignatureForCert(
    std::span<const uint8_t> certificate, std::span<const uint8_t> key) {
  // An empty input has no signature, so an empty certificate can be neither wrapped nor handed
  // out.
  if (certificate.empty() || key.empty()) return std::nullopt;
  return ovu_hmacSHA256(key, certificate);
}

std::optional<std::string> OVWrappedCert::plistData() const {
  OVError error;
  std::optional<std::string> data = ovu_propertyListBinaryData(OVPlistValue(wrapper_), &error);
  if (!data) OVLog::log(OVLogLevelError, "%@", error);
  return data;
}

const std::vector<uint8_t>* OVWrappedCert::getSafeDataForKey(std::string_view key) const {
  const OVPlistValue* value = wrapper_.find(key);
  // Null covers both an absent key and a value that is not bytes. The pointer refers into wrapper_
  // and lasts no longer than this object.
  return value ? value->data() : nullptr;
}

std::optional<std::vector<uint8_t>> OVWrappedCert::getCertificate(
    std::span<const uint8_t> key) const {
  const std::vector<uint8_t>* certificate = getSafeDataForKey(kCertificateKey);
  const std::vector<uint8_t>* stored = getSafeDataForKey(kCertSignatureKey);
  if (certificate == nullptr || stored == nullptr) return std::nullopt;
  std::optional<std::vector<uint8_t>> expected = computeSignatureForCert(*certificate, key);
  // The test of expected must come first, because the comparison dereferences it; it is empty when
  // the stored certificate or the key is empty.
  if (!expected || !ovu_constantTimeEquals(*expected, *stored)) return std::nullopt;
  return *certificate;
}

std::optional<std::vector<uint8_t>> OVWrappedCert::getCertificate(
    const OVSettings& settings) const {
  std::optional<std::vector<uint8_t>> key = OVWrappedCommand::getSigningKey(settings);
  if (!key) return std::nullopt;
  // The vector converts to a span, which selects the overload taking a key, so this does not call
  // itself.
  std::optional<std::vector<uint8_t>> certificate = getCertificate(*key);
  // A missing or mistyped entry also lands here and is logged with the same message as a wrong
  // signature. An unreadable key has already returned above, logged by getSigningKey.
  if (!certificate) {
    OVLog::log(OVLogLevelError,
               "The wrapped certificate fails its signature check; it is not used");
  }
  return certificate;
}
