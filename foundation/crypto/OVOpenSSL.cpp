#include "foundation/crypto/OVOpenSSL.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

std::string ovu_takeOpenSSLErrors() {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

namespace {

// The text `write` puts into a memory BIO; the BIO's buffer is wiped before it is freed, since
// it may hold a private key.
template <class Write>
OVSecretString pemOf(Write write) {
  OVBIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &bytes);
  if (length <= 0) return {};
  OVSecretString pem(bytes, static_cast<size_t>(length));
  OPENSSL_cleanse(bytes, static_cast<size_t>(length));
  return pem;
}

}  // namespace

std::string ovu_certificatePEM(X509* certificate) {
  if (certificate == nullptr) return {};
  return pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); }).str();
}

OVSecretString ovu_privateKeyPEM(EVP_PKEY* key) {
  if (key == nullptr) return {};
  return pemOf([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}
