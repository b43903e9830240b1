/*
 * Checks the wire bytes, printed text, completeness rules and extension order of a group of
 * command payloads. The golden and required-field tests are tables handed to shared runners, while
 * the other tests work on single messages. build() demands a complete message, so tests that need
 * an incomplete one use buildPartial() and then inspect or encode it. Two tests place payloads in
 * a CommandRequest, where they travel as numbered extensions.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/command/tests/CommandTestSupport.h"

namespace {

using namespace commandtest;

// Ends in buildPartial() because an error without its message text is incomplete, and build()
// would throw before a test could use it.
std::shared_ptr<const Constants_Error> error(bool withMessage) {
  auto builder = Constants_Error::builder();
  builder.setErrorType(1).setCode("BAD");
  if (withMessage) builder.setMessage("m");
  return builder.buildPartial();
}

TEST(DeviceServiceRequests, LocateAccuracyCheck) {
  const std::pair<int32_t, bool> cases[] = {
      {-1, false}, {0, false}, {1, true}, {2, true}, {3, false}};
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(LocateAccuracyIsValidValue(value), valid) << value;
  }
}

TEST(DeviceServiceRequests, GoldenBytesAndPrintedForms) {
  // Each row holds a name, a message, its hex and its text. Varints carry seven bits per byte,
  // lowest group first: 60000 is 96 + 84 * 128 + 3 * 16384, giving E0 D4 03. Fields set to zero or
  // false are still written, as in 10 00 and 08 00.
  const std::vector<ovtest::GoldenCase> cases = {
      {"locate",
       LocateCommandRequest::builder()
           .setMaxLocationAgeMsec(60000)
           .setTimeoutMsec(30000)
           .setAccuracy(2)
           .build(),
       "08 E0 D4 03 10 B0 EA 01 18 02",
       "maxLocationAgeMsec: 60000\ntimeoutMsec: 30000\naccuracy: 2\n"},
      {"largest location age prints as signed",
       LocateCommandRequest::builder()
           .setMaxLocationAgeMsec(UINT64_MAX)
           .setTimeoutMsec(0)
           .setAccuracy(1)
           .build(),
       "08 FF FF FF FF FF FF FF FF FF 01 10 00 18 01",
       "maxLocationAgeMsec: -1\ntimeoutMsec: 0\naccuracy: 1\n"},
      {"usage analytics off is written",
       UsageAnalyticsConfigurationRequest::builder().setSendUsageAnalytics(false).build(), "08 00",
       "sendUsageAnalytics: 0\n"},
      {"remote session",
       TeamViewerSessionRequest::builder().setSessionId("s").setTenantGuid("g").build(),
       "0A 01 73 12 01 67", "sessionId: s\ntenantGuid: g\n"},
      {"attestation",
       SafetyNetAttestationCommandRequest::builder().setNonce({0xAB, 0x01}).setApiKey("k").build(),
       "0A 02 AB 01 12 01 6B", "nonce: <ab01>\napiKey: k\n"},
      {"profile installation",
       MamProfileInstallationRequest::builder().setMamProfileInstallationUrl("u").build(),
       "0A 01 75", "mamProfileInstallationUrl: u\n"},
      {"log upload", UploadLogsRequest::builder().setUrl("u").build(), "0A 01 75", "url: u\n"},
      {"error notification without details", ErrorNotification::builder().build(), "", ""},
      {"error notification", ErrorNotification::builder().addDetails(error(true)).build(),
       "0A 0A 08 01 12 03 42 41 44 1A 01 6D",
       "details {\n  errorType: 1\n  code: BAD\n  message: m\n}\n"},
  };
  ovtest::runGoldenCases(cases);

  EXPECT_TRUE(ErrorNotification::builder().build()->isEqual(*ErrorNotification::defaultInstance()));
  EXPECT_FALSE(
      UsageAnalyticsConfigurationRequest::builder().setSendUsageAnalytics(false).build()->isEqual(
          *UsageAnalyticsConfigurationRequest::defaultInstance()));
  // Index 1 is the row with the largest age, so the row order matters here. The text shows -1, but
  // the getter must return the full unsigned value.
  auto located = LocateCommandRequest::parseFromData(cases[1].encoding.bytes);
  EXPECT_EQ(located->maxLocationAgeMsec(), UINT64_MAX);
}

TEST(DeviceServiceRequests, RequiredFields) {
  // The last value of a row tells whether the message counts as complete. The nonce is set, though
  // empty, so that the api key is the field left out in its row.
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"locate without accuracy",
       [] {
         return LocateCommandRequest::builder()
             .setMaxLocationAgeMsec(1)
             .setTimeoutMsec(1)
             .buildPartial();
       },
       false},
      {"locate without timeout",
       [] {
         return LocateCommandRequest::builder()
             .setMaxLocationAgeMsec(1)
             .setAccuracy(1)
             .buildPartial();
       },
       false},
      {"usage analytics unset",
       [] { return UsageAnalyticsConfigurationRequest::builder().buildPartial(); }, false},
      {"remote session without tenant",
       [] { return TeamViewerSessionRequest::builder().setSessionId("s").buildPartial(); }, false},
      {"attestation without api key",
       [] { return SafetyNetAttestationCommandRequest::builder().setNonce({}).buildPartial(); },
       false},
      {"profile installation without address",
       [] { return MamProfileInstallationRequest::builder().buildPartial(); }, false},
      {"log upload without address", [] { return UploadLogsRequest::builder().buildPartial(); },
       false},
      {"error detail without message",
       [] { return ErrorNotification::builder().addDetails(error(false)).buildPartial(); }, false},
      {"complete error detail",
       [] { return ErrorNotification::builder().addDetails(error(true)).buildPartial(); }, true},
  };
  ovtest::runRequiredFieldCases(cases);

  // The envelope's check reaches its extension payloads.
  auto carrying = idleRequest()
                      .setExtension(UploadLogsRequest::uploadLogsRequest(),
                                    UploadLogsRequest::builder().buildPartial())
                      .buildPartial();
  EXPECT_FALSE(carrying->isInitialized());
  // The registry matters: without it the payload would stay an unknown field and its unset url
  // would go unnoticed.
  EXPECT_EQ(failureKind([&] {
              CommandRequest::parseFromData(carrying->data(), CommandRoot::extensionRegistry());
            }),
            "UninitializedMessage");
}

TEST(DeviceServiceRequests, RefusedAccuracyIsKeptAfterTheKnownFields) {
  auto locate =
      LocateCommandRequest::builder().mergeFromData(fromHex("18 03 08 01 10 02")).buildPartial();
  // The input holds accuracy 3, age 1 and timeout 2. Since 3 is not a valid accuracy, the field
  // stays unset, its getter falls back to 1 and the raw 3 is kept as an unknown field.
  EXPECT_FALSE(locate->hasAccuracy());
  EXPECT_EQ(locate->accuracy(), 1);
  EXPECT_EQ(unknownVarints(*locate, 3), std::vector<uint64_t>{3});
  EXPECT_FALSE(locate->isInitialized());
  // Known fields are written before unknown ones, so 18 03 moves from the front to the end.
  EXPECT_EQ(toHex(locate->data()), "08 01 10 02 18 03");
}

TEST(DeviceServiceRequests, ExtensionsAreWrittenInAscendingNumber) {
  // The root registers 10001 before 409 and 410; the wire order is by number all the same.
  auto request =
      idleRequest()
          .setExtension(ErrorNotification::error(), ErrorNotification::builder().build())
          .setExtension(UploadLogsRequest::uploadLogsRequest(),
                        UploadLogsRequest::builder().setUrl("a").build())
          .setExtension(
              MamProfileInstallationRequest::request(),
              MamProfileInstallationRequest::builder().setMamProfileInstallationUrl("m").build())
          .build();
  // A length-delimited tag is number * 8 + 2: 409 gives CA 19, 410 gives D2 19 and 10001 gives 8A
  // F1 04. The setters ran in the opposite order. The empty error payload has length 0 and adds no
  // line to the text below.
  EXPECT_EQ(toHex(request->data()),
            "0A 04 08 01 12 00 10 00 CA 19 03 0A 01 6D D2 19 03 0A 01 61 8A F1 04 00");
  EXPECT_EQ(request->description(),
            "command {\n  type: 1\n  commandUuid: \n}\npriority: 0\n"
            "mamProfileInstallationUrl: m\nurl: a\n");
}

}  // namespace
