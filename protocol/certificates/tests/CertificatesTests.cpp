/*
 * Checks the certificate request profile and the certificate response: field order and list
 * elements in the encoding, the masked challenge in the redacted text, completeness, and values
 * that parsing can't accept. The profile tests start from a builder holding just the required
 * fields and add to it or clear from it. For the parsing cases, raw bytes are appended to such a
 * profile's encoding, and the parsed message is checked for what it kept, whether it is complete
 * and how it encodes again.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "protocol/certificates/CertificatesRoot.h"
#include "protocol/tests/WireCases.h"

namespace {

using ovpb::Bytes;
using ovtest::as;
using ovtest::joined;

// build insists on both key and val, so the half-filled pair in the parsing cases is made with
// buildPartial instead.
std::shared_ptr<const Constants_KeyValuePair> pair(const std::string& key, const std::string& val) {
  return Constants_KeyValuePair::builder().setKey(key).setVal(val).build();
}

// The five required fields and nothing else.
CertificateRequestProfile_Builder requiredOnly() {
  CertificateRequestProfile_Builder builder = CertificateRequestProfile::builder();
  // Both keyUsage (160) and keyLength (2048) are above 127, so each takes a two-byte varint: A0 01
  // and 80 10.
  builder.setClientCertResponseUrl("https://h/c")
      .setSignatureAlgorithm(4)
      .setKeyUsage(0xA0)
      .setChallenge("pw")
      .setKeyLength(2048);
  return builder;
}

TEST(CertificateRequestProfileTest, EncodesFieldsAndListElementsInNumberOrder) {
  // The optional fields are set after the required ones, yet subjectAttributes, field 4, must come
  // out between keyUsage (3) and challenge (5). The two attributes keep the order in which they
  // were added.
  auto profile = requiredOnly()
                     .addSubjectAttributes(pair("cn", "d"))
                     .addSubjectAttributes(pair("o", "x"))
                     .setKeyType(2)
                     .setCaFingerPrint(Bytes{1, 2})
                     .setCaIdentifier("ca")
                     .setRetryCount(3)
                     .setRetryDelaySeconds(60)
                     .addSubjectAlternativeName(pair("dns", "h"))
                     .setPayloadUuid("u")
                     .build();
  // Each row opens with a key byte, the field number times 8 plus the wire type, followed by a
  // value or a length and its bytes. A list has no count of its own: both attributes repeat the
  // key 22. For keyLength, 80 10 reads as 0 + 16 * 128 = 2048.
  const Bytes golden = {
      0x0A, 0x0B, 'h',  't',  't', 'p',  's',  ':',  '/',  '/', 'h', '/', 'c',  // 1
      0x10, 0x04,                                                               // 2
      0x18, 0xA0, 0x01,                                                         // 3
      0x22, 0x07, 0x0A, 0x02, 'c', 'n',  0x12, 0x01, 'd',                       // 4
      0x22, 0x06, 0x0A, 0x01, 'o', 0x12, 0x01, 'x',                             // 4
      0x2A, 0x02, 'p',  'w',                                                    // 5
      0x30, 0x80, 0x10,                                                         // 6
      0x38, 0x02,                                                               // 7
      0x42, 0x02, 0x01, 0x02,                                                   // 8
      0x4A, 0x02, 'c',  'a',                                                    // 9
      0x50, 0x03,                                                               // 10
      0x58, 0x3C,                                                               // 11
      0x62, 0x08, 0x0A, 0x03, 'd', 'n',  's',  0x12, 0x01, 'h',                 // 12
      0x6A, 0x01, 'u',                                                          // 13
  };
  EXPECT_EQ(profile->data(), golden);

  auto parsed = CertificateRequestProfile::parseFromData(golden);
  EXPECT_TRUE(parsed->isEqual(*profile));
  // Equal messages must hash alike, whether they were built or parsed.
  EXPECT_EQ(parsed->hash(), profile->hash());
  EXPECT_EQ(parsed->description(), profile->description());
  EXPECT_EQ(parsed->subjectAttributesAtIndex(1)->key(), "o");
  // With two attributes, index 1 is the last valid one; an index past the end throws and doesn't
  // return null.
  EXPECT_THROW(parsed->subjectAttributesAtIndex(2), std::out_of_range);
}

TEST(CertificateRequestProfileTest, RedactedPrintedFormMasksTheChallenge) {
  auto profile = requiredOnly().build();
  // keyUsage prints in decimal, so 0xA0 appears as 160, and the unset optional fields have no
  // line.
  EXPECT_EQ(profile->description(),
            "clientCertResponseUrl: https://h/c\nsignatureAlgorithm: 4\nkeyUsage: 160\n"
            "challenge: pw\nkeyLength: 2048\n");
  EXPECT_EQ(profile->redactedDescription(),
            "clientCertResponseUrl: https://h/c\nsignatureAlgorithm: 4\nkeyUsage: 160\n"
            "challenge: <redacted>\nkeyLength: 2048\n");
}

// Enum values outside their sets, and incomplete list elements, as they arrive on the wire.
TEST(CertificateRequestProfileTest, ParsesBadValuesWithoutLosingThem) {
  // Each case appends its bytes to the required fields, less what it clears.
  auto input = [](std::function<void(CertificateRequestProfile_Builder&)> adjust,
                  const Bytes& appended) {
    // A case may have cleared a required field, so only buildPartial will do. Plain joining works
    // because an encoded message is just its fields one after another, with no outer length to
    // correct.
    CertificateRequestProfile_Builder base = requiredOnly();
    adjust(base);
    return joined({base.buildPartial()->data(), appended});
  };
  auto profile = [](const ovpb::Message& m) -> const CertificateRequestProfile& {
    return as<CertificateRequestProfile>(m);
  };
  const auto& profileClass = CertificateRequestProfile::messageClassInfo();
  // 38 is field 7 with varint type, and 3 is one above the key type range of 1 to 2.
  const Bytes keyType3 = input([](auto&) {}, {0x38, 0x03});
  const Bytes keyType2 = input([](auto&) {}, {0x38, 0x02});
  // A four-byte pair in field 4 that holds the key "cn" and no val.
  const Bytes noVal = input([](auto&) {}, {0x22, 0x04, 0x0A, 0x02, 'c', 'n'});
  // A0 06 is the varint 800, or 100 * 8 + 0: field 100 of varint type, with value 1.
  const Bytes field100 = input([](auto&) {}, {0xA0, 0x06, 0x01});
  // Unknown fields go back out after the known ones, which is where they came in; a known
  // field goes back to its place in number order.
  ovtest::runWireCases(
      {
          {"signature algorithm 11", profileClass,
           input([](auto& b) { b.clearSignatureAlgorithm(); }, {0x10, 0x0B}), false,
           input([](auto& b) { b.clearSignatureAlgorithm(); }, {0x10, 0x0B}),
           [&](const ovpb::Message& m) {
             // The base had signatureAlgorithm cleared and the 11 is not accepted in its place, so
             // a required field is missing and the message is incomplete. The number is kept under
             // unknown field 2, and 10 0B goes back out at the end, where it came in.
             EXPECT_FALSE(profile(m).hasSignatureAlgorithm());
             // The default for an unset field, not the number that arrived.
             EXPECT_EQ(profile(m).signatureAlgorithm(), 1);
             EXPECT_EQ(m.unknownFields()->fields().at(2).varints, std::vector<uint64_t>{11});
           }},
          {"key type 3", profileClass, keyType3, true, keyType3,
           [&](const ovpb::Message& m) {
             // keyType is optional, so a value it can't take leaves the message complete, unlike
             // the signature algorithm above.
             EXPECT_FALSE(profile(m).hasKeyType());
             EXPECT_EQ(profile(m).keyType(), 1);
             EXPECT_EQ(m.unknownFields()->fields().at(7).varints, std::vector<uint64_t>{3});
           }},
          {"key type 2", profileClass, keyType2, true, keyType2,
           [&](const ovpb::Message& m) {
             EXPECT_EQ(profile(m).keyType(), 2);
             // An accepted value must not be kept among the unknown fields as well, or it would be
             // written twice.
             EXPECT_TRUE(m.unknownFields()->isEmpty());
           }},
          {"subject attribute without val", profileClass, noVal, false,
           requiredOnly()
               .addSubjectAttributes(Constants_KeyValuePair::builder().setKey("cn").buildPartial())
               .buildPartial()
               ->data(),
           [&](const ovpb::Message& m) {
             // The incomplete pair stays in the list and makes the whole profile incomplete. On
             // output it moves from the end to its place between fields 3 and 5. ASSERT leaves the
             // check early if the list has the wrong size, before the element is read by index.
             ASSERT_EQ(profile(m).subjectAttributes().size(), 1u);
             EXPECT_FALSE(profile(m).subjectAttributesAtIndex(0)->hasVal());
           }},
          {"field 100 with the root's registry", profileClass, field100, true, field100,
           [](const ovpb::Message& m) {
             EXPECT_EQ(m.unknownFields()->fields().at(100).varints, std::vector<uint64_t>{1});
           }},
      },
      CertificatesRoot::extensionRegistry());
}

TEST(X509CertificateResponseTest, NeedsStatusAndCertificate) {
  // Presence decides, not content: a zero-length certificate counts as set, while a message text
  // can't stand in for a certificate.
  ovtest::runRequiredFieldCases({
      {"status 2",
       X509CertificateResponse::builder()
           .setStatus(2)
           .setX509Certificate(Bytes{0x30})
           .buildPartial(),
       true},
      {"empty certificate",
       X509CertificateResponse::builder().setStatus(3).setX509Certificate(Bytes{}).buildPartial(),
       true},
      {"no certificate",
       X509CertificateResponse::builder().setStatus(3).setMessage("m").buildPartial(), false},
      {"no status",
       X509CertificateResponse::builder().setX509Certificate(Bytes{0x30}).buildPartial(), false},
  });
}

TEST(CertificatesRootTest, KeyTypeCheckAndEmptyRegistry) {
  // Zero is among the refused numbers because the valid ones start at 1; 0 and 3 are the nearest
  // misses on either side.
  const std::vector<std::pair<int32_t, bool>> keyTypes = {
      {INT32_MIN, false}, {-1, false}, {0, false}, {1, true}, {2, true}, {3, false}};
  for (const auto& [value, valid] : keyTypes) {
    EXPECT_EQ(CertificateKeyTypeIsValidValue(value), valid) << value;
  }
  EXPECT_EQ(CertificatesRoot::messageClasses().size(), 3u);
  // The parsing cases pass this registry, and since it is empty, field 100 stays an unknown field
  // there.
  EXPECT_EQ(CertificatesRoot::extensionRegistry().size(), 0u);
}

}  // namespace
