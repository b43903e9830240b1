/*
 * Checks which extension descriptors the registry of MacosRoot holds, and how the choice of
 * registry shapes a parsed check-in answer. The first two tests look at the registry itself, by
 * order and then by lookup. The last one encodes the answer from installAnswer() once and decodes
 * those bytes under five registries, so a difference between rows comes from the registry alone.
 * An extension the registry does not know lands in the unknown fields, from where it is written
 * back unchanged.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/command/CommandRoot.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/registration/RegistrationRoot.h"
#include "protocol/tests/MessageTestSupport.h"

namespace {

using ovtest::fromHex;

using Descriptors = std::vector<const ovpb::ExtensionDescriptor*>;

// Starts from an empty registry, so the result shows what this root's registerAllExtensions() adds
// by itself, without anything its extensionRegistry() may join in from other roots.
template <class Root>
Descriptors ownDescriptors() {
  ovpb::MutableExtensionRegistry registry;
  Root::registerAllExtensions(registry);
  return registry.descriptors();
}

TEST(MacosRootRegistry, HoldsConfigurationsThenCommandThenRegistrationDescriptors) {
  Descriptors expected;
  // The braced list keeps its three vectors alive until the loop ends, so binding each part by
  // reference is enough. Their order is the order the combined registry must have.
  for (const Descriptors& part :
       {ownDescriptors<ConfigurationsRoot>(), ownDescriptors<CommandRoot>(),
        ownDescriptors<RegistrationRoot>()}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  const auto& registry = MacosRoot::extensionRegistry();
  EXPECT_EQ(registry.size(), 96u);
  // The vectors hold pointers, so this compares the identity and the order of the descriptors: the
  // same 96 in another order would fail.
  EXPECT_EQ(registry.descriptors(), expected);

  // The check-in file declares no extension: registering it changes nothing.
  ovpb::MutableExtensionRegistry filled;
  RegistrationRoot::registerAllExtensions(filled);
  // The snapshot holds the registration descriptors alone. If the next call also added those of
  // the configurations or commands, the list would grow and the comparison below would fail.
  const Descriptors before = filled.descriptors();
  MacosRoot::registerAllExtensions(filled);
  EXPECT_EQ(filled.descriptors(), before);
}

TEST(MacosRootRegistry, LookupsCoverEveryExtensionOfTheSchemaButNoneOfTheCheckinFile) {
  const auto& registry = MacosRoot::extensionRegistry();
  // A lookup needs both the extended message class and the field number. Number 100 appears in
  // three rows with three different classes, and null means that the pair has no descriptor.
  struct Case {
    const char* name;
    const ovpb::MessageClass& extended;
    int32_t number;
    const ovpb::ExtensionDescriptor* expected;
  };
  const Case cases[] = {
      {"install request", CommandRequest::messageClassInfo(), 200, &InstallAppRequest::request()},
      {"agent configuration", Configuration::messageClassInfo(), 126,
       &MacOSAgentConfiguration::configuration()},
      {"terms response", RegistrationResponse::messageClassInfo(), 106, &TOSResponse::response()},
      {"check-in request", MacOSCheckinRequest::messageClassInfo(), 100, nullptr},
      {"retire response", MacOSRetireResponse::messageClassInfo(), 100, nullptr},
      {"script results", AgentScriptsExecutionResult::messageClassInfo(), 100, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry.find(c.extended, c.number), c.expected);
  }

  // A2 06 is the varint 802, which is 100 * 8 + 2: field 100, length-delimited. One byte of
  // content follows, 78. With no descriptor for 100 in the registry, the content must be kept as
  // an unknown field and not as an extension.
  const auto request = fromHex("A2 06 01 78");
  auto parsed = MacOSCheckinRequest::builder().mergeFromData(request, registry).buildPartial();
  EXPECT_EQ(parsed->unknownFields()->fields().at(100).lengthDelimited.size(), 1u);
  EXPECT_TRUE(parsed->extensions().empty());
}

// A check-in answer carrying an install command (extension 200) and an agent configuration
// (extension 126 of its configuration).
std::shared_ptr<const MacOSCheckinResponse> installAnswer() {
  // The answer is built from the inside out, because build() checks required fields: a nested
  // message has to be complete before its parent takes it.
  auto install = InstallAppRequest::builder()
                     .addInstallApps(InstallAppRequest_InstallApp::builder()
                                         .setIdentifier(App_AppIdentifier::builder()
                                                            .setAppType(2)
                                                            .setBundleId("com.example.app")
                                                            .build())
                                         .setAvailability(1)
                                         .setSignature("ab")
                                         .build())
                     .build();
  auto command = CommandRequest::builder()
                     .setCommand(Command::builder().setType(20).setCommandUuid("u1").build())
                     .setPriority(0)
                     .setExtension(InstallAppRequest::request(), install)
                     .build();
  auto agent = Configuration::builder()
                   .setIdentifier("i")
                   .setUuid("a")
                   .setName("agent")
                   .setPriority(0)
                   .setExtension(MacOSAgentConfiguration::configuration(),
                                 MacOSAgentConfiguration::builder().setSyncInterval(30).build())
                   .build();
  return MacOSCheckinResponse::builder()
      .setStatus(1)
      .setCheckinHash("h")
      .setMacOsagentConfiguration(agent)
      .setCommandRequest(command)
      .build();
}

TEST(CheckinAnswerRegistries, CommandPayloadIsTypedOnlyWithARegistryThatKnowsIt) {
  // Held by value, since the message that installAnswer() returns is released at the end of this
  // statement.
  const auto bytes = installAnswer()->data();
  struct Case {
    const char* name;
    const ovpb::ExtensionRegistry& registry;
    // The two flags are separate because a registry may know one payload and not the other: the
    // configurations one types only the agent configuration, the registration one only the install
    // command.
    bool installTyped;
    bool agentTyped;
  };
  const Case cases[] = {
      {"configurations", ConfigurationsRoot::extensionRegistry(), false, true},
      {"command", CommandRoot::extensionRegistry(), true, true},
      {"check-in", MacosRoot::extensionRegistry(), true, true},
      {"registration", RegistrationRoot::extensionRegistry(), true, false},
      {"none", ovpb::ExtensionRegistry::empty(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = MacOSCheckinResponse::parseFromData(bytes, c.registry);
    const auto& command = answer->commandRequest();
    EXPECT_EQ(command->hasExtension(InstallAppRequest::request()), c.installTyped);
    // The payload must be in exactly one place. When typed it leaves no entry 200 among the
    // unknown fields; otherwise there is one entry with its raw bytes.
    EXPECT_EQ(command->unknownFields()->fields().count(200), c.installTyped ? 0u : 1u);
    EXPECT_EQ(
        answer->macOsagentConfiguration()->hasExtension(MacOSAgentConfiguration::configuration()),
        c.agentTyped);
    // Holds for typed and unknown payloads alike, so an answer can be decoded with a smaller
    // registry and passed on without loss.
    EXPECT_EQ(answer->data(), bytes);
  }

  auto viaCommand = MacOSCheckinResponse::parseFromData(bytes, CommandRoot::extensionRegistry());
  auto viaCheckin = MacOSCheckinResponse::parseFromData(bytes, MacosRoot::extensionRegistry());
  // Both registries type both payloads, so the two messages must agree in content and in hash
  // although they were parsed through different registries.
  EXPECT_TRUE(viaCheckin->isEqual(*viaCommand));
  EXPECT_EQ(viaCheckin->hash(), viaCommand->hash());
  EXPECT_EQ(viaCommand->commandRequest()
                ->getExtension(InstallAppRequest::request())
                ->installAppsAtIndex(0)
                ->signature(),
            "ab");
}

}  // namespace
