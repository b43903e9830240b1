/*
 * Tests two messages with less common encodings: a security record whose integer list is packed
 * into a single run, and a location record with zigzag coordinates and an unsigned 64-bit
 * timestamp. Golden bytes pin the writer, and wire cases show how the parser joins runs, merges
 * repeated nested records and sets aside enum values it doesn't accept. A separate test requires
 * truncated runs to raise an exception, unlike bad enum values or missing required fields, which
 * still parse.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "protocol/reports/ReportsRoot.h"
#include "protocol/tests/WireCases.h"

namespace reports_test {

using ovpb::Bytes;
using ovtest::as;
using ovtest::classOf;
using ovtest::joined;
using ovtest::unknownVarints;
using ovtest::WireCase;

namespace {

TEST(SecurityInformationTest, WritesVsiAsOnePackedRun) {
  // The values need one, ten and two bytes: 1 is short, -1 is sign-extended to 64 bits, and 300
  // becomes AC 02. The run's length is therefore 13, or 0D.
  const int32_t values[] = {1, -1, 300};
  struct Case {
    std::string name;
    std::shared_ptr<const SecurityInformation> message;
    Bytes golden;
    std::string printed;
  };
  // A list set to empty writes nothing, not even a tag with length zero. The list is field 19, tag
  // 9A 01, so it follows fields 1, 4 and 8 even when filled first; 7 and -2 take 1 + 10 bytes,
  // giving length 0B.
  const std::vector<Case> cases = {
      {"nothing set", SecurityInformation::builder().build(), {}, ""},
      {"empty list set", SecurityInformation::builder().setVsiArray({}).build(), {}, ""},
      {"1, -1 and 300",
       SecurityInformation::builder().setVsiValues(values, 3).build(),
       {0x9A, 0x01, 0x0D, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xAC,
        0x02},
       "vsi: 1\nvsi: -1\nvsi: 300\n"},
      {"after field 8",
       SecurityInformation::builder()
           .addVsi(7)
           .addVsi(-2)
           .setSecureAppsEncryptionMode(2)
           .setEncryptedDevice(5)
           .setJailbroken(false)
           .build(),
       {0x08, 0x00, 0x20, 0x05, 0x40, 0x02, 0x9A, 0x01, 0x0B, 0x07,
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "jailbroken: 0\nencryptedDevice: 5\nsecureAppsEncryptionMode: 2\nvsi: 7\nvsi: -2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds for the empty message too, since this record has no required fields.
    EXPECT_TRUE(c.message->isInitialized());
    EXPECT_EQ(c.message->serializedSize(), c.golden.size());
    EXPECT_EQ(c.message->data(), c.golden);
    EXPECT_EQ(c.message->description(), c.printed);
    auto parsed = SecurityInformation::parseFromData(c.golden);
    EXPECT_EQ(parsed->vsi(), c.message->vsi());
    // Two separate parses of the same bytes must hash alike, so the hash can't depend on object
    // identity.
    EXPECT_EQ(parsed->hash(), SecurityInformation::parseFromData(c.golden)->hash());
  }
  auto fresh = SecurityInformation::builder().build();
  // Unset booleans read false, while unset enum fields read 1.
  EXPECT_FALSE(fresh->jailbroken());
  EXPECT_EQ(fresh->encryptedSdcard(), 1);
  EXPECT_EQ(fresh->secureAppsEncryptionMode(), 1);
  // Three elements occupy indexes 0 to 2, so 3 is the first index that must throw.
  EXPECT_THROW(cases[2].message->vsiAtIndex(3), std::out_of_range);
}

TEST(SecurityInformationTest, ReadsVsiOnlyInPackedFormAndKeepsBadEnums) {
  ovtest::runWireCases(
      {
          {"empty run",
           classOf<SecurityInformation>(),
           {0x9A, 0x01, 0x00},
           true,
           {},
           [](const ovpb::Message& m) {
             // A run of length zero parses to an empty list, and the re-encoding drops it
             // altogether, so the output is shorter than the input.
             EXPECT_TRUE(as<SecurityInformation>(m).vsi().empty());
             EXPECT_EQ(m.description(), "");
           }},
          {"two runs append",
           classOf<SecurityInformation>(),
           {0x9A, 0x01, 0x01, 0x05, 0x9A, 0x01, 0x01, 0x06},
           true,
           {0x9A, 0x01, 0x02, 0x05, 0x06},
           [](const ovpb::Message& m) {
             // Runs of the same field append, and the result is written as one run of length 2
             // rather than two of length 1.
             EXPECT_EQ(as<SecurityInformation>(m).vsi(), (std::vector<int32_t>{5, 6}));
           }},
          {"unpacked element stays unknown",
           classOf<SecurityInformation>(),
           {0x98, 0x01, 0x07, 0x08, 0x01},
           true,
           {0x08, 0x01, 0x98, 0x01, 0x07},
           [](const ovpb::Message& m) {
             // 98 01 is field 19 with the varint wire type, while the list is read with type 2, as
             // in 9A 01. The element is kept as an unknown field, printed under its number and
             // written after field 1.
             EXPECT_TRUE(as<SecurityInformation>(m).vsi().empty());
             EXPECT_EQ(unknownVarints(m, 19), std::vector<uint64_t>{7});
             EXPECT_EQ(m.description(), "jailbroken: 1\n19: 7\n");
           }},
          {"encryption mode 3",
           classOf<SecurityInformation>(),
           {0x40, 0x03, 0x30, 0x02},
           true,
           {0x30, 0x02, 0x40, 0x03},
           [](const ovpb::Message& m) {
             // The highest mode is 2, so 3 counts as unknown and is written after field 6, which
             // it preceded.
             EXPECT_FALSE(as<SecurityInformation>(m).hasSecureAppsEncryptionMode());
             EXPECT_EQ(as<SecurityInformation>(m).secureAppsEncryptionMode(), 1);
             EXPECT_EQ(unknownVarints(m, 8), std::vector<uint64_t>{3});
           }},
          {"feature states 0 and 6",
           classOf<SecurityInformation>(),
           {0x18, 0x00, 0x38, 0x06},
           true,
           {0x18, 0x00, 0x38, 0x06},
           [](const ovpb::Message& m) {
             // 0 and 6 sit just outside the valid range of 1 to 5. Both fields are optional, so
             // the message is still complete.
             EXPECT_FALSE(as<SecurityInformation>(m).hasDeviceAdminSettingsEnabled());
             EXPECT_FALSE(as<SecurityInformation>(m).hasSecureAppsEncryptionEnabled());
           }},
          {"field 100",
           classOf<SecurityInformation>(),
           {0xA0, 0x06, 0x01, 0x9A, 0x01, 0x01, 0x01},
           true,
           {0x9A, 0x01, 0x01, 0x01, 0xA0, 0x06, 0x01}},
      },
      ReportsRoot::extensionRegistry());
}

TEST(SecurityInformationTest, RefusesCutOffRuns) {
  // In the first input the length claims five bytes and one remains. In the second, FF announces a
  // further byte, but the run is one byte long; the 01 behind it must not be borrowed to finish
  // the number.
  const std::vector<Bytes> inputs = {
      {0x9A, 0x01, 0x05, 0x01},        // run longer than the input
      {0x9A, 0x01, 0x01, 0xFF, 0x01},  // last element runs past the run's end
  };
  for (const Bytes& input : inputs) {
    // try and catch are used in place of EXPECT_THROW because the exception's kind is checked as
    // well.
    try {
      SecurityInformation::parseFromData(input);
      ADD_FAILURE() << "parse succeeded";
    } catch (const ovpb::ProtocolBufferException& e) {
      EXPECT_EQ(e.kind(), "InvalidProtocolBuffer");
    }
  }
}

TEST(LocationInformationTest, EncodesZigzagCoordinatesAndUnsignedTimestamps) {
  auto location = LocationInformation::builder()
                      .setStatus(5)
                      .setDetail(LocationInformation_LocationDetail::builder()
                                     .setLatitude(-2)
                                     .setLongitude(INT32_MAX)
                                     .setLocationTimestampMsec(UINT64_C(9223372036854775808))
                                     .setLocationAccuracyMeters(10)
                                     .build())
                      .build();
  // Zigzag maps -2 to 3 and INT32_MAX to 4294967294, which takes five bytes. The timestamp is 2 to
  // the power 63: nine bytes of 80, then 01. The detail's length is 2 + 6 + 11 + 2 = 21, or 15 in
  // hex.
  const Bytes golden = {0x08, 0x05, 0x12, 0x15, 0x08, 0x03, 0x10, 0xFE, 0xFF,
                        0xFF, 0xFF, 0x0F, 0x18, 0x80, 0x80, 0x80, 0x80, 0x80,
                        0x80, 0x80, 0x80, 0x80, 0x01, 0x20, 0x0A};
  EXPECT_EQ(location->data(), golden);
  // The printed text shows the timestamp as a signed 64-bit number, hence the minus sign, while
  // the getter checked below returns the unsigned value.
  EXPECT_EQ(location->description(),
            "status: 5\ndetail {\n  latitude: -2\n  longitude: 2147483647\n"
            "  locationTimestampMsec: -9223372036854775808\n  locationAccuracyMeters: 10\n}\n");
  auto parsed = LocationInformation::parseFromData(golden);
  EXPECT_TRUE(parsed->isEqual(*location));
  EXPECT_EQ(parsed->detail()->locationTimestampMsec(), UINT64_C(9223372036854775808));
}

TEST(LocationInformationTest, ParsesStatusAndDetail) {
  // In the row where the detail comes twice, the first part holds the coordinates and the second
  // the timestamp. Neither is complete alone; merged they are, and they go out as one record of
  // length 6.
  ovtest::runWireCases(
      {
          {"status only",
           classOf<LocationInformation>(),
           {0x08, 0x02},
           true,
           {0x08, 0x02},
           [](const ovpb::Message& m) {
             const auto& location = as<LocationInformation>(m);
             EXPECT_FALSE(location.hasDetail());
             // With no detail set, the getter still returns a usable message whose fields read as
             // 0, so the result can be dereferenced without a check.
             EXPECT_EQ(location.detail()->latitude(), 0);
             EXPECT_EQ(location.detail()->locationTimestampMsec(), 0u);
           }},
          {"status 0",
           classOf<LocationInformation>(),
           {0x08, 0x00},
           false,
           {0x08, 0x00},
           [](const ovpb::Message& m) {
             // The status is required, so a refused 0 leaves the message incomplete, though the
             // getter reads 1.
             EXPECT_FALSE(as<LocationInformation>(m).hasStatus());
             EXPECT_EQ(as<LocationInformation>(m).status(), 1);
           }},
          {"status 6 before a detail",
           classOf<LocationInformation>(),
           {0x08, 0x06, 0x12, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x00},
           false,
           {0x12, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x00, 0x08, 0x06},
           [](const ovpb::Message& m) {
             // Wire values 1 and 2 decode by zigzag to -1 and 1. The detail is complete, as 18 00
             // sets the timestamp to 0; the refused status 6 is what makes the message incomplete.
             EXPECT_EQ(as<LocationInformation>(m).detail()->latitude(), -1);
             EXPECT_EQ(as<LocationInformation>(m).detail()->longitude(), 1);
           }},
          {"detail without timestamp",
           classOf<LocationInformation>(),
           {0x08, 0x01, 0x12, 0x04, 0x08, 0x01, 0x10, 0x02},
           false,
           {0x08, 0x01, 0x12, 0x04, 0x08, 0x01, 0x10, 0x02}},
          {"detail twice merges",
           classOf<LocationInformation>(),
           {0x08, 0x01, 0x12, 0x04, 0x08, 0x01, 0x10, 0x02, 0x12, 0x02, 0x18, 0x07},
           true,
           {0x08, 0x01, 0x12, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x07}},
          {"field 100",
           classOf<LocationInformation>(),
           {0xA0, 0x06, 0x01, 0x08, 0x03},
           true,
           {0x08, 0x03, 0xA0, 0x06, 0x01}},
      },
      ReportsRoot::extensionRegistry());
}

}  // namespace
}  // namespace reports_test
