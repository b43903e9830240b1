/*
 * Checks the messages that carry script results up and the verdicts on them back, at the level of
 * exact bytes. Incomplete entries are made or read with buildPartial(), so their encoding can be
 * examined, while build() and parseFromData() show whether the same content is accepted. A missing
 * required field inside an entry makes the enclosing message fail. Fields numbered 100 stay
 * unknown and are written after the list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/tests/MessageTestSupport.h"

namespace {

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::toHex;

using UploadEntry = AgentScriptsExecutionResult_AgentScriptExecutionResult;
using Verdict = AgentScriptsExecutionResultResponse_AgentScriptExecutionResult;

// Returns a complete entry still in builder form, so that a case can change or clear a single
// field and any failure is due to that field.
UploadEntry::Builder uploadEntry() {
  return UploadEntry::builder()
      .setScriptUuid("s")
      .setConfigUuid("c")
      .setScriptDetailedResults({0x6F, 0x6B})
      .setExitCode(0);
}

TEST(AgentScriptsExecutionResult, EntryEncodingAndRequiredFields) {
  struct Case {
    const char* name;
    UploadEntry::Builder builder;
    const char* failure;
    const char* bytes;
    const char* printedTail;  // the description's last line
  };
  // A negative exit code is extended to 64 bits, so -1 takes ten varint bytes. For 2^63, nine
  // bytes of 80 carry 63 zero bits and the final 01 sets bit 63; the text form prints the value as
  // signed. Output that is set but empty is written as 1A 00 and satisfies the required field,
  // whereas cleared output does not.
  Case cases[] = {
      {"exit code -1", uploadEntry().setExitCode(-1), "none",
       "0A 01 73 12 01 63 1A 02 6F 6B 20 FF FF FF FF FF FF FF FF FF 01", "exitCode: -1\n"},
      {"completion at 2^63", uploadEntry().setScriptCompletedAt(9223372036854775808ull), "none",
       "0A 01 73 12 01 63 1A 02 6F 6B 20 00 28 80 80 80 80 80 80 80 80 80 01",
       "scriptCompletedAt: -9223372036854775808\n"},
      {"empty output", uploadEntry().setScriptDetailedResults({}), "none",
       "0A 01 73 12 01 63 1A 00 20 00", "exitCode: 0\n"},
      {"no output", uploadEntry().clearScriptDetailedResults(), "UninitializedMessage",
       "0A 01 73 12 01 63 20 00", "exitCode: 0\n"},
      {"no exit code", uploadEntry().clearExitCode(), "UninitializedMessage",
       "0A 01 73 12 01 63 1A 02 6F 6B", "scriptDetailedResults: <6f6b>\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto partial = c.builder.clone().buildPartial();
    EXPECT_EQ(toHex(partial->data()), c.bytes);
    const std::string printed = partial->description();
    // The description must be at least as long as the expected tail: the subtraction is unsigned
    // and would wrap, making substr throw.
    EXPECT_EQ(printed.substr(printed.size() - std::string(c.printedTail).size()), c.printedTail);
    // The entry was built without a check, so it is the build() of the enclosing message that
    // reports what is missing.
    EXPECT_EQ(failureKind(
                  [&] { AgentScriptsExecutionResult::builder().addScriptResult(partial).build(); }),
              c.failure);
  }
}

TEST(AgentScriptsExecutionResultResponse, VerdictStatusDecidesWhetherTheAnswerDecodes) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* failure;
    size_t entries;
  };
  // The second byte is the entry's length: 08 covers 3 + 3 + 2 bytes for two one-letter strings
  // and the status, and 0B adds 3 for the reason "e". Status 6 ends like a missing status, because
  // a refused value does not fill the required field.
  const Case cases[] = {
      {"no entries", "", "none", 0},
      {"accepted", "0A 08 0A 01 73 12 01 63 18 01", "none", 1},
      {"refused with a reason", "0A 0B 0A 01 73 12 01 63 18 02 22 01 65", "none", 1},
      {"status 6", "0A 08 0A 01 73 12 01 63 18 06", "UninitializedMessage", 1},
      {"no status", "0A 06 0A 01 73 12 01 63", "UninitializedMessage", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = fromHex(c.bytes);
    EXPECT_EQ(failureKind([&] {
                AgentScriptsExecutionResultResponse::parseFromData(
                    bytes, ConfigurationsRoot::extensionRegistry());
              }),
              c.failure);
    // The entry is counted even where parseFromData() failed, so an unaccepted status does not
    // drop it from the list.
    auto partial =
        AgentScriptsExecutionResultResponse::builder().mergeFromData(bytes).buildPartial();
    EXPECT_EQ(partial->scriptResult().size(), c.entries);
  }
  auto refused = AgentScriptsExecutionResultResponse::parseFromData(
      fromHex("0A 0B 0A 01 73 12 01 63 18 02 22 01 65"));
  EXPECT_EQ(refused->scriptResultAtIndex(0)->status(), 2);
  EXPECT_EQ(refused->scriptResultAtIndex(0)->errorMessage(), "e");
}

// In both inputs field 100 stands before the list entry. Writing the message again puts known
// fields first, so the bytes come back reordered and are compared with a separate string, not with
// the input.
TEST(AgentScriptResults, FieldsFromOneHundredStayUnknownAndFollowTheList) {
  // Entry first, then field 100, as a server might order them.
  const auto upload = fromHex("A0 06 07 0A 0A 0A 01 73 12 01 63 1A 00 20 00");
  auto parsedUpload =
      AgentScriptsExecutionResult::parseFromData(upload, MacosRoot::extensionRegistry());
  EXPECT_EQ(parsedUpload->unknownFields()->fields().at(100).varints, std::vector<uint64_t>{7});
  EXPECT_EQ(toHex(parsedUpload->data()), "0A 0A 0A 01 73 12 01 63 1A 00 20 00 A0 06 07");

  const auto answer = fromHex("A2 06 00 0A 08 0A 01 73 12 01 63 18 01");
  auto parsedAnswer =
      AgentScriptsExecutionResultResponse::parseFromData(answer, MacosRoot::extensionRegistry());
  // The length-delimited value has no content, yet it counts as one entry and is written back as
  // A2 06 00.
  EXPECT_EQ(parsedAnswer->unknownFields()->fields().at(100).lengthDelimited.size(), 1u);
  EXPECT_EQ(toHex(parsedAnswer->data()), "0A 08 0A 01 73 12 01 63 18 01 A2 06 00");
}

}  // namespace
