/*
 * Tests decodeSignedDataValidatingRoot() and derData() against messages and certificates made
 * afresh by a test PKI. The fixture supplies the PKI, a console recorder and one fixed content; a
 * test signs that content, verifies it against a chosen root and checks the returned bytes or the
 * error and console line. Accepted cases cover root encodings, key purposes, anchors below the top
 * and trailing bytes; refused ones cover signer count, trust, tampering and malformed input.
 */
#include "foundation/crypto/OVCMSVerification.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/OVTestCMSSigner.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes fileBytes(const std::filesystem::path& file) { return bytesOf(ovTestReadFile(file)); }

// The DER form of a PEM certificate file, by OpenSSL itself.
Bytes derOf(const std::filesystem::path& pemFile) {
  std::unique_ptr<FILE, decltype(&fclose)> file(std::fopen(pemFile.c_str(), "r"), fclose);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  // The first call only measures. The second writes and advances the pointer it is given, so it
  // gets `out`, a copy, rather than the vector's own pointer.
  const int length = i2d_X509(certificate.get(), nullptr);
  Bytes der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(certificate.get(), &out);
  return der;
}

// GoogleTest builds a new fixture for each test, so issued certificates and recorded console lines
// do not carry over from one to the next.
class OVCMSVerificationTest : public ::testing::Test {
 protected:
  OVCMSVerificationTest() : pki_(home_.path() / "pki") {}

  Bytes rootPEM() { return fileBytes(pki_.scriptSigningCA().certificate); }

  // Must stay declared before pki_, whose initializer uses home_.path(): members are built in
  // declaration order.
  OVTestHome home_;
  TestPKI pki_;
  OVConsoleRecorder console_;
  // The tampering tests look for these bytes inside the signed message and change the one at index
  // 30, so the content must stay longer than that.
  const Bytes content_ = bytesOf(
      "<plist><dict><key>ScriptData</key><string>echo hi</string>"
      "</dict></plist>");
};

// The root may be PEM, PEM without its final line break, or DER, and the result is the same;
// success writes nothing to the console.
TEST_F(OVCMSVerificationTest, GivesTheContentOfOneSignerChainingToTheRootInEitherForm) {
  const Bytes signedData = ovTestSignedData(content_, {pki_.scriptSigner()});
  Bytes pemWithoutLineBreak = rootPEM();
  // Makes sure that the byte removed next is the line break and not a dash of the END line.
  ASSERT_EQ(pemWithoutLineBreak.back(), '\n');
  pemWithoutLineBreak.pop_back();

  for (const Bytes& root :
       {rootPEM(), pemWithoutLineBreak, derOf(pki_.scriptSigningCA().certificate)}) {
    OVError error;
    std::optional<Bytes> verified = decodeSignedDataValidatingRoot(signedData, root, &error);
    ASSERT_TRUE(verified) << error;
    EXPECT_EQ(*verified, content_);
  }
  EXPECT_TRUE(console_.lines().empty());
}

// Each signer chains to the same root, so only the key usage differs between the rounds.
TEST_F(OVCMSVerificationTest, HoldsTheSignerToNoKeyPurpose) {
  // The signer of the test PKI is for code signing only; e-mail protection is not asked for.
  for (std::string usage : {"codeSigning", "emailProtection", ""}) {
    SCOPED_TRACE(usage);
    TestPKI::Credential signer = pki_.issueSigner(pki_.scriptSigningCA(), "signer-" + usage, usage);
    EXPECT_TRUE(decodeSignedDataValidatingRoot(ovTestSignedData(content_, {signer}), rootPEM()));
  }
}

// The chain is script signing CA, then intermediate, then signer. Each of the three is tried as
// the configured root, with the intermediate left out of the message or carried in it.
TEST_F(OVCMSVerificationTest, TakesARootThatIsNotSelfSignedAsTheAnchor) {
  TestPKI::Credential intermediate = pki_.issueIntermediateCA(pki_.scriptSigningCA(), "scripts-2");
  TestPKI::Credential signer = pki_.issueSigner(intermediate, "signer-below", "codeSigning");
  const Bytes withoutChain = ovTestSignedData(content_, {signer});
  const Bytes withChain = ovTestSignedData(content_, {signer}, {intermediate.certificate});

  EXPECT_TRUE(decodeSignedDataValidatingRoot(withoutChain, fileBytes(intermediate.certificate)));
  // The CA above it anchors the signer only when the message carries the link between them.
  EXPECT_TRUE(decodeSignedDataValidatingRoot(withChain, rootPEM()));
  // Nothing here links the signer to the root, which accepted the same signer one line earlier
  // when the intermediate came along.
  EXPECT_FALSE(decodeSignedDataValidatingRoot(withoutChain, rootPEM()));
  // The signer's own certificate may be the configured one.
  EXPECT_TRUE(decodeSignedDataValidatingRoot(withoutChain, fileBytes(signer.certificate)));
}

// The DER length says where the object ends, so the byte appended is outside it; a zero and a
// non-zero pad must both make no difference.
TEST_F(OVCMSVerificationTest, ReadsTheObjectAndIgnoresAPadByteAfterIt) {
  Bytes signedData = ovTestSignedData(content_, {pki_.scriptSigner()});
  for (uint8_t pad : {uint8_t{0x00}, uint8_t{0x5A}}) {
    Bytes padded = signedData;
    padded.push_back(pad);
    std::optional<Bytes> verified = decodeSignedDataValidatingRoot(padded, rootPEM());
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, content_);
  }
}

// Each case must fail with the signed-data error code and exactly one console line, which shows at
// which check it was refused.
TEST_F(OVCMSVerificationTest, RefusesWhatWasNotSignedByOneTrustedSigner) {
  const Bytes good = ovTestSignedData(content_, {pki_.scriptSigner()});
  TestPKI::Credential rogue = pki_.issueSigner(pki_.rogueAuthority(), "rogue", "codeSigning");
  TestPKI::Credential selfSigned = pki_.makeSelfSigned("self-signed");
  TestPKI::Credential secondSigner =
      pki_.issueSigner(pki_.scriptSigningCA(), "second-signer", "codeSigning");
  // A CA of the same name as the root, carried by the message itself.
  TestPKI testPKIOfAnAttacker(home_.path() / "attacker");
  // This signer's chain is complete within its own message, but it ends at a different key from
  // the configured root's, so the matching name must not be enough.
  TestPKI::Credential forger = testPKIOfAnAttacker.scriptSigner();

  Bytes tampered = good;
  auto found = std::search(tampered.begin(), tampered.end(), content_.begin(), content_.end());
  ASSERT_NE(found, tampered.end());
  // Flips one bit, turning the k of "</key>" into a j. The length is unchanged, so the message
  // still parses and the signature check is what fails.
  found[30] ^= 0x01;

  const Bytes root = rootPEM();
  // Two ways for a root to hold no certificate: 300 bytes that are neither PEM nor DER, and PEM
  // armour around Base64 that decodes to just three bytes.
  const Bytes garbageRoot = bytesOf(std::string(300, 'A'));
  const Bytes pemOfNothing =
      bytesOf("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  struct Case {
    std::string name;
    Bytes message;
    Bytes root;
    // A fragment to be found within the recorded line, not the whole of it.
    std::string logLine;
  };
  // Shared by the cases with an untrusted signer and those with an unusable root: the log line
  // does not tell the two apart.
  const std::string certificateInvalid = "decodeSignedDataValidatingRoot: Certificate is Invalid";
  const std::vector<Case> cases = {
      {"two trusted signers", ovTestSignedData(content_, {pki_.scriptSigner(), secondSigner}),
       rootPEM(),
       "decodeSignedDataValidatingRoot: Error decoding signature -  Expected 1 signature but got "
       "2"},
      {"no signer", ovTestSignedData(content_, {}), rootPEM(), "Expected 1 signature but got 0"},
      {"signer of another CA", ovTestSignedData(content_, {rogue}), rootPEM(), certificateInvalid},
      {"self-signed signer", ovTestSignedData(content_, {selfSigned}), rootPEM(),
       certificateInvalid},
      {"signer below a CA of the root's name",
       ovTestSignedData(content_, {forger}, {testPKIOfAnAttacker.scriptSigningCA().certificate}),
       rootPEM(), certificateInvalid},
      {"tampered content", tampered, rootPEM(),
       "decodeSignedDataValidatingRoot: Signature is Invalid"},
      {"root that does not parse", good, garbageRoot, certificateInvalid},
      {"PEM root of no certificate", good, pemOfNothing, certificateInvalid},
      {"root of 55 bytes", good, Bytes(root.begin(), root.begin() + 55), certificateInvalid},
      {"no root", good, {}, certificateInvalid},
      {"not CMS", bytesOf("not signed data at all"), rootPEM(),
       "Error calling d2i_CMS_ContentInfo in decodeSignedDataValidatingRoot:"},
      {"truncated", Bytes(good.begin(), good.begin() + good.size() / 2), rootPEM(),
       "Error calling d2i_CMS_ContentInfo"},
      {"empty", {}, rootPEM(), "Error calling d2i_CMS_ContentInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's line, so that the count below covers this case alone.
    console_.clear();
    OVError error;
    EXPECT_FALSE(decodeSignedDataValidatingRoot(c.message, c.root, &error));
    EXPECT_EQ(error.domain, kOVCryptoErrorDomain);
    EXPECT_EQ(error.code, kOVCryptoErrorSignedData);
    // An ASSERT, because the next line indexes the first entry and must not run when there is
    // none.
    ASSERT_EQ(console_.lines().size(), 1u);
    EXPECT_NE(console_.lines()[0].find(c.logLine), std::string::npos) << console_.lines()[0];
  }
}

TEST_F(OVCMSVerificationTest, DerDataDecodesOnePEMCertificateAndPassesDEROn) {
  const Bytes der = derOf(pki_.scriptSigningCA().certificate);
  EXPECT_EQ(derData(rootPEM()), der);
  EXPECT_EQ(derData(der), der);

  Bytes crlf = rootPEM();
  // Turns only the last line break into CR LF; the lines before it keep their plain LF.
  crlf.back() = '\r';
  crlf.push_back('\n');
  EXPECT_EQ(derData(crlf), der);

  // The boundary lies between 55 and 56 bytes. From 56 on, data that is not PEM comes back
  // unchanged even when it is no certificate, so a result from derData() does not prove that it
  // parses.
  EXPECT_FALSE(derData(Bytes(55, 'x')));
  EXPECT_EQ(derData(Bytes(56, 'x')), Bytes(56, 'x'));
}

// An earlier OpenSSL failure on this thread may have left its error in the queue; a failed
// verification reports its own error all the same, never that one.
TEST_F(OVCMSVerificationTest, AFailureReportsItsOwnErrorNotOneLeftInTheQueue) {
  Bytes tampered = ovTestSignedData(content_, {pki_.scriptSigner()});
  auto found = std::search(tampered.begin(), tampered.end(), content_.begin(), content_.end());
  ASSERT_NE(found, tampered.end());
  found[30] ^= 0x01;
  struct Case {
    const char* name;
    Bytes message;
  };
  const Case cases[] = {
      {"not CMS", bytesOf("not signed data at all")},
      {"tampered content", tampered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVError alone;
    // The baseline, taken before an error is planted in the queue; the second run must give the
    // same description.
    EXPECT_FALSE(decodeSignedDataValidatingRoot(c.message, rootPEM(), &alone));
    ASSERT_FALSE(alone.description.empty());

    // Plants an unrelated error whose text, "no start line", would be recognisable if it leaked
    // into the console.
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    console_.clear();
    OVError afterAnother;
    EXPECT_FALSE(decodeSignedDataValidatingRoot(c.message, rootPEM(), &afterAnother));
    EXPECT_EQ(afterAnother.description, alone.description);
    EXPECT_FALSE(console_.contains("no start line"));
    // Leaves the queue empty, so that the next case's baseline does not start with the planted
    // error.
    ERR_clear_error();
  }
}

}  // namespace
