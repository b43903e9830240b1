/*
 * Checks the list of client services: its wire form, its handling of type numbers outside the
 * accepted sets, and its optional nested certificate. A type that is not accepted is moved to the
 * unknown fields of the message that held it, which leaves a required field unset. That gap
 * travels upwards from address to service, configuration and envelope, so a full parse fails at
 * the top. Parsing an envelope without the registry avoids this, since the payload stays raw.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/tests/ConfigurationTestSupport.h"

namespace {

using Service = ClientServicesConfiguration_ClientServiceInformation;
using Url = ClientServicesConfiguration_ClientServiceInformation_URL;

TEST(ClientServicesConfiguration, EncodesServicesWithTheirAddressesAndCertificate) {
  auto service =
      Service::builder()
          .setType(6)
          .setUrl("u")
          .setIdentityCertificate(
              CertificateConfiguration_CertificateEntry::builder().setCertificate({0x01}).build())
          .addUrls(Url::builder().setType(2).setUrl("v").build())
          .build();
  auto configuration = ClientServicesConfiguration::builder().addClientServices(service).build();
  // The service takes 0x11 = 17 bytes: type 2, URL 3, certificate 5 and address 7. The nested
  // lengths 03 and 05 leave out their own tag and length bytes.
  const std::string hex = "0A 11 08 06 12 01 75 1A 03 0A 01 01 22 05 08 02 12 01 76";
  EXPECT_EQ(toHex(configuration->data()), hex);
  EXPECT_TRUE(ClientServicesConfiguration::parseFromData(fromHex(hex))->isEqual(*configuration));
  EXPECT_EQ(toHex(ClientServicesConfiguration::builder().build()->data()), "");
}

TEST(ClientServicesConfiguration, TypesOutsideTheirSetsMakeTheConfigurationUnparseable) {
  struct Case {
    const char* name;
    std::string serviceHex;  // one element of clientServices
    // The raw 64-bit varint; -1 arrives sign-extended in ten bytes and is therefore kept as
    // UINT64_MAX.
    uint64_t stored;
    std::string reencodedServiceHex;  // the bad value moves behind the known fields
  };
  const Case cases[] = {
      {"service type 7", "08 07 12 01 75", 7, "12 01 75 08 07"},
      {"service type -1", "08 FF FF FF FF FF FF FF FF FF 01 12 01 75", UINT64_MAX,
       "12 01 75 08 FF FF FF FF FF FF FF FF FF 01"},
      {"address type 3", "08 06 12 01 75 22 05 08 03 12 01 76", 3,
       "08 06 12 01 75 22 05 12 01 76 08 03"},
      {"address type -1", "08 06 12 01 75 22 0E 08 FF FF FF FF FF FF FF FF FF 01 12 01 76",
       UINT64_MAX, "08 06 12 01 75 22 0E 12 01 76 08 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string configurationHex = lengthDelimited("0A", c.serviceHex);

    auto partial = parsePartial<ClientServicesConfiguration>(configurationHex);
    EXPECT_FALSE(partial->isInitialized());
    auto service = partial->clientServicesAtIndex(0);
    // The two service-type cases carry no address, so the rejected value sits in the service
    // itself; in the other two it sits in the address. Both type fields have number 1, so one
    // lookup serves them all.
    const auto& unknown = service->urls().empty() ? service->unknownFields()
                                                  : service->urlsAtIndex(0)->unknownFields();
    EXPECT_EQ(unknown->fields().at(1).varints, std::vector<uint64_t>{c.stored});
    EXPECT_EQ(toHex(partial->data()), lengthDelimited("0A", c.reencodedServiceHex));

    EXPECT_EQ(
        failureKind([&] { ClientServicesConfiguration::parseFromData(fromHex(configurationHex)); }),
        "UninitializedMessage");
    const std::string envelope = kEnvelopeHead + " " + lengthDelimited("82 07", configurationHex);
    EXPECT_EQ(failureKind([&] {
                Configuration::parseFromData(fromHex(envelope), configurationsRegistry());
              }),
              "UninitializedMessage");
    // The raw payload keeps its original byte order here, unlike the partial parse above, which
    // writes the rejected type last.
    EXPECT_EQ(toHex(Configuration::parseFromData(fromHex(envelope))->data()), envelope);
  }
}

TEST(ClientServicesConfiguration, TypeZeroDiffersFromAnUnsetTypeOnlyByItsFlag) {
  auto zero = Service::builder().setType(0).setUrl("u").build();
  auto unset = Service::builder().setUrl("u").buildPartial();
  // Both read as 0, so code that must know whether a type was given has to ask hasType().
  EXPECT_EQ(zero->type(), unset->type());
  EXPECT_TRUE(zero->hasType());
  EXPECT_FALSE(unset->hasType());
  EXPECT_FALSE(unset->isInitialized());
  EXPECT_FALSE(zero->isEqual(*unset));
  EXPECT_EQ(toHex(zero->data()), "08 00 12 01 75");
}

TEST(ClientServicesConfiguration, IdentityCertificateIsOptionalButMustBeCompleteWhenPresent) {
  auto without = Service::builder().setType(6).setUrl("u").build();
  EXPECT_FALSE(without->hasIdentityCertificate());
  // This compares pointers: an absent certificate reads as the shared default instance, which does
  // not stop the service from being built.
  EXPECT_EQ(without->identityCertificate(),
            CertificateConfiguration_CertificateEntry::defaultInstance());
  EXPECT_EQ(toHex(without->data()), "08 06 12 01 75");

  auto incomplete = Service::builder()
                        .setType(6)
                        .setUrl("u")
                        .setIdentityCertificate(
                            CertificateConfiguration_CertificateEntry::builder().buildPartial())
                        .buildPartial();
  EXPECT_TRUE(incomplete->hasIdentityCertificate());
  EXPECT_FALSE(incomplete->isInitialized());
}

}  // namespace
