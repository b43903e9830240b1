/*
 * Tests the four network payloads (exchange, email, wifi and vpn) as extensions of the
 * Configuration envelope. payloadCases() describes them in one table, and the tests loop over it
 * to check descriptors, encoding, parsing and printing. Parsing with the ConfigurationsRoot
 * registry turns a payload into a typed message, and parsing without it leaves the raw bytes among
 * the unknown fields; several tests compare the two. The table's order matters, because the tests
 * count extension numbers upwards from 101 along it.
 */
#include <gtest/gtest.h>
#include <functional>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/NetworkWire.h"
#include "protocol/runtime/Printing.h"

using namespace network_test;

namespace {

// identifier "a", uuid "b", name "c", priority 1.
const ovpb::Bytes kEnvelope =
    bytes({0x0A, 0x01, 'a', 0x12, 0x01, 'b', 0x1A, 0x01, 'c', 0x20, 0x01});

// Has to produce exactly the bytes of kEnvelope, which the tests put in front of the extension
// fields they expect.
Configuration_Builder envelope() {
  Configuration_Builder builder;
  builder.setIdentifier("a").setUuid("b").setName("c").setPriority(1);
  return builder;
}

// An extension field of the envelope: two-byte tag, payload below 128 bytes.
ovpb::Bytes extensionField(int number, const ovpb::Bytes& payload) {
  // Wire type 2 marks a length-delimited field. For number 101 the tag is 810, which splits into
  // the varint bytes AA 06. The two-byte form holds for numbers 16 to 2047.
  const int tag = number << 3 | 2;
  // The length is written as a single byte. A payload of 128 bytes or more would need a longer
  // varint, so keep the sample payloads short or extend this helper.
  return joined(
      {bytes({(tag & 0x7F) | 0x80, tag >> 7, static_cast<int>(payload.size())}), payload});
}

// A new but equal message is made on each call, so results are compared with isEqual() and not by
// pointer. The password is one of the strings the redaction test looks for.
std::shared_ptr<const ExchangeConfiguration> exchange() {
  return ExchangeConfiguration::builder()
      .setHost("mail.example.org")
      .setUseSsl(true)
      .setPassword("exchange-secret")
      .setPreventMove(false)
      .setPreventAppSheet(false)
      .setSmimeEnabled(false)
      .setSyncCalendar(true)
      .setSyncContacts(true)
      .setSyncEmail(true)
      .setSyncTasks(false)
      .addClientPreferences(2)
      .build();
}

// Serves as both the incoming and the outgoing server, and its bytes also go into the incomplete
// email payload. It has no password, which is why the redaction test lists no email secret.
std::shared_ptr<const EmailConfiguration_MailServer> mailServer() {
  return EmailConfiguration_MailServer::builder()
      .setHost("mail.example.org")
      .setPort(993)
      .setUseSsl(true)
      .setAuthenticationType(2)
      .build();
}

std::shared_ptr<const EmailConfiguration> email() {
  return EmailConfiguration::builder()
      .setAccountType(1)
      .setIncomingMailServer(mailServer())
      .setOutgoingMailServer(mailServer())
      .setOutgoingPasswordSameAsIncoming(true)
      .setPreventMove(false)
      .setPreventAppSheet(false)
      .setSmimeEnabled(false)
      .build();
}

// Carries a nested proxy, so the round trip also covers a message inside the payload.
std::shared_ptr<const WifiConfiguration> wifi() {
  return WifiConfiguration::builder()
      .setWifiType(3)
      .setSsid("office")
      .setHidden(false)
      .setAutoJoin(true)
      .setPassword("wifi-secret")
      .setProxy(ProxyServer::builder().setProxyType(1).setHost("proxy").build())
      .build();
}

// The shared secret is a bytes field, not a string, so it prints in the form printBytes() gives
// it. The redaction test has to search for that form.
std::shared_ptr<const VpnConfiguration> vpn() {
  return VpnConfiguration::builder()
      .setVpnType(2)
      .setEnableVpn(true)
      .setVpnL2Tp(
          VpnConfiguration_L2TPDetail::builder()
              .setPppCommon(VpnConfiguration_PPPCommon::builder().setVpnAuthMethod(1).build())
              .setSharedSecret(text("vpn-secret"))
              .build())
      .build();
}

// One case per payload class: its descriptor, a complete payload, and the payload's bytes
// when a required field is missing.
struct PayloadCase {
  const char* name;
  // Held by reference, because the tests compare addresses. The descriptor and the class info must
  // outlive the table.
  const ovpb::ExtensionDescriptor& descriptor;
  const ovpb::MessageClass& payloadClass;
  std::shared_ptr<const ovpb::Message> payload;
  ovpb::Bytes incompletePayload;
  // This closure and the next name the concrete payload type, which lets the loops work through
  // the Message base class alone.
  std::function<Configuration_Builder&(Configuration_Builder&)> attach;
  std::function<bool(const Configuration&)> readBackEquals;
};

// Keep the cases in ascending order of extension number, 101 to 104. One test counts the numbers
// along the table, and another joins the payloads in this order to form the expected bytes.
std::vector<PayloadCase> payloadCases() {
  return {
      {"exchange", ExchangeConfiguration::configuration(),
       ExchangeConfiguration::messageClassInfo(), exchange(),
       // Everything but syncTasks.
       bytes({0x0A, 0x00, 0x10, 0x00, 0x40, 0x00, 0x48, 0x00, 0x50, 0x00, 0x58, 0x00, 0x60, 0x00,
              0x68, 0x00}),
       [](Configuration_Builder& b) -> Configuration_Builder& {
         return b.setExtension(ExchangeConfiguration::configuration(), exchange());
       },
       [](const Configuration& c) {
         return c.getExtension(ExchangeConfiguration::configuration())->isEqual(*exchange());
       }},
      {"email", EmailConfiguration::configuration(), EmailConfiguration::messageClassInfo(),
       email(),
       // accountType only as the invalid 0: the required field stays absent.
       joined({embedded(5, mailServer()->data()), embedded(7, mailServer()->data()),
               bytes({0x40, 0x00, 0x48, 0x00, 0x50, 0x00, 0x58, 0x00, 0x18, 0x00})}),
       [](Configuration_Builder& b) -> Configuration_Builder& {
         return b.setExtension(EmailConfiguration::configuration(), email());
       },
       [](const Configuration& c) {
         return c.getExtension(EmailConfiguration::configuration())->isEqual(*email());
       }},
      {"wifi", WifiConfiguration::configuration(), WifiConfiguration::messageClassInfo(), wifi(),
       // A proxy without proxyType.
       joined({bytes({0x08, 0x01, 0x12, 0x00, 0x18, 0x00, 0x20, 0x00}),
               embedded(5, embedded(2, text("p")))}),
       [](Configuration_Builder& b) -> Configuration_Builder& {
         return b.setExtension(WifiConfiguration::configuration(), wifi());
       },
       [](const Configuration& c) {
         return c.getExtension(WifiConfiguration::configuration())->isEqual(*wifi());
       }},
      {"vpn", VpnConfiguration::configuration(), VpnConfiguration::messageClassInfo(), vpn(),
       // L2TP settings whose auth method 9 is rejected.
       joined({bytes({0x08, 0x01, 0x10, 0x01}), embedded(4, embedded(1, bytes({0x08, 0x09})))}),
       [](Configuration_Builder& b) -> Configuration_Builder& {
         return b.setExtension(VpnConfiguration::configuration(), vpn());
       },
       [](const Configuration& c) {
         return c.getExtension(VpnConfiguration::configuration())->isEqual(*vpn());
       }},
  };
}

TEST(NetworkExtensionsTest, DescriptorsAreSingleMessageExtensionsInTheRegistry) {
  const auto& registry = ConfigurationsRoot::extensionRegistry();
  int32_t number = 101;
  for (const auto& c : payloadCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.descriptor.fieldNumber(), number);
    // Comparing addresses shows that the descriptor refers to the one class info object of the
    // envelope, not to a lookalike.
    EXPECT_EQ(&c.descriptor.extendedClass(), &Configuration::messageClassInfo());
    EXPECT_EQ(c.descriptor.messageClass(), &c.payloadClass);
    EXPECT_EQ(c.descriptor.type(), ovpb::ExtensionDescriptor::kTypeMessage);
    EXPECT_FALSE(c.descriptor.isRepeated());
    EXPECT_FALSE(c.descriptor.isPacked());
    EXPECT_FALSE(c.descriptor.isMessageSetWireFormat());
    EXPECT_EQ(c.descriptor.defaultValue(), c.payloadClass.defaultInstance());
    EXPECT_EQ(registry.find(Configuration::messageClassInfo(), number), &c.descriptor);
    // The registry looks up by extended class and number together: the same number under the
    // payload's own class finds nothing.
    EXPECT_EQ(registry.find(c.payloadClass, number), nullptr);
    ++number;
  }
}

TEST(NetworkExtensionsTest, EnvelopeCarryingEachPayloadParsesItAsATypedMessage) {
  for (const auto& c : payloadCases()) {
    SCOPED_TRACE(c.name);
    auto builder = envelope();
    auto sent = c.attach(builder).build();
    // The expected bytes are assembled by hand from the envelope and the payload's own encoding,
    // so the parser is not tested merely against the writer's output.
    const auto wire =
        joined({kEnvelope, extensionField(c.descriptor.fieldNumber(), c.payload->data())});
    EXPECT_EQ(sent->data(), wire);

    auto typed = Configuration::parseFromData(wire, ConfigurationsRoot::extensionRegistry());
    EXPECT_TRUE(typed->hasExtension(c.descriptor));
    EXPECT_TRUE(c.readBackEquals(*typed));
    // A payload that was parsed as typed must not also remain as raw bytes, or it would be written
    // twice.
    EXPECT_TRUE(typed->unknownFields()->isEmpty());
    EXPECT_TRUE(typed->isEqual(*sent));
    // Messages that compare equal must hash alike, even though one was built and the other parsed.
    EXPECT_EQ(typed->hash(), sent->hash());

    // Without the registry the payload rides along unread and is written back unchanged.
    auto untyped = Configuration::parseFromData(wire);
    EXPECT_FALSE(untyped->hasExtension(c.descriptor));
    // Asking for an extension that was not recognised yields the default instance of its class, so
    // hasExtension() is the way to tell the difference.
    EXPECT_EQ(untyped->getExtensionValue(c.descriptor), c.payloadClass.defaultInstance());
    EXPECT_EQ(untyped->unknownFields()->fields().at(c.descriptor.fieldNumber()).lengthDelimited,
              (std::vector<ovpb::Bytes>{c.payload->data()}));
    EXPECT_EQ(untyped->data(), wire);
  }
}

// A missing field deep in a payload is enough to fail the envelope. In the vpn case the rejected
// auth method 9 sits two messages below the payload: VpnConfiguration, then the L2TP settings,
// then the PPP settings.
TEST(NetworkExtensionsTest, IncompletePayloadFailsTheWholeEnvelopeOnlyWhenTyped) {
  for (const auto& c : payloadCases()) {
    SCOPED_TRACE(c.name);
    const auto wire =
        joined({kEnvelope, extensionField(c.descriptor.fieldNumber(), c.incompletePayload)});
    EXPECT_EQ(failureKind([&] {
                Configuration::parseFromData(wire, ConfigurationsRoot::extensionRegistry());
              }),
              kUninitialized);
    // Without the registry the payload is just bytes and its required fields cannot be checked, so
    // the parse succeeds and failureKind() gives "none".
    EXPECT_EQ(failureKind([&] { Configuration::parseFromData(wire); }), "none");
  }
}

TEST(NetworkExtensionsTest, AllFourPayloadsTravelTogetherInAscendingOrder) {
  auto builder = envelope();
  auto cases = payloadCases();
  // Attaching from 104 down to 101 shows that the output order comes from the field numbers and
  // not from the order of the calls.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) it->attach(builder);
  auto sent = builder.build();
  ovpb::Bytes expected = kEnvelope;
  for (const auto& c : cases) {
    const auto field = extensionField(c.descriptor.fieldNumber(), c.payload->data());
    expected.insert(expected.end(), field.begin(), field.end());
  }
  EXPECT_EQ(sent->data(), expected);
  auto parsed = Configuration::parseFromData(expected, ConfigurationsRoot::extensionRegistry());
  for (const auto& c : cases) EXPECT_TRUE(c.readBackEquals(*parsed)) << c.name;
}

TEST(NetworkExtensionsTest, EnvelopePrintsThePayloadInlineAndRedactsItsSecrets) {
  auto builder = envelope();
  auto cases = payloadCases();
  for (const auto& c : cases) c.attach(builder);
  auto message = builder.build();
  const std::string plain = message->description();
  const std::string redacted = message->redactedDescription();
  for (const char* secret : {"exchange-secret", "wifi-secret"}) {
    // Finding the secret in the plain form first gives the redacted check its meaning: a password
    // that was never printed would be missing from both.
    EXPECT_NE(plain.find(std::string("password: ") + secret + "\n"), std::string::npos) << secret;
    EXPECT_EQ(redacted.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(redacted.find(ovpb::printBytes(text("vpn-secret"))), std::string::npos);
  EXPECT_NE(plain.find(ovpb::printBytes(text("vpn-secret"))), std::string::npos);
  // Payload fields sit at the envelope's indent, without a name line of their own.
  EXPECT_EQ(
      plain.rfind("identifier: a\nuuid: b\nname: c\npriority: 1\nhost: mail.example.org\n", 0), 0u);
}

}  // namespace
