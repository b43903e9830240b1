/*
 * Creates X.509 keys and certificates with OpenSSL and keeps the pairs as PEM files that tests
 * refer to by path. A Credential holds paths only: each issuing call reads its issuer's
 * certificate and key back from disk, so those files must stay in place while more certificates
 * are wanted. The constructor therefore makes each CA before the certificates below it. Serial
 * numbers come from one plain counter, nextSerial_, so issuing calls must not overlap between
 * threads. Signing is the last change to a certificate, because the signature covers its names,
 * dates and extensions.
 */
#include "testsupport/TestPKI.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using File = std::unique_ptr<FILE, decltype(&fclose)>;

// Turns a failed OpenSSL or file step into an exception that names the step, such as "test PKI:
// open key".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key newKey() {
  // EC keys keep the PKI fast to make; clients of any key type can use it.
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

Key loadKey(const std::filesystem::path& path) {
  // A unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
  File file(std::fopen(path.c_str(), "r"), fclose);
  check(file != nullptr, "open key");
  // No passphrase callback is given; the keys are written unencrypted, so OpenSSL has nothing to
  // ask for.
  Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(key != nullptr, "read key");
  return key;
}

Certificate loadCertificate(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "r"), fclose);
  check(file != nullptr, "open certificate");
  Certificate certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  check(certificate != nullptr, "read certificate");
  return certificate;
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// as one a verifier must understand or refuse. A self-signed certificate is passed as its own
// issuer.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // There is no configuration database behind the context, so a value must be complete in itself
  // and cannot refer to a section.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // The certificate receives a copy, appended at the end (-1), which is why the extension is freed
  // here afterwards.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// The result is unfinished: it has no issuer, extensions or signature. The caller adds these, in
// that order, before writing it.
Certificate newCertificate(long serial, const std::string& commonName, EVP_PKEY* publicKey,
                           int validDays) {
  Certificate certificate(X509_new(), X509_free);
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Starting an hour in the past keeps a new certificate valid for a peer whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * validDays);
  // The certificate takes its own reference to the key, so the caller still owns and frees the one
  // it passed.
  X509_set_pubkey(certificate.get(), publicKey);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return certificate;
}

// Mode "w" replaces an existing file, so issuing twice under one name leaves both credentials
// pointing at the newer pair.
void write(const std::filesystem::path& path, X509* certificate) {
  File file(std::fopen(path.c_str(), "w"), fclose);
  check(file != nullptr && PEM_write_X509(file.get(), certificate), "write certificate");
}

void write(const std::filesystem::path& path, EVP_PKEY* key) {
  File file(std::fopen(path.c_str(), "w"), fclose);
  // The null cipher writes the key in plain PEM, which loadKey needs. The null test comes first so
  // that a file that failed to open is not written to.
  check(file != nullptr &&
            PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "write key");
}

// The name goes into the paths unchanged: "device-1" gives device-1.pem and device-1.key, so it
// must be usable as a file name.
TestPKI::Credential writeCredential(const std::filesystem::path& folder, const std::string& name,
                                    X509* certificate, EVP_PKEY* key) {
  TestPKI::Credential credential{folder / (name + ".pem"), folder / (name + ".key")};
  write(credential.certificate, certificate);
  write(credential.privateKey, key);
  return credential;
}

}  // namespace

// Serials start at 1000, so the nine certificates made here take 1000 to 1008 and the first one a
// test asks for gets 1009.
TestPKI::TestPKI(const std::filesystem::path& folder) : folder_(folder) {
  std::filesystem::create_directories(folder_);
  serverCA_ = makeCA("Test Server CA");
  deviceCA_ = makeCA("Test Device CA");
  rogueCA_ = makeCA("Rogue CA");
  server_ = issue(serverCA_, "server", {"IP:127.0.0.1", "DNS:localhost"}, false);
  rogueServer_ = issue(rogueCA_, "rogue-server", {"IP:127.0.0.1", "DNS:localhost"}, false);
  otherHostServer_ = issue(serverCA_, "other-host", {"DNS:other.example"}, false);
  constexpr long kDay = 60L * 60 * 24;
  // The window runs from 31 days ago to one day ago, 30 days in all. Issuer and host names match
  // those of server_, so the dates are what sets this certificate apart.
  expiredServer_ = issue(serverCA_, "expired-server", {"IP:127.0.0.1", "DNS:localhost"}, false,
                         Validity{-31 * kDay, -kDay});
  scriptSigningCA_ = makeCA("Test Script Signing CA");
  scriptSigner_ = issueSigner(scriptSigningCA_, "script-signer", "codeSigning");
}

// The CA is its own issuer and signs with its own key, which makes it a root. It lasts 3650 days,
// longer than the certificates issued with the default validity.
TestPKI::Credential TestPKI::makeCA(const std::string& name) {
  Key key = newKey();
  Certificate certificate = newCertificate(nextSerial_++, name, key.get(), 3650);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" derives the identifier from the certificate's public key, so the key must already be
  // set.
  addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, or 0 on failure, hence the comparison.
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  std::string stem = name;
  // Only the file names lose their spaces: "Test Server CA" is stored as Test-Server-CA.pem but
  // keeps its common name.
  for (char& c : stem) c = (c == ' ') ? '-' : c;
  Credential credential{folder_ / (stem + ".pem"), folder_ / (stem + ".key")};
  write(credential.certificate, certificate.get());
  write(credential.privateKey, key.get());
  return credential;
}

TestPKI::Credential TestPKI::issue(const Credential& issuer, const std::string& name,
                                   const std::vector<std::string>& hostNames, bool clientUse,
                                   Validity validity) {
  Certificate issuerCertificate = loadCertificate(issuer.certificate);
  Key issuerKey = loadKey(issuer.privateKey);
  Key key = newKey();
  Certificate certificate = newCertificate(nextSerial_++, name, key.get(), 365);
  // These replace the dates newCertificate set. Both offsets count from the current time, not from
  // the earlier values, so negative ones lie in the past.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), validity.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity.notAfter);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuerCertificate.get()));
  addExtension(certificate.get(), issuerCertificate.get(), NID_basic_constraints, "CA:FALSE");
  // The extended key usage limits the certificate to one side of a TLS connection.
  addExtension(certificate.get(), issuerCertificate.get(), NID_ext_key_usage,
               clientUse ? "clientAuth" : "serverAuth");
  if (!hostNames.empty()) {
    std::string names;
    for (const auto& host : hostNames) names += (names.empty() ? "" : ",") + host;
    addExtension(certificate.get(), issuerCertificate.get(), NID_subject_alt_name, names);
  }
  check(X509_sign(certificate.get(), issuerKey.get(), EVP_sha256()) > 0, "sign");
  Credential credential{folder_ / (name + ".pem"), folder_ / (name + ".key")};
  write(credential.certificate, certificate.get());
  write(credential.privateKey, key.get());
  return credential;
}

// The common name also names the files. With no host names, the subject alternative name extension
// is left out.
TestPKI::Credential TestPKI::issueClientCredential(const std::string& commonName) {
  return issue(deviceCA_, commonName, {}, true);
}

// The requester keeps its private key, so only the certificate's bytes are returned and nothing is
// written to the folder.
std::vector<unsigned char> TestPKI::signRequest(const std::vector<unsigned char>& derRequest,
                                                int validDays) {
  // d2i_X509_REQ advances the pointer it is given, so it gets a separate cursor.
  const unsigned char* cursor = derRequest.data();
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(
      d2i_X509_REQ(nullptr, &cursor, static_cast<long>(derRequest.size())), X509_REQ_free);
  check(request != nullptr, "parse certificate request");
  Key requestKey(X509_REQ_get_pubkey(request.get()), EVP_PKEY_free);
  // The request's signature proves that the requester holds the private key for the public key it
  // sent. X509_REQ_verify can return a negative value on error, so only 1 counts as success.
  check(requestKey != nullptr && X509_REQ_verify(request.get(), requestKey.get()) == 1,
        "certificate request signature");
  Certificate issuerCertificate = loadCertificate(deviceCA_.certificate);
  Key issuerKey = loadKey(deviceCA_.privateKey);
  Certificate certificate(X509_new(), X509_free);
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), nextSerial_++);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * validDays);
  X509_set_pubkey(certificate.get(), requestKey.get());
  // The subject is taken over as requested, but extensions asked for in the request are not
  // copied.
  X509_set_subject_name(certificate.get(), X509_REQ_get_subject_name(request.get()));
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuerCertificate.get()));
  addExtension(certificate.get(), issuerCertificate.get(), NID_ext_key_usage, "clientAuth");
  check(X509_sign(certificate.get(), issuerKey.get(), EVP_sha256()) > 0, "sign request");
  // The first call only measures the encoding; the second fills the buffer and moves `out` past
  // the end, while `der` keeps the start.
  const int length = i2d_X509(certificate.get(), nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(certificate.get(), &out);
  return der;
}

TestPKI::Credential TestPKI::issueSigner(const Credential& issuer, const std::string& commonName,
                                         const std::string& extendedKeyUsage) {
  // Capturing by reference is sound because issueBelow runs the callback before it returns.
  return issueBelow(issuer, commonName, 365, [&](X509* certificate, X509* issuerCertificate) {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "CA:FALSE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
    if (!extendedKeyUsage.empty()) {
      addExtension(certificate, issuerCertificate, NID_ext_key_usage, extendedKeyUsage);
    }
  });
}

// No path length is set, so the result can be passed as issuer to issueSigner or to this method
// again, building a longer chain.
TestPKI::Credential TestPKI::issueIntermediateCA(const Credential& issuer,
                                                 const std::string& commonName) {
  return issueBelow(issuer, commonName, 3650, [](X509* certificate, X509* issuerCertificate) {
    addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  });
}

// Issuer and subject are the same as in makeCA, but CA:FALSE and the digitalSignature usage make
// it an end certificate with no authority above it.
TestPKI::Credential TestPKI::makeSelfSigned(const std::string& commonName) {
  Key key = newKey();
  Certificate certificate = newCertificate(nextSerial_++, commonName, key.get(), 365);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,digitalSignature");
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign self-signed");
  return writeCredential(folder_, commonName, certificate.get(), key.get());
}

TestPKI::Credential TestPKI::issueBelow(const Credential& issuer, const std::string& commonName,
                                        int validDays,
                                        const std::function<void(X509*, X509*)>& addExtensions) {
  Certificate issuerCertificate = loadCertificate(issuer.certificate);
  Key issuerKey = loadKey(issuer.privateKey);
  Key key = newKey();
  Certificate certificate = newCertificate(nextSerial_++, commonName, key.get(), validDays);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuerCertificate.get()));
  // The callback has to run after the public key and issuer are set and before signing; an
  // extension added later would invalidate the signature.
  addExtensions(certificate.get(), issuerCertificate.get());
  check(X509_sign(certificate.get(), issuerKey.get(), EVP_sha256()) > 0, "sign");
  return writeCredential(folder_, commonName, certificate.get(), key.get());
}
