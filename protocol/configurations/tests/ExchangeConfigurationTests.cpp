/*
 * Tests the Exchange account payload: which fields must be present, how repeated preferences and
 * certificate entries parse and merge, and how the message is printed. Most tests start from
 * requiredOnly() or from its encoding kRequiredOnly, which describe the same message and must
 * change together. On top of that base they add the one field under test, so that the expected
 * output is the base plus a few known bytes. Values the parser cannot accept are followed into the
 * unknown fields and back out to the wire.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/NetworkWire.h"

using namespace network_test;

namespace {

using Entry = CertificateConfiguration_CertificateEntry;

// The nine required fields, all at their defaults.
const ovpb::Bytes kRequiredOnly = bytes({0x0A, 0x00, 0x10, 0x00, 0x40, 0x00, 0x48, 0x00, 0x50, 0x00,
                                         0x58, 0x00, 0x60, 0x00, 0x68, 0x00, 0x70, 0x00});

// Setting a field to its default still marks it as present. Leaving out setHost("") would
// therefore make the message incomplete, even though host() would read the same.
ExchangeConfiguration_Builder requiredOnly() {
  ExchangeConfiguration_Builder builder;
  builder.setHost("")
      .setUseSsl(false)
      .setPreventMove(false)
      .setPreventAppSheet(false)
      .setSmimeEnabled(false)
      .setSyncCalendar(false)
      .setSyncContacts(false)
      .setSyncEmail(false)
      .setSyncTasks(false);
  return builder;
}

// The certificate is the only field an entry needs to pass build(); name and password may be
// absent.
std::shared_ptr<const Entry> entry(const std::string& certificate) {
  return Entry::builder().setCertificate(text(certificate)).build();
}

TEST(ExchangeConfigurationTest, DefaultInstanceHasNothingPresentAndIsIncomplete) {
  const auto& message = *ExchangeConfiguration::defaultInstance();
  EXPECT_FALSE(message.isInitialized());
  EXPECT_FALSE(message.hasHost());
  EXPECT_FALSE(message.hasUseSsl());
  EXPECT_EQ(message.mailNumberOfPastDaysToSync(), 0);
  EXPECT_FALSE(message.hasIdentityCertificate());
  // An absent certificate reads as the shared default entry. The comparison is by pointer, so an
  // equal copy would not do, and presence has to be asked through hasIdentityCertificate().
  EXPECT_EQ(message.identityCertificate(), Entry::defaultInstance());
  EXPECT_EQ(message.smimeSigningCertificate(), Entry::defaultInstance());
  EXPECT_EQ(message.smimeEncryptionCertificate(), Entry::defaultInstance());
  EXPECT_TRUE(message.clientPreferences().empty());
  EXPECT_TRUE(message.data().empty());
}

TEST(ExchangeConfigurationTest, RequiredFieldsAtTheirDefaultsAreWrittenAndEachOneIsNeeded) {
  auto complete = requiredOnly().build();
  EXPECT_TRUE(complete->isInitialized());
  // Present fields are written even when empty, false or zero: the empty host becomes 0A 00 and
  // useSsl NO becomes 10 00.
  EXPECT_EQ(complete->data(), kRequiredOnly);

  using Clear = ExchangeConfiguration_Builder& (ExchangeConfiguration_Builder::*)();
  // The clear methods share one signature, so the table can hold member pointers. A new required
  // field needs a row here as well as a setter call in requiredOnly().
  const struct {
    const char* field;
    Clear clear;
  } cases[] = {
      {"host", &ExchangeConfiguration_Builder::clearHost},
      {"useSsl", &ExchangeConfiguration_Builder::clearUseSsl},
      {"preventMove", &ExchangeConfiguration_Builder::clearPreventMove},
      {"preventAppSheet", &ExchangeConfiguration_Builder::clearPreventAppSheet},
      {"smimeEnabled", &ExchangeConfiguration_Builder::clearSmimeEnabled},
      {"syncCalendar", &ExchangeConfiguration_Builder::clearSyncCalendar},
      {"syncContacts", &ExchangeConfiguration_Builder::clearSyncContacts},
      {"syncEmail", &ExchangeConfiguration_Builder::clearSyncEmail},
      {"syncTasks", &ExchangeConfiguration_Builder::clearSyncTasks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto builder = requiredOnly();
    (builder.*c.clear)();
    // The clone takes the failing build(), which leaves the builder itself for buildPartial().
    EXPECT_EQ(failureKind([&] { builder.clone().build(); }), kUninitialized);
    auto partial = builder.buildPartial();
    EXPECT_FALSE(partial->isInitialized());
    // The partial message is written without the cleared field, so parsing its bytes must fail
    // just as building did.
    EXPECT_EQ(failureKind([&] { ExchangeConfiguration::parseFromData(partial->data()); }),
              kUninitialized);
  }
}

// The certificate fields are optional, so leaving them out is fine, but an entry that is present
// must be complete. A name alone does not make it so.
TEST(ExchangeConfigurationTest, IncompleteCertificateEntryMakesTheMessageIncomplete) {
  for (auto setter : {&ExchangeConfiguration_Builder::setIdentityCertificate,
                      &ExchangeConfiguration_Builder::setSmimeSigningCertificate,
                      &ExchangeConfiguration_Builder::setSmimeEncryptionCertificate}) {
    auto builder = requiredOnly();
    (builder.*setter)(Entry::builder().setName("no certificate").buildPartial());
    EXPECT_FALSE(builder.buildPartial()->isInitialized());

    auto withCertificate = requiredOnly();
    (withCertificate.*setter)(entry("der"));
    EXPECT_TRUE(withCertificate.buildPartial()->isInitialized());
  }
}

TEST(ExchangeConfigurationTest, ClientPreferencesKeepValidValuesAndCarryTheOthersAsUnknown) {
  // Field 19 as the varints 2, 7 and 1, then tenantGuid "t".
  const auto input = joined({kRequiredOnly, bytes({0x98, 0x01, 0x02, 0x98, 0x01, 0x07, 0x98, 0x01,
                                                   0x01, 0xAA, 0x01, 0x01, 't'})});
  // The tag 98 01 is 152, that is field 19 shifted left by 3 with wire type 0. Of the values 2, 7
  // and 1, the list keeps 2 and 1 in arrival order, and 7 goes to the unknown fields. Index 2 is
  // thus already past the end, although three values were sent.
  auto message = ExchangeConfiguration::parseFromData(input);
  EXPECT_EQ(message->clientPreferences(), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(message->clientPreferencesAtIndex(1), 1);
  EXPECT_THROW(message->clientPreferencesAtIndex(2), std::out_of_range);
  EXPECT_EQ(message->unknownFields()->fields().at(19).varints, (std::vector<uint64_t>{7}));
  // Known elements at their field position; the rejected 7 after field 21.
  EXPECT_EQ(message->data(), joined({kRequiredOnly, bytes({0x98, 0x01, 0x02, 0x98, 0x01, 0x01, 0xAA,
                                                           0x01, 0x01, 't', 0x98, 0x01, 0x07})}));
}

TEST(ExchangeConfigurationTest, PackedClientPreferencesStayUnknownAndAreWrittenBackUnchanged) {
  const auto packed = bytes({0x9A, 0x01, 0x02, 0x01, 0x02});
  // The tag 9A 01 is 154, field 19 with wire type 2, and its body holds 1 and 2. Both would be
  // accepted as separate varints, but the packed form is not unpacked: the body is kept whole as a
  // length-delimited unknown field.
  auto message = ExchangeConfiguration::parseFromData(joined({kRequiredOnly, packed}));
  EXPECT_TRUE(message->clientPreferences().empty());
  EXPECT_EQ(message->unknownFields()->fields().at(19).lengthDelimited,
            (std::vector<ovpb::Bytes>{bytes({0x01, 0x02})}));
  EXPECT_EQ(message->data(), joined({kRequiredOnly, packed}));
}

TEST(ExchangeConfigurationTest, RepeatedCertificateFieldMergesIntoOneEntry) {
  // identityCertificate {certificate "a", name "n"} then {certificate "b", password "p"}.
  const auto first = joined({embedded(1, text("a")), embedded(3, text("n"))});
  const auto second = joined({embedded(1, text("b")), embedded(2, text("p"))});
  // Two occurrences of field 15 build up one entry: certificate "b" overrides "a", password "p" is
  // added, and name "n" survives because the second occurrence has none.
  auto message = ExchangeConfiguration::parseFromData(
      joined({kRequiredOnly, embedded(15, first), embedded(15, second)}));
  const auto& identity = *message->identityCertificate();
  EXPECT_EQ(identity.certificate(), text("b"));
  EXPECT_EQ(identity.password(), "p");
  EXPECT_EQ(identity.name(), "n");
}

TEST(ExchangeConfigurationTest, MergeAppendsPreferencesAndMergesCertificates) {
  auto mine =
      requiredOnly()
          .addClientPreferences(1)
          .setIdentityCertificate(Entry::builder().setCertificate(text("a")).setName("n").build())
          .build();
  // This side has only one required field, the host, so it needs buildPartial(). The merged result
  // still passes build(), since fields absent here leave the values of the other side in place.
  auto theirs = ExchangeConfiguration::builder()
                    .setHost("mail.example.org")
                    .addClientPreferences(2)
                    .setIdentityCertificate(entry("b"))
                    .buildPartial();
  auto merged = mine->toBuilder().mergeFrom(*theirs).build();
  EXPECT_EQ(merged->host(), "mail.example.org");
  // Repeated values are appended after the existing ones, while single fields take the incoming
  // value.
  EXPECT_EQ(merged->clientPreferences(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(merged->identityCertificate()->certificate(), text("b"));
  EXPECT_EQ(merged->identityCertificate()->name(), "n");

  // The default instance has nothing present, so merging it must not reset fields to their
  // defaults or touch the preference list.
  auto unchanged = mine->toBuilder().mergeFrom(*ExchangeConfiguration::defaultInstance()).build();
  EXPECT_TRUE(unchanged->isEqual(*mine));
}

TEST(ExchangeConfigurationTest, PrintedFormShowsThePasswordOnlyWhenNotRedacted) {
  auto message = requiredOnly()
                     .setHost("mail.example.org")
                     .setPassword("hunter2")
                     .setMailNumberOfPastDaysToSync(14)
                     .addClientPreferences(2)
                     .addClientPreferences(1)
                     .build();
  // A repeated field prints one line per element in insertion order, here 2 before 1, and not
  // sorted.
  EXPECT_EQ(message->description(),
            "host: mail.example.org\n"
            "useSsl: 0\n"
            "password: hunter2\n"
            "mailNumberOfPastDaysToSync: 14\n"
            "preventMove: 0\n"
            "preventAppSheet: 0\n"
            "smimeEnabled: 0\n"
            "syncCalendar: 0\n"
            "syncContacts: 0\n"
            "syncEmail: 0\n"
            "syncTasks: 0\n"
            "clientPreferences: 2\n"
            "clientPreferences: 1\n");
  const std::string redacted = message->redactedDescription();
  EXPECT_EQ(redacted.find("hunter2"), std::string::npos);
  EXPECT_NE(redacted.find("password: <redacted>\n"), std::string::npos);
}

}  // namespace
