/*
 * Checks the lockdown message with its required switches, and the kiosk configuration nested in it
 * with branding, banner, allowed apps and shared-device details. Payloads are put together from
 * switches() for runs of one-byte varint fields, nested() for a submessage and joined() to string
 * them together; short ones are hex text. The same kiosk bytes are then tried at several depths:
 * alone, inside the lockdown message, inside the Configuration envelope and inside the
 * device-owner message. The remaining tests cover defaults, masking of the exit code, and enum
 * values that the parse refuses but must not lose.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/AndroidTestSupport.h"

namespace {

using android_test::appendVarint;
using android_test::envelopeWith;
using android_test::failureKind;
using android_test::fromHex;
using android_test::joined;
using android_test::toHex;

using Kiosk = LockdownConfiguration_KioskConfiguration;
using Branding = LockdownConfiguration_KioskConfiguration_KioskBrandingDetails;

// The varint switches with the given field numbers, each set to `value`.
ovpb::Bytes switches(int first, int last, int skipped = 0, int value = 0) {
  ovpb::Bytes out;
  for (int number = first; number <= last; ++number) {
    // Field numbers start at 1, so the default of 0 leaves nothing out.
    if (number == skipped) continue;
    // A tag is the number times 8 plus the wire type, so from field 16 on it no longer fits in
    // seven bits and takes two bytes. A fixed one-byte tag would be wrong there.
    appendVarint(out, ovpb::wire::makeTag(number, ovpb::WireType::Varint));
    // One byte is a whole varint only for values from 0 to 127; the tests pass 0 or 1.
    out.push_back(static_cast<uint8_t>(value));
  }
  return out;
}

// `payload` as the length-delimited field `number`.
ovpb::Bytes nested(int number, const ovpb::Bytes& payload) {
  ovpb::Bytes out;
  appendVarint(out, ovpb::wire::makeTag(number, ovpb::WireType::LengthDelimited));
  // The length is a varint too, so a payload of 128 bytes or more still gets a correct prefix.
  appendVarint(out, payload.size());
  return joined({out, payload});
}

TEST(LockdownConfiguration, TwentyThreeRequiredSwitchesWhateverTheirValues) {
  for (int value : {0, 1}) {
    const auto required = switches(1, 23, 0, value);
    auto message = LockdownConfiguration::parseFromData(required);
    // Fields 1 to 15 take two bytes each and fields 16 to 23 take three: 30 + 24 = 54. The six
    // optional switches 25 to 30 add 18, which gives the 72 below.
    EXPECT_EQ(message->data().size(), 54u);
    EXPECT_EQ(message->data(), required);
    EXPECT_FALSE(message->hasKioskConfiguration());
    EXPECT_EQ(message->kioskConfiguration(), Kiosk::defaultInstance());

    const auto all = joined({required, switches(25, 30, 0, value)});
    EXPECT_EQ(LockdownConfiguration::parseFromData(all)->data().size(), 72u);
  }
  // Each switch is left out in turn while the optional ones are all present, so that a check which
  // merely counted fields would be caught.
  for (int skipped = 1; skipped <= 23; ++skipped) {
    SCOPED_TRACE("without switch " + std::to_string(skipped));
    const auto payload = joined({switches(1, 23, skipped), switches(25, 30)});
    EXPECT_EQ(failureKind([&] { LockdownConfiguration::parseFromData(payload); }),
              "UninitializedMessage");
    EXPECT_EQ(failureKind([&] {
                Configuration::parseFromData(envelopeWith(107, payload),
                                             ConfigurationsRoot::extensionRegistry());
              }),
              "UninitializedMessage");
    // The merge without a check still takes the payload, and isInitialized() reports the gap
    // without throwing.
    EXPECT_FALSE(
        LockdownConfiguration::builder().mergeFromData(payload).buildPartial()->isInitialized());
  }
}

TEST(LockdownConfiguration, NamesKeepTheirLetterCase) {
  // Sets only the names with unusual capitals, so buildPartial() is needed. The bytes tie each
  // name to its number: 18 is field 3, and 80 01 is the two-byte tag of field 16.
  auto message = LockdownConfiguration::builder()
                     .setDisableSdcard(true)
                     .setDisableUsbdebug(true)
                     .setDisableUsbmassStorage(true)
                     .setDisableUsbtethering(true)
                     .setDisableYouTube(true)
                     .setDisableOtaupgrade(true)
                     .setDisableUsbmediaPlayer(true)
                     .buildPartial();
  EXPECT_EQ(message->description(),
            "disableSdcard: 1\ndisableUsbdebug: 1\ndisableUsbmassStorage: 1\n"
            "disableUsbtethering: 1\ndisableYouTube: 1\ndisableOtaupgrade: 1\n"
            "disableUsbmediaPlayer: 1\n");
  EXPECT_EQ(toHex(message->data()), "18 01 58 01 60 01 68 01 80 01 01 90 01 01 98 01 01");
}

TEST(LockdownConfiguration, KioskPrintsAsAnIndentedBlockAndMergesWhenRepeated) {
  auto kiosk =
      Kiosk::builder().setUserControllableWifi(false).setUserControllableBluetooth(true).build();
  // The lockdown message lacks most of its required switches, which buildPartial() allows; the
  // kiosk inside was built with the check and is complete.
  auto message = LockdownConfiguration::builder()
                     .setDisableCamera(true)
                     .setKioskConfiguration(kiosk)
                     .buildPartial();
  EXPECT_EQ(message->description(),
            "disableCamera: 1\n"
            "kioskConfiguration {\n"
            "  userControllableWifi: 0\n"
            "  userControllableBluetooth: 1\n"
            "}\n");

  // Fields 24 and 25 are written in number order whatever the order of the input.
  const auto input =
      joined({switches(25, 25), switches(1, 23), nested(24, fromHex("18 01 20 01 12 01 61")),
              nested(24, fromHex("20 00"))});
  auto parsed = LockdownConfiguration::parseFromData(input);
  // The second kiosk occurrence changes only field 4, from 1 to 0. The exit code and field 3
  // remain from the first.
  EXPECT_EQ(parsed->kioskConfiguration()->description(),
            "exitPinCode: a\nuserControllableWifi: 1\nuserControllableBluetooth: 0\n");
  EXPECT_EQ(parsed->data(), joined({switches(1, 23), nested(24, fromHex("12 01 61 18 01 20 00")),
                                    switches(25, 25)}));

  // Every required switch is still set, so build() passes once the optional kiosk is gone.
  auto cleared = parsed->toBuilder().clearKioskConfiguration().build();
  EXPECT_FALSE(cleared->hasKioskConfiguration());
  EXPECT_EQ(cleared->kioskConfiguration(), Kiosk::defaultInstance());
  EXPECT_EQ(cleared->data(), joined({switches(1, 23), switches(25, 25)}));
  EXPECT_EQ(cleared->description().find("kioskConfiguration"), std::string::npos);
}

// The kiosk configuration's check, with the allowed apps, shared-device details, branding and
// banner beneath it, decides for both messages that carry it.
TEST(KioskConfiguration, RequiredFieldCheckReachesEveryPresentNestedMessage) {
  struct Case {
    const char* name;
    const char* kiosk;
    bool initialized;
  };
  // An empty string counts as set: 0A 00 satisfies a required text field. A deviceMode of 3 is
  // refused and therefore counts as missing. It stands last in its case because an unknown field
  // is written after the known ones, and the bytes are later compared with the input.
  const Case cases[] = {
      {"fields 3 and 4 only", "18 00 20 01", true},
      {"without field 3", "20 01 48 01", false},
      {"without field 4", "18 01 48 01", false},
      {"allowed app without hideLauncherIcon", "18 00 20 00 32 02 0A 00", false},
      {"allowed app without bundleIdentifier", "18 00 20 00 32 02 10 01", false},
      {"complete allowed app", "18 00 20 00 32 05 0A 01 78 10 01", true},
      {"shared device without deviceMode", "18 00 20 00 6A 02 12 00", false},
      {"shared device with deviceMode 3 only", "18 00 20 00 6A 04 12 00 08 03", false},
      {"complete shared device", "18 00 20 00 6A 06 08 02 12 00 18 08", true},
      {"branding without its backgroundColor", "18 00 20 00 2A 02 1A 00", false},
      {"branding with backgroundColor only", "18 00 20 00 2A 02 12 00", true},
      {"banner without its backgroundColor", "18 00 20 00 2A 06 0A 02 12 00 12 00", false},
      {"banner with backgroundColor", "18 00 20 00 2A 06 0A 02 0A 00 12 00", true},
  };
  const auto& registry = ConfigurationsRoot::extensionRegistry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kiosk = fromHex(c.kiosk);
    const std::string expected = c.initialized ? "none" : "UninitializedMessage";
    EXPECT_EQ(failureKind([&] { Kiosk::parseFromData(kiosk); }), expected);
    // All 23 switches are supplied, so that the kiosk alone decides the outcome.
    const auto lockdown = joined({switches(1, 23), nested(24, kiosk)});
    EXPECT_EQ(failureKind([&] { LockdownConfiguration::parseFromData(lockdown); }), expected);
    EXPECT_EQ(
        failureKind([&] { Configuration::parseFromData(envelopeWith(107, lockdown), registry); }),
        expected);
    // Here the kiosk is field 2, behind an empty field 1, and the result must again depend on the
    // kiosk only.
    const auto deviceOwner = joined({fromHex("0A 00"), nested(2, kiosk)});
    EXPECT_EQ(failureKind(
                  [&] { AndroidWorkDeviceOwnerLockdownConfiguration::parseFromData(deviceOwner); }),
              expected);
    // Without the check even the incomplete cases are kept whole, and they come back byte for
    // byte.
    auto partial = Kiosk::builder().mergeFromData(kiosk).buildPartial();
    EXPECT_EQ(partial->isInitialized(), c.initialized);
    EXPECT_EQ(partial->data(), kiosk);
  }
}

TEST(KioskConfiguration, DefaultsAndTheSwitchDefaultingToYes) {
  auto kiosk = Kiosk::parseFromData(fromHex("18 01 20 00"));
  // Unset, this switch reads true, so a caller that must know whether it was sent has to ask
  // hasAllowUserToSelectLanguage().
  EXPECT_TRUE(kiosk->allowUserToSelectLanguage());
  EXPECT_FALSE(kiosk->hasAllowUserToSelectLanguage());
  EXPECT_EQ(kiosk->locationSettingMode(), 1);
  EXPECT_TRUE(kiosk->bundleIdentifierWhitelist().empty());
  EXPECT_TRUE(kiosk->allowedAppDetailList().empty());
  EXPECT_EQ(kiosk->brandingDetails(), Branding::defaultInstance());
  EXPECT_EQ(kiosk->sharedDeviceDetails(),
            LockdownConfiguration_KioskConfiguration_SharedDeviceDetails::defaultInstance());
  EXPECT_EQ(toHex(kiosk->data()), "18 01 20 00");

  // A false that departs from the default has to be written, or the reader would fall back to
  // true. Field 16 has the two-byte tag 80 01, followed by 00.
  auto notAllowed = kiosk->toBuilder().setAllowUserToSelectLanguage(false).build();
  EXPECT_EQ(toHex(notAllowed->data()), "18 01 20 00 80 01 00");
  EXPECT_EQ(
      notAllowed->description(),
      "userControllableWifi: 1\nuserControllableBluetooth: 0\nallowUserToSelectLanguage: 0\n");
  // Clearing brings back the default and also drops the presence, which is why the result equals
  // the first message again.
  auto cleared = notAllowed->toBuilder().clearAllowUserToSelectLanguage();
  EXPECT_TRUE(cleared.allowUserToSelectLanguage());
  EXPECT_FALSE(cleared.hasAllowUserToSelectLanguage());
  EXPECT_TRUE(cleared.build()->isEqual(*kiosk));
}

TEST(KioskConfiguration, ExitPinCodeIsMaskedInTheRedactedForm) {
  auto kiosk = Kiosk::builder()
                   .setExitPinCode("4711")
                   .setUserControllableWifi(true)
                   .setUserControllableBluetooth(true)
                   .build();
  // The full description prints the code as it is. The redacted form keeps the field name and
  // replaces the value with a fixed marker, so one can still see that a code is set.
  EXPECT_NE(kiosk->description().find("exitPinCode: 4711\n"), std::string::npos);
  EXPECT_EQ(kiosk->redactedDescription().find("4711"), std::string::npos);
  EXPECT_NE(kiosk->redactedDescription().find("exitPinCode: <redacted>\n"), std::string::npos);
}

TEST(KioskEnumerations, ChecksAcceptExactlyTheirValues) {
  struct Case {
    // A pointer to the check, so that three enumerations can share one table.
    bool (*check)(int32_t);
    int32_t value;
    bool valid;
  };
  // The accepted ranges are 1 to 3, 1 to 2 and 1 to 3. The cases sit on the edges and just outside
  // them, with negative values to catch a check of the upper bound alone.
  const Case cases[] = {
      {KioskLocationSettingModeIsValidValue, 0, false},
      {KioskLocationSettingModeIsValidValue, 1, true},
      {KioskLocationSettingModeIsValidValue, 3, true},
      {KioskLocationSettingModeIsValidValue, 4, false},
      {KioskLocationSettingModeIsValidValue, -1, false},
      {KioskLocationSettingModeIsValidValue, INT32_MIN, false},
      {SharedDeviceModeIsValidValue, 0, false},
      {SharedDeviceModeIsValidValue, 1, true},
      {SharedDeviceModeIsValidValue, 2, true},
      {SharedDeviceModeIsValidValue, 3, false},
      {SharedDeviceModeIsValidValue, -1, false},
      {BackgroundImageLayoutIsValidValue, 0, false},
      {BackgroundImageLayoutIsValidValue, 1, true},
      {BackgroundImageLayoutIsValidValue, 3, true},
      {BackgroundImageLayoutIsValidValue, 4, false},
      {BackgroundImageLayoutIsValidValue, -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.check(c.value), c.valid) << c.value;
  }
}

// A value its check refuses leaves the field as it was and rides along as an unknown varint.
TEST(KioskEnumerations, RefusedWireValuesStayUnknownAndAreWrittenBack) {
  struct Case {
    const char* value;
    bool taken;
    int32_t reads;
  };
  // Both enumerations tried here accept 1 to 3 and default to 1, so one table serves them. A
  // refused value reads as 1, just like a real 01, and only the has method and the unknown fields
  // tell them apart.
  const Case cases[] = {
      {"01", true, 1},  {"02", true, 2},  {"03", true, 3},
      {"00", false, 1}, {"04", false, 1}, {"FF FF FF FF FF FF FF FF FF 01", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is appended behind tag 50, which is field 10, after the two required switches.
    // Being last, it comes back in the same place whether it is taken or kept as unknown.
    const auto kioskBytes = fromHex(std::string("18 00 20 00 50 ") + c.value);
    auto kiosk = Kiosk::parseFromData(kioskBytes);
    EXPECT_EQ(kiosk->hasLocationSettingMode(), c.taken);
    EXPECT_EQ(kiosk->unknownFields()->fields().count(10), c.taken ? 0u : 1u);
    EXPECT_EQ(kiosk->data(), kioskBytes);
    EXPECT_EQ(kiosk->locationSettingMode(), c.reads);

    const auto brandingBytes = fromHex(std::string("12 00 20 ") + c.value);
    auto branding = Branding::parseFromData(brandingBytes);
    EXPECT_EQ(branding->hasBackgroundImageLayout(), c.taken);
    EXPECT_EQ(branding->unknownFields()->fields().count(4), c.taken ? 0u : 1u);
    EXPECT_EQ(branding->data(), brandingBytes);
    EXPECT_EQ(branding->backgroundImageLayout(), c.reads);
  }
  EXPECT_EQ(Kiosk::parseFromData(fromHex("18 00 20 00 50 04"))->description(),
            "userControllableWifi: 0\nuserControllableBluetooth: 0\n10: 4\n");

  // A valid value before a refused one is kept.
  auto kiosk = Kiosk::parseFromData(fromHex("18 00 20 00 50 02 50 07"));
  EXPECT_EQ(kiosk->locationSettingMode(), 2);
  EXPECT_EQ(toHex(kiosk->data()), "18 00 20 00 50 02 50 07");

  auto shared = LockdownConfiguration_KioskConfiguration_SharedDeviceDetails::builder()
                    .mergeFromData(fromHex("08 03 12 00"))
                    .buildPartial();
  // The refused 3 is stored under number 1 among the unknown varints. It arrived first but is
  // written last, after the known field 2.
  EXPECT_FALSE(shared->hasDeviceMode());
  EXPECT_EQ(shared->unknownFields()->fields().at(1).varints, std::vector<uint64_t>{3});
  EXPECT_EQ(toHex(shared->data()), "12 00 08 03");
}

TEST(KioskBranding, BannerIsOptionalAndPrintsNested) {
  auto branding = Branding::parseFromData(fromHex("12 04 23 66 66 66"));
  EXPECT_FALSE(branding->hasBannerDetails());
  EXPECT_EQ(branding->bannerDetails(),
            LockdownConfiguration_KioskConfiguration_KioskBrandingDetails_KioskBannerDetails::
                defaultInstance());
  // The default banner can be read and printed like any other and yields empty text.
  EXPECT_EQ(branding->bannerDetails()->description(), "");
  EXPECT_EQ(toHex(branding->data()), "12 04 23 66 66 66");

  // Strings that are set but empty are still printed, as a name with nothing behind it, while the
  // banner's unset fields do not appear at all.
  auto withBanner = Branding::parseFromData(fromHex("0A 06 0A 00 22 02 68 69 12 00 1A 00"));
  EXPECT_EQ(withBanner->description(),
            "bannerDetails {\n"
            "  backgroundColor: \n"
            "  text: hi\n"
            "}\n"
            "backgroundColor: \n"
            "backgroundImageUrl: \n");
}

}  // namespace
