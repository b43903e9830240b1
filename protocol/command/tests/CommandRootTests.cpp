/*
 * Checks which messages and extensions the command root knows and how extension payloads travel
 * inside command envelopes. One table of expected extensions drives most tests: it is compared
 * with the registry entry by entry, and its payloads are spliced as raw bytes into minimal
 * envelopes. Each envelope is parsed with the shared registry, giving a typed payload, and without
 * it, giving an unknown record; both must write back the same bytes. The last test follows one
 * realistic install request from builder to bytes, back to objects and on to the printed form.
 * Order matters throughout, so a new extension belongs in the table at the position where the root
 * registers it.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "protocol/command/tests/CommandTestSupport.h"
#include "protocol/configurations/ConfigurationsRoot.h"

namespace {

using namespace commandtest;

// One expected extension, seen from two sides: what the descriptor must report, and what its
// record must look like on the wire.
struct OwnExtension {
  // A reference and not a copy, because the tests compare addresses: the registry has to hold this
  // very descriptor object.
  const ovpb::ExtensionDescriptor& descriptor;
  const ovpb::MessageClass& extended;
  // Unique only together with the extended class. Number 100, for instance, is used once for
  // requests and once for results.
  int32_t number;
  // Compared as text with the class name reported by the descriptor, and used as the label in
  // failure messages.
  const char* payloadClass;
  // The record's key in the envelope, and a complete payload to carry.
  const char* key;
  // Must be complete, or the strict parse of the envelope would throw, and shorter than 128 bytes
  // so that its length fits the single byte withLengthPrefix() writes.
  MessagePtr payload;
};

// The root's extensions in the order it registers them: 10001 stands between 408 and 409.
std::vector<OwnExtension> ownExtensions() {
  const auto& request = CommandRequest::messageClassInfo();
  const auto& result = CommandResult::messageClassInfo();
  // Empty bytes for fields whose content does not matter here; setting them is enough to make them
  // present.
  const ovpb::Bytes none;
  // The key is the number times 8 plus 2, written as a varint. For 100 that is 802, or 6 * 128 +
  // 34, giving A2 06. For 10001 it is 80010, which needs three groups of seven bits: 10, 113 and
  // 4, giving 8A F1 04. Spelling the keys out keeps the expectation independent of the encoder
  // being tested. Payloads with required fields set just those they need, as build() would throw
  // otherwise.
  return {
      {MdmEnrollment::mdmEnrollment(), request, 100, "MdmEnrollment", "A2 06",
       MdmEnrollment::builder().setMdmEnrollmentUrl("https://m").build()},
      {ConfigurationRequest::request(), request, 103, "ConfigurationRequest", "BA 06",
       ConfigurationRequest::builder().build()},
      {PolicyViolationInformation::request(), request, 104, "PolicyViolationInformation", "C2 06",
       PolicyViolationInformation::builder()
           .addViolations(PolicyViolationInformation_Violation::builder().setType(3).build())
           .build()},
      {InstallAppRequest::request(), request, 200, "InstallAppRequest", "C2 0C",
       InstallAppRequest::builder().build()},
      {UninstallAppRequest::request(), request, 201, "UninstallAppRequest", "CA 0C",
       UninstallAppRequest::builder().addAppIdentifiers(appIdentifier(2, "com.a")).build()},
      {AppStatusRequest::request(), request, 202, "AppStatusRequest", "D2 0C",
       AppStatusRequest::builder().build()},
      {QuarantineRequest::request(), request, 203, "QuarantineRequest", "DA 0C",
       QuarantineRequest::builder().build()},
      {UnquarantineRequest::request(), request, 204, "UnquarantineRequest", "E2 0C",
       UnquarantineRequest::builder().build()},
      {ContainerLockRequest::request(), request, 205, "ContainerLockRequest", "EA 0C",
       ContainerLockRequest::builder().build()},
      {ContainerWipeRequest::request(), request, 206, "ContainerWipeRequest", "F2 0C",
       ContainerWipeRequest::builder().build()},
      {ContainerUnlockRequest::request(), request, 207, "ContainerUnlockRequest", "FA 0C",
       ContainerUnlockRequest::builder().setUnlockKey("k").build()},
      {InternalServerRequest::request(), request, 301, "InternalServerRequest", "EA 12",
       InternalServerRequest::builder().setAction("a").build()},
      {LocateCommandRequest::request(), request, 400, "LocateCommandRequest", "82 19",
       LocateCommandRequest::builder()
           .setMaxLocationAgeMsec(1)
           .setTimeoutMsec(2)
           .setAccuracy(1)
           .build()},
      {LinkfoldConfigurationRequest::request(), request, 401, "LinkfoldConfigurationRequest",
       "8A 19", LinkfoldConfigurationRequest::builder().build()},
      {InstallAndroidAppConfigurationRequest::request(), request, 402,
       "InstallAndroidAppConfigurationRequest", "92 19",
       InstallAndroidAppConfigurationRequest::builder()
           .setAppSettings(none)
           .setAppConfigUuid("u")
           .setPackageName("p")
           .build()},
      {UninstallAndroidAppConfigurationRequest::request(), request, 403,
       "UninstallAndroidAppConfigurationRequest", "9A 19",
       UninstallAndroidAppConfigurationRequest::builder().addPackageName("p").build()},
      {TeamViewerSessionRequest::request(), request, 404, "TeamViewerSessionRequest", "A2 19",
       TeamViewerSessionRequest::builder().setSessionId("s").setTenantGuid("t").build()},
      {SyncLinkfoldAppsConfigurationRequest::request(), request, 405,
       "SyncLinkfoldAppsConfigurationRequest", "AA 19",
       SyncLinkfoldAppsConfigurationRequest::builder().setAppConfigurations(none).build()},
      {SelfServicePortalConfigurationRequest::request(), request, 406,
       "SelfServicePortalConfigurationRequest", "B2 19",
       SelfServicePortalConfigurationRequest::builder()
           .setConfiguration(SelfServicePortalConfiguration::builder()
                                 .setSelfServicePortalUrl("x")
                                 .setAuthTypeSupported(2)
                                 .build())
           .build()},
      {UsageAnalyticsConfigurationRequest::request(), request, 407,
       "UsageAnalyticsConfigurationRequest", "BA 19",
       UsageAnalyticsConfigurationRequest::builder().setSendUsageAnalytics(false).build()},
      {SafetyNetAttestationCommandRequest::request(), request, 408,
       "SafetyNetAttestationCommandRequest", "C2 19",
       SafetyNetAttestationCommandRequest::builder().setNonce({1, 2}).setApiKey("k").build()},
      {ErrorNotification::error(), request, 10001, "ErrorNotification", "8A F1 04",
       ErrorNotification::builder().build()},
      {MamProfileInstallationRequest::request(), request, 409, "MamProfileInstallationRequest",
       "CA 19",
       MamProfileInstallationRequest::builder().setMamProfileInstallationUrl("https://m").build()},
      {UploadLogsRequest::uploadLogsRequest(), request, 410, "UploadLogsRequest", "D2 19",
       UploadLogsRequest::builder().setUrl("https://u").build()},
      {DeviceDetailsResult::result(), result, 100, "DeviceDetailsResult", "A2 06",
       DeviceDetailsResult::builder()
           .setDeviceInformation(DeviceInformation::builder().setPlatformVersion("10.15").build())
           .setNetworkInformation(NetworkInformation::builder().build())
           .build()},
      {ApplicationInventoryResult::result(), result, 101, "ApplicationInventoryResult", "AA 06",
       ApplicationInventoryResult::builder().build()},
      {ConfigurationResult::result(), result, 102, "ConfigurationResult", "B2 06",
       ConfigurationResult::builder()
           .setConfigurationInformation(ConfigurationStatusInformation::builder().build())
           .build()},
      {SecurityStatusResult::result(), result, 103, "SecurityStatusResult", "BA 06",
       SecurityStatusResult::builder()
           .setSecurityInformation(SecurityInformation::builder().build())
           .build()},
      {LocateResult::result(), result, 104, "LocateResult", "C2 06",
       LocateResult::builder()
           .setLocationInformation(LocationInformation::builder().setStatus(1).build())
           .build()},
      {LogInformationResult::result(), result, 105, "LogInformationResult", "CA 06",
       LogInformationResult::builder().setClientLog({0x6C}).build()},
      {ApnsUpdateResult::result(), result, 106, "ApnsUpdateResult", "D2 06",
       ApnsUpdateResult::builder().setApnsDeviceToken("t").setClientAppBundleId("b").build()},
      {AppResendResult::result(), result, 107, "AppResendResult", "DA 06",
       AppResendResult::builder().build()},
      {AppStatusResult::result(), result, 108, "AppStatusResult", "E2 06",
       AppStatusResult::builder()
           .addAppStatusItems(AppStatusItem::builder()
                                  .setIdentifier(appIdentifier(2, "com.a"))
                                  .setStatus(9)
                                  .build())
           .build()},
      {ClientStatus::result(), result, 109, "ClientStatus", "EA 06",
       ClientStatus::builder().build()},
      {QuarantineResult::result(), result, 110, "QuarantineResult", "F2 06",
       QuarantineResult::builder().build()},
      {UnquarantineResult::result(), result, 111, "UnquarantineResult", "FA 06",
       UnquarantineResult::builder().build()},
      {ContainerLockResult::result(), result, 112, "ContainerLockResult", "82 07",
       ContainerLockResult::builder().build()},
      {ContainerWipeResult::result(), result, 113, "ContainerWipeResult", "8A 07",
       ContainerWipeResult::builder().build()},
      {SyncLinkfoldAppsConfigurationResult::result(), result, 114,
       "SyncLinkfoldAppsConfigurationResult", "92 07",
       SyncLinkfoldAppsConfigurationResult::builder().build()},
      {ContainerUnlockResult::result(), result, 115, "ContainerUnlockResult", "9A 07",
       ContainerUnlockResult::builder().build()},
      {MdmCheckinResult::result(), result, 116, "MdmCheckinResult", "A2 07",
       MdmCheckinResult::builder().build()},
      {PolicyViolationInformationResult::result(), result, 117, "PolicyViolationInformationResult",
       "AA 07", PolicyViolationInformationResult::builder().build()},
  };
}

// The smallest complete envelope of each kind: an idle request, a successful idle result.
const char* envelopeHex(const ovpb::MessageClass& extended) {
  // Class infos are compared by address, as there is one object for each message class. Any class
  // other than CommandRequest gets the result envelope, so a third extendable class in the table
  // would need its own branch.
  return &extended == &CommandRequest::messageClassInfo() ? "0A 04 08 01 12 00 10 00"
                                                          : "0A 04 08 01 12 00 12 00 18 01 20 05";
}

// Puts the length in front of the payload, as a length-delimited record has it between key and
// content.
ovpb::Bytes withLengthPrefix(const ovpb::Bytes& payload) {
  // A varint holds seven bits in one byte, so 127 is the largest length this helper can write; 128
  // would need the two bytes 80 01. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value, so the function goes on after a failure and a payload that is
  // too long must be shortened or the helper extended.
  EXPECT_LT(payload.size(), 128u);
  ovpb::Bytes record{static_cast<uint8_t>(payload.size())};
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

TEST(CommandRoot, ListsEveryMessageClassIncludingTheFieldlessOnes) {
  const auto& classes = CommandRoot::messageClasses();
  // The count catches a class that was added or dropped without this test being updated.
  EXPECT_EQ(classes.size(), 49u);
  std::set<std::string> names;
  for (const auto* messageClass : classes) names.insert(messageClass->className);
  // A set drops duplicates, so equal sizes prove that no class name is listed twice.
  EXPECT_EQ(names.size(), classes.size());
  // Samples rather than the full list: the envelopes, nested types, types used inside payloads and
  // types that carry no data.
  for (const char* name : {"Command", "CommandRequest", "CommandResult",
                           "InstallAppRequest_InstallApp", "PolicyViolationInformation_Violation",
                           "LinkfoldConfiguration", "SelfServicePortalConfiguration",
                           "ContainerLockRequest", "ContainerWipeRequest", "MdmCheckinResult"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

TEST(CommandRoot, RegistersItsOwnExtensionsInDeclarationOrder) {
  // A fresh registry shows what the root adds by itself, without the configuration extensions that
  // the shared registry also holds.
  ovpb::MutableExtensionRegistry registry;
  CommandRoot::registerAllExtensions(registry);
  const auto expected = ownExtensions();
  // These must be ASSERTs: the loop below uses one index for both lists and would read past the
  // end of the shorter one if the sizes differed.
  ASSERT_EQ(registry.size(), expected.size());
  ASSERT_EQ(expected.size(), 42u);
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& want = expected[i];
    const ovpb::ExtensionDescriptor* got = registry.descriptors()[i];
    // Compares addresses. The same descriptor object has to be registered, not one that merely has
    // equal properties, since callers look up payloads through these descriptors.
    EXPECT_EQ(got, &want.descriptor) << want.payloadClass;
    EXPECT_EQ(&got->extendedClass(), &want.extended) << want.payloadClass;
    EXPECT_EQ(got->fieldNumber(), want.number) << want.payloadClass;
    // Both sides are C strings, so the text is compared; EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(got->messageClass()->className, want.payloadClass);
    EXPECT_EQ(got->type(), ovpb::ExtensionDescriptor::kTypeMessage) << want.payloadClass;
    // Each extension is a single message. A repeated one would need another way to read its value,
    // and the wire bytes used in the tests below would no longer describe it.
    EXPECT_FALSE(got->isRepeated() || got->isPacked() || got->isMessageSetWireFormat())
        << want.payloadClass;
    // Asking an envelope for an extension it does not hold gives this default, the payload class's
    // shared empty instance, and not null.
    EXPECT_EQ(got->defaultValue(), got->messageClass()->defaultInstance()) << want.payloadClass;
  }
}

TEST(CommandRoot, SharedRegistryHoldsItsOwnThenTheConfigurationExtensions) {
  const ovpb::ExtensionRegistry& registry = CommandRoot::extensionRegistry();
  // Two calls must return the same object, so callers can keep a reference and need not build a
  // registry for every parse.
  EXPECT_EQ(&registry, &CommandRoot::extensionRegistry());
  // The root's own 42 extensions and 42 for Configuration. Checking the size first also guards the
  // indexing further down.
  ASSERT_EQ(registry.size(), 84u);

  // Grouping by extended class shows where a wrong total comes from: 24 for requests and 18 for
  // results make up the root's own 42.
  std::map<std::string, int> perExtendedClass;
  for (const auto* descriptor : registry.descriptors()) {
    ++perExtendedClass[descriptor->extendedClass().className];
  }
  EXPECT_EQ(perExtendedClass,
            (std::map<std::string, int>{
                {"CommandRequest", 24}, {"CommandResult", 18}, {"Configuration", 42}}));

  // Own descriptors first, then exactly what the configurations root registers of its own;
  // the applications, constants and reports roots declare none.
  ovpb::MutableExtensionRegistry configurations;
  // Filled separately to learn what the configurations root contributes, so this test needs no
  // second table of those extensions.
  ConfigurationsRoot::registerAllExtensions(configurations);
  const auto own = ownExtensions();
  for (size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(registry.descriptors()[i], &own[i].descriptor) << own[i].payloadClass;
  }
  for (size_t i = 0; i < configurations.size(); ++i) {
    // The configuration entries start right behind the own ones, so entry 0 is expected at index
    // 42.
    EXPECT_EQ(registry.descriptors()[own.size() + i], configurations.descriptors()[i]) << i;
  }

  // A lookup needs both the extended class and the number, and expected is null where the pair is
  // not registered.
  struct Lookup {
    const ovpb::MessageClass& extended;
    int32_t number;
    const ovpb::ExtensionDescriptor* expected;
  };
  // The pairs are chosen to catch a lookup by number alone. Number 200 exists for requests but not
  // for results, 101 exists for results but not for requests, and 100 must lead to a different
  // descriptor for each envelope.
  const Lookup lookups[] = {
      {CommandRequest::messageClassInfo(), 200, &InstallAppRequest::request()},
      {CommandResult::messageClassInfo(), 200, nullptr},
      {CommandRequest::messageClassInfo(), 100, &MdmEnrollment::mdmEnrollment()},
      {CommandResult::messageClassInfo(), 100, &DeviceDetailsResult::result()},
      {CommandRequest::messageClassInfo(), 101, nullptr},
      {CommandRequest::messageClassInfo(), 10001, &ErrorNotification::error()},
      {Configuration::messageClassInfo(), 126, &MacOSAgentConfiguration::configuration()},
  };
  for (const auto& lookup : lookups) {
    EXPECT_EQ(registry.find(lookup.extended, lookup.number), lookup.expected)
        << lookup.extended.className << " " << lookup.number;
  }
}

// Builds the wire bytes by hand for every table entry, so that a wrong key or length cannot be
// hidden by an encoder and a parser making the same mistake.
TEST(CommandRoot, EveryExtensionTravelsUnderItsKeyAndIsTypedOnlyWithTheRegistry) {
  for (const auto& extension : ownExtensions()) {
    SCOPED_TRACE(extension.payloadClass);
    // An ASSERT leaves the whole test, so entries after a failing one are not tried in that run.
    ASSERT_TRUE(extension.payload->isInitialized());
    // The complete envelope comes first and the extension record last. The extension numbers start
    // at 100, above those of the envelope's own fields, so this is already the order in which the
    // message writes itself.
    ovpb::Bytes bytes = fromHex(envelopeHex(extension.extended));
    const ovpb::Bytes key = fromHex(extension.key);
    const ovpb::Bytes record = withLengthPrefix(extension.payload->data());
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.insert(bytes.end(), record.begin(), record.end());

    // The parse helper returns a general message pointer. The cast is valid because both classes
    // in the table are envelopes that carry extensions, and it is needed to reach the extension
    // accessors.
    auto typed = std::static_pointer_cast<const ovpb::ExtendableMessage>(
        parseAs(extension.extended, bytes, CommandRoot::extensionRegistry()));
    ASSERT_TRUE(typed->hasExtension(extension.descriptor));
    EXPECT_TRUE(typed->getExtensionValue(extension.descriptor)->isEqual(*extension.payload));
    // Once the registry has turned the record into a typed payload, it must not be kept a second
    // time as an unknown field, or it would be written twice.
    EXPECT_TRUE(typed->unknownFields()->isEmpty());
    EXPECT_EQ(typed->data(), bytes);

    // Parsed without a registry, the same bytes still make a valid envelope, because an unknown
    // record plays no part in the required-field check.
    auto untyped =
        std::static_pointer_cast<const ovpb::ExtendableMessage>(parseAs(extension.extended, bytes));
    EXPECT_FALSE(untyped->hasExtension(extension.descriptor));
    // The kept record holds the payload alone; its key and length are written again when the
    // message is serialized.
    EXPECT_EQ(unknownRecords(*untyped, extension.number),
              std::vector<ovpb::Bytes>{extension.payload->data()});
    EXPECT_EQ(untyped->data(), bytes);
    // Equal bytes do not make equal messages: one holds a typed extension and the other an unknown
    // record. Compare messages only if they were parsed with the same registry.
    EXPECT_FALSE(untyped->isEqual(*typed));
  }
}

TEST(CommandRoot, CheckinCommandRequestCarryingAnInstallRequest) {
  // The application's identifier appears twice, in two different types. The outer one has type and
  // bundle identifier only, the one inside the app also has a version, and so they take 9 and 14
  // bytes on the wire.
  auto install = InstallAppRequest::builder()
                     .addInstallApps(InstallAppRequest_InstallApp::builder()
                                         .setIdentifier(appIdentifier(2, "com.a"))
                                         .setAvailability(1)
                                         .setApp(App::builder()
                                                     .setIdentifier(App_AppIdentifier::builder()
                                                                        .setAppType(2)
                                                                        .setBundleId("com.a")
                                                                        .setVersionId("1.0")
                                                                        .build())
                                                     .setName("A")
                                                     .setInstallUrl("https://h/a.zip")
                                                     .setAppManaged(true)
                                                     .setAppRequired(false)
                                                     .build())
                                         .setSignature("ab12")
                                         .build())
                     .build();
  auto request = CommandRequest::builder()
                     .setCommand(command(20, "8C1D"))
                     .setPriority(1)
                     .setExtension(InstallAppRequest::request(), install)
                     .build();
  // The lengths nest. C2 0C is the key of extension 200, 200 * 8 + 2 = 1602. Its payload of 3F, 63
  // bytes, is one element: two bytes of key and length and 3D, 61 bytes, of content. Those are 11
  // for the identifier, 2 for the availability, 42 for the app and 6 for the signature. A changed
  // string above alters its own length and every length around it. The final 28 00 inside the app
  // shows that a flag set to false is still written.
  const char* golden =
      "0A 08 08 14 12 04 38 43 31 44 10 01 C2 0C 3F 0A 3D 0A 09 08 02 12 05 63 6F 6D 2E 61 10 01 "
      "1A 28 0A 0E 08 02 12 05 63 6F 6D 2E 61 1A 03 31 2E 30 12 01 41 1A 0F 68 74 74 70 73 3A 2F "
      "2F 68 2F 61 2E 7A 69 70 20 01 28 00 22 04 61 62 31 32";
  // Stops the test on a mismatch, since everything after it parses the golden bytes and compares
  // them with this request.
  ASSERT_EQ(toHex(request->data()), golden);

  auto typed = CommandRequest::parseFromData(fromHex(golden), CommandRoot::extensionRegistry());
  EXPECT_TRUE(typed->isEqual(*request));
  // Equal messages must have equal hashes, including the part that comes from the extension.
  EXPECT_EQ(typed->hash(), request->hash());
  ASSERT_TRUE(typed->hasExtension(InstallAppRequest::request()));
  auto received = typed->getExtension(InstallAppRequest::request());
  // Checked with an ASSERT because element 0 is read straight after it.
  ASSERT_EQ(received->installApps().size(), 1u);
  const auto& app = received->installAppsAtIndex(0)->app();
  EXPECT_EQ(app->installUrl(), "https://h/a.zip");
  EXPECT_EQ(app->identifier()->versionId(), "1.0");
  EXPECT_EQ(received->installAppsAtIndex(0)->signature(), "ab12");
  // Each level of nesting indents by two spaces. The payload's fields start at the left margin,
  // next to the envelope's own, because the extension has no heading.
  EXPECT_EQ(
      typed->description(),
      "command {\n  type: 20\n  commandUuid: 8C1D\n}\npriority: 1\n"
      "installApps {\n"
      "  identifier {\n    appType: 2\n    bundleId: com.a\n  }\n"
      "  availability: 1\n"
      "  app {\n"
      "    identifier {\n      appType: 2\n      bundleId: com.a\n      versionId: 1.0\n    }\n"
      "    name: A\n    installUrl: https://h/a.zip\n    appManaged: 1\n    appRequired: 0\n"
      "  }\n"
      "  signature: ab12\n"
      "}\n");

  // Without the registry the payload stays one unknown record that is written back as it came.
  auto untyped = CommandRequest::parseFromData(fromHex(golden));
  EXPECT_FALSE(untyped->hasExtension(InstallAppRequest::request()));
  // Returns the default payload, whose list is empty. An empty list therefore does not tell
  // whether an install request arrived; hasExtension() does.
  EXPECT_TRUE(untyped->getExtension(InstallAppRequest::request())->installApps().empty());
  // The record is filed under field number 200, and its bytes match the payload's own encoding, so
  // they could still be decoded later.
  EXPECT_EQ(unknownRecords(*untyped, 200), std::vector<ovpb::Bytes>{install->data()});
  EXPECT_EQ(toHex(untyped->data()), golden);
  // The envelope's own fields do not depend on the registry, so the command type can be read even
  // when its payload is not understood.
  EXPECT_EQ(untyped->command()->type(), 20);
}

}  // namespace
