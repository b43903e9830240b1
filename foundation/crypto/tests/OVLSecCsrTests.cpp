/*
 * Makes certificate requests with OVLSecCsr and reads the DER back with OpenSSL, so that subject,
 * key usage, challenge, signature and key are checked on the encoded request itself. The free
 * helpers each take one part out of a parsed request and return a plain value to compare. The
 * fixture lowers the minimum key length so that its tests can use quick 1024-bit keys, and the
 * range test puts the default bounds back. Bad subject entries are only left out, whereas a key
 * length out of range stops the whole request.
 */
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/base/OVFormat.h"
#include "foundation/base/OVSettings.h"
#include "foundation/crypto/OVLSecCsr.h"
#include "testsupport/OVTestHome.h"

namespace {

using Pairs = std::vector<std::shared_ptr<const Constants_KeyValuePair>>;

// Keeps the order of the entries and any repeated key, because the tests compare both in the
// encoded subject.
Pairs subjectOf(std::initializer_list<std::pair<std::string, std::string>> entries) {
  Pairs pairs;
  for (const auto& [key, val] : entries) {
    pairs.push_back(Constants_KeyValuePair::builder().setKey(key).setVal(val).build());
  }
  return pairs;
}

// d2i_X509_REQ moves the cursor past what it decoded, so a cursor at the end proves that the DER
// holds one request and nothing more. The result is null when decoding fails.
OVX509RequestPtr parse(const std::vector<uint8_t>& der) {
  const unsigned char* cursor = der.data();
  OVX509RequestPtr request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size())));
  EXPECT_EQ(cursor, der.data() + der.size()) << "trailing bytes after the request";
  return request;
}

// (short name, string type, UTF-8 value) of every subject entry, in order.
struct Entry {
  std::string name;
  int type;
  std::string value;
  // Lets whole vectors be compared, so that order, string type and text must all agree.
  bool operator==(const Entry&) const = default;
};
std::vector<Entry> subjectEntries(X509_REQ* request) {
  std::vector<Entry> entries;
  // The name, its entries and their data stay owned by the request; only the UTF-8 buffer made
  // below is a new allocation that has to be freed here.
  X509_NAME* name = X509_REQ_get_subject_name(request);
  for (int index = 0; index < X509_NAME_entry_count(name); ++index) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    unsigned char* utf8 = nullptr;
    // The conversion reads a T61String as Latin-1, so a single byte for "ë" comes back as the two
    // UTF-8 bytes that the expected literals contain.
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    entries.push_back({OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))),
                       ASN1_STRING_type(data), std::string(reinterpret_cast<char*>(utf8), length)});
    OPENSSL_free(utf8);
  }
  return entries;
}

// The key usage of the request's extension request; -1 when it has none.
long keyUsageBits(X509_REQ* request) {
  // This list is decoded anew for the caller, so the stack and its elements are freed at the end.
  // Without a key usage extension the lookup gives a negative index and bits stays -1, which keeps
  // "absent" apart from "present with no bits", which gives 0.
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  long bits = -1;
  int index = X509v3_get_ext_by_NID(extensions, NID_key_usage, -1);
  if (index >= 0) {
    X509_EXTENSION* extension = X509v3_get_ext(extensions, index);
    EXPECT_FALSE(X509_EXTENSION_get_critical(extension));
    auto* usage = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(extension));
    // ASN.1 numbers the bits of a BIT STRING from the top of the first byte: 0xA0 is bit 0,
    // digitalSignature (0x80), plus bit 2, keyEncipherment (0x20). A ninth bit would lie in a
    // second byte, which is not read here.
    bits = usage->length > 0 ? usage->data[0] : 0;
    ASN1_BIT_STRING_free(usage);
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  return bits;
}

// Returns a marker for a missing attribute, so that it can't be confused with an empty challenge.
// The text is copied out by its length, since the ASN.1 string belongs to the request.
std::string challengeOf(X509_REQ* request) {
  int index = X509_REQ_get_attr_by_NID(request, NID_pkcs9_challengePassword, -1);
  if (index < 0) return "<none>";
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(request, index), 0);
  ASN1_STRING* text = value->value.asn1_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     ASN1_STRING_length(text));
}

class OVLSecCsrTest : public ::testing::Test {
 protected:
  OVLSecCsrTest() {
    // Small keys keep the tests quick; one test uses the real bounds.
    settings_.csrMinimumKeyLength = 1024;
  }

  // Reads settings_ at the time of the call, so a test can replace the settings first, as the key
  // range test does. The defaults cover what a test does not care about.
  std::shared_ptr<OVLSecCsr> generate(int32_t keyUsage, int32_t algorithm, const Pairs& subject,
                                      const std::string& challenge = "c0ffee",
                                      int32_t keyLength = 1024, OVError* error = nullptr) {
    return OVLSecCsr::generateCsrWithKeyLength(keyLength, keyUsage, algorithm, subject, challenge,
                                               settings_, error);
  }

  OVSettings settings_ = OVSettings::defaultsFrom({});
};

TEST_F(OVLSecCsrTest, RequestCarriesEveryPartAndVerifiesWithItsKey) {
  OVConsoleRecorder console;
  std::shared_ptr<OVLSecCsr> csr = generate(
      0xA0, 4, subjectOf({{"cn", "Zoë's Mac"}, {"O", "Orvane"}, {"ou", "Devices"}, {"c", "CH"}}),
      "one-time-challenge");
  ASSERT_NE(csr, nullptr);
  ASSERT_NE(csr->pkey(), nullptr);
  OVX509RequestPtr request = parse(csr->csrData());
  ASSERT_NE(request, nullptr);

  OVPKeyPtr publicKey(X509_REQ_get_pubkey(request.get()));
  // Both checks use the key the object holds: the public key inside the request must be its other
  // half, and the signature must verify with it. These calls can also return negative values on
  // errors, so the result is compared with 1 rather than taken as true or false.
  EXPECT_EQ(EVP_PKEY_eq(publicKey.get(), csr->pkey()), 1);
  EXPECT_EQ(X509_REQ_verify(request.get(), csr->pkey()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(csr->pkey()), 1024);
  EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha256WithRSAEncryption);

  // Names are upper-cased; values keep their text, in the string types the server has always
  // received (no UTF8String where an older type can hold the text).
  std::vector<Entry> expected = {{"CN", V_ASN1_T61STRING, "Zoë's Mac"},
                                 {"O", V_ASN1_PRINTABLESTRING, "Orvane"},
                                 {"OU", V_ASN1_PRINTABLESTRING, "Devices"},
                                 {"C", V_ASN1_PRINTABLESTRING, "CH"}};
  // The apostrophe and the space would still fit a PrintableString; it is "ë", within Latin-1 but
  // outside that set, that turns the CN into a T61String.
  EXPECT_EQ(subjectEntries(request.get()), expected);
  EXPECT_EQ(challengeOf(request.get()), "one-time-challenge");
  EXPECT_EQ(keyUsageBits(request.get()), 0xA0);
}

TEST_F(OVLSecCsrTest, DigestFollowsTheSignatureAlgorithm) {
  // Numbers 4, 5 and 6 choose SHA-256, SHA-384 and SHA-512. The other numbers tried, including the
  // negative one, give SHA-1 rather than a null digest.
  const std::pair<int32_t, int> digests[] = {
      {0, NID_sha1},   {1, NID_sha1},   {2, NID_sha1}, {3, NID_sha1},  {4, NID_sha256},
      {5, NID_sha384}, {6, NID_sha512}, {7, NID_sha1}, {10, NID_sha1}, {-1, NID_sha1},
  };
  for (const auto& [algorithm, digest] : digests) {
    EXPECT_EQ(EVP_MD_get_type(OVLSecCsr::digestForSignatureAlgorithm(algorithm)), digest)
        << algorithm;
  }
  // The table above covers the mapping alone; these cases show that the chosen digest also reaches
  // the signature in the request.
  const std::pair<int32_t, int> signatures[] = {{2, NID_sha1WithRSAEncryption},
                                                {5, NID_sha384WithRSAEncryption},
                                                {6, NID_sha512WithRSAEncryption}};
  for (const auto& [algorithm, signature] : signatures) {
    std::shared_ptr<OVLSecCsr> csr = generate(0x80, algorithm, subjectOf({{"CN", "d"}}));
    ASSERT_NE(csr, nullptr);
    OVX509RequestPtr request = parse(csr->csrData());
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), signature) << algorithm;
    EXPECT_EQ(X509_REQ_verify(request.get(), csr->pkey()), 1) << algorithm;
  }
}

TEST_F(OVLSecCsrTest, KeyUsageTextFollowsTheBitTable) {
  EXPECT_EQ(OVLSecCsr::keyUsageText(0xA0), "digitalSignature,keyEncipherment");
  EXPECT_EQ(OVLSecCsr::keyUsageText(0), "");
  // Names come out from the highest bit down, 0x80 first and 0x01 last, whatever the number of
  // bits set.
  EXPECT_EQ(OVLSecCsr::keyUsageText(0xFF),
            "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,"
            "keyCertSign,cRLSign,encipherOnly");
  // Of 0x101 only the low byte counts: 0x01 gives encipherOnly, and bit 0x100 adds no name.
  EXPECT_EQ(OVLSecCsr::keyUsageText(0x101), "encipherOnly");
}

TEST_F(OVLSecCsrTest, EmptyProfileGivesEmptySubjectNoKeyUsageAndNoChallenge) {
  // Key usage 0 and an empty challenge leave their parts out altogether, while the subject remains
  // as a name with zero entries. The request is still signed.
  std::shared_ptr<OVLSecCsr> csr = generate(0, 1, {}, "");
  ASSERT_NE(csr, nullptr);
  OVX509RequestPtr request = parse(csr->csrData());
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(request.get())), 0);
  EXPECT_EQ(keyUsageBits(request.get()), -1);
  EXPECT_EQ(challengeOf(request.get()), "<none>");
  EXPECT_EQ(X509_REQ_verify(request.get(), csr->pkey()), 1);
}

TEST_F(OVLSecCsrTest, SubjectKeysNameAttributesIgnoringCase) {
  std::shared_ptr<OVLSecCsr> csr = generate(0x80, 4,
                                            subjectOf({{"cn", "device"},
                                                       {"emailAddress", "it@example.com"},
                                                       {"serialNumber", "C02XK1"},
                                                       {"title", "Kiosk"},
                                                       {"street", "Main Street 1"},
                                                       {"givenName", "Ann"},
                                                       {"GIVENNAME", "Bea"},
                                                       {"mail", "box@example.com"},
                                                       {"2.5.4.10", "Orvane"}}));
  ASSERT_NE(csr, nullptr);
  OVX509RequestPtr request = parse(csr->csrData());
  std::vector<Entry> expected = {{"CN", V_ASN1_PRINTABLESTRING, "device"},
                                 {"emailAddress", V_ASN1_IA5STRING, "it@example.com"},
                                 {"serialNumber", V_ASN1_PRINTABLESTRING, "C02XK1"},
                                 {"title", V_ASN1_PRINTABLESTRING, "Kiosk"},
                                 {"street", V_ASN1_PRINTABLESTRING, "Main Street 1"},
                                 {"GN", V_ASN1_PRINTABLESTRING, "Ann"},
                                 {"GN", V_ASN1_PRINTABLESTRING, "Bea"},
                                 {"mail", V_ASN1_IA5STRING, "box@example.com"},
                                 {"O", V_ASN1_PRINTABLESTRING, "Orvane"}};
  EXPECT_EQ(subjectEntries(request.get()), expected);
  EXPECT_EQ(X509_REQ_verify(request.get(), csr->pkey()), 1);
}

TEST_F(OVLSecCsrTest, ValuesBeyondLatin1GoOutAsUTF8String) {
  std::shared_ptr<OVLSecCsr> csr = generate(
      0x80, 4, subjectOf({{"CN", "Дмитрий"}, {"OU", "设备"}, {"L", "Zürich"}, {"O", "😀"}}));
  ASSERT_NE(csr, nullptr);
  // "ü" is in Latin-1, so "Zürich" still gets the older T61String; one character beyond Latin-1 is
  // enough to need UTF8String.
  std::vector<Entry> expected = {{"CN", V_ASN1_UTF8STRING, "Дмитрий"},
                                 {"OU", V_ASN1_UTF8STRING, "设备"},
                                 {"L", V_ASN1_T61STRING, "Zürich"},
                                 {"O", V_ASN1_UTF8STRING, "😀"}};
  EXPECT_EQ(subjectEntries(parse(csr->csrData()).get()), expected);
}

TEST_F(OVLSecCsrTest, RefusedSubjectEntriesAreLoggedAndLeftOut) {
  struct Case {
    const char* why;
    std::string key;
    std::string val;
  };
  // An OU may have 64 characters and a country code two, so 65 and "CHE" are each one too long.
  // "Ü1" has the right number of characters, which leaves its alphabet as the only reason. The
  // strings with a NUL are built with a length because a plain literal would end at the NUL.
  const Case cases[] = {
      {"unknown attribute name", "NOSUCHATTRIBUTE", "b"},
      {"empty attribute name", "", "b"},
      {"name holding NUL", std::string("CN\0X", 4), "b"},
      {"empty value", "OU", ""},
      {"value holding NUL", "OU", std::string("De\0vices", 8)},
      {"value too long for its attribute", "OU", std::string(65, 'x')},
      {"country code of the wrong length", "C", "CHE"},
      {"country code beyond ASCII", "C", "Ü1"},
      {"e-mail address beyond ASCII", "emailAddress", "zoë@example.com"},
  };
  for (const Case& c : cases) {
    OVConsoleRecorder console;
    OVError error;
    Pairs subject = subjectOf({{"CN", "before"}, {c.key, c.val}, {"O", "after"}});
    // The list becomes CN, null, the refused entry, O. The null pointer must be passed over
    // without a log line of its own, or the counts of one below would not hold.
    subject.insert(subject.begin() + 1, nullptr);
    std::shared_ptr<OVLSecCsr> csr = generate(0x80, 4, subject, "c", 1024, &error);
    ASSERT_NE(csr, nullptr) << c.why;
    // A refused entry is only logged; the error stays unset because the request as a whole
    // succeeds.
    EXPECT_TRUE(error.domain.empty()) << c.why;
    OVX509RequestPtr request = parse(csr->csrData());
    std::vector<Entry> expected = {{"CN", V_ASN1_PRINTABLESTRING, "before"},
                                   {"O", V_ASN1_PRINTABLESTRING, "after"}};
    EXPECT_EQ(subjectEntries(request.get()), expected) << c.why;
    EXPECT_EQ(X509_REQ_verify(request.get(), csr->pkey()), 1) << c.why;
    EXPECT_EQ(console.count("Error: Problem setting name: 0"), 1u) << c.why;
    EXPECT_EQ(console.count("The subject entry \""), 1u) << c.why;
    EXPECT_TRUE(console.contains(" is left out: ")) << c.why;
  }
}

TEST_F(OVLSecCsrTest, KeyLengthMustLieWithinTheConfiguredRange) {
  OVSettings defaults = OVSettings::defaultsFrom({});
  EXPECT_EQ(defaults.csrMinimumKeyLength, 2048);
  EXPECT_EQ(defaults.csrMaximumKeyLength, 8192);
  // Replaces the fixture's lowered minimum, so 1024 bits, accepted in the other tests, is refused
  // here.
  settings_ = defaults;
  OVConsoleRecorder console;
  // 2047 and 8193 lie just outside the bounds; the others cover negative, zero, merely short and
  // huge lengths.
  for (int32_t keyLength : {-2048, 0, 1024, 2047, 8193, 1 << 30}) {
    console.clear();
    OVError error;
    EXPECT_EQ(generate(0x80, 4, {}, "c", keyLength, &error), nullptr) << keyLength;
    // The profile is at fault, and the line says why the client keeps to its range.
    const std::string said = ovu_format(
        "Error: The certificate request profile asks for a %@-bit key, outside the 2048 to 8192 "
        "bits this client makes (shorter keys fail the TLS security level, longer ones take too "
        "long to make): no request is made",
        keyLength);
    EXPECT_TRUE(console.contains(said)) << keyLength;
    // "Error: " is seven characters long, so the error carries the logged sentence without its
    // prefix.
    EXPECT_EQ(error.description, said.substr(7)) << keyLength;
  }
  // The lower bound itself is allowed.
  std::shared_ptr<OVLSecCsr> csr = generate(0x80, 4, subjectOf({{"CN", "device"}}), "c", 2048);
  ASSERT_NE(csr, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(csr->pkey()), 2048);
}

TEST_F(OVLSecCsrTest, KeyIsHandedOverOnce) {
  std::shared_ptr<OVLSecCsr> csr = generate(0x80, 4, {});
  ASSERT_NE(csr, nullptr);
  // This raw pointer is kept only to show that takePkey() hands over the same key, not a copy.
  // Afterwards the object holds no key, but the request bytes stay readable.
  EVP_PKEY* held = csr->pkey();
  OVPKeyPtr taken = csr->takePkey();
  EXPECT_EQ(taken.get(), held);
  EXPECT_EQ(csr->pkey(), nullptr);
  EXPECT_FALSE(csr->csrData().empty());
}

}  // namespace
