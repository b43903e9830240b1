/*
 * Encodes, parses, merges, compares and prints the VPN detail messages, checking each result
 * against handwritten wire bytes or text. Messages come from builders: build() insists that
 * required fields are present, also inside nested messages, while buildPartial() skips that check
 * so that incomplete values can be examined. Three small helpers supply complete nested settings,
 * so a test that expects a failure fails only for the field it leaves out. Tests that apply to
 * several vendor messages are written once as typed tests and run for each listed type. No state
 * is shared between tests.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/NetworkWire.h"
#include "protocol/tests/WireCases.h"

using namespace network_test;

namespace {

using PPPCommon = VpnConfiguration_PPPCommon;
using VendorCommon = VpnConfiguration_VendorCommon;
using L2TP = VpnConfiguration_L2TPDetail;
using PPTP = VpnConfiguration_PPTPDetail;
using IPSec = VpnConfiguration_IPSecDetail;
using CustomSSL = VpnConfiguration_CustomSSLDetail;
using KeyValue = Constants_KeyValuePair;

// Sets only the auth method, which is enough for build() to succeed. The value goes through the
// unchecked setter, so callers may pass numbers that the parser would refuse.
std::shared_ptr<const PPPCommon> ppp(int32_t authMethod) {
  return PPPCommon::builder().setVpnAuthMethod(authMethod).build();
}

std::shared_ptr<const VendorCommon> vendor(int32_t authMethod) {
  return VendorCommon::builder().setVpnAuthMethod(authMethod).build();
}

// Key and val are both required, so this always gives a complete element. Tests that need an
// incomplete one call the KeyValue builder directly with buildPartial().
std::shared_ptr<const KeyValue> pair(const std::string& key, const std::string& val) {
  return KeyValue::builder().setKey(key).setVal(val).build();
}

TEST(VpnPppDetailsTest, PresentFieldsAreWrittenAndRequiredOnesChecked) {
  auto pptp = PPTP::builder().setPppCommon(ppp(1)).setCcpEnabled(false).build();
  // 0A 02 08 01 is field 1 with a two-byte payload holding vpnAuthMethod 1, and 10 00 is field 2
  // as the varint 0. The false switch is written because presence, not value, decides what is
  // encoded.
  EXPECT_EQ(pptp->data(), bytes({0x0A, 0x02, 0x08, 0x01, 0x10, 0x00}));
  EXPECT_EQ(failureKind([] {
              // The same bytes without 10 00 leave ccpEnabled absent, and since that field is
              // required the parse is refused rather than read as false.
              PPTP::parseFromData(bytes({0x0A, 0x02, 0x08, 0x01}));
            }),
            kUninitialized);

  auto l2tp = L2TP::builder().setPppCommon(ppp(3)).setSharedSecret({});
  // Building from a clone keeps l2tp itself available for the clear below. The empty secret still
  // counts as present and is encoded as 12 00, a tag followed by length zero; clearing it removes
  // both bytes.
  EXPECT_EQ(l2tp.clone().build()->data(), bytes({0x0A, 0x02, 0x08, 0x03, 0x12, 0x00}));
  EXPECT_EQ(l2tp.clearSharedSecret().build()->data(), bytes({0x0A, 0x02, 0x08, 0x03}));

  // The flag in each row is the expected completeness. The incomplete rows need buildPartial() at
  // every level that lacks something, because build() would throw before the table was ready.
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"default L2TP", L2TP::defaultInstance(), false},
      {"default PPTP", PPTP::defaultInstance(), false},
      {"L2TP with incomplete settings",
       L2TP::builder().setPppCommon(PPPCommon::builder().buildPartial()).buildPartial(), false},
      {"PPTP without ccpEnabled", PPTP::builder().setPppCommon(ppp(1)).buildPartial(), false},
      {"PPTP with incomplete settings",
       PPTP::builder()
           .setPppCommon(PPPCommon::builder().buildPartial())
           .setCcpEnabled(true)
           .buildPartial(),
       false},
      {"PPTP complete",
       PPTP::builder().setPppCommon(ppp(4)).setCcpEnabled(true).setCcpMppE128Enabled(true).build(),
       true},
  };
  ovtest::runRequiredFieldCases(cases, ConfigurationsRoot::extensionRegistry());
  EXPECT_FALSE(L2TP::defaultInstance()->hasPppCommon());
  // Reading an absent pppCommon falls back to default settings, whose auth method reads as 1.
  // Callers must ask hasPppCommon() to tell this apart from a value that was really set.
  EXPECT_EQ(L2TP::defaultInstance()->pppCommon()->vpnAuthMethod(), 1);
  EXPECT_TRUE(PPTP::defaultInstance()->data().empty());

  auto incomplete = PPPCommon::builder().setAuthName("me");
  // The failure comes from the setter itself, with no build() on the outer builder: passing a
  // nested builder builds it strictly, and this one has a name but no auth method.
  EXPECT_EQ(failureKind([&] { L2TP::builder().setPppCommonBuilder(incomplete); }), kUninitialized);
}

TEST(VpnPppDetailsTest, ParsingMergesRepeatedSettingsAndKeepsTheLastSwitch) {
  // pppCommon {vpnAuthMethod 2} then pppCommon {field 2 as a varint}.
  auto l2tp = L2TP::parseFromData(bytes({0x0A, 0x02, 0x08, 0x02, 0x0A, 0x02, 0x10, 0x01}));
  // The second occurrence is merged into the first instead of replacing it, so the 2 survives
  // although the later payload does not mention it. Field 2 has the wrong wire type for
  // remoteAddress and therefore lands in the unknown fields.
  EXPECT_EQ(l2tp->pppCommon()->vpnAuthMethod(), 2);
  EXPECT_FALSE(l2tp->pppCommon()->hasRemoteAddress());
  EXPECT_EQ(l2tp->pppCommon()->unknownFields()->fields().at(2).varints, (std::vector<uint64_t>{1}));
  // Both occurrences are written back as one pppCommon of length 4: the known 08 02 first, then
  // the unknown 10 01.
  EXPECT_EQ(l2tp->data(), bytes({0x0A, 0x04, 0x08, 0x02, 0x10, 0x01}));

  // buildPartial() is needed because pppCommon is missing. Of the two values 1 and 0 for field 2
  // the later one wins, leaving a switch that is present and false.
  auto pptp = PPTP::builder().mergeFromData(bytes({0x10, 0x01, 0x10, 0x00})).buildPartial();
  EXPECT_TRUE(pptp->hasCcpEnabled());
  EXPECT_FALSE(pptp->ccpEnabled());
}

TEST(VpnPppDetailsTest, PrintedFormNestsTheSettings) {
  EXPECT_EQ(L2TP::builder().setPppCommon(ppp(1)).build()->description(),
            "pppCommon {\n"
            "  vpnAuthMethod: 1\n"
            "}\n");
}

TEST(VpnIpsecDetailTest, AuthMethodIsFilteredAndNestedSettingsChecked) {
  // The parser accepts neither 0 nor 5 as an auth method. Such a value is kept as an unknown
  // field, so the known field stays absent and its getter still gives the default 1.
  for (int value : {0, 5}) {
    SCOPED_TRACE(value);
    const auto input = joined({bytes({0x08, value}), embedded(2, text("vpn.example.org"))});
    auto partial = IPSec::builder().mergeFromData(input).buildPartial();
    EXPECT_FALSE(partial->hasVpnAuthMethod());
    EXPECT_EQ(partial->vpnAuthMethod(), 1);
    // Unknown fields are written after known ones, so the rejected auth method, first in the
    // input, comes out last.
    EXPECT_EQ(partial->data(),
              joined({embedded(2, text("vpn.example.org")), bytes({0x08, value})}));
    // An unrecognised value does not satisfy the required field, so the strict parse reports a
    // missing field and not a malformed message.
    EXPECT_EQ(failureKind([&] { IPSec::parseFromData(input); }), kUninitialized);
  }

  // A present but empty shared secret message has no required fields of its own, so it does not
  // hold back completeness.
  auto sharedSecret =
      IPSec::builder()
          .setVpnAuthMethod(2)
          .setSharedSecretCommon(VpnConfiguration_SharedSecretCommon::builder().build())
          .build();
  EXPECT_TRUE(sharedSecret->isInitialized());
  // The gap sits two levels down: an empty certificate entry inside the certificate settings. The
  // completeness check has to descend through both to find it.
  auto incompleteCertificate =
      VpnConfiguration_CertificateCommon::builder()
          .setIdentityCertificate(
              CertificateConfiguration_CertificateEntry::builder().buildPartial())
          .buildPartial();
  EXPECT_FALSE(IPSec::builder()
                   .setVpnAuthMethod(2)
                   .setCertificateCommon(incompleteCertificate)
                   .buildPartial()
                   ->isInitialized());

  // Setters take any auth method and present switches are written even when NO.
  auto unchecked = IPSec::builder().setVpnAuthMethod(9).setXAuthEnabled(false).build();
  // Here 9 sits in the known field and is written first, unlike a value rejected while parsing.
  // 0x18 is the tag of field 3 as a varint, (3 << 3) | 0.
  EXPECT_EQ(unchecked->data(), bytes({0x08, 0x09, 0x18, 0x00}));
  EXPECT_EQ(unchecked->description(), "vpnAuthMethod: 9\nxAuthEnabled: 0\n");
  EXPECT_EQ(IPSec::builder().setVpnAuthMethod(1).build()->data(), bytes({0x08, 0x01}));
}

// The seven vendor details share their first field; each is a type of its own.
template <class Detail>
class VpnVendorDetailTest : public ::testing::Test {};

using VendorDetails =
    ::testing::Types<VpnConfiguration_CiscoAnyConnectDetail, VpnConfiguration_JuniperSSLDetail,
                     VpnConfiguration_F5SSLDetail, VpnConfiguration_SonicWALLMobileConnectDetail,
                     VpnConfiguration_ArubaVIADetail, VpnConfiguration_CustomSSLDetail,
                     VpnConfiguration_PulseSecureDetail>;
TYPED_TEST_SUITE(VpnVendorDetailTest, VendorDetails);

// Returns a builder that lacks nothing but vendorCommon. Only CustomSSL has a further required
// field; if constexpr discards that setter call for the other types, which would not compile with
// it.
template <class Detail>
typename Detail::Builder withRequiredExtras() {
  auto builder = Detail::builder();
  if constexpr (std::is_same_v<Detail, CustomSSL>) builder.setCustomIdentifier("custom");
  return builder;
}

TYPED_TEST(VpnVendorDetailTest, VendorSettingsMustBePresentAndComplete) {
  EXPECT_FALSE(TypeParam::defaultInstance()->hasVendorCommon());
  // The comparison is between pointers, so this demands the shared default instance itself and not
  // merely an equal message.
  EXPECT_EQ(TypeParam::defaultInstance()->vendorCommon(), VendorCommon::defaultInstance());
  EXPECT_FALSE(TypeParam::defaultInstance()->vendorCommon()->hasVpnAuthMethod());

  auto missing = withRequiredExtras<TypeParam>();
  EXPECT_EQ(failureKind([&] { missing.build(); }), kUninitialized);

  // The setter accepts an incomplete message without complaint. The missing auth method is noticed
  // only when the outer build() checks its nested messages.
  auto incomplete = withRequiredExtras<TypeParam>().setVendorCommon(
      VendorCommon::builder().setRemoteAddress("r").buildPartial());
  EXPECT_EQ(failureKind([&] { incomplete.build(); }), kUninitialized);

  auto complete = withRequiredExtras<TypeParam>().setVendorCommon(vendor(2)).build();
  EXPECT_TRUE(TypeParam::parseFromData(complete->data())->isEqual(*complete));
}

TYPED_TEST(VpnVendorDetailTest, RepeatedVendorSettingsMerge) {
  // vendorCommon {vpnAuthMethod 1, remoteAddress "r", authName "a"} then {vpnAuthMethod 3, authName
  // "b"}.
  const auto first = joined({bytes({0x08, 0x01}), embedded(2, text("r")), embedded(3, text("a"))});
  // The second occurrence has no remoteAddress, so "r" must survive from the first, while the auth
  // method goes from 1 to 3 and the name from "a" to "b".
  const auto second = joined({bytes({0x08, 0x03}), embedded(3, text("b"))});
  auto detail = withRequiredExtras<TypeParam>()
                    .mergeFromData(joined({embedded(1, first), embedded(1, second)}))
                    .build();
  EXPECT_EQ(detail->vendorCommon()->vpnAuthMethod(), 3);
  EXPECT_EQ(detail->vendorCommon()->remoteAddress(), "r");
  EXPECT_EQ(detail->vendorCommon()->authName(), "b");
}

// Equal bytes do not make equal messages: isEqual also compares the concrete type. Both directions
// are checked for the first pair because each call runs a different class's method.
TEST(VpnVendorDetailTest, DetailsWithTheSameFieldsAreStillDifferentTypes) {
  auto juniper =
      VpnConfiguration_JuniperSSLDetail::builder().setVendorCommon(vendor(1)).setRealm("x").build();
  auto pulse = VpnConfiguration_PulseSecureDetail::builder()
                   .setVendorCommon(vendor(1))
                   .setRealm("x")
                   .build();
  EXPECT_EQ(juniper->data(), pulse->data());
  EXPECT_FALSE(juniper->isEqual(*pulse));
  EXPECT_FALSE(pulse->isEqual(*juniper));

  auto f5 = VpnConfiguration_F5SSLDetail::builder().setVendorCommon(vendor(1)).build();
  auto aruba = VpnConfiguration_ArubaVIADetail::builder().setVendorCommon(vendor(1)).build();
  EXPECT_EQ(f5->data(), aruba->data());
  EXPECT_FALSE(f5->isEqual(*aruba));
}

TEST(VpnVendorDetailTest, StringFieldArrivingAsVarintStaysUnknown) {
  // vendorCommon, then field 2 (groupName) as the varint 5.
  const auto input = bytes({0x0A, 0x02, 0x08, 0x01, 0x10, 0x05});
  auto cisco = VpnConfiguration_CiscoAnyConnectDetail::parseFromData(input);
  EXPECT_FALSE(cisco->hasGroupName());
  EXPECT_EQ(cisco->unknownFields()->fields().at(2).varints, (std::vector<uint64_t>{5}));
  // The wrongly typed field is optional, so the strict parse succeeds. It already stood behind the
  // known field, which is why the output matches the input byte for byte.
  EXPECT_EQ(cisco->data(), input);
}

TEST(VpnCustomSslDetailTest, CustomMapElementsMustBeCompleteAndKeepTheirOrder) {
  // The map itself may be absent, but each element in it must be complete. In the last row the
  // first element is fine and the second lacks val, so checking only the first would miss it.
  const std::vector<ovtest::RequiredFieldCase> cases = {
      {"no map",
       CustomSSL::builder().setVendorCommon(vendor(1)).setCustomIdentifier("c").buildPartial(),
       true},
      {"no identifier", CustomSSL::builder().setVendorCommon(vendor(1)).buildPartial(), false},
      {"element without val",
       CustomSSL::builder()
           .setVendorCommon(vendor(1))
           .setCustomIdentifier("c")
           .addCustomMap(pair("k", "v"))
           .addCustomMap(KeyValue::builder().setKey("k").buildPartial())
           .buildPartial(),
       false},
  };
  ovtest::runRequiredFieldCases(cases, ConfigurationsRoot::extensionRegistry());

  auto detail = CustomSSL::builder()
                    .setVendorCommon(vendor(1))
                    .setCustomIdentifier("c")
                    .addCustomMap(pair("a", "1"))
                    .addCustomMap(pair("b", "2"))
                    .build();
  // A repeated field has no wrapper on the wire: each element is written as its own field 3 entry,
  // in list order.
  const auto wire = joined({embedded(1, bytes({0x08, 0x01})), embedded(2, text("c")),
                            embedded(3, joined({embedded(1, text("a")), embedded(2, text("1"))})),
                            embedded(3, joined({embedded(1, text("b")), embedded(2, text("2"))}))});
  EXPECT_EQ(detail->data(), wire);
  EXPECT_EQ(detail->description(),
            "vendorCommon {\n"
            "  vpnAuthMethod: 1\n"
            "}\n"
            "customIdentifier: c\n"
            "customMap {\n"
            "  key: a\n"
            "  val: 1\n"
            "}\n"
            "customMap {\n"
            "  key: b\n"
            "  val: 2\n"
            "}\n");
  EXPECT_EQ(detail->customMapAtIndex(1)->key(), "b");
  // Valid indexes run from 0 to 1 here, so an index equal to the size must throw.
  EXPECT_THROW(detail->customMapAtIndex(2), std::out_of_range);

  // Merging appends the other list after the existing elements, giving z, a, b. The builder starts
  // without the required fields; build() succeeds because the merge brings them along.
  auto merged = CustomSSL::builder().addCustomMap(pair("z", "0")).mergeFrom(*detail).build();
  ASSERT_EQ(merged->customMap().size(), 3u);
  EXPECT_EQ(merged->customMapAtIndex(0)->key(), "z");
  EXPECT_EQ(merged->customMapAtIndex(1)->key(), "a");
  EXPECT_EQ(merged->customMapAtIndex(2)->key(), "b");

  auto reordered = CustomSSL::builder()
                       .setVendorCommon(vendor(1))
                       .setCustomIdentifier("c")
                       .setCustomMapArray({pair("b", "2"), pair("a", "1")})
                       .build();
  // The elements are the same and only their order differs, which is enough to make the messages
  // unequal.
  EXPECT_FALSE(detail->isEqual(*reordered));
  auto copied = CustomSSL::parseFromData(wire);
  EXPECT_TRUE(detail->isEqual(*copied));
  EXPECT_EQ(detail->hash(), copied->hash());
}

TEST(VpnCustomSslDetailTest, AbsentMapNeverEqualsAnEmptyOne) {
  auto absent = CustomSSL::builder().setVendorCommon(vendor(1)).setCustomIdentifier("c").build();
  // Setting an empty array marks the list as present. An empty list writes no bytes, so the two
  // messages differ in memory while their encodings are identical.
  auto empty = absent->toBuilder().setCustomMapArray({}).build();
  EXPECT_EQ(absent->data(), empty->data());
  EXPECT_FALSE(absent->isEqual(*empty));
  EXPECT_FALSE(empty->isEqual(*absent));
}

}  // namespace
