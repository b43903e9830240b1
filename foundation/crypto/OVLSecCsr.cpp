#include "foundation/crypto/OVLSecCsr.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <array>
#include <utility>

#include "foundation/base/OVEscape.h"
#include "foundation/log/OVLog.h"

namespace {

using ASN1StringPtr = std::unique_ptr<ASN1_STRING, OVOpenSSLFree<ASN1_STRING_free>>;
using ASN1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OVOpenSSLFree<ASN1_OBJECT_free>>;
using NameEntryPtr = std::unique_ptr<X509_NAME_ENTRY, OVOpenSSLFree<X509_NAME_ENTRY_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OVOpenSSLFree<X509_EXTENSION_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OVOpenSSLFree<BN_free>>;

struct ExtensionListFree {
  void operator()(STACK_OF(X509_EXTENSION) * list) const {
    sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
  }
};
using ExtensionListPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionListFree>;

constexpr std::array<std::pair<int32_t, const char*>, 8> kKeyUsageNames = {{
    {OVLSecCsr::kDigitalSignature, "digitalSignature"},
    {OVLSecCsr::kNonRepudiation, "nonRepudiation"},
    {OVLSecCsr::kKeyEncipherment, "keyEncipherment"},
    {OVLSecCsr::kDataEncipherment, "dataEncipherment"},
    {OVLSecCsr::kKeyAgreement, "keyAgreement"},
    {OVLSecCsr::kKeyCertSign, "keyCertSign"},
    {OVLSecCsr::kCRLSign, "cRLSign"},
    {OVLSecCsr::kEncipherOnly, "encipherOnly"},
}};

constexpr unsigned long kPublicExponent = 65537;
// Longer than any attribute the string tables allow; keeps lengths within the library's int.
constexpr size_t kLongestAttributeValue = 65536;

// The string types the server has always received: directory strings are never stored as
// BMPString, and as UTF8String only where no older type can hold the text (characters beyond
// Latin-1). The mask is applied here, per entry, rather than through the library's process-wide
// default, which other code shares.
constexpr unsigned long kNoBMPStrings = ~static_cast<unsigned long>(B_ASN1_BMPSTRING);

// Logs `what` with the crypto library's explanation, fills *error and gives null.
std::shared_ptr<OVLSecCsr> fail(OVError* error, const std::string& what) {
  std::string detail = ovu_takeOpenSSLErrors();
  OVLog::log(OVLogLevelError, "%@", what);
  if (!detail.empty()) OVLog::log(OVLogLevelError, "%@", detail);
  ovu_setError(error, kOVCryptoErrorDomain, kOVCryptoErrorCertificateRequest,
               detail.empty() ? what : what + ": " + detail);
  return nullptr;
}

// The ASN.1 string the library stores for `utf8` as the value of the attribute `nid`, with the
// type, length limits and masks its string table gives that attribute.
ASN1StringPtr makeAttributeString(int nid, const std::string& utf8) {
  unsigned long mask = DIRSTRING_TYPE & kNoBMPStrings;
  long minimumSize = -1;
  long maximumSize = -1;
  if (ASN1_STRING_TABLE* table = ASN1_STRING_TABLE_get(nid)) {
    mask = table->mask;
    if (!(table->flags & STABLE_NO_MASK)) mask &= kNoBMPStrings;
    minimumSize = table->minsize;
    maximumSize = table->maxsize;
  }
  if (utf8.size() > kLongestAttributeValue) return nullptr;
  ASN1_STRING* made = nullptr;
  if (ASN1_mbstring_ncopy(&made, reinterpret_cast<const unsigned char*>(utf8.data()),
                          static_cast<int>(utf8.size()), MBSTRING_UTF8, mask, minimumSize,
                          maximumSize) <= 0) {
    return nullptr;
  }
  return ASN1StringPtr(made);
}

std::string upperCased(std::string text) {
  for (char& character : text) {
    if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
  }
  return text;
}

bool equalIgnoringCase(const char* name, const std::string& key) {
  return name != nullptr && upperCased(name) == upperCased(key);
}

// The attribute a profile's subject key names. Keys have always been upper-cased, which keeps
// short names ("cn") and dotted OIDs working; then the key as given ("mail", which differs from
// "Mail" only in case); names the library spells in mixed case ("emailAddress", "givenName")
// are found by comparing short and long names ignoring case, the first in the library's table.
ASN1ObjectPtr attributeNamed(const std::string& key) {
  if (key.empty() || key.find('\0') != std::string::npos) return nullptr;
  for (const std::string& name : {upperCased(key), key}) {
    if (ASN1ObjectPtr object{OBJ_txt2obj(name.c_str(), 0)}) return object;
  }
  ERR_clear_error();
  // The table has unused numbers, which the library reports as errors while we walk it.
  ERR_set_mark();
  ASN1ObjectPtr found;
  const int objectCount = OBJ_new_nid(0);
  for (int nid = 1; nid < objectCount && !found; ++nid) {
    if (equalIgnoringCase(OBJ_nid2sn(nid), key) || equalIgnoringCase(OBJ_nid2ln(nid), key)) {
      found.reset(OBJ_dup(OBJ_nid2obj(nid)));
    }
  }
  ERR_pop_to_mark();
  return found;
}

// Adds the pair as the subject's last entry; gives why it cannot be added, or "" when added.
std::string addSubjectEntry(X509_NAME* subject, const Constants_KeyValuePair& pair) {
  ASN1ObjectPtr object = attributeNamed(pair.key());
  if (!object) return "no such attribute";
  if (pair.val().find('\0') != std::string::npos) return "the value holds a NUL character";
  ASN1StringPtr value = makeAttributeString(OBJ_obj2nid(object.get()), pair.val());
  if (!value) return "the attribute cannot hold the value";
  NameEntryPtr entry(X509_NAME_ENTRY_create_by_OBJ(nullptr, object.get(), value->type, value->data,
                                                   value->length));
  if (!entry || X509_NAME_add_entry(subject, entry.get(), -1, 0) != 1) {
    return "the entry cannot be made";
  }
  return {};
}

// A refused entry leaves the request without it: servers match devices by the entries they
// know, and a profile naming one this library lacks must not stop enrolment.
void logRefusedSubjectEntry(const std::string& key, const std::string& reason) {
  std::string detail = ovu_takeOpenSSLErrors();
  OVLog::log(OVLogLevelError, "Problem setting name: %@", 0);
  OVLog::log(OVLogLevelError, "The subject entry \"%@\" is left out: %@%@",
             ovu_escapeControlCharacters(key), reason, detail.empty() ? "" : " (" + detail + ")");
}

bool addChallengePassword(X509_REQ* request, const std::string& challenge) {
  ASN1StringPtr value = makeAttributeString(NID_pkcs9_challengePassword, challenge);
  return value && X509_REQ_add1_attr_by_NID(request, NID_pkcs9_challengePassword, value->type,
                                            value->data, value->length) == 1;
}

bool addKeyUsage(X509_REQ* request, int32_t keyUsage) {
  ExtensionListPtr extensions(sk_X509_EXTENSION_new_null());
  if (!extensions) return false;
  std::string text = OVLSecCsr::keyUsageText(keyUsage);
  if (!text.empty()) {
    ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, nullptr, NID_key_usage, text.c_str()));
    if (!extension || sk_X509_EXTENSION_push(extensions.get(), extension.get()) <= 0) return false;
    extension.release();
  }
  return X509_REQ_add_extensions(request, extensions.get()) == 1;
}

OVPKeyPtr generateRSAKey(int bits) {
  OVPKeyContextPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  BignumPtr exponent(BN_new());
  if (!context || !exponent || BN_set_word(exponent.get(), kPublicExponent) != 1 ||
      EVP_PKEY_keygen_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0) {
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(context.get(), &key) <= 0) return nullptr;
  return OVPKeyPtr(key);
}

}  // namespace

std::string OVLSecCsr::keyUsageText(int32_t keyUsage) {
  std::string text;
  for (const auto& [bit, name] : kKeyUsageNames) {
    if ((keyUsage & bit) == 0) continue;
    if (!text.empty()) text += ',';
    text += name;
  }
  return text;
}

const EVP_MD* OVLSecCsr::digestForSignatureAlgorithm(int32_t signatureAlgorithm) {
  switch (signatureAlgorithm) {
    case 4:
      return EVP_sha256();
    case 5:
      return EVP_sha384();
    case 6:
      return EVP_sha512();
    default:
      return EVP_sha1();
  }
}

std::shared_ptr<OVLSecCsr> OVLSecCsr::generateCsrWithKeyLength(
    int32_t keyLength, int32_t keyUsage, int32_t signatureAlgorithm,
    const std::vector<std::shared_ptr<const Constants_KeyValuePair>>& subjectAttributes,
    const std::string& challenge, const OVSettings& settings, OVError* error) {
  ERR_clear_error();
  if (keyLength < settings.csrMinimumKeyLength || keyLength > settings.csrMaximumKeyLength) {
    return fail(error,
                ovu_format("The certificate request profile asks for a %@-bit key, outside the %@ "
                           "to %@ bits this client makes (shorter keys fail the TLS security "
                           "level, longer ones take too long to make): no request is made",
                           keyLength, settings.csrMinimumKeyLength, settings.csrMaximumKeyLength));
  }
  OVPKeyPtr key = generateRSAKey(keyLength);
  if (!key) return fail(error, "Failed to generate key");
  OVX509RequestPtr request(X509_REQ_new());
  if (!request) return fail(error, "Failed to allocate X509_REQ");
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
    return fail(error, "Failed to set the public key of the request");
  }

  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  for (const std::shared_ptr<const Constants_KeyValuePair>& pair : subjectAttributes) {
    if (!pair) continue;
    ERR_clear_error();
    std::string refused = addSubjectEntry(subject, *pair);
    if (!refused.empty()) logRefusedSubjectEntry(pair->key(), refused);
  }
  // An empty challenge is no password at all; the attribute type cannot hold an empty one.
  if (!challenge.empty() && !addChallengePassword(request.get(), challenge)) {
    return fail(error, "Problem setting challenge password");
  }
  if (!addKeyUsage(request.get(), keyUsage)) {
    return fail(error, ovu_format("Problem setting key usage: %@", keyUsageText(keyUsage)));
  }
  if (X509_REQ_sign(request.get(), key.get(), digestForSignatureAlgorithm(signatureAlgorithm)) <=
      0) {
    return fail(error, "error trying to sign request");
  }

  int length = i2d_X509_REQ(request.get(), nullptr);
  if (length <= 0) return fail(error, "Error encoded Request to DER (len < 0)");
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_X509_REQ(request.get(), &cursor) != length) {
    return fail(error, "Error encoded Request to DER");
  }
  return std::make_shared<OVLSecCsr>(std::move(der), std::move(key));
}

OVLSecCsr::OVLSecCsr(std::vector<uint8_t> encodedRequest, OVPKeyPtr privateKey)
    : csrData_(std::move(encodedRequest)), pkey_(std::move(privateKey)) {}

std::vector<uint8_t> OVLSecCsr::csrData() const {
  std::lock_guard lock(csrDataMutex_);
  return csrData_;
}

void OVLSecCsr::setCsrData(std::vector<uint8_t> encodedRequest) {
  std::lock_guard lock(csrDataMutex_);
  csrData_ = std::move(encodedRequest);
}
