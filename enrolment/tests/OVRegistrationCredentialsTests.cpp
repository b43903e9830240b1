/*
 * Checks how ovu_buildCredentials turns typed secrets or a token into the credentials of a
 * registration request. One table goes through the schemes and checks which fields are set and
 * whether they travel as cipher text or as they came; the other tests cover the length and
 * alphabet of the cipher text and the input that yields no credentials. Cipher text is opened
 * again with OpenSSL itself, so a mistake in the product's own cipher code can't cancel itself
 * out. The tests start from settingsWithKey, because enciphering needs a key.
 */
#include "enrolment/OVRegistrationCredentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/OVSettings.h"

namespace {

// The key is 64 hex digits, the 32 bytes that AES-256 takes. Being fixed, it lets decipher() open
// what the code under test enciphered from the same settings.
OVSettings settingsWithKey() {
  OVSettings settings = OVSettings::defaultsFrom(OVSettingsEnvironment{});
  settings.credentialCipherKeyHex =
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  return settings;
}

// Deciphers credential cipher text with OpenSSL directly: AES-256-ECB, PKCS#7 padding.
std::string decipher(const std::string& hex, const OVSettings& settings) {
  // Reads two digits at a time, so "0A1b" gives the bytes 0x0A and 0x1B. Writing the bound as i +
  // 1 < size keeps empty text from wrapping around and drops an odd last digit; std::stoi throws
  // if a pair doesn't start with a hex digit.
  auto bytesOf = [](const std::string& text) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
      bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  };
  std::vector<unsigned char> key = bytesOf(settings.credentialCipherKeyHex);
  std::vector<unsigned char> cipherText = bytesOf(hex);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  // OpenSSL may need room for one block more than the input while it deciphers, hence the 16 extra
  // bytes.
  std::vector<unsigned char> plain(cipherText.size() + 16);
  int written = 0;
  int last = 0;
  // Each call returns 1 on success. Update holds the last block back, and Final strips its padding
  // and appends the rest after `written`: for "ada" in one block, Update writes 0 bytes and Final
  // 3. Final fails when the padding doesn't fit.
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(context.get(), plain.data(), &written, cipherText.data(),
                        static_cast<int>(cipherText.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) != 1) {
    // Matches no expected value, so the caller's comparison fails and shows this text.
    return "<undecipherable>";
  }
  return std::string(plain.begin(), plain.begin() + written + last);
}

}  // namespace

TEST(OVRegistrationCredentials, FollowTheSchemeThatIsKnown) {
  const OVSettings settings = settingsWithKey();
  struct Case {
    const char* name;
    OVCredentialInputs inputs;
    // Covers the user name, password and PIN; the two nonces are compared as sent in every row.
    bool enciphered;
    std::optional<std::string> password;  // deciphered, or as sent when not enciphered
    std::optional<std::string> pin;
    // For both nonces, nullopt means the field must be absent, while "" means it must be present
    // but empty, as in the rows where the token is still to come.
    std::optional<std::string> zeroTouchNonce;
    std::optional<std::string> hybridNonce;
  };
  const auto native = OVRegistrationAuthInfo::authInfoWithAuthMode(3);
  const auto web = OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://login.test/");
  // Inputs are the user name, the password or token, the PIN, the silent flag and the scheme. The
  // silent flag outweighs the scheme: with `native` the token still becomes the zero-touch nonce
  // and the PIN is dropped.
  const std::vector<Case> cases = {
      {"no scheme yet, nothing typed",
       {"ada", std::nullopt, std::nullopt, false, std::nullopt},
       true,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"no scheme yet, a password typed",
       {"ada", "pass", std::nullopt, false, std::nullopt},
       true,
       "pass",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"native, password and PIN",
       {"ada", "pass", "1234", false, native},
       true,
       "pass",
       "1234",
       std::nullopt,
       std::nullopt},
      {"native, PIN only",
       {"ada", std::nullopt, "1234", false, native},
       true,
       std::nullopt,
       "1234",
       std::nullopt,
       std::nullopt},
      {"web login",
       {"ada", "web-token", "1234", false, web},
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "web-token"},
      {"web login without token",
       {"ada", std::nullopt, std::nullopt, false, web},
       false,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       ""},
      {"silent",
       {"silent@test", "zt-token", "1234", true, native},
       false,
       std::nullopt,
       std::nullopt,
       "zt-token",
       std::nullopt},
      {"silent before the token",
       {"silent@test", std::nullopt, std::nullopt, true, web},
       false,
       std::nullopt,
       std::nullopt,
       "",
       std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    OVError error;
    auto credentials = ovu_buildCredentials(test.inputs, settings, &error);
    ASSERT_TRUE(credentials) << error;
    auto shown = [&](const std::string& sent) {
      return test.enciphered ? decipher(sent, settings) : sent;
    };
    EXPECT_EQ(shown(credentials->username()), *test.inputs.username);
    if (test.enciphered) {
      EXPECT_NE(credentials->username(), *test.inputs.username);
    }
    EXPECT_EQ(credentials->hasPassword(), test.password.has_value());
    if (test.password) {
      EXPECT_EQ(shown(credentials->password()), *test.password);
    }
    EXPECT_EQ(credentials->hasPin(), test.pin.has_value());
    if (test.pin) {
      EXPECT_EQ(shown(credentials->pin()), *test.pin);
    }
    EXPECT_EQ(credentials->hasZeroTouchNonce(), test.zeroTouchNonce.has_value());
    if (test.zeroTouchNonce) {
      EXPECT_EQ(credentials->zeroTouchNonce(), *test.zeroTouchNonce);
    }
    EXPECT_EQ(credentials->hasHybridNonce(), test.hybridNonce.has_value());
    if (test.hybridNonce) {
      EXPECT_EQ(credentials->hybridNonce(), *test.hybridNonce);
    }
    EXPECT_FALSE(credentials->hasToken());
  }
}

// The padding adds 1 to 16 bytes, so n bytes fill n / 16 + 1 blocks of 32 hex digits each: 0 and
// 15 bytes give 32 digits, 16 bytes give 64. The last password has 16 characters but 20 bytes in
// UTF-8, which also makes two blocks.
TEST(OVRegistrationCredentials, CipherTextGrowsByWholeBlocks) {
  const OVSettings settings = settingsWithKey();
  for (const auto& [password, digits] :
       std::vector<std::pair<std::string, size_t>>{{"", 32},
                                                   {std::string(15, 'p'), 32},
                                                   {std::string(16, 'p'), 64},
                                                   {"pässwörd-ünïcode", 64}}) {
    SCOPED_TRACE(password);
    auto credentials = ovu_buildCredentials(
        {"ada", password, std::nullopt, false, OVRegistrationAuthInfo::authInfoWithAuthMode(1)},
        settings);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->password().size(), digits);
    // The digits must be upper case; a single lower-case one would be found here.
    EXPECT_EQ(credentials->password().find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(decipher(credentials->password(), settings), password);
  }
}

TEST(OVRegistrationCredentials, NoneWithoutAUserNameOrAUsableKey) {
  OVSettings settings = settingsWithKey();
  EXPECT_FALSE(
      ovu_buildCredentials({std::nullopt, "pass", std::nullopt, false, std::nullopt}, settings));
  // Empty counts as missing, and the silent flag makes no exception.
  EXPECT_FALSE(ovu_buildCredentials({"", "pass", std::nullopt, true, std::nullopt}, settings));

  // Replaced only after the checks above, so that there the missing user name is the one reason
  // for getting nothing.
  settings.credentialCipherKeyHex = "not a key";
  OVError error;
  EXPECT_FALSE(
      ovu_buildCredentials({"ada", "pass", std::nullopt, false, std::nullopt}, settings, &error));
  EXPECT_EQ(error.domain, kOVCryptoErrorDomain);
  // Credentials sent as they are need no key.
  EXPECT_TRUE(ovu_buildCredentials({"ada", "tok", std::nullopt, true, std::nullopt}, settings));
}
