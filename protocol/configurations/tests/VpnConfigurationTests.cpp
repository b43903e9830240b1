/*
 * Checks the top-level VPN configuration, which requires a type and a switch and can carry a proxy
 * and one optional detail message per kind of VPN. The type does not select or restrict the
 * details: whatever is present is written, parsed and checked for completeness. Most tests start
 * from a helper that fills the two required fields, then add details and follow them through
 * building, encoding and parsing. The rest covers defaults, out-of-range types, merging, clearing
 * and redacted printing.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/NetworkWire.h"

using namespace network_test;

namespace {

using PPPCommon = VpnConfiguration_PPPCommon;
using VendorCommon = VpnConfiguration_VendorCommon;

// The authentication method is all that a vendor block needs to be complete, so build() succeeds
// here. The setter does not check the range of the argument.
std::shared_ptr<const VendorCommon> vendorCommon(int32_t authMethod) {
  return VendorCommon::builder().setVpnAuthMethod(authMethod).build();
}

// Both required fields are set, and false counts as present, so build() succeeds on the result.
// The type is not checked, which lets tests pass values that parsing would reject.
VpnConfiguration_Builder vpn(int32_t type) {
  VpnConfiguration_Builder builder;
  builder.setVpnType(type).setEnableVpn(false);
  return builder;
}

TEST(VpnConfigurationTest, EnumChecksMatchTheirRanges) {
  // The values sit on both sides of the upper bounds: 4 and 5 for the authentication method, 10
  // and 11 for the type. 5 and 10 are valid types but not valid methods, so mixing up the two
  // checks would fail.
  for (int32_t value : {-1, 0, 1, 4, 5, 10, 11}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(VpnTypeIsValidValue(value), value >= 1 && value <= 10);
    EXPECT_EQ(VpnAuthMethodIsValidValue(value), value >= 1 && value <= 4);
  }
}

TEST(VpnConfigurationTest, DefaultInstanceReadsDefaultsForEveryField) {
  const auto& message = *VpnConfiguration::defaultInstance();
  EXPECT_FALSE(message.hasVpnType());
  EXPECT_EQ(message.vpnType(), 1);
  EXPECT_FALSE(message.enableVpn());
  EXPECT_FALSE(message.hasVpnL2Tp());
  // Absent nested messages read as their default instances, so a getter result can be used without
  // a null check, while the has methods tell whether anything was sent.
  EXPECT_EQ(message.proxy(), ProxyServer::defaultInstance());
  EXPECT_EQ(message.vpnL2Tp(), VpnConfiguration_L2TPDetail::defaultInstance());
  EXPECT_EQ(message.vpnSonicWallmobileConnect(),
            VpnConfiguration_SonicWALLMobileConnectDetail::defaultInstance());
  EXPECT_EQ(message.vpnPulseSecure(), VpnConfiguration_PulseSecureDetail::defaultInstance());
  EXPECT_FALSE(message.isInitialized());
  EXPECT_TRUE(message.data().empty());
}

TEST(VpnConfigurationTest, TypeAndSwitchAloneAreComplete) {
  // No detail is needed for a given type; the four bytes are the type 3 and the switch 0, written
  // because it was set.
  auto message = vpn(3).build();
  EXPECT_EQ(message->data(), bytes({0x08, 0x03, 0x10, 0x00}));
  EXPECT_TRUE(VpnConfiguration::parseFromData(message->data())->isEqual(*message));
  // Setters take any type; only parsing filters.
  auto unchecked = vpn(42).build();
  EXPECT_EQ(unchecked->data(), bytes({0x08, 0x2A, 0x10, 0x00}));
  EXPECT_EQ(unchecked->description(), "vpnType: 42\nenableVpn: 0\n");
}

TEST(VpnConfigurationTest, OutOfRangeTypeIsKeptAsUnknownAndFailsTheParse) {
  // 0x0B is 11, one above the highest valid type. The switch is valid, so the missing type is the
  // only reason for the failure.
  const auto input = bytes({0x08, 0x0B, 0x10, 0x01});
  EXPECT_EQ(failureKind([&] { VpnConfiguration::parseFromData(input); }), kUninitialized);
  auto partial = VpnConfiguration::builder().mergeFromData(input).buildPartial();
  EXPECT_FALSE(partial->hasVpnType());
  EXPECT_EQ(partial->vpnType(), 1);
  EXPECT_EQ(partial->unknownFields()->fields().at(1).varints, (std::vector<uint64_t>{11}));
  // The rejected type moves behind the known switch, so the bytes return in a different order from
  // the input.
  EXPECT_EQ(partial->data(), bytes({0x10, 0x01, 0x08, 0x0B}));
}

TEST(VpnConfigurationTest, EveryPresentDetailIsKeptWhateverTheType) {
  // Two details are combined with a single type, and they are set in the opposite order of their
  // field numbers.
  auto message =
      vpn(1)
          .setVpnPulseSecure(VpnConfiguration_PulseSecureDetail::builder()
                                 .setVendorCommon(vendorCommon(1))
                                 .build())
          .setVpnIpsec(VpnConfiguration_IPSecDetail::builder().setVpnAuthMethod(2).build())
          .build();
  // 32 is the tag of field 6, the IPSec detail with method 2. 6A is field 13, the Pulse Secure
  // detail, whose four bytes wrap the vendor block 08 01 in its own field 1.
  const auto expected =
      bytes({0x08, 0x01, 0x10, 0x00, 0x32, 0x02, 0x08, 0x02, 0x6A, 0x04, 0x0A, 0x02, 0x08, 0x01});
  EXPECT_EQ(message->data(), expected);
  auto parsed = VpnConfiguration::parseFromData(expected);
  EXPECT_TRUE(parsed->hasVpnIpsec());
  EXPECT_TRUE(parsed->hasVpnPulseSecure());
  EXPECT_TRUE(parsed->isEqual(*message));
  // Equal messages must have equal hashes, also when one was built and the other parsed.
  EXPECT_EQ(parsed->hash(), message->hash());
}

TEST(VpnConfigurationTest, PresentNestedMessagesMustBeComplete) {
  // The PPP block has a name but no authentication method, and the vendor block is empty; both
  // lack the one field they require.
  auto incompletePpp = PPPCommon::builder().setAuthName("me").buildPartial();
  auto incompleteVendor = VendorCommon::builder().buildPartial();
  using Change = void (*)(VpnConfiguration_Builder&, const std::shared_ptr<const PPPCommon>&,
                          const std::shared_ptr<const VendorCommon>&);
  // Change is a plain function pointer, and only lambdas without captures convert to it. That is
  // why the incomplete blocks are passed as arguments and not captured.
  const struct {
    const char* what;
    Change change;
  } cases[] = {
      {"proxy", [](auto& b, auto&, auto&) { b.setProxy(ProxyServer::builder().buildPartial()); }},
      {"vpnL2Tp",
       [](auto& b, auto& ppp, auto&) {
         b.setVpnL2Tp(VpnConfiguration_L2TPDetail::builder().setPppCommon(ppp).buildPartial());
       }},
      {"vpnPptp",
       [](auto& b, auto& ppp, auto&) {
         // The extra flag is filled in so that the incomplete PPP block remains the reason for the
         // failure.
         b.setVpnPptp(VpnConfiguration_PPTPDetail::builder()
                          .setPppCommon(ppp)
                          .setCcpEnabled(true)
                          .buildPartial());
       }},
      {"vpnIpsec",
       [](auto& b, auto&, auto&) {
         // This detail holds its authentication method directly and not in a shared block, so an
         // empty detail is already incomplete.
         b.setVpnIpsec(VpnConfiguration_IPSecDetail::builder().buildPartial());
       }},
      {"vpnCiscoAnyConnect",
       [](auto& b, auto&, auto& vendor) {
         b.setVpnCiscoAnyConnect(VpnConfiguration_CiscoAnyConnectDetail::builder()
                                     .setVendorCommon(vendor)
                                     .buildPartial());
       }},
      {"vpnJuniperSsl",
       [](auto& b, auto&, auto& vendor) {
         b.setVpnJuniperSsl(
             VpnConfiguration_JuniperSSLDetail::builder().setVendorCommon(vendor).buildPartial());
       }},
      {"vpnF5Ssl",
       [](auto& b, auto&, auto& vendor) {
         b.setVpnF5Ssl(
             VpnConfiguration_F5SSLDetail::builder().setVendorCommon(vendor).buildPartial());
       }},
      {"vpnSonicWallmobileConnect",
       [](auto& b, auto&, auto& vendor) {
         b.setVpnSonicWallmobileConnect(VpnConfiguration_SonicWALLMobileConnectDetail::builder()
                                            .setVendorCommon(vendor)
                                            .buildPartial());
       }},
      {"vpnArubaVia",
       [](auto& b, auto&, auto& vendor) {
         b.setVpnArubaVia(
             VpnConfiguration_ArubaVIADetail::builder().setVendorCommon(vendor).buildPartial());
       }},
      {"vpnCustomSsl",
       [](auto& b, auto&, auto& vendor) {
         // The identifier is supplied for the same reason as the flag in the PPTP case: the vendor
         // block should be the only gap.
         b.setVpnCustomSsl(VpnConfiguration_CustomSSLDetail::builder()
                               .setVendorCommon(vendor)
                               .setCustomIdentifier("id")
                               .buildPartial());
       }},
      {"vpnPulseSecure",
       [](auto& b, auto&, auto& vendor) {
         b.setVpnPulseSecure(
             VpnConfiguration_PulseSecureDetail::builder().setVendorCommon(vendor).buildPartial());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh builder for each case has its own required fields set, so any failure comes from the
    // nested message.
    auto builder = vpn(2);
    c.change(builder, incompletePpp, incompleteVendor);
    // The failing build runs on a clone, which leaves the original builder usable for
    // buildPartial() below.
    EXPECT_EQ(failureKind([&] { builder.clone().build(); }), kUninitialized);
    auto partial = builder.buildPartial();
    EXPECT_FALSE(partial->isInitialized());
    // The gap survives encoding: an empty IPSec detail, for example, is still written as 32 00, so
    // the parser sees a present but incomplete message.
    EXPECT_EQ(failureKind([&] { VpnConfiguration::parseFromData(partial->data()); }),
              kUninitialized);
  }
}

TEST(VpnConfigurationTest, RepeatedDetailMergesAndMergeOnAnAbsentFieldStoresTheValue) {
  // vpnIpsec {vpnAuthMethod 1, remoteAddress "a", xAuthName "x"} then {vpnAuthMethod 3,
  // remoteAddress "b"}.
  const auto first = joined({bytes({0x08, 0x01}), embedded(2, text("a")), embedded(4, text("x"))});
  const auto second = joined({bytes({0x08, 0x03}), embedded(2, text("b"))});
  // The two leading fields satisfy the outer message. The second field 6 then overwrites the
  // method 1 with 3 and the address "a" with "b", and leaves the name "x", which it does not
  // mention.
  auto message = VpnConfiguration::parseFromData(
      joined({bytes({0x08, 0x01, 0x10, 0x01}), embedded(6, first), embedded(6, second)}));
  const auto& ipsec = *message->vpnIpsec();
  EXPECT_EQ(ipsec.vpnAuthMethod(), 3);
  EXPECT_EQ(ipsec.remoteAddress(), "b");
  EXPECT_EQ(ipsec.xAuthName(), "x");

  auto given = VpnConfiguration_IPSecDetail::builder().setVpnAuthMethod(4).build();
  auto builder = vpn(1);
  builder.mergeVpnIpsec(given);
  EXPECT_TRUE(builder.hasVpnIpsec());
  // With nothing to merge into, the builder takes over the given message itself, so the getter
  // returns the same pointer.
  EXPECT_EQ(builder.vpnIpsec(), given);
}

TEST(VpnConfigurationTest, ClearedDetailReadsAsDefaultAndIsNotWritten) {
  auto builder = vpn(4).setVpnCiscoAnyConnect(VpnConfiguration_CiscoAnyConnectDetail::builder()
                                                  .setVendorCommon(vendorCommon(1))
                                                  .setGroupName("g")
                                                  .build());
  // Clearing removes the presence along with the content. The type stays 4, and the output shrinks
  // to the type and the switch.
  builder.clearVpnCiscoAnyConnect();
  auto message = builder.build();
  EXPECT_FALSE(message->hasVpnCiscoAnyConnect());
  EXPECT_EQ(message->vpnCiscoAnyConnect(),
            VpnConfiguration_CiscoAnyConnectDetail::defaultInstance());
  EXPECT_EQ(message->data(), bytes({0x08, 0x04, 0x10, 0x00}));
}

TEST(VpnConfigurationTest, PrintedFormNestsDetailsAndRedactsSecrets) {
  // The secrets sit at different places, one in the proxy and one in the L2TP detail, to show that
  // redaction descends into each nested message. Each level of nesting adds two spaces of
  // indentation.
  auto message =
      vpn(1)
          .setEnableVpn(true)
          .setProxy(ProxyServer::builder().setProxyType(2).setPassword("proxy-secret").build())
          .setVpnL2Tp(VpnConfiguration_L2TPDetail::builder()
                          .setPppCommon(PPPCommon::builder().setVpnAuthMethod(2).build())
                          .setSharedSecret(text("l2tp-secret"))
                          .build())
          .build();
  EXPECT_EQ(message->redactedDescription(),
            "vpnType: 1\n"
            "enableVpn: 1\n"
            "proxy {\n"
            "  proxyType: 2\n"
            "  password: <redacted>\n"
            "}\n"
            "vpnL2Tp {\n"
            "  pppCommon {\n"
            "    vpnAuthMethod: 2\n"
            "  }\n"
            "  sharedSecret: <redacted>\n"
            "}\n");
  // The two leading spaces are the indentation inside the proxy block, so this finds the nested
  // password line.
  EXPECT_NE(message->description().find("  password: proxy-secret\n"), std::string::npos);
}

}  // namespace
