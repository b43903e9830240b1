/*
 * Covers the response records a server sends during registration: defaults, wire form, refused
 * enum values, merging and the check for required fields. Tables mostly build their messages with
 * buildPartial(), so that incomplete ones can be examined through isInitialized() and data()
 * without throwing. Completeness is decided recursively: a nested record that is set but
 * incomplete makes its parent incomplete too, even where the nested field itself is optional.
 * Short one-letter values keep the expected bytes readable.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/registration/RegistrationRoot.h"
#include "protocol/tests/WireCases.h"

namespace {

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::toHex;

// Gives a complete certificate record with both status and certificate bytes; tests that need an
// incomplete one build it by hand.
std::shared_ptr<const X509CertificateResponse> certificate(const ovpb::Bytes& der) {
  return X509CertificateResponse::builder().setStatus(1).setX509Certificate(der).build();
}

TEST(AuthenticationSchemeResponse, DefaultsAndClearedEnumsReadAsOne) {
  auto scheme = AuthenticationSchemeResponse::defaultInstance();
  // Absent enum fields read as 1 rather than 0, so callers must ask the has methods to tell a sent
  // 1 from a missing value.
  EXPECT_EQ(scheme->authenticationMode(), 1);
  EXPECT_EQ(scheme->presentationMode(), 1);
  EXPECT_EQ(scheme->regCookieUrl(), "");
  EXPECT_EQ(scheme->registrationAuthUrl(), "");
  EXPECT_FALSE(scheme->hasAuthenticationMode() || scheme->hasPresentationMode());

  auto builder =
      AuthenticationSchemeResponse::builder().setAuthenticationMode(3).setPresentationMode(2);
  // Both fields were set to something other than 1, so the values read next prove that clearing
  // restores the default and does not merely drop the presence flag.
  builder.clearAuthenticationMode().clearPresentationMode();
  EXPECT_EQ(builder.authenticationMode(), 1);
  EXPECT_EQ(builder.presentationMode(), 1);
  EXPECT_FALSE(builder.hasAuthenticationMode());
}

TEST(AuthenticationSchemeResponse, ParsingRefusesModesOutsideTheirRanges) {
  // partialSignup and pinResetByUser, both NO, are the other required fields.
  struct Case {
    const char* name;
    const char* bytes;
    const char* failure;
    bool hasAuthenticationMode;
    bool hasPresentationMode;
    // Refused values are written after the known fields. In the mode 5 row the input starts with
    // 08 05 and the output ends with it; presentation mode 3 already stood last, so its bytes keep
    // their place.
    const char* rewritten;
  };
  // Authentication mode 4 is accepted while 0 and 5 are refused, and presentation mode 2 is
  // accepted while 3 is refused. Only the first field is required, so a refused presentation mode
  // still lets the parse succeed. In the first row 52 02 2F 6C is field 10 holding the text "/l".
  const Case cases[] = {
      {"web login", "08 04 10 00 20 00 48 02 52 02 2F 6C", "none", true, true,
       "08 04 10 00 20 00 48 02 52 02 2F 6C"},
      {"authentication mode 5", "08 05 10 00 20 00", "UninitializedMessage", false, false,
       "10 00 20 00 08 05"},
      {"authentication mode 0", "08 00 10 00 20 00", "UninitializedMessage", false, false,
       "10 00 20 00 08 00"},
      {"presentation mode 3 leaves the native form", "08 01 10 00 20 00 48 03", "none", true, false,
       "08 01 10 00 20 00 48 03"},
      {"without pinResetByUser", "08 01 10 00", "UninitializedMessage", true, false, "08 01 10 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = fromHex(c.bytes);
    EXPECT_EQ(failureKind([&] { AuthenticationSchemeResponse::parseFromData(bytes); }), c.failure);
    // Reads the same bytes without the check, so that the rows whose parse throws can also show
    // what was kept.
    auto partial = AuthenticationSchemeResponse::builder().mergeFromData(bytes).buildPartial();
    EXPECT_EQ(partial->hasAuthenticationMode(), c.hasAuthenticationMode);
    EXPECT_EQ(partial->hasPresentationMode(), c.hasPresentationMode);
    EXPECT_EQ(toHex(partial->data()), c.rewritten);
  }
}

TEST(CredentialsValidationResponse, ListsAndNestedRecordsDecideTheCheck) {
  auto device = RegistrationResponse_RegisteredDevice::builder()
                    .setClientDeviceIdentifier("d")
                    .setPlatformType(5)
                    .setDeviceModelName("m")
                    .setLastCheckinMsec(1)
                    .build();
  auto incompleteDevice = RegistrationResponse_RegisteredDevice::builder()
                              .setClientDeviceIdentifier("d")
                              .buildPartial();
  auto incompleteAccount = CredentialsValidationResponse_CurrentAccountDetails::builder()
                               .setLastname("l")
                               .setFirstname("f")
                               .buildPartial();
  struct Case {
    const char* name;
    std::shared_ptr<const CredentialsValidationResponse> response;
    bool initialized;
    const char* bytes;
  };
  // An empty response is complete, since none of its own fields is required. In the complete
  // device row, 12 is field 2 and 0A its length of ten bytes: 3 for the identifier, 2 for the
  // platform, 3 for the model and 2 for the check-in time.
  const Case cases[] = {
      {"empty", CredentialsValidationResponse::builder().buildPartial(), true, ""},
      {"terms only", CredentialsValidationResponse::builder().setTerms("t").buildPartial(), true,
       "0A 01 74"},
      {"complete device",
       CredentialsValidationResponse::builder().addRegisteredDevices(device).buildPartial(), true,
       "12 0A 0A 01 64 10 05 1A 01 6D 20 01"},
      {"incomplete device",
       CredentialsValidationResponse::builder()
           .addRegisteredDevices(incompleteDevice)
           .buildPartial(),
       false, "12 03 0A 01 64"},
      {"account details without display name",
       CredentialsValidationResponse::builder()
           .setCurrentAccountDetails(incompleteAccount)
           .buildPartial(),
       false, "1A 06 0A 01 6C 12 01 66"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response->isInitialized(), c.initialized);
    EXPECT_EQ(toHex(c.response->data()), c.bytes);
  }

  // Parsing bytes without any list entry leaves the lists absent, so the copy equals the original.
  auto absentLists = CredentialsValidationResponse::builder().setTerms("t").build();
  EXPECT_TRUE(
      absentLists->isEqual(*CredentialsValidationResponse::parseFromData(absentLists->data())));
  // A list set to empty is held as present and differs from one that was never set. The protobuf
  // wire format has no bytes for an empty list, so this difference exists only in memory.
  auto presentEmptyList =
      CredentialsValidationResponse::builder().setTerms("t").setRegisteredDevicesArray({}).build();
  EXPECT_FALSE(absentLists->isEqual(*presentEmptyList));
}

TEST(DeviceRegistrationResponse, DefaultsReadThroughWithoutPresence) {
  auto response = DeviceRegistrationResponse::defaultInstance();
  EXPECT_FALSE(response->hasCertificateRequestProfile());
  // Compares pointers: an absent record reads as the shared default instance and not as null, so
  // callers can read through it without a null check.
  EXPECT_EQ(response->certificateRequestProfile(), CertificateRequestProfile::defaultInstance());
  EXPECT_TRUE(response->nonce().empty());
  EXPECT_EQ(response->apiKey(), "");
  // The default instance lacks a required field, so it can be read and encoded but would not pass
  // build().
  EXPECT_FALSE(response->isInitialized());
  EXPECT_TRUE(response->data().empty());

  auto builder = DeviceRegistrationResponse::builder().setNonce({1, 2}).setApiKey("k");
  // Only the fields that are present are printed, and both have their contents replaced, so
  // neither the nonce nor the key shows in the redacted text.
  EXPECT_EQ(builder.buildPartial()->redactedDescription(),
            "nonce: <redacted>\napiKey: <redacted>\n");
  builder.clearNonce().clearCertificateRequestProfile();
  EXPECT_FALSE(builder.hasNonce());
  EXPECT_TRUE(builder.nonce().empty());
  EXPECT_EQ(builder.certificateRequestProfile(), CertificateRequestProfile::defaultInstance());
}

TEST(CertificateSigningRegistrationResponse, WritesInNumberOrderWithTwoByteTagsFromSixteen) {
  // The setters run roughly in reverse field order to show that the output follows field numbers
  // and not the order of calls.
  auto response = CertificateSigningRegistrationResponse::builder()
                      .setMinProfileVersion("v")
                      .setLinkfoldCheckInUrl("l")
                      .setMdmProfileInstalled(true)
                      .setCookie("c")
                      .setWebAppStorefrontUrl("w")
                      .setCheckinUrl("h")
                      .setX509CertificateResponse(certificate({0x30}))
                      .build();
  // Field 15 is the last with a one-byte tag: 15 * 8 = 120 is 78. Field 16 gives 16 * 8 + 2 = 130,
  // which needs two varint bytes, 82 01, and field 17 gives 8A 01. The leading 0A 05 wraps the
  // certificate record of five bytes.
  EXPECT_EQ(toHex(response->data()),
            "0A 05 08 01 1A 01 30 12 01 68 1A 01 77 5A 01 63 78 01 82 01 01 6C 8A 01 01 76");
  // The cookie is hidden, while the certificate bytes are still shown as hex. Nested records are
  // indented by two spaces.
  EXPECT_EQ(response->redactedDescription(),
            "x509CertificateResponse {\n"
            "  status: 1\n"
            "  x509Certificate: <30>\n"
            "}\n"
            "checkinUrl: h\n"
            "webAppStorefrontUrl: w\n"
            "cookie: <redacted>\n"
            "mdmProfileInstalled: 1\n"
            "linkfoldCheckInUrl: l\n"
            "minProfileVersion: v\n");
  auto parsed = CertificateSigningRegistrationResponse::parseFromData(response->data());
  EXPECT_TRUE(parsed->isEqual(*response));
}

TEST(CertificateSigningRegistrationResponse, RequiredFieldsAndPortalConfiguration) {
  // Sets the three required fields and nothing else. Each call returns a new builder, so a row can
  // clear or replace one field without touching the others.
  auto minimal = [] {
    return CertificateSigningRegistrationResponse::builder()
        .setX509CertificateResponse(certificate({0x30}))
        .setCheckinUrl("h")
        .setWebAppStorefrontUrl("w");
  };
  struct Case {
    const char* name;
    std::shared_ptr<const CertificateSigningRegistrationResponse> response;
    bool initialized;
  };
  // The portal configuration may be left out, as the first row shows, but once set it has to be
  // complete: an address without the supported authentication type makes the whole response
  // incomplete.
  const Case cases[] = {
      {"minimal", minimal().buildPartial(), true},
      {"without web storefront", minimal().clearWebAppStorefrontUrl().buildPartial(), false},
      {"incomplete certificate",
       minimal()
           .setX509CertificateResponse(
               X509CertificateResponse::builder().setStatus(1).buildPartial())
           .buildPartial(),
       false},
      {"incomplete portal configuration",
       minimal()
           .setSelfServicePortalConfiguration(SelfServicePortalConfiguration::builder()
                                                  .setSelfServicePortalUrl("p")
                                                  .buildPartial())
           .buildPartial(),
       false},
      {"complete portal configuration",
       minimal()
           .setSelfServicePortalConfiguration(SelfServicePortalConfiguration::builder()
                                                  .setSelfServicePortalUrl("p")
                                                  .setAuthTypeSupported(1)
                                                  .build())
           .buildPartial(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response->isInitialized(), c.initialized);
  }
}

TEST(CertificateSigningRegistrationResponse, MergingMergesTheCertificateFieldByField) {
  // Holds a message but no certificate bytes, whereas the incoming record has bytes but no
  // message. The merged record can have both only if the two are combined field by field.
  auto held =
      CertificateSigningRegistrationResponse::builder()
          .setX509CertificateResponse(
              X509CertificateResponse::builder().setStatus(1).setMessage("m").buildPartial())
          .buildPartial();
  auto incoming = CertificateSigningRegistrationResponse::builder()
                      .setX509CertificateResponse(certificate({0x30, 0x01}))
                      .setCheckinUrl("h")
                      .buildPartial();
  // Starts from the held values, so the merge meets a certificate record that is already present;
  // replacing that record outright would lose "m".
  auto merged = CertificateSigningRegistrationResponse::builderWithPrototype(*held)
                    .mergeFrom(*incoming)
                    .buildPartial();
  EXPECT_EQ(merged->x509CertificateResponse()->message(), "m");
  EXPECT_EQ(merged->x509CertificateResponse()->x509Certificate(), (ovpb::Bytes{0x30, 0x01}));
  EXPECT_EQ(merged->checkinUrl(), "h");

  // Into a builder still at the default instance, the value is taken as it is.
  auto taken =
      CertificateSigningRegistrationResponse::builder().mergeFrom(*incoming).buildPartial();
  // Pointer equality: nothing was held to merge with, so the builder keeps the incoming record
  // itself and makes no copy.
  EXPECT_EQ(taken->x509CertificateResponse(), incoming->x509CertificateResponse());
}

TEST(TermsAndBrandingResponses, PresenceAndRequiredFields) {
  auto tos = TOSResponse::defaultInstance();
  // Both fields are optional, so the empty terms response is complete, unlike the branding
  // response further down.
  EXPECT_TRUE(tos->isInitialized());
  EXPECT_TRUE(tos->data().empty());
  EXPECT_EQ(tos->tosUrl(), "");

  auto tokenOnly = TOSResponse::builder().setTosAuthToken("k").build();
  EXPECT_EQ(toHex(tokenOnly->data()), "12 01 6B");
  EXPECT_EQ(tokenOnly->redactedDescription(), "tosAuthToken: <redacted>\n");
  auto parsed = TOSResponse::parseFromData(tokenOnly->data());
  // A token without an address is valid. The address then reads as empty text, so presence has to
  // be asked for separately.
  EXPECT_FALSE(parsed->hasTosUrl());
  EXPECT_EQ(parsed->tosUrl(), "");
  EXPECT_EQ(parsed->tosAuthToken(), "k");

  auto branding = WhitelabelBrandingDetailsRegistrationResponse::defaultInstance();
  EXPECT_FALSE(branding->isInitialized());
  EXPECT_EQ(branding->details(), WhitelabelBrandingDetails::defaultInstance());
  // The details field is set here, but the record inside is incomplete, so the outer build()
  // throws. Giving it a scale is enough to make the same call pass below.
  EXPECT_EQ(failureKind([] {
              WhitelabelBrandingDetailsRegistrationResponse::builder()
                  .setDetails(WhitelabelBrandingDetails::builder().buildPartial())
                  .build();
            }),
            "UninitializedMessage");
  EXPECT_EQ(failureKind([] {
              WhitelabelBrandingDetailsRegistrationResponse::builder()
                  .setDetails(WhitelabelBrandingDetails::builder().setScale(2).build())
                  .build();
            }),
            "none");
}

TEST(AddressAndPinMessages, RequiredFieldsAndStatusCheck) {
  // Setting the address to empty text makes it present: it is written as tag 0A with length 00 and
  // satisfies the required-field check. The default instance has no address at all, writes nothing
  // and is incomplete.
  EXPECT_EQ(toHex(DeviceRegistrationUrlResponse::builder().setUrl("").build()->data()), "0A 00");
  EXPECT_FALSE(DeviceRegistrationUrlResponse::defaultInstance()->isInitialized());
  EXPECT_TRUE(DeviceRegistrationUrlResponse::defaultInstance()->data().empty());
  EXPECT_EQ(failureKind([] { RegistrationPinRequest::builder().build(); }), "UninitializedMessage");

  const auto& pin = RegistrationPinResponse::messageClassInfo();
  // Each row gives the input, whether the message counts as complete, and the bytes written back.
  // Status 6 is refused, but after a valid 1 it does not erase that value: 1 stays in the field
  // and 08 06 follows as an unknown record. The error record is checked as well; without its
  // message its length drops from 8 to 5 bytes and the whole response becomes incomplete.
  ovtest::runWireCases({
      {"status 5", pin, "08 05", true, "08 05"},
      {"status 6", pin, "08 06", false, "08 06"},
      {"status 1 then 6", pin, "08 01 08 06", true, "08 01 08 06"},
      {"error record", pin, "08 02 12 08 08 01 12 01 43 1A 01 4D", true,
       "08 02 12 08 08 01 12 01 43 1A 01 4D"},
      {"error record without message", pin, "08 02 12 05 08 01 12 01 43", false,
       "08 02 12 05 08 01 12 01 43"},
  });
}

}  // namespace
