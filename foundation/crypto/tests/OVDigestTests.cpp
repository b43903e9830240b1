/*
 * Checks the SHA-256 and HMAC helpers against known values and against OpenSSL's one-shot SHA256,
 * with input from memory, from files and from a stream fed in pieces. Two small helpers turn text
 * into bytes and digests into lower-case hex, so that expected values can stand as literals.
 */
#include "foundation/crypto/OVDigest.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <string>

#include "testsupport/OVTestHome.h"

namespace {

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Writes the high half of each byte first: 0xba gives index 11, 'b', and then index 10, 'a'.
std::string hex(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : data) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

TEST(OVDigestTest, HMACMatchesThePublishedVectorAndNeedsAKey) {
  // RFC 4231, test case 2.
  auto mac = ovu_hmacSHA256(bytes("Jefe"), bytes("what do ya want for nothing?"));
  ASSERT_TRUE(mac);
  EXPECT_EQ(hex(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty message is still signed; without a key there is no signature.
  EXPECT_TRUE(ovu_hmacSHA256(bytes("Jefe"), {}));
  EXPECT_FALSE(ovu_hmacSHA256({}, bytes("message")));
}

TEST(OVDigestTest, ConstantTimeEqualsComparesLengthAndEveryByte) {
  struct Case {
    std::string left, right;
    bool equal;
  };
  // The unequal pairs differ in the last byte, in the first byte or in length only, so a
  // comparison that skips either end or stops at the shorter input fails one of them.
  const Case cases[] = {
      {"", "", true},        {"abc", "abc", true}, {"abc", "abd", false},
      {"xbc", "abc", false}, {"abc", "ab", false}, {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ovu_constantTimeEquals(bytes(c.left), bytes(c.right)), c.equal)
        << c.left << " / " << c.right;
  }
}

TEST(OVDigestTest, FileDigestReadsInPiecesAndReportsWhatFailed) {
  OVTestHome home;
  // Several pieces and a partial last one.
  std::string content;
  // As 31 is odd, the low byte of i * 31 takes all 256 values before it repeats.
  for (size_t i = 0; content.size() < 3 * kOVFileDigestChunk + 17; ++i) {
    content += static_cast<char>(i * 31);
  }
  ovTestWriteFile(home.path() / "package.ovp", content);
  std::vector<uint8_t> expected(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), expected.data());
  EXPECT_EQ(ovu_sha256OfFile(home.path() / "package.ovp"), expected);

  ovTestWriteFile(home.path() / "empty", "");
  // An empty file is valid input: it gives the digest of zero bytes, not an error.
  auto empty = ovu_sha256OfFile(home.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  OVError error;
  EXPECT_FALSE(ovu_sha256OfFile(home.path() / "missing", &error));
  EXPECT_EQ(error.code, kOVCryptoErrorFileUnopenable);
  // Neither a folder nor a FIFO is a package; the FIFO is refused without waiting for a writer.
  EXPECT_FALSE(ovu_sha256OfFile(home.path(), &error));
  EXPECT_EQ(error.code, kOVCryptoErrorFileUnopenable);
  ASSERT_EQ(::mkfifo((home.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ovu_sha256OfFile(home.path() / "fifo", &error));
  EXPECT_EQ(error.code, kOVCryptoErrorFileUnopenable);
}

}  // namespace

namespace {

TEST(OVDigestTest, StreamedDigestMatchesTheWholeAndStartsAgainAfterFinishing) {
  OVSHA256 digest;
  digest.update("ab");
  // An empty piece must leave the running digest as it is; the three calls together hash "abc".
  digest.update("");
  digest.update("c");
  auto first = digest.finish();
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(*first), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing was fed since the first finish(), so the digest of zero bytes shows that nothing of
  // "abc" is left in the object.
  auto empty = digest.finish();
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
