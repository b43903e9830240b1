/*
 * Checks which extension descriptors RegistrationRoot's registry holds, in what order, and what a
 * parser gains from it. The helper list states the twelve descriptors this root adds itself, and
 * the first two tests compare registries and descriptor properties with it by position, so its
 * order is part of the expectation. The last two tests use the finished registry, first through
 * direct lookups, then by parsing one encoded response both with it and with registries that do
 * not know the response's payload.
 */
#include <gtest/gtest.h>

#include <vector>

#include "protocol/command/CommandRoot.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/registration/RegistrationRoot.h"

namespace {

using Descriptors = std::vector<const ovpb::ExtensionDescriptor*>;

const Descriptors& ownDescriptorsInDeclarationOrder() {
  // Five extensions of RegistrationRequest come first, then seven of RegistrationResponse. The
  // descriptor test relies on that split at index 5 and on a parallel table of numbers, so a new
  // extension needs its place in both.
  static const Descriptors own = {
      &AuthenticationSchemeRequest::request(),
      &CredentialsValidationRequest::request(),
      &DeviceRegistrationRequest::request(),
      &CertificateSigningRegistrationRequest::request(),
      &WhitelabelBrandingRegistrationRequest::request(),
      &AuthenticationSchemeResponse::response(),
      &CredentialsValidationResponse::response(),
      &DeviceRegistrationResponse::response(),
      &CertificateSigningRegistrationResponse::response(),
      &TOSResponse::response(),
      &WhitelabelBrandingDetailsRegistrationResponse::response(),
      &DeviceRegistrationUrlResponse::response(),
  };
  return own;
}

TEST(RegistrationRootRegistry, OwnTwelveThenTheCommandRootsFortyTwo) {
  ovpb::MutableExtensionRegistry own;
  RegistrationRoot::registerAllExtensions(own);
  EXPECT_EQ(own.descriptors(), ownDescriptorsInDeclarationOrder());

  ovpb::MutableExtensionRegistry command;
  CommandRoot::registerAllExtensions(command);
  // A wrong count stops the test here, because the total of 54 below is these 42 plus the root's
  // own 12.
  ASSERT_EQ(command.size(), 42u);

  Descriptors expected = ownDescriptorsInDeclarationOrder();
  // Comparing the vectors checks pointer identity and order, not just membership: own descriptors
  // first, then the command root's in the order it registers them.
  expected.insert(expected.end(), command.descriptors().begin(), command.descriptors().end());
  const auto& registry = RegistrationRoot::extensionRegistry();
  EXPECT_EQ(registry.size(), 54u);
  EXPECT_EQ(registry.descriptors(), expected);
}

TEST(RegistrationRootRegistry, DescriptorsCarrySingleMessagePayloads) {
  // The numbers follow declaration order, not numeric order: TOSResponse at index 9 has 106, the
  // branding details at index 10 have 105. 101 to 105 occur twice because requests and responses
  // number their extensions separately.
  const int32_t numbers[] = {101, 102, 103, 104, 105, 101, 102, 103, 104, 106, 105, 107};
  const Descriptors& own = ownDescriptorsInDeclarationOrder();
  for (size_t i = 0; i < own.size(); ++i) {
    const ovpb::ExtensionDescriptor& descriptor = *own[i];
    SCOPED_TRACE(descriptor.messageClass()->className);
    EXPECT_EQ(descriptor.fieldNumber(), numbers[i]);
    EXPECT_EQ(&descriptor.extendedClass(), i < 5 ? &RegistrationRequest::messageClassInfo()
                                                 : &RegistrationResponse::messageClassInfo());
    EXPECT_EQ(descriptor.type(), ovpb::ExtensionDescriptor::kTypeMessage);
    EXPECT_EQ(descriptor.defaultValue(), descriptor.messageClass()->defaultInstance());
    EXPECT_FALSE(descriptor.isRepeated() || descriptor.isPacked() ||
                 descriptor.isMessageSetWireFormat());
  }
}

TEST(RegistrationRootRegistry, LookupsReachImportedRootsOwnExtensionsOnly) {
  const auto& registry = RegistrationRoot::extensionRegistry();
  struct Case {
    const char* name;
    const ovpb::MessageClass& extended;
    int32_t number;
    const ovpb::ExtensionDescriptor* expected;
  };
  // A lookup needs both the extended class and the number: 106 finds the terms answer on
  // RegistrationResponse but nothing on RegistrationRequest. Number 126 is missed because imports
  // are followed one level deep only.
  const Case cases[] = {
      {"address response", RegistrationResponse::messageClassInfo(), 107,
       &DeviceRegistrationUrlResponse::response()},
      {"terms response", RegistrationResponse::messageClassInfo(), 106, &TOSResponse::response()},
      {"install request of the command root", CommandRequest::messageClassInfo(), 200,
       &InstallAppRequest::request()},
      {"agent configuration, imported only by the command root", Configuration::messageClassInfo(),
       126, nullptr},
      {"no request extension 106", RegistrationRequest::messageClassInfo(), 106, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry.find(c.extended, c.number), c.expected);
  }
}

TEST(RegistrationRootRegistry, OnlyThisRegistryTypesTheDeviceRegistrationAnswer) {
  auto profile = CertificateRequestProfile::builder()
                     .setClientCertResponseUrl("https://h/c")
                     .setSignatureAlgorithm(2)
                     .setKeyUsage(160)
                     .setChallenge("ch")
                     .setKeyLength(2048)
                     .build();
  auto answer =
      RegistrationResponse::builder()
          .setType(3)
          .setStatus(1)
          .setExtension(
              DeviceRegistrationResponse::response(),
              DeviceRegistrationResponse::builder().setCertificateRequestProfile(profile).build())
          .build();
  const auto bytes = answer->data();

  auto typed = RegistrationResponse::parseFromData(bytes, RegistrationRoot::extensionRegistry());
  // Has to hold before the value is read, since getExtension() on an absent extension returns the
  // default instance instead of failing.
  ASSERT_TRUE(typed->hasExtension(DeviceRegistrationResponse::response()));
  EXPECT_TRUE(typed->getExtension(DeviceRegistrationResponse::response())
                  ->certificateRequestProfile()
                  ->isEqual(*profile));
  EXPECT_TRUE(typed->isEqual(*answer));
  EXPECT_NE(typed->description().find("challenge: ch\n"), std::string::npos);
  EXPECT_NE(typed->redactedDescription().find("challenge: <redacted>\n"), std::string::npos);

  // Neither registry knows extension 103 of RegistrationResponse, so the payload must survive as
  // raw bytes.
  const ovpb::ExtensionRegistry* others[] = {&ConfigurationsRoot::extensionRegistry(),
                                             &ovpb::ExtensionRegistry::empty()};
  for (const ovpb::ExtensionRegistry* registry : others) {
    auto untyped = RegistrationResponse::parseFromData(bytes, *registry);
    EXPECT_FALSE(untyped->hasExtension(DeviceRegistrationResponse::response()));
    EXPECT_EQ(untyped->getExtension(DeviceRegistrationResponse::response()),
              DeviceRegistrationResponse::defaultInstance());
    // The payload is kept as one length-delimited entry under 103, which is why writing the
    // message again gives the same bytes as the typed original.
    EXPECT_EQ(untyped->unknownFields()->fields().at(103).lengthDelimited.size(), 1u);
    EXPECT_EQ(untyped->data(), bytes);
  }
}

}  // namespace
