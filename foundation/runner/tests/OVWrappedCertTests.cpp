/*
 * Wraps a PEM certificate with an HMAC made under the device's signing key, writes it as a
 * property list and reads it back. Reading the file and checking the signature are separate steps:
 * a changed file can still give a wrapped object, and only `getCertificate` then refuses it. The
 * fixture provisions the key before each test, since wrapping needs it.
 */
#include "foundation/runner/OVWrappedCert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/crypto/OVDigest.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/runner/tests/RunnerTestValues.h"
#include "testsupport/OVTestSigningKey.h"

namespace {

const std::string kPEM =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUJ2y0\n"
    "-----END CERTIFICATE-----\n";

class OVWrappedCertTest : public ::testing::Test {
 protected:
  void SetUp() override { ovTestProvisionSigningKey(home_, kKey); }
  OVTestHome home_;
  OVConsoleRecorder console_;
};

TEST_F(OVWrappedCertTest, CertificateIsSignedOverItsWholeTextAndSurvivesTheFile) {
  OVWrappedCertPtr wrapped =
      OVWrappedCert::wrappedCertificateWithCertificate(bytes(kPEM), home_.settings());
  ASSERT_TRUE(wrapped);
  // The header and end lines and every line break are signed; no type is appended.
  EXPECT_EQ(*wrapped->getSafeDataForKey("HMAC256"), ovu_hmacSHA256(bytes(kKey), bytes(kPEM)));

  std::optional<std::string> data = wrapped->plistData();
  ASSERT_TRUE(data);
  EXPECT_THAT(*data, ::testing::StartsWith("bplist00"));
  OVWrappedCertPtr read = OVWrappedCert::wrappedCertificateWithPlistData(*data);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->getCertificate(home_.settings()), bytes(kPEM));
}

TEST_F(OVWrappedCertTest, AlteredOrForeignFilesGiveNoCertificate) {
  OVWrappedCertPtr wrapped =
      OVWrappedCert::wrappedCertificateWithCertificate(bytes(kPEM), home_.settings());
  ASSERT_TRUE(wrapped);
  std::string file = *wrapped->plistData();
  // One byte of the certificate changed inside the written file.
  std::string altered = file;
  // Four characters replace four, so the lengths and offsets inside the binary property list still
  // hold and the file parses. Only the signature can then give the change away. The search must
  // find its text, or `replace` throws.
  altered.replace(altered.find("MIIB"), 4, "MIIC");
  OVWrappedCertPtr tampered = OVWrappedCert::wrappedCertificateWithPlistData(altered);
  ASSERT_TRUE(tampered);
  EXPECT_FALSE(tampered->getCertificate(home_.settings()));
  EXPECT_TRUE(console_.contains("fails its signature check"));

  // Signed under another key.
  EXPECT_FALSE(wrapped->getCertificate(bytes("another key 0001")));
  // Either value missing, or not bytes.
  EXPECT_FALSE(
      OVWrappedCert::wrappedCertificateWithPlist({{"certificate", OVPlistValue(bytes(kPEM))}}));
  // Both keys are present, so the object is made. The certificate is text here instead of bytes,
  // and that is noticed only when it is asked for.
  OVWrappedCertPtr textual = OVWrappedCert::wrappedCertificateWithPlist(
      {{"certificate", OVPlistValue(kPEM)}, {"HMAC256", OVPlistValue(bytes("x"))}});
  ASSERT_TRUE(textual);
  EXPECT_FALSE(textual->getCertificate(bytes(kKey)));
  EXPECT_FALSE(OVWrappedCert::wrappedCertificateWithPlistData("not a property list"));
}

TEST_F(OVWrappedCertTest, NothingIsWrappedWithoutACertificateOrAKey) {
  EXPECT_FALSE(OVWrappedCert::wrappedCertificateWithCertificate({}, home_.settings()));
  // The key file is moved out of reach only after the empty certificate has been tried, so each
  // refusal has a single cause: first no certificate, then no key.
  home_.settings().commandSigningKeyFile = home_.path() / "missing";
  EXPECT_FALSE(OVWrappedCert::wrappedCertificateWithCertificate(bytes(kPEM), home_.settings()));
}

}  // namespace
