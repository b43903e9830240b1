/*
 * Covers the decoding of retire responses and the two script list messages, mainly where a
 * required field, list presence or an unknown field decides the outcome. Retire responses are
 * parsed from hand-written bytes, while the script lists are mostly made with builders and
 * compared by encoding, equality and hash. The last test shows that field 100 survives a round
 * trip whichever registry is passed in.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/macos/MacosRoot.h"
#include "protocol/registration/RegistrationRoot.h"
#include "protocol/tests/MessageTestSupport.h"

namespace {

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::toHex;

// Lets a case spell out a string field as text. The caller still writes the tag and length: 12 0E
// announces field 2 with 14 bytes, the length of "Invalid Device".
std::string hexOf(const std::string& text) { return toHex(ovpb::Bytes(text.begin(), text.end())); }

TEST(MacOSRetireResponse, DecodesWithTheRegistrationRegistry) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* failure;
    int32_t status;
    const char* errorMessage;
    const char* printed;
  };
  // Status 6 is not an accepted value, so the required status counts as missing, just as when it
  // is absent. Field 100 does no harm: it is kept as unknown and printed by number after the named
  // fields.
  const Case cases[] = {
      {"retired", "08 05", "none", 5, "", "status: 5\n"},
      {"invalid device", "08 02 12 0E " + hexOf("Invalid Device"), "none", 2, "Invalid Device",
       "status: 2\nerrorMessage: Invalid Device\n"},
      {"status 6", "08 06", "UninitializedMessage", 1, "", ""},
      {"no status", "12 01 78", "UninitializedMessage", 1, "x", ""},
      {"field 100", "08 01 A2 06 01 7A", "none", 1, "", "status: 1\n100: <7a>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = fromHex(c.bytes);
    EXPECT_EQ(failureKind([&] {
                MacOSRetireResponse::parseFromData(bytes, RegistrationRoot::extensionRegistry());
              }),
              c.failure);
    // A refused input yields no message to inspect, so the remaining columns of such rows are not
    // compared. The std::string makes this a comparison of text and not of pointers.
    if (std::string(c.failure) != "none") continue;
    auto response =
        MacOSRetireResponse::parseFromData(bytes, RegistrationRoot::extensionRegistry());
    EXPECT_EQ(response->status(), c.status);
    EXPECT_EQ(response->errorMessage(), c.errorMessage);
    EXPECT_EQ(response->description(), c.printed);
    EXPECT_EQ(response->data(), bytes);
  }
}

// Sets what build() requires, so two calls with the same id give equal scripts and the id alone
// tells scripts apart.
std::shared_ptr<const Script> script(int64_t id) {
  return Script::builder()
      .setId(id)
      .setUuid("u")
      .setVersion(1)
      .setScriptUrl("https://s/1")
      .setKey("k")
      .build();
}

TEST(AgentScriptLists, IdentifierListEncodingAndDescriptorListEquality) {
  auto identifiers = AgentScriptRequest::builder().addScriptUuid("u1").addScriptUuid("u2").build();
  // Each entry repeats the tag 0A, followed by its length 02 and its text: 75 31 is "u1". An empty
  // list writes no bytes, as the next check shows.
  EXPECT_EQ(toHex(identifiers->data()), "0A 02 75 31 0A 02 75 32");
  EXPECT_TRUE(AgentScriptRequest::builder().build()->data().empty());

  auto ordered =
      AgentScriptResponse::builder().addAgentScript(script(1)).addAgentScript(script(2)).build();
  auto sameCopy = AgentScriptResponse::parseFromData(ordered->data());
  auto reversed =
      AgentScriptResponse::builder().addAgentScript(script(2)).addAgentScript(script(1)).build();
  auto absent = AgentScriptResponse::builder().build();
  auto presentEmpty = AgentScriptResponse::builder().setAgentScriptArray({}).build();
  EXPECT_TRUE(ordered->isEqual(*sameCopy));
  EXPECT_EQ(ordered->hash(), sameCopy->hash());
  // Order is part of equality: the same two scripts the other way round make a different message.
  EXPECT_FALSE(ordered->isEqual(*reversed));
  // A list that was set but is empty differs from one never set. That difference exists in memory
  // only, since the empty list writes nothing that a parser could restore it from.
  EXPECT_FALSE(absent->isEqual(*presentEmpty));
  EXPECT_TRUE(presentEmpty->data().empty());

  // The script lacks its key. buildPartial() lets it through, and the failure appears when build()
  // on the enclosing list checks its entries.
  EXPECT_EQ(failureKind([] {
              AgentScriptResponse::builder()
                  .addAgentScript(Script::builder()
                                      .setId(1)
                                      .setUuid("u")
                                      .setVersion(1)
                                      .setScriptUrl("x")
                                      .buildPartial())
                  .build();
            }),
            "UninitializedMessage");
  // Script keys decrypt downloads: the log's redacted form must not show them.
  EXPECT_EQ(ordered->redactedDescription().find("key: k"), std::string::npos);
  // Needed beside the check above, which would also pass if the key line were left out altogether.
  EXPECT_NE(ordered->redactedDescription().find("key: <redacted>\n"), std::string::npos);
}

TEST(AgentScriptLists, FieldsFromOneHundredStayUnknownWithEveryRegistry) {
  const auto bytes = fromHex("0A 01 61 A0 06 01");
  // Pointers are used because an array cannot hold references.
  const ovpb::ExtensionRegistry* registries[] = {&MacosRoot::extensionRegistry(),
                                                 &RegistrationRoot::extensionRegistry(),
                                                 &ovpb::ExtensionRegistry::empty()};
  for (const ovpb::ExtensionRegistry* registry : registries) {
    auto request = AgentScriptRequest::parseFromData(bytes, *registry);
    // A0 06 is the varint 800, which is 100 * 8 + 0: field 100 as a varint, here with the value 1.
    EXPECT_EQ(request->unknownFields()->fields().at(100).varints, std::vector<uint64_t>{1});
    EXPECT_EQ(request->data(), bytes);
  }
}

}  // namespace
