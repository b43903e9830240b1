/*
 * Checks the threat defense configuration, which requires a vendor and an activation token and
 * accepts only vendor 1 when parsing. The tests separate what a getter reads from what is present,
 * follow rejected vendors through the unknown fields and the envelope, and cover the optional
 * nested endpoint settings. The last one compares the plain and redacted printed forms.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/tests/ConfigurationTestSupport.h"

namespace {

TEST(ThreatDefenseConfiguration, VendorDefaultsToOneButMustBeSet) {
  auto fresh = MobileThreatDefenseConfiguration::builder().buildPartial();
  EXPECT_EQ(fresh->vendor(), 1);
  EXPECT_FALSE(fresh->hasVendor());
  EXPECT_FALSE(fresh->isInitialized());

  // The builder behaves like the built message: after a clear the getter still reads 1, but the
  // field no longer counts as present.
  auto cleared = MobileThreatDefenseConfiguration::builder();
  cleared.setVendor(1).clearVendor();
  EXPECT_EQ(cleared.vendor(), 1);
  EXPECT_FALSE(cleared.hasVendor());

  // An empty token satisfies the requirement, because being set is what counts; it is written as
  // 12 00.
  auto complete =
      MobileThreatDefenseConfiguration::builder().setVendor(1).setActivationToken("").build();
  EXPECT_TRUE(complete->isInitialized());
  EXPECT_EQ(toHex(complete->data()), "08 01 12 00");
  EXPECT_EQ(failureKind([] {
              MobileThreatDefenseConfiguration::builder().setActivationToken("t").build();
            }),
            "UninitializedMessage");
}

TEST(ThreatDefenseConfiguration, VendorOtherThanOneIsKeptUnknownAndFailsTheParse) {
  // The ten-byte case is -1 as an int32. Its unknown value is UINT64_MAX, so the raw 64-bit varint
  // is kept, not a version cut to 32 bits.
  const std::pair<std::string, uint64_t> cases[] = {
      {"08 00", 0}, {"08 02", 2}, {"08 FF FF FF FF FF FF FF FF FF 01", UINT64_MAX}};
  for (const auto& [vendorHex, stored] : cases) {
    SCOPED_TRACE(vendorHex);
    // A valid token follows the vendor, which leaves the rejected vendor as the reason for the
    // failure.
    const std::string hex = vendorHex + " 12 01 74";
    auto partial = parsePartial<MobileThreatDefenseConfiguration>(hex);
    EXPECT_FALSE(partial->hasVendor());
    EXPECT_EQ(partial->vendor(), 1);
    EXPECT_EQ(partial->unknownFields()->fields().at(1).varints, std::vector<uint64_t>{stored});
    // Known fields are written before unknown ones, so 08 02 12 01 74 comes back as 12 01 74 08
    // 02.
    EXPECT_EQ(toHex(partial->data()), "12 01 74 " + vendorHex);
    EXPECT_EQ(failureKind([&] { MobileThreatDefenseConfiguration::parseFromData(fromHex(hex)); }),
              "UninitializedMessage");

    // 8A 08 is the tag of extension 129, since 129 << 3 | 2 is 1034. With the registry the nested
    // failure fails the whole envelope; without it the payload passes through untouched.
    const std::string envelope = kEnvelopeHead + " " + lengthDelimited("8A 08", hex);
    EXPECT_EQ(failureKind([&] {
                Configuration::parseFromData(fromHex(envelope), configurationsRegistry());
              }),
              "UninitializedMessage");
    EXPECT_EQ(toHex(Configuration::parseFromData(fromHex(envelope))->data()), envelope);
  }
}

TEST(ThreatDefenseConfiguration, EndpointSettingsArePresentEvenWhenEmpty) {
  auto base = [] {
    auto builder = MobileThreatDefenseConfiguration::builder();
    builder.setVendor(1).setActivationToken("t");
    return builder;
  };
  // An empty nested message still counts as present and is written as 2A 00, field 5 with length
  // 0, so its presence survives a round trip.
  auto withEmpty = base().setVnsConfiguration(VNSConfiguration::builder().build()).build();
  EXPECT_EQ(toHex(withEmpty->data()), "08 01 12 01 74 2A 00");
  EXPECT_TRUE(
      MobileThreatDefenseConfiguration::parseFromData(withEmpty->data())->hasVnsConfiguration());

  auto without = base().build();
  EXPECT_EQ(toHex(without->data()), "08 01 12 01 74");
  EXPECT_FALSE(without->hasVnsConfiguration());
  // An absent nested message reads as the default instance, so the getters below can be chained
  // without a null check.
  EXPECT_EQ(without->vnsConfiguration(), VNSConfiguration::defaultInstance());
  EXPECT_EQ(without->vnsConfiguration()->wakeupInterval(), 0);
  EXPECT_EQ(without->vnsConfiguration()->vnsUrl(), "");
}

TEST(ThreatDefenseConfiguration, TokensAreMaskedInTheRedactedForm) {
  auto configuration =
      MobileThreatDefenseConfiguration::builder()
          .setVendor(1)
          .setActivationToken("activate")
          .setConsoleUrl("https://console")
          .setVnsConfiguration(
              VNSConfiguration::builder().setVnsUrl("https://vns").setAuthToken("auth").build())
          .build();
  EXPECT_EQ(configuration->description(),
            "vendor: 1\nactivationToken: activate\nconsoleUrl: https://console\n"
            "vnsConfiguration {\n  vnsUrl: https://vns\n  authToken: auth\n}\n");
  // Redaction reaches into the nested settings and masks authToken there, while the URLs stay
  // readable.
  EXPECT_EQ(configuration->redactedDescription(),
            "vendor: 1\nactivationToken: <redacted>\nconsoleUrl: https://console\n"
            "vnsConfiguration {\n  vnsUrl: https://vns\n  authToken: <redacted>\n}\n");
}

}  // namespace
