/*
 * Makes CMS signed data in DER with OpenSSL from PEM certificates and keys on disk. Both public
 * functions go through one routine that opens a partial message, adds the signers, feeds in the
 * content and serialises the result. A failed step throws an exception that names the OpenSSL
 * call, and owning pointers release what was built so far. The entry points differ in what becomes
 * of that exception: one logs it and returns nothing, the other rethrows it as a plain
 * runtime_error.
 */
#include "testsupport/OVTestCMSSigner.h"

#include <openssl/cms.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/crypto/OVOpenSSL.h"
#include "foundation/log/OVLog.h"

namespace {

using CMSPtr = std::unique_ptr<CMS_ContentInfo, OVOpenSSLFree<CMS_ContentInfo_free>>;
// Frees the certificates along with the stack; sk_X509_free alone would leave them allocated.
void freeCertificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OVOpenSSLFree<freeCertificates>>;

struct SigningFailure : std::runtime_error {
  SigningFailure(const char* call, const std::string& reason)
      : std::runtime_error(reason), call(call) {}
  // Not owned: callers pass string literals, which outlive the exception.
  const char* call;
};

void check(bool ok, const char* call) {
  if (!ok) throw SigningFailure(call, ovu_takeOpenSSLErrors());
}

OVX509Ptr readCertificate(const std::filesystem::path& file) {
  OVBIOPtr bio(BIO_new_file(file.c_str(), "r"));
  check(bio != nullptr, "BIO_new_file");
  OVX509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(certificate != nullptr, "PEM_read_bio_X509");
  return certificate;
}

OVPKeyPtr readKey(const std::filesystem::path& file) {
  OVBIOPtr bio(BIO_new_file(file.c_str(), "r"));
  check(bio != nullptr, "BIO_new_file");
  OVPKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

std::vector<uint8_t> sign(std::span<const uint8_t> content,
                          const std::vector<TestPKI::Credential>& signers,
                          const std::vector<std::filesystem::path>& chain) {
  // BIO_new_mem_buf takes its length as an int, so larger content must stop here, before the cast
  // below.
  check(content.size() <= static_cast<size_t>(INT_MAX), "BIO_new_mem_buf");
  X509StackPtr extra(sk_X509_new_null());
  check(extra != nullptr, "sk_X509_new_null");
  for (const std::filesystem::path& file : chain) {
    OVX509Ptr certificate = readCertificate(file);
    check(sk_X509_push(extra.get(), certificate.get()) > 0, "sk_X509_push");
    // The stack owns the certificate once the push has succeeded. Until then the local pointer
    // does, so a failed push does not leak it and a successful one does not free it twice.
    certificate.release();
  }
  // CMS_PARTIAL keeps the message open for signers to be added before CMS_final. CMS_BINARY stops
  // OpenSSL from converting line ends as it does for text, so the content is signed byte for byte.
  // The message takes its own references to the certificates, and `extra` still frees its own.
  CMSPtr cms(CMS_sign(nullptr, nullptr, extra.get(), nullptr, CMS_PARTIAL | CMS_BINARY));
  check(cms != nullptr, "CMS_sign");
  for (const TestPKI::Credential& signer : signers) {
    OVX509Ptr certificate = readCertificate(signer.certificate);
    OVPKeyPtr key = readKey(signer.privateKey);
    // OpenSSL takes its own references to the certificate and the key, so both locals may go at
    // the end of each round.
    check(CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), CMS_BINARY) !=
              nullptr,
          "CMS_add1_signer");
  }
  if (signers.empty()) {
    // OpenSSL finalises no signed data without a signer; what is left is a certificates-only
    // message, which is what a server that forgot to sign would send.
    check(CMS_set_detached(cms.get(), 1) == 1, "CMS_set_detached");
  } else {
    OVBIOPtr input(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    check(input != nullptr, "BIO_new_mem_buf");
    // The content is read, digested and signed only here, so all signers must have been added
    // before.
    check(CMS_final(cms.get(), input.get(), nullptr, CMS_BINARY) == 1, "CMS_final");
  }
  const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
  check(length > 0, "i2d_CMS_ContentInfo");
  std::vector<uint8_t> der(static_cast<size_t>(length));
  // The first call only measured. The second writes and moves the pointer past the last byte, so
  // it gets a variable of its own.
  unsigned char* out = der.data();
  check(i2d_CMS_ContentInfo(cms.get(), &out) == length, "i2d_CMS_ContentInfo");
  return der;
}

}  // namespace

std::optional<std::vector<uint8_t>> dataWithSigner(std::span<const uint8_t> content,
                                                   const TestPKI::Credential& signer) {
  try {
    return sign(content, {signer}, {});
  } catch (const SigningFailure& failure) {
    OVLog::log(OVLogLevelError, "Error calling %@ in %@:%@", failure.call, "dataWithSigner",
               failure.what());
    return std::nullopt;
  }
}

std::vector<uint8_t> ovTestSignedData(std::span<const uint8_t> content,
                                      const std::vector<TestPKI::Credential>& signers,
                                      const std::vector<std::filesystem::path>& chain) {
  try {
    return sign(content, signers, chain);
  } catch (const SigningFailure& failure) {
    // The exception's text holds only OpenSSL's reason, so the call is put in front, as in "test
    // signing: BIO_new_file: ...".
    throw std::runtime_error(std::string("test signing: ") + failure.call + ": " + failure.what());
  }
}
