#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "foundation/base/OVErrorCodes.h"
#include "foundation/base/OVSecretString.h"

// Owned OpenSSL objects: each handle frees itself with the library's own free function.
template <auto FreeFunction>
struct OVOpenSSLFree {
  template <class T>
  void operator()(T* object) const {
    FreeFunction(object);
  }
};

using OVPKeyPtr = std::unique_ptr<EVP_PKEY, OVOpenSSLFree<EVP_PKEY_free>>;
using OVPKeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, OVOpenSSLFree<EVP_PKEY_CTX_free>>;
using OVX509Ptr = std::unique_ptr<X509, OVOpenSSLFree<X509_free>>;
using OVX509RequestPtr = std::unique_ptr<X509_REQ, OVOpenSSLFree<X509_REQ_free>>;
using OVBIOPtr = std::unique_ptr<BIO, OVOpenSSLFree<BIO_free_all>>;
using OVCipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, OVOpenSSLFree<EVP_CIPHER_CTX_free>>;

// Empties the calling thread's OpenSSL error queue and gives its entries as one line, oldest
// first, separated by "; "; empty when the queue held nothing.
std::string ovu_takeOpenSSLErrors();

// The PEM text of `certificate`; empty when it cannot be encoded.
std::string ovu_certificatePEM(X509* certificate);
// The PEM text of `key`, unencrypted. It is a secret: it comes as an OVSecretString, and
// OpenSSL's buffer that held it is wiped too. Empty when it cannot be encoded.
OVSecretString ovu_privateKeyPEM(EVP_PKEY* key);
