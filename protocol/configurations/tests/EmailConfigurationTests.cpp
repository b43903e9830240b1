/*
 * Tests the email account payload and its nested mail servers: enum limits, defaults, required
 * fields, merging, byte layout and password redaction. account() and server() return complete
 * builders, and a test then clears or replaces one part to see what that part alone causes.
 * Parsing tests assemble their input from kServer, kSwitches and the byte helpers of
 * NetworkWire.h. A strict build or parse reports a missing field as kUninitialized, while the
 * partial forms keep the message so that its contents can be read.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/NetworkWire.h"

using namespace network_test;

namespace {

using MailServer = EmailConfiguration_MailServer;

// host "h", port 993, useSsl 1, authenticationType 1.
const ovpb::Bytes kServer = bytes({0x0A, 0x01, 'h', 0x10, 0xE1, 0x07, 0x18, 0x01, 0x20, 0x01});
// The four required switches of the account, all NO.
const ovpb::Bytes kSwitches = bytes({0x40, 0x00, 0x48, 0x00, 0x50, 0x00, 0x58, 0x00});

// Returns a builder rather than a built message, so that callers can still clear a field or add a
// password before building. All required server fields are set; only the host varies.
MailServer::Builder server(const std::string& host) {
  MailServer::Builder builder;
  builder.setHost(host).setPort(993).setUseSsl(true).setAuthenticationType(1);
  return builder;
}

// Sets exactly the fields the account cannot be built without. The case table in
// EveryRequiredFieldAndBothServersAreNeeded removes them one at a time, so a new required field
// has to be added in both places.
EmailConfiguration_Builder account() {
  EmailConfiguration_Builder builder;
  builder.setAccountType(2)
      .setIncomingMailServer(server("imap.example.org").build())
      .setOutgoingMailServer(server("smtp.example.org").build())
      .setOutgoingPasswordSameAsIncoming(false)
      .setPreventMove(false)
      .setPreventAppSheet(false)
      .setSmimeEnabled(false);
  return builder;
}

TEST(EmailConfigurationTest, EnumChecksAcceptOnlyOneAndTwo) {
  for (int32_t value : {-1, 0, 1, 2, 3}) {
    SCOPED_TRACE(value);
    // The values 0 and 3 sit just outside the range, and -1 covers negative numbers.
    const bool valid = value == 1 || value == 2;
    EXPECT_EQ(EmailAccountTypeIsValidValue(value), valid);
    EXPECT_EQ(MailServerAuthenticationTypeIsValidValue(value), valid);
  }
}

TEST(EmailConfigurationTest, DefaultInstancesReadTheFirstEnumValueAndAreIncomplete) {
  const auto& account = *EmailConfiguration::defaultInstance();
  EXPECT_FALSE(account.hasAccountType());
  EXPECT_EQ(account.accountType(), 1);
  // This compares pointers: an absent server must read as the one shared default instance, not as
  // an equal copy.
  EXPECT_EQ(account.incomingMailServer(), MailServer::defaultInstance());
  EXPECT_FALSE(account.isInitialized());

  const auto& server = *MailServer::defaultInstance();
  EXPECT_FALSE(server.hasAuthenticationType());
  EXPECT_EQ(server.authenticationType(), 1);
  EXPECT_EQ(server.port(), 0);
  EXPECT_FALSE(server.isInitialized());
}

TEST(EmailConfigurationTest, EveryRequiredFieldAndBothServersAreNeeded) {
  EXPECT_TRUE(account().build()->isInitialized());
  EXPECT_TRUE(MailServer::builder()
                  .setHost("h")
                  .setPort(25)
                  .setUseSsl(false)
                  .setAuthenticationType(2)
                  .build()
                  ->isInitialized());

  using Change = void (*)(EmailConfiguration_Builder&);
  // The first seven cases drop a required field of the account itself. The others leave the
  // account's own fields complete and break a nested message, which shows that the check descends
  // into both servers and into the optional signing certificate once it is present.
  const struct {
    const char* what;
    Change change;
  } cases[] = {
      {"accountType", [](EmailConfiguration_Builder& b) { b.clearAccountType(); }},
      {"incomingMailServer", [](EmailConfiguration_Builder& b) { b.clearIncomingMailServer(); }},
      {"outgoingMailServer", [](EmailConfiguration_Builder& b) { b.clearOutgoingMailServer(); }},
      {"outgoingPasswordSameAsIncoming",
       [](EmailConfiguration_Builder& b) { b.clearOutgoingPasswordSameAsIncoming(); }},
      {"preventMove", [](EmailConfiguration_Builder& b) { b.clearPreventMove(); }},
      {"preventAppSheet", [](EmailConfiguration_Builder& b) { b.clearPreventAppSheet(); }},
      {"smimeEnabled", [](EmailConfiguration_Builder& b) { b.clearSmimeEnabled(); }},
      {"incoming server without host",
       [](EmailConfiguration_Builder& b) {
         b.setIncomingMailServer(server("h").clearHost().buildPartial());
       }},
      {"incoming server without port",
       [](EmailConfiguration_Builder& b) {
         b.setIncomingMailServer(server("h").clearPort().buildPartial());
       }},
      {"outgoing server without useSsl",
       [](EmailConfiguration_Builder& b) {
         b.setOutgoingMailServer(server("h").clearUseSsl().buildPartial());
       }},
      {"outgoing server without authenticationType",
       [](EmailConfiguration_Builder& b) {
         b.setOutgoingMailServer(server("h").clearAuthenticationType().buildPartial());
       }},
      {"signing certificate without certificate",
       [](EmailConfiguration_Builder& b) {
         b.setSmimeSigningCertificate(
             CertificateConfiguration_CertificateEntry::builder().setName("n").buildPartial());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto builder = account();
    c.change(builder);
    // build() runs on a clone, so whatever it does to its builder cannot affect the buildPartial()
    // check that follows.
    EXPECT_EQ(failureKind([&] { builder.clone().build(); }), kUninitialized);
    EXPECT_FALSE(builder.buildPartial()->isInitialized());
  }
}

TEST(EmailConfigurationTest, SetServerBuilderChecksTheServer) {
  // Passing a builder instead of a built server must not get round the required-field check: with
  // the port cleared, the setter itself fails and no account is ever built.
  auto incomplete = server("h").clearPort();
  EXPECT_EQ(
      failureKind([&] { EmailConfiguration::builder().setIncomingMailServerBuilder(incomplete); }),
      kUninitialized);
  auto complete = server("h");
  EXPECT_TRUE(
      EmailConfiguration::builder().setIncomingMailServerBuilder(complete).hasIncomingMailServer());
}

TEST(EmailConfigurationTest, InvalidAccountTypeIsKeptAsUnknownAfterTheKnownFields) {
  // accountType 2, then 5; servers; switches; then a signing certificate (field 13).
  const auto input =
      joined({bytes({0x18, 0x02, 0x18, 0x05}), embedded(5, kServer), embedded(7, kServer),
              kSwitches, embedded(13, embedded(1, text("c")))});
  // The rejected 5 does not overwrite the earlier valid 2. It is written back after field 13
  // although its own number is 3, because unknown fields follow all the known ones.
  auto message = EmailConfiguration::parseFromData(input);
  EXPECT_TRUE(message->hasAccountType());
  EXPECT_EQ(message->accountType(), 2);
  EXPECT_EQ(message->data(),
            joined({bytes({0x18, 0x02}), embedded(5, kServer), embedded(7, kServer), kSwitches,
                    embedded(13, embedded(1, text("c"))), bytes({0x18, 0x05})}));
}

// An enum field whose only value is invalid counts as absent, both in the account and inside a
// server, where the failure still reaches the outer parse.
TEST(EmailConfigurationTest, OnlyInvalidEnumValuesLeaveRequiredFieldsAbsent) {
  const struct {
    const char* what;
    ovpb::Bytes input;
  } cases[] = {
      {"accountType 0",
       joined({embedded(5, kServer), embedded(7, kServer), kSwitches, bytes({0x18, 0x00})})},
      {"authenticationType 3",
       joined({bytes({0x18, 0x01}),
               embedded(5, bytes({0x0A, 0x01, 'h', 0x10, 0x19, 0x18, 0x00, 0x20, 0x03})),
               embedded(7, kServer), kSwitches})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failureKind([&] { EmailConfiguration::parseFromData(c.input); }), kUninitialized);
    // Both fields read 1 in either case, but for different reasons: where the bad value was sent,
    // 1 is the default of an absent field; in the other field, 1 was really sent.
    auto partial = EmailConfiguration::builder().mergeFromData(c.input).buildPartial();
    EXPECT_EQ(partial->accountType(), 1);
    EXPECT_EQ(partial->incomingMailServer()->authenticationType(), 1);
    // The bytes survive unchanged only because the bad field is already last in its own message:
    // 18 00 ends the account and 20 03 ends the server. Placed earlier, it would move to the end,
    // as in the accountType 5 test above.
    EXPECT_EQ(partial->data(), c.input);
  }
}

TEST(EmailConfigurationTest, RepeatedServerFieldMergesIntoOneServer) {
  // incomingMailServer {host "a", username "u"} then {host "b", port 25}.
  const auto first = joined({embedded(1, text("a")), embedded(5, text("u"))});
  const auto second = joined({embedded(1, text("b")), bytes({0x10, 0x19})});
  // The second occurrence of field 5 does not replace the first. Host "b" overrides "a", port 25
  // is added, and username "u" stays because the second server does not carry one. Both servers
  // are incomplete, hence buildPartial().
  auto message = EmailConfiguration::builder()
                     .mergeFromData(joined({embedded(5, first), embedded(5, second)}))
                     .buildPartial();
  const auto& incoming = *message->incomingMailServer();
  EXPECT_EQ(incoming.host(), "b");
  EXPECT_EQ(incoming.port(), 25);
  EXPECT_EQ(incoming.username(), "u");
}

TEST(EmailConfigurationTest, PrintedFormNestsServersAndRedactsTheirPasswords) {
  auto message =
      EmailConfiguration::builder()
          .setAccountType(2)
          .setIncomingMailServer(server("imap").setPassword("in-secret").build())
          .setOutgoingMailServer(server("smtp").setUsername("me").setPassword("out-secret").build())
          .setSmimeEnabled(true)
          .buildPartial();
  // Nested fields are indented by two spaces, booleans print as 0 or 1, and absent fields such as
  // preventMove get no line. The unredacted form does show the passwords.
  EXPECT_EQ(message->description(),
            "accountType: 2\n"
            "incomingMailServer {\n"
            "  host: imap\n"
            "  port: 993\n"
            "  useSsl: 1\n"
            "  authenticationType: 1\n"
            "  password: in-secret\n"
            "}\n"
            "outgoingMailServer {\n"
            "  host: smtp\n"
            "  port: 993\n"
            "  useSsl: 1\n"
            "  authenticationType: 1\n"
            "  username: me\n"
            "  password: out-secret\n"
            "}\n"
            "smimeEnabled: 1\n");
  const std::string redacted = message->redactedDescription();
  // Both passwords contain "secret", so one search covers the two servers. The two leading spaces
  // in the next search tie the placeholder to a nested server.
  EXPECT_EQ(redacted.find("secret"), std::string::npos);
  EXPECT_NE(redacted.find("  password: <redacted>\n"), std::string::npos);
}

}  // namespace
