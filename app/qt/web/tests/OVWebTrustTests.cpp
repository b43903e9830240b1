/*
 * Runs the server chain check on certificates issued by a test PKI. Their PEM files are converted
 * to the DER form the check takes, then one table pairs a chain, a host and a CA file with the
 * expected answer. A refused row must also carry the server-chain error domain and code, while its
 * reason text is not compared.
 */
#include "app/qt/web/OVWebTrust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace {

std::string derOf(const std::filesystem::path& pemFile) {
  std::unique_ptr<FILE, decltype(&fclose)> file(std::fopen(pemFile.c_str(), "r"), fclose);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length. The copy
  // needs that length because DER can contain zero bytes, and the buffer has to go back through
  // OPENSSL_free.
  const int length = i2d_X509(certificate.get(), &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

class OVWebTrustTest : public ::testing::Test {
 protected:
  // Must stay declared before the PKI, which is built in a folder under this home and is destroyed
  // first.
  OVTestHome home_;
  TestPKI pki_{home_.path() / "pki"};
};

TEST_F(OVWebTrustTest, OnlyAChainThatVerifiesForThePageHostAgainstTheTrustedSetIsAccepted) {
  const std::string server = derOf(pki_.server().certificate);
  const std::string rogue = derOf(pki_.rogueServer().certificate);
  const std::string otherHost = derOf(pki_.otherHostServer().certificate);
  const std::string client = derOf(pki_.issueClientCredential("a-device").certificate);
  const std::string serverCA = derOf(pki_.serverCA());
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::string host;
    // An empty path selects the system's store, which is expected not to know the test CA.
    std::filesystem::path bundle;
    bool trusted;
  } cases[] = {
      {"the test server for its address", {server}, "127.0.0.1", pki_.serverCA(), true},
      {"the test server for its name", {server}, "localhost", pki_.serverCA(), true},
      {"the chain with its root sent along",
       {server, serverCA},
       "localhost",
       pki_.serverCA(),
       true},
      {"another host than the certificate's", {server}, "example.org", pki_.serverCA(), false},
      {"another address", {server}, "127.0.0.2", pki_.serverCA(), false},
      {"a certificate of an untrusted CA", {rogue}, "127.0.0.1", pki_.serverCA(), false},
      {"the rogue CA's certificate sent as if it were an intermediate",
       {rogue, derOf(pki_.rogueCA())},
       "127.0.0.1",
       pki_.serverCA(),
       false},
      {"a certificate for another host only", {otherHost}, "127.0.0.1", pki_.serverCA(), false},
      {"a client certificate of a trusted CA", {client}, "127.0.0.1", pki_.deviceCA(), false},
      {"the test CA unknown to the system's store", {server}, "127.0.0.1", "", false},
      {"no certificate", {}, "127.0.0.1", pki_.serverCA(), false},
      {"bytes that are no certificate", {"not a certificate"}, "127.0.0.1", pki_.serverCA(), false},
      {"a certificate with bytes after it", {server + "x"}, "127.0.0.1", pki_.serverCA(), false},
      {"no host", {server}, "", pki_.serverCA(), false},
      {"a CA set that cannot be read", {server}, "127.0.0.1", home_.path() / "missing.pem", false},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so an error left by an earlier row cannot satisfy the checks below.
    OVError error;
    EXPECT_EQ(ovu_webServerChainTrusted(c.chain, c.host, c.bundle, &error), c.trusted) << c.what;
    if (!c.trusted) {
      EXPECT_EQ(error.domain, kOVCryptoErrorDomain) << c.what;
      EXPECT_EQ(error.code, kOVCryptoErrorServerChain) << c.what;
    }
  }
}

}  // namespace
