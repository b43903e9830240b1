/*
 * Checks the app messages at the wire level: which enum numbers are accepted, which fields a
 * message needs to be complete, and what parsing does with values it can't place. Inputs and
 * expected outputs are assembled from short byte pieces that share one identifier. A wire case
 * gives the input, the expected completeness, the expected re-encoding and a check on the parsed
 * message. An enum number outside its range leaves the field unset and is kept as an unknown
 * field, so the message stays complete only if that field was optional.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "protocol/apps/AppsRoot.h"
#include "protocol/tests/WireCases.h"

namespace {

using ovpb::Bytes;
using ovtest::as;
using ovtest::classOf;
using ovtest::joined;
using ovtest::unknownVarints;

// Encodings of the pieces the cases below assemble.
const Bytes kIdentifier = {0x0A, 0x05, 0x08, 0x02, 0x12, 0x01, 'b'};     // appType 2, "b"
// Differs from kIdentifier in one byte: 3 lies just above the AppType range of 0 to 2. The leading
// 0A 05 is field 1 with a five-byte body.
const Bytes kBadIdentifier = {0x0A, 0x05, 0x08, 0x03, 0x12, 0x01, 'b'};  // appType 3
// Fields 2 to 5 of an App: name "n", installUrl "u", appManaged true and appRequired false. The
// closing 28 00 has to be there, because a required field set to false is still written.
const Bytes kAppRequiredRest = {0x12, 0x01, 'n', 0x1A, 0x01, 'u', 0x20, 0x01, 0x28, 0x00};
// A2 06 is the varint 802, or 100 * 8 + 2: field 100, length-delimited, holding one byte.
const Bytes kField100 = {0xA2, 0x06, 0x01, 'x'};

TEST(AppsEnumTest, ChecksAcceptExactlyTheirRanges) {
  struct Case {
    std::string name;
    bool (*check)(int32_t);
    int32_t lowest;
    int32_t highest;
  };
  const std::vector<Case> cases = {
      {"AppStatus", AppStatusIsValidValue, 0, 14},
      {"AppType", AppTypeIsValidValue, 0, 2},
      {"InstalledAppType", InstalledAppTypeIsValidValue, 0, 3},
      {"AppSourceType", AppSourceTypeIsValidValue, 0, 2},
      {"AppManagementType", AppManagementTypeIsValidValue, 1, 3},
      {"AppClassification", AppClassificationIsValidValue, 0, 2},
      {"AppSpareEnum", AppSpareEnumIsValidValue, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.check(INT32_MIN));
    EXPECT_FALSE(c.check(-1));
    // Probes 0 for the ranges that start at 1; for those that start at 0 it is the same probe as
    // -1.
    EXPECT_FALSE(c.check(c.lowest - 1));
    EXPECT_TRUE(c.check(c.lowest));
    EXPECT_TRUE(c.check(c.highest));
    EXPECT_FALSE(c.check(c.highest + 1));
    EXPECT_FALSE(c.check(INT32_MAX));
  }
}

// Every message that carries an identifier is complete only when the identifier is.
TEST(AppTest, CompletenessFollowsRequiredFieldsAndTheIdentifier) {
  auto identifier = App_AppIdentifier::builder().setAppType(2).setBundleId("b").build();
  // Only buildPartial can make this one, since bundleId is required. The first case below nests it
  // in an otherwise full App.
  auto identifierWithoutBundle = App_AppIdentifier::builder().setAppType(2).buildPartial();
  struct Case {
    std::string name;
    std::function<void(App_Builder&)> adjust;
  };
  const std::vector<Case> incomplete = {
      {"identifier without bundleId",
       [&](App_Builder& b) { b.setIdentifier(identifierWithoutBundle); }},
      {"appRequired never set", [](App_Builder& b) { b.clearAppRequired(); }},
      {"appManaged never set", [](App_Builder& b) { b.clearAppManaged(); }},
      {"no identifier", [](App_Builder& b) { b.clearIdentifier(); }},
  };
  // Each call starts a new builder, so the change made by one case doesn't carry over into the
  // next.
  auto base = [&] {
    App_Builder builder = App::builder();
    builder.setIdentifier(identifier)
        .setName("n")
        .setInstallUrl("u")
        .setAppManaged(true)
        .setAppRequired(false);
    return builder;
  };
  // Ties the byte pieces to the builder: the wire cases further down count on these two making up
  // a complete App.
  EXPECT_EQ(base().build()->data(), joined({kIdentifier, kAppRequiredRest}));
  std::vector<ovtest::RequiredFieldCase> required = {{"complete", base().build(), true}};
  for (const auto& c : incomplete) {
    App_Builder builder = base();
    c.adjust(builder);
    auto partial = builder.buildPartial();
    // Holds for each case, since base sets appRequired to false and the cleared field reads as
    // false too. The getter therefore can't reveal the missing field; the completeness check has
    // to.
    EXPECT_FALSE(partial->appRequired()) << c.name;
    required.push_back({c.name, partial, false});
  }
  ovtest::runRequiredFieldCases(required, AppsRoot::extensionRegistry());
}

TEST(AppTest, InventoryEntryOfAnAgentPackageEncodesThreeFields) {
  auto entry =
      ApplicationInformation::builder()
          .setIdentifier(
              App_AppIdentifier::builder().setAppType(2).setBundleId("b").setVersionId("1").build())
          .setName("n")
          .setInstalledAppType(3)
          .build();
  // 0A 08 opens the eight-byte identifier, 12 01 'n' is the name and 48 03 is field 9,
  // installedAppType. Fields that were never set leave no bytes.
  const Bytes golden = {0x0A, 0x08, 0x08, 0x02, 0x12, 0x01, 'b', 0x1A,
                        0x01, '1',  0x12, 0x01, 'n',  0x48, 0x03};
  EXPECT_EQ(entry->data(), golden);
  EXPECT_FALSE(entry->hasMgmtType());
  // The default is 1, the lowest valid number, as 0 is outside the range of 1 to 3.
  EXPECT_EQ(entry->mgmtType(), 1);
  EXPECT_EQ(entry->description(),
            "identifier {\n  appType: 2\n  bundleId: b\n  versionId: 1\n}\nname: n\n"
            "installedAppType: 3\n");
  EXPECT_TRUE(ApplicationInformation::parseFromData(golden)->isEqual(*entry));
}

// Values outside an enum's range and fields 100 and up, as they arrive on the wire. A
// re-encoding writes the unknown fields after the known ones.
TEST(AppTest, ParsesOutOfRangeValuesAndHighFieldsIntoTheUnknownFields) {
  // Everything an App requires, so a bad value in an optional field appended to it leaves the
  // message complete.
  const Bytes appHead = joined({kIdentifier, kAppRequiredRest});
  // An inventory entry needs no more than the identifier and a name to be complete.
  const Bytes entryHead = joined({kIdentifier, {0x12, 0x01, 'n'}});
  ovtest::runWireCases(
      {
          {"identifier appType 3",
           classOf<App_AppIdentifier>(),
           {0x08, 0x03, 0x12, 0x01, 'b'},
           false,
           {0x12, 0x01, 'b', 0x08, 0x03},
           [](const ovpb::Message& m) {
             // The 3 is not stored as appType: the getter falls back to 0 and the number is kept
             // under unknown field 1. On output bundleId therefore goes first, turning 08 03 12 01
             // 'b' into 12 01 'b' 08 03. With the required appType unset, the message is
             // incomplete.
             EXPECT_FALSE(as<App_AppIdentifier>(m).hasAppType());
             EXPECT_EQ(as<App_AppIdentifier>(m).appType(), 0);
             EXPECT_EQ(unknownVarints(m, 1), std::vector<uint64_t>{3});
           }},
          {"app whose identifier has appType 3", classOf<App>(),
           joined({kBadIdentifier, kAppRequiredRest}), false,
           joined({{0x0A, 0x05, 0x12, 0x01, 'b', 0x08, 0x03}, kAppRequiredRest}),
           [](const ovpb::Message& m) { EXPECT_FALSE(as<App>(m).identifier()->hasAppType()); }},
          {"status item with status 15", classOf<AppStatusItem>(),
           joined({kIdentifier, {0x10, 0x0F}}), false, joined({kIdentifier, {0x10, 0x0F}}),
           [](const ovpb::Message& m) {
             // Status ends at 14, so 15 is kept under unknown field 2. The byte order doesn't
             // change here, because the identifier is the only other field and already came first.
             EXPECT_FALSE(as<AppStatusItem>(m).hasStatus());
             EXPECT_EQ(unknownVarints(m, 2), std::vector<uint64_t>{15});
           }},
          {"status item with status 9", classOf<AppStatusItem>(),
           joined({kIdentifier, {0x10, 0x09}}), true, joined({kIdentifier, {0x10, 0x09}}),
           [](const ovpb::Message& m) { EXPECT_EQ(as<AppStatusItem>(m).status(), 9); }},
          {"app with mgmtType 0 before silentInstall", classOf<App>(),
           joined({appHead, {0x50, 0x00, 0x58, 0x01}}), true,
           joined({appHead, {0x58, 0x01, 0x50, 0x00}}),
           [](const ovpb::Message& m) {
             // 0 is below the mgmtType range, but the field is optional and the app stays
             // complete. On output the known silentInstall (58 01, field 11) goes first and the
             // unknown 50 00 follows, which swaps the two.
             EXPECT_FALSE(as<App>(m).hasMgmtType());
             // This 1 is the default and not a parsed value, so the hasMgmtType check is needed
             // beside it.
             EXPECT_EQ(as<App>(m).mgmtType(), 1);
             EXPECT_EQ(unknownVarints(m, 10), std::vector<uint64_t>{0});
           }},
          {"app with mgmtType 4", classOf<App>(), joined({appHead, {0x50, 0x04}}), true,
           joined({appHead, {0x50, 0x04}}),
           [](const ovpb::Message& m) { EXPECT_EQ(as<App>(m).mgmtType(), 1); }},
          {"app with mgmtType 3", classOf<App>(), joined({appHead, {0x50, 0x03}}), true,
           joined({appHead, {0x50, 0x03}}),
           [](const ovpb::Message& m) { EXPECT_EQ(as<App>(m).mgmtType(), 3); }},
          {"app with classification 3", classOf<App>(), joined({appHead, {0x60, 0x03}}), true,
           joined({appHead, {0x60, 0x03}}),
           [](const ovpb::Message& m) { EXPECT_FALSE(as<App>(m).hasClassification()); }},
          {"inventory entry with installedAppType 4 before hidden",
           classOf<ApplicationInformation>(), joined({entryHead, {0x48, 0x04, 0x58, 0x01}}), true,
           joined({entryHead, {0x58, 0x01, 0x48, 0x04}}),
           [](const ovpb::Message& m) {
             // 4 is one above the range, so hidden (58 01) is written ahead of the unknown 48 04,
             // as with mgmtType above.
             EXPECT_FALSE(as<ApplicationInformation>(m).hasInstalledAppType());
             EXPECT_EQ(as<ApplicationInformation>(m).installedAppType(), 0);
           }},
          {"inventory entry with sourceType 3", classOf<ApplicationInformation>(),
           joined({entryHead, {0x50, 0x03}}), true, joined({entryHead, {0x50, 0x03}}),
           [](const ovpb::Message& m) {
             // Field 10 is sourceType here but mgmtType in an App, so the same bytes 50 03 are out
             // of range here and valid there.
             EXPECT_FALSE(as<ApplicationInformation>(m).hasSourceType());
           }},
          {"field 100 in an identifier", classOf<App_AppIdentifier>(),
           joined({{0x08, 0x01, 0x12, 0x01, 'b'}, kField100}), true,
           joined({{0x08, 0x01, 0x12, 0x01, 'b'}, kField100}),
           [](const ovpb::Message& m) {
             // Unknown values are filed by wire type, so this one is found in lengthDelimited, not
             // in varints.
             EXPECT_EQ(m.unknownFields()->fields().at(100).lengthDelimited,
                       std::vector<Bytes>{{'x'}});
           }},
          {"field 100 in an app", classOf<App>(), joined({appHead, kField100}), true,
           joined({appHead, kField100}),
           [](const ovpb::Message& m) { EXPECT_EQ(m.unknownFields()->fields().count(100), 1u); }},
          {"field 100 in a status item", classOf<AppStatusItem>(),
           joined({kIdentifier, {0x10, 0x09}, kField100}), true,
           joined({kIdentifier, {0x10, 0x09}, kField100}),
           [](const ovpb::Message& m) { EXPECT_EQ(m.unknownFields()->fields().count(100), 1u); }},
          {"field 100 in an inventory entry", classOf<ApplicationInformation>(),
           joined({entryHead, kField100}), true, joined({entryHead, kField100}),
           [](const ovpb::Message& m) { EXPECT_EQ(m.unknownFields()->fields().count(100), 1u); }},
      },
      AppsRoot::extensionRegistry());
}

TEST(AppsRootTest, HoldsFourClassesAndAnEmptyRegistry) {
  EXPECT_EQ(AppsRoot::messageClasses().size(), 4u);
  // With no extensions registered, field 100 in the cases above can only end up among the unknown
  // fields.
  EXPECT_EQ(AppsRoot::extensionRegistry().size(), 0u);
}

}  // namespace
