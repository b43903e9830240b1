/*
 * Decodes the certificates a server sent, sets up an OpenSSL verification around them and turns
 * its result into one yes or no. Trust comes from the CA store alone: certificates after the first
 * are only material for building a path to it. The OpenSSL objects made here sit in owners that
 * free them on return, so a failed step can leave at once. Failures go through one helper, so they
 * share a domain and code and differ in the reason text.
 */
#include "app/qt/web/OVWebTrust.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Frees the certificates along with the stack, so whatever is pushed must have no other owner.
struct CertificateStack {
  STACK_OF(X509) * stack = sk_X509_new_null();
  ~CertificateStack() { sk_X509_pop_free(stack, X509_free); }
};

// Empties the thread's OpenSSL error queue, where a later OpenSSL call could otherwise find this
// failure and take it for its own.
bool fail(OVError* error, const std::string& why) {
  ERR_clear_error();
  ovu_setError(error, kOVCryptoErrorDomain, kOVCryptoErrorServerChain, why);
  return false;
}

Certificate fromDER(const std::string& der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the cursor past what it parsed: 900 bytes of certificate plus one stray byte
  // leave it at 900 of 901, and the result is null.
  Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
  // Trailing bytes mean the text was not one certificate.
  if (certificate && cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    certificate.reset();
  }
  return certificate;
}

}  // namespace

bool ovu_webServerChainTrusted(const std::vector<std::string>& derChain, const std::string& host,
                               const std::filesystem::path& caBundle, OVError* error) {
  if (derChain.empty()) return fail(error, "the server sent no certificate");
  if (host.empty()) return fail(error, "the page has no host");
  Certificate leaf = fromDER(derChain.front());
  if (!leaf) return fail(error, "the server's certificate cannot be read");
  CertificateStack intermediates;
  for (size_t i = 1; i < derChain.size(); ++i) {
    Certificate certificate = fromDER(derChain[i]);
    if (!certificate) return fail(error, "a certificate of the server's chain cannot be read");
    // The stack takes over the certificate here; keeping it in its owner as well would free it
    // twice.
    sk_X509_push(intermediates.stack, certificate.release());
  }

  Store store(X509_STORE_new(), X509_STORE_free);
  const bool loaded = caBundle.empty() ? X509_STORE_set_default_paths(store.get()) == 1
                                       : X509_STORE_load_file(store.get(), caBundle.c_str()) == 1;
  if (!loaded) return fail(error, "the trusted CA set cannot be read");

  // The context borrows the leaf, the intermediates and the store. Declared after them, it is
  // destroyed before them.
  StoreContext context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!context ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.stack) != 1) {
    return fail(error, "the chain cannot be checked");
  }
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
  // An address is matched against the certificate's IP entries, a name against its DNS names;
  // the common name counts for neither.
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const bool hostSet = X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) == 1 ||
                       X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size()) == 1;
  if (!hostSet) return fail(error, "the page's host cannot be checked");
  if (X509_verify_cert(context.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(context.get());
    return fail(error, std::string("the server's chain does not verify for ") + host + ": " +
                           X509_verify_cert_error_string(code));
  }
  return true;
}
