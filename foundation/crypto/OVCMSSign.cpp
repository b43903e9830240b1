/*
 * Signs a block of bytes with a certificate and private key through OpenSSL and returns the
 * detached CMS signature as DER. The input is wrapped in a memory BIO, signed, then encoded into a
 * vector; a failure at any of these steps is logged and gives an empty optional.
 */
#include "foundation/crypto/OVCMSSign.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include <climits>
#include <memory>

#include "foundation/log/OVLog.h"

namespace {

using CMSPtr = std::unique_ptr<CMS_ContentInfo, OVOpenSSLFree<CMS_ContentInfo_free>>;

// Binary content, detached, without signed attributes or S/MIME capabilities: the signature
// covers exactly the bytes given, which the receiver holds already.
constexpr unsigned int kDetachedRawSignature =
    CMS_DETACHED | CMS_BINARY | CMS_NOATTR | CMS_NOSMIMECAP;

}  // namespace

std::optional<std::vector<uint8_t>> ovu_signDetachedCMS(X509* certificate, EVP_PKEY* privateKey,
                                                        std::span<const uint8_t> data) {
  // Errors left on this thread by earlier OpenSSL calls would otherwise mix with those read after
  // a failure here.
  ERR_clear_error();
  // The BIO takes its length as an int, so a larger size would not survive the cast below.
  if (certificate == nullptr || privateKey == nullptr || data.size() > INT_MAX) {
    OVLog::log(OVLogLevelError, "Unable to sign: no certificate, no key or too much data");
    return std::nullopt;
  }
  // The library takes no null buffer, not even for no bytes.
  static const uint8_t kNoBytes = 0;
  OVBIOPtr content(
      BIO_new_mem_buf(data.empty() ? &kNoBytes : data.data(), static_cast<int>(data.size())));
  CMSPtr signature;
  if (content) {
    signature.reset(
        CMS_sign(certificate, privateKey, nullptr, content.get(), kDetachedRawSignature));
  }
  if (!signature) {
    OVLog::log(OVLogLevelError, "Unable to make the CMS signature: %@", ovu_takeOpenSSLErrors());
    return std::nullopt;
  }
  // With a null output the encoder only returns the length needed, which sizes the buffer for the
  // second call.
  const int length = i2d_CMS_ContentInfo(signature.get(), nullptr);
  std::vector<uint8_t> der(length > 0 ? static_cast<size_t>(length) : 0);
  // The encoder moves the pointer it is given past the bytes written, so it gets a separate
  // cursor.
  unsigned char* cursor = der.data();
  if (length <= 0 || i2d_CMS_ContentInfo(signature.get(), &cursor) != length) {
    OVLog::log(OVLogLevelError, "Unable to convert CMS signature into DER format.");
    ERR_clear_error();
    return std::nullopt;
  }
  return der;
}
