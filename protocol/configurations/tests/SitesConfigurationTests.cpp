/*
 * Checks the site list and the zero-password configuration, from their wire bytes to their
 * required fields at each nesting level. Most zero-password cases start from one shared helper
 * that returns a fresh, complete builder, and then change, clear or add a single field, so a
 * differing result points to that field. The last tests cover merging of a repeated nested field
 * and transport as envelope extensions, with and without a registry.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/configurations/tests/ConfigurationTestSupport.h"
#include "protocol/tests/WireCases.h"

namespace {

using Site = SitesConfiguration_SiteInformation;
using Entry = CertificateConfiguration_CertificateEntry;

// A one-byte certificate is enough for a complete entry and encodes to 0A 01 01, which keeps the
// expected hex short. It serves as both the trust and the identity certificate.
std::shared_ptr<const Entry> trustCertificate() {
  return Entry::builder().setCertificate({0x01}).build();
}

// The smallest complete zero-password configuration.
ZeroPasswordConfiguration_Builder zeroPassword() {
  // The four fields set here are the required ones. Port 0 has to be set explicitly, since an
  // unset port also reads as 0 but leaves the message incomplete. Each call returns its own
  // builder, so one case cannot affect another.
  auto builder = ZeroPasswordConfiguration::builder();
  builder.setAccessFqdn("h").setAccessPort(0).setAccessServerTrustCertificate(trustCertificate());
  builder.setDeviceIdentifier("d");
  return builder;
}

TEST(SitesAndZeroPassword, EncodeAsSent) {
  const std::vector<ovtest::GoldenCase> cases = {
      {"sites without sites", [] { return SitesConfiguration::builder().build(); }, ""},
      {"one site named n at u",
       [] {
         // The site itself takes six bytes, 0A 01 6E for the name and 12 01 75 for the URL, hence
         // the outer 0A 06.
         return SitesConfiguration::builder()
             .addSiteInformation(Site::builder().setName("n").setUrl("u").build())
             .build();
       },
       "0A 06 0A 01 6E 12 01 75"},
      {"smallest zero-password configuration, port 0", [] { return zeroPassword().build(); },
       "0A 01 68 10 00 1A 03 0A 01 01 2A 01 64"},
      {"port -1", [] { return zeroPassword().setAccessPort(-1).build(); },
       "0A 01 68 10 FF FF FF FF FF FF FF FF FF 01 1A 03 0A 01 01 2A 01 64"},
      {"port above 65535", [] { return zeroPassword().setAccessPort(70000).build(); },
       "0A 01 68 10 F0 A2 04 1A 03 0A 01 01 2A 01 64"},
      {"every optional field",
       [] {
         return zeroPassword()
             .setIdentityCertificate(trustCertificate())
             .setUserIdentifier("u")
             .build();
       },
       "0A 01 68 10 00 1A 03 0A 01 01 2A 01 64 32 03 0A 01 01 3A 01 75"},
  };
  // The port is a plain int32 with no limit at 65535. For 70000 the varint is F0 A2 04: 112 + 34 *
  // 128 + 4 * 16384.
  ovtest::runGoldenCases(cases, ConfigurationsRoot::extensionRegistry());
  EXPECT_EQ(SitesConfiguration::builder().build()->description(), "");
  // Parsing applies no port limit either, so the value comes back unchanged.
  EXPECT_EQ(ZeroPasswordConfiguration::parseFromData(fromHex("0A 01 68 10 F0 A2 04 1A 03 0A 01 "
                                                             "01 2A 01 64"))
                ->accessPort(),
            70000);
}

TEST(SitesAndZeroPassword, RequiredFieldsAtEveryDepth) {
  // The other profile fields are filled in so that the absent challenge is what makes it
  // incomplete.
  auto profileWithoutChallenge = CertificateRequestProfile::builder()
                                     .setClientCertResponseUrl("https://csr")
                                     .setSignatureAlgorithm(4)
                                     .setKeyUsage(0xA0)
                                     .setKeyLength(2048)
                                     .buildPartial();
  // The flag is the expected completeness. Clearing a field removes its presence, not just its
  // value, and an incomplete nested message makes each message around it incomplete, even when the
  // nested field is optional, as the identity certificate is.
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"site without url", Site::builder().setName("n").buildPartial(), false},
      {"sites holding a site without url",
       SitesConfiguration::builder()
           .addSiteInformation(Site::builder().setName("n").buildPartial())
           .buildPartial(),
       false},
      {"smallest zero-password configuration", zeroPassword().buildPartial(), true},
      {"without accessFqdn", zeroPassword().clearAccessFqdn().buildPartial(), false},
      {"without accessPort", zeroPassword().clearAccessPort().buildPartial(), false},
      {"without trust certificate",
       zeroPassword().clearAccessServerTrustCertificate().buildPartial(), false},
      {"without deviceIdentifier", zeroPassword().clearDeviceIdentifier().buildPartial(), false},
      {"trust certificate without bytes",
       zeroPassword()
           .setAccessServerTrustCertificate(Entry::builder().buildPartial())
           .buildPartial(),
       false},
      {"identity certificate without bytes",
       zeroPassword().setIdentityCertificate(Entry::builder().buildPartial()).buildPartial(),
       false},
      {"profile without challenge",
       zeroPassword().setCertificateRequestProfile(profileWithoutChallenge).buildPartial(), false},
  };
  ovtest::runRequiredFieldCases(cases, ConfigurationsRoot::extensionRegistry());
  // The input goes from field 1 straight to field 3. The port reads as 0 just as if it had been
  // sent, and only the completeness check reveals the gap.
  auto missingPort = parsePartial<ZeroPasswordConfiguration>("0A 01 68 1A 03 0A 01 01 2A 01 64");
  EXPECT_EQ(missingPort->accessPort(), 0);
  EXPECT_FALSE(missingPort->isInitialized());
  // build() looks into the nested sites as well, so a site lacking its URL fails the outer build.
  EXPECT_EQ(failureKind([] {
              SitesConfiguration::builder()
                  .addSiteInformation(Site::builder().setName("n").buildPartial())
                  .build();
            }),
            "UninitializedMessage");
}

TEST(SitesAndZeroPassword, RepeatedTrustCertificateFieldsMerge) {
  // Field 3 twice: the first brings bytes 01 and name "a", the second bytes 02 and password
  // "p"; the name of the first stays.
  auto configuration = ZeroPasswordConfiguration::parseFromData(
      fromHex("0A 01 68 10 00 1A 06 0A 01 01 1A 01 61 1A 06 0A 01 02 12 01 70 2A 01 64"));
  auto trust = configuration->accessServerTrustCertificate();
  // Scalar and bytes fields take the last value received: the bytes become 02 and are not appended
  // to 01.
  EXPECT_EQ(trust->certificate(), ovpb::Bytes{0x02});
  EXPECT_EQ(trust->name(), "a");
  EXPECT_EQ(trust->password(), "p");
}

TEST(SitesAndZeroPassword, TravelAsExtensions140And141) {
  // E2 08 is the tag of extension 140, since 140 << 3 | 2 is 1122. The payload has eight bytes:
  // the two-byte site header and the six-byte site.
  const std::string sites = kEnvelopeHead + " E2 08 08 0A 06 0A 01 6E 12 01 75";
  auto envelope = Configuration::parseFromData(fromHex(sites), configurationsRegistry());
  EXPECT_EQ(
      envelope->getExtension(SitesConfiguration::configuration())->siteInformationAtIndex(0)->url(),
      "u");

  // The three payload bytes hold only accessFqdn "h", so the other required fields are absent.
  const std::string incompleteZeroPassword = kEnvelopeHead + " EA 08 03 0A 01 68";
  EXPECT_EQ(failureKind([&] {
              Configuration::parseFromData(fromHex(incompleteZeroPassword),
                                           configurationsRegistry());
            }),
            "UninitializedMessage");
  // Without the registry nobody checks the payload, so the same envelope parses and is written
  // back unchanged.
  EXPECT_EQ(toHex(Configuration::parseFromData(fromHex(incompleteZeroPassword))->data()),
            incompleteZeroPassword);
}

}  // namespace
