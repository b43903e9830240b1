/*
 * Checks how a Script message is encoded, when it counts as complete, how it prints and what it
 * does with a field it doesn't know. The tests start from a builder with five fields set and
 * compare the outcome with bytes or text spelled out in the test. The encoding test hands its
 * messages to two shared helpers, one given expected bytes and one given expected completeness.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/agentscript/AgentscriptRoot.h"
#include "protocol/tests/WireCases.h"

namespace {

using ovpb::Bytes;

Script_Builder complete() {
  Script_Builder builder = Script::builder();
  builder.setId(7).setUuid("u").setVersion(2).setScriptUrl("s").setKey("k");
  return builder;
}

TEST(ScriptTest, EncodingAndCompleteness) {
  const auto allFive = complete().buildPartial();
  const auto emptyKey = complete().setKey("").buildPartial();
  const auto versionMinusOne = complete().setVersion(-1).buildPartial();
  // buildPartial accepts a message with a required field unset, which build would refuse.
  const auto noVersion = complete().clearVersion().buildPartial();
  const auto noKey = complete().clearKey().buildPartial();
  ovtest::runGoldenCases({
      {"all five fields",
       allFive,
       {0x08, 0x07, 0x12, 0x01, 'u', 0x18, 0x02, 0x22, 0x01, 's', 0x2A, 0x01, 'k'}},
      {"empty key is present",
       emptyKey,
       {0x08, 0x07, 0x12, 0x01, 'u', 0x18, 0x02, 0x22, 0x01, 's', 0x2A, 0x00}},
      {"version -1 as a ten-byte varint",
       versionMinusOne,
       {0x08, 0x07, 0x12, 0x01, 'u',  0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x22, 0x01, 's',  0x2A, 0x01, 'k'}},
      {"version never set",
       noVersion,
       {0x08, 0x07, 0x12, 0x01, 'u', 0x22, 0x01, 's', 0x2A, 0x01, 'k'}},
      {"key never set", noKey, {0x08, 0x07, 0x12, 0x01, 'u', 0x18, 0x02, 0x22, 0x01, 's'}},
  });
  ovtest::runRequiredFieldCases({
      {"all five fields", allFive, true},
      {"empty key is present", emptyKey, true},
      {"version -1 as a ten-byte varint", versionMinusOne, true},
      {"version never set", noVersion, false},
      {"key never set", noKey, false},
  });
  // An unset version reads as 0, so the getter alone can't tell it from a version set to 0.
  EXPECT_EQ(noVersion->version(), 0);
}

// The protocol log prints a check-in answer in its redacted form, so the key never shows.
TEST(ScriptTest, RedactedPrintedFormKeepsTheKeyLineButNotItsValue) {
  auto script = complete().setKey("c2VjcmV0").build();
  EXPECT_EQ(script->description(), "id: 7\nuuid: u\nversion: 2\nscriptUrl: s\nkey: c2VjcmV0\n");
  EXPECT_EQ(script->redactedDescription(),
            "id: 7\nuuid: u\nversion: 2\nscriptUrl: s\nkey: <redacted>\n");
}

TEST(AgentscriptRootTest, RegistryIsEmptyAndUnknownFieldsSurvive) {
  EXPECT_EQ(AgentscriptRoot::messageClasses().size(), 1u);
  EXPECT_EQ(AgentscriptRoot::extensionRegistry().size(), 0u);
  Bytes input = complete().build()->data();
  // A0 06 is the varint 800, or 100 * 8 + 0: field 100 of varint type, here with value 5.
  input.insert(input.end(), {0xA0, 0x06, 0x05});
  auto parsed = Script::parseFromData(input, AgentscriptRoot::extensionRegistry());
  EXPECT_EQ(parsed->unknownFields()->fields().at(100).varints, std::vector<uint64_t>{5});
  // The bytes match because the unknown field came in last and is written after the known ones.
  EXPECT_EQ(parsed->data(), input);
}

}  // namespace
