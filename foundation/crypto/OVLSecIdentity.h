#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/crypto/OVOpenSSL.h"

// The device's TLS client identity: the private key made at enrolment and the certificate the
// server signed for it. Both programs share it through the key store folder
// (settings.keyStoreFolder, 0700), which holds it as one PEM file (0600) named after the
// identity: the private key, then the certificate. Enrolment creates it, every launch loads
// it, the local retire deletes it.
class OVLSecIdentity {
 public:
  // <key store folder>/OrvaneClientIdentity.pem
  static std::filesystem::path identityFile(const OVSettings& settings);
  // <key store folder>/OrvaneClientIdentity.checksum: the size and checksum of the identity file
  // as last written, or as last decoded and found sound.
  static std::filesystem::path checksumFile(const OVSettings& settings);

  // The X.509 certificate of the DER bytes `der`, or null when they are not one.
  static OVX509Ptr decodeCert(std::span<const uint8_t> der);

  // The identity in the key store. Never null: a store without an identity gives an object
  // that is not configured, and so does a damaged file or one whose key does not match its
  // certificate, which is also logged. A sound identity whose checksum file disagrees with it
  // gets its checksum written anew.
  static std::shared_ptr<OVLSecIdentity> loadIdentityFromKeyChain(const OVSettings& settings);
  // Whether the key store holds an identity file that loadIdentityFromKeyChain() would read,
  // without reading or decoding it (and without logging).
  static bool isInKeyChain(const OVSettings& settings);
  // True when the key store's identity file is, byte for byte, one that was written or decoded
  // and found sound: its checksum file agrees with it. Learnt without decoding it, so without the
  // crypto library, and without logging. False says nothing more: an identity kept before its
  // checksum was, or one changed since, is judged by loadIdentityFromKeyChain(), which keeps the
  // checksum of one it finds sound.
  static bool isSoundInKeyChain(const OVSettings& settings);

  // Removes the identity and its checksum from the key store and logs the outcome; a store
  // without one is left as it is.
  static void deleteIdentityFromKeyChain(const OVSettings& settings);

  // Takes over `certificate` and `privateKey` (freed with the object, or at once on failure)
  // and makes them the identity of the key store, replacing an earlier one atomically: a
  // reader finds either the old identity or the new one. Null, logged and described in *error,
  // when either is missing, the key does not belong to the certificate, or the store cannot be
  // written.
  static std::shared_ptr<OVLSecIdentity> initWithCert(OVX509Ptr certificate, OVPKeyPtr privateKey,
                                                      const OVSettings& settings,
                                                      OVError* error = nullptr);

  // An identity that is not configured.
  OVLSecIdentity() = default;
  OVLSecIdentity(OVX509Ptr certificate, OVPKeyPtr privateKey);

  // Writes the certificate and key to the key store, and then their checksum, as initWithCert
  // does.
  [[nodiscard]] bool createIdentityFromOpenSSL(const OVSettings& settings,
                                               OVError* error = nullptr);

  // A detached CMS signature over `data` by this identity (raw content, no signed attributes),
  // its DER bytes as Base64 text; nothing, logged, when the identity cannot sign.
  std::optional<std::string> sign(std::span<const uint8_t> data) const;

  // Logs at level Debug "Cert serial : <n>", n being the first byte of the certificate's serial
  // number; nothing without a certificate.
  void printCert() const;

  // True when the object holds a certificate and its private key.
  bool isConfigured() const { return certificate_ && privateKey_; }
  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* privateKey() const { return privateKey_.get(); }

 private:
  OVX509Ptr certificate_;
  OVPKeyPtr privateKey_;
};
