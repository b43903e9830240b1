/*
 * Checks the configuration payloads for the agent, script management and agent scripts, both alone
 * and as extensions of a Configuration envelope. Tables cover completeness and encoding, with the
 * configurations registry handed to the runners. The remaining tests cover script order in
 * equality, the defaults read from an envelope without these extensions, and the masking of script
 * keys in redacted text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/configurations/tests/ConfigurationTestSupport.h"
#include "protocol/tests/WireCases.h"

namespace {

// Fills in enough for build() to succeed. Returning the builder lets a caller clear one field, as
// the case without a version does.
Script_Builder scriptBuilder(const std::string& uuid) {
  auto builder = Script::builder();
  builder.setId(1).setUuid(uuid).setVersion(2).setScriptUrl("https://s").setKey("k2V5");
  return builder;
}

TEST(AgentConfigurations, RequiredFieldsDecideCompleteness) {
  auto scriptManagement = [] {
    auto builder = ScriptManagementConfiguration::builder();
    // Empty and zero values count as set, so this builder is complete. The cases below each clear
    // one field to show that all three are required.
    builder.setPublicKeySigningCertificate({}).setMaxResultsSize(0).setMaxRunTime(0);
    return builder;
  };
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"agent without syncInterval",
       [] { return MacOSAgentConfiguration::builder().buildPartial(); }, false},
      {"script management with all three fields", [&] { return scriptManagement().buildPartial(); },
       true},
      {"script management without certificate",
       [&] { return scriptManagement().clearPublicKeySigningCertificate().buildPartial(); }, false},
      {"script management without maxResultsSize",
       [&] { return scriptManagement().clearMaxResultsSize().buildPartial(); }, false},
      {"script management without maxRunTime",
       [&] { return scriptManagement().clearMaxRunTime().buildPartial(); }, false},
      {"agent scripts without scripts",
       [] { return AgentScriptConfiguration::builder().buildPartial(); }, true},
      {"agent scripts holding a script without version",
       [] {
         return AgentScriptConfiguration::builder()
             .addScript(scriptBuilder("s").clearVersion().buildPartial())
             .buildPartial();
       },
       false},
  };
  ovtest::runRequiredFieldCases(cases, ConfigurationsRoot::extensionRegistry());

  // The same unset field gives different outcomes: build() and parsing throw, while buildPartial()
  // succeeds and the getter reads 0.
  EXPECT_EQ(failureKind([] { MacOSAgentConfiguration::builder().build(); }),
            "UninitializedMessage");
  EXPECT_EQ(MacOSAgentConfiguration::builder().buildPartial()->syncInterval(), 0);
  EXPECT_EQ(failureKind([] { MacOSAgentConfiguration::parseFromData(ovpb::Bytes{}); }),
            "UninitializedMessage");
  EXPECT_EQ(failureKind([] {
              // F2 07 is the tag of extension 126 (126 * 8 + 2 = 1010) and 00 its length. The
              // agent payload is thus present but empty, and its unset syncInterval makes the
              // whole envelope fail.
              Configuration::parseFromData(fromHex(kEnvelopeHead + " F2 07 00"),
                                           configurationsRegistry());
            }),
            "UninitializedMessage");
}

TEST(AgentConfigurations, EncodeAsSent) {
  // Rows give a factory and the expected hex. 1024 is 8 * 128, so its low seven bits are zero and
  // it becomes 80 08. The script takes 2 + 3 + 2 + 11 + 6 = 24 bytes, which is the 18 after the
  // first 0A.
  const std::vector<ovtest::GoldenCase> cases = {
      {"agent every 30 minutes",
       [] { return MacOSAgentConfiguration::builder().setSyncInterval(30).build(); }, "08 1E"},
      {"script management with an empty certificate",
       [] {
         return ScriptManagementConfiguration::builder()
             .setPublicKeySigningCertificate({})
             .setMaxResultsSize(1024)
             .setMaxRunTime(60)
             .build();
       },
       "0A 00 10 80 08 18 3C"},
      {"agent scripts without scripts", [] { return AgentScriptConfiguration::builder().build(); },
       ""},
      {"agent scripts with one script",
       [] {
         return AgentScriptConfiguration::builder().addScript(scriptBuilder("u").build()).build();
       },
       "0A 18 08 01 12 01 75 18 02 22 09 68 74 74 70 73 3A 2F 2F 73 2A 04 6B 32 56 35"},
  };
  ovtest::runGoldenCases(cases, ConfigurationsRoot::extensionRegistry());
  auto management = ScriptManagementConfiguration::parseFromData(fromHex("0A 00 10 80 08 18 3C"));
  // The empty certificate survives parsing as a set field because its 0A 00 was written. Its
  // emptiness alone would not show this.
  EXPECT_TRUE(management->hasPublicKeySigningCertificate());
  EXPECT_TRUE(management->publicKeySigningCertificate().empty());
}

TEST(AgentConfigurations, ScriptOrderMattersForEquality) {
  auto first = scriptBuilder("1").build();
  auto second = scriptBuilder("2").build();
  auto inOrder = AgentScriptConfiguration::builder().addScript(first).addScript(second).build();
  // Setting the list in one call must give the same message as adding the scripts one by one,
  // including the hash, since equal messages need equal hashes.
  auto sameOrder = AgentScriptConfiguration::builder().setScriptArray({first, second}).build();
  auto swapped = AgentScriptConfiguration::builder().addScript(second).addScript(first).build();
  EXPECT_TRUE(inOrder->isEqual(*sameOrder));
  EXPECT_EQ(inOrder->hash(), sameOrder->hash());
  EXPECT_FALSE(inOrder->isEqual(*swapped));
}

TEST(AgentConfigurations, EnvelopeWithoutThemReadsTheDefaults) {
  auto envelope = envelopeBuilder().build();
  EXPECT_FALSE(envelope->hasExtension(MacOSAgentConfiguration::configuration()));
  // Reading an absent extension gives a default message instead of failing. The 0 below is
  // therefore no sign of a configured interval; hasExtension() or hasSyncInterval() tells.
  EXPECT_FALSE(envelope->getExtension(MacOSAgentConfiguration::configuration())->hasSyncInterval());
  EXPECT_EQ(envelope->getExtension(MacOSAgentConfiguration::configuration())->syncInterval(), 0);
  EXPECT_TRUE(envelope->getExtension(ScriptManagementConfiguration::configuration())
                  ->publicKeySigningCertificate()
                  .empty());
  EXPECT_TRUE(envelope->getExtension(AgentScriptConfiguration::configuration())->script().empty());
}

TEST(AgentConfigurations, ScriptKeysAreMaskedInTheRedactedEnvelope) {
  auto envelope =
      envelopeBuilder()
          .setExtension(
              AgentScriptConfiguration::configuration(),
              AgentScriptConfiguration::builder().addScript(scriptBuilder("u").build()).build())
          .build();
  const std::string head = "identifier: a\nuuid: b\nname: c\npriority: 1\n";
  const std::string script = "script {\n  id: 1\n  uuid: u\n  version: 2\n  scriptUrl: https://s\n";
  // The extension prints its script directly after the envelope's own fields, with no line for the
  // extension itself. Both forms share the head and the script's other fields, so the key line is
  // the one place where they may differ.
  EXPECT_EQ(envelope->description(), head + script + "  key: k2V5\n}\n");
  EXPECT_EQ(envelope->redactedDescription(), head + script + "  key: <redacted>\n}\n");
}

}  // namespace
