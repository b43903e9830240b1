#include "foundation/crypto/OVCryptoAlgorithms.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <mutex>
#include <string>

#include "foundation/log/OVLog.h"

namespace {

constexpr const char* kCiphers[] = {"DES-EDE3-CBC"};
constexpr const char* kDigests[] = {"SHA1", "SHA256", "SHA384", "SHA512"};

bool canFetchCipher(OSSL_LIB_CTX* context, const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(context, name, nullptr);
  EVP_CIPHER_free(cipher);
  return cipher != nullptr;
}

bool canFetchDigest(OSSL_LIB_CTX* context, const char* name) {
  EVP_MD* digest = EVP_MD_fetch(context, name, nullptr);
  EVP_MD_free(digest);
  return digest != nullptr;
}

}  // namespace

bool registerCryptoAlgorithms(OSSL_LIB_CTX* context) {
  // OpenSSL 3 loads the name tables on first use as well; loading them here keeps every later
  // lookup from depending on which code happened to run first.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  std::string missing;
  auto note = [&missing](const char* name) {
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  for (const char* name : kCiphers) {
    if (!canFetchCipher(context, name)) note(name);
  }
  for (const char* name : kDigests) {
    if (!canFetchDigest(context, name)) note(name);
  }
  ERR_clear_error();
  if (missing.empty()) return true;
  OVLog::log(OVLogLevelError,
             "The crypto library offers no %@: check its configuration (providers); what needs "
             "them will fail",
             missing);
  return false;
}

void ovu_registerCryptoAlgorithmsOnce() {
  static std::once_flag registered;
  std::call_once(registered, [] { registerCryptoAlgorithms(); });
}

void ovu_keepCryptoLibraryUntilExit() {
  // Only the first set-up of the library decides whether it registers its teardown at exit. A
  // set-up that fails here fails again, with its reason, where the library is first used.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
