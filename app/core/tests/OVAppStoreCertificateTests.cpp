/*
 * Checks how the client picks the certificate it shows to the app store page: by an exact value in
 * the issuer's name, by the latest start date and by having a private key, and then just for the
 * page's own https host. Candidates are built in memory with a chosen issuer and age, and the age
 * is read back to tell which one was picked. The key store tests write such candidates as PEM
 * files into a temporary folder and follow them from file to choice.
 */
#include "app/core/OVAppStoreCertificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>

namespace {

// A certificate whose issuer name holds `issuerValue` under `issuerField` (its bytes as the
// string type `stringType` holds them, or UTF-8 text the crypto library writes as it chooses),
// valid from `daysBack` days ago, signed by its own key (the choice looks at names and dates
// only).
OVAppStoreCertificate::Candidate makeCandidate(const std::string& issuerValue, long daysBack,
                                               const char* issuerField = "OU",
                                               int stringType = MBSTRING_UTF8) {
  // A new key per call, so two candidates do not share one; the test with the mismatched file
  // depends on that.
  OVPKeyPtr key(EVP_EC_gen("P-256"));
  OVX509Ptr certificate(X509_new());
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(certificate.get(), 2);
  // The serial number carries the age for notBeforeDaysBack: 10 days back gives serial 11. The
  // added one keeps it above zero for an age of 0.
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), daysBack + 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -daysBack * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600);
  X509_NAME* issuer = X509_get_issuer_name(certificate.get());
  X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Example Org"), -1, -1, 0);
  // The length is passed explicitly, unlike the -1 used for the plain texts, because a value in a
  // two or four byte string type contains zero bytes and would be cut at the first.
  X509_NAME_add_entry_by_txt(issuer, issuerField, stringType,
                             reinterpret_cast<const unsigned char*>(issuerValue.data()),
                             static_cast<int>(issuerValue.size()), -1, 0);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("device"), -1, -1, 0);
  X509_set_pubkey(certificate.get(), key.get());
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  return {std::move(certificate), std::move(key)};
}

// Undoes the serial number set by makeCandidate, 11 becoming 10. With no candidate it gives -1,
// which no age used here equals, so a missing choice shows up as a failed comparison.
long notBeforeDaysBack(const OVAppStoreCertificate::Candidate* candidate) {
  return candidate ? ASN1_INTEGER_get(X509_get_serialNumber(candidate->certificate.get())) - 1 : -1;
}

TEST(OVAppStoreCertificateTests, IssuerValueMustMatchExactlyInAnyAttribute) {
  EXPECT_TRUE(OVAppStoreCertificate::issuerContains(
      makeCandidate("AppStoreFrontCA", 1).certificate.get(), "AppStoreFrontCA"));
  EXPECT_TRUE(OVAppStoreCertificate::issuerContains(
      makeCandidate("AppStoreFrontCA", 1, "CN").certificate.get(), "AppStoreFrontCA"));
  // Another letter case, a trailing space, a shorter value and a longer one: comparing without
  // regard to case, trimming, or looking for a part of the text would let one of them through.
  for (const char* other :
       {"appstorefrontca", "AppStoreFrontCA ", "AppStoreFront", "XAppStoreFrontCA"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(OVAppStoreCertificate::issuerContains(makeCandidate(other, 1).certificate.get(),
                                                       "AppStoreFrontCA"));
  }
  EXPECT_FALSE(OVAppStoreCertificate::issuerContains(nullptr, "AppStoreFrontCA"));
}

// Of the ages 30, 10, 1, 2 and 20, the 1 fails on letter case and the 2 has no key, so 10 is the
// latest left. It stands neither first nor last among those that qualify, so taking either end of
// the list would fail.
TEST(OVAppStoreCertificateTests, ChoosesTheLatestQualifyingCertificateWithAKey) {
  std::vector<OVAppStoreCertificate::Candidate> candidates;
  candidates.push_back(makeCandidate("AppStoreFrontCA", 30));
  candidates.push_back(makeCandidate("AppStoreFrontCA", 10));
  candidates.push_back(makeCandidate("appstorefrontca", 1));  // wrong letter case
  auto keyless = makeCandidate("AppStoreFrontCA", 2);
  keyless.privateKey.reset();
  candidates.push_back(std::move(keyless));
  candidates.push_back(makeCandidate("AppStoreFrontCA", 20));
  EXPECT_EQ(notBeforeDaysBack(OVAppStoreCertificate::choose(candidates)), 10);

  // Candidates that all fail give the same null as an empty list; callers have one case to handle.
  std::vector<OVAppStoreCertificate::Candidate> none;
  none.push_back(makeCandidate("OtherCA", 1));
  EXPECT_EQ(OVAppStoreCertificate::choose(none), nullptr);
  EXPECT_EQ(OVAppStoreCertificate::choose({}), nullptr);
}

TEST(OVAppStoreCertificateTests, OffersTheIdentityOnlyToTheHostOfThePage) {
  std::vector<OVAppStoreCertificate::Candidate> candidates;
  candidates.push_back(makeCandidate("AppStoreFrontCA", 1));
  // A user name, mixed letter case, a port and a query surround the host, and none of them may
  // keep it from matching "store.example.com".
  const std::string page = "https://user@Store.Example.com:8443/apps?x=1";
  const auto identity =
      OVAppStoreCertificate::identityForHost("store.example.com", page, candidates);
  ASSERT_TRUE(identity.has_value());
  EXPECT_NE(identity->certificatePEM.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_FALSE(identity->privateKeyPEM.empty());
  EXPECT_TRUE(OVAppStoreCertificate::identityForHost("STORE.example.com", page, candidates));

  EXPECT_FALSE(OVAppStoreCertificate::identityForHost("evil.example.com", page, candidates));
  // Two empty texts are equal, yet must not match: an empty page has no https host to compare
  // with.
  EXPECT_FALSE(OVAppStoreCertificate::identityForHost("", "", candidates));
  EXPECT_FALSE(OVAppStoreCertificate::identityForHost("store.example.com",
                                                      "http://store.example.com/apps", candidates));
  std::vector<OVAppStoreCertificate::Candidate> wrongIssuer;
  wrongIssuer.push_back(makeCandidate("OtherCA", 1));
  // The right host is not enough; the candidate must still pass the issuer check.
  EXPECT_FALSE(OVAppStoreCertificate::identityForHost("store.example.com", page, wrongIssuer));
}

TEST(OVAppStoreCertificateTests, HttpsHostTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://store.example.com/apps", "store.example.com"},
      {"HTTPS://Store.Example.com", "store.example.com"},
      {"https://a:b@store.example.com:443/", "store.example.com"},
      {"https://[::1]:8443/x", "[::1]"},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"http://store.example.com/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, host] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(OVAppStoreCertificate::httpsHost(url), host);
  }
}

class OVAppStoreCertificateKeyStoreTests : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a modifiable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ov-appstore-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk when the
    // method returns. An existing file of that name is replaced.
    std::ofstream(folder_ / name) << text;
  }

  std::filesystem::path folder_;
};

// Four files give two candidates: store.pem with its key, and mismatched.pem without one. The
// mismatched certificate is newer, 1 day against 5, so choosing 5 shows that the foreign key was
// not accepted for it.
TEST_F(OVAppStoreCertificateKeyStoreTests, ReadsCertificatesWithTheirMatchingKeys) {
  const auto paired = makeCandidate("AppStoreFrontCA", 5);
  const auto other = makeCandidate("AppStoreFrontCA", 1);
  write("store.pem", ovu_certificatePEM(paired.certificate.get()) +
                         std::string(ovu_privateKeyPEM(paired.privateKey.get()).str()));
  // A key of another certificate is no key for this one.
  write("mismatched.pem", ovu_certificatePEM(other.certificate.get()) +
                              std::string(ovu_privateKeyPEM(paired.privateKey.get()).str()));
  // A file that cannot be decoded adds nothing and must not stop the others from being read.
  write("damaged.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  // A valid certificate under another extension; it would make a third candidate if it were read.
  write("store.txt", ovu_certificatePEM(paired.certificate.get()));

  const auto candidates = OVAppStoreCertificate::candidatesInKeyStore(folder_);
  ASSERT_EQ(candidates.size(), 2u);
  const OVAppStoreCertificate::Candidate* chosen = OVAppStoreCertificate::choose(candidates);
  EXPECT_EQ(notBeforeDaysBack(chosen), 5);

  // A folder that does not exist counts as an empty store, not as an error.
  EXPECT_TRUE(OVAppStoreCertificate::candidatesInKeyStore(folder_ / "missing").empty());
}

// A key store is first searched for the store CA's name in its files' bytes, without decoding
// them: a store where it is found nowhere holds no store certificate, so its name is looked for
// in every string type a certificate may write it in.
TEST_F(OVAppStoreCertificateKeyStoreTests, FindsTheStoreCertificateWhateverTypeItsIssuerIsWritten) {
  std::string twoBytes;
  std::string fourBytes;
  for (const char c : std::string("AppStoreFrontCA")) {
    // A BMPString holds two bytes a character and a UniversalString four, high byte first: 'A'
    // becomes 00 41 and 00 00 00 41, and the 15 letters become 30 and 60 bytes. The counted
    // constructor is needed because a string made from the literal "\0" would be empty.
    twoBytes += std::string(1, '\0') + c;
    fourBytes += std::string(3, '\0') + c;
  }
  struct Case {
    const char* type;
    std::string value;
    int stringType;
    bool available;
  };
  const Case cases[] = {
      {"UTF8String", "AppStoreFrontCA", V_ASN1_UTF8STRING, true},
      {"PrintableString", "AppStoreFrontCA", V_ASN1_PRINTABLESTRING, true},
      {"BMPString", twoBytes, V_ASN1_BMPSTRING, true},
      {"UniversalString", fourBytes, V_ASN1_UNIVERSALSTRING, true},
      {"another CA", "DeviceCA", V_ASN1_UTF8STRING, false},
  };
  // The device's own identity lies beside it, as in every enrolled key store.
  const auto device = makeCandidate("DeviceCA", 3);
  // Key first, certificate second, the reverse of store.pem. Its issuer is the device CA, so this
  // file must not make the store certificate look available.
  write("device.pem", std::string(ovu_privateKeyPEM(device.privateKey.get()).str()) +
                          ovu_certificatePEM(device.certificate.get()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto store = makeCandidate(c.value, 1, "OU", c.stringType);
    // Checks the test's own certificate through the decoded name first, so a failure below points
    // at the search through the files.
    ASSERT_TRUE(OVAppStoreCertificate::issuerContains(store.certificate.get(), "AppStoreFrontCA") ==
                c.available);
    // The same file is overwritten for each row, so the last one, "another CA", finds no store
    // certificate left over from the rows before.
    write("store.pem", ovu_certificatePEM(store.certificate.get()) +
                           std::string(ovu_privateKeyPEM(store.privateKey.get()).str()));
    EXPECT_EQ(OVAppStoreCertificate::availableInKeyStore(folder_), c.available);
  }
}

}  // namespace
