/*
 * Checks credential encryption and the SHA-256 digest against fixed answers. The encryption tests
 * each make their own settings from the defaults, so a key changed in one cannot reach another.
 * Expected lengths follow from the AES block: 16 bytes, padding included, give 32 hex digits.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/crypto/OVStringCrypto.h"

namespace {

TEST(OVStringCryptoTest, CredentialCipherTextMatchesKnownAnswersUnderTheDefaultKey) {
  OVSettings settings = OVSettings::defaultsFrom({});
  // Made with `openssl enc -aes-256-ecb -K <default key>`.
  EXPECT_EQ(ovu_encryptToHex("", settings), "7DD0AEB9C647641A5B79A4FA454DEA63");
  EXPECT_EQ(ovu_encryptToHex("Secret-Pa55!", settings), "90C2A3AF41C0997A36BFAC4FE11D41BC");
  // Sixteen bytes fill a block exactly, so a second block of pure padding follows. ECB encrypts
  // equal blocks equally, which is why its digits repeat the first answer above.
  EXPECT_EQ(ovu_encryptToHex("0123456789abcdef", settings),
            "522C9EC02603877274A3E870ADBD7C227DD0AEB9C647641A5B79A4FA454DEA63");
  EXPECT_EQ(ovu_encryptToHex("Grüße", settings), "C8CC2F8E4AC327FB624FC7AB8FCD0720");
}

TEST(OVStringCryptoTest, CipherTextLengthGainsAWholeBlockOnBlockBoundaries) {
  OVSettings settings = OVSettings::defaultsFrom({});
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    // Two digits a byte: 15 characters give 32, 16 give 64, and 100 give 32 * 7 = 224.
    EXPECT_EQ(ovu_encryptToHex(std::string(length, 'x'), settings).size(), 32 * (length / 16 + 1))
        << length;
  }
}

TEST(OVStringCryptoTest, KeyComesFromTheSettings) {
  OVSettings settings = OVSettings::defaultsFrom({});
  // The AES-256 example of FIPS-197 as the first block; the second is the padding block.
  settings.credentialCipherKeyHex =
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const char plain[] = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff";
  // The text starts with a zero byte, so its length is passed along; read as a C string it would
  // end at once.
  std::string cipherText = ovu_encryptToHex(std::string_view(plain, 16), settings);
  ASSERT_EQ(cipherText.size(), 64u);
  EXPECT_EQ(cipherText.substr(0, 32), "8EA2B7CA516745BFEAFC49904B496089");
}

TEST(OVStringCryptoTest, MalformedKeySettingFailsInsteadOfEncrypting) {
  OVSettings settings = OVSettings::defaultsFrom({});
  // The third key has the right length but two characters that are not hex digits; the last is one
  // byte too long.
  for (const char* key :
       {"", "00", "zz02030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00"}) {
    settings.credentialCipherKeyHex = key;
    OVError error;
    EXPECT_EQ(ovu_encryptToHex("secret", settings, &error), "") << key;
    EXPECT_FALSE(error.description.empty());
  }
}

TEST(OVStringCryptoTest, Sha256DigestIsUpperCaseHex) {
  EXPECT_EQ(ovu_Sha256Digest(""),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(ovu_Sha256Digest("abc"),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

}  // namespace
