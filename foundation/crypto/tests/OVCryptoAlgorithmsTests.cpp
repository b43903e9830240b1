/*
 * Checks registerCryptoAlgorithms first with OpenSSL's default library context and then with a
 * private context whose providers the test loads itself. Result and console output are checked
 * together: true goes with silence, false with one line that names what cannot be fetched.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/crypto/OVCryptoAlgorithms.h"
#include "testsupport/OVTestHome.h"

namespace {

using LibraryContextPtr = std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)>;

TEST(OVCryptoAlgorithms, TheDefaultLibraryOffersEveryAlgorithmQuietly) {
  OVConsoleRecorder console;
  EXPECT_TRUE(registerCryptoAlgorithms());
  EXPECT_TRUE(console.lines().empty());
}

// A configuration that loads providers without the algorithms, as a trimmed system
// configuration may: the names are known, but nothing can be fetched under them.
TEST(OVCryptoAlgorithms, AConfigurationWithoutTheAlgorithmsIsReported) {
  LibraryContextPtr context(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
  ASSERT_NE(context, nullptr);
  // The base provider has no ciphers or digests, and loading any provider explicitly keeps OpenSSL
  // from falling back to the default one, so this context really lacks the algorithms.
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(context.get(), "base");
  ASSERT_NE(base, nullptr);
  OVConsoleRecorder console;
  EXPECT_FALSE(registerCryptoAlgorithms(context.get()));
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{
                "Error: The crypto library offers no DES-EDE3-CBC, SHA1, SHA256, SHA384, SHA512: "
                "check its configuration (providers); what needs them will fail"});

  OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(context.get(), "default");
  ASSERT_NE(defaults, nullptr);
  console.clear();
  EXPECT_TRUE(registerCryptoAlgorithms(context.get()));
  EXPECT_TRUE(console.lines().empty());
  OSSL_PROVIDER_unload(defaults);
  OSSL_PROVIDER_unload(base);
}

}  // namespace
