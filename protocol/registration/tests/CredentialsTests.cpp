/*
 * Pins down how enrolment credentials are encoded, checked, read when unset and printed for logs.
 * Golden cases compare the bytes for three ways of signing in, and the later tests build messages
 * with chosen fields left out or filled in. Missing required fields are reported by the outermost
 * build(), even when they belong to a nested message. Secrets are masked by redactedDescription(),
 * while description() shows them as they are.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/registration/RegistrationRoot.h"
#include "protocol/tests/WireCases.h"

namespace {

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::toHex;

// Returns hex for the text alone; tag and length are added by the caller. For 32 characters the
// length byte is 20 in hex.
std::string hexOf(const std::string& text) { return toHex(ovpb::Bytes(text.begin(), text.end())); }

TEST(RegistrationCredentials, EachEnrolmentModeWritesOnlyItsFields) {
  // Native entry sends 32 upper-case hex digits per short text (one AES block).
  const std::string encryptedUser(32, 'A');
  const std::string encryptedPassword = "0123456789ABCDEF0123456789ABCDEF";
  // A field that was not set leaves no trace in the bytes. In the web login, 0A 03 introduces the
  // three letters of "bob" as field 1, and 32 is 6 * 8 + 2, so the nonce is field 6 with one byte,
  // 74.
  const std::vector<ovtest::GoldenCase> cases = {
      {"native entry",
       RegistrationRequest_Credentials::builder()
           .setUsername(encryptedUser)
           .setPassword(encryptedPassword)
           .build(),
       "0A 20 " + hexOf(encryptedUser) + " 12 20 " + hexOf(encryptedPassword)},
      {"web login",
       RegistrationRequest_Credentials::builder().setUsername("bob").setHybridNonce("t").build(),
       "0A 03 62 6F 62 32 01 74"},
      {"silent, before the first answer",
       RegistrationRequest_Credentials::builder().setUsername("bob").setZeroTouchNonce("").build(),
       "0A 03 62 6F 62 2A 00"},
  };
  ovtest::runGoldenCases(cases);
  for (const ovtest::GoldenCase& c : cases) {
    // The golden case holds its message through a general type, so it is converted back before the
    // pin can be queried.
    EXPECT_FALSE(ovtest::as<RegistrationRequest_Credentials>(*c.message).hasPin()) << c.name;
  }
}

TEST(RegistrationCredentials, RequiredFieldsIncludeTheBulkEnrolmentToken) {
  // buildPartial() is needed to obtain this message at all, since build() would already refuse it
  // here and the check of the enclosing credentials would not be reached.
  auto bulkWithoutToken =
      RegistrationRequest_Credentials_BulkEnrollment::builder().setSerialNumber("s").buildPartial();
  auto bulkWithToken =
      RegistrationRequest_Credentials_BulkEnrollment::builder().setToken("t").build();
  struct Case {
    const char* name;
    RegistrationRequest_Credentials_Builder builder;
    const char* failure;
  };
  // An unset bulk enrolment is not examined, so a user name alone is enough. Once the nested
  // message is set, its token becomes necessary too.
  Case cases[] = {
      {"no user name", RegistrationRequest_Credentials::builder().setPassword("p"),
       "UninitializedMessage"},
      {"user name only", RegistrationRequest_Credentials::builder().setUsername("u"), "none"},
      {"bulk enrolment without token",
       RegistrationRequest_Credentials::builder().setUsername("u").setBulkEnrollment(
           bulkWithoutToken),
       "UninitializedMessage"},
      {"bulk enrolment with token",
       RegistrationRequest_Credentials::builder().setUsername("u").setBulkEnrollment(bulkWithToken),
       "none"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureKind([&] { c.builder.build(); }), c.failure);
  }
  // The failure travels out to the request that carries the credentials.
  auto request = DeviceRegistrationRequest::builder()
                     .setCredentials(RegistrationRequest_Credentials::builder().buildPartial())
                     .setClientDeviceIdentifier("sn")
                     .setTermsAccepted(true);
  // The identifier and the terms flag are set, which leaves the missing user name two levels down
  // as the cause of the failure.
  EXPECT_EQ(failureKind([&] { request.build(); }), "UninitializedMessage");
}

TEST(RegistrationCredentials, UnsetBulkEnrolmentReadsAsDefaultAndIsNotPrinted) {
  auto credentials = RegistrationRequest_Credentials::builder().setUsername("u").build();
  EXPECT_FALSE(credentials->hasBulkEnrollment());
  // Reading an unset nested message gives its default instance, so callers need
  // hasBulkEnrollment() to learn whether one was really sent.
  EXPECT_EQ(credentials->bulkEnrollment(),
            RegistrationRequest_Credentials_BulkEnrollment::defaultInstance());
  EXPECT_EQ(credentials->description(), "username: u\n");

  auto accountDetails = RegistrationRequest_AccountDetails::builder().build();
  // Account details have no required field: build() succeeds with nothing set and the encoding is
  // empty.
  EXPECT_TRUE(accountDetails->isInitialized());
  EXPECT_TRUE(accountDetails->data().empty());
}

TEST(RegistrationCredentials, RedactedFormMasksPasswordsPinsTokensAndNonces) {
  auto credentials =
      RegistrationRequest_Credentials::builder()
          .setUsername("u")
          .setPassword("p")
          .setPin("1")
          .setToken("t")
          .setZeroTouchNonce("z")
          .setHybridNonce("h")
          .setClientId("c")
          .setBulkEnrollment(RegistrationRequest_Credentials_BulkEnrollment::builder()
                                 .setToken("b")
                                 .setSerialNumber("s")
                                 .build())
          .build();
  // The user name, client id and serial number stay readable so that a log entry can be matched to
  // a device. Masking also reaches into the nested message, where the token is replaced at its own
  // indentation.
  EXPECT_EQ(credentials->redactedDescription(),
            "username: u\n"
            "password: <redacted>\n"
            "pin: <redacted>\n"
            "token: <redacted>\n"
            "zeroTouchNonce: <redacted>\n"
            "hybridNonce: <redacted>\n"
            "clientId: c\n"
            "bulkEnrollment {\n"
            "  token: <redacted>\n"
            "  serialNumber: s\n"
            "}\n");
  // Shows that masking belongs to redactedDescription(): the plain description contains the
  // password, so it must not be used for logs.
  EXPECT_NE(credentials->description().find("password: p\n"), std::string::npos);

  auto account = RegistrationRequest_AccountDetails::builder()
                     .setLastname("l")
                     .setPasswordUpdate("secret")
                     .build();
  // A new password sent with the account details is masked as well, although it is held in another
  // message than the credentials.
  EXPECT_EQ(account->redactedDescription(), "lastname: l\npasswordUpdate: <redacted>\n");
}

}  // namespace
