/*
 * Pins the wire format and the completeness rules of the certificate messages. Builders from small
 * helpers produce messages whose bytes are compared with hand-written ones, then parsed back and
 * compared as objects. Input that is wrong or incomplete goes down two paths: a strict parse,
 * which must throw when a required field is missing, and a partial build, which lets the test look
 * at what was kept. A refused enum value counts as not set but survives among the unknown fields,
 * so nothing read from the wire is lost.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "protocol/certificates/CertificatesRoot.h"
#include "protocol/runtime/ProtocolBufferException.h"

namespace {

using ovpb::Bytes;

// Takes head by value, so the bytes are added to a copy and the caller's buffer stays as it was.
Bytes joined(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::shared_ptr<const Constants_KeyValuePair> pair(const std::string& key, const std::string& val) {
  return Constants_KeyValuePair::builder().setKey(key).setVal(val).build();
}

// The five required fields and nothing else.
CertificateRequestProfile_Builder requiredOnly() {
  // Leaves the optional fields and lists unset, so a test that clears one required field or
  // appends one record knows exactly what else is in the message.
  CertificateRequestProfile_Builder builder = CertificateRequestProfile::builder();
  builder.setClientCertResponseUrl("https://h/c")
      .setSignatureAlgorithm(4)
      .setKeyUsage(0xA0)
      .setChallenge("pw")
      .setKeyLength(2048);
  return builder;
}

// Merges and then uses buildPartial(), which skips the required-field check. This gives access to
// messages that parseFromData() would reject with an exception.
std::shared_ptr<const CertificateRequestProfile> parsePartial(const Bytes& data) {
  CertificateRequestProfile_Builder builder = CertificateRequestProfile::builder();
  builder.mergeFromData(data, ovpb::ExtensionRegistry::empty());
  return builder.buildPartial();
}

// The lists and optional fields are set after keyLength, field 6, yet the subject attributes,
// field 4, must come out before it. Output follows field numbers, not the order of the setter
// calls, while elements of one list keep the order in which they were added.
TEST(CertificateRequestProfileTest, EncodesFieldsAndListElementsInNumberOrder) {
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
  // A key is the field number times 8 plus the wire type, so field 4 as a length-delimited record
  // is 4 * 8 + 2 = 0x22. Varints put the low seven bits first: 160 becomes A0 01 (32 + 1 * 128)
  // and 2048 becomes 80 10 (0 + 16 * 128). The first pair takes 4 bytes for its key and 3 for its
  // value, hence the length 0x07.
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
  EXPECT_EQ(parsed->hash(), profile->hash());
  EXPECT_EQ(parsed->description(), profile->description());
  EXPECT_EQ(parsed->subjectAttributesAtIndex(1)->key(), "o");
  // Two attributes were added, so index 2 is the first one past the end and must throw rather than
  // return null.
  EXPECT_THROW(parsed->subjectAttributesAtIndex(2), std::out_of_range);
}

TEST(CertificateRequestProfileTest, RedactedPrintedFormMasksTheChallenge) {
  auto profile = requiredOnly().build();
  EXPECT_EQ(profile->description(),
            "clientCertResponseUrl: https://h/c\nsignatureAlgorithm: 4\nkeyUsage: 160\n"
            "challenge: pw\nkeyLength: 2048\n");
  // Differs from description() in the challenge line alone; the other values must stay readable.
  EXPECT_EQ(profile->redactedDescription(),
            "clientCertResponseUrl: https://h/c\nsignatureAlgorithm: 4\nkeyUsage: 160\n"
            "challenge: <redacted>\nkeyLength: 2048\n");
}

// Enum values outside their sets, and incomplete list elements, as they arrive on the wire.
TEST(CertificateRequestProfileTest, ParsesBadValuesWithoutLosingThem) {
  // adjust changes the required-only builder before it is serialized, and appended is then put
  // behind those bytes as raw wire data. builds tells whether the strict parse must succeed, and
  // check looks at the strict or the partial result accordingly.
  struct Case {
    std::string name;
    std::function<void(CertificateRequestProfile_Builder&)> adjust;
    Bytes appended;
    bool builds;
    std::function<void(const CertificateRequestProfile&)> check;
  };
  const std::vector<Case> cases = {
      {"signature algorithm 11",
       [](auto& b) { b.clearSignatureAlgorithm(); },
       {0x10, 0x0B},
       false,
       [](const CertificateRequestProfile& p) {
         // The valid algorithm was cleared first, so the refused 11 is the only record for field 2
         // and the required field ends up missing. The getter still answers 1, its default, which
         // is why presence has to be asked separately.
         EXPECT_FALSE(p.hasSignatureAlgorithm());
         EXPECT_EQ(p.signatureAlgorithm(), 1);
         EXPECT_EQ(p.unknownFields()->fields().at(2).varints, std::vector<uint64_t>{11});
       }},
      {"key type 3",
       [](auto&) {},
       {0x38, 0x03},
       true,
       [](const CertificateRequestProfile& p) {
         // Key type is optional, so refusing its value does not make the message incomplete and
         // the strict parse goes through.
         EXPECT_FALSE(p.hasKeyType());
         EXPECT_EQ(p.keyType(), 1);
         EXPECT_EQ(p.unknownFields()->fields().at(7).varints, std::vector<uint64_t>{3});
       }},
      {"key type 2",
       [](auto&) {},
       {0x38, 0x02},
       true,
       [](const CertificateRequestProfile& p) {
         EXPECT_EQ(p.keyType(), 2);
         EXPECT_TRUE(p.unknownFields()->isEmpty());
       }},
      {"subject attribute without val",
       [](auto&) {},
       {0x22, 0x04, 0x0A, 0x02, 'c', 'n'},
       false,
       [](const CertificateRequestProfile& p) {
         // The incomplete element stays in the list, and its missing val makes the whole profile
         // incomplete.
         ASSERT_EQ(p.subjectAttributes().size(), 1u);
         EXPECT_FALSE(p.subjectAttributesAtIndex(0)->hasVal());
       }},
      {"field 100 with the root's registry",
       [](auto&) {},
       {0xA0, 0x06, 0x01},
       true,
       [](const CertificateRequestProfile& p) {
         // The key A0 06 is 100 * 8 + 0 = 800. The root's registry holds no extensions, so passing
         // it changes nothing and the field stays unknown.
         EXPECT_EQ(p.unknownFields()->fields().at(100).varints, std::vector<uint64_t>{1});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateRequestProfile_Builder base = requiredOnly();
    c.adjust(base);
    // buildPartial() is needed here because a case may have cleared a required field, and build()
    // would then throw before there was any input to parse. Appending at the end matters too: a
    // known field that builds must have a number above 6, or writing it back would move it and
    // break the byte comparison.
    const Bytes input = joined(base.buildPartial()->data(), c.appended);
    if (c.builds) {
      auto parsed =
          CertificateRequestProfile::parseFromData(input, CertificatesRoot::extensionRegistry());
      c.check(*parsed);
      // Unknown fields go back out after the known ones, which is where they came in.
      EXPECT_EQ(parsed->data(), input);
    } else {
      try {
        CertificateRequestProfile::parseFromData(input);
        // Without this line a parse that wrongly succeeded would pass unnoticed.
        ADD_FAILURE() << "parse succeeded";
      } catch (const ovpb::ProtocolBufferException& e) {
        EXPECT_EQ(e.kind(), "UninitializedMessage");
      }
      auto partial = parsePartial(input);
      EXPECT_FALSE(partial->isInitialized());
      c.check(*partial);
    }
  }
}

// Checks one rule through four entry points: isInitialized(), build(), buildPartial() and
// parseFromData() must agree on which messages are complete.
TEST(X509CertificateResponseTest, NeedsStatusAndCertificate) {
  struct Case {
    std::string name;
    std::function<void(X509CertificateResponse_Builder&)> fill;
    bool complete;
  };
  // Presence counts, not content: a certificate of zero bytes satisfies the requirement, while an
  // optional message text does not make up for a missing certificate.
  const std::vector<Case> cases = {
      {"status 2", [](auto& b) { b.setStatus(2).setX509Certificate(Bytes{0x30}); }, true},
      {"empty certificate", [](auto& b) { b.setStatus(3).setX509Certificate(Bytes{}); }, true},
      {"no certificate", [](auto& b) { b.setStatus(3).setMessage("m"); }, false},
      {"no status", [](auto& b) { b.setX509Certificate(Bytes{0x30}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509CertificateResponse_Builder partialBuilder = X509CertificateResponse::builder();
    c.fill(partialBuilder);
    auto partial = partialBuilder.buildPartial();
    EXPECT_EQ(partial->isInitialized(), c.complete);
    // The same fields go into a second builder, so the result of build() does not depend on what
    // buildPartial() left in the first.
    X509CertificateResponse_Builder builder = X509CertificateResponse::builder();
    c.fill(builder);
    if (c.complete) {
      EXPECT_NO_THROW(builder.build());
      EXPECT_TRUE(X509CertificateResponse::parseFromData(partial->data())->isEqual(*partial));
    } else {
      EXPECT_THROW(builder.build(), ovpb::ProtocolBufferException);
      EXPECT_THROW(X509CertificateResponse::parseFromData(partial->data()),
                   ovpb::ProtocolBufferException);
    }
  }
}

// The values just outside 1 and 2 and the negative ones must be refused, since the parser treats a
// refused value as unknown.
TEST(CertificatesRootTest, KeyTypeCheckAndEmptyRegistry) {
  const std::vector<std::pair<int32_t, bool>> keyTypes = {
      {INT32_MIN, false}, {-1, false}, {0, false}, {1, true}, {2, true}, {3, false}};
  for (const auto& [value, valid] : keyTypes) {
    EXPECT_EQ(CertificateKeyTypeIsValidValue(value), valid) << value;
  }
  EXPECT_EQ(CertificatesRoot::messageClasses().size(), 3u);
  EXPECT_EQ(CertificatesRoot::extensionRegistry().size(), 0u);
}

}  // namespace
