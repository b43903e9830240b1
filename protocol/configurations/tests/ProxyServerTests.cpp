/*
 * Checks ProxyServer, whose only required field is the proxy type. Parsing accepts types 1 to 3
 * and puts other values among the unknown fields, while the setter stores whatever it is given.
 * The tests follow that difference from the validity check through merging, writing and the
 * completeness check, and then compare the plain and redacted printed forms.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/NetworkWire.h"

using namespace network_test;

namespace {

// The list includes the nearest value on either side of the range, 0 and 4, so a shifted bound
// shows up.
TEST(ProxyServerTest, ProxyTypeCheckAcceptsOneToThree) {
  for (int32_t value : {-1, 0, 1, 2, 3, 4}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ProxyTypeIsValidValue(value), value >= 1 && value <= 3);
  }
}

TEST(ProxyServerTest, DefaultInstanceReadsTypeOneAndIsIncomplete) {
  // The getter returns 1 although no type is present, so callers need hasProxyType() to tell a
  // received type from the default.
  const auto& proxy = *ProxyServer::defaultInstance();
  EXPECT_FALSE(proxy.hasProxyType());
  EXPECT_EQ(proxy.proxyType(), 1);
  EXPECT_EQ(proxy.port(), 0);
  EXPECT_FALSE(proxy.isInitialized());
  EXPECT_TRUE(proxy.data().empty());
}

TEST(ProxyServerTest, ParsingFiltersProxyTypeButWritesRejectedValuesBack) {
  // A rejected value neither sets nor clears the type. In "valid then invalid" the 2 survives and
  // 7 goes to the unknown fields; in "invalid then valid" the type becomes 3 and 7 is still kept.
  const struct {
    const char* what;
    ovpb::Bytes input;
    bool complete;
    bool hasProxyType;
    int32_t proxyType;
    std::vector<uint64_t> unknown;
  } cases[] = {
      {"valid", bytes({0x08, 0x02}), true, true, 2, {}},
      {"out of range", bytes({0x08, 0x04}), false, false, 1, {4}},
      {"zero", bytes({0x08, 0x00}), false, false, 1, {0}},
      {"valid then invalid", bytes({0x08, 0x02, 0x08, 0x07}), true, true, 2, {7}},
      {"invalid then valid", bytes({0x08, 0x07, 0x08, 0x03}), true, true, 3, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Merging into a builder and calling buildPartial() skips the completeness check, so messages
    // left without a type can be inspected too.
    auto partial = ProxyServer::builder().mergeFromData(c.input).buildPartial();
    EXPECT_EQ(partial->hasProxyType(), c.hasProxyType);
    EXPECT_EQ(partial->proxyType(), c.proxyType);
    EXPECT_EQ(partial->isInitialized(), c.complete);
    if (c.unknown.empty()) {
      EXPECT_TRUE(partial->unknownFields()->isEmpty());
    } else {
      EXPECT_EQ(partial->unknownFields()->fields().at(1).varints, c.unknown);
    }
    // The valid value first, the rejected one after the known fields.
    ovpb::Bytes expected;
    if (c.hasProxyType) expected = bytes({0x08, c.proxyType});
    // For input 08 07 08 03 this gives 08 03 08 07, so the order of the input is not preserved.
    // The cast is enough because the listed values are below 128 and fit one varint byte.
    for (uint64_t value : c.unknown)
      expected.insert(expected.end(), {0x08, static_cast<uint8_t>(value)});
    EXPECT_EQ(partial->data(), expected);
    EXPECT_EQ(failureKind([&] { ProxyServer::parseFromData(c.input); }),
              c.complete ? "none" : kUninitialized);
  }
}

TEST(ProxyServerTest, SetterStoresAnyTypeAndPresentFieldsAreWrittenInOrder) {
  EXPECT_EQ(ProxyServer::builder().setProxyType(2).build()->data(), bytes({0x08, 0x02}));
  EXPECT_EQ(ProxyServer::builder().setProxyType(9).build()->data(), bytes({0x08, 0x09}));

  // The setters run out of order on purpose of the check: the output follows the field numbers 1
  // to 6. Port 0 appears as 18 00 because it was set.
  auto proxy = ProxyServer::builder()
                   .setPassword("p")
                   .setPort(0)
                   .setHost("h")
                   .setProxyType(1)
                   .setUrl("u")
                   .setUsername("n")
                   .build();
  EXPECT_EQ(proxy->data(), bytes({0x08, 0x01, 0x12, 0x01, 'h', 0x18, 0x00, 0x22, 0x01, 'n', 0x2A,
                                  0x01, 'u', 0x32, 0x01, 'p'}));
  EXPECT_TRUE(ProxyServer::parseFromData(proxy->data())->isEqual(*proxy));
}

TEST(ProxyServerTest, PrintedFormShowsThePasswordOnlyWhenNotRedacted) {
  auto proxy = ProxyServer::builder()
                   .setProxyType(3)
                   .setHost("proxy.example.org")
                   .setPort(8080)
                   .setPassword("hunter2")
                   .build();
  EXPECT_EQ(proxy->description(),
            "proxyType: 3\n"
            "host: proxy.example.org\n"
            "port: 8080\n"
            "password: hunter2\n");
  // Redaction replaces the value but keeps the field name, so a reader can still see that a
  // password is present.
  EXPECT_EQ(proxy->redactedDescription(),
            "proxyType: 3\n"
            "host: proxy.example.org\n"
            "port: 8080\n"
            "password: <redacted>\n");
}

}  // namespace
