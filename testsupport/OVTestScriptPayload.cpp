/*
 * Builds an encrypted script payload in three layers, each handing its bytes to the next: the
 * script is written as a property list and signed, the signed bytes get a random key, and the last
 * layer encrypts them and frames the result. The two lower layers can be entered directly with
 * bytes of the caller's choice. Refused sizes and failing OpenSSL calls throw std::runtime_error,
 * so no half-built payload is returned.
 */
#include "testsupport/OVTestScriptPayload.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "foundation/base/OVBase64.h"
#include "foundation/crypto/OVOpenSSL.h"
#include "foundation/runner/OVScript.h"
#include "testsupport/OVTestCMSSigner.h"

namespace {

constexpr size_t kKeyLength = 32;
constexpr size_t kIVLength = 12;
constexpr int kTagLength = 16;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("script payload: ") + what);
}

std::vector<uint8_t> randomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  check(RAND_bytes(bytes.data(), static_cast<int>(count)) == 1, "RAND_bytes");
  return bytes;
}

// Keeps the low 16 bits, high byte first: 12 becomes 00 0c.
void appendBigEndian16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xff));
}

}  // namespace

std::vector<uint8_t> ovTestEncryptScriptPayload(std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> key) {
  // OpenSSL gets a bare pointer to the key and reads 32 bytes from it, so a shorter span would be
  // read past its end.
  check(key.size() == kKeyLength, "the key must have 32 bytes");
  // EVP_EncryptUpdate takes its length as an int; the upper bound keeps the cast below from
  // overflowing.
  check(!plaintext.empty() && plaintext.size() <= static_cast<size_t>(INT_MAX),
        "the plaintext must have 1 to INT_MAX bytes");
  const std::vector<uint8_t> iv = randomBytes(kIVLength);
  OVCipherContextPtr context(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> ciphertext(plaintext.size());
  std::vector<uint8_t> tag(kTagLength);
  int length = 0;
  int finalLength = 0;
  check(context &&
            EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1,
        "EVP_EncryptInit_ex");
  // The IV length can be set only once the cipher is chosen and must be set before the IV is
  // given, hence the two init calls around this one.
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                            nullptr) == 1,
        "EVP_CTRL_GCM_SET_IVLEN");
  check(EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), iv.data()) == 1,
        "EVP_EncryptInit_ex");
  check(EVP_EncryptUpdate(context.get(), ciphertext.data(), &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) == 1,
        "EVP_EncryptUpdate");
  // GCM adds no padding, so this writes no bytes and the ciphertext stays as long as the
  // plaintext. It does complete the tag, which can be read only afterwards.
  check(EVP_EncryptFinal_ex(context.get(), ciphertext.data() + length, &finalLength) == 1,
        "EVP_EncryptFinal_ex");
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, tag.data()) == 1,
        "EVP_CTRL_GCM_GET_TAG");
  ciphertext.resize(static_cast<size_t>(length + finalLength));

  // Framing adds 38 bytes: for 100 bytes of plaintext, 8 of header, 12 of IV, 2 reserved, 100 of
  // ciphertext and 16 of tag make 138.
  std::vector<uint8_t> payload = {0, 0};
  appendBigEndian16(payload, 1);  // version
  appendBigEndian16(payload, 1);  // cipher id
  appendBigEndian16(payload, iv.size());
  payload.insert(payload.end(), iv.begin(), iv.end());
  payload.insert(payload.end(), {0, 0});
  payload.insert(payload.end(), ciphertext.begin(), ciphertext.end());
  payload.insert(payload.end(), tag.begin(), tag.end());
  return payload;
}

OVTestScriptPayload ovTestSealScriptPayload(std::vector<uint8_t> signedScript) {
  OVTestScriptPayload payload;
  payload.key = randomBytes(kKeyLength);
  payload.keyBase64 = ovu_base64Encode(payload.key);
  payload.encrypted = ovTestEncryptScriptPayload(signedScript, payload.key);
  payload.body = ovu_base64Encode(payload.encrypted);
  // Moved last, because the encryption above still reads it.
  payload.signedScript = std::move(signedScript);
  return payload;
}

OVTestScriptPayload ovTestScriptPayload(const std::string& script, bool runAsRoot,
                                        const TestPKI::Credential& signer, bool padByte) {
  std::optional<std::string> content = OVScript(script, runAsRoot).serializeToPlist();
  check(content.has_value(), "the script cannot be written as a property list");
  std::vector<uint8_t> signedScript = ovTestSignedData(
      {reinterpret_cast<const uint8_t*>(content->data()), content->size()}, {signer});
  // Appended after signing, so the byte lies outside the signed data but is encrypted and
  // authenticated with it.
  if (padByte) signedScript.push_back(0);
  return ovTestSealScriptPayload(std::move(signedScript));
}
