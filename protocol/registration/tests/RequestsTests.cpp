/*
 * Covers the request records a client sends while registering: their exact bytes, the values the
 * parser refuses and the required-field check. The tests climb from a single nested record to
 * whole requests inside their envelope. build() and parseFromData() run the required-field check,
 * while buildPartial() and mergeFromData() let a test inspect a message that fails it. A refused
 * value is kept as an unknown field and written after the known ones, and several expected byte
 * strings depend on that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "protocol/certificates/CertificatesRoot.h"
#include "protocol/registration/RegistrationRoot.h"
#include "protocol/tests/WireCases.h"

namespace {

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::toHex;

using Detail = DeviceRegistrationRequest_DeviceRegistrationDetail;

// What the client fills from the device facts of a Mac with a Wi-Fi interface.
Detail::Builder macDetailBuilder() {
  // Handed out unbuilt so that each test can add or clear a field first. It sets the required
  // fields 1 to 6 and two optional ones, so build() passes without further changes.
  return Detail::builder()
      .setPlatformType(5)
      .setPlatformVersion("14.2.1")
      .setDeviceModelName("Mac14,2")
      .setClientVersion("1.0 (7)")
      .setClientAppBundleId("com.orvane.tidewell")
      .setLocale("en")
      .setRsn("C02X")
      .setWifiMac("a4:83:e7:00:00:01");
}

TEST(DeviceRegistrationDetail, MacDetailEncodesFieldsOneToSixThenSerialAndWifi) {
  auto detail = macDetailBuilder().build();
  // A tag is the field number times 8 plus the wire type, written as a varint. The first six fit
  // in one byte; rsn is field 18, so 18 * 8 + 2 = 146 becomes 92 01, and wifiMac, field 19,
  // becomes 9A 01.
  EXPECT_EQ(toHex(detail->data()),
            "08 05 12 06 31 34 2E 32 2E 31 1A 07 4D 61 63 31 34 2C 32 22 07 31 2E 30 20 28 37 29"
            " 2A 13 63 6F 6D 2E 6F 72 76 61 6E 65 2E 74 69 64 65 77 65 6C 6C 32 02 65 6E"
            " 92 01 04 43 30 32 58 9A 01 11 61 34 3A 38 33 3A 65 37 3A 30 30 3A 30 30 3A 30 31");
  EXPECT_EQ(detail->description(),
            "platformType: 5\n"
            "platformVersion: 14.2.1\n"
            "deviceModelName: Mac14,2\n"
            "clientVersion: 1.0 (7)\n"
            "clientAppBundleId: com.orvane.tidewell\n"
            "locale: en\n"
            "rsn: C02X\n"
            "wifiMac: a4:83:e7:00:00:01\n");

  // Built separately, so equality has to come from the field values, and equal messages must then
  // share a hash.
  auto again = macDetailBuilder().build();
  EXPECT_TRUE(detail->isEqual(*again));
  EXPECT_EQ(detail->hash(), again->hash());

  // A field set to the empty text is present: written, compared and printed.
  auto withImsi = macDetailBuilder().setImsi("").setAndroidWorkCapable(false).build();
  EXPECT_FALSE(withImsi->isEqual(*detail));
  // The four extra bytes are 42 00 for the empty imsi (field 8) and 78 00 for the false flag
  // (field 15). Both land between locale, field 6, and rsn, field 18, whatever the order of the
  // setter calls.
  EXPECT_EQ(withImsi->data().size(), detail->data().size() + 4);
  EXPECT_NE(toHex(withImsi->data()).find("32 02 65 6E 42 00 78 00 92 01"), std::string::npos);
  EXPECT_NE(withImsi->description().find("imsi: \nandroidWorkCapable: 0\n"), std::string::npos);
}

TEST(DeviceRegistrationDetail, ParsingChecksPlatformTypeAndCellularTechnology) {
  // Records of the required fields 2 to 6, each holding "x".
  const std::string requiredStrings = "12 01 78 1A 01 78 22 01 78 2A 01 78 32 01 78";
  struct Case {
    const char* name;
    std::string bytes;
    const char* failure;
    bool hasPlatformType;
    bool hasCellularTechnology;
    // What the partial message writes back. The refused platform type 7 moves from the front to
    // the end, behind the known fields. A refused cellular technology was already last, so its
    // bytes look unchanged and only the presence flag shows the refusal.
    std::string rewritten;
  };
  // The rows sit on the edges of the accepted values: platform type 6 passes and 7 does not,
  // cellular technology 4 passes while 0 and 5 do not. Refusing the platform type fails the whole
  // parse because that field is required; refusing the optional cellular technology does not.
  const Case cases[] = {
      {"platform type 7", "08 07 " + requiredStrings, "UninitializedMessage", false, false,
       requiredStrings + " 08 07"},
      {"platform type 6", "08 06 " + requiredStrings, "none", true, false,
       "08 06 " + requiredStrings},
      {"cellular technology 0", "08 05 " + requiredStrings + " 38 00", "none", true, false,
       "08 05 " + requiredStrings + " 38 00"},
      {"cellular technology 4", "08 05 " + requiredStrings + " 38 04", "none", true, true,
       "08 05 " + requiredStrings + " 38 04"},
      {"cellular technology 5", "08 05 " + requiredStrings + " 38 05", "none", true, false,
       "08 05 " + requiredStrings + " 38 05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = fromHex(c.bytes);
    EXPECT_EQ(failureKind([&] { Detail::parseFromData(bytes); }), c.failure);
    // The checked parse throws for an incomplete message, so the fields are read through a builder
    // that skips the check.
    auto partial = Detail::builder().mergeFromData(bytes).buildPartial();
    EXPECT_EQ(partial->hasPlatformType(), c.hasPlatformType);
    EXPECT_EQ(partial->hasCellularTechnology(), c.hasCellularTechnology);
    EXPECT_EQ(toHex(partial->data()), toHex(fromHex(c.rewritten)));
  }
}

TEST(DeviceRegistrationDetail, ClearingPlatformTypeRestoresOneAndFailsTheCheck) {
  auto builder = macDetailBuilder();
  builder.clearPlatformType();
  // The getter falls back to 1, yet the field counts as absent. The required-field check looks at
  // presence, so a readable default does not satisfy it.
  EXPECT_EQ(builder.platformType(), 1);
  EXPECT_FALSE(builder.hasPlatformType());
  EXPECT_EQ(failureKind([&] { builder.build(); }), "UninitializedMessage");
}

TEST(WhitelabelBrandingRegistrationRequest, FloatScaleEncodingEqualityAndHash) {
  auto withScale = [](float scale) {
    return WhitelabelBrandingRegistrationRequest::builder()
        .setPlatformType(5)
        .setScale(scale)
        .build();
  };
  // Tag 15 is field 2 with wire type 5: four bytes, lowest first. 1.5f has the bits 3FC00000 and
  // so is written 00 00 C0 3F; negative zero differs from zero only in the sign bit, the 80 in the
  // last byte.
  ovtest::runGoldenCases({
      {"one and a half", withScale(1.5f), "08 05 15 00 00 C0 3F", "platformType: 5\nscale: 1.5\n"},
      {"zero", withScale(0.0f), "08 05 15 00 00 00 00", "platformType: 5\nscale: 0\n"},
      {"negative zero", withScale(-0.0f), "08 05 15 00 00 00 80", "platformType: 5\nscale: -0\n"},
  });

  auto positiveZero =
      WhitelabelBrandingRegistrationRequest::builder().setPlatformType(5).setScale(0.0f).build();
  auto negativeZero =
      WhitelabelBrandingRegistrationRequest::builder().setPlatformType(5).setScale(-0.0f).build();
  // Equality follows float comparison, where 0 equals -0 although their encodings differ. The hash
  // therefore must not depend on the sign of zero, or equal messages would hash differently.
  EXPECT_TRUE(positiveZero->isEqual(*negativeZero));
  EXPECT_EQ(positiveZero->hash(), negativeZero->hash());

  auto notANumber = WhitelabelBrandingRegistrationRequest::builder()
                        .setPlatformType(5)
                        .setScale(std::numeric_limits<float>::quiet_NaN())
                        .build();
  // NaN is unequal to itself as a float, so this holds only because the message is compared with
  // the very same object. The parsed copy below is another object and has to differ.
  EXPECT_TRUE(notANumber->isEqual(*notANumber));
  EXPECT_FALSE(notANumber->isEqual(
      *WhitelabelBrandingRegistrationRequest::parseFromData(notANumber->data())));
}

TEST(WhitelabelBrandingRegistrationRequest, WrongWireTypeOrRefusedPlatformFailsTheCheck) {
  struct Case {
    const char* bytes;
    int unknownNumber;
  };
  // In the first row tag 10 announces field 2 as a varint, while scale is read from tag 15, so the
  // record is set aside under number 2 and scale stays missing. In the second row scale is fine
  // but platform type 7 is refused and kept under number 1.
  const Case cases[] = {{"08 05 10 01", 2}, {"08 07 15 00 00 C0 3F", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = fromHex(c.bytes);
    EXPECT_EQ(failureKind([&] { WhitelabelBrandingRegistrationRequest::parseFromData(bytes); }),
              "UninitializedMessage");
    auto partial =
        WhitelabelBrandingRegistrationRequest::builder().mergeFromData(bytes).buildPartial();
    EXPECT_EQ(partial->unknownFields()->fields().at(c.unknownNumber).varints.size(), 1u);
  }
}

TEST(RegistrationRequests, RequiredFieldChecksReachIntoNestedRecords) {
  auto credentials = RegistrationRequest_Credentials::builder().setUsername("u").build();
  auto detailWithoutLocale = macDetailBuilder().clearLocale().buildPartial();
  // Every call makes a new builder, so no row sees a detail set by another. Setting the terms flag
  // to false still makes it present, which is all the check asks for.
  auto deviceRequest = [&] {
    return DeviceRegistrationRequest::builder()
        .setCredentials(credentials)
        .setClientDeviceIdentifier("sn")
        .setTermsAccepted(false);
  };
  struct Case {
    const char* name;
    // Held as a function so that the failure is thrown inside failureKind() in the loop, not while
    // the table is being filled. The captured locals outlive that loop.
    std::function<void()> build;
    const char* failure;
  };
  const Case cases[] = {
      {"validation request with empty account details",
       [&] {
         CredentialsValidationRequest::builder()
             .setCredentials(credentials)
             .setClientDeviceIdentifier("sn")
             .setAccountDetails(RegistrationRequest_AccountDetails::builder().build())
             .build();
       },
       "none"},
      {"validation request without device identifier",
       [&] { CredentialsValidationRequest::builder().setCredentials(credentials).build(); },
       "UninitializedMessage"},
      {"device request without terms flag",
       [&] {
         DeviceRegistrationRequest::builder()
             .setCredentials(credentials)
             .setClientDeviceIdentifier("sn")
             .build();
       },
       "UninitializedMessage"},
      {"device request with complete detail",
       [&] { deviceRequest().setDeviceRegistrationDetail(macDetailBuilder().build()).build(); },
       "none"},
      {"device request with detail lacking locale",
       [&] { deviceRequest().setDeviceRegistrationDetail(detailWithoutLocale).build(); },
       "UninitializedMessage"},
      {"envelope carrying that device request",
       [&] {
         // The incomplete detail sits two levels down, inside an extension value. The inner
         // request uses buildPartial(), so the failure can only come from the envelope's own
         // build().
         RegistrationRequest::builder()
             .setType(3)
             .setExtension(
                 DeviceRegistrationRequest::request(),
                 deviceRequest().setDeviceRegistrationDetail(detailWithoutLocale).buildPartial())
             .build();
       },
       "UninitializedMessage"},
      {"signing request without csr",
       [] {
         CertificateSigningRegistrationRequest::builder().setClientDeviceIdentifier("sn").build();
       },
       "UninitializedMessage"},
      {"signing request with incomplete attestation",
       [] {
         // Both direct fields are set here, which leaves the nested attestation without its
         // response as the cause of the failure.
         CertificateSigningRegistrationRequest::builder()
             .setClientDeviceIdentifier("sn")
             .setCsr({0x30})
             .setSafetyNetAttestationInformation(
                 SafetyNetAttestationInformation::builder().buildPartial())
             .build();
       },
       "UninitializedMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureKind(c.build), c.failure);
  }
}

TEST(RegistrationRequests, CertificateSigningRequestTravelsAsExtension104) {
  const ovpb::Bytes csr = {0x30, 0x82, 0x01};
  // The certificates root's record has the same two fields, so either class gives these bytes.
  auto fromCertificatesRoot =
      CertificateSigningRequest::builder().setClientDeviceIdentifier("sn").setCsr(csr).build();
  auto payload = CertificateSigningRegistrationRequest::builder()
                     .setClientDeviceIdentifier("sn")
                     .setCsr(csr)
                     .build();
  EXPECT_EQ(toHex(payload->data()), "0A 02 73 6E 12 03 30 82 01");
  EXPECT_EQ(payload->data(), fromCertificatesRoot->data());
  EXPECT_EQ(payload->description(), fromCertificatesRoot->description());
  EXPECT_EQ(payload->redactedDescription(), "clientDeviceIdentifier: sn\ncsr: <redacted>\n");

  auto signing = RegistrationRequest::builder()
                     .setType(4)
                     .setExtension(CertificateSigningRegistrationRequest::request(), payload)
                     .build();
  const auto bytes = signing->data();
  // 104 * 8 + 2 = 834 gives the two-byte tag C2 06. The length 09 covers the payload: four bytes
  // for the identifier and five for the csr.
  EXPECT_EQ(toHex(bytes), "08 04 C2 06 09 0A 02 73 6E 12 03 30 82 01");

  auto typed = RegistrationRequest::parseFromData(bytes, RegistrationRoot::extensionRegistry());
  ASSERT_TRUE(typed->hasExtension(CertificateSigningRegistrationRequest::request()));
  auto read = typed->getExtension(CertificateSigningRegistrationRequest::request());
  EXPECT_EQ(read->clientDeviceIdentifier(), "sn");
  EXPECT_EQ(read->csr(), csr);
  EXPECT_FALSE(read->hasSafetyNetAttestationInformation());

  // Parsed without a registry, the payload stays an undecoded entry under 104, so nothing is lost
  // when the message is written again.
  auto untyped = RegistrationRequest::parseFromData(bytes);
  EXPECT_FALSE(untyped->hasExtension(CertificateSigningRegistrationRequest::request()));
  EXPECT_EQ(untyped->unknownFields()->fields().at(104).lengthDelimited,
            std::vector<ovpb::Bytes>{payload->data()});
  EXPECT_EQ(untyped->data(), bytes);
}

}  // namespace
