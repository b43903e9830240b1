/*
 * Checks a message of thirty enum fields, of which 1 to 23 are required and 24 to 30 optional. The
 * first test pins the full encoding and the printed order, the second covers missing required
 * fields and the defaults read in their place, and the third parses values outside the valid range
 * of 1 to 4. A shared helper supplies a builder with the required part filled in, so the later
 * tests can add, drop or corrupt a single field. Rejected values aren't lost: they move to the
 * unknown fields and are written after the known ones.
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

// Fields 1 to 23, the required ones, each set to `value`.
LockdownInformation_Builder requiredFields(int32_t value) {
  // The builder is returned unbuilt so that a caller can still clear a field before building, as
  // the check for a missing field 23 does.
  LockdownInformation_Builder builder = LockdownInformation::builder();
  builder.setDisabledCamera(value)
      .setDisabledBluetooth(value)
      .setDisabledSdcard(value)
      .setDisabledWifi(value)
      .setDisabledGoogleBackup(value)
      .setDisabledCopyPaste(value)
      .setDisabledNfc(value)
      .setDisabledMicrophone(value)
      .setDisabledScreenCapture(value)
      .setDisabledBluetoothTethering(value)
      .setDisabledUsbdebug(value)
      .setDisabledUsbmassStorage(value)
      .setDisabledUsbtethering(value)
      .setDisabledWifiTethering(value)
      .setDisabledNativeBrowser(value)
      .setDisabledYouTube(value)
      .setDisabledFactoryReset(value)
      .setDisabledOtaupgrade(value)
      .setDisabledUsbmediaPlayer(value)
      .setDisabledGooglePlay(value)
      .setDisabledVoiceRoaming(value)
      .setDisabledDataRoaming(value)
      .setDisabledSettingsChange(value);
  return builder;
}

// Neighbouring fields hold different values, so a setter wired to the field next to its own
// changes the bytes.
TEST(LockdownInformationTest, AllThirtyFieldsTakeSeventyFiveBytes) {
  // Field n holds (n - 1) % 4 + 1.
  auto all = LockdownInformation::builder()
                 .setDisabledCamera(1)
                 .setDisabledBluetooth(2)
                 .setDisabledSdcard(3)
                 .setDisabledWifi(4)
                 .setDisabledGoogleBackup(1)
                 .setDisabledCopyPaste(2)
                 .setDisabledNfc(3)
                 .setDisabledMicrophone(4)
                 .setDisabledScreenCapture(1)
                 .setDisabledBluetoothTethering(2)
                 .setDisabledUsbdebug(3)
                 .setDisabledUsbmassStorage(4)
                 .setDisabledUsbtethering(1)
                 .setDisabledWifiTethering(2)
                 .setDisabledNativeBrowser(3)
                 .setDisabledYouTube(4)
                 .setDisabledFactoryReset(1)
                 .setDisabledOtaupgrade(2)
                 .setDisabledUsbmediaPlayer(3)
                 .setDisabledGooglePlay(4)
                 .setDisabledVoiceRoaming(1)
                 .setDisabledDataRoaming(2)
                 .setDisabledSettingsChange(3)
                 .setKioskModeStatus(4)
                 .setDisabledGps(1)
                 .setDisabledMobileData(2)
                 .setDisabledPhoneDialer(3)
                 .setDisabledUnknownSources(4)
                 .setDisabledAdminPrivilegesRemoval(1)
                 .setDisabledBluetoothExceptAudio(2)
                 .build();
  // Fields 1 to 15 take a one-byte tag and a one-byte value, 30 bytes; fields 16 to 30 take a
  // two-byte tag, 45 bytes; together 75. Field 16, for instance, has tag 80 01 and value 15 % 4 +
  // 1 = 4.
  const Bytes golden = {
      0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x20, 0x04, 0x28, 0x01, 0x30, 0x02, 0x38, 0x03, 0x40,
      0x04, 0x48, 0x01, 0x50, 0x02, 0x58, 0x03, 0x60, 0x04, 0x68, 0x01, 0x70, 0x02, 0x78, 0x03,
      0x80, 0x01, 0x04, 0x88, 0x01, 0x01, 0x90, 0x01, 0x02, 0x98, 0x01, 0x03, 0xA0, 0x01, 0x04,
      0xA8, 0x01, 0x01, 0xB0, 0x01, 0x02, 0xB8, 0x01, 0x03, 0xC0, 0x01, 0x04, 0xC8, 0x01, 0x01,
      0xD0, 0x01, 0x02, 0xD8, 0x01, 0x03, 0xE0, 0x01, 0x04, 0xE8, 0x01, 0x01, 0xF0, 0x01, 0x02};
  EXPECT_EQ(all->serializedSize(), 75u);
  EXPECT_EQ(all->data(), golden);
  auto parsed = LockdownInformation::parseFromData(golden);
  EXPECT_TRUE(parsed->isEqual(*all));
  // Equal messages must hash alike, even when one was built and the other parsed.
  EXPECT_EQ(parsed->hash(), all->hash());
  const std::string printed = all->description();
  // The first line with its newline is 18 characters, so 33 reaches 15 characters into the second
  // and proves which field follows.
  EXPECT_EQ(printed.substr(0, 33), "disabledCamera: 1\ndisabledBluetoo");
  // Fields 24 and 25 are matched together with the newlines around them, which pins their order
  // where the optional fields begin.
  EXPECT_NE(printed.find("\nkioskModeStatus: 4\ndisabledGps: 1\n"), std::string::npos);
}

TEST(LockdownInformationTest, FieldsOneToTwentyThreeAreRequired) {
  // buildPartial skips the required-field check that makes build throw, so an incomplete message
  // can be inspected.
  auto fresh = LockdownInformation::builder().buildPartial();
  EXPECT_FALSE(fresh->isInitialized());
  EXPECT_TRUE(fresh->data().empty());
  EXPECT_FALSE(fresh->hasDisabledCamera());
  // Unset fields read as 1, the lowest valid value, while the encoding stays empty: a default is
  // never written here.
  EXPECT_EQ(fresh->disabledCamera(), 1);
  EXPECT_EQ(fresh->kioskModeStatus(), 1);
  EXPECT_THROW(LockdownInformation::builder().build(), ovpb::ProtocolBufferException);
  // One missing field out of the 23 is enough to make build throw.
  EXPECT_THROW(requiredFields(1).clearDisabledSettingsChange().build(),
               ovpb::ProtocolBufferException);

  auto required = requiredFields(1).build();
  // Fields 1 to 15 take two bytes and 16 to 23 take three, 54 in total; the unset optional fields
  // add nothing.
  EXPECT_EQ(required->data().size(), 15u * 2 + 8u * 3);
  EXPECT_FALSE(required->hasDisabledBluetoothExceptAudio());
  EXPECT_EQ(required->disabledBluetoothExceptAudio(), 1);

  // build would throw once the camera field is gone, hence buildPartial.
  auto cleared = required->toBuilder().clearDisabledCamera().buildPartial();
  EXPECT_FALSE(cleared->isInitialized());
  // The value reads 1 before and after clearing, since the default equals what was set. Presence,
  // the size (54 down to 52) and equality are what show the difference.
  EXPECT_EQ(cleared->disabledCamera(), 1);
  EXPECT_EQ(cleared->data().size(), required->data().size() - 2);
  EXPECT_FALSE(cleared->isEqual(*required));
}

TEST(LockdownInformationTest, ParsesValuesOutsideOneToFour) {
  // 2 is used because it differs from the default 1, so a value that was kept can be told from a
  // field that was reset.
  const Bytes required = requiredFields(2).build()->data();
  // Field 1 is written first and takes two bytes, 08 02, so skipping two bytes removes the camera
  // field whole.
  const Bytes withoutCamera(required.begin() + 2, required.end());
  ovtest::runWireCases(
      {
          {"kiosk mode 5 before gps", classOf<LockdownInformation>(),
           joined({required, {0xC0, 0x01, 0x05, 0xC8, 0x01, 0x03}}), true,
           joined({required, {0xC8, 0x01, 0x03, 0xC0, 0x01, 0x05}}),
           [](const ovpb::Message& m) {
             // 5 is above the highest kiosk mode, so the getter falls back to 1 and the raw value
             // is kept under field 24. On output it follows field 25, though it came first in the
             // input.
             EXPECT_FALSE(as<LockdownInformation>(m).hasKioskModeStatus());
             EXPECT_EQ(as<LockdownInformation>(m).kioskModeStatus(), 1);
             EXPECT_EQ(unknownVarints(m, 24), std::vector<uint64_t>{5});
           }},
          {"camera 0", classOf<LockdownInformation>(), joined({{0x08, 0x00}, withoutCamera}), false,
           joined({withoutCamera, {0x08, 0x00}}),
           [](const ovpb::Message& m) {
             // A rejected value doesn't satisfy a required field, so this message is incomplete
             // although field 1 was on the wire.
             EXPECT_FALSE(as<LockdownInformation>(m).hasDisabledCamera());
           }},
          {"youtube 5", classOf<LockdownInformation>(), joined({required, {0x80, 0x01, 0x05}}),
           true, joined({required, {0x80, 0x01, 0x05}}),
           [](const ovpb::Message& m) {
             // The earlier valid value stays.
             EXPECT_EQ(as<LockdownInformation>(m).disabledYouTube(), 2);
           }},
          {"field 100", classOf<LockdownInformation>(), joined({{0xA0, 0x06, 0x01}, required}),
           true, joined({required, {0xA0, 0x06, 0x01}})},
      },
      ReportsRoot::extensionRegistry());
}

}  // namespace
}  // namespace reports_test
