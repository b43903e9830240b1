/*
 * Feeds hand-written wire bytes, given as hex text, to the Android passcode, keyguard and
 * smart-lock messages and compares presence, values, printed text and the bytes written back. Two
 * routes recur. parseFromData and build() refuse a message that lacks a required field, which
 * failureKind reports as UninitializedMessage, while mergeFromData followed by buildPartial()
 * skips that check so that an incomplete message can be inspected. Input a message cannot place,
 * such as a refused enum value or an unfamiliar number, is expected to survive as an unknown field
 * and to be written after the known ones.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/AndroidTestSupport.h"

namespace {

using android_test::envelopeWith;
using android_test::failureKind;
using android_test::fromHex;
using android_test::toHex;

using Policy = AndroidAdvancedPasscodeAndLockScreenConfiguration;
using DeviceDetails = AndroidAdvancedPasscodeAndLockScreenConfiguration_DeviceDetails;
using WorkProfileDetails = AndroidAdvancedPasscodeAndLockScreenConfiguration_WorkProfileDetails;
using PasscodeDetails = AndroidAdvancedPasscodeAndLockScreenConfiguration_PasscodeDetails;
using DeviceKeyguard = AndroidAdvancedPasscodeAndLockScreenConfiguration_DeviceKeyguardDetails;
using WorkProfileKeyguard =
    AndroidAdvancedPasscodeAndLockScreenConfiguration_WorkProfileKeyguardDetails;
using SmartLock = AndroidAdvancedPasscodeAndLockScreenConfiguration_SmartLockDetails;
using Bluetooth =
    AndroidAdvancedPasscodeAndLockScreenConfiguration_SmartLockDetails_BluetoothDetails;

// A submessage that is present is checked down to its passcode details, while an absent one
// demands nothing. So 0A 02 0A 00, passcode details without a quality, fails, but 0A 00 and even
// no bytes at all pass. Each case runs alone and again as extension 132 of a Configuration,
// because the check has to reach through the envelope as well.
TEST(AdvancedPasscodePolicy, RequiredQualityIsCheckedThroughEveryPresentLevel) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* failure;
    // Null where the parse is expected to fail, which skips the comparison of the printed text.
    const char* printed;
  };
  const Case cases[] = {
      {"nothing", "", "none", ""},
      {"empty device details", "0A 00", "none", "deviceDetails {\n}\n"},
      {"passcode details without quality", "0A 02 0A 00", "UninitializedMessage", nullptr},
      {"passcode details with quality 3", "0A 04 0A 02 08 03", "none",
       "deviceDetails {\n  passcodeDetails {\n    quality: 3\n  }\n}\n"},
      {"work challenge with the refused quality 0", "12 04 0A 02 08 00", "UninitializedMessage",
       nullptr},
      {"blockUnifiedPasscode", "12 02 10 01", "none",
       "workProfileDetails {\n  blockUnifiedPasscode: 1\n}\n"},
      {"work-profile keyguard", "12 02 1A 00", "none",
       "workProfileDetails {\n  keyguardDetails {\n  }\n}\n"},
      {"device keyguard", "0A 02 12 00", "none", "deviceDetails {\n  keyguardDetails {\n  }\n}\n"},
  };
  // The registry makes the envelope read field 132 as a typed message; without it the payload
  // would stay raw bytes and its missing quality would go unnoticed.
  const auto& registry = ConfigurationsRoot::extensionRegistry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = fromHex(c.bytes);
    EXPECT_EQ(failureKind([&] { Policy::parseFromData(bytes); }), c.failure);
    EXPECT_EQ(
        failureKind([&] { Configuration::parseFromData(envelopeWith(132, bytes), registry); }),
        c.failure);
    // The unchecked route takes every case and must give the input back byte for byte. That
    // includes the refused quality 0, which the innermost message holds as an unknown field.
    auto partial = Policy::builder().mergeFromData(bytes).buildPartial();
    EXPECT_EQ(partial->data(), bytes);
    if (c.printed) {
      EXPECT_EQ(partial->description(), c.printed);
    }
  }
  EXPECT_EQ(Policy::parseFromData(fromHex("0A 04 0A 02 08 03"))
                ->deviceDetails()
                ->passcodeDetails()
                ->quality(),
            3);
  // An unfinished builder is handed over here. The setter builds it with the required-field check,
  // so the missing quality surfaces at setDeviceDetailsBuilder and not first at the outer build().
  auto incomplete =
      DeviceDetails::builder().setPasscodeDetails(PasscodeDetails::builder().buildPartial());
  EXPECT_EQ(failureKind([&] { Policy::builder().setDeviceDetailsBuilder(incomplete); }),
            "UninitializedMessage");
}

TEST(AdvancedPasscodePolicy, NestedMessagesMergeAcrossOccurrencesAndMergeFrom) {
  // Field 1 occurs twice, once with passcode details and once with smart-lock details. A repeated
  // singular message is merged and not replaced, so both halves are there afterwards and are
  // written as one field of 4 + 4 = 8 bytes.
  auto twice = Policy::parseFromData(fromHex("0A 04 0A 02 08 02 0A 04 1A 02 22 00"));
  EXPECT_EQ(twice->deviceDetails()->passcodeDetails()->quality(), 2);
  EXPECT_TRUE(twice->deviceDetails()->smartLockDetails()->hasOnBodyDetails());
  EXPECT_EQ(toHex(twice->data()), "0A 08 0A 02 08 02 1A 02 22 00");

  auto withQuality = Policy::builder().setDeviceDetails(
      DeviceDetails::builder()
          .setPasscodeDetails(PasscodeDetails::builder().setQuality(2).build())
          .build());
  // This side has a length but no quality, so each level needs buildPartial(); build() would fail
  // at the innermost one.
  auto withLength =
      Policy::builder()
          .setDeviceDetails(
              DeviceDetails::builder()
                  .setPasscodeDetails(PasscodeDetails::builder().setMinLength(6).buildPartial())
                  .buildPartial())
          .buildPartial();
  // The merge descends field by field, so the length joins the quality already there. The closing
  // build() passes only because quality 2 came from the other side.
  auto merged = withQuality.mergeFrom(*withLength).build();
  EXPECT_EQ(merged->deviceDetails()->passcodeDetails()->quality(), 2);
  EXPECT_EQ(merged->deviceDetails()->passcodeDetails()->minLength(), 6);
}

TEST(PasscodeDetails, QualityIsTheOnlyRequiredFieldAndItsCheckKeepsOneToSeven) {
  struct Case {
    const char* bytes;
    bool hasQuality;
    int32_t quality;
    const char* written;
  };
  // A value outside 1 to 7 leaves the field unset, so quality() reads its default 1, and the value
  // is kept as an unknown field. In 08 09 08 03 the 9 is set aside and the 3 is taken; known
  // fields are written first, which turns the order into 08 03 08 09. The ten-byte varint is -1.
  const Case cases[] = {
      {"08 07", true, 7, "08 07"},
      {"08 01", true, 1, "08 01"},
      {"08 08", false, 1, "08 08"},
      {"08 00", false, 1, "08 00"},
      {"08 FF FF FF FF FF FF FF FF FF 01", false, 1, "08 FF FF FF FF FF FF FF FF FF 01"},
      {"08 09 08 03", true, 3, "08 03 08 09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Merged without the check, since the refused values leave the required field missing and
    // parseFromData would throw before anything could be read.
    auto partial = PasscodeDetails::builder().mergeFromData(fromHex(c.bytes)).buildPartial();
    EXPECT_EQ(partial->hasQuality(), c.hasQuality);
    EXPECT_EQ(partial->quality(), c.quality);
    EXPECT_EQ(toHex(partial->data()), c.written);
    EXPECT_EQ(failureKind([&] { PasscodeDetails::parseFromData(fromHex(c.bytes)); }),
              c.hasQuality ? "none" : "UninitializedMessage");
  }
  // The nearest refused values are 0 and 8. The negative ones would slip through a check that
  // tested the upper bound alone.
  for (int32_t value : {INT32_MIN, -1, 0, 8, 9}) EXPECT_FALSE(PasscodeQualityIsValidValue(value));
  for (int32_t value = 1; value <= 7; ++value) EXPECT_TRUE(PasscodeQualityIsValidValue(value));

  auto fresh = PasscodeDetails::builder();
  EXPECT_EQ(fresh.quality(), 1);
  EXPECT_FALSE(fresh.hasQuality());
  EXPECT_EQ(failureKind([&] { PasscodeDetails::builder().build(); }), "UninitializedMessage");
  // Both sides read quality 1, yet one has it set and the other only falls back to the default,
  // and equality tells them apart.
  EXPECT_FALSE(PasscodeDetails::parseFromData(fromHex("08 01"))
                   ->isEqual(*PasscodeDetails::builder().buildPartial()));
  // The refused 12 is printed by its field number, after the named fields, because an unknown
  // field has no name.
  EXPECT_EQ(PasscodeDetails::parseFromData(fromHex("08 02 08 0C"))->description(),
            "quality: 2\n1: 12\n");
}

// The builder sets any quality; only the parse applies the check. An enum is written as the
// varint of its value taken as unsigned 32-bit, so a negative one takes five bytes.
TEST(PasscodeDetails, BuilderQualityIsWrittenUncheckedAndNegativeTakesFiveBytes) {
  // build() asks only whether quality is set, so 9 passes here. Reading the same bytes back drops
  // it to an unknown field, and then the required field is missing.
  auto nine = PasscodeDetails::builder().setQuality(9).build();
  EXPECT_EQ(toHex(nine->data()), "08 09");
  EXPECT_EQ(failureKind([&] { PasscodeDetails::parseFromData(nine->data()); }),
            "UninitializedMessage");

  auto negative = PasscodeDetails::builder().setQuality(-1).build();
  EXPECT_EQ(toHex(negative->data()), "08 FF FF FF FF 0F");
  // One tag byte and five value bytes.
  EXPECT_EQ(negative->serializedSize(), 6u);
}

TEST(PasscodeDetails, IntegersAreNotClampedAndComplexityMerges) {
  // Unlike the enum, a negative integer is sign-extended to 64 bits before it is written, so -1
  // takes ten bytes after its tag 10.
  auto details = PasscodeDetails::builder().setQuality(1).setMinLength(-1).build();
  EXPECT_EQ(toHex(details->data()), "08 01 10 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(PasscodeDetails::parseFromData(details->data())->minLength(), -1);

  // Field 3 comes twice, with minNumeric in the first occurrence and minSymbol in the second, and
  // the two are merged into one block.
  auto merged = PasscodeDetails::parseFromData(fromHex("08 01 1A 02 08 02 1A 02 30 01"));
  EXPECT_EQ(merged->complexity()->minNumeric(), 2);
  EXPECT_EQ(merged->complexity()->minSymbol(), 1);
  EXPECT_EQ(merged->description(),
            "quality: 1\ncomplexity {\n  minNumeric: 2\n  minSymbol: 1\n}\n");

  using Complexity =
      AndroidAdvancedPasscodeAndLockScreenConfiguration_PasscodeDetails_PasscodeComplexity;
  auto emptyComplexity = Complexity::builder().build();
  EXPECT_TRUE(emptyComplexity->isEqual(*Complexity::defaultInstance()));
  EXPECT_TRUE(emptyComplexity->data().empty());
}

// The two keyguard messages share four switch names under different numbers.
TEST(KeyguardDetails, EachMessageReadsItsOwnNumbering) {
  struct Case {
    const char* bytes;
    const char* device;
    const char* workProfile;
  };
  // Field 6 exists only in the device message. The work-profile message keeps it as an unknown
  // field, prints it as 6: 1 and still writes the same bytes back.
  const Case cases[] = {
      {"08 01", "enableCameraForWorkManagedDevice: 1\n", "enableFaceRecognition: 1\n"},
      {"28 01", "enableTrustAgents: 1\n", "enableUnredactedNotifications: 1\n"},
      {"30 01", "enableNotificationsForWorkManagedDevice: 1\n", "6: 1\n"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto device = DeviceKeyguard::parseFromData(fromHex(c.bytes));
    auto workProfile = WorkProfileKeyguard::parseFromData(fromHex(c.bytes));
    EXPECT_EQ(device->description(), c.device);
    EXPECT_EQ(workProfile->description(), c.workProfile);
    EXPECT_EQ(device->data(), fromHex(c.bytes));
    EXPECT_EQ(workProfile->data(), fromHex(c.bytes));
  }
  EXPECT_TRUE(
      WorkProfileKeyguard::parseFromData(fromHex("30 01"))->unknownFields()->fields().count(6));
}

TEST(SmartLockDetails, NestedTrustMethodsMergeSwitchBySwitch) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* written;
    const char* printed;
  };
  // In the bluetooth case the second occurrence overrides enable with 0 and adds field 2, and the
  // result comes out in number order. The last case sends field 5 before field 3 to show that the
  // input order is not kept between known fields either.
  const Case cases[] = {
      {"present empty bluetooth", "0A 00", "0A 00", "bluetoothDetails {\n}\n"},
      {"bluetooth twice", "0A 02 08 01 0A 04 10 01 08 00", "0A 04 08 00 10 01",
       "bluetoothDetails {\n  enable: 0\n  disableAudioVideoDevices: 1\n}\n"},
      {"nfc and places", "2A 02 10 01 1A 02 18 00", "1A 02 18 00 2A 02 10 01",
       "nfcDetails {\n  enableUnsecureTag: 0\n}\nplacesDetails {\n  enableCustomPlaces: 1\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = SmartLock::parseFromData(fromHex(c.bytes));
    EXPECT_EQ(toHex(parsed->data()), c.written);
    EXPECT_EQ(parsed->description(), c.printed);
    // Even an empty submessage counts as present, so none of these messages equals the default.
    EXPECT_FALSE(parsed->isEqual(*SmartLock::defaultInstance()));
  }

  using Nfc = AndroidAdvancedPasscodeAndLockScreenConfiguration_SmartLockDetails_NfcDetails;
  using Voice = AndroidAdvancedPasscodeAndLockScreenConfiguration_SmartLockDetails_VoiceDetails;
  auto builder =
      SmartLock::builder()
          .setVoiceDetails(Voice::builder().setEnable(true).build())
          .setNfcDetails(Nfc::builder().setEnable(true).setEnableSecureTag(true).build());
  // Only switches set on the merged side take effect: secure tag goes from 1 to 0, unsecure tag is
  // added, and enable stays 1. The voice details are absent there and so are left alone.
  builder.mergeFrom(
      *SmartLock::builder()
           .setNfcDetails(
               Nfc::builder().setEnableSecureTag(false).setEnableUnsecureTag(true).build())
           .build());
  auto merged = builder.build();
  EXPECT_EQ(toHex(merged->nfcDetails()->data()), "08 01 10 00 18 01");
  EXPECT_TRUE(merged->voiceDetails()->enable());

  auto voice = Voice::builder().setEnable(false).build();
  // These compare pointers. Merging into an unset field, or into one holding the default instance,
  // must take over the given object itself and not build a copy.
  EXPECT_EQ(SmartLock::builder().mergeVoiceDetails(voice).voiceDetails(), voice);
  EXPECT_EQ(SmartLock::builder()
                .setVoiceDetails(Voice::defaultInstance())
                .mergeVoiceDetails(voice)
                .voiceDetails(),
            voice);
}

TEST(SmartLockTrustMethods, SwitchesAreVarintBoolsUnderTheirOwnTagsOnly) {
  // The setters follow field numbers 1 to 12, so a switch under a wrong tag shows up as a changed
  // byte pair.
  auto all = Bluetooth::builder();
  all.setEnable(true)
      .setDisableAudioVideoDevices(true)
      .setDisableComputerDevices(true)
      .setDisableHealthDevices(true)
      .setDisableImagingDevices(true)
      .setDisableMiscellaneousDevices(true)
      .setDisableNetworkingDevices(true)
      .setDisablePeripheralDevices(true)
      .setDisablePhoneDevices(true)
      .setDisableToyDevices(true)
      .setDisableUncategorizedDevices(true)
      .setDisableWearableDevices(true);
  EXPECT_EQ(toHex(all.build()->data()),
            "08 01 10 01 18 01 20 01 28 01 30 01 38 01 40 01 48 01 50 01 58 01 60 01");

  struct Case {
    const char* bytes;
    const char* written;
    bool enableSet;
  };
  // Any nonzero varint reads as true and is written as 1, and the last occurrence wins. 68 01 is
  // field 13, which neither message knows, and 0A 01 01 is field 1 with a length-delimited wire
  // type; both stay unknown and leave enable unset.
  const Case cases[] = {
      {"08 01", "08 01", true},       {"08 02", "08 01", true},  {"08 00", "08 00", true},
      {"08 01 08 00", "08 00", true}, {"68 01", "68 01", false}, {"0A 01 01", "0A 01 01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bluetooth = Bluetooth::parseFromData(fromHex(c.bytes));
    EXPECT_EQ(bluetooth->hasEnable(), c.enableSet);
    EXPECT_EQ(toHex(bluetooth->data()), c.written);
    auto face = AndroidAdvancedPasscodeAndLockScreenConfiguration_SmartLockDetails_FaceDetails::
        parseFromData(fromHex(c.bytes));
    EXPECT_EQ(face->hasEnable(), c.enableSet);
  }
  // An explicit false reads the same as an unset switch, but it counts as set in equality, in the
  // hash and in the printed text.
  auto off = Bluetooth::builder().setEnable(false).build();
  EXPECT_FALSE(off->isEqual(*Bluetooth::defaultInstance()));
  EXPECT_NE(off->hash(), Bluetooth::defaultInstance()->hash());
  EXPECT_EQ(off->description(), "enable: 0\n");
}

}  // namespace
