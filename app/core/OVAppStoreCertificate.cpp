#include "app/core/OVAppStoreCertificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/base/OVBase64.h"
#include "foundation/base/OVSecretString.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVURLParts.h"

namespace OVAppStoreCertificate {

namespace {

constexpr size_t kLargestKeyStoreFile = 256 * 1024;

int refusePassphrase(char*, int, int, void*) { return 0; }

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Calls `read` with the text of every PEM file (".pem") directly in `keyStoreFolder` that can be
// read, until it answers false.
template <typename Reader>
void readPEMFiles(const std::filesystem::path& keyStoreFolder, const Reader& read) {
  std::error_code walkError;
  for (const auto& entry : std::filesystem::directory_iterator(keyStoreFolder, walkError)) {
    if (entry.path().extension() != ".pem") continue;
    std::optional<std::string> content = ovu_readFile(entry.path(), kLargestKeyStoreFile);
    if (!content) continue;
    if (!read(OVSecretString(std::move(*content)))) return;
  }
}

// The store CA's name as the bytes of each string type a name may hold it in: one byte a
// character (PrintableString, UTF8String and the like), two (BMPString) or four
// (UniversalString), big-endian.
std::vector<std::string> storeCANameBytes() {
  std::vector<std::string> forms(3);
  for (const char c : std::string_view(kIssuerValue)) {
    forms[0] += c;
    forms[1] += std::string(1, '\0') + c;
    forms[2] += std::string(3, '\0') + c;
  }
  return forms;
}

// Whether the PEM text `pem` may hold a certificate issued by the store CA, learnt without the
// crypto library: such a certificate holds the CA's name among its bytes. Only a text whose
// blocks all decode plainly (no headers) and none of which holds the name is known to hold none.
// Key blocks, which no certificate is read from, are not decoded, so no key's bytes are left in
// memory.
bool mayNameTheStoreCA(std::string_view pem) {
  static const std::vector<std::string> names = storeCANameBytes();
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t begin = pem.find(kBegin); begin != std::string_view::npos;
       begin = pem.find(kBegin, begin + 1)) {
    const size_t body = pem.find('\n', begin);
    const size_t end = pem.find("-----END ", begin);
    if (body == std::string_view::npos || end == std::string_view::npos || end < body) return true;
    const std::string_view label = pem.substr(begin + kBegin.size(), body - begin - kBegin.size());
    if (label.find("KEY") != std::string_view::npos) continue;
    const std::string_view text = pem.substr(body + 1, end - body - 1);
    if (text.find(':') != std::string_view::npos) return true;
    const std::vector<uint8_t> der = ovu_dataFromBase64String(text);
    const std::string_view bytes(reinterpret_cast<const char*>(der.data()), der.size());
    if (bytes.empty()) return true;
    for (const std::string& name : names) {
      if (bytes.find(name) != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

bool issuerContains(X509* certificate, const std::string& text) {
  const X509_NAME* issuer = certificate ? X509_get_issuer_name(certificate) : nullptr;
  if (!issuer) return false;
  for (int i = 0; i < X509_NAME_entry_count(issuer); ++i) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, i));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) continue;
    const bool equal = std::string(reinterpret_cast<char*>(utf8), length) == text;
    OPENSSL_free(utf8);
    if (equal) return true;
  }
  return false;
}

std::vector<Candidate> candidatesInKeyStore(const std::filesystem::path& keyStoreFolder) {
  std::vector<Candidate> candidates;
  readPEMFiles(keyStoreFolder, [&](const OVSecretString& pem) {
    OVBIOPtr certificateBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    OVBIOPtr keyBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!certificateBio || !keyBio) return true;
    Candidate candidate;
    candidate.certificate.reset(
        PEM_read_bio_X509(certificateBio.get(), nullptr, refusePassphrase, nullptr));
    if (!candidate.certificate) return true;
    candidate.privateKey.reset(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, refusePassphrase, nullptr));
    if (candidate.privateKey &&
        X509_check_private_key(candidate.certificate.get(), candidate.privateKey.get()) != 1) {
      candidate.privateKey.reset();
    }
    candidates.push_back(std::move(candidate));
    return true;
  });
  ERR_clear_error();
  return candidates;
}

const Candidate* choose(const std::vector<Candidate>& candidates) {
  const Candidate* chosen = nullptr;
  for (const Candidate& candidate : candidates) {
    if (!candidate.certificate || !candidate.privateKey) continue;
    if (!issuerContains(candidate.certificate.get(), kIssuerValue)) continue;
    if (!chosen || ASN1_TIME_compare(X509_get0_notBefore(chosen->certificate.get()),
                                     X509_get0_notBefore(candidate.certificate.get())) <= 0) {
      chosen = &candidate;
    }
  }
  return chosen;
}

bool availableInKeyStore(const std::filesystem::path& keyStoreFolder) {
  // Asked at rest, where decoding the files would load the crypto library for good; most key
  // stores hold only the device's own identity, which names no store CA.
  bool mayQualify = false;
  readPEMFiles(keyStoreFolder, [&](const OVSecretString& pem) {
    mayQualify = mayNameTheStoreCA(pem.str());
    return !mayQualify;
  });
  return mayQualify && choose(candidatesInKeyStore(keyStoreFolder)) != nullptr;
}

std::optional<std::string> httpsHost(const std::string& url) {
  if (!ovu_isHTTPSURL(url)) return std::nullopt;
  return lowercased(ovu_URLParts(url)->host);
}

std::optional<OVTLSClientIdentity> identityForHost(const std::string& host,
                                                   const std::string& appStorePageURL,
                                                   const std::vector<Candidate>& candidates) {
  const std::optional<std::string> pageHost = httpsHost(appStorePageURL);
  if (!pageHost || host.empty() || lowercased(host) != *pageHost) return std::nullopt;
  const Candidate* chosen = choose(candidates);
  if (!chosen) return std::nullopt;
  OVTLSClientIdentity identity{ovu_certificatePEM(chosen->certificate.get()),
                               ovu_privateKeyPEM(chosen->privateKey.get())};
  if (identity.certificatePEM.empty() || identity.privateKeyPEM.empty()) return std::nullopt;
  return identity;
}

}  // namespace OVAppStoreCertificate
