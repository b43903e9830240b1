/*
 * Covers the work-profile and device-owner messages, which share a pattern of required settings
 * with a few optional extras. A table of type-erased parsers drives the common checks: empty and
 * incomplete input must fail, and the smallest complete input must round-trip and be reachable
 * through the envelope's registry entry. The other tests look at what sets single classes apart:
 * an optional flag that defaults to true, a nested kiosk message with its own required fields, and
 * text measured in UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/AndroidTestSupport.h"

namespace {

using android_test::envelopeWith;
using android_test::failureKind;
using android_test::fromHex;
using android_test::toHex;
using Kiosk = LockdownConfiguration_KioskConfiguration;

// One row per message class, with the class hidden behind two functions: a strict parse that fails
// on missing required fields and a partial one that does not.
struct Member {
  const char* name;
  int32_t extension;
  std::function<std::shared_ptr<const ovpb::Message>(const ovpb::Bytes&)> parse;
  std::function<std::shared_ptr<const ovpb::Message>(const ovpb::Bytes&)> parsePartial;
  const char* complete;    // the required fields only
  const char* incomplete;  // something present, a required field missing
};

// When no incomplete bytes are given, the empty string decodes to no bytes, so the incomplete
// check repeats the empty one. Pass bytes where the class has another field that can be present
// without the required one.
template <class T>
Member member(const char* name, int32_t extension, const char* complete,
              const char* incomplete = "") {
  return {name,
          extension,
          [](const ovpb::Bytes& b) { return T::parseFromData(b); },
          [](const ovpb::Bytes& b) { return T::builder().mergeFromData(b).buildPartial(); },
          complete,
          incomplete};
}

const std::vector<Member>& members() {
  // Most rows need only 0A 00, a first field that is present and empty. In the device owner
  // lockdown row, 12 04 18 00 20 00 is a kiosk with both its flags set, so the missing first field
  // is what makes it fail. The account row holds C3 A9, a single two-byte UTF-8 character.
  static const std::vector<Member> all = {
      member<AndroidManagedProfileConfiguration>("managed profile", 110, "0A 00"),
      member<AndroidWorkLockdownConfiguration>("work lockdown", 111, "0A 00"),
      member<AndroidWorkHalberdConfiguration>("halberd", 113, "0A 00"),
      member<AndroidWorkHalberdLockdownConfiguration>("halberd lockdown", 114, "0A 00"),
      member<AndroidWorkDeviceOwnerConfiguration>("device owner", 115, "0A 00", "10 00"),
      member<AndroidWorkDeviceOwnerLockdownConfiguration>("device owner lockdown", 116, "0A 00",
                                                          "12 04 18 00 20 00"),
      member<AndroidWorkAlwaysOnVpnConfiguration>("always-on VPN", 120, "0A 00"),
      member<AndroidWorkProfileWorkChallengeConfiguration>("work challenge", 122, "0A 00"),
      member<AndroidWorkAppRuntimePermissionConfiguration>("runtime permissions", 123, "0A 00"),
      member<AndroidWorkGoogleAccountConfiguration>("google account", 133, "0A 02 C3 A9"),
      member<AndroidWorkDeviceOwnerWithWorkProfileConfiguration>("owner with profile", 135,
                                                                 "0A 00"),
      member<AndroidWorkDeviceOwnerWithWorkProfileLockdownConfiguration>(
          "owner with profile lockdown", 136, "0A 00 12 00", "12 00"),
      member<AndroidWorkDeviceOwnerSystemUpdateConfiguration>("system update", 138, "0A 00",
                                                              "12 00"),
  };
  return all;
}

TEST(AndroidWorkConfigurations, RequiredSettingsDecideEveryMember) {
  const auto& registry = ConfigurationsRoot::extensionRegistry();
  for (const auto& m : members()) {
    SCOPED_TRACE(m.name);
    auto empty = m.parsePartial({});
    EXPECT_TRUE(empty->data().empty());
    EXPECT_EQ(empty->description(), "");
    EXPECT_EQ(failureKind([&] { m.parse({}); }), "UninitializedMessage");
    // Something being present is not enough: the device owner bytes 10 00 set the flag but not the
    // settings, and parsing must still fail.
    EXPECT_EQ(failureKind([&] { m.parse(fromHex(m.incomplete)); }), "UninitializedMessage");
    EXPECT_EQ(failureKind([&] {
                Configuration::parseFromData(envelopeWith(m.extension, fromHex(m.incomplete)),
                                             registry);
              }),
              "UninitializedMessage");

    const auto complete = fromHex(m.complete);
    auto parsed = m.parse(complete);
    EXPECT_EQ(parsed->data(), complete);
    // Even where the required field is empty, its presence makes the message differ from one with
    // nothing set.
    EXPECT_FALSE(parsed->isEqual(*empty));
    auto envelope = Configuration::parseFromData(envelopeWith(m.extension, complete), registry);
    // The row knows the extension only by number, so the descriptor is looked up and the payload
    // read through the untyped getter. The assertion is fatal because the descriptor is
    // dereferenced next.
    const auto* descriptor = registry.find(Configuration::messageClassInfo(), m.extension);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_TRUE(envelope->getExtensionValue(*descriptor)->isEqual(*parsed));
    // No unknown fields means the payload was consumed as an extension and not kept raw.
    EXPECT_TRUE(envelope->unknownFields()->isEmpty());
  }
}

// The bytes-only members share one wire form: only the envelope's number tells them apart.
TEST(AndroidWorkConfigurations, BytesOnlyMembersShareTheirWireForm) {
  // Field 1 holding the bytes 1, 2, 3. Three different classes read it in turn, and no error could
  // reveal a mix-up, so the caller must choose the right class.
  const auto settings = fromHex("0A 03 01 02 03");
  auto lockdown = AndroidWorkLockdownConfiguration::parseFromData(settings);
  EXPECT_EQ(AndroidWorkHalberdLockdownConfiguration::parseFromData(lockdown->data())->data(),
            settings);
  EXPECT_EQ(AndroidManagedProfileConfiguration::parseFromData(lockdown->data())->profileSettings(),
            (ovpb::Bytes{1, 2, 3}));

  auto envelope = Configuration::parseFromData(envelopeWith(114, settings),
                                               ConfigurationsRoot::extensionRegistry());
  EXPECT_TRUE(envelope->hasExtension(AndroidWorkHalberdLockdownConfiguration::configuration()));
  EXPECT_FALSE(envelope->hasExtension(AndroidWorkLockdownConfiguration::configuration()));
  EXPECT_EQ(envelope->getExtension(AndroidWorkHalberdLockdownConfiguration::configuration())
                ->lockdownSettings(),
            (ovpb::Bytes{1, 2, 3}));
}

TEST(AndroidWorkConfigurations, WipeResetProtectionDataDefaultsToYes) {
  struct Case {
    const char* name;
    std::shared_ptr<const AndroidWorkDeviceOwnerConfiguration> message;
    const char* bytes;
    bool has;
  };
  // Returns a fresh builder for each case, with the required settings present but empty so that
  // build succeeds.
  auto base = [] {
    return AndroidWorkDeviceOwnerConfiguration::builder().setDeviceOwnerSettings({});
  };
  // The checks after the loop pick rows by index, so keep the order when adding cases. An explicit
  // YES is written as 10 01 although it equals the default, and clearing an explicit NO brings
  // back both the default and the shorter bytes.
  const Case cases[] = {
      {"unset", base().build(), "0A 00", false},
      {"explicit NO", base().setWipeResetProtectionData(false).build(), "0A 00 10 00", true},
      {"explicit YES", base().setWipeResetProtectionData(true).build(), "0A 00 10 01", true},
      {"cleared", base().setWipeResetProtectionData(false).clearWipeResetProtectionData().build(),
       "0A 00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(c.message->data()), c.bytes);
    auto parsed = AndroidWorkDeviceOwnerConfiguration::parseFromData(c.message->data());
    EXPECT_EQ(parsed->hasWipeResetProtectionData(), c.has);
    EXPECT_TRUE(parsed->isEqual(*c.message));
  }
  // With the flag unset or cleared, the getter answers true. Code that needs to know whether a
  // value was sent must ask the has method.
  EXPECT_TRUE(cases[0].message->wipeResetProtectionData());
  EXPECT_TRUE(cases[3].message->wipeResetProtectionData());
  EXPECT_TRUE(AndroidWorkDeviceOwnerConfiguration::defaultInstance()->wipeResetProtectionData());
  // Both messages read as true, but one states it and the other falls back on the default, so they
  // are not equal.
  EXPECT_FALSE(cases[2].message->isEqual(*cases[0].message));
  EXPECT_EQ(cases[2].message->description(),
            "deviceOwnerSettings: <>\nwipeResetProtectionData: 1\n");
}

TEST(AndroidWorkConfigurations, DeviceOwnerLockdownChecksAndMergesItsKiosk) {
  // The lockdown settings are there and the kiosk is present but empty, so the failure comes from
  // the kiosk's own required fields.
  EXPECT_EQ(failureKind([] {
              AndroidWorkDeviceOwnerLockdownConfiguration::parseFromData(fromHex("0A 00 12 00"));
            }),
            "UninitializedMessage");
  auto partial = AndroidWorkDeviceOwnerLockdownConfiguration::builder()
                     .mergeFromData(fromHex("0A 00 12 00"))
                     .buildPartial();
  EXPECT_TRUE(partial->hasKioskConfiguration());
  EXPECT_EQ(partial->description(), "lockdownSettings: <>\nkioskConfiguration {\n}\n");

  // A kiosk that is absent is not checked, so this parses. The getter then returns the shared
  // default instance, compared here by pointer.
  auto bare = AndroidWorkDeviceOwnerLockdownConfiguration::parseFromData(fromHex("0A 00"));
  EXPECT_EQ(bare->kioskConfiguration(), Kiosk::defaultInstance());

  // Neither half is built with the full check: each kiosk sets one flag, and the pieces are
  // complete only once merged.
  auto wifiOnly = Kiosk::builder().setUserControllableWifi(true).buildPartial();
  auto bluetoothOnly = Kiosk::builder().setUserControllableBluetooth(false).buildPartial();
  auto other = AndroidWorkDeviceOwnerLockdownConfiguration::builder()
                   .setLockdownSettings({7})
                   .setKioskConfiguration(bluetoothOnly)
                   .buildPartial();
  auto merged = AndroidWorkDeviceOwnerLockdownConfiguration::builder()
                    .setKioskConfiguration(wifiOnly)
                    .mergeFrom(*other)
                    .build();
  // The merge combines the kiosks field by field instead of replacing one with the other. 12 04
  // opens the four-byte kiosk, where 18 01 is the Wi-Fi flag from the receiver and 20 00 the
  // Bluetooth flag from the other message. The strict build succeeds because both flags are now
  // present.
  EXPECT_EQ(toHex(merged->data()), "0A 01 07 12 04 18 01 20 00");

  // With no kiosk set, or with the default instance set, there is nothing to combine, so the
  // builder takes the given kiosk object itself. Both checks compare pointers.
  auto intoNone =
      AndroidWorkDeviceOwnerLockdownConfiguration::builder().mergeKioskConfiguration(wifiOnly);
  EXPECT_EQ(intoNone.kioskConfiguration(), wifiOnly);
  auto intoDefault = AndroidWorkDeviceOwnerLockdownConfiguration::builder()
                         .setKioskConfiguration(Kiosk::defaultInstance())
                         .mergeKioskConfiguration(wifiOnly);
  EXPECT_EQ(intoDefault.kioskConfiguration(), wifiOnly);

  // Passing a builder builds the kiosk at once with the required-field check, so this fails even
  // though the outer message is never built. Passing a message made with buildPartial, as above,
  // is accepted.
  auto incomplete = Kiosk::builder().setUserControllableWifi(true);
  EXPECT_EQ(failureKind([&] {
              AndroidWorkDeviceOwnerLockdownConfiguration::builder().setKioskConfigurationBuilder(
                  incomplete);
            }),
            "UninitializedMessage");
}

TEST(AndroidWorkConfigurations, GoogleAccountCountsUtf8BytesAndWrongWireTypesStayUnknown) {
  // One character takes two bytes in UTF-8. The length byte counts bytes, so the total size is 1
  // for the tag, 1 for the length and 2 for the text.
  auto account =
      AndroidWorkGoogleAccountConfiguration::builder().setGoogleAccount("\xC3\xA9").build();
  EXPECT_EQ(toHex(account->data()), "0A 02 C3 A9");
  EXPECT_EQ(account->serializedSize(), 4u);

  const auto varintSettings = fromHex("08 01");
  EXPECT_EQ(
      failureKind([&] { AndroidWorkDeviceOwnerConfiguration::parseFromData(varintSettings); }),
      "UninitializedMessage");
  // Field 1 arrives first as a varint and then as bytes. Only the second fills the settings; the
  // first stays unknown and moves behind the known field when written, so the output order differs
  // from the input.
  auto partial = AndroidWorkDeviceOwnerConfiguration::builder()
                     .mergeFromData(fromHex("08 01 0A 01 02"))
                     .buildPartial();
  EXPECT_EQ(partial->deviceOwnerSettings(), (ovpb::Bytes{2}));
  EXPECT_EQ(toHex(partial->data()), "0A 01 02 08 01");
}

}  // namespace
