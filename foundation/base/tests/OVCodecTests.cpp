#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/OVBase64.h"
#include "foundation/base/OVSettings.h"
#include "foundation/crypto/OVStringCrypto.h"

namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(OVBase64Test, EncodesWithPaddingForPartialGroups) {
  struct Case {
    std::vector<uint8_t> input;
    std::string encoded;
  };
  const Case cases[] = {
      {bytesOf(""), ""},
      {bytesOf("f"), "Zg=="},
      {bytesOf("fo"), "Zm8="},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg=="},
      {bytesOf("fooba"), "Zm9vYmE="},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {{0xFF, 0xFE, 0x00}, "//4A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ovu_base64Encode(c.input), c.encoded);
    EXPECT_EQ(ovu_base64EncodedLength(c.input.size()), c.encoded.size());
    EXPECT_EQ(ovu_dataFromBase64String(c.encoded), c.input) << c.encoded;
  }
}

TEST(OVBase64Test, DecoderSkipsEverythingOutsideTheAlphabet) {
  const std::vector<uint8_t> foobar = bytesOf("foobar");
  for (const char* text : {"Zm9vYmFy", "Zm9v\nYmFy", "Z\r\nm9vYm\nFy\n", "Zm9vYmFy  \n",
                           "  Zm9v YmFy", "Zm9v=YmFy", "Zm9v*Ym$F#y"}) {
    EXPECT_EQ(ovu_dataFromBase64String(text), foobar) << text;
  }
  // Padding is only skipped, so a trailing partial group decides the length alone.
  EXPECT_EQ(ovu_dataFromBase64String("Zm8"), bytesOf("fo"));
  EXPECT_EQ(ovu_dataFromBase64String("Zg"), bytesOf("f"));
  EXPECT_TRUE(ovu_dataFromBase64String("Z").empty());
  EXPECT_EQ(ovu_dataFromBase64String("Zm9vY"), bytesOf("foo"));
}

TEST(OVBase64Test, DecoderGivesNothingForNonASCIIOrAlphabetFreeText) {
  EXPECT_TRUE(ovu_dataFromBase64String("Zm9v\xC3\xA9YmFy").empty());
  EXPECT_TRUE(ovu_dataFromBase64String("====").empty());
  EXPECT_TRUE(ovu_dataFromBase64String(" \n\t ").empty());
  EXPECT_TRUE(ovu_dataFromBase64String("").empty());
}

TEST(OVBase64Test, EveryByteSequenceSurvivesARoundTripWithLineBreaks) {
  std::vector<uint8_t> data;
  for (int length = 0; length < 70; ++length) {
    std::string encoded = ovu_base64Encode(data);
    std::string wrapped;
    for (size_t index = 0; index < encoded.size(); ++index) {
      wrapped += encoded[index];
      if (index % 7 == 6) wrapped += "\r\n";
    }
    EXPECT_EQ(ovu_dataFromBase64String(encoded), data);
    EXPECT_EQ(ovu_dataFromBase64String(wrapped + "\n"), data);
    data.push_back(static_cast<uint8_t>(length * 37 + 11));
  }
}

TEST(OVStringCryptoTest, CredentialCipherTextMatchesKnownAnswersUnderTheDefaultKey) {
  OVSettings settings = OVSettings::defaultsFrom({});
  // Made with `openssl enc -aes-256-ecb -K <default key>`.
  EXPECT_EQ(ovu_encryptToHex("", settings), "7DD0AEB9C647641A5B79A4FA454DEA63");
  EXPECT_EQ(ovu_encryptToHex("Secret-Pa55!", settings), "9043A30F3730D02C0A180B1EB5E980EF");
  EXPECT_EQ(ovu_encryptToHex("0123456789abcdef", settings),
            "522C9EC02603877274A3E870ADBD7C227DD0AEB9C647641A5B79A4FA454DEA63");
  EXPECT_EQ(ovu_encryptToHex("Grüße", settings), "C8CC2F8E4AC327FB624FC7AB8FCD0720");
}

TEST(OVStringCryptoTest, CipherTextLengthGainsAWholeBlockOnBlockBoundaries) {
  OVSettings settings = OVSettings::defaultsFrom({});
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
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
  std::string cipherText = ovu_encryptToHex(std::string_view(plain, 16), settings);
  ASSERT_EQ(cipherText.size(), 64u);
  EXPECT_EQ(cipherText.substr(0, 32), "8EA2B7CA516745BFEAFC49904B496089");
}

TEST(OVStringCryptoTest, MalformedKeySettingFailsInsteadOfEncrypting) {
  OVSettings settings = OVSettings::defaultsFrom({});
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
