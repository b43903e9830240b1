/*
 * Pins down how the container, portal and Android app configuration messages are written, parsed,
 * checked for completeness and merged. Small helpers build the shortest complete messages, and
 * tables pair messages or factories with an expected outcome that the shared runners check.
 * Incomplete messages have to be made with buildPartial(), since build() is for messages whose
 * required fields are present. The merging test checks values and also object identity, so it
 * depends on how builders store nested messages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/command/tests/CommandTestSupport.h"

namespace {

using namespace commandtest;

// Goes through build(), so it suits only a complete portal; a test that needs the authentication
// type missing makes its own partial message.
std::shared_ptr<const SelfServicePortalConfiguration> portal(std::string url, int32_t authType) {
  return SelfServicePortalConfiguration::builder()
      .setSelfServicePortalUrl(std::move(url))
      .setAuthTypeSupported(authType)
      .build();
}

// Sets just the two required addresses. They are written as 0A 01 63 for "c" in field 1 and 12 01
// 70 for "p" in field 2, six bytes in all, which is the length seen in the request's golden bytes.
std::shared_ptr<const LinkfoldConfiguration> linkfold() {
  return LinkfoldConfiguration::builder().setCheckinUrl("c").setPasscodeResetUrl("p").build();
}

// Only 1 and 2 are accepted; the values on both sides, 0 and 3, mark the limits of the range.
TEST(ContainerPortalConfiguration, PortalAuthTypeCheck) {
  const std::pair<int32_t, bool> cases[] = {
      {-1, false}, {0, false}, {1, true}, {2, true}, {3, false}};
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(PortalAuthTypeIsValidValue(value), valid) << value;
  }
}

// Nested messages add a tag and a length around their own bytes: the portal takes five bytes, so
// its request is 0A 05 followed by those five. A repeated name gets a record of its own, so "a"
// and "b" give two 0A records and an empty list gives no bytes. An empty byte value that was set
// still counts as present and is written as 0A 00.
TEST(ContainerPortalConfiguration, GoldenBytes) {
  const ovpb::Bytes none;
  const std::vector<ovtest::GoldenCase> cases = {
      {"portal", portal("x", 2), "0A 01 78 10 02"},
      {"portal request",
       SelfServicePortalConfigurationRequest::builder().setConfiguration(portal("x", 2)).build(),
       "0A 05 0A 01 78 10 02"},
      {"container configuration request without configuration",
       LinkfoldConfigurationRequest::builder().build(), ""},
      {"container configuration request",
       LinkfoldConfigurationRequest::builder().setConfiguration(linkfold()).build(),
       "0A 06 0A 01 63 12 01 70"},
      {"package names a and b",
       UninstallAndroidAppConfigurationRequest::builder()
           .addPackageName("a")
           .addPackageName("b")
           .build(),
       "0A 01 61 0A 01 62"},
      {"no package names", UninstallAndroidAppConfigurationRequest::builder().build(), ""},
      {"empty app configurations are written",
       SyncLinkfoldAppsConfigurationRequest::builder().setAppConfigurations(none).build(), "0A 00"},
      {"app configuration install",
       InstallAndroidAppConfigurationRequest::builder()
           .setAppSettings({0x01})
           .setAppConfigUuid("u")
           .setPackageName("p")
           .build(),
       "0A 01 01 12 01 75 1A 01 70"},
  };
  ovtest::runGoldenCases(cases);

  // Reading goes the other way: the two records with the same tag collect into one list in wire
  // order.
  auto names = UninstallAndroidAppConfigurationRequest::parseFromData(fromHex("0A 01 61 0A 01 62"));
  EXPECT_EQ(names->packageName(), (std::vector<std::string>{"a", "b"}));
}

// Completeness is judged through nested messages. A request whose configuration is present still
// fails when that configuration lacks a required address, and the same holds for an optional
// portal inside a client status and for a payload carried as an extension of a command request.
TEST(ContainerPortalConfiguration, RequiredFieldsTravelOutwards) {
  // The cases capture these two factories by reference, so the table has to be run before this
  // test returns.
  const auto withoutCheckinUrl = [] {
    return LinkfoldConfiguration::builder().setPasscodeResetUrl("p").buildPartial();
  };
  const auto withoutAuthType = [] {
    return SelfServicePortalConfiguration::builder().setSelfServicePortalUrl("x").buildPartial();
  };
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"container configuration with its two required addresses", [] { return linkfold(); }, true},
      {"container configuration without check-in address", withoutCheckinUrl, false},
      {"request holding it",
       [&] {
         return LinkfoldConfigurationRequest::builder()
             .setConfiguration(withoutCheckinUrl())
             .buildPartial();
       },
       false},
      {"portal without authentication type", withoutAuthType, false},
      {"portal request without configuration",
       [] { return SelfServicePortalConfigurationRequest::builder().buildPartial(); }, false},
      {"portal request holding an incomplete portal",
       [&] {
         return SelfServicePortalConfigurationRequest::builder()
             .setConfiguration(withoutAuthType())
             .buildPartial();
       },
       false},
      {"client status holding an incomplete portal",
       [&] {
         return ClientStatus::builder()
             .setSelfServicePortalConfiguration(withoutAuthType())
             .buildPartial();
       },
       false},
      {"command request carrying an incomplete container configuration",
       [&] {
         return idleRequest()
             .setExtension(LinkfoldConfigurationRequest::request(),
                           LinkfoldConfigurationRequest::builder()
                               .setConfiguration(withoutCheckinUrl())
                               .buildPartial())
             .buildPartial();
       },
       false},
      {"app configuration install without package",
       [] {
         // Settings and identifier are both set here, which leaves the package name as the one
         // thing missing.
         return InstallAndroidAppConfigurationRequest::builder()
             .setAppSettings({})
             .setAppConfigUuid("u")
             .buildPartial();
       },
       false},
      {"sync without app configurations",
       [] { return SyncLinkfoldAppsConfigurationRequest::builder().buildPartial(); }, false},
  };
  // One case carries its payload as an extension, and a parser can only recognise that payload as
  // a message, and so see the address it lacks, when it is given the registry.
  ovtest::runRequiredFieldCases(cases, CommandRoot::extensionRegistry());

  // The optional addresses may stay out of a complete configuration: presence reads false and the
  // getter returns an empty string.
  auto minimal = linkfold();
  EXPECT_FALSE(minimal->hasLinkfoldAuthenticationUrl());
  EXPECT_EQ(minimal->certDownloadUrl(), "");
}

// The input 10 03 0A 01 78 puts authentication type 3 ahead of the address "x". Because 3 is
// refused, field 2 stays unset and its getter falls back to 1, while the raw 3 is kept as an
// unknown varint. The required type therefore counts as missing, which is why buildPartial() is
// used. Writing puts known fields first, so the same two records come out in the opposite order
// and the value is not lost.
TEST(ContainerPortalConfiguration, RefusedAuthTypeIsKeptAfterTheKnownFields) {
  auto refused = SelfServicePortalConfiguration::builder()
                     .mergeFromData(fromHex("10 03 0A 01 78"))
                     .buildPartial();
  EXPECT_FALSE(refused->hasAuthTypeSupported());
  EXPECT_EQ(refused->authTypeSupported(), 1);
  EXPECT_EQ(unknownVarints(*refused, 2), std::vector<uint64_t>{3});
  EXPECT_FALSE(refused->isInitialized());
  EXPECT_EQ(toHex(refused->data()), "0A 01 78 10 03");
}

TEST(ContainerPortalConfiguration, Merging) {
  // Two configuration records merge field by field, the later value winning.
  auto twoRecords = LinkfoldConfigurationRequest::parseFromData(
      fromHex("0A 06 0A 01 63 12 01 70 0A 06 0A 01 64 22 01 7A"));
  // The second record holds only fields 1 and 4, so "c" becomes "d", "z" is added, and "p"
  // survives from the first record.
  EXPECT_EQ(twoRecords->configuration()->checkinUrl(), "d");
  EXPECT_EQ(twoRecords->configuration()->passcodeResetUrl(), "p");
  EXPECT_EQ(twoRecords->configuration()->certDownloadUrl(), "z");

  // Lacks both required addresses, so neither it nor the requests built around it below could pass
  // build().
  auto certOnly = LinkfoldConfiguration::builder().setCertDownloadUrl("z").buildPartial();
  auto merged =
      LinkfoldConfigurationRequest::builder()
          .setConfiguration(LinkfoldConfiguration::builder().setCheckinUrl("c").buildPartial())
          .mergeConfiguration(certOnly)
          .buildPartial();
  EXPECT_EQ(merged->configuration()->checkinUrl(), "c");
  EXPECT_EQ(merged->configuration()->certDownloadUrl(), "z");

  // Into an unset field or the shared default instance, the given value itself is stored.
  auto intoUnset =
      LinkfoldConfigurationRequest::builder().mergeConfiguration(certOnly).buildPartial();
  // These are pointer comparisons: they require the very object that was passed in, and an equal
  // copy would fail.
  EXPECT_EQ(intoUnset->configuration(), certOnly);
  auto intoDefault = LinkfoldConfigurationRequest::builder()
                         .setConfiguration(LinkfoldConfiguration::defaultInstance())
                         .mergeConfiguration(certOnly)
                         .buildPartial();
  EXPECT_EQ(intoDefault->configuration(), certOnly);

  // Each case starts again from this message as its prototype, so names appended in one case do
  // not reach the next.
  auto ab = UninstallAndroidAppConfigurationRequest::builder()
                .addPackageName("a")
                .addPackageName("b")
                .build();
  struct Case {
    const char* name;
    std::shared_ptr<const UninstallAndroidAppConfigurationRequest> other;
    std::vector<std::string> expected;
  };
  // Lists are appended, not replaced: {"a", "b"} merged with {"c"} gives three names. A list set
  // to empty and one never set both leave the first two as they were, so merging cannot clear a
  // list.
  const Case cases[] = {
      {"appends",
       UninstallAndroidAppConfigurationRequest::builder().addPackageName("c").build(),
       {"a", "b", "c"}},
      {"empty list",
       UninstallAndroidAppConfigurationRequest::builder().setPackageNameArray({}).build(),
       {"a", "b"}},
      {"absent list", UninstallAndroidAppConfigurationRequest::defaultInstance(), {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto result = UninstallAndroidAppConfigurationRequest::builderWithPrototype(*ab)
                      .mergeFrom(*c.other)
                      .build();
    EXPECT_EQ(result->packageName(), c.expected) << c.name;
  }
}

}  // namespace
