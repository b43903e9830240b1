/*
 * Unwraps CMS signed data and returns the embedded content only after three checks pass in order:
 * exactly one signer, a valid signature, and a signer certificate that chains to the given root.
 * Signature and chain are checked separately, because the first proves only that some certificate
 * carried in the message made the signature, and the second ties that certificate to the root.
 * Content is buffered in memory meanwhile and copied out last, so no refused message yields bytes.
 * Refusals go through one helper that logs, fills the error and returns nothing.
 */
#include "foundation/crypto/OVCMSVerification.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <string>
#include <string_view>

#include "foundation/base/OVBase64.h"
#include "foundation/crypto/OVOpenSSL.h"
#include "foundation/log/OVLog.h"

namespace {

constexpr const char* kOperation = "decodeSignedDataValidatingRoot";

constexpr std::string_view kPEMHeader = "-----BEGIN CERTIFICATE-----";
constexpr size_t kPEMFooterLength = std::string_view("-----END CERTIFICATE-----").size();
// Header, footer and one Base64 group.
constexpr size_t kShortestCertificate = kPEMHeader.size() + kPEMFooterLength + 4;

using CMSPtr = std::unique_ptr<CMS_ContentInfo, OVOpenSSLFree<CMS_ContentInfo_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OVOpenSSLFree<X509_STORE_free>>;
using X509StoreContextPtr = std::unique_ptr<X509_STORE_CTX, OVOpenSSLFree<X509_STORE_CTX_free>>;

// CMS_get1_certs hands over a reference to each certificate along with the stack, so both have to
// be released.
void freeCertificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OVOpenSSLFree<freeCertificates>>;

std::optional<std::vector<uint8_t>> refuse(OVError* error, unsigned level,
                                           const std::string& logLine,
                                           const std::string& description) {
  OVLog::log(level, "%@", logLine);
  ovu_setError(error, kOVCryptoErrorDomain, kOVCryptoErrorSignedData, description);
  return std::nullopt;
}

// A call into OpenSSL that failed, with what OpenSSL says about it.
std::optional<std::vector<uint8_t>> refuseCall(OVError* error, const char* call,
                                               std::string reason = {}) {
  // The queue is drained even when the caller gives its own reason, so nothing stale stays on this
  // thread for a later call.
  std::string openSSL = ovu_takeOpenSSLErrors();
  if (reason.empty()) reason = openSSL.empty() ? "failed" : openSSL;
  return refuse(error, OVLogLevelError,
                ovu_format("Error calling %@ in %@:%@", call, kOperation, reason),
                ovu_format("%@: %@", call, reason));
}

// Null covers a root shorter than 56 bytes (an empty one included), undecodable Base64 and DER
// that does not parse; chainFailure turns it into a refusal.
OVX509Ptr certificateFromRoot(std::span<const uint8_t> root) {
  std::optional<std::vector<uint8_t>> der = derData(root);
  if (!der || der->size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* cursor = der->data();
  return OVX509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
}

// Why the signer's certificate does not chain to the root, or nothing when it does.
std::optional<std::string> chainFailure(X509* signer, CMS_ContentInfo* message,
                                        std::span<const uint8_t> root) {
  OVX509Ptr anchor = certificateFromRoot(root);
  if (!anchor) return "the root certificate cannot be read";
  X509StorePtr store(X509_STORE_new());
  X509StoreContextPtr context(X509_STORE_CTX_new());
  // Certificates the message carries may only link the signer to the root, never anchor it.
  X509StackPtr carried(CMS_get1_certs(message));
  // The store takes its own reference to the anchor. X509_V_FLAG_PARTIAL_CHAIN lets the chain end
  // at a root that is not self-signed; it also accepts a signer that is itself the root, as a
  // chain of one.
  if (!store || !context || X509_STORE_add_cert(store.get(), anchor.get()) != 1 ||
      X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), signer, carried.get()) != 1) {
    std::string reason = ovu_takeOpenSSLErrors();
    return reason.empty() ? "the chain check cannot be set up" : reason;
  }
  // No purpose is set, so the signer's key usages are not held to e-mail protection.
  if (X509_verify_cert(context.get()) == 1) return std::nullopt;
  // The verdict is kept in the context, not in the error queue, so the queue is emptied and the
  // text comes from the context's code.
  ovu_takeOpenSSLErrors();
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

}  // namespace

std::optional<std::vector<uint8_t>> decodeSignedDataValidatingRoot(std::span<const uint8_t> message,
                                                                   std::span<const uint8_t> root,
                                                                   OVError* error) {
  // What an earlier failure on this thread left must not be reported as ours.
  ERR_clear_error();
  // d2i_CMS_ContentInfo takes its length as a long, so a larger size must be refused before the
  // cast.
  if (message.empty() || message.size() > static_cast<size_t>(LONG_MAX)) {
    return refuseCall(error, "d2i_CMS_ContentInfo", "no signed data");
  }
  const unsigned char* cursor = message.data();
  CMSPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(message.size())));
  if (!cms) return refuseCall(error, "d2i_CMS_ContentInfo");
  // The signer list belongs to cms and must not be freed here; a null means another CMS type, such
  // as enveloped data.
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr) return refuseCall(error, "CMS_get0_SignerInfos", "not signed data");

  const int signerCount = sk_CMS_SignerInfo_num(signers);
  if (signerCount != 1) {
    const std::string count = std::to_string(signerCount < 0 ? 0 : signerCount);
    return refuse(error, OVLogLevelError,
                  ovu_format("%@: Error decoding signature -  Expected 1 signature but got %@",
                             kOperation, count),
                  "Expected 1 signature but got " + count);
  }

  // The signature over the content and the signed attributes, but not yet the signer's chain.
  OVBIOPtr content(BIO_new(BIO_s_mem()));
  if (!content) return refuseCall(error, "BIO_new");
  // With no certificates passed in, the signer's certificate is looked up among those in the
  // message, so a message that omits it fails here. CMS_BINARY keeps the content's bytes from
  // being translated as text.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(),
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    const std::string reason = ovu_takeOpenSSLErrors();
    return refuse(error, OVLogLevelInfo, ovu_format("%@: Signature is Invalid", kOperation),
                  "Signature is Invalid" + (reason.empty() ? "" : ": " + reason));
  }

  X509* signer = nullptr;
  // The certificate is attached to the signer info during CMS_verify, so this must come after it.
  // The pointer is borrowed from cms.
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, &signer, nullptr, nullptr);
  if (signer == nullptr) return refuseCall(error, "CMS_SignerInfo_get0_algs", "no signer");
  if (std::optional<std::string> failure = chainFailure(signer, cms.get(), root)) {
    return refuse(error, OVLogLevelInfo, ovu_format("%@: Certificate is Invalid", kOperation),
                  "Certificate is Invalid: " + *failure);
  }

  char* bytes = nullptr;
  // The BIO keeps ownership of the buffer, hence the copy. Signed content of zero bytes gives an
  // empty vector, which differs from the nothing of a refusal.
  const long length = BIO_get_mem_data(content.get(), &bytes);
  if (length < 0) return refuseCall(error, "BIO_get_mem_data");
  const auto* first = reinterpret_cast<const uint8_t*>(bytes);
  return std::vector<uint8_t>(first, first + length);
}

std::optional<std::vector<uint8_t>> derData(std::span<const uint8_t> certificate) {
  if (certificate.size() < kShortestCertificate) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(certificate.data()),
                              certificate.size());
  if (!text.starts_with(kPEMHeader)) {
    return std::vector<uint8_t>(certificate.begin(), certificate.end());
  }
  // The footer is cut by length, not compared: 100 bytes of PEM leave 100 - 27 - 25 = 48
  // characters to decode.
  return ovu_dataFromBase64String(
      text.substr(kPEMHeader.size(), text.size() - kPEMHeader.size() - kPEMFooterLength));
}
