/*
 * Covers three small records: a list of device identifiers, an app report flag with its bytes, and
 * a push channel with an optional nested token record. Golden cases pin bytes and printed text, a
 * merge test shows that lists grow instead of being replaced, and wire cases cover missing
 * required fields, invalid channels and unknown fields. Completeness reaches into nested messages:
 * an outer record with its own required field set is still incomplete if the nested one lacks its
 * token.
 */
#include <gtest/gtest.h>

#include "protocol/reports/ReportsRoot.h"
#include "protocol/tests/WireCases.h"

namespace reports_test {

using ovpb::Bytes;
using ovtest::as;
using ovtest::classOf;
using ovtest::joined;
using ovtest::unknownVarints;
using ovtest::WireCase;

namespace {

TEST(MailLinkedPushInformationTest, EncodesTheRecords) {
  // Fields set to false or to empty bytes are still written, as 08 00 12 00 shows, because
  // presence and not the value decides. A nested record is written as tag, length and content: 12
  // 03 wraps the three bytes 0A 01 't'.
  const std::vector<ovtest::GoldenCase> cases = {
      {"no identifiers", EASInformation::builder().build(), {}, ""},
      {"two identifiers",
       EASInformation::builder()
           .addEasDeviceIdentifiers("A1")
           .addEasDeviceIdentifiers("B2")
           .build(),
       {0x0A, 0x02, 'A', '1', 0x0A, 0x02, 'B', '2'},
       "easDeviceIdentifiers: A1\neasDeviceIdentifiers: B2\n"},
      {"linkfold with empty reports",
       LinkfoldAppsInformation::builder().setEvaluate(false).setAppReports(Bytes{}).build(),
       {0x08, 0x00, 0x12, 0x00},
       "evaluate: 0\nappReports: <>\n"},
      {"push channel 2",
       PushNotificationInformation::builder().setPreferredPushNotificationChannel(2).build(),
       {0x08, 0x02},
       "preferredPushNotificationChannel: 2\n"},
      {"push with token",
       PushNotificationInformation::builder()
           .setPreferredPushNotificationChannel(1)
           .setFcmInformation(PushNotificationInformation_FcmInformation::builder()
                                  .setFirebaseDeviceToken("t")
                                  .build())
           .build(),
       {0x08, 0x01, 0x12, 0x03, 0x0A, 0x01, 't'},
       "preferredPushNotificationChannel: 1\nfcmInformation {\n  firebaseDeviceToken: t\n}\n"},
  };
  ovtest::runGoldenCases(cases, ReportsRoot::extensionRegistry());
  // Each identifier has its own tag on the wire, and parsing must gather them in their original
  // order.
  EXPECT_EQ(EASInformation::parseFromData(cases[1].encoding.bytes)->easDeviceIdentifiers(),
            (std::vector<std::string>{"A1", "B2"}));
  // The redacted form keeps the layout and the channel number and replaces just the token's value.
  EXPECT_EQ(cases[4].message->redactedDescription(),
            "preferredPushNotificationChannel: 1\nfcmInformation {\n  firebaseDeviceToken: "
            "<redacted>\n}\n");
}

TEST(MailLinkedPushInformationTest, MergeAppendsIdentifiers) {
  auto existing = EASInformation::builder().addEasDeviceIdentifiers("A1").build();
  auto other = EASInformation::builder().setEasDeviceIdentifiersArray({"B2", "C3"}).build();
  // toBuilder works on a copy, so existing still holds only A1 when the next check uses it.
  EXPECT_EQ(existing->toBuilder().mergeFrom(*other).build()->easDeviceIdentifiers(),
            (std::vector<std::string>{"A1", "B2", "C3"}));
  // An empty list in the other message adds nothing and must not clear the identifiers already
  // there.
  EXPECT_EQ(existing->toBuilder().mergeFrom(*EASInformation::builder().build()).build()->data(),
            existing->data());
}

TEST(MailLinkedPushInformationTest, ParsesRequiredFieldsAndChannels) {
  const Bytes field100 = {0xA0, 0x06, 0x01};
  // The rows with field 100 send it first and expect it last, once for each of the four record
  // types, since each keeps its own unknown fields.
  ovtest::runWireCases(
      {
          {"linkfold without reports",
           classOf<LinkfoldAppsInformation>(),
           {0x08, 0x01},
           false,
           {0x08, 0x01}},
          {"push with token missing",
           classOf<PushNotificationInformation>(),
           {0x08, 0x02, 0x12, 0x00},
           false,
           {0x08, 0x02, 0x12, 0x00},
           [](const ovpb::Message& m) {
             // 12 00 is a nested record of length zero: present, yet without its required token.
             // Presence of the nested record and completeness of the outer one are thus separate
             // questions.
             EXPECT_TRUE(as<PushNotificationInformation>(m).hasFcmInformation());
           }},
          {"push channel 0",
           classOf<PushNotificationInformation>(),
           {0x08, 0x00},
           false,
           {0x08, 0x00},
           [](const ovpb::Message& m) {
             // Channel 0 lies below the valid range, so the required field stays unset and the
             // message is incomplete. The bytes come back unchanged because the unknown field is
             // the only content; in the next row, channel 3 moves behind the token.
             EXPECT_FALSE(as<PushNotificationInformation>(m).hasPreferredPushNotificationChannel());
             EXPECT_EQ(as<PushNotificationInformation>(m).preferredPushNotificationChannel(), 1);
             EXPECT_EQ(unknownVarints(m, 1), std::vector<uint64_t>{0});
           }},
          {"push channel 3 before a token",
           classOf<PushNotificationInformation>(),
           {0x08, 0x03, 0x12, 0x03, 0x0A, 0x01, 't'},
           false,
           {0x12, 0x03, 0x0A, 0x01, 't', 0x08, 0x03}},
          {"field 100 in push", classOf<PushNotificationInformation>(),
           joined({field100, {0x08, 0x01}}), true, joined({{0x08, 0x01}, field100})},
          {"field 100 in the token record", classOf<PushNotificationInformation_FcmInformation>(),
           joined({field100, {0x0A, 0x00}}), true, joined({{0x0A, 0x00}, field100})},
          {"field 100 in eas", classOf<EASInformation>(), joined({field100, {0x0A, 0x00}}), true,
           joined({{0x0A, 0x00}, field100})},
          {"field 100 in linkfold", classOf<LinkfoldAppsInformation>(),
           joined({field100, {0x08, 0x01, 0x12, 0x00}}), true,
           joined({{0x08, 0x01, 0x12, 0x00}, field100})},
      },
      ReportsRoot::extensionRegistry());
}

}  // namespace
}  // namespace reports_test
