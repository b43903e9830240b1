/*
 * Checks the constants messages and the enum range functions that go with them. The text constants
 * are optional fields whose defaults can be read without being set, so the first test looks at
 * them both after an empty parse and after a set and clear. The key-value and error messages go
 * through shared table runners that compare hex encodings and completeness. The remaining tests
 * probe the limits of each enum check and the contents of the root.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/constants/ConstantsRoot.h"
#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/tests/WireCases.h"

namespace {

using ovtest::toHex;

TEST(Constants, TextDefaultsReadBackWhileAbsentAndClearersRestoreThem) {
  // Zero bytes are a valid message here: nothing is present and nothing is required, so the strict
  // parse succeeds and each getter has to supply its default.
  auto parsed = Constants::parseFromData(ovpb::Bytes{});
  // The std::function members let a row store member function pointers and call them with the
  // message as argument. The text serves both as the expected default and as the trace label.
  struct Case {
    std::function<const std::string&(const Constants&)> get;
    std::function<bool(const Constants&)> has;
    std::function<Constants_Builder&(Constants_Builder&)> setThenClear;
    const char* text;
  };
  // Each lambda first sets "x" so that the clear has something to undo. The declared auto& return
  // type passes the builder on by reference instead of copying it.
  const Case cases[] = {
      {&Constants::commandUuidAccept, &Constants::hasCommandUuidAccept,
       [](auto& b) -> auto& {return b.setCommandUuidAccept("x").clearCommandUuidAccept();
}
, "COMMAND_UUID_ACCEPT"
}  // namespace
, {&Constants::iosappConfigRegistrationUrl, &Constants::hasIosappConfigRegistrationUrl,
   [](auto& b) -> auto& {
                   return b.setIosappConfigRegistrationUrl("x").clearIosappConfigRegistrationUrl();
}
, "registration.url"
}
, {&Constants::iosappConfigRegistrationToken, &Constants::hasIosappConfigRegistrationToken,
   [](auto& b) -> auto& {return b.setIosappConfigRegistrationToken("x")
                             .clearIosappConfigRegistrationToken();
}
, "registration.token"
}
, {&Constants::iosappConfigRegistrationTokenExpiresAt,
   &Constants::hasIosappConfigRegistrationTokenExpiresAt,
   [](auto& b) -> auto& {return b.setIosappConfigRegistrationTokenExpiresAt("x")
                             .clearIosappConfigRegistrationTokenExpiresAt();
}
, "registration.token.expirationSeconds"
}
, {&Constants::androidKioskBundleIdentifierCamera,
   &Constants::hasAndroidKioskBundleIdentifierCamera,
   [](auto& b) -> auto& {return b.setAndroidKioskBundleIdentifierCamera("x")
                             .clearAndroidKioskBundleIdentifierCamera();
}
, "com.orvane.android.kiosk.camera"
}
, {&Constants::androidKioskBundleIdentifierDialer,
   &Constants::hasAndroidKioskBundleIdentifierDialer,
   [](auto& b) -> auto& {return b.setAndroidKioskBundleIdentifierDialer("x")
                             .clearAndroidKioskBundleIdentifierDialer();
}
, "com.orvane.android.kiosk.dialer"
}
, {&Constants::androidKioskBundleIdentifierSettings,
   &Constants::hasAndroidKioskBundleIdentifierSettings,
   [](auto& b) -> auto& {return b.setAndroidKioskBundleIdentifierSettings("x")
                             .clearAndroidKioskBundleIdentifierSettings();
}
, "com.orvane.android.kiosk.settings"
}
,
}
;
for (const auto& c : cases) {
  SCOPED_TRACE(c.text);
  EXPECT_EQ(c.get(*parsed), c.text);
  EXPECT_FALSE(c.has(*parsed));
  auto builder = Constants::builder();
  // Clearing must bring back the default text and drop presence, rather than leave an empty string
  // or the "x" behind.
  auto cleared = c.setThenClear(builder).build();
  EXPECT_EQ(c.get(*cleared), c.text);
  EXPECT_FALSE(c.has(*cleared));
}
// Defaults exist only on the reading side; absent fields add nothing to the encoding.
EXPECT_TRUE(parsed->data().empty());
EXPECT_TRUE(parsed->isInitialized());
}

TEST(Constants, KeyValuePairEncodesPrintsAndRequiresBothFields) {
  auto pair = Constants_KeyValuePair::builder().setKey("a").setVal("b").build();
  ovtest::runGoldenCases({{"key and value", pair, "0A 01 61 12 01 62"}});
  std::string printed;
  // The second argument is an indent that goes in front of every printed line, which is how a
  // nested message can be printed inside another.
  pair->writeDescriptionTo(printed, "    ");
  EXPECT_EQ(printed, "    key: a\n    val: b\n");

  ovtest::runRequiredFieldCases({
      {"key and value", pair, true},
      {"key only", Constants_KeyValuePair::builder().setKey("a").buildPartial(), false},
      {"value only", Constants_KeyValuePair::builder().setVal("b").buildPartial(), false},
  });
}

TEST(Constants, ErrorTypeOutsideItsRangeIsKeptAsUnknownAndFailsTheRequiredCheck) {
  using ovtest::as;
  // Type 3 is above the highest accepted value, 2, so errorType stays absent and the message is
  // incomplete. 08 03 moves from the front to the end of the output, and the printed form shows it
  // by field number as 1: 3.
  ovtest::runWireCases({
      {"error type 3, code c, message m", ovtest::classOf<Constants_Error>(),
       "08 03 12 01 63 1A 01 6D", false, "12 01 63 1A 01 6D 08 03",
       [](const ovpb::Message& m) {
         EXPECT_FALSE(as<Constants_Error>(m).hasErrorType());
         // The getter gives the default 1 and not the 3 that was received, so only hasErrorType()
         // reveals the difference.
         EXPECT_EQ(as<Constants_Error>(m).errorType(), 1);
         EXPECT_EQ(ovtest::unknownVarints(m, 1), std::vector<uint64_t>{3});
         EXPECT_EQ(m.description(), "code: c\nmessage: m\n1: 3\n");
       }},
      {"error type 2 with a field name", ovtest::classOf<Constants_Error>(),
       "08 02 12 01 63 1A 01 6D 22 01 66", true, "08 02 12 01 63 1A 01 6D 22 01 66",
       [](const ovpb::Message& m) {
         EXPECT_EQ(as<Constants_Error>(m).errorType(), 2);
         EXPECT_EQ(as<Constants_Error>(m).fieldName(), "f");
       }},
  });
}

TEST(Constants, EnumChecksAcceptExactlyOneToTheirBound) {
  // Pairs each check with its highest accepted value; the lowest is 1 for all of them.
  const std::pair<bool (*)(int32_t), int32_t> checks[] = {
      {ResponseStatusIsValidValue, 5},
      {AuthenticationModeIsValidValue, 4},
      {PresentationModeIsValidValue, 2},
      {PlatformTypeIsValidValue, 6},
      {SignatureAlgorithmIsValidValue, 10},
      {CellularTechnologyIsValidValue, 4},
      {BackgroundImageLayoutIsValidValue, 3},
      {ConstantsSpareEnumAIsValidValue, 3},
      {ConstantsSpareEnumBIsValidValue, 10},
      {ConstantsSpareEnumCIsValidValue, 3},
      {ErrorTypeIsValidValue, 2},
  };
  for (const auto& [check, bound] : checks) {
    SCOPED_TRACE(bound);
    EXPECT_FALSE(check(0));
    EXPECT_FALSE(check(-1));
    // Together with 0 and -1 this covers the negative side down to the smallest int32_t. At the
    // top, a bound of 6 means that 6 passes and 7 does not.
    EXPECT_FALSE(check(INT32_MIN));
    EXPECT_TRUE(check(1));
    EXPECT_TRUE(check(bound));
    EXPECT_FALSE(check(bound + 1));
  }
}

TEST(Constants, RootHasAnEmptyRegistryAndListsItsClasses) {
  EXPECT_EQ(ConstantsRoot::extensionRegistry().size(), 0u);
  ovpb::MutableExtensionRegistry registry;
  // Registering into a fresh registry must leave it empty too, in line with the root's own
  // registry.
  ConstantsRoot::registerAllExtensions(registry);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(ConstantsRoot::messageClasses().size(), 3u);
}

}  // namespace
