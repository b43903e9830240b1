/*
 * Checks the configuration envelope, which has a few fields of its own and carries its payloads as
 * extensions numbered 100 to 141. A payload becomes a typed message only when the parse is given
 * the registry that lists its descriptor; otherwise its bytes stay among the unknown fields and
 * are written back as they came. Typed payloads take part in the required-field check, in printing
 * and in redaction as if they were part of the envelope. The last tests check the accepted enum
 * numbers and the contents of the registry that the earlier parses depend on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "protocol/configurations/tests/ConfigurationTestSupport.h"
#include "protocol/tests/WireCases.h"

namespace {

// With 5 minutes this encodes as 08 05, so in the envelope it appears as F2 07 02 08 05, where F2
// 07 is 126 * 8 + 2 = 1010.
std::shared_ptr<const MacOSAgentConfiguration> agentEvery(int32_t minutes) {
  return MacOSAgentConfiguration::builder().setSyncInterval(minutes).build();
}

TEST(ConfigurationEnvelope, EncodesFieldsThenExtensionsInAscendingNumber) {
  const std::vector<ovtest::GoldenCase> cases = {
      {"required fields only", [] { return envelopeBuilder().build(); }, kEnvelopeHead},
      {"type 15 with an empty client-services payload",
       [] {
         // A payload with nothing in it still counts as present and is written as its tag 82 07
         // followed by length 00.
         return envelopeBuilder()
             .setType(15)
             .setExtension(ClientServicesConfiguration::configuration(),
                           ClientServicesConfiguration::builder().build())
             .build();
       },
       kEnvelopeHead + " 28 0F 82 07 00"},
      {"payload 126 set before payload 112",
       [] {
         // The extensions are set in reverse, yet 112 is written before 126, so the output does
         // not depend on the order of the calls.
         return envelopeBuilder()
             .setExtension(MacOSAgentConfiguration::configuration(), agentEvery(5))
             .setExtension(ClientServicesConfiguration::configuration(),
                           ClientServicesConfiguration::builder().build())
             .build();
       },
       kEnvelopeHead + " 82 07 00 F2 07 02 08 05"},
      {"replaceIdentifier after type",
       [] { return envelopeBuilder().setReplaceIdentifier("r").setType(0).build(); },
       kEnvelopeHead + " 28 00 32 01 72"},
  };
  ovtest::runGoldenCases(cases, ConfigurationsRoot::extensionRegistry());
}

TEST(ConfigurationEnvelope, RequiresItsFourIdentifyingFields) {
  auto complete = envelopeBuilder().build();
  EXPECT_TRUE(complete->isInitialized());
  // The type is not required. It reads as 0 when unset, and 0 is also an accepted type, so
  // hasType() must be asked to tell the two apart.
  EXPECT_FALSE(complete->hasType());
  EXPECT_EQ(complete->type(), 0);

  // Each function removes one required field from an otherwise complete builder, so a failure can
  // be traced to that field.
  const std::pair<const char*, std::function<void(Configuration_Builder&)>> missing[] = {
      {"identifier", [](Configuration_Builder& b) { b.clearIdentifier(); }},
      {"uuid", [](Configuration_Builder& b) { b.clearUuid(); }},
      {"name", [](Configuration_Builder& b) { b.clearName(); }},
      {"priority", [](Configuration_Builder& b) { b.clearPriority(); }},
  };
  for (const auto& [field, clear] : missing) {
    SCOPED_TRACE(field);
    auto partial = envelopeBuilder();
    clear(partial);
    EXPECT_FALSE(partial.buildPartial()->isInitialized());
    // A second builder is used so that the build() check does not depend on one that has already
    // produced a message.
    auto full = envelopeBuilder();
    clear(full);
    EXPECT_EQ(failureKind([&] { full.build(); }), "UninitializedMessage");
  }
}

TEST(ConfigurationEnvelope, TypeOutsideItsRangeIsKeptAsUnknownFieldFive) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"28 2E", 46},
      {"28 FF FF FF FF FF FF FF FF FF 01", UINT64_MAX},
  };
  for (const auto& [typeHex, stored] : cases) {
    SCOPED_TRACE(typeHex);
    auto envelope = Configuration::parseFromData(
        fromHex(kEnvelopeHead + " " + typeHex + " 82 07 00"), configurationsRegistry());
    // Because the type is optional, a rejected one does not fail the parse, unlike a rejected
    // vendor or service type, which are required.
    EXPECT_FALSE(envelope->hasType());
    EXPECT_EQ(envelope->type(), 0);
    EXPECT_TRUE(envelope->hasExtension(ClientServicesConfiguration::configuration()));
    EXPECT_EQ(envelope->unknownFields()->fields().at(5).varints, std::vector<uint64_t>{stored});
    // The type came before the payload but is written after it, since unknown fields follow the
    // extensions.
    EXPECT_EQ(toHex(envelope->data()), kEnvelopeHead + " 82 07 00 " + typeHex);
  }
}

TEST(ConfigurationEnvelope, PayloadsParseTypedOnlyWithTheConfigurationsRegistry) {
  struct Case {
    const char* name;
    std::string payloadHex;
    int32_t number;
    // Expected outcome with the registry: typed, failed, or, when both flags are false, left among
    // the unknown fields.
    bool typedWithRegistry;
    bool failsWithRegistry;
  };
  // F0 07 is field 126 with wire type 0. The registry knows the number, but the descriptor expects
  // a message, so the field stays unknown. F2 08 is 1138 = 142 * 8 + 2, one past the last
  // registered number. CA 06 02 0A 00 holds one entry of length zero, which lacks its certificate.
  const Case cases[] = {
      {"agent configuration 126", "F2 07 02 08 05", 126, true, false},
      {"agent configuration without syncInterval", "F2 07 00", 126, false, true},
      {"client configuration without checkinApiVersion", "A2 06 00", 100, false, true},
      {"certificate entry without certificate", "CA 06 02 0A 00", 105, false, true},
      {"agent configuration as a varint", "F0 07 01", 126, false, false},
      {"number beyond the schema's payloads", "F2 08 00", 142, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = fromHex(kEnvelopeHead + " " + c.payloadHex);

    // Without a registry even the incomplete payloads parse, because nothing looks inside them.
    auto untyped = Configuration::parseFromData(input);
    EXPECT_EQ(untyped->unknownFields()->fields().count(c.number), 1u);
    EXPECT_TRUE(untyped->extensions().empty());
    EXPECT_EQ(untyped->data(), input);

    if (c.failsWithRegistry) {
      EXPECT_EQ(failureKind([&] { Configuration::parseFromData(input, configurationsRegistry()); }),
                "UninitializedMessage");
      // The parse threw, so there is no message left to inspect.
      continue;
    }
    auto withRegistry = Configuration::parseFromData(input, configurationsRegistry());
    // The payload must end up in exactly one place, either as an extension or as an unknown field,
    // never in both.
    EXPECT_EQ(withRegistry->extensions().count(c.number), c.typedWithRegistry ? 1u : 0u);
    EXPECT_EQ(withRegistry->unknownFields()->fields().count(c.number),
              c.typedWithRegistry ? 0u : 1u);
    EXPECT_EQ(withRegistry->data(), input);
  }

  auto typed = Configuration::parseFromData(fromHex(kEnvelopeHead + " F2 07 02 08 05"),
                                            configurationsRegistry());
  EXPECT_EQ(typed->getExtension(MacOSAgentConfiguration::configuration())->syncInterval(), 5);
  auto untyped = Configuration::parseFromData(fromHex(kEnvelopeHead + " F2 07 02 08 05"));
  EXPECT_FALSE(untyped->hasExtension(MacOSAgentConfiguration::configuration()));
  // The bytes for 126 are there but only as an unknown field, so the getter falls back to the
  // shared default instance instead of decoding them on demand.
  EXPECT_EQ(untyped->getExtension(MacOSAgentConfiguration::configuration()),
            MacOSAgentConfiguration::defaultInstance());
}

TEST(ConfigurationEnvelope, SecondOccurrenceOfAPayloadReplacesTheFirst) {
  // The first privacy payload sets fields 1 and 2, the second only field 3: nothing of the
  // first survives.
  auto envelope = Configuration::parseFromData(
      fromHex(kEnvelopeHead + " B2 08 04 08 00 10 01 B2 08 02 18 01"), configurationsRegistry());
  auto privacy = envelope->getExtension(OVClientPrivacyConfiguration::configuration());
  // One of the first payload's fields was sent as 0, so its value would not reveal that it had
  // survived; the presence flags do.
  EXPECT_FALSE(privacy->hasEnableMixPanel());
  EXPECT_FALSE(privacy->hasPrivacyStatementEnabled());
  EXPECT_TRUE(privacy->slcEnabled());
  // B2 08 is 134 * 8 + 2 = 1074. Just the second payload is written, so the first one's four bytes
  // are gone for good.
  EXPECT_EQ(toHex(envelope->data()), kEnvelopeHead + " B2 08 02 18 01");

  auto agent = Configuration::parseFromData(
      fromHex(kEnvelopeHead + " F2 07 02 08 05 F2 07 02 08 07"), configurationsRegistry());
  EXPECT_EQ(agent->getExtension(MacOSAgentConfiguration::configuration())->syncInterval(), 7);
}

TEST(ConfigurationEnvelope, AbsentPayloadReadsAsItsDefaultInstance) {
  // Another payload is present, so the lookup of the absent one runs against an envelope that does
  // hold extensions.
  auto envelope = envelopeBuilder()
                      .setExtension(ClientServicesConfiguration::configuration(),
                                    ClientServicesConfiguration::builder().build())
                      .build();
  EXPECT_FALSE(envelope->hasExtension(CertificateConfiguration::configuration()));
  // This compares pointers, so the absent payload must be the shared default instance and not
  // merely an equal message.
  EXPECT_EQ(envelope->getExtension(CertificateConfiguration::configuration()),
            CertificateConfiguration::defaultInstance());
  // The result can be read straight away without a null check.
  EXPECT_TRUE(
      envelope->getExtension(CertificateConfiguration::configuration())->certificates().empty());
}

TEST(ConfigurationEnvelope, IncompletePayloadMakesTheEnvelopeIncomplete) {
  auto incompleteAgent = MacOSAgentConfiguration::builder().buildPartial();
  auto partial = envelopeBuilder();
  // Setting an incomplete payload is accepted; the gap is noticed when the envelope is checked or
  // built.
  partial.setExtension(MacOSAgentConfiguration::configuration(), incompleteAgent);
  EXPECT_FALSE(partial.buildPartial()->isInitialized());
  auto full = envelopeBuilder();
  full.setExtension(MacOSAgentConfiguration::configuration(), incompleteAgent);
  EXPECT_EQ(failureKind([&] { full.build(); }), "UninitializedMessage");
}

TEST(ConfigurationEnvelope, PrintsPayloadFieldsAtTheEnvelopesIndent) {
  auto service = ClientServicesConfiguration_ClientServiceInformation::builder()
                     .setType(6)
                     .setUrl("https://store")
                     .build();
  auto envelope =
      envelopeBuilder()
          .setType(15)
          .setExtension(ClientServicesConfiguration::configuration(),
                        ClientServicesConfiguration::builder().addClientServices(service).build())
          .setExtension(MobileThreatDefenseConfiguration::configuration(),
                        MobileThreatDefenseConfiguration::builder()
                            .setVendor(1)
                            .setActivationToken("token")
                            .build())
          .build();
  // The unset replaceIdentifier prints no line at all.
  const std::string head = "identifier: a\nuuid: b\nname: c\npriority: 1\ntype: 15\n";
  // The braces and the two-space indent belong to the repeated service inside the payload. The
  // payload itself adds neither a name nor a level, so clientServices lines up with the envelope's
  // own fields.
  const std::string services = "clientServices {\n  type: 6\n  url: https://store\n}\n";
  // Payload 112 prints before 129, in the same ascending order as on the wire.
  EXPECT_EQ(envelope->description(), head + services + "vendor: 1\nactivationToken: token\n");
  // Redaction reaches into the payload: the activation token is masked, while the service URL and
  // the vendor stay readable.
  EXPECT_EQ(envelope->redactedDescription(),
            head + services + "vendor: 1\nactivationToken: <redacted>\n");
}

TEST(ConfigurationEnumChecks, AcceptExactlyTheirValues) {
  struct Case {
    const char* name;
    bool (*check)(int32_t);
    std::vector<int32_t> valid;
    std::vector<int32_t> invalid;
  };
  // The samples sit at the edges of each set and just outside them. Sets that start at 1, such as
  // the local actions from 1 to 11, must reject 0, whereas for the configuration type 0 is
  // accepted and 46 is the first number refused at the top.
  const Case cases[] = {
      {"ConfigurationType", ConfigurationTypeIsValidValue, {0, 15, 45}, {-1, 46}},
      {"ClientPreference", ClientPreferenceIsValidValue, {1, 2}, {0, 3, -1}},
      {"LocalComplianceAction", LocalComplianceActionIsValidValue, {1, 11}, {0, 12, -1}},
      {"ComplianceVendor", ComplianceVendorIsValidValue, {0, 1}, {-1, 2}},
      {"ConfigurationStatus", ConfigurationStatusIsValidValue, {1, 7}, {0, 8, -1}},
      {"ClientServiceType", ClientServiceTypeIsValidValue, {0, 6}, {-1, 7}},
      {"ClientServiceUrlType", ClientServiceUrlTypeIsValidValue, {0, 2}, {-1, 3}},
      {"ThreatDefenseVendor", ThreatDefenseVendorIsValidValue, {1}, {0, 2, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t value : c.valid) EXPECT_TRUE(c.check(value)) << value;
    for (int32_t value : c.invalid) EXPECT_FALSE(c.check(value)) << value;
  }
}

TEST(ConfigurationsRegistry, HoldsEachPayloadsDescriptor) {
  struct Payload {
    // Held by reference because the checks below compare addresses; a copied descriptor would
    // never match the one in the registry.
    const ovpb::ExtensionDescriptor& descriptor;
    int32_t number;
    const ovpb::MessageClass& payloadClass;
    std::shared_ptr<const ovpb::Message> defaultValue;
  };
  // Lists 14 of the 42 registered numbers together with the class and default instance expected
  // for each.
  const Payload payloads[] = {
      {ClientConfiguration::configuration(), 100, ClientConfiguration::messageClassInfo(),
       ClientConfiguration::defaultInstance()},
      {CertificateConfiguration::configuration(), 105, CertificateConfiguration::messageClassInfo(),
       CertificateConfiguration::defaultInstance()},
      {ClientServicesConfiguration::configuration(), 112,
       ClientServicesConfiguration::messageClassInfo(),
       ClientServicesConfiguration::defaultInstance()},
      {MacOSAgentConfiguration::configuration(), 126, MacOSAgentConfiguration::messageClassInfo(),
       MacOSAgentConfiguration::defaultInstance()},
      {ScriptManagementConfiguration::configuration(), 127,
       ScriptManagementConfiguration::messageClassInfo(),
       ScriptManagementConfiguration::defaultInstance()},
      {AgentScriptConfiguration::configuration(), 128, AgentScriptConfiguration::messageClassInfo(),
       AgentScriptConfiguration::defaultInstance()},
      {MobileThreatDefenseConfiguration::configuration(), 129,
       MobileThreatDefenseConfiguration::messageClassInfo(),
       MobileThreatDefenseConfiguration::defaultInstance()},
      {MobileThreatDefenseLocalComplianceConfiguration::configuration(), 130,
       MobileThreatDefenseLocalComplianceConfiguration::messageClassInfo(),
       MobileThreatDefenseLocalComplianceConfiguration::defaultInstance()},
      {LogEncryptionConfiguration::configuration(), 131,
       LogEncryptionConfiguration::messageClassInfo(),
       LogEncryptionConfiguration::defaultInstance()},
      {OVClientPrivacyConfiguration::configuration(), 134,
       OVClientPrivacyConfiguration::messageClassInfo(),
       OVClientPrivacyConfiguration::defaultInstance()},
      {AzureWorkplaceJoinRequestConfiguration::configuration(), 137,
       AzureWorkplaceJoinRequestConfiguration::messageClassInfo(),
       AzureWorkplaceJoinRequestConfiguration::defaultInstance()},
      {AntiPhishingConfiguration::configuration(), 139,
       AntiPhishingConfiguration::messageClassInfo(), AntiPhishingConfiguration::defaultInstance()},
      {SitesConfiguration::configuration(), 140, SitesConfiguration::messageClassInfo(),
       SitesConfiguration::defaultInstance()},
      {ZeroPasswordConfiguration::configuration(), 141,
       ZeroPasswordConfiguration::messageClassInfo(), ZeroPasswordConfiguration::defaultInstance()},
  };
  const auto& registry = configurationsRegistry();
  for (const Payload& p : payloads) {
    SCOPED_TRACE(p.payloadClass.className);
    EXPECT_EQ(p.descriptor.fieldNumber(), p.number);
    EXPECT_EQ(&p.descriptor.extendedClass(), &Configuration::messageClassInfo());
    EXPECT_EQ(p.descriptor.messageClass(), &p.payloadClass);
    // Compares pointers, so the descriptor must hand out the same default instance as the payload
    // class.
    EXPECT_EQ(p.descriptor.defaultValue(), p.defaultValue);
    EXPECT_EQ(p.descriptor.type(), ovpb::ExtensionDescriptor::kTypeMessage);
    EXPECT_FALSE(p.descriptor.isRepeated());
    EXPECT_FALSE(p.descriptor.isPacked());
    EXPECT_FALSE(p.descriptor.isMessageSetWireFormat());
    EXPECT_EQ(registry.find(Configuration::messageClassInfo(), p.number), &p.descriptor);
    // A lookup needs both the extended class and the number. The payload's own class is not what
    // it extends, so the same number finds nothing there.
    EXPECT_EQ(registry.find(p.payloadClass, p.number), nullptr);
  }
  // 142 and 99 are the numbers directly outside the registered range.
  EXPECT_EQ(registry.find(Configuration::messageClassInfo(), 142), nullptr);
  EXPECT_EQ(registry.find(Configuration::messageClassInfo(), 99), nullptr);
}

TEST(ConfigurationsRegistry, HoldsTheFortyTwoEnvelopeExtensionsInFieldNumberOrder) {
  // The root's own registration and the registry agree: the imported roots add nothing, and
  // both list fields 100 to 141 in ascending order although the schema files declare them
  // interleaved.
  ovpb::MutableExtensionRegistry own;
  ConfigurationsRoot::registerAllExtensions(own);
  // The cast gives both list elements the same pointer type, which a braced list in a range-based
  // for needs in order to deduce its element type.
  for (const ovpb::ExtensionRegistry* registry :
       {&configurationsRegistry(), static_cast<const ovpb::ExtensionRegistry*>(&own)}) {
    std::vector<int32_t> numbers;
    for (const ovpb::ExtensionDescriptor* descriptor : registry->descriptors()) {
      EXPECT_EQ(&descriptor->extendedClass(), &Configuration::messageClassInfo());
      numbers.push_back(descriptor->fieldNumber());
    }
    // Filled with 100 to 141. Comparing whole vectors catches a gap, a duplicate or a wrong order
    // as well as a wrong count.
    std::vector<int32_t> expected(42);
    std::iota(expected.begin(), expected.end(), 100);
    EXPECT_EQ(numbers, expected);
  }
}

}  // namespace
