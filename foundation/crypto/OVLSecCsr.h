#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/crypto/OVOpenSSL.h"
#include "protocol/constants/ConstantsRoot.h"

// The device's key pair and its PKCS#10 certificate signing request, made from the server's
// certificate-request profile during enrolment. The object keeps the DER request, which the
// certificate-signing step sends, and the private key, which the client identity takes over
// once the signed certificate comes back.
class OVLSecCsr {
 public:
  // Key-usage bits of the profile, in the bit order of the first byte of the X.509 key-usage
  // bit string; higher bits are ignored.
  static constexpr int32_t kDigitalSignature = 0x80;
  static constexpr int32_t kNonRepudiation = 0x40;
  static constexpr int32_t kKeyEncipherment = 0x20;
  static constexpr int32_t kDataEncipherment = 0x10;
  static constexpr int32_t kKeyAgreement = 0x08;
  static constexpr int32_t kKeyCertSign = 0x04;
  static constexpr int32_t kCRLSign = 0x02;
  static constexpr int32_t kEncipherOnly = 0x01;

  // Generates an RSA key of `keyLength` bits (public exponent 65537) and a request signed with
  // it: the subject holds one entry per pair, in order, named by the attribute the pair's key
  // names (its upper-case form first, else a short or long name compared ignoring case, or a
  // dotted OID) and valued with its UTF-8 text, in the oldest string type that holds it
  // (UTF8String only beyond Latin-1); a challenge-password attribute carries `challenge` (none
  // when it is empty); the extension request holds the key usage of `keyUsage`, not critical.
  // The digest follows `signatureAlgorithm`: 4 SHA-256, 5 SHA-384, 6 SHA-512, anything else
  // SHA-1. A subject entry the library refuses (unknown name, value it cannot hold, a NUL in
  // the value) is logged and left out; the request is still made. Null, logged and described
  // in *error, when the key length lies outside the range of `settings`, when any other part of
  // the request cannot be made, or when signing fails.
  static std::shared_ptr<OVLSecCsr> generateCsrWithKeyLength(
      int32_t keyLength, int32_t keyUsage, int32_t signatureAlgorithm,
      const std::vector<std::shared_ptr<const Constants_KeyValuePair>>& subjectAttributes,
      const std::string& challenge, const OVSettings& settings, OVError* error = nullptr);

  // The key-usage extension text of `keyUsage`: the set bits' names in the order of the bit
  // table, comma-separated ("digitalSignature,keyEncipherment" for 0xA0); empty for none.
  static std::string keyUsageText(int32_t keyUsage);

  // The digest a request is signed with for the profile's `signatureAlgorithm`.
  static const EVP_MD* digestForSignatureAlgorithm(int32_t signatureAlgorithm);

  // A request object holding `encodedRequest` (DER) and its private key.
  OVLSecCsr(std::vector<uint8_t> encodedRequest, OVPKeyPtr privateKey);

  std::vector<uint8_t> csrData() const;
  void setCsrData(std::vector<uint8_t> encodedRequest);

  // The private key while the object holds it; null once taken or cleaned up.
  EVP_PKEY* pkey() const { return pkey_.get(); }
  // Hands the private key over to the caller (the client identity); the object keeps none.
  OVPKeyPtr takePkey() { return std::move(pkey_); }
  // Frees the private key when one is held.
  void cleanup() { pkey_.reset(); }

 private:
  mutable std::mutex csrDataMutex_;
  std::vector<uint8_t> csrData_;
  OVPKeyPtr pkey_;
};
