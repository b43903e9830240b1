/*
 * Checks how certificate entries, the list holding them and the client configuration are encoded,
 * parsed, compared and printed. Messages come from builders, where build() rejects a missing
 * required field and buildPartial() does not, or from parsed hex strings. Presence is tracked
 * apart from value, so a field set to empty differs from one never set. Envelopes are parsed with
 * the configurations registry for typed payloads and without it to keep raw unknown fields.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/configurations/tests/ConfigurationTestSupport.h"
#include "protocol/runtime/Printing.h"
#include "protocol/tests/WireCases.h"

namespace {

using Entry = CertificateConfiguration_CertificateEntry;

std::shared_ptr<const Entry> entry(ovpb::Bytes certificate) {
  return Entry::builder().setCertificate(std::move(certificate)).build();
}

TEST(CertificateConfiguration, EncodesAsSent) {
  const std::vector<ovtest::GoldenCase> cases = {
      {"entry with empty certificate bytes", [] { return entry({}); }, "0A 00"},
      {"entry with certificate and name",
       [] {
         return Entry::builder().setCertificate({0x01, 0x02}).setName("x").build();
       },
       "0A 02 01 02 1A 01 78"},
      {"entry with certificate, password and name",
       [] {
         // The name is set before the password, yet the password (tag 12, field 2) is written
         // before the name (tag 1A, field 3): output follows field numbers, not call order.
         return Entry::builder().setCertificate({0x01, 0x02}).setName("x").setPassword("p").build();
       },
       "0A 02 01 02 12 01 70 1A 01 78"},
      {"certificate configuration without certificates",
       [] { return CertificateConfiguration::builder().build(); }, ""},
      {"certificate configuration with two entries",
       [] {
         // Each entry gets its own tag and length: 0A 03 wraps 0A 01 01, and 0A 02 wraps 0A 00, so
         // the empty certificate still shows up as a present field.
         return CertificateConfiguration::builder()
             .addCertificates(entry({0x01}))
             .addCertificates(entry({}))
             .build();
       },
       "0A 03 0A 01 01 0A 02 0A 00"},
      {"client configuration with an empty version",
       [] { return ClientConfiguration::builder().setCheckinApiVersion("").build(); }, "0A 00"},
  };
  ovtest::runGoldenCases(cases, ConfigurationsRoot::extensionRegistry());
  auto parsed = CertificateConfiguration::parseFromData(fromHex("0A 03 0A 01 01 0A 02 0A 00"));
  ASSERT_EQ(parsed->certificates().size(), 2u);
  EXPECT_EQ(parsed->certificatesAtIndex(0)->certificate(), ovpb::Bytes{0x01});
  EXPECT_TRUE(parsed->certificatesAtIndex(1)->hasCertificate());
}

TEST(CertificateConfiguration, CertificateBytesAreRequiredWhereverAnEntryIsHeld) {
  auto bare = Entry::builder().setName("x").buildPartial();
  EXPECT_FALSE(bare->isInitialized());
  EXPECT_TRUE(bare->certificate().empty());
  // The list builds without any entries, so a false result here comes from the entry inside it.
  EXPECT_FALSE(
      CertificateConfiguration::builder().addCertificates(bare).buildPartial()->isInitialized());
  EXPECT_FALSE(ClientConfiguration::builder().buildPartial()->isInitialized());
  EXPECT_EQ(failureKind([] { ClientConfiguration::parseFromData(ovpb::Bytes{}); }),
            "UninitializedMessage");
  EXPECT_EQ(failureKind([] { Entry::builder().setName("x").build(); }), "UninitializedMessage");

  // Extension 105 holding one entry without certificate bytes.
  const std::string envelope = kEnvelopeHead + " CA 06 05 0A 03 1A 01 78";
  // CA 06 is the varint 842, which is 105 * 8 + 2. With the registry the payload is decoded, and
  // the gap in the nested entry fails the whole envelope.
  EXPECT_EQ(failureKind(
                [&] { Configuration::parseFromData(fromHex(envelope), configurationsRegistry()); }),
            "UninitializedMessage");
  // Without the registry the payload is not decoded, so the missing certificate goes unnoticed and
  // the bytes come back unchanged.
  EXPECT_EQ(toHex(Configuration::parseFromData(fromHex(envelope))->data()), envelope);
}

TEST(CertificateConfiguration, AbsentClientConfigurationReadsEmpty) {
  auto client = envelopeBuilder().build()->getExtension(ClientConfiguration::configuration());
  EXPECT_EQ(client->checkinApiVersion(), "");
  EXPECT_FALSE(client->hasCheckinApiVersion());
}

TEST(CertificateConfiguration, EntriesCompareByPresenceAndValue) {
  auto make = [] { return Entry::builder().setCertificate({0x01, 0x02}).setName("x"); };
  auto a = make().setPassword("p").build();
  auto b = make().setPassword("p").build();
  auto emptyPassword = make().setPassword("").build();
  auto noPassword = make().build();
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  // One password is set to the empty string and the other is not set, so equality has to look at
  // presence.
  EXPECT_FALSE(emptyPassword->isEqual(*noPassword));
  EXPECT_FALSE(a->isEqual(*noPassword));
}

TEST(CertificateConfiguration, PasswordIsMaskedOnlyInTheRedactedForm) {
  auto withPassword =
      Entry::builder().setCertificate({0xAB}).setPassword("secret").setName("x").build();
  const std::string certificateLine = "certificate: " + ovpb::printBytes(ovpb::Bytes{0xAB}) + "\n";
  EXPECT_EQ(withPassword->description(), certificateLine + "password: secret\nname: x\n");
  EXPECT_EQ(withPassword->redactedDescription(),
            certificateLine + "password: <redacted>\nname: x\n");
}

}  // namespace
