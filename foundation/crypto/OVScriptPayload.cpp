/*
 * Splits an encrypted script payload into IV, ciphertext and tag and decrypts it with AES-256-GCM.
 * decryptScriptPayload() reads the header and works out the ranges, then hands them on as views
 * into the payload, without copying, to decryptAesGcm(), which drives OpenSSL. Lengths are checked
 * before the reads that depend on them, and plaintext is returned only after the tag has matched.
 * Failures give nothing; those in decryptAesGcm() also log the step that failed.
 */
#include "foundation/crypto/OVScriptPayload.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "foundation/base/OVFormat.h"
#include "foundation/platform/OVConsole.h"

namespace {

constexpr size_t kHeaderLength = 8;
// Reserved bytes after the IV, and the tag.
constexpr size_t kFixedTrailerLength = 2 + kOVScriptTagLength;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The caller must have checked that offset + 1 lies inside `bytes`; the bytes 00 0C give 12.
unsigned bigEndian16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<unsigned>(bytes[offset]) << 8 | bytes[offset + 1];
}

std::optional<std::vector<uint8_t>> fail(const char* step) {
  ovu_consoleLog(step);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> decryptScriptPayload(std::span<const uint8_t> payload,
                                                         std::span<const uint8_t> key) {
  // The header fields end at offset 8, so this check must come before they are read.
  if (payload.size() < kHeaderLength) return std::nullopt;
  unsigned version = bigEndian16(payload, 2);
  unsigned cipherId = bigEndian16(payload, 4);
  size_t ivLength = bigEndian16(payload, 6);
  ovu_consoleLog(ovu_format("encrypted data header: version=%@, cipherid=%@, ivlength=%@", version,
                            cipherId, ivLength));

  // The smallest payload is 8 + L + 18 + 1 bytes, 39 for a 12-byte IV; this also keeps the
  // subtraction below from wrapping around.
  if (payload.size() < kHeaderLength + ivLength + kFixedTrailerLength + 1) return std::nullopt;
  if (key.size() != kOVScriptKeyLength) return std::nullopt;

  size_t ciphertextOffset = kHeaderLength + ivLength + 2;
  // With 100 bytes and a 12-byte IV the ciphertext starts at 22 and is 100 - 12 - 26 = 62 long,
  // ending at 84, where the tag begins.
  size_t ciphertextLength = payload.size() - ivLength - (kHeaderLength + kFixedTrailerLength);
  return decryptAesGcm(key, payload.subspan(kHeaderLength, ivLength),
                       payload.last(kOVScriptTagLength),
                       payload.subspan(ciphertextOffset, ciphertextLength));
}

std::optional<std::vector<uint8_t>> decryptAesGcm(std::span<const uint8_t> key,
                                                  std::span<const uint8_t> iv,
                                                  std::span<const uint8_t> tag,
                                                  std::span<const uint8_t> ciphertext) {
  ovu_consoleLog(ovu_format("decrypt data with length %@", ciphertext.size()));
  // OpenSSL takes lengths as int, so larger ones are refused before the casts.
  if (key.size() != kOVScriptKeyLength || tag.size() != kOVScriptTagLength ||
      ciphertext.size() > static_cast<size_t>(INT_MAX) ||
      iv.size() > static_cast<size_t>(INT_MAX)) {
    return fail("decrypt data: unusable key, tag or length");
  }

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return fail("EVP_CIPHER_CTX_new failure");
  // The cipher is chosen first and key and IV follow in a second call, because the IV length must
  // be set in between.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return fail("EVP_DecryptInit_ex failure");
  }
  // OpenSSL refuses an IV length of 0 here, which is what rejects a payload without an IV.
  if (iv.empty() || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                                        static_cast<int>(iv.size()), nullptr) != 1) {
    return fail("EVP_CIPHER_CTX_ctrl failure");
  }
  if (EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
    return fail("EVP_DecryptInit_ex failure");
  }

  std::vector<uint8_t> plaintext(ciphertext.size());
  int updateLength = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(context.get(), plaintext.data(), &updateLength, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    return fail("EVP_DecryptUpdate failure");
  }
  // The tag is only read, but this control takes a mutable pointer.
  std::vector<uint8_t> expectedTag(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expectedTag.size()),
                          expectedTag.data()) != 1) {
    return fail("EVP_CIPHER_CTX_ctrl set tag failure");
  }
  int finalLength = 0;
  // This call compares the tag set above. Until it succeeds the plaintext is unverified, so a
  // mismatch drops the buffer.
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + updateLength, &finalLength) != 1) {
    return fail("EVP_DecryptFinal_ex failure");
  }
  plaintext.resize(static_cast<size_t>(updateLength) + static_cast<size_t>(finalLength));
  ovu_consoleLog(ovu_format("decrypted data (%@)", plaintext.size()));
  return plaintext;
}
