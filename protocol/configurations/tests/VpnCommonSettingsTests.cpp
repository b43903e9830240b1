/*
 * Checks the settings blocks that the VPN details share: PPP, vendor, certificate, on-demand and
 * shared-secret settings. The PPP and vendor blocks run through the same template, because both
 * filter the authentication method while parsing but not in the setter. Later tests show how list
 * fields grow, how completeness passes from nested blocks to the vendor block, and how repeated
 * nested blocks merge. Merging must leave messages that were already built unchanged, since
 * builders can hold them by pointer.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/NetworkWire.h"
#include "protocol/runtime/Printing.h"
#include "protocol/tests/WireCases.h"

using namespace network_test;

namespace {

using PPPCommon = VpnConfiguration_PPPCommon;
using VendorCommon = VpnConfiguration_VendorCommon;
using CertificateCommon = VpnConfiguration_CertificateCommon;
using OnDemandCommon = VpnConfiguration_OnDemandCommon;
using SharedSecretCommon = VpnConfiguration_SharedSecretCommon;
using Entry = CertificateConfiguration_CertificateEntry;

TEST(VpnCommonSettingsTest, PppSettingsWithOnlyTheAuthMethod) {
  auto ppp = PPPCommon::builder().setVpnAuthMethod(2).build();
  EXPECT_EQ(ppp->data(), bytes({0x08, 0x02}));
  EXPECT_EQ(ppp->description(), "vpnAuthMethod: 2\n");

  // The default authentication method reads as 1 without being present, so the default instance is
  // still incomplete.
  const auto& empty = *PPPCommon::defaultInstance();
  EXPECT_FALSE(empty.hasVpnAuthMethod());
  EXPECT_EQ(empty.vpnAuthMethod(), 1);
  EXPECT_FALSE(empty.hasRemoteAddress());
  EXPECT_TRUE(empty.data().empty());
  EXPECT_FALSE(empty.isInitialized());
}

// Both settings blocks guard field 1 with the same check; the rejected value is written back.
template <class Settings>
void expectAuthMethodParsing() {
  // A negative int32 is sign-extended to 64 bits, which gives ten varint bytes after the tag.
  const ovpb::Bytes negative =
      bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // In "1 then 3" the later valid value replaces the earlier one and a single field is written. In
  // "4 then 5" the 4 stays and the 5 is written after it as an unknown field. In the last case 10
  // is field 2 with wire type 0 where a length-delimited string belongs, so it is kept as unknown
  // and does not affect completeness.
  const struct {
    const char* what;
    ovpb::Bytes input;
    bool hasAuthMethod;
    int32_t authMethod;
    ovpb::Bytes written;
  } cases[] = {
      {"5", bytes({0x08, 0x05}), false, 1, bytes({0x08, 0x05})},
      {"0", bytes({0x08, 0x00}), false, 1, bytes({0x08, 0x00})},
      {"-1", negative, false, 1, negative},
      {"1 then 3", bytes({0x08, 0x01, 0x08, 0x03}), true, 3, bytes({0x08, 0x03})},
      {"4 then 5", bytes({0x08, 0x04, 0x08, 0x05}), true, 4, bytes({0x08, 0x04, 0x08, 0x05})},
      {"remoteAddress as a varint", bytes({0x08, 0x02, 0x10, 0x01}), true, 2,
       bytes({0x08, 0x02, 0x10, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto partial = Settings::builder().mergeFromData(c.input).buildPartial();
    EXPECT_EQ(partial->hasVpnAuthMethod(), c.hasAuthMethod);
    EXPECT_EQ(partial->vpnAuthMethod(), c.authMethod);
    EXPECT_FALSE(partial->hasRemoteAddress());
    EXPECT_EQ(partial->data(), c.written);
    // Only the authentication method is required, so its presence alone decides whether parsing
    // succeeds.
    EXPECT_EQ(failureKind([&] { Settings::parseFromData(c.input); }),
              c.hasAuthMethod ? "none" : kUninitialized);
  }
}

TEST(VpnCommonSettingsTest, AuthMethodOutsideOneToFourIsNeverStored) {
  {
    // The separate block ends this trace before the next one begins, so a failure names just one
    // of the two types.
    SCOPED_TRACE("PPPCommon");
    expectAuthMethodParsing<PPPCommon>();
  }
  {
    SCOPED_TRACE("VendorCommon");
    expectAuthMethodParsing<VendorCommon>();
  }
}

// A value outside 1 to 4 can be built and written but not read back: parsing moves the 7 to the
// unknown fields, which leaves the required field absent.
TEST(VpnCommonSettingsTest, SetterStoresAnAuthMethodThatParsingRejects) {
  auto ppp = PPPCommon::builder().setVpnAuthMethod(7).build();
  EXPECT_TRUE(ppp->isInitialized());
  EXPECT_EQ(ppp->data(), bytes({0x08, 0x07}));
  EXPECT_EQ(failureKind([&] { PPPCommon::parseFromData(ppp->data()); }), kUninitialized);
}

TEST(VpnCommonSettingsTest, OnDemandDomainListsKeepTheirOrder) {
  const auto wire = bytes({0x08, 0x01, 0x12, 0x01, 'a', 0x12, 0x01, 'b'});
  auto onDemand = OnDemandCommon::builder()
                      .setEnabled(true)
                      .addMatchDomainsAlways("a")
                      .addMatchDomainsAlways("b")
                      .build();
  EXPECT_EQ(onDemand->data(), wire);
  EXPECT_EQ(onDemand->description(),
            "enabled: 1\n"
            "matchDomainsAlways: a\n"
            "matchDomainsAlways: b\n");

  // Merging appends to a list and does not replace it, so the "c" added beforehand stays in front
  // of the parsed "a" and "b".
  auto appended = OnDemandCommon::builder().addMatchDomainsAlways("c").mergeFromData(wire).build();
  EXPECT_EQ(appended->matchDomainsAlways(), (std::vector<std::string>{"c", "a", "b"}));

  // Each list lands under its own number, in field order.
  auto all = OnDemandCommon::builder()
                 .setMatchDomainsOnRetryArray({"r"})
                 .addMatchDomainsNever("n")
                 .setEnabled(false)
                 .build();
  // 1A is field 3, the never list, and 22 is field 4, the retry list. The setters ran in the
  // opposite order, and the empty always list writes nothing.
  EXPECT_EQ(all->data(), bytes({0x08, 0x00, 0x1A, 0x01, 'n', 0x22, 0x01, 'r'}));
  EXPECT_TRUE(OnDemandCommon::parseFromData(all->data())->isEqual(*all));
}

TEST(VpnCommonSettingsTest, NestedSettingsDecideWhetherVendorSettingsAreComplete) {
  // A domain alone is not enough, because enabled is required even when it is false.
  auto incompleteOnDemand = OnDemandCommon::builder().addMatchDomainsAlways("a").buildPartial();
  EXPECT_FALSE(incompleteOnDemand->isInitialized());
  // The entry has a name but no certificate bytes, which makes the optional identity certificate,
  // and with it the block, incomplete.
  auto incompleteCertificate =
      CertificateCommon::builder()
          .setIdentityCertificate(Entry::builder().setName("n").buildPartial())
          .buildPartial();
  EXPECT_FALSE(incompleteCertificate->isInitialized());
  EXPECT_TRUE(CertificateCommon::builder().setPromptForPin(true).build()->isInitialized());

  // The vendor block itself requires only the authentication method. The nested cases set it, so
  // their result depends on the nested block alone.
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"auth method only", VendorCommon::builder().setVpnAuthMethod(1).buildPartial(), true},
      {"no auth method", VendorCommon::builder().setRemoteAddress("r").buildPartial(), false},
      {"incomplete on-demand",
       VendorCommon::builder()
           .setVpnAuthMethod(1)
           .setOnDemandCommon(incompleteOnDemand)
           .buildPartial(),
       false},
      {"complete on-demand",
       VendorCommon::builder()
           .setVpnAuthMethod(1)
           .setOnDemandCommon(OnDemandCommon::builder().setEnabled(false).build())
           .buildPartial(),
       true},
      {"incomplete certificate",
       VendorCommon::builder()
           .setVpnAuthMethod(1)
           .setCertificateCommon(incompleteCertificate)
           .buildPartial(),
       false},
  };
  ovtest::runRequiredFieldCases(cases, ConfigurationsRoot::extensionRegistry());

  // The setters that take a builder build it at once, with the completeness check. The failure
  // therefore comes from the setter call, before the outer message is built, unlike with the
  // buildPartial() results above.
  auto incompleteBuilder = OnDemandCommon::builder().addMatchDomainsNever("n");
  EXPECT_EQ(
      failureKind([&] { VendorCommon::builder().setOnDemandCommonBuilder(incompleteBuilder); }),
      kUninitialized);
  auto incompleteEntry = Entry::builder().setPassword("p");
  EXPECT_EQ(failureKind([&] {
              CertificateCommon::builder().setIdentityCertificateBuilder(incompleteEntry);
            }),
            kUninitialized);
}

TEST(VpnCommonSettingsTest, RepeatedCertificateSettingsMerge) {
  // certificateCommon {identityCertificate {certificate "c"}, promptForPin 0} then {promptForPin
  // 1}.
  const auto first = joined({embedded(1, embedded(1, text("c"))), bytes({0x10, 0x00})});
  const auto second = bytes({0x10, 0x01});
  // Field 1 comes first because parsing would fail without the authentication method. The second
  // field 4 holds only promptForPin, so the merge changes that flag to 1 and keeps the certificate
  // two levels down.
  auto vendor = VendorCommon::parseFromData(
      joined({bytes({0x08, 0x01}), embedded(4, first), embedded(4, second)}));
  EXPECT_TRUE(vendor->certificateCommon()->promptForPin());
  EXPECT_EQ(vendor->certificateCommon()->identityCertificate()->certificate(), text("c"));

  // The merge operation stores the given value when the field holds nothing yet.
  auto given = CertificateCommon::builder().setPromptForPin(true).build();
  auto builder = VendorCommon::builder().mergeCertificateCommon(given);
  EXPECT_EQ(builder.certificateCommon(), given);
  // The builder holds the very message that was passed in, so this second merge has to produce a
  // new one. The last check confirms that the caller's message keeps its true flag.
  builder.mergeCertificateCommon(CertificateCommon::builder().setPromptForPin(false).build());
  EXPECT_FALSE(builder.certificateCommon()->promptForPin());
  EXPECT_TRUE(given->promptForPin());
}

TEST(VpnCommonSettingsTest, SharedSecretIsWrittenWhenPresentAndRedactedWhenPrinted) {
  auto empty = SharedSecretCommon::builder().build();
  EXPECT_TRUE(empty->isInitialized());
  EXPECT_TRUE(empty->data().empty());

  // Setting empty bytes differs from not setting them: the field is present and is written as 0A
  // 00.
  auto emptySecret = SharedSecretCommon::builder().setSharedSecret({}).build();
  EXPECT_TRUE(emptySecret->hasSharedSecret());
  EXPECT_EQ(emptySecret->data(), bytes({0x0A, 0x00}));

  auto secret =
      SharedSecretCommon::builder().setSharedSecret(text("psk")).setGroupName("g").build();
  EXPECT_EQ(secret->redactedDescription(), "sharedSecret: <redacted>\ngroupName: g\n");
  // The plain form prints the secret through printBytes(), so the expectation uses the same
  // function and does not fix its format.
  EXPECT_NE(secret->description().find("sharedSecret: " + ovpb::printBytes(text("psk"))),
            std::string::npos);
}

}  // namespace
