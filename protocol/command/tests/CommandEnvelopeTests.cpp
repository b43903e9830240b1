/*
 * Checks the command, request and result envelopes: how they are encoded, when they are complete
 * and what happens to input they cannot accept. Enum checks come first, because the parser relies
 * on them: a value outside the set becomes an unknown varint, and a required field may then be
 * missing. Tables drive most cases, running the same bytes through a partial parse, which shows
 * what was kept, and a strict parse, which must succeed or throw. Further tests fix how repeated
 * records combine, what builders keep after a failed build, the printed form and the hash of empty
 * messages.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "protocol/command/tests/CommandTestSupport.h"

namespace {

using namespace commandtest;

// Values on both sides of each border are tried, and negative ones as well, since a range test
// done on unsigned numbers would treat them differently.
TEST(CommandEnvelope, EnumChecksAcceptTheirValueSets) {
  struct Case {
    const char* check;
    // A plain function pointer lets one table cover both checks; check is only the label printed
    // on failure.
    bool (*isValid)(int32_t);
    int32_t value;
    bool valid;
  };
  const Case cases[] = {
      // Command types run from 1 to 47 with a gap at 23 and 24.
      {"CommandType", CommandTypeIsValidValue, 0, false},
      {"CommandType", CommandTypeIsValidValue, 1, true},
      {"CommandType", CommandTypeIsValidValue, 22, true},
      {"CommandType", CommandTypeIsValidValue, 23, false},
      {"CommandType", CommandTypeIsValidValue, 24, false},
      {"CommandType", CommandTypeIsValidValue, 25, true},
      {"CommandType", CommandTypeIsValidValue, 47, true},
      {"CommandType", CommandTypeIsValidValue, 48, false},
      {"CommandType", CommandTypeIsValidValue, -1, false},
      {"CommandType", CommandTypeIsValidValue, INT_MIN, false},
      {"CommandResultStatus", CommandResultStatusIsValidValue, 0, false},
      {"CommandResultStatus", CommandResultStatusIsValidValue, 1, true},
      {"CommandResultStatus", CommandResultStatusIsValidValue, 4, true},
      {"CommandResultStatus", CommandResultStatusIsValidValue, 5, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.isValid(c.value), c.valid) << c.check << " " << c.value;
  }
}

TEST(CommandEnvelope, GoldenBytesRoundTrip) {
  // The flag has three states on the wire: 28 00 when set to false, 28 01 when set to true, and no
  // record when it was not set, as in the last case.
  auto result = [](bool forceReportCommands) {
    return successResult(command(20, "u1")).setForceReportCommands(forceReportCommands).build();
  };
  // In the request, 0A 06 announces six command bytes: 08 14 for type 20 and 12 02 75 31 for "u1".
  // Priority -1 is widened to 64 bits first; nine varint bytes carry 63 of them and a tenth
  // carries the last, hence nine FF and one 01.
  const std::vector<ovtest::GoldenCase> cases = {
      {"command", command(20, "u1"), "08 14 12 02 75 31"},
      {"fields set to their defaults are written", command(1, ""), "08 01 12 00"},
      {"request", CommandRequest::builder().setCommand(command(20, "u1")).setPriority(0).build(),
       "0A 06 08 14 12 02 75 31 10 00"},
      {"negative priority takes ten bytes",
       CommandRequest::builder().setCommand(command(1, "")).setPriority(-1).build(),
       "0A 04 08 01 12 00 10 FF FF FF FF FF FF FF FF FF 01"},
      {"result sent in a check-in the server forced", result(false),
       "0A 06 08 14 12 02 75 31 12 03 53 4E 31 18 01 20 05 28 00"},
      {"result sent in any other check-in", result(true),
       "0A 06 08 14 12 02 75 31 12 03 53 4E 31 18 01 20 05 28 01"},
      {"result without the flag", successResult(command(9, "u9")).build(),
       "0A 06 08 09 12 02 75 39 12 03 53 4E 31 18 01 20 05"},
  };
  // No registry is passed, as none of these messages carries an extension.
  ovtest::runGoldenCases(cases);
}

// Refused values must survive for whoever reads the bytes next. They are written after the known
// fields, so writtenBack differs from input wherever the refused record was not already last.
TEST(CommandEnvelope, RefusedEnumValuesStayAsUnknownVarints) {
  struct Case {
    const char* name;
    const ovpb::MessageClass& messageClass;
    const char* input;
    int32_t field;
    // Unsigned and 64 bits wide, because the varint is kept as it was read and not cut down to the
    // enum's 32 bits: -1 arrives as UINT64_MAX.
    uint64_t kept;
    bool initialized;
    const char* writtenBack;
  };
  // In the fourth case type 20 is read first and the refused 23 does not overwrite it, so the
  // command stays complete and the strict parse succeeds. In the others the refused record is the
  // only one for its required field.
  const Case cases[] = {
      {"command type 23", Command::messageClassInfo(), "08 17 12 02 75 31", 1, 23, false,
       "12 02 75 31 08 17"},
      {"command type 24", Command::messageClassInfo(), "08 18 12 00", 1, 24, false, "12 00 08 18"},
      {"negative command type keeps its ten bytes", Command::messageClassInfo(),
       "08 FF FF FF FF FF FF FF FF FF 01 12 00", 1, UINT64_MAX, false,
       "12 00 08 FF FF FF FF FF FF FF FF FF 01"},
      {"a refused type leaves the earlier one", Command::messageClassInfo(), "08 14 08 17 12 00", 1,
       23, true, "08 14 12 00 08 17"},
      {"result status 5", CommandResult::messageClassInfo(), "0A 04 08 01 12 00 12 00 18 05 20 05",
       3, 5, false, "0A 04 08 01 12 00 12 00 20 05 18 05"},
      {"platform type 7", CommandResult::messageClassInfo(), "0A 04 08 01 12 00 12 00 18 01 20 07",
       4, 7, false, "0A 04 08 01 12 00 12 00 18 01 20 07"},
  };
  for (const auto& c : cases) {
    auto partial = parsePartialAs(c.messageClass, fromHex(c.input));
    EXPECT_EQ(unknownVarints(*partial, c.field), std::vector<uint64_t>{c.kept}) << c.name;
    EXPECT_EQ(partial->isInitialized(), c.initialized) << c.name;
    EXPECT_EQ(toHex(partial->data()), c.writtenBack) << c.name;
    // The strict parse must fail exactly when the partial message reports itself incomplete.
    EXPECT_EQ(failureKind([&] { parseAs(c.messageClass, fromHex(c.input)); }),
              c.initialized ? "none" : "UninitializedMessage")
        << c.name;
  }

  auto refusedType = Command::builder().mergeFromData(fromHex("08 17 12 00")).buildPartial();
  EXPECT_FALSE(refusedType->hasType());
  // The default, 1, is also a valid type, so the getter alone cannot show that the type was
  // refused; hasType() can.
  EXPECT_EQ(refusedType->type(), 1);
  auto refusedStatus = CommandResult::builder()
                           .mergeFromData(fromHex("0A 04 08 01 12 00 12 00 18 05 20 05"))
                           .buildPartial();
  EXPECT_FALSE(refusedStatus->hasStatus());
  // The status line is missing from the known fields, and the refused value appears last under its
  // field number, as "3: 5".
  EXPECT_EQ(refusedStatus->description(),
            "command {\n  type: 1\n  commandUuid: \n}\nclientDeviceIdentifier: \nplatformType: 5\n"
            "3: 5\n");
}

TEST(CommandEnvelope, RequiredFieldsAreCheckedThroughTheWholeTree) {
  // Each incomplete case starts from a complete envelope and takes away one field, so only that
  // field can be the cause. The case with Command::builder() leaves out the identifier one level
  // down instead.
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"complete request", [] { return idleRequest().buildPartial(); }, true},
      {"request without priority, which the client never reads",
       [] { return idleRequest().clearPriority().buildPartial(); }, false},
      {"request without command", [] { return idleRequest().clearCommand().buildPartial(); },
       false},
      {"request whose command lacks its identifier",
       [] {
         return idleRequest()
             .setCommand(Command::builder().setType(20).buildPartial())
             .buildPartial();
       },
       false},
      {"complete result without the optional flag",
       [] { return successResult(command(3, "u")).buildPartial(); }, true},
      {"result without command",
       [] { return successResult(command(3, "u")).clearCommand().buildPartial(); }, false},
      {"result without device identifier",
       [] { return successResult(command(3, "u")).clearClientDeviceIdentifier().buildPartial(); },
       false},
      {"result without status",
       [] { return successResult(command(3, "u")).clearStatus().buildPartial(); }, false},
      {"result without platform type",
       [] { return successResult(command(3, "u")).clearPlatformType().buildPartial(); }, false},
  };
  ovtest::runRequiredFieldCases(cases);

  // A request carrying a command of an unknown type fails as a whole.
  EXPECT_EQ(failureKind([] { CommandRequest::parseFromData(fromHex("0A 04 08 17 12 00 10 00")); }),
            "UninitializedMessage");
}

// A caller may catch the exception, supply the missing field and call build() again on the same
// builder. The command set before the failure must still be there.
TEST(CommandEnvelope, FailedBuildKeepsTheMessageInProgress) {
  auto builder = CommandRequest::builder();
  builder.setCommand(command(20, "u1"));
  EXPECT_EQ(failureKind([&] { builder.build(); }), "UninitializedMessage");
  EXPECT_TRUE(builder.hasCommand());
  auto built = builder.setPriority(3).build();
  EXPECT_EQ(built->command()->commandUuid(), "u1");
  EXPECT_EQ(built->priority(), 3);
}

TEST(CommandEnvelope, RepeatedRecordsReplaceScalarsAndMergeMessages) {
  // For a scalar the last record wins: "a" is read first and "b" replaces it.
  auto twoIdentifiers = Command::parseFromData(fromHex("08 14 12 01 61 12 01 62"));
  EXPECT_EQ(twoIdentifiers->commandUuid(), "b");

  // The first command record brings the type, the second the identifier.
  auto twoCommands = CommandRequest::parseFromData(fromHex("0A 02 08 14 0A 03 12 01 62 10 00"));
  EXPECT_EQ(twoCommands->command()->type(), 20);
  EXPECT_EQ(twoCommands->command()->commandUuid(), "b");
}

TEST(CommandEnvelope, AZeroTagInsideTheInputIsRefusedRatherThanEndingTheMessage) {
  // The control input parses on its own, which proves that the added bytes cause the failure
  // below.
  const char* complete = "0A 04 08 01 12 00 10 00";
  EXPECT_EQ(failureKind([&] { CommandRequest::parseFromData(fromHex(complete)); }), "none");
  // If tag 0 ended the message, the parser would return priority 0 and silently drop the 10 05
  // behind it. The refusal has a kind of its own, different from the one for missing fields.
  EXPECT_EQ(failureKind([&] {
              CommandRequest::parseFromData(fromHex(std::string(complete) + " 00 10 05"));
            }),
            "InvalidProtocolBuffer");
  // A message type without fields must still read its tags, so a lone zero byte is refused here
  // too.
  EXPECT_EQ(failureKind([] { ContainerWipeResult::parseFromData(fromHex("00")); }),
            "InvalidProtocolBuffer");
}

TEST(CommandEnvelope, PrintedForm) {
  auto request = CommandRequest::builder().setCommand(command(20, "u1")).setPriority(0).build();
  // Nested messages are indented by two spaces, and a priority explicitly set to 0 is printed.
  EXPECT_EQ(request->description(), "command {\n  type: 20\n  commandUuid: u1\n}\npriority: 0\n");

  // An extension payload follows the fields, without a heading of its own.
  auto withPayload =
      idleRequest()
          .setExtension(UploadLogsRequest::uploadLogsRequest(),
                        UploadLogsRequest::builder().setUrl("https://h/logs").build())
          .build();
  EXPECT_EQ(withPayload->description(),
            "command {\n  type: 1\n  commandUuid: \n}\npriority: 0\nurl: https://h/logs\n");

  // Booleans print as 1 or 0, not as words.
  auto result = successResult(command(17, "U")).setForceReportCommands(true).build();
  EXPECT_EQ(result->description(),
            "command {\n  type: 17\n  commandUuid: U\n}\nclientDeviceIdentifier: SN1\nstatus: 1\n"
            "platformType: 5\nforceReportCommands: 1\n");
}

TEST(CommandEnvelope, EmptyMessagesHashFromSevenAndTheEmptyUnknownFields) {
  const uint64_t emptyUnknown = ovpb::UnknownFieldSet::empty()->hash();
  // Nothing is set, so only the start value 7, one multiplication by 31 and the unknown fields'
  // hash remain.
  EXPECT_EQ(Command::defaultInstance()->hash(), 7u * 31u + emptyUnknown);
  // Extendable envelopes fold in their (absent) extensions too.
  EXPECT_EQ(CommandRequest::defaultInstance()->hash(), (7u * 31u) * 31u + emptyUnknown);
  // buildPartial() is required, since an empty result lacks its required fields and build() would
  // throw.
  EXPECT_EQ(CommandResult::builder().buildPartial()->hash(), (7u * 31u) * 31u + emptyUnknown);
  EXPECT_TRUE(CommandResult::defaultInstance()->data().empty());
  EXPECT_EQ(CommandResult::defaultInstance()->description(), "");
}

}  // namespace
