/*
 * Checks the result messages a device sends back: detailed reports first, then acknowledgements
 * that declare no fields of their own. A minimal details builder is the common start for many
 * cases, which add, replace or clear one part before building. Tables cover exact bytes and
 * required fields, and separate tests cover merging, unknown fields and printed text. The last
 * tests put payloads into the command result envelope, where they travel as extensions and need
 * the registry to be read back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/command/tests/CommandTestSupport.h"

namespace {

using namespace commandtest;

// The platform version alone makes this report complete; the build version can be left out.
std::shared_ptr<const DeviceInformation> device(std::string platformVersion) {
  return DeviceInformation::builder().setPlatformVersion(std::move(platformVersion)).build();
}

// Returns the builder and not a message, so a case can still change it before choosing build() or
// buildPartial(). An empty network report is complete and takes two bytes, 12 00. The device
// report holds "10.15" as 0A 05 and five characters, seven bytes, hence the 0A 07 at the start of
// the golden bytes.
DeviceDetailsResult_Builder minimalDetails() {
  auto builder = DeviceDetailsResult::builder();
  builder.setDeviceInformation(device("10.15"))
      .setNetworkInformation(NetworkInformation::builder().build());
  return builder;
}

// A default instance has no content, yet it is complete only if its class requires nothing. Of
// these six, that holds for the client status alone.
TEST(DeviceReportResults, DefaultInstances) {
  struct Case {
    MessagePtr defaultInstance;
    bool initialized;
  };
  const Case cases[] = {
      {DeviceDetailsResult::defaultInstance(), false},
      {ConfigurationResult::defaultInstance(), false},
      {SecurityStatusResult::defaultInstance(), false},
      {LocateResult::defaultInstance(), false},
      {LogInformationResult::defaultInstance(), false},
      {ClientStatus::defaultInstance(), true},
  };
  for (const auto& c : cases) {
    const char* name = c.defaultInstance->messageClass().className;
    EXPECT_EQ(c.defaultInstance->serializedSize(), 0u) << name;
    EXPECT_TRUE(c.defaultInstance->data().empty()) << name;
    EXPECT_EQ(c.defaultInstance->isInitialized(), c.initialized) << name;
  }
}

// Presence decides what is written, not the value: a flag set to false gives 48 00, while the same
// flag set and then cleared gives nothing. Empty bytes, an empty string and an empty nested
// message likewise leave a tag with length zero, as in 0A 00 1A 00 for the security result.
TEST(DeviceReportResults, GoldenBytes) {
  const ovpb::Bytes none;
  const std::vector<ovtest::GoldenCase> cases = {
      {"device details", minimalDetails().build(), "0A 07 0A 05 31 30 2E 31 35 12 00"},
      {"usage analytics off is written", minimalDetails().setSendingUsageAnalytics(false).build(),
       "0A 07 0A 05 31 30 2E 31 35 12 00 48 00"},
      {"rebooted", minimalDetails().setDeviceRebooted(true).build(),
       "0A 07 0A 05 31 30 2E 31 35 12 00 58 01"},
      {"cleared flag is not written",
       minimalDetails().setSendingUsageAnalytics(false).clearSendingUsageAnalytics().build(),
       "0A 07 0A 05 31 30 2E 31 35 12 00"},
      {"empty client log", LogInformationResult::builder().setClientLog(none).build(), "0A 00"},
      {"empty container key is written",
       SecurityStatusResult::builder()
           .setSecurityInformation(SecurityInformation::builder().build())
           .setLinkfoldEncryptionKey("")
           .build(),
       "0A 00 1A 00"},
      {"client status without fields", ClientStatus::builder().build(), ""},
      {"configuration result",
       ConfigurationResult::builder()
           .setConfigurationInformation(ConfigurationStatusInformation::builder().build())
           .build(),
       "0A 00"},
      {"locate result",
       LocateResult::builder()
           .setLocationInformation(LocationInformation::builder().setStatus(2).build())
           .build(),
       "0A 02 08 02"},
  };
  ovtest::runGoldenCases(cases);
}

// A result's bound counts its payload by size, which the payload's write then finds computed: a
// payload that takes the result past the inline block is written whole.
TEST(DeviceReportResults, APayloadPastTheInlineBlockIsWrittenWhole) {
  // The 300 log bytes need a two-byte length, AC 02, so the payload measures 1 + 2 + 300 = 303,
  // written AF 02. Its tag CA 06 is 842, which is field 105 with wire type 2. A payload size that
  // was wrong or stale would show up in these length bytes.
  const auto result =
      successResult(command(1, "u"))
          .setExtension(
              LogInformationResult::result(),
              LogInformationResult::builder().setClientLog(ovpb::Bytes(300, 0x6C)).build())
          .build();
  ovpb::Bytes expected =
      fromHex("0A 05 08 01 12 01 75 12 03 53 4E 31 18 01 20 05 CA 06 AF 02 0A AC 02");
  // With the 23 bytes before it, the filled log brings the expected result to 323 bytes.
  expected.insert(expected.end(), 300, 0x6C);
  EXPECT_EQ(ovtest::toHex(result->data()), ovtest::toHex(expected));
}

// Optional reports may be absent, but once set they must be complete themselves: a location
// without its status or a restriction report left empty makes the whole result incomplete. The
// cases use buildPartial() because build() would throw before the check could be made.
TEST(DeviceReportResults, RequiredFields) {
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"details without network",
       [] { return minimalDetails().clearNetworkInformation().buildPartial(); }, false},
      {"details whose device report lacks its platform version",
       [] {
         return minimalDetails()
             .setDeviceInformation(DeviceInformation::builder().buildPartial())
             .buildPartial();
       },
       false},
      {"details whose location lacks its status",
       [] {
         return minimalDetails()
             .setLocationInformation(LocationInformation::builder().buildPartial())
             .buildPartial();
       },
       false},
      {"details with both flags and no optional report",
       [] {
         // Neither flag is required, and no location or other optional report is set, so this
         // stays complete.
         return minimalDetails()
             .setSendingUsageAnalytics(true)
             .setDeviceRebooted(false)
             .buildPartial();
       },
       true},
      {"configuration result without status report",
       [] { return ConfigurationResult::builder().buildPartial(); }, false},
      {"security result with only the container key",
       [] { return SecurityStatusResult::builder().setLinkfoldEncryptionKey("k").buildPartial(); },
       false},
      {"security result whose restriction report is incomplete",
       [] {
         // The required security report is in place, so the empty restriction report is what makes
         // this fail.
         return SecurityStatusResult::builder()
             .setSecurityInformation(SecurityInformation::builder().build())
             .setLockdownInformation(LockdownInformation::builder().buildPartial())
             .buildPartial();
       },
       false},
      {"locate result without location", [] { return LocateResult::builder().buildPartial(); },
       false},
      {"log result with only the system log",
       [] { return LogInformationResult::builder().setSystemLog({0x01}).buildPartial(); }, false},
      {"client status whose container configuration lacks its check-in address",
       [] {
         return ClientStatus::builder()
             .setLinkfoldConfiguration(
                 LinkfoldConfiguration::builder().setPasscodeResetUrl("p").buildPartial())
             .buildPartial();
       },
       false},
      {"client status with a complete client report",
       [] {
         return ClientStatus::builder()
             .setClientInformation(ClientInformation::builder()
                                       .setClientVersion("1")
                                       .setClientAppBundleId("b")
                                       .build())
             .buildPartial();
       },
       true},
  };
  ovtest::runRequiredFieldCases(cases);
  // The same incomplete location, now through build(): the failure inside the nested message
  // surfaces as an exception from the outer builder.
  EXPECT_EQ(failureKind([] {
              minimalDetails()
                  .setLocationInformation(LocationInformation::builder().buildPartial())
                  .build();
            }),
            "UninitializedMessage");
}

TEST(DeviceReportResults, ParsingMergesRecordsAndKeepsUnknownFields) {
  // The second device report record brings the build version into the first.
  auto merged = DeviceDetailsResult::parseFromData(
      fromHex("0A 07 0A 05 31 30 2E 31 35 12 00 0A 03 12 01 62"));
  // The second record, 0A 03 12 01 62, has no platform version and would be incomplete by itself.
  // Parsing succeeds because completeness is judged on the merged report.
  EXPECT_EQ(merged->deviceInformation()->platformVersion(), "10.15");
  EXPECT_EQ(merged->deviceInformation()->buildVersion(), "b");

  // An unknown field 13 is written back after field 12.
  auto withUnknown = DeviceDetailsResult::parseFromData(
      fromHex("68 05 0A 07 0A 05 31 30 2E 31 35 12 00 62 04 0A 02 08 01"),
      CommandRoot::extensionRegistry());
  // The input starts with 68 05, field 13 as a varint, ahead of the known fields. It is kept as an
  // unknown value and moves to the end on writing, so the output holds the same records in a
  // different order.
  EXPECT_EQ(unknownVarints(*withUnknown, 13), std::vector<uint64_t>{5});
  EXPECT_TRUE(withUnknown->hasSafetyNetAttestationInformation());
  EXPECT_EQ(toHex(withUnknown->data()), "0A 07 0A 05 31 30 2E 31 35 12 00 62 04 0A 02 08 01 68 05");
}

// A nested message is printed with its braces even when empty, a true flag appears as 1, and bytes
// appear as lowercase hex between angle brackets. Fields that are not set are left out.
TEST(DeviceReportResults, PrintedForm) {
  auto details = minimalDetails().setDeviceRebooted(true).build();
  EXPECT_EQ(details->description(),
            "deviceInformation {\n  platformVersion: 10.15\n}\nnetworkInformation {\n}\n"
            "deviceRebooted: 1\n");
  auto logs = LogInformationResult::builder().setClientLog({0xC0, 0x01}).build();
  EXPECT_EQ(logs->description(), "clientLog: <c001>\n");
}

// With nothing inside to compare, equality has to depend on the class. The hash does not: all six
// messages share one value, so equal hashes alone do not make two messages equal.
TEST(AcknowledgementResults, EmptyMessagesOfDifferentClassesDiffer) {
  const MessagePtr built[] = {
      ContainerLockResult::builder().build(),
      ContainerWipeResult::builder().build(),
      SyncLinkfoldAppsConfigurationResult::builder().build(),
      ContainerUnlockResult::builder().build(),
      MdmCheckinResult::builder().build(),
      PolicyViolationInformationResult::builder().build(),
  };
  // What a message without set fields hashes to: the constant plus the hash of the shared empty
  // unknown set.
  const uint64_t emptyHash = 217u + ovpb::UnknownFieldSet::empty()->hash();
  for (const auto& message : built) {
    const char* name = message->messageClass().className;
    EXPECT_TRUE(message->isInitialized()) << name;
    EXPECT_EQ(message->serializedSize(), 0u) << name;
    EXPECT_EQ(message->description(), "") << name;
    EXPECT_EQ(message->hash(), emptyHash) << name;
    EXPECT_TRUE(message->isEqual(*message->messageClass().defaultInstance())) << name;
    for (const auto& other : built) {
      // The right side compares pointers, and the array holds one message per class, so equality
      // is expected only where a message meets itself.
      EXPECT_EQ(message->isEqual(*other), message == other)
          << name << " " << other->messageClass().className;
    }
  }
}

// The class declares no field 1, so 08 01 is kept as an unknown varint. It still counts towards
// size, bytes and equality, and is printed under its number for lack of a name.
TEST(AcknowledgementResults, UnknownFieldsAreTheOnlyContent) {
  auto wipe = ContainerWipeResult::parseFromData(fromHex("08 01"));
  EXPECT_EQ(unknownVarints(*wipe, 1), std::vector<uint64_t>{1});
  EXPECT_EQ(toHex(wipe->data()), "08 01");
  EXPECT_EQ(wipe->serializedSize(), 2u);
  EXPECT_TRUE(wipe->isInitialized());
  EXPECT_FALSE(wipe->isEqual(*ContainerWipeResult::defaultInstance()));
  EXPECT_EQ(wipe->description(), "1: 1\n");

  // Merging the default instance adds nothing, and merging the parsed message afterwards carries
  // its unknown field over exactly once.
  auto merged = ContainerWipeResult::builder()
                    .mergeFrom(*ContainerWipeResult::defaultInstance())
                    .mergeFrom(*wipe)
                    .build();
  EXPECT_EQ(toHex(merged->data()), "08 01");
  EXPECT_TRUE(ContainerWipeResult::builder()
                  .mergeFrom(*ContainerWipeResult::defaultInstance())
                  .build()
                  ->isEqual(*ContainerWipeResult::defaultInstance()));
}

TEST(AcknowledgementResults, InsideTheEnvelope) {
  // An empty payload is still recorded as present: tag 82 07, which is 898 or field 112 with wire
  // type 2, followed by length 00. Dropping it would lose the acknowledgement, since its presence
  // is all it says.
  auto lock =
      successResult(command(1, ""))
          .setExtension(ContainerLockResult::result(), ContainerLockResult::builder().build())
          .build();
  EXPECT_EQ(toHex(lock->data()), "0A 04 08 01 12 00 12 03 53 4E 31 18 01 20 05 82 07 00");

  // Wire order follows the numbers, whatever order the payloads were set in.
  auto both =
      successResult(command(1, ""))
          .setExtension(MdmCheckinResult::result(), MdmCheckinResult::builder().build())
          .setExtension(ContainerWipeResult::result(), ContainerWipeResult::builder().build())
          .build();
  // The tags 8A 07 and A2 07 stand for fields 113 and 116, each with length 00.
  EXPECT_EQ(toHex(both->data()), "0A 04 08 01 12 00 12 03 53 4E 31 18 01 20 05 8A 07 00 A2 07 00");
  // The registry lets the parser turn these numbers back into typed extensions. The lock result
  // was never set, so its absence shows that empty payloads are told apart by number.
  auto parsed = CommandResult::parseFromData(both->data(), CommandRoot::extensionRegistry());
  EXPECT_TRUE(parsed->hasExtension(MdmCheckinResult::result()));
  EXPECT_TRUE(parsed->hasExtension(ContainerWipeResult::result()));
  EXPECT_FALSE(parsed->hasExtension(ContainerLockResult::result()));
  EXPECT_TRUE(parsed->isEqual(*both));
}

}  // namespace
