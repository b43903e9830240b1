/*
 * Checks how Wi-Fi settings and their nested proxy and EAP details are validated, parsed, merged,
 * compared and printed. Most tests start from a builder holding just the required fields, change
 * one thing and look at completeness or at the encoded bytes. Two rules recur throughout: presence
 * is tracked apart from value, and an enum number the parser does not accept is kept as an unknown
 * field and written after the known ones. Several tests loop over a table of cases, with a scoped
 * trace naming the row that failed.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/NetworkWire.h"
#include "protocol/runtime/Printing.h"

using namespace network_test;

namespace {

using Eap = WifiConfiguration_EAPDetails;
using Entry = CertificateConfiguration_CertificateEntry;

// wifiType 1, ssid "", hidden 0, autoJoin 0.
const ovpb::Bytes kWifiRequiredOnly = bytes({0x08, 0x01, 0x12, 0x00, 0x18, 0x00, 0x20, 0x00});

// Every required field is set, though to an empty or false value where possible, so completeness
// here rests on presence alone. The builder is returned by value, so each caller can change its
// own.
WifiConfiguration_Builder network() {
  WifiConfiguration_Builder builder;
  builder.setWifiType(1).setSsid("").setHidden(false).setAutoJoin(false);
  return builder;
}

// The certificate bytes are what makes an entry complete; an entry with only a name fails the
// check, as a case below shows.
std::shared_ptr<const Entry> trustedCertificateEntry(const std::string& certificate) {
  return Entry::builder().setCertificate(text(certificate)).build();
}

TEST(WifiConfigurationTest, EnumChecksMatchTheirRanges) {
  // The values sit on both sides of each limit: 0 and 1 at the bottom, 7 and 8 at the top. 4 and 5
  // separate the TTLS check, which ends at 4, from the other two, which still accept 5.
  for (int32_t value : {-1, 0, 1, 4, 5, 7, 8}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(WifiTypeIsValidValue(value), value >= 1 && value <= 7);
    EXPECT_EQ(EapMethodTypeIsValidValue(value), value >= 1 && value <= 7);
    EXPECT_EQ(TtlsAuthTypeIsValidValue(value), value >= 1 && value <= 4);
  }
}

TEST(WifiConfigurationTest, DefaultInstanceHasNothingPresentAndIsIncomplete) {
  const auto& wifi = *WifiConfiguration::defaultInstance();
  EXPECT_FALSE(wifi.hasWifiType());
  EXPECT_EQ(wifi.wifiType(), 1);
  EXPECT_FALSE(wifi.hidden());
  EXPECT_FALSE(wifi.autoJoin());
  // Both sides are pointers, so the getters must hand out the shared default instances for absent
  // nested messages.
  EXPECT_EQ(wifi.proxy(), ProxyServer::defaultInstance());
  EXPECT_EQ(wifi.eapDetails(), Eap::defaultInstance());
  EXPECT_FALSE(wifi.isInitialized());

  const auto& eap = *Eap::defaultInstance();
  EXPECT_EQ(eap.ttlsAuthType(), 1);
  EXPECT_TRUE(eap.methodTypes().empty());
  // EAP details have no required fields of their own, so even the empty default is complete,
  // unlike the network above.
  EXPECT_TRUE(eap.isInitialized());
}

TEST(WifiConfigurationTest, RequiredFieldsAndPresentNestedMessagesDecideCompleteness) {
  auto complete = network().build();
  EXPECT_EQ(complete->data(), kWifiRequiredOnly);

  using Change = void (*)(WifiConfiguration_Builder&);
  // Each change is applied to a fresh network() builder, so rows cannot affect one another. The
  // lambdas capture nothing, which lets them convert to the plain function pointer type.
  const struct {
    const char* what;
    Change change;
    bool complete;
  } cases[] = {
      {"required fields only", [](WifiConfiguration_Builder&) {}, true},
      {"without wifiType", [](WifiConfiguration_Builder& b) { b.clearWifiType(); }, false},
      {"without ssid", [](WifiConfiguration_Builder& b) { b.clearSsid(); }, false},
      {"without hidden", [](WifiConfiguration_Builder& b) { b.clearHidden(); }, false},
      {"without autoJoin", [](WifiConfiguration_Builder& b) { b.clearAutoJoin(); }, false},
      {"proxy without proxyType",
       [](WifiConfiguration_Builder& b) {
         // The proxy is optional, but once present it must be complete. Host and port do not make
         // up for the missing proxyType.
         b.setProxy(ProxyServer::builder().setHost("h").setPort(3128).buildPartial());
       },
       false},
      {"complete proxy",
       [](WifiConfiguration_Builder& b) {
         b.setProxy(ProxyServer::builder().setProxyType(1).build());
       },
       true},
      {"EAP details with trusted names only",
       [](WifiConfiguration_Builder& b) {
         b.setEapDetails(Eap::builder().addTrustedServerCertificateNames("radius").build());
       },
       true},
      {"EAP details with an incomplete trusted certificate",
       [](WifiConfiguration_Builder& b) {
         // The first certificate is complete and the second has only a name, so the check must
         // visit each element of the list. Both builders around it use buildPartial() because
         // build() would throw here.
         b.setEapDetails(
             Eap::builder()
                 .addTrustedServerCertificateNames("radius")
                 .addTrustedServerCertificates(trustedCertificateEntry("a"))
                 .addTrustedServerCertificates(Entry::builder().setName("n").buildPartial())
                 .buildPartial());
       },
       false},
      {"EAP details with an incomplete identity certificate",
       [](WifiConfiguration_Builder& b) {
         b.setEapDetails(
             Eap::builder().setIdentityCertificate(Entry::builder().buildPartial()).buildPartial());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto builder = network();
    c.change(builder);
    // Completeness is tested by three routes that must agree: the strict build, isInitialized() on
    // the partial message, and a strict parse of its bytes. Building from a clone leaves the
    // builder usable for the second route.
    EXPECT_EQ(failureKind([&] { builder.clone().build(); }), c.complete ? "none" : kUninitialized);
    auto partial = builder.buildPartial();
    EXPECT_EQ(partial->isInitialized(), c.complete);
    EXPECT_EQ(failureKind([&] { WifiConfiguration::parseFromData(partial->data()); }),
              c.complete ? "none" : kUninitialized);
  }
}

TEST(WifiConfigurationTest, EapParsingFiltersEnumsAndWritesRejectedValuesLast) {
  // In the first row 9 lies outside 1 to 7, so the list becomes 1, 3 and the pair 08 09 moves
  // behind userPassword. The packed row sends field 1 as length-delimited; it is not unpacked, so
  // the list stays empty and the bytes are kept whole. In the third row 5 is rejected and 4
  // accepted, which swaps their order on output.
  const struct {
    const char* what;
    ovpb::Bytes input;
    std::vector<int32_t> methodTypes;
    bool hasTtlsAuthType;
    ovpb::Bytes written;
  } cases[] = {
      {"method types 1, 9, 3 then userPassword",
       bytes({0x08, 0x01, 0x08, 0x09, 0x08, 0x03, 0x6A, 0x01, 'x'}),
       {1, 3},
       false,
       bytes({0x08, 0x01, 0x08, 0x03, 0x6A, 0x01, 'x', 0x08, 0x09})},
      {"packed method types",
       bytes({0x0A, 0x02, 0x01, 0x02}),
       {},
       false,
       bytes({0x0A, 0x02, 0x01, 0x02})},
      {"TTLS type 5 then 4",
       bytes({0x10, 0x05, 0x10, 0x04}),
       {},
       true,
       bytes({0x10, 0x04, 0x10, 0x05})},
      {"TTLS type 0", bytes({0x10, 0x00}), {}, false, bytes({0x10, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto eap = Eap::parseFromData(c.input);
    EXPECT_EQ(eap->methodTypes(), c.methodTypes);
    EXPECT_EQ(eap->hasTtlsAuthType(), c.hasTtlsAuthType);
    EXPECT_EQ(eap->data(), c.written);
  }
}

TEST(WifiConfigurationTest, InvalidWifiTypeLeavesTheRequiredFieldAbsent) {
  // The first pair carries wifiType 8, one above the highest accepted value. The other required
  // fields are all there, so the rejected type is the sole cause of the failure.
  const auto input = bytes({0x08, 0x08, 0x12, 0x00, 0x18, 0x00, 0x20, 0x00});
  EXPECT_EQ(failureKind([&] { WifiConfiguration::parseFromData(input); }), kUninitialized);
  auto partial = WifiConfiguration::builder().mergeFromData(input).buildPartial();
  EXPECT_FALSE(partial->hasWifiType());
  EXPECT_EQ(partial->data(), bytes({0x12, 0x00, 0x18, 0x00, 0x20, 0x00, 0x08, 0x08}));
}

TEST(WifiConfigurationTest, RepeatedEapDetailsMergeIntoOneValue) {
  // Both payloads carry method types, a TTLS type and a trusted name, but only the first has a
  // username. Lists are therefore joined, the TTLS type goes from 2 to 3, and the username stays
  // "first".
  const auto first = joined(
      {bytes({0x08, 0x01, 0x10, 0x02}), embedded(3, text("first")), embedded(11, text("a"))});
  const auto second = joined({bytes({0x08, 0x02, 0x10, 0x03}), embedded(11, text("b"))});
  auto wifi = WifiConfiguration::parseFromData(
      joined({kWifiRequiredOnly, embedded(7, first), embedded(7, second)}));
  const auto& eap = *wifi->eapDetails();
  EXPECT_EQ(eap.methodTypes(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(eap.ttlsAuthType(), 3);
  EXPECT_EQ(eap.username(), "first");
  EXPECT_EQ(eap.trustedServerCertificateNames(), (std::vector<std::string>{"a", "b"}));
}

TEST(WifiConfigurationTest, AbsentListNeverEqualsAPresentOne) {
  const auto absent = Eap::builder().build();
  const struct {
    const char* what;
    std::shared_ptr<const Eap> present;
  } cases[] = {
      {"empty method types", Eap::builder().setMethodTypesArray({}).build()},
      {"empty certificates", Eap::builder().setTrustedServerCertificatesArray({}).build()},
      {"empty names", Eap::builder().setTrustedServerCertificateNamesArray({}).build()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(absent->isEqual(*c.present));
    EXPECT_FALSE(c.present->isEqual(*absent));
    EXPECT_EQ(c.present->data(), absent->data());
  }

  // The array overload takes a pointer and a count and must give the same list as adding 3 and
  // then 1 one at a time, with the same hash as well.
  const int32_t methods[] = {3, 1};
  auto fromValues = Eap::builder()
                        .setMethodTypesValues(methods, 2)
                        .addTrustedServerCertificates(trustedCertificateEntry("a"))
                        .build();
  auto fromAdds = Eap::builder()
                      .addMethodTypes(3)
                      .addMethodTypes(1)
                      .addTrustedServerCertificates(trustedCertificateEntry("a"))
                      .build();
  EXPECT_TRUE(fromValues->isEqual(*fromAdds));
  EXPECT_EQ(fromValues->hash(), fromAdds->hash());
  auto reordered = Eap::builder()
                       .addMethodTypes(1)
                       .addMethodTypes(3)
                       .addTrustedServerCertificates(trustedCertificateEntry("a"))
                       .build();
  // Method types 1, 3 are not equal to 3, 1: the order of a list is part of its value.
  EXPECT_FALSE(fromValues->isEqual(*reordered));
}

TEST(WifiConfigurationTest, PrintedFormListsElementsAndRedactsBothPasswords) {
  auto wifi = network()
                  .setSsid("office")
                  .setPassword("wpa-secret")
                  .setEapDetails(Eap::builder()
                                     .addMethodTypes(1)
                                     .addMethodTypes(7)
                                     .setUserPassword("eap-secret")
                                     .addTrustedServerCertificates(trustedCertificateEntry("c"))
                                     .addTrustedServerCertificateNames("radius")
                                     .build())
                  .build();
  // Lines follow field numbers, not the order of the setter calls: userPassword was set before the
  // certificates but is printed last. This plain form shows both passwords in clear text.
  EXPECT_EQ(wifi->description(),
            "wifiType: 1\n"
            "ssid: office\n"
            "hidden: 0\n"
            "autoJoin: 0\n"
            "password: wpa-secret\n"
            "eapDetails {\n"
            "  methodTypes: 1\n"
            "  methodTypes: 7\n"
            "  trustedServerCertificates {\n"
            "    certificate: " +
                ovpb::printBytes(text("c")) +
                "\n"
                "  }\n"
                "  trustedServerCertificateNames: radius\n"
                "  userPassword: eap-secret\n"
                "}\n");
  const std::string redacted = wifi->redactedDescription();
  // Both passwords contain "secret", so one search covers the outer and the nested one.
  EXPECT_EQ(redacted.find("secret"), std::string::npos);
  // The leading newline ties the match to the start of an unindented line, the network's own
  // password; the two spaces in the next check point to the nested one.
  EXPECT_NE(redacted.find("\npassword: <redacted>\n"), std::string::npos);
  EXPECT_NE(redacted.find("  userPassword: <redacted>\n"), std::string::npos);
}

}  // namespace
