/*
 * Covers the outer registration request and response: field order, defaults, accepted enum values,
 * error records and registered devices. A value outside an enum's range is not stored in its field
 * but kept as an unknown varint, which leaves a required field unset and makes parseFromData()
 * fail. The tests therefore read such bytes a second time with mergeFromData() and buildPartial(),
 * which skip that check, to see what was kept and how it is written again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "protocol/registration/RegistrationRoot.h"
#include "protocol/tests/MessageTestSupport.h"

namespace {

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::toHex;

// Holds just enough for build() to succeed. The terms flag is set to false on purpose: a set field
// is written even when its value is zero, here as 18 00.
std::shared_ptr<const DeviceRegistrationRequest> capabilitiesDeviceRequest() {
  return DeviceRegistrationRequest::builder()
      .setCredentials(RegistrationRequest_Credentials::builder().setUsername("u").build())
      .setClientDeviceIdentifier("sn")
      .setTermsAccepted(false)
      .build();
}

TEST(RegistrationEnvelope, RequestWritesTypeThenItsExtensionsInNumberOrder) {
  // The extensions are added in descending order, 103 and then 101, so the expected bytes prove
  // that the writer sorts them by number.
  auto request =
      RegistrationRequest::builder()
          .setType(3)
          .setExtension(DeviceRegistrationRequest::request(), capabilitiesDeviceRequest())
          .setExtension(AuthenticationSchemeRequest::request(),
                        AuthenticationSchemeRequest::builder().setUsername("ann").build())
          .build();

  // AA 06 is 810, or 101 * 8 + 2, and introduces the 5 bytes holding "ann". BA 06 is 826, or 103 *
  // 8 + 2, and introduces 0B = 11 bytes: 5 for the credentials, 4 for "sn" and 2 for the terms
  // flag.
  EXPECT_EQ(toHex(request->data()),
            "08 03 AA 06 05 0A 03 61 6E 6E BA 06 0B 0A 03 0A 01 75 12 02 73 6E 18 00");
  // The fields of an extension are printed at the outer level, without a heading or braces, in the
  // same number order as in the bytes.
  EXPECT_EQ(request->description(),
            "type: 3\n"
            "username: ann\n"
            "credentials {\n"
            "  username: u\n"
            "}\n"
            "clientDeviceIdentifier: sn\n"
            "termsAccepted: 0\n");

  // The registry has to be passed here: without it the two extensions would be read as unknown
  // fields and getExtension() below would not find the name.
  auto parsed =
      RegistrationRequest::parseFromData(request->data(), RegistrationRoot::extensionRegistry());
  EXPECT_TRUE(parsed->isEqual(*request));
  EXPECT_EQ(parsed->hash(), request->hash());
  EXPECT_EQ(parsed->getExtension(AuthenticationSchemeRequest::request())->username(), "ann");
}

TEST(RegistrationEnvelope, NewResponseHoldsDefaultsWithoutPresence) {
  auto response = RegistrationResponse::builder().buildPartial();
  // An unset type or status reads as 1, which is also a valid received value. Only hasType() and
  // hasStatus() tell the two apart, and the required check goes by presence, not by value.
  EXPECT_EQ(response->type(), 1);
  EXPECT_EQ(response->status(), 1);
  EXPECT_EQ(response->message(), "");
  EXPECT_FALSE(response->hasType() || response->hasStatus() || response->hasMessage());
  EXPECT_TRUE(response->data().empty());
  EXPECT_FALSE(response->isInitialized());
  EXPECT_EQ(failureKind([] { RegistrationResponse::builder().build(); }), "UninitializedMessage");
}

TEST(RegistrationEnvelope, ResponseParsingChecksTypeStatusAndErrorRecords) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* failure;  // kind thrown by parseFromData, "none" when it parses
    bool hasType;
    int32_t type;
    bool hasStatus;
    int32_t status;
    const char* rewritten;  // buildPartial's encoding: refused values after the known fields
  };
  // A refused type 9 moves behind the status when rewritten, giving 10 01 08 09. After a valid
  // type 3 it leaves that value in place and the response still parses. In the row with status 6
  // the bytes look unchanged, but 10 06 is now an unknown field at the end. An error record
  // without its code makes the whole response fail, while E2 06, field 108, is merely kept.
  const Case cases[] = {
      {"lowest values", "08 01 10 01", "none", true, 1, true, 1, "08 01 10 01"},
      {"highest values", "08 08 10 05", "none", true, 8, true, 5, "08 08 10 05"},
      {"type 9 alone", "08 09 10 01", "UninitializedMessage", false, 1, true, 1, "10 01 08 09"},
      {"type 0 alone", "08 00 10 01", "UninitializedMessage", false, 1, true, 1, "10 01 08 00"},
      {"valid type then 9", "08 03 10 01 08 09", "none", true, 3, true, 1, "08 03 10 01 08 09"},
      {"negative type", "08 FF FF FF FF FF FF FF FF FF 01 10 01", "UninitializedMessage", false, 1,
       true, 1, "10 01 08 FF FF FF FF FF FF FF FF FF 01"},
      {"status 6", "08 03 10 06", "UninitializedMessage", true, 3, false, 1, "08 03 10 06"},
      {"error record without code", "08 03 10 02 22 05 08 01 1A 01 6D", "UninitializedMessage",
       true, 3, true, 2, "08 03 10 02 22 05 08 01 1A 01 6D"},
      {"unknown extension 108", "08 03 10 01 E2 06 02 0A 00", "none", true, 3, true, 1,
       "08 03 10 01 E2 06 02 0A 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = fromHex(c.bytes);
    EXPECT_EQ(failureKind([&] {
                RegistrationResponse::parseFromData(bytes, RegistrationRoot::extensionRegistry());
              }),
              c.failure);
    // Reads the same bytes without the required check, so the state can be compared for refused
    // inputs as well.
    auto partial = RegistrationResponse::builder()
                       .mergeFromData(bytes, RegistrationRoot::extensionRegistry())
                       .buildPartial();
    EXPECT_EQ(partial->hasType(), c.hasType);
    EXPECT_EQ(partial->type(), c.type);
    EXPECT_EQ(partial->hasStatus(), c.hasStatus);
    EXPECT_EQ(partial->status(), c.status);
    EXPECT_EQ(toHex(partial->data()), c.rewritten);
  }
}

TEST(RegistrationEnvelope, RefusedEnumValuesAreKeptAsUnknownVarints) {
  auto partial = RegistrationResponse::builder()
                     .mergeFromData(fromHex("08 FF FF FF FF FF FF FF FF FF 01 10 06"))
                     .buildPartial();
  const auto& unknown = partial->unknownFields()->fields();
  // The raw 64-bit value is kept, not a 32-bit one. This is what allows a negative number to be
  // written back with its original ten bytes.
  EXPECT_EQ(unknown.at(1).varints, std::vector<uint64_t>{0xFFFFFFFFFFFFFFFFull});
  EXPECT_EQ(unknown.at(2).varints, std::vector<uint64_t>{6});
}

TEST(RegistrationEnvelope, RegistrationTypeCheckAcceptsOneToEight) {
  // Tests both sides of each limit, 0 and 1, then 8 and 9, plus the extremes of the type, where a
  // careless range check could wrap.
  const std::pair<int32_t, bool> cases[] = {{std::numeric_limits<int32_t>::min(), false},
                                            {-1, false},
                                            {0, false},
                                            {1, true},
                                            {4, true},
                                            {8, true},
                                            {9, false},
                                            {std::numeric_limits<int32_t>::max(), false}};
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(RegistrationTypeIsValidValue(value), valid) << value;
  }
}

TEST(RegistrationEnvelope, ErrorRecordsAreReadInOrder) {
  // status 2, message "m", errors {1, "BAD_CREDENTIALS", "no"} and {2, "X", "y"}
  const auto bytes = fromHex(
      "08 04 10 02 1A 01 6D"
      " 22 17 08 01 12 0F 42 41 44 5F 43 52 45 44 45 4E 54 49 41 4C 53 1A 02 6E 6F"
      " 22 08 08 02 12 01 58 1A 01 79");
  auto response = RegistrationResponse::parseFromData(bytes, RegistrationRoot::extensionRegistry());
  // An assertion that ends the test, because the indexed reads below rely on two records being
  // there.
  ASSERT_EQ(response->errors().size(), 2u);
  EXPECT_EQ(response->errorsAtIndex(0)->code(), "BAD_CREDENTIALS");
  EXPECT_EQ(response->errorsAtIndex(0)->message(), "no");
  EXPECT_EQ(response->errorsAtIndex(1)->errorType(), 2);
  // Valid indexes are 0 and 1; reading at the size of the list throws instead of returning a
  // default record.
  EXPECT_THROW(response->errorsAtIndex(2), std::out_of_range);
  EXPECT_EQ(response->description(),
            "type: 4\n"
            "status: 2\n"
            "message: m\n"
            "errors {\n"
            "  errorType: 1\n"
            "  code: BAD_CREDENTIALS\n"
            "  message: no\n"
            "}\n"
            "errors {\n"
            "  errorType: 2\n"
            "  code: X\n"
            "  message: y\n"
            "}\n");
  EXPECT_EQ(response->data(), bytes);
}

TEST(RegistrationEnvelope, RegisteredDeviceChecksItsFourRequiredFields) {
  auto complete = RegistrationResponse_RegisteredDevice::builder()
                      .setClientDeviceIdentifier("d")
                      .setPlatformType(5)
                      .setDeviceModelName("m")
                      .setLastCheckinMsec(std::numeric_limits<uint64_t>::max())
                      .build();
  // The largest unsigned time is printed as a signed number, hence -1, while the bytes below carry
  // the full 64 bits.
  EXPECT_EQ(complete->description(),
            "clientDeviceIdentifier: d\n"
            "platformType: 5\n"
            "deviceModelName: m\n"
            "lastCheckinMsec: -1\n");
  EXPECT_EQ(toHex(complete->data()), "0A 01 64 10 05 1A 01 6D 20 FF FF FF FF FF FF FF FF FF 01");

  // Platform type 7 is refused, so the required field stays unset.
  const auto refused = fromHex("0A 01 64 10 07 1A 01 6D 20 00");
  EXPECT_EQ(failureKind([&] { RegistrationResponse_RegisteredDevice::parseFromData(refused); }),
            "UninitializedMessage");
  auto partial =
      RegistrationResponse_RegisteredDevice::builder().mergeFromData(refused).buildPartial();
  EXPECT_FALSE(partial->hasPlatformType());
  // The refused 10 07 moves from second place to the end, behind the known fields, so the value is
  // not lost.
  EXPECT_EQ(toHex(partial->data()), "0A 01 64 1A 01 6D 20 00 10 07");
}

}  // namespace
