/*
 * Takes client identities through storing, loading, checking, replacing, deleting and signing. The
 * fixture makes a request with OVLSecCsr and has the test PKI sign it; the resulting certificate
 * and key then go to OVLSecIdentity, which stores them in the key store folder of the settings.
 * Both are handed over by move, so an issued pair serves for one identity. The store tests look at
 * files, permissions and links on disk as well as at what loads back, and the signing test
 * verifies the result with OpenSSL's CMS functions.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <openssl/cms.h>
#include <openssl/err.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/OVBase64.h"
#include "foundation/crypto/OVLSecCsr.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/log/OVLog.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;

namespace {

// How many console lines are exactly `line`.
long lineCount(const OVConsoleRecorder& console, const std::string& line) {
  // Held in one local so that both iterators belong to the same vector, whatever lines() returns.
  const std::vector<std::string> lines = console.lines();
  return std::count(lines.begin(), lines.end(), line);
}

mode_t permissionsOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of these
  // would also fail a comparison with 0600 or 0700.
  return status.st_mode & 07777;
}

// Enrolment in miniature: a request made by the client, signed by the device CA.
class OVLSecIdentityTest : public ::testing::Test {
 protected:
  OVLSecIdentityTest() : pki_(home_.path() / "pki") { settings_.csrMinimumKeyLength = 1024; }

  // A certificate with the private key it was issued for. Tests that need a mismatch combine the
  // halves of two.
  struct Issued {
    OVX509Ptr certificate;
    OVPKeyPtr privateKey;
  };

  // The key pair is born in the request, and only the request's DER goes to the CA. The returned
  // certificate passes through decodeCert, so each test that calls this relies on that method too.
  Issued issue(const std::string& commonName) {
    auto pairs = std::vector<std::shared_ptr<const Constants_KeyValuePair>>{
        Constants_KeyValuePair::builder().setKey("CN").setVal(commonName).build()};
    std::shared_ptr<OVLSecCsr> csr =
        OVLSecCsr::generateCsrWithKeyLength(1024, 0xA0, 4, pairs, "challenge", settings_);
    EXPECT_NE(csr, nullptr);
    std::vector<uint8_t> der = csr->csrData();
    std::vector<unsigned char> certificate =
        pki_.signRequest(std::vector<unsigned char>(der.begin(), der.end()));
    // The key has to be taken out here, because the request object that owns it goes away on
    // return.
    return {OVLSecIdentity::decodeCert(certificate), csr->takePkey()};
  }

  static std::string commonNameOf(X509* certificate) {
    // Zero-filled, so that a certificate without a common name gives an empty string rather than
    // stray bytes.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                              sizeof name);
    return name;
  }

  // The order of these members matters: settings_ and pki_ are both made from home_, so it must be
  // constructed before them and destroyed after them. settings_ is a reference, so changes to it
  // are changes to the home's own settings.
  OVTestHome home_;
  OVSettings& settings_ = home_.settings();
  TestPKI pki_;
};

TEST_F(OVLSecIdentityTest, CreatedIdentityIsStoredPrivatelyAndLoadsBack) {
  // An empty store gives an unconfigured object, not a null pointer, which is why the result can
  // be used at once.
  EXPECT_FALSE(OVLSecIdentity::loadIdentityFromKeyChain(settings_)->isConfigured());

  Issued issued = issue("device-1");
  ASSERT_NE(issued.certificate, nullptr);
  std::shared_ptr<OVLSecIdentity> created = OVLSecIdentity::initWithCert(
      std::move(issued.certificate), std::move(issued.privateKey), settings_);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->isConfigured());

  fs::path file = OVLSecIdentity::identityFile(settings_);
  EXPECT_EQ(file, settings_.keyStoreFolder / "OrvaneClientIdentity.pem");
  EXPECT_EQ(permissionsOf(settings_.keyStoreFolder), 0700u);
  EXPECT_EQ(permissionsOf(file), 0600u);

  std::shared_ptr<OVLSecIdentity> loaded = OVLSecIdentity::loadIdentityFromKeyChain(settings_);
  ASSERT_TRUE(loaded->isConfigured());
  // The two comparisons report equality differently: X509_cmp gives 0 for equal certificates,
  // EVP_PKEY_eq gives 1 for equal keys.
  EXPECT_EQ(X509_cmp(loaded->certificate(), created->certificate()), 0);
  EXPECT_EQ(EVP_PKEY_eq(loaded->privateKey(), created->privateKey()), 1);
}

TEST_F(OVLSecIdentityTest, LooseKeyStoreFolderIsTightened) {
  fs::create_directories(settings_.keyStoreFolder);
  // Set explicitly because the mode of a newly created folder depends on the umask. The folder
  // starts at 0777 and must end at 0700 although it already existed.
  fs::permissions(settings_.keyStoreFolder, fs::perms::all);
  Issued issued = issue("device-1");
  ASSERT_NE(OVLSecIdentity::initWithCert(std::move(issued.certificate),
                                         std::move(issued.privateKey), settings_),
            nullptr);
  EXPECT_EQ(permissionsOf(settings_.keyStoreFolder), 0700u);
}

// A key store replaced by a link would store the key wherever the link points and change the
// permissions of the folder there.
TEST_F(OVLSecIdentityTest, KeyStoreFolderThatIsALinkIsNeitherWrittenNorRead) {
  // Differs from the fixture's settings in the folder only, so an identity can be planted where
  // the link will point and read back later without going through the link.
  OVSettings elsewhere = settings_;
  elsewhere.keyStoreFolder = settings_.keyStoreFolder.parent_path() / "elsewhere";
  Issued planted = issue("planted");
  ASSERT_NE(OVLSecIdentity::initWithCert(std::move(planted.certificate),
                                         std::move(planted.privateKey), elsewhere),
            nullptr);
  // Storing an identity has just set this folder to 0700. With 0755 a second tightening, reached
  // through the link, would show in the check below.
  fs::permissions(elsewhere.keyStoreFolder, fs::perms(0755));
  fs::create_directory_symlink(elsewhere.keyStoreFolder, settings_.keyStoreFolder);

  Issued issued = issue("device-1");
  OVError error;
  EXPECT_EQ(OVLSecIdentity::initWithCert(std::move(issued.certificate),
                                         std::move(issued.privateKey), settings_, &error),
            nullptr);
  EXPECT_EQ(permissionsOf(elsewhere.keyStoreFolder), 0755u);
  EXPECT_FALSE(OVLSecIdentity::loadIdentityFromKeyChain(settings_)->isConfigured());
  // Deleting must not follow the link either: the planted identity has to be there still when it
  // is loaded by its real path.
  OVLSecIdentity::deleteIdentityFromKeyChain(settings_);
  std::shared_ptr<OVLSecIdentity> kept = OVLSecIdentity::loadIdentityFromKeyChain(elsewhere);
  ASSERT_TRUE(kept->isConfigured());
  EXPECT_EQ(commonNameOf(kept->certificate()), "planted");
}

TEST_F(OVLSecIdentityTest, NewIdentityReplacesTheEarlierOne) {
  Issued first = issue("device-1");
  ASSERT_NE(OVLSecIdentity::initWithCert(std::move(first.certificate), std::move(first.privateKey),
                                         settings_),
            nullptr);
  Issued second = issue("device-2");
  ASSERT_NE(OVLSecIdentity::initWithCert(std::move(second.certificate),
                                         std::move(second.privateKey), settings_),
            nullptr);
  std::shared_ptr<OVLSecIdentity> loaded = OVLSecIdentity::loadIdentityFromKeyChain(settings_);
  ASSERT_TRUE(loaded->isConfigured());
  EXPECT_EQ(commonNameOf(loaded->certificate()), "device-2");
  // Nothing but the identity itself and its checksum is left in the store.
  std::set<fs::path> kept;
  // The whole folder is compared, so a temporary file left behind by the replacement would fail
  // the test.
  for (const fs::directory_entry& entry : fs::directory_iterator(settings_.keyStoreFolder)) {
    kept.insert(entry.path());
  }
  EXPECT_EQ(kept, (std::set<fs::path>{OVLSecIdentity::identityFile(settings_),
                                      OVLSecIdentity::checksumFile(settings_)}));
  EXPECT_TRUE(OVLSecIdentity::isSoundInKeyChain(settings_));
}

// The checksum beside the identity tells that it is sound without decoding it: written with the
// identity, kept by a reader that found one without it sound, never kept for a damaged one, and
// removed with the identity.
TEST_F(OVLSecIdentityTest, TheChecksumBesideTheIdentityVouchesForItUntilItChanges) {
  EXPECT_FALSE(OVLSecIdentity::isSoundInKeyChain(settings_));
  Issued issued = issue("device-1");
  ASSERT_NE(OVLSecIdentity::initWithCert(std::move(issued.certificate),
                                         std::move(issued.privateKey), settings_),
            nullptr);
  const fs::path file = OVLSecIdentity::identityFile(settings_);
  const fs::path checksum = OVLSecIdentity::checksumFile(settings_);
  EXPECT_TRUE(OVLSecIdentity::isSoundInKeyChain(settings_));
  EXPECT_EQ(permissionsOf(checksum), 0600u);
  const std::string sound = ovTestReadFile(file);

  // Kept before checksums were: decoded once, then vouched for.
  fs::remove(checksum);
  EXPECT_FALSE(OVLSecIdentity::isSoundInKeyChain(settings_));
  EXPECT_TRUE(OVLSecIdentity::loadIdentityFromKeyChain(settings_)->isConfigured());
  EXPECT_TRUE(OVLSecIdentity::isSoundInKeyChain(settings_));

  // One character changed anywhere, even where decoding would not notice (the certificate's
  // signature, on its last line), or cut.
  std::string changed = sound;
  // The inner search finds the line break before the last END line. Searching again from one
  // character earlier finds the break before the last line of base64, and adding 1 gives that
  // line's first character.
  const size_t lastLine = sound.rfind('\n', sound.rfind("\n-----END") - 1) + 1;
  // Picks a different letter whatever stood there, and both are valid base64, so the text still
  // has the form of PEM.
  changed[lastLine] = changed[lastLine] == 'A' ? 'B' : 'A';
  // An "END CERTIFICATE" line takes 26 characters with its line break, so cutting 40 also removes
  // some of the base64 before it.
  for (const std::string& damaged : {changed, sound.substr(0, sound.size() - 40)}) {
    ovTestWriteFile(file, damaged);
    EXPECT_FALSE(OVLSecIdentity::isSoundInKeyChain(settings_));
  }
  // The file still holds the cut text from the last turn of the loop. The failed load must not
  // renew the checksum for it, or the next check would pass.
  EXPECT_FALSE(OVLSecIdentity::loadIdentityFromKeyChain(settings_)->isConfigured());
  EXPECT_FALSE(OVLSecIdentity::isSoundInKeyChain(settings_));

  ovTestWriteFile(file, sound);
  // No load comes between writing the old text and this check, so the checksum must still be the
  // one for the sound identity.
  EXPECT_TRUE(OVLSecIdentity::isSoundInKeyChain(settings_));
  OVLSecIdentity::deleteIdentityFromKeyChain(settings_);
  EXPECT_FALSE(fs::exists(checksum));
}

TEST_F(OVLSecIdentityTest, KeyOfAnotherCertificateIsRefusedAndTheStoreKept) {
  Issued kept = issue("device-1");
  ASSERT_NE(OVLSecIdentity::initWithCert(std::move(kept.certificate), std::move(kept.privateKey),
                                         settings_),
            nullptr);
  Issued mine = issue("device-2");
  Issued other = issue("device-3");
  OVConsoleRecorder console;
  OVError error;
  // Each half is valid by itself; only the pairing is wrong, the certificate of device-2 with the
  // key of device-3.
  EXPECT_EQ(OVLSecIdentity::initWithCert(std::move(mine.certificate), std::move(other.privateKey),
                                         settings_, &error),
            nullptr);
  EXPECT_EQ(error.domain, kOVCryptoErrorDomain);
  EXPECT_EQ(lineCount(console, "Error: Error creating pkcs12"), 1);
  EXPECT_TRUE(console.contains("does not match"));
  // A certificate the server sent in a form that would not decode.
  EXPECT_EQ(OVLSecIdentity::initWithCert(nullptr, std::move(mine.privateKey), settings_), nullptr);
  // Neither refusal may touch the store: the identity saved first is still the one that loads.
  EXPECT_EQ(commonNameOf(OVLSecIdentity::loadIdentityFromKeyChain(settings_)->certificate()),
            "device-1");
}

TEST_F(OVLSecIdentityTest, DamagedOrMismatchedStoreGivesAnUnconfiguredIdentityAndALogLine) {
  Issued one = issue("device-1");
  Issued two = issue("device-2");
  // Writes the key first and the certificate after it, unencrypted, and leaves out whichever is
  // null, so one helper builds both the sound file and the incomplete ones.
  auto pem = [](X509* certificate, EVP_PKEY* key) {
    OVBIOPtr bio(BIO_new(BIO_s_mem()));
    if (key) PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    if (certificate) PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // The data pointer leads into the BIO's own buffer, so the text is copied before the BIO is
    // freed.
    return std::string(data, static_cast<size_t>(length));
  };
  // The key comes first and takes more than 700 characters for a 1024-bit RSA key, so the
  // truncated case ends inside the key and has no certificate at all.
  const std::pair<const char*, std::string> cases[] = {
      {"mismatched", pem(one.certificate.get(), two.privateKey.get())},
      {"certificate only", pem(one.certificate.get(), nullptr)},
      {"key only", pem(nullptr, one.privateKey.get())},
      {"truncated", pem(one.certificate.get(), one.privateKey.get()).substr(0, 700)},
      {"not PEM", "garbage\n"},
      {"empty", ""},
  };
  fs::path file = OVLSecIdentity::identityFile(settings_);
  for (const auto& [why, content] : cases) {
    ovTestWriteFile(file, content);
    // A new recorder for each case, so that the line naming the file must come from this load and
    // not from an earlier one.
    OVConsoleRecorder console;
    EXPECT_FALSE(OVLSecIdentity::loadIdentityFromKeyChain(settings_)->isConfigured()) << why;
    EXPECT_TRUE(console.contains(file.string())) << why;
  }
  // The same helper with a matching pair does load, which shows that the refusals above come from
  // the content and not from the way the file was written.
  ovTestWriteFile(file, pem(one.certificate.get(), one.privateKey.get()));
  EXPECT_TRUE(OVLSecIdentity::loadIdentityFromKeyChain(settings_)->isConfigured());
}

TEST_F(OVLSecIdentityTest, DeleteRemovesTheIdentityAndToleratesAnEmptyStore) {
  Issued issued = issue("device-1");
  ASSERT_NE(OVLSecIdentity::initWithCert(std::move(issued.certificate),
                                         std::move(issued.privateKey), settings_),
            nullptr);
  OVConsoleRecorder console;
  OVLSecIdentity::deleteIdentityFromKeyChain(settings_);
  EXPECT_FALSE(OVLSecIdentity::loadIdentityFromKeyChain(settings_)->isConfigured());
  EXPECT_FALSE(fs::exists(OVLSecIdentity::identityFile(settings_)));
  OVLSecIdentity::deleteIdentityFromKeyChain(settings_);
  // Both calls log the line, the second one too, when there is nothing left to delete.
  EXPECT_EQ(console.count("Delete identity("), 2u);
}

TEST_F(OVLSecIdentityTest, DecodeCertAcceptsOnlyDER) {
  Issued issued = issue("device-1");
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, and the caller has to free
  // it.
  int length = i2d_X509(issued.certificate.get(), &der);
  ASSERT_GT(length, 0);
  std::vector<uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  EXPECT_NE(OVLSecIdentity::decodeCert(bytes), nullptr);
  EXPECT_EQ(OVLSecIdentity::decodeCert({}), nullptr);
  // The header announces a sequence of three bytes, but only two follow.
  EXPECT_EQ(OVLSecIdentity::decodeCert(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01}), nullptr);
  bytes.resize(bytes.size() / 2);
  EXPECT_EQ(OVLSecIdentity::decodeCert(bytes), nullptr);
}

// The signature a receiver checks against the device CA: detached, over the raw bytes, without
// signed attributes.
TEST_F(OVLSecIdentityTest, SignGivesADetachedCMSSignatureOverTheRawBytes) {
  Issued issued = issue("device-1");
  OVLSecIdentity identity(std::move(issued.certificate), std::move(issued.privateKey));
  OVX509Ptr deviceCA;
  {
    OVBIOPtr file(BIO_new_file(pki_.deviceCA().c_str(), "r"));
    deviceCA.reset(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  }
  ASSERT_NE(deviceCA, nullptr);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> trusted(X509_STORE_new(),
                                                                  X509_STORE_free);
  // The store takes its own reference, so deviceCA still owns and frees its certificate.
  X509_STORE_add_cert(trusted.get(), deviceCA.get());
  // The identity's certificate is made for TLS clients, not for mail.
  X509_STORE_set_purpose(trusted.get(), X509_PURPOSE_ANY);

  // Line ends stay as they are: the content is binary, not canonicalised text.
  const std::string texts[] = {"#!/bin/sh\necho signed\r\n", std::string("a\0b", 3), ""};
  for (const std::string& text : texts) {
    std::vector<uint8_t> data(text.begin(), text.end());
    std::optional<std::string> signature = identity.sign(data);
    ASSERT_TRUE(signature) << text;
    std::vector<uint8_t> der = ovu_dataFromBase64String(*signature);
    const unsigned char* cursor = der.data();
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())), CMS_ContentInfo_free);
    ASSERT_NE(cms, nullptr) << text;
    EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms.get())), NID_pkcs7_signed);
    EXPECT_EQ(CMS_is_detached(cms.get()), 1);
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    ASSERT_EQ(sk_CMS_SignerInfo_num(signers), 1);
    // OpenSSL gives -1 when the signer has no list of signed attributes, so zero or less means
    // none.
    EXPECT_LE(CMS_signed_get_attr_count(sk_CMS_SignerInfo_value(signers, 0)), 0);

    // The BIO reads the string in place, so the string must outlive it. The length is passed
    // because a NUL would otherwise end the content early.
    OVBIOPtr content(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // The content is passed in separately because the signature does not contain it. CMS_BINARY
    // keeps OpenSSL from rewriting line ends before hashing, which would break the match for the
    // text with a bare "\n".
    EXPECT_EQ(CMS_verify(cms.get(), nullptr, trusted.get(), content.get(), nullptr, CMS_BINARY), 1)
        << text << ovu_takeOpenSSLErrors();
    const std::string altered = text + "x";
    OVBIOPtr alteredContent(BIO_new_mem_buf(altered.data(), static_cast<int>(altered.size())));
    EXPECT_NE(
        CMS_verify(cms.get(), nullptr, trusted.get(), alteredContent.get(), nullptr, CMS_BINARY), 1)
        << text;
    // The failed verification leaves entries in OpenSSL's error queue; without this they would
    // turn up in the failure message of the next text.
    ERR_clear_error();
  }
}

TEST_F(OVLSecIdentityTest, SignWithoutAMatchingKeyGivesNothing) {
  Issued mine = issue("device-1");
  Issued other = issue("device-2");
  const std::vector<uint8_t> data = {1, 2, 3};
  OVConsoleRecorder console;
  // The constructor accepts a mismatched pair, unlike initWithCert; the mismatch shows only when
  // signing, as an empty result and a log line.
  EXPECT_FALSE(OVLSecIdentity(std::move(mine.certificate), std::move(other.privateKey)).sign(data));
  EXPECT_TRUE(console.contains("Error: Unable to make the CMS signature: "));
  EXPECT_FALSE(OVLSecIdentity().sign(data));
}

TEST_F(OVLSecIdentityTest, PrintCertLogsTheFirstByteOfTheSerialNumber) {
  Issued issued = issue("device-1");
  // The first byte, 0xC8, is 200 when read as unsigned; as a signed byte it would print as -56.
  // Changing the serial breaks the CA's signature, which does not matter here since nothing
  // verifies it.
  ASN1_INTEGER_set(X509_get_serialNumber(issued.certificate.get()), 0xC81234);
  OVLSecIdentity identity(std::move(issued.certificate), std::move(issued.privateKey));
  // The log level is shared by the whole process, so it is saved here and put back before the
  // checks.
  const unsigned level = OVLog::logLevel();
  OVLog::setLogLevel(OVLogLevelDebug);
  OVConsoleRecorder console;
  identity.printCert();
  // An identity without a certificate logs nothing, so the single expected line comes from the
  // first call.
  OVLSecIdentity().printCert();
  OVLog::setLogLevel(level);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"Debug: Cert serial : 200"});
}

}  // namespace
