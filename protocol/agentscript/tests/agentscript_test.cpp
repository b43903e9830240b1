/*
 * Checks Script encoding, completeness, printing and unknown fields, with a local table driving
 * the encoding test. Each row holds a change to make to a five-field builder, the expected bytes
 * and whether the result is complete. Complete rows are parsed back and compared; incomplete rows
 * must be refused both when built and when parsed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/agentscript/AgentscriptRoot.h"
#include "protocol/runtime/ProtocolBufferException.h"

namespace {

using ovpb::Bytes;

Script_Builder complete() {
  Script_Builder builder = Script::builder();
  builder.setId(7).setUuid("u").setVersion(2).setScriptUrl("s").setKey("k");
  return builder;
}

TEST(ScriptTest, EncodingAndCompleteness) {
  struct Case {
    std::string name;
    // Takes the builder by reference and changes it in place; the first row leaves it as it is.
    std::function<void(Script_Builder&)> adjust;
    bool complete;
    Bytes golden;
  };
  // Version -1 is sign-extended to 64 bits before encoding, which gives nine FF bytes and a final
  // 01.
  const std::vector<Case> cases = {
      {"all five fields",
       [](auto&) {},
       true,
       {0x08, 0x07, 0x12, 0x01, 'u', 0x18, 0x02, 0x22, 0x01, 's', 0x2A, 0x01, 'k'}},
      {"empty key is present",
       [](auto& b) { b.setKey(""); },
       true,
       {0x08, 0x07, 0x12, 0x01, 'u', 0x18, 0x02, 0x22, 0x01, 's', 0x2A, 0x00}},
      {"version -1 as a ten-byte varint",
       [](auto& b) { b.setVersion(-1); },
       true,
       {0x08, 0x07, 0x12, 0x01, 'u',  0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x22, 0x01, 's',  0x2A, 0x01, 'k'}},
      {"version never set",
       [](auto& b) { b.clearVersion(); },
       false,
       {0x08, 0x07, 0x12, 0x01, 'u', 0x22, 0x01, 's', 0x2A, 0x01, 'k'}},
      {"key never set",
       [](auto& b) { b.clearKey(); },
       false,
       {0x08, 0x07, 0x12, 0x01, 'u', 0x18, 0x02, 0x22, 0x01, 's'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script_Builder builder = complete();
    c.adjust(builder);
    // buildPartial skips the required-field check, so incomplete rows can be encoded and compared
    // too.
    auto script = builder.buildPartial();
    EXPECT_EQ(script->isInitialized(), c.complete);
    EXPECT_EQ(script->data(), c.golden);
    if (c.complete) {
      auto parsed = Script::parseFromData(c.golden);
      EXPECT_TRUE(parsed->isEqual(*script));
      EXPECT_EQ(parsed->version(), script->version());
    } else {
      // The same change on a new builder, this time for the checked build.
      Script_Builder again = complete();
      c.adjust(again);
      EXPECT_THROW(again.build(), ovpb::ProtocolBufferException);
      // Parsing enforces the required fields as well, so these bytes throw although each field in
      // them is well formed.
      EXPECT_THROW(Script::parseFromData(c.golden), ovpb::ProtocolBufferException);
    }
  }
  EXPECT_EQ(complete().clearVersion().buildPartial()->version(), 0);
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
  input.insert(input.end(), {0xA0, 0x06, 0x05});
  auto parsed = Script::parseFromData(input, AgentscriptRoot::extensionRegistry());
  // The appended key A0 06 is the varint 800, which is field 100 with varint type.
  EXPECT_EQ(parsed->unknownFields()->fields().at(100).varints, std::vector<uint64_t>{5});
  EXPECT_EQ(parsed->data(), input);
}

}  // namespace
