/*
 * Builds one device message and pins its bytes and printed text, then runs hand-written encodings
 * of client and device messages through the shared table runner. Both tests rest on the same rule:
 * known fields come out in ascending field number, whatever order the setters or the input used.
 * The table adds what happens to input the schema can't place: an unlisted field number or enum
 * value is kept as an unknown field and written after the known ones. Required fields decide
 * whether a parsed message counts as complete, but a message lacking them still parses and can be
 * written again.
 */
#include <gtest/gtest.h>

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

TEST(DeviceInformationTest, EncodesAndPrintsInFieldOrder) {
  // Setters run from field 26 down to field 1, so output in call order would fail both comparisons
  // below.
  auto device = DeviceInformation::builder()
                    .setImsi("i")
                    .setAndroidWorkHalberdEnabled(true)
                    .setCellularTechnology(3)
                    .setBatteryLevel(-1)
                    .setDeviceCapacity(64)
                    .setPlatformVersion("14")
                    .build();
  // A negative int32 is sign-extended to 64 bits, so -1 needs ten value bytes. From field 16 on
  // the tag itself takes two bytes: 16 << 3 is 128, written 80 01.
  const Bytes golden = {0x0A, 0x02, '1',  '4',                                             // 1
                        0x30, 0x40,                                                        // 6
                        0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // 8
                        0x48, 0x03,                                                        // 9
                        0x80, 0x01, 0x01,                                                  // 16
                        0xD2, 0x01, 0x01, 'i'};                                            // 26
  EXPECT_EQ(device->data(), golden);
  EXPECT_EQ(device->description(),
            "platformVersion: 14\ndeviceCapacity: 64\nbatteryLevel: -1\ncellularTechnology: 3\n"
            "androidWorkHalberdEnabled: 1\nimsi: i\n");
  EXPECT_TRUE(DeviceInformation::parseFromData(golden)->isEqual(*device));

  // A cleared enum field reads as its default 1, not 0, so the has-method is what tells unset from
  // a real 1.
  auto cleared = device->toBuilder().clearCellularTechnology().build();
  EXPECT_FALSE(cleared->hasCellularTechnology());
  EXPECT_EQ(cleared->cellularTechnology(), 1);
}

TEST(ClientAndDeviceInformationTest, ParsesRequiredFieldsEnumsAndHighFields) {
  // Tag 100 << 3 is 800, which splits into A0 06; the value 2A is 42.
  const Bytes field100 = {0xA0, 0x06, 0x2A};
  // In each row the flag is false exactly where a required field is absent, and the second byte
  // list is the expected re-encoding. An empty string still counts as present: 0A 00 satisfies the
  // required platform version and is written back.
  const std::vector<WireCase> cases = {
      {"client without bundle id",
       classOf<ClientInformation>(),
       {0x0A, 0x01, '1'},
       false,
       {0x0A, 0x01, '1'}},
      {"client with both fields and field 100", classOf<ClientInformation>(),
       joined({{0x0A, 0x01, '1', 0x12, 0x01, 'b'}, field100}), true,
       joined({{0x0A, 0x01, '1', 0x12, 0x01, 'b'}, field100}),
       [](const ovpb::Message& m) {
         EXPECT_EQ(unknownVarints(m, 100), std::vector<uint64_t>{42});
       }},
      {"device with only the platform version",
       classOf<DeviceInformation>(),
       {0x0A, 0x02, '1', '4'},
       true,
       {0x0A, 0x02, '1', '4'},
       [](const ovpb::Message& m) {
         const auto& device = as<DeviceInformation>(m);
         EXPECT_EQ(device.platformVersion(), "14");
         EXPECT_EQ(device.serialNumber(), "");
         EXPECT_EQ(device.batteryLevel(), 0);
         EXPECT_FALSE(device.workProfile());
         EXPECT_EQ(device.cellularTechnology(), 1);
       }},
      {"device with an empty platform version",
       classOf<DeviceInformation>(),
       {0x0A, 0x00},
       true,
       {0x0A, 0x00},
       [](const ovpb::Message& m) { EXPECT_TRUE(as<DeviceInformation>(m).hasPlatformVersion()); }},
      {"device without a platform version",
       classOf<DeviceInformation>(),
       {0x22, 0x01, 'm'},
       false,
       {0x22, 0x01, 'm'},
       [](const ovpb::Message& m) { EXPECT_EQ(as<DeviceInformation>(m).platformVersion(), ""); }},
      {"device with cellular technology 0 before imei",
       classOf<DeviceInformation>(),
       {0x0A, 0x00, 0x48, 0x00, 0x52, 0x01, 'i'},
       true,
       {0x0A, 0x00, 0x52, 0x01, 'i', 0x48, 0x00},
       [](const ovpb::Message& m) {
         // 0 is no valid value here, so the field stays unset and the raw 0 moves to the unknown
         // fields. That is why 48 00 comes out behind the imei it preceded.
         EXPECT_FALSE(as<DeviceInformation>(m).hasCellularTechnology());
         EXPECT_EQ(as<DeviceInformation>(m).cellularTechnology(), 1);
         EXPECT_EQ(unknownVarints(m, 9), std::vector<uint64_t>{0});
       }},
      {"device with cellular technology 5 and field 100", classOf<DeviceInformation>(),
       joined({{0x0A, 0x00, 0x48, 0x05}, field100, {0x52, 0x01, 'i'}}), true,
       joined({{0x0A, 0x00, 0x52, 0x01, 'i', 0x48, 0x05}, field100}),
       [](const ovpb::Message& m) {
         // The imei arrives last but is written before both unknown fields, which keep their
         // order, 9 and then 100.
         EXPECT_EQ(unknownVarints(m, 9), std::vector<uint64_t>{5});
         EXPECT_EQ(unknownVarints(m, 100), std::vector<uint64_t>{42});
       }},
      {"device with cellular technology 4",
       classOf<DeviceInformation>(),
       {0x0A, 0x00, 0x48, 0x04},
       true,
       {0x0A, 0x00, 0x48, 0x04},
       [](const ovpb::Message& m) { EXPECT_EQ(as<DeviceInformation>(m).cellularTechnology(), 4); }},
  };
  ovtest::runWireCases(cases, ReportsRoot::extensionRegistry());
}

}  // namespace
}  // namespace reports_test
