/*
 * Checks the macOS check-in request and response messages at the level of exact bytes, printed
 * text and merged values. Small helpers build complete sub-messages from fixed values, and
 * lengthAndBytes turns them into the hex expected inside a parent, so the tests spell out only the
 * parent's own tags. The cases cover required fields, enum values outside the accepted set,
 * unknown fields, output order and merging. Incomplete messages are made with buildPartial, since
 * build refuses them.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/tests/WireCases.h"

namespace {

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::toHex;

// Each call builds a new message from the same values, so a test can put one copy in a request and
// encode another as the expected bytes.
std::shared_ptr<const DeviceRegistrationRequest_DeviceRegistrationDetail> detail() {
  return DeviceRegistrationRequest_DeviceRegistrationDetail::builder()
      .setPlatformType(5)
      .setPlatformVersion("14")
      .setDeviceModelName("M")
      .setClientVersion("1")
      .setClientAppBundleId("b")
      .setLocale("en")
      .build();
}

// Only the uuid varies, which lets a test tell which list an entry came from. Priority is set
// explicitly to 0, so it counts as present and is printed.
std::shared_ptr<const Configuration> configuration(const std::string& uuid) {
  return Configuration::builder()
      .setIdentifier("i")
      .setUuid(uuid)
      .setName("n")
      .setPriority(0)
      .build();
}

// The length prefix (messages here are shorter than 128 bytes) and the encoding of `message`.
std::string lengthAndBytes(const ovpb::Message& message) {
  return toHex({static_cast<uint8_t>(message.serializedSize())}) + " " + toHex(message.data());
}

std::shared_ptr<const CommandRequest> commandRequest(int32_t type) {
  return CommandRequest::builder()
      .setCommand(Command::builder().setType(type).setCommandUuid("u1").build())
      .setPriority(0)
      .build();
}

TEST(MacOSCheckinRequest, WritesDetailAndHashAndLeavesUnsetMessagesOut) {
  auto request =
      MacOSCheckinRequest::builder().setDeviceDetails(detail()).setCheckinHash("").build();
  // 0A is field 1 and 12 is field 2, both length-delimited. The hash was set to an empty string,
  // so it is still written, as 12 00; fields that were never set add no bytes.
  EXPECT_EQ(toHex(request->data()), "0A " + lengthAndBytes(*detail()) + " 12 00");
  EXPECT_FALSE(request->hasConfigurationInformation() || request->hasCommandResult());
  // Getters of unset messages give the default instance, so the has methods are what tells unset
  // from set.
  EXPECT_EQ(request->configurationInformation(), ConfigurationStatusInformation::defaultInstance());
  EXPECT_EQ(request->commandResult(), CommandResult::defaultInstance());

  // buildPartial skips the required-field check, which is the way to obtain an incomplete detail.
  // The parent's build must then fail, because it checks nested messages too.
  auto incompleteDetail = DeviceRegistrationRequest_DeviceRegistrationDetail::builder()
                              .setPlatformType(5)
                              .buildPartial();
  EXPECT_EQ(failureKind([&] {
              MacOSCheckinRequest::builder()
                  .setDeviceDetails(incompleteDetail)
                  .setCheckinHash("h")
                  .build();
            }),
            "UninitializedMessage");
  auto result = CommandResult::builder()
                    .setCommand(Command::builder().setType(20).setCommandUuid("u1").build())
                    .setClientDeviceIdentifier("sn")
                    .setStatus(1)
                    .setPlatformType(5)
                    .setForceReportCommands(true)
                    .build();
  auto withResult = MacOSCheckinRequest::builder()
                        .setCommandResult(result)
                        .setCheckinHash("h")
                        .setDeviceDetails(detail())
                        .build();
  // The result was set first but is written last: fields go out by number, here 1, 2 and 4 (tags
  // 0A, 12, 22). 12 01 68 is the one-byte hash "h".
  EXPECT_EQ(toHex(withResult->data()),
            "0A " + lengthAndBytes(*detail()) + " 12 01 68 22 " + lengthAndBytes(*result));
}

TEST(MacOSCheckinResponse, ParsingChecksStatusHashConfigurationsAndCommand) {
  const std::string configurationRecord = lengthAndBytes(*configuration("c"));
  // An identifier alone, "i", without the other fields of a configuration. It is three bytes long,
  // hence the 32 03 in front of it in the case below.
  const std::string incompleteConfigurationHex = "0A 01 69";
  const auto& answer = MacOSCheckinResponse::messageClassInfo();
  // Each case gives the input, whether it is accepted as complete, and the bytes written back. An
  // enum value outside the accepted set is kept as an unknown field, and unknown fields are
  // written after the known ones. So 08 06 12 00 comes back as 12 00 08 06, and is refused because
  // the required status is now missing. The same happens two levels down with command type 23 (hex
  // 17): its bytes move behind the uuid, the lengths stay the same, and the whole response is
  // refused. Type 22 stays in place.
  ovtest::runWireCases(
      {
          {"success, empty hash", answer, "08 01 12 00", true, "08 01 12 00"},
          {"retired", answer, "08 05 12 01 68", true, "08 05 12 01 68"},
          {"status 6", answer, "08 06 12 00", false, "12 00 08 06"},
          {"status 0", answer, "08 00 12 00", false, "12 00 08 00"},
          {"no hash", answer, "08 01", false, "08 01"},
          {"field 100 is not an extension", answer,
           "08 01 12 00 A0 06 01 4A " + configurationRecord, true,
           "08 01 12 00 4A " + configurationRecord + " A0 06 01"},
          {"incomplete removed configuration", answer,
           "08 01 12 00 32 03 " + incompleteConfigurationHex, false,
           "08 01 12 00 32 03 " + incompleteConfigurationHex},
          {"command type 23", answer, "08 01 12 00 42 09 0A 05 08 17 12 01 75 10 00", false,
           "08 01 12 00 42 09 0A 05 12 01 75 08 17 10 00"},
          {"command type 22", answer, "08 01 12 00 42 09 0A 05 08 16 12 01 75 10 00", true,
           "08 01 12 00 42 09 0A 05 08 16 12 01 75 10 00"},
      },
      ConfigurationsRoot::extensionRegistry());
}

// The setters run from the highest field number down to the lowest, so neither output can be right
// merely by following call order. Only entries of the same repeated field, such as the two error
// messages, keep the order in which they were added.
TEST(MacOSCheckinResponse, PrintsAndWritesInFieldNumberOrder) {
  auto response = MacOSCheckinResponse::builder()
                      .addOtherConfigurations(configuration("o"))
                      .setCommandRequest(commandRequest(1))
                      .addErrorMessage("a")
                      .addErrorMessage("b")
                      .addConfigurationsRemoved(configuration("r"))
                      .setCheckinHash("")
                      .setStatus(1)
                      .build();
  // The empty checkinHash gets a line because it was set. Nested messages are indented two spaces
  // per level.
  EXPECT_EQ(response->description(),
            "status: 1\n"
            "checkinHash: \n"
            "configurationsRemoved {\n"
            "  identifier: i\n"
            "  uuid: r\n"
            "  name: n\n"
            "  priority: 0\n"
            "}\n"
            "errorMessage: a\n"
            "errorMessage: b\n"
            "commandRequest {\n"
            "  command {\n"
            "    type: 1\n"
            "    commandUuid: u1\n"
            "  }\n"
            "  priority: 0\n"
            "}\n"
            "otherConfigurations {\n"
            "  identifier: i\n"
            "  uuid: o\n"
            "  name: n\n"
            "  priority: 0\n"
            "}\n");
  // Tags 32, 3A, 42 and 4A are fields 6 to 9. The command request is 10 bytes (0A): two for the
  // command's tag and length, six for the command, and two for priority, 10 00.
  EXPECT_EQ(toHex(response->data()),
            "08 01 12 00 32 " + lengthAndBytes(*configuration("r")) +
                " 3A 01 61 3A 01 62 42 0A 0A 06 08 01 12 02 75 31 10 00 4A " +
                lengthAndBytes(*configuration("o")));
  auto parsed = MacOSCheckinResponse::parseFromData(response->data());
  EXPECT_TRUE(parsed->isEqual(*response));
  // Equal messages must have equal hashes, including when one was parsed and the other built.
  EXPECT_EQ(parsed->hash(), response->hash());
  EXPECT_EQ(parsed->errorMessage(), (std::vector<std::string>{"a", "b"}));
}

// The two halves are deliberately partial and overlap: the first holds the status and command
// type, the second the command uuid and priority. Merging the command request must therefore
// combine it field by field, since replacing it would lose type 20.
TEST(MacOSCheckinResponse, MergingAppendsListsAndMergesTheCommandRequest) {
  auto first = MacOSCheckinResponse::builder()
                   .setStatus(1)
                   .setCheckinHash("h1")
                   .addAgentScriptConfiguration(configuration("s1"))
                   .addErrorMessage("a")
                   .setCommandRequest(CommandRequest::builder()
                                          .setCommand(Command::builder().setType(20).buildPartial())
                                          .buildPartial())
                   .buildPartial();
  auto second =
      MacOSCheckinResponse::builder()
          .setCheckinHash("h2")
          .addAgentScriptConfiguration(configuration("s2"))
          .addConfigurationsRemoved(configuration("r"))
          .addErrorMessage("b")
          .addOtherConfigurations(configuration("o"))
          .setCommandRequest(CommandRequest::builder()
                                 .setCommand(Command::builder().setCommandUuid("u").buildPartial())
                                 .setPriority(3)
                                 .buildPartial())
          .buildPartial();
  // build, unlike buildPartial, also proves that the merged message is complete. The second half
  // has no status, so the first one's value must survive.
  auto merged = MacOSCheckinResponse::builderWithPrototype(*first).mergeFrom(*second).build();
  // Where both sides set a single value, the one merged in wins; lists are joined with the
  // prototype's entries first.
  EXPECT_EQ(merged->checkinHash(), "h2");
  ASSERT_EQ(merged->agentScriptConfiguration().size(), 2u);
  EXPECT_EQ(merged->agentScriptConfigurationAtIndex(1)->uuid(), "s2");
  EXPECT_EQ(merged->configurationsRemoved().size(), 1u);
  EXPECT_EQ(merged->otherConfigurations().size(), 1u);
  EXPECT_EQ(merged->errorMessage(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(merged->commandRequest()->command()->type(), 20);
  EXPECT_EQ(merged->commandRequest()->command()->commandUuid(), "u");
  EXPECT_EQ(merged->commandRequest()->priority(), 3);
}

}  // namespace
