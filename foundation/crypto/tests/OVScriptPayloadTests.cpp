/*
 * Checks script payload decryption against payloads that OpenSSL encrypts in the test itself. On
 * the usual path seal turns plaintext into ciphertext and tag, payloadOf frames them with the IV,
 * and decryptScriptPayload has to return the exact plaintext or nothing. The recorded console
 * output shows how far decryption got, so tests that check messages on each pass of a loop clear
 * the recorder first.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/crypto/OVScriptPayload.h"
#include "testsupport/OVTestHome.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t count) {
  Bytes bytes(count);
  // A count of zero skips RAND_bytes and gives an empty vector, which the key size test uses for
  // its key of length 0.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return bytes;
}

Bytes scriptBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The header stores numbers high byte first: an IV length of 12 becomes 00 0C. Bits above the
// lower sixteen are lost in the casts.
void appendBigEndian16(Bytes& out, unsigned value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xff));
}

struct Sealed {
  Bytes ciphertext;
  Bytes tag;
};

// AES-256-GCM encryption by OpenSSL directly, independent of the code under test.
Sealed seal(const Bytes& key, const Bytes& iv, const Bytes& plaintext) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Sealed sealed;
  // GCM ciphertext is as long as the plaintext; the 16 extra bytes are spare room, cut off again
  // below.
  sealed.ciphertext.resize(plaintext.size() + 16);
  sealed.tag.resize(16);
  int length = 0, finalLength = 0;
  // The order matters: the cipher must be set before the IV length, the length before the IV is
  // read, and the tag exists once the final call is done. The chain stops at the first failure,
  // and the context is freed before the throw.
  bool ok = EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                                nullptr) == 1 &&
            EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(context, sealed.ciphertext.data(), &length, plaintext.data(),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(context, sealed.ciphertext.data() + length, &finalLength) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, sealed.tag.data()) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) throw std::runtime_error("encryption failed");
  sealed.ciphertext.resize(static_cast<size_t>(length + finalLength));
  return sealed;
}

// A payload in the wire layout: reserved, version, cipher id, IV length, IV, reserved,
// ciphertext, tag.
Bytes payloadOf(const Bytes& iv, const Sealed& sealed, unsigned version = 1,
                unsigned cipherId = 1) {
  // The reserved bytes here and after the IV are not zero, so a decoder that insisted on zeros
  // would fail. With a 12-byte IV the ciphertext starts at 8 + 12 + 2 = 22.
  Bytes payload = {0xAB, 0xCD};
  appendBigEndian16(payload, version);
  appendBigEndian16(payload, cipherId);
  appendBigEndian16(payload, static_cast<unsigned>(iv.size()));
  payload.insert(payload.end(), iv.begin(), iv.end());
  payload.push_back(0xEE);
  payload.push_back(0xFF);
  payload.insert(payload.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  payload.insert(payload.end(), sealed.tag.begin(), sealed.tag.end());
  return payload;
}

class OVScriptPayloadTest : public ::testing::Test {
 protected:
  Bytes key = randomBytes(32);
  Bytes iv = randomBytes(12);
  // A signed-data object has no trailing pad byte; every byte of it must come back.
  Bytes plaintext = scriptBytes("0\x82\x01\x22 signed script content, last byte matters: Z");
  OVConsoleRecorder console;
};

}  // namespace

TEST_F(OVScriptPayloadTest, DecryptsTheWholePlaintextWhateverTheCipherIdSays) {
  for (unsigned cipherId : {1u, 2u, 0xFFFFu}) {
    Bytes payload = payloadOf(iv, seal(key, iv, plaintext), 7, cipherId);
    std::optional<Bytes> decrypted = decryptScriptPayload(payload, key);
    ASSERT_TRUE(decrypted) << cipherId;
    EXPECT_EQ(*decrypted, plaintext);
  }
  EXPECT_TRUE(console.contains("encrypted data header: version=7, cipherid=65535, ivlength=12"));
  EXPECT_TRUE(console.contains("decrypt data with length " + std::to_string(plaintext.size())));
}

TEST_F(OVScriptPayloadTest, NeverShowsThePlaintextOnTheConsole) {
  Bytes secret = scriptBytes("#!/bin/sh\necho TOPSECRET-SCRIPT-BODY\n");
  ASSERT_TRUE(decryptScriptPayload(payloadOf(iv, seal(key, iv, secret)), key));
  for (const std::string& line : console.lines()) {
    EXPECT_EQ(line.find("TOPSECRET"), std::string::npos) << line;
  }
}

// GCM uses a 12-byte IV as it stands but hashes other lengths into its counter block, so the
// length from the header must reach the cipher.
TEST_F(OVScriptPayloadTest, AcceptsOtherIVLengths) {
  for (size_t length : {1u, 16u, 64u}) {
    Bytes otherIV = randomBytes(length);
    std::optional<Bytes> decrypted =
        decryptScriptPayload(payloadOf(otherIV, seal(key, otherIV, plaintext)), key);
    ASSERT_TRUE(decrypted) << length;
    EXPECT_EQ(*decrypted, plaintext);
  }
}

TEST_F(OVScriptPayloadTest, RefusesATamperedPayloadOrTheWrongKey) {
  Bytes payload = payloadOf(iv, seal(key, iv, plaintext));
  const size_t headerEnd = 8 + iv.size() + 2;
  // headerEnd is 22 here, the first ciphertext byte. The others are the last ciphertext byte, the
  // first and last tag bytes and the first IV byte. GCM notices these changes when it compares
  // tags, hence the same final-step message.
  for (size_t index :
       {headerEnd, payload.size() - 17, payload.size() - 16, payload.size() - 1, size_t{8}}) {
    Bytes tampered = payload;
    tampered[index] ^= 0x01;
    console.clear();
    EXPECT_FALSE(decryptScriptPayload(tampered, key)) << index;
    EXPECT_TRUE(console.contains("EVP_DecryptFinal_ex failure")) << index;
  }
  Bytes otherKey = randomBytes(32);
  EXPECT_FALSE(decryptScriptPayload(payload, otherKey));
}

TEST_F(OVScriptPayloadTest, RefusesPayloadsAndKeysOfTheWrongSize) {
  Bytes payload = payloadOf(iv, seal(key, iv, plaintext));
  // Exactly L + 26 bytes: the header, IV, reserved bytes and tag, no ciphertext.
  Bytes noCiphertext = payloadOf(iv, Sealed{{}, randomBytes(16)});
  ASSERT_EQ(noCiphertext.size(), iv.size() + 26);
  EXPECT_FALSE(decryptScriptPayload(noCiphertext, key));

  // Lengths 0, 1 and 7 cut into the header, 8 leaves the header without its IV, and 20 ends right
  // after the 12 IV bytes.
  for (size_t length : {0u, 1u, 7u, 8u, 20u}) {
    EXPECT_FALSE(decryptScriptPayload(Bytes(payload.begin(), payload.begin() + length), key))
        << length;
  }
  // An IV length pointing past the end.
  Bytes longIV = payload;
  longIV[6] = 0xFF;
  longIV[7] = 0xFF;
  EXPECT_FALSE(decryptScriptPayload(longIV, key));

  for (size_t keyLength : {0u, 16u, 31u, 33u}) {
    EXPECT_FALSE(decryptScriptPayload(payload, randomBytes(keyLength))) << keyLength;
  }
}

TEST_F(OVScriptPayloadTest, RefusesAnEmptyIV) {
  // The payload is long enough at 8 + 0 + 2 + 40 + 16 = 66 bytes, so the refusal comes from
  // setting an IV length of zero. Random contents will do, as they are not reached.
  Bytes payload = payloadOf(Bytes{}, Sealed{randomBytes(40), randomBytes(16)});
  EXPECT_FALSE(decryptScriptPayload(payload, key));
  EXPECT_TRUE(console.contains("EVP_CIPHER_CTX_ctrl failure"));
}

TEST_F(OVScriptPayloadTest, DecryptAesGcmChecksItsOwnArguments) {
  Sealed sealed = seal(key, iv, plaintext);
  EXPECT_EQ(decryptAesGcm(key, iv, sealed.tag, sealed.ciphertext), plaintext);
  EXPECT_FALSE(decryptAesGcm(randomBytes(16), iv, sealed.tag, sealed.ciphertext));
  // GCM as a mode allows 12-byte tags, so this cut-off but matching tag has to be refused by the
  // function's own length check.
  EXPECT_FALSE(decryptAesGcm(key, iv, Bytes(sealed.tag.begin(), sealed.tag.begin() + 12),
                             sealed.ciphertext));
}

// A key of another length is refused before decryption starts, even one that begins with the
// right 32 bytes.
TEST_F(OVScriptPayloadTest, AKeyOfAnotherLengthIsRefusedBeforeDecryptionStarts) {
  const Sealed sealed = seal(key, iv, plaintext);
  const Bytes payload = payloadOf(iv, sealed);
  Bytes longer = key;
  longer.push_back(0x00);
  const Bytes shorter(key.begin(), key.end() - 1);
  for (const Bytes& wrong : {longer, shorter, Bytes{}}) {
    SCOPED_TRACE(wrong.size());
    console.clear();
    EXPECT_FALSE(decryptScriptPayload(payload, wrong));
    // A successful run logs a line with these words, so their absence shows that the key length
    // was checked first.
    EXPECT_FALSE(console.contains("decrypt data"));
  }
  EXPECT_FALSE(decryptAesGcm(longer, iv, sealed.tag, sealed.ciphertext));
}
