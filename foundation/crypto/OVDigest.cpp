/*
 * Computes SHA-256 digests of files and of bytes arriving in pieces, HMAC-SHA256 codes, and
 * compares such values in constant time. Library failures come back as an empty optional, with
 * OpenSSL's error queue drained. The incremental digest holds a failure until finish() reports it,
 * then starts over.
 */
#include "foundation/crypto/OVDigest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>

#include "foundation/crypto/OVOpenSSL.h"
#include "foundation/platform/OVFileSystem.h"

namespace {

using OVDigestContextPtr = std::unique_ptr<EVP_MD_CTX, OVOpenSSLFree<EVP_MD_CTX_free>>;

}  // namespace

std::optional<std::vector<uint8_t>> ovu_hmacSHA256(std::span<const uint8_t> key,
                                                   std::span<const uint8_t> message) {
  if (key.empty()) return std::nullopt;
  // Sized for the largest digest the library knows, then cut to the 32 bytes actually written.
  std::vector<uint8_t> mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // A message without bytes is still signed; OpenSSL wants a valid pointer for it.
  static const uint8_t kNoBytes = 0;
  const uint8_t* bytes = message.empty() ? &kNoBytes : message.data();
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes, message.size(),
           mac.data(), &length) == nullptr) {
    ovu_takeOpenSSLErrors();
    return std::nullopt;
  }
  mac.resize(length);
  return mac;
}

bool ovu_constantTimeEquals(std::span<const uint8_t> left, std::span<const uint8_t> right) {
  // CRYPTO_memcmp takes a single length for both buffers, so unequal sizes must be turned away
  // first.
  if (left.size() != right.size()) return false;
  if (left.empty()) return true;
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::optional<std::vector<uint8_t>> ovu_sha256OfFile(const std::filesystem::path& file,
                                                     OVError* error) {
  OVError cause;
  // The cause is collected separately so that the caller's error can carry this layer's code and
  // keep the file system's error beneath it.
  OVFileDescriptor fd = ovu_openRegularFile(file, &cause);
  if (!fd) {
    ovu_setError(error, kOVCryptoErrorDomain, kOVCryptoErrorFileUnopenable, cause.description,
                 std::make_shared<OVError>(cause));
    return std::nullopt;
  }
  OVDigestContextPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    ovu_setError(error, kOVCryptoErrorDomain, kOVCryptoErrorCipher, ovu_takeOpenSSLErrors());
    return std::nullopt;
  }
  // The pieces are fed to the digest in file order; a read failing partway discards what was
  // digested so far.
  const bool read = ovu_readInPieces(
      fd.get(), kOVFileDigestChunk,
      [&](std::string_view piece) { EVP_DigestUpdate(context.get(), piece.data(), piece.size()); },
      file, &cause);
  if (!read) {
    ovu_setError(error, kOVCryptoErrorDomain, kOVCryptoErrorFileUnreadable, cause.description,
                 std::make_shared<OVError>(cause));
    return std::nullopt;
  }
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  digest.resize(length);
  return digest;
}

// While valid is false, update() ignores its input and finish() gives nothing, so a digest that
// missed bytes is never returned.
struct OVSHA256::Context {
  OVDigestContextPtr digest{EVP_MD_CTX_new()};
  bool valid = false;

  // Runs at construction and after every finish(); initialising the same context again drops its
  // earlier state, so one allocation serves many digests.
  void start() {
    valid = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
    if (!valid) ovu_takeOpenSSLErrors();
  }
};

OVSHA256::OVSHA256() : context_(std::make_unique<Context>()) { context_->start(); }

// Defined here because the unique_ptr needs the complete Context to delete it, and the header only
// declares that type.
OVSHA256::~OVSHA256() = default;

void OVSHA256::update(std::string_view bytes) {
  if (context_->valid && !bytes.empty() &&
      EVP_DigestUpdate(context_->digest.get(), bytes.data(), bytes.size()) != 1) {
    ovu_takeOpenSSLErrors();
    context_->valid = false;
  }
}

std::optional<std::vector<uint8_t>> OVSHA256::finish() {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  const bool done =
      context_->valid && EVP_DigestFinal_ex(context_->digest.get(), digest.data(), &length) == 1;
  if (!done) ovu_takeOpenSSLErrors();
  // Restarted on failure too, so one failed digest does not spoil the next.
  context_->start();
  if (!done) return std::nullopt;
  digest.resize(length);
  return digest;
}
