/*
 * Produces upper-case hexadecimal text from a string, either its AES-256-ECB encryption or its
 * SHA-256 digest, both written out by ovu_upperHex(). Encryption reads its key from the settings
 * on each call. An empty string means failure: a successful encryption gives at least 32 digits,
 * even for empty text, since padding then fills one block.
 */
#include "foundation/crypto/OVStringCrypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>
#include <vector>

#include "foundation/crypto/OVOpenSSL.h"

namespace {

// Keeps the length well inside the int that EVP_EncryptUpdate() takes.
constexpr size_t kLargestText = 1 << 20;

// Takes digits of either case and no separators; "4f" gives 4 << 4 | 15 = 79. Empty input gives an
// empty vector, not a failure, so the caller checks the size.
std::optional<std::vector<unsigned char>> bytesFromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char character) -> int {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> bytes;
  for (size_t index = 0; index < hex.size(); index += 2) {
    int high = digit(hex[index]);
    int low = digit(hex[index + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return bytes;
}

// Empties the error queue into *error and returns the empty string, so that callers can fail in
// one statement.
std::string cipherFailure(OVError* error, const std::string& what) {
  std::string detail = ovu_takeOpenSSLErrors();
  ovu_setError(error, kOVCryptoErrorDomain, kOVCryptoErrorCipher,
               detail.empty() ? what : what + ": " + detail);
  return {};
}

}  // namespace

std::string ovu_upperHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would index outside kDigits.
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::string ovu_encryptToHex(std::string_view text, const OVSettings& settings, OVError* error) {
  std::optional<std::vector<unsigned char>> key = bytesFromHex(settings.credentialCipherKeyHex);
  if (!key || key->size() != 32) {
    return cipherFailure(error, "The credential cipher key is not 64 hexadecimal digits");
  }
  if (text.size() > kLargestText) return cipherFailure(error, "The text is too long to encrypt");
  OVCipherContextPtr context(EVP_CIPHER_CTX_new());
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, key->data(), nullptr) != 1) {
    return cipherFailure(error, "Cannot set up the credential cipher");
  }
  // Padding adds 1 to 16 bytes, so 16 spare ones suffice: 20 bytes of text get 36 and use 32, 16
  // from the update and 16 from the final call.
  std::string cipherText(text.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(cipherText.data());
  int written = 0;
  int finalWritten = 0;
  if (EVP_EncryptUpdate(context.get(), out, &written,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) != 1) {
    return cipherFailure(error, "The credential cipher failed");
  }
  cipherText.resize(static_cast<size_t>(written + finalWritten));
  return ovu_upperHex(cipherText);
}

std::string ovu_Sha256Digest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest) == nullptr) {
    return {};
  }
  return ovu_upperHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}
