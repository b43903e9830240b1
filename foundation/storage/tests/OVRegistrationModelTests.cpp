/*
 * Builds registration records from a signing response, saves them as registration.plist and loads
 * them back, checking what is stored and when a record counts as registered. The tests start from
 * fullResponse(), altered where needed, or from a file written by hand. They then inspect the raw
 * dictionary or a second record from initFromFile(). The identity lives apart from that file, in
 * the key store, so the tests about isRegistered() save a record and call enrolIdentity() as
 * separate steps. The fixture is built anew for each test, so nothing stored by one reaches the
 * next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/crypto/OVLSecCsr.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;

namespace {

// No test here looks at these certificate bytes: the identity reaches the record as a separate
// argument of initWithCertSigningResponse().
std::shared_ptr<const X509CertificateResponse> certificateResponse() {
  return X509CertificateResponse::builder()
      .setStatus(3)
      .setX509Certificate(ovpb::Bytes{0x30, 0x00})
      .build();
}

// Returns the builder and not the finished response, so that a test can set or clear single fields
// before it calls build().
CertificateSigningRegistrationResponse_Builder fullResponse() {
  CertificateSigningRegistrationResponse_Builder builder =
      CertificateSigningRegistrationResponse::builder();
  // The certificate response and the storefront URL have no key in the saved file; the other ten
  // values do, as the full dictionary in the first test shows.
  builder.setX509CertificateResponse(certificateResponse())
      .setCheckinUrl("https://mdm.example.com/checkin")
      .setWebAppStorefrontUrl("https://mdm.example.com/store")
      .setProfileInstallUrl("https://mdm.example.com/profile")
      .setRetireUrl("https://mdm.example.com/retire")
      .setCapabilities("caps-1")
      .setCookie("cookie-1")
      .setClientId("client-1")
      .setEmmDeviceUuid("9C0E0E64-6F39-4C3A-9F3A-3F0A0B2D7E11")
      .setScriptResultsUrl("https://mdm.example.com/scripts")
      .setMdmProfileInstalled(true)
      .setMinProfileVersion("7");
  return builder;
}

class OVRegistrationModelTest : public ::testing::Test {
 protected:
  OVRegistrationModelTest() { fs::create_directories(home_.dataFolder()); }

  // Spelled out by hand instead of asked of the model, so a change of the file's name or folder
  // shows up as a failing test.
  fs::path file() const { return home_.dataFolder() / "registration.plist"; }

  // Reads the file without going through the model, so the key names themselves are checked. An
  // unreadable file fails the test but yields an empty dictionary, so the caller can go on without
  // touching an empty optional.
  OVPlistDictionary savedDictionary() {
    auto dictionary = ovu_readPropertyListDictionary(file());
    EXPECT_TRUE(dictionary);
    return dictionary.value_or(OVPlistDictionary{});
  }

  // An identity in the key store, as enrolment leaves it.
  void enrolIdentity() {
    TestPKI pki(home_.path() / "pki");
    OVSettings settings = home_.settings();
    // Lowered to the length requested below, in a local copy only: later calls of home_.settings()
    // do not see it.
    settings.csrMinimumKeyLength = 1024;
    std::shared_ptr<OVLSecCsr> csr =
        OVLSecCsr::generateCsrWithKeyLength(1024, 0xA0, 4, {}, "challenge", settings);
    // A fatal assertion leaves only this helper, not the test that called it; the test then runs
    // on without an identity, and its own isRegistered() check fails too.
    ASSERT_NE(csr, nullptr);
    std::vector<uint8_t> request = csr->csrData();
    std::vector<unsigned char> certificate =
        pki.signRequest(std::vector<unsigned char>(request.begin(), request.end()));
    // Joins the signed certificate with the private key taken out of the request. The returned
    // identity is dropped, since the tests need only what the call leaves in the key store.
    ASSERT_NE(OVLSecIdentity::initWithCert(OVLSecIdentity::decodeCert(certificate), csr->takePkey(),
                                           settings),
              nullptr);
  }

  OVTestHome home_;
};

TEST_F(OVRegistrationModelTest, FullAnswerIsSavedAndLoadedBack) {
  auto response = fullResponse().build();
  auto identity = std::make_shared<OVLSecIdentity>();
  auto record = OVRegistrationModel::initWithCertSigningResponse(*response, identity);
  EXPECT_EQ(record->identity(), identity);
  ASSERT_TRUE(record->save(home_.settings()));

  struct stat status {};
  ASSERT_EQ(::stat(file().c_str(), &status), 0);
  // The file holds the cookie and the client id, so group and others must have no access. The mask
  // drops the file type bits before the comparison.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Compared as a whole, so an extra key fails the test just as a missing one does. Some names
  // differ from the response's: the capabilities go under kroCaps and the minimum profile version
  // under minPolicyVersion.
  OVPlistDictionary expected = {
      {"kroCaps", "caps-1"},
      {"clientId", "client-1"},
      {"cookie", "cookie-1"},
      {"emmDeviceUUID", "9C0E0E64-6F39-4C3A-9F3A-3F0A0B2D7E11"},
      {"checkinURL", "https://mdm.example.com/checkin"},
      {"retireURL", "https://mdm.example.com/retire"},
      {"profileInstallURL", "https://mdm.example.com/profile"},
      {"scriptResultsURL", "https://mdm.example.com/scripts"},
      {"isMDMProfileInstalled", true},
      {"minPolicyVersion", "7"},
  };
  EXPECT_EQ(savedDictionary(), expected);

  auto loaded = OVRegistrationModel::initFromFile(home_.settings());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->kroCaps(), "caps-1");
  EXPECT_EQ(loaded->clientId(), "client-1");
  EXPECT_EQ(loaded->cookie(), "cookie-1");
  EXPECT_EQ(loaded->emmDeviceUUID(), "9C0E0E64-6F39-4C3A-9F3A-3F0A0B2D7E11");
  EXPECT_EQ(loaded->checkinURL(), record->checkinURL());
  EXPECT_EQ(loaded->retireURL(), record->retireURL());
  EXPECT_EQ(loaded->profileInstallURL(), record->profileInstallURL());
  EXPECT_EQ(loaded->scriptResultsURL(), record->scriptResultsURL());
  EXPECT_TRUE(loaded->isMDMProfileInstalled());
  EXPECT_EQ(loaded->minPolicyVersion(), "7");
}

// Absent texts and URLs are left out of the file instead of being written as empty values. The
// flag is the exception: cleared in the response, it is still written, as false.
TEST_F(OVRegistrationModelTest, AbsentFieldsLeaveTheirKeysOutButTheProfileFlagStays) {
  auto response = fullResponse()
                      .clearProfileInstallUrl()
                      .clearRetireUrl()
                      .clearMdmProfileInstalled()
                      .clearCapabilities()
                      .build();
  auto record = OVRegistrationModel::initWithCertSigningResponse(*response, nullptr);
  EXPECT_FALSE(record->retireURL());
  EXPECT_FALSE(record->kroCaps());
  ASSERT_TRUE(record->save(home_.settings()));
  OVPlistDictionary saved = savedDictionary();
  EXPECT_EQ(saved.find("profileInstallURL"), nullptr);
  EXPECT_EQ(saved.find("retireURL"), nullptr);
  EXPECT_EQ(saved.find("kroCaps"), nullptr);
  // find() gives null for a missing key, so this has to stop the test before the next line
  // dereferences the result.
  ASSERT_NE(saved.find("isMDMProfileInstalled"), nullptr);
  EXPECT_EQ(*saved.find("isMDMProfileInstalled"), OVPlistValue(false));
}

// One malformed address must not cost the rest of the response: the spaces make the retire URL
// unusable, while the check-in URL of the same response is kept.
TEST_F(OVRegistrationModelTest, URLTextThatIsNoURLLeavesThePropertyAbsent) {
  auto response = fullResponse().setRetireUrl("https://bad host/ retire").build();
  auto record = OVRegistrationModel::initWithCertSigningResponse(*response, nullptr);
  EXPECT_FALSE(record->retireURL());
  EXPECT_TRUE(record->checkinURL());
}

// Takes the two conditions in turn: first a check-in URL without an identity, then both, then the
// identity without a check-in URL.
TEST_F(OVRegistrationModelTest, RegisteredNeedsACheckinURLAndAnIdentityInTheKeyStore) {
  ASSERT_TRUE(OVRegistrationModel::initWithCertSigningResponse(*fullResponse().build(), nullptr)
                  ->save(home_.settings()));
  auto withoutIdentity = OVRegistrationModel::initFromFile(home_.settings());
  ASSERT_NE(withoutIdentity, nullptr);
  // With nothing in the key store the record still has an identity object, one that reports itself
  // as not configured, so callers must ask isConfigured() and not just test for null.
  ASSERT_NE(withoutIdentity->identity(), nullptr);
  EXPECT_FALSE(withoutIdentity->identity()->isConfigured());
  EXPECT_FALSE(withoutIdentity->isRegistered());

  enrolIdentity();
  auto enrolled = OVRegistrationModel::initFromFile(home_.settings());
  ASSERT_NE(enrolled, nullptr);
  EXPECT_TRUE(enrolled->isRegistered());

  // Saves over the earlier file while the identity from enrolIdentity() stays in the key store, so
  // the empty check-in URL alone makes the difference.
  ASSERT_TRUE(OVRegistrationModel::initWithCertSigningResponse(
                  *fullResponse().setCheckinUrl("").build(), nullptr)
                  ->save(home_.settings()));
  EXPECT_FALSE(OVRegistrationModel::initFromFile(home_.settings())->isRegistered());
}

// The key's checksum answers for a sound key without decoding it; a key damaged since, whatever
// the damage, is no registration, though the checksum of the sound one lies beside it.
TEST_F(OVRegistrationModelTest, ADamagedIdentityIsNoRegistrationBesideTheChecksumOfTheSoundOne) {
  ASSERT_TRUE(OVRegistrationModel::initWithCertSigningResponse(*fullResponse().build(), nullptr)
                  ->save(home_.settings()));
  enrolIdentity();
  auto sound = OVRegistrationModel::initFromFile(home_.settings());
  EXPECT_TRUE(sound->isRegistered());
  // Has to come after isRegistered(), which is the call that could have decoded the key; false
  // here shows that the checksum was enough.
  EXPECT_FALSE(sound->isIdentityDecoded());

  const fs::path key = OVLSecIdentity::identityFile(home_.settings());
  const std::string pem = ovTestReadFile(key);
  std::string changedModulus = pem;
  // The replacement must differ from what was there: an 'A' becomes 'B', and anything else, say
  // 'Q', becomes 'A'. The file keeps its length, so its size gives nothing away.
  changedModulus[100] = changedModulus[100] == 'A' ? 'B' : 'A';
  const std::pair<const char*, std::string> damages[] = {
      {"a character of the key's modulus changed", changedModulus},
      {"cut in half", pem.substr(0, pem.size() / 2)},
      {"emptied", ""},
  };
  for (const auto& [damage, text] : damages) {
    SCOPED_TRACE(damage);
    // Every round starts from the sound text read above, so damages do not add up, and the
    // checksum file is left as enrolment wrote it.
    ovTestWriteFile(key, text);
    // A new record is loaded for each damage, because a record may hold on to an identity it has
    // already decoded, as the next test shows.
    EXPECT_FALSE(OVRegistrationModel::initFromFile(home_.settings())->isRegistered());
  }
}

// A key with no checksum beside it (kept before checksums were, or its checksum lost) is a
// registration once it decodes sound: decoded once for the record's life, and its checksum kept,
// so that the next record learns it from the checksum without decoding it.
TEST_F(OVRegistrationModelTest,
       AKeyWithoutItsChecksumIsARegistrationOnceDecodedAndGetsItsChecksum) {
  ASSERT_TRUE(OVRegistrationModel::initWithCertSigningResponse(*fullResponse().build(), nullptr)
                  ->save(home_.settings()));
  enrolIdentity();
  const fs::path checksum = OVLSecIdentity::checksumFile(home_.settings());
  // remove() is true only if there was a file to delete, so this also proves that enrolment had
  // written a checksum.
  ASSERT_TRUE(fs::remove(checksum));

  auto withoutChecksum = OVRegistrationModel::initFromFile(home_.settings());
  EXPECT_TRUE(withoutChecksum->isRegistered());
  EXPECT_TRUE(withoutChecksum->isIdentityDecoded());
  // The checksum deleted above is back, written as a result of the isRegistered() call.
  EXPECT_TRUE(fs::exists(checksum));
  // Decoded once: the record keeps the identity it decoded, whatever the key store holds since.
  const fs::path key = OVLSecIdentity::identityFile(home_.settings());
  const std::string pem = ovTestReadFile(key);
  ovTestWriteFile(key, "");
  EXPECT_TRUE(withoutChecksum->isRegistered());
  // The sound key must be back before the next record is loaded, or it would not match the
  // checksum just written.
  ovTestWriteFile(key, pem);

  auto vouchedFor = OVRegistrationModel::initFromFile(home_.settings());
  EXPECT_TRUE(vouchedFor->isRegistered());
  EXPECT_FALSE(vouchedFor->isIdentityDecoded());
}

// The file is written by hand because save() has no way to produce the unknown key.
TEST_F(OVRegistrationModelTest, UnknownKeysAreLoggedAndSkipped) {
  ovTestWriteFile(file(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>checkinURL</key><string>https://mdm.example.com/checkin</string>"
                  "<key>legacyField</key><string>x</string>"
                  "<key>isMDMProfileInstalled</key><false/></dict></plist>\n");
  // Must exist before the file is loaded, since the message is logged during that call.
  OVConsoleRecorder console;
  auto record = OVRegistrationModel::initFromFile(home_.settings());
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(console.contains("no key exist: legacyField"));
  EXPECT_EQ(record->checkinURL()->absoluteString(), "https://mdm.example.com/checkin");
}

// Covers a missing file, a property list with an array at the top and plain text. Each gives null,
// not an empty record, so callers have to check the pointer.
TEST_F(OVRegistrationModelTest, MissingOrForeignFileGivesNoRecord) {
  EXPECT_EQ(OVRegistrationModel::initFromFile(home_.settings()), nullptr);
  OVConsoleRecorder console;
  ovTestWriteFile(file(), "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  EXPECT_EQ(OVRegistrationModel::initFromFile(home_.settings()), nullptr);
  ovTestWriteFile(file(), "not a property list");
  EXPECT_EQ(OVRegistrationModel::initFromFile(home_.settings()), nullptr);
}

}  // namespace
