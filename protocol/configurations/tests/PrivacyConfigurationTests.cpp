/*
 * Checks the privacy, workplace-join and log-encryption payloads: their defaults, wire bytes,
 * completeness and passage through a Configuration envelope. Payloads are first exercised alone,
 * through builders and literal hex, and then as extensions of the envelope. There the registry
 * decides the path: with it a payload becomes a typed message whose required fields are checked,
 * without it the bytes stay among the unknown fields.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/configurations/tests/ConfigurationTestSupport.h"
#include "protocol/tests/WireCases.h"

namespace {

using Privacy = OVClientPrivacyConfiguration;
using WorkplaceJoin = AzureWorkplaceJoinRequestConfiguration;

// The switch reads as on while absent, so turning it off has to be written explicitly: 08 00 is
// field 1 with value 0, whereas an untouched or cleared switch writes nothing.
TEST(PrivacyConfigurations, MixpanelSwitchDefaultsToOn) {
  auto empty = Privacy::builder().build();
  EXPECT_TRUE(empty->isInitialized());
  EXPECT_EQ(toHex(empty->data()), "");
  EXPECT_TRUE(empty->enableMixPanel());
  EXPECT_FALSE(empty->hasEnableMixPanel());
  EXPECT_FALSE(empty->privacyStatementEnabled());
  EXPECT_FALSE(empty->slcEnabled());

  auto builder = Privacy::builder();
  builder.setEnableMixPanel(false);
  EXPECT_EQ(toHex(builder.buildPartial()->data()), "08 00");
  auto cleared = Privacy::builder();
  cleared.setEnableMixPanel(false).clearEnableMixPanel();
  auto reset = cleared.build();
  EXPECT_TRUE(reset->enableMixPanel());
  EXPECT_FALSE(reset->hasEnableMixPanel());
  EXPECT_EQ(toHex(reset->data()), "");

  EXPECT_TRUE(envelopeBuilder().build()->getExtension(Privacy::configuration())->enableMixPanel());
  // 10 01 carries only field 2, so the switch is still absent and falls back to on.
  EXPECT_TRUE(Privacy::parseFromData(fromHex("10 01"))->enableMixPanel());
}

TEST(PrivacyConfigurations, EncodeAsSent) {
  // An interval of -1 takes ten bytes after the tag, since a negative int32 is sign-extended to 64
  // bits before it becomes a varint. An interval of 0 is still written, as 20 00, because presence
  // and not the value decides.
  const std::vector<ovtest::GoldenCase> cases = {
      {"wake-up interval -1",
       [] { return Privacy::builder().setLocationBasedWakeupsInterval(-1).build(); },
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"wake-up interval 0",
       [] { return Privacy::builder().setLocationBasedWakeupsInterval(0).build(); }, "20 00"},
      {"every privacy switch",
       [] {
         return Privacy::builder()
             .setEnableMixPanel(true)
             .setPrivacyStatementEnabled(true)
             .setSlcEnabled(false)
             .build();
       },
       "08 01 10 01 18 00"},
      {"join with an empty URL",
       [] { return WorkplaceJoin::builder().setAzureWpjoinUrl("").build(); }, "0A 00"},
      {"join with a status URL",
       [] {
         return WorkplaceJoin::builder()
             .setAzureWpjoinUrl("j")
             .setAzureWpjoinStatusReportUrl("s")
             .build();
       },
       "0A 01 6A 12 01 73"},
      {"log encryption without fields",
       [] { return LogEncryptionConfiguration::builder().build(); }, ""},
      {"log encryption with address and certificate",
       [] {
         // The nested entry encodes to three bytes, 0A 01 01, so field 2 is written as 12 03
         // followed by them.
         return LogEncryptionConfiguration::builder()
             .setEmailAddress("m")
             .setCertificate(CertificateConfiguration_CertificateEntry::builder()
                                 .setCertificate({0x01})
                                 .build())
             .build();
       },
       "0A 01 6D 12 03 0A 01 01"},
  };
  ovtest::runGoldenCases(cases, ConfigurationsRoot::extensionRegistry());
}

TEST(PrivacyConfigurations, CompletenessOfEachPayload) {
  EXPECT_FALSE(
      WorkplaceJoin::builder().setAzureWpjoinStatusReportUrl("s").buildPartial()->isInitialized());
  EXPECT_EQ(failureKind([] { WorkplaceJoin::builder().build(); }), "UninitializedMessage");

  auto log = LogEncryptionConfiguration::builder().build();
  EXPECT_TRUE(log->isInitialized());
  EXPECT_FALSE(log->hasCertificate());
  EXPECT_EQ(log->certificate(), CertificateConfiguration_CertificateEntry::defaultInstance());
  // The certificate may be missing, but once present it must itself be complete; an entry without
  // its bytes makes the whole message incomplete.
  EXPECT_FALSE(
      LogEncryptionConfiguration::builder()
          .setCertificate(CertificateConfiguration_CertificateEntry::builder().buildPartial())
          .buildPartial()
          ->isInitialized());
}

TEST(PrivacyConfigurations, TravelAsExtensions131And134And137) {
  // The two-byte tags follow from the extension number: 131 << 3 | 2 is 1050, whose low seven bits
  // plus the continuation bit give 9A and whose remaining bits give 08.
  struct Case {
    const char* name;
    std::string payloadHex;
    int32_t number;
    bool failsWithRegistry;
  };
  const Case cases[] = {
      {"log encryption", "9A 08 03 0A 01 6D", 131, false},
      {"privacy", "B2 08 02 08 00", 134, false},
      {"empty privacy", "B2 08 00", 134, false},
      {"workplace join", "CA 08 03 0A 01 6A", 137, false},
      {"workplace join without URL", "CA 08 03 12 01 73", 137, true},
      {"log encryption with an incomplete certificate", "9A 08 04 12 02 1A 00", 131, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = fromHex(kEnvelopeHead + " " + c.payloadHex);
    // Without a registry the payload is not interpreted, so even the incomplete ones parse and are
    // written back byte for byte.
    auto untyped = Configuration::parseFromData(input);
    EXPECT_EQ(untyped->unknownFields()->fields().count(c.number), 1u);
    EXPECT_EQ(untyped->data(), input);
    if (c.failsWithRegistry) {
      EXPECT_EQ(failureKind([&] { Configuration::parseFromData(input, configurationsRegistry()); }),
                "UninitializedMessage");
      continue;
    }
    // With the registry the same field moves from the unknown fields to the extensions, and the
    // output must not change.
    auto typed = Configuration::parseFromData(input, configurationsRegistry());
    EXPECT_EQ(typed->extensions().count(c.number), 1u);
    EXPECT_TRUE(typed->unknownFields()->isEmpty());
    EXPECT_EQ(typed->data(), input);
  }
  auto privacy = Configuration::parseFromData(fromHex(kEnvelopeHead + " B2 08 02 08 00"),
                                              configurationsRegistry())
                     ->getExtension(Privacy::configuration());
  EXPECT_FALSE(privacy->enableMixPanel());
}

}  // namespace
