/*
 * Checks the extension registry that turns numbered envelope fields into typed payload messages. A
 * table pairs each Android payload's extension number with the descriptor, message class and
 * default instance its class hands out, and the registry must return those same objects. The last
 * test sends an envelope through bytes and back, with and without the registry, to show that the
 * registry decides between typed extensions and unknown fields. Adding or renumbering an extension
 * means updating the table, the number range and the expected counts together.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/AndroidTestSupport.h"

namespace {

using android_test::envelopeWith;
using android_test::fromHex;
using android_test::toHex;

// Holds what a payload class hands out in untyped form, so one loop can compare all the classes
// with the registry. The descriptor and class are raw pointers taken from references returned by
// static functions, so this struct does not own them.
struct Payload {
  int32_t number;
  const ovpb::ExtensionDescriptor* descriptor;
  const ovpb::MessageClass* messageClass;
  std::shared_ptr<const ovpb::Message> defaultInstance;
};

template <class T>
Payload payload(int32_t number) {
  return {number, &T::configuration(), &T::messageClassInfo(), T::defaultInstance()};
}

// The Android policy payloads of the envelope and their extension numbers.
const std::vector<Payload>& androidPayloads() {
  // Built on the first call and then shared. The numbers have gaps, for example 112 and 126 to
  // 131, so the table cannot be replaced by a plain range: 106 to 111 gives 6 rows, 113 to 125
  // gives 13, and five more follow, 24 in all.
  static const std::vector<Payload> all = {
      payload<PasscodeConfiguration>(106),
      payload<LockdownConfiguration>(107),
      payload<EncryptionConfiguration>(108),
      payload<AppCatalogConfiguration>(109),
      payload<AndroidManagedProfileConfiguration>(110),
      payload<AndroidWorkLockdownConfiguration>(111),
      payload<AndroidWorkHalberdConfiguration>(113),
      payload<AndroidWorkHalberdLockdownConfiguration>(114),
      payload<AndroidWorkDeviceOwnerConfiguration>(115),
      payload<AndroidWorkDeviceOwnerLockdownConfiguration>(116),
      payload<AndroidShortcutConfiguration>(117),
      payload<AndroidZebraConfiguration>(118),
      payload<AndroidLinkfoldConfiguration>(119),
      payload<AndroidWorkAlwaysOnVpnConfiguration>(120),
      payload<AndroidFileDownloadConfiguration>(121),
      payload<AndroidWorkProfileWorkChallengeConfiguration>(122),
      payload<AndroidWorkAppRuntimePermissionConfiguration>(123),
      payload<AndroidOVTunnelConfiguration>(124),
      payload<AndroidSamsungPhoneRestrictionsConfiguration>(125),
      payload<AndroidAdvancedPasscodeAndLockScreenConfiguration>(132),
      payload<AndroidWorkGoogleAccountConfiguration>(133),
      payload<AndroidWorkDeviceOwnerWithWorkProfileConfiguration>(135),
      payload<AndroidWorkDeviceOwnerWithWorkProfileLockdownConfiguration>(136),
      payload<AndroidWorkDeviceOwnerSystemUpdateConfiguration>(138),
  };
  return all;
}

TEST(ConfigurationsRegistry, HoldsEveryExtensionOfTheEnvelopeFromHundredToHundredFortyOne) {
  const auto& registry = ConfigurationsRoot::extensionRegistry();
  const auto& envelope = Configuration::messageClassInfo();
  // 100 to 141 inclusive is 42 numbers. Together with the lookup of each number below, the exact
  // size rules out further entries, including ones for other extended classes.
  EXPECT_EQ(registry.size(), 42u);
  for (int32_t number = 100; number <= 141; ++number) {
    SCOPED_TRACE(number);
    const auto* descriptor = registry.find(envelope, number);
    // A fatal assertion, because the lines below dereference the descriptor.
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->fieldNumber(), number);
    EXPECT_EQ(&descriptor->extendedClass(), &envelope);
    EXPECT_EQ(descriptor->type(), ovpb::ExtensionDescriptor::kTypeMessage);
    EXPECT_FALSE(descriptor->isRepeated() || descriptor->isPacked() ||
                 descriptor->isMessageSetWireFormat());
    ASSERT_NE(descriptor->messageClass(), nullptr);
    // Compares pointers, so the descriptor must hand out the very default instance of its message
    // class and not an equal copy.
    EXPECT_EQ(descriptor->defaultValue(), descriptor->messageClass()->defaultInstance());
  }
  // The numbers just outside the range find nothing. The third lookup uses a number that exists
  // but on another class, which shows that the extended class is part of the key.
  EXPECT_EQ(registry.find(envelope, 99), nullptr);
  EXPECT_EQ(registry.find(envelope, 142), nullptr);
  EXPECT_EQ(registry.find(PasscodeConfiguration::messageClassInfo(), 106), nullptr);

  // Registering into a fresh registry must give the same 42 entries as the shared one.
  ovpb::MutableExtensionRegistry own;
  ConfigurationsRoot::registerAllExtensions(own);
  EXPECT_EQ(own.size(), 42u);
}

TEST(ConfigurationsRegistry, EachAndroidPayloadHandsOutItsOwnDescriptor) {
  const auto& registry = ConfigurationsRoot::extensionRegistry();
  EXPECT_EQ(androidPayloads().size(), 24u);
  for (const auto& p : androidPayloads()) {
    SCOPED_TRACE(p.number);
    // Identity matters here: the registry must return the same descriptor object that the payload
    // class exposes, not one with equal contents.
    EXPECT_EQ(registry.find(Configuration::messageClassInfo(), p.number), p.descriptor);
    EXPECT_EQ(p.descriptor->messageClass(), p.messageClass);
    EXPECT_EQ(p.descriptor->defaultValue(), p.defaultInstance);
  }
}

TEST(ConfigurationsRegistry, EnvelopeCarriesSeveralAndroidPayloadsTypedOnlyWithTheRegistry) {
  // The extensions are set below in the order 132, 118, 117 but expected in the bytes as 117, 118,
  // 132. The tag for 117 is 117 * 8 + 2 = 938, which as a varint is AA 07. The empty policy still
  // takes three bytes, A2 08 00, because it is present.
  auto shortcut = AndroidShortcutConfiguration::builder().setWebUrl("w").setLabel("l").build();
  auto policy = AndroidAdvancedPasscodeAndLockScreenConfiguration::builder().build();
  auto zebra = AndroidZebraConfiguration::builder().setXmlData("x").build();
  auto envelope =
      Configuration::builder()
          .setIdentifier("a")
          .setUuid("b")
          .setName("c")
          .setPriority(1)
          .setExtension(AndroidAdvancedPasscodeAndLockScreenConfiguration::configuration(), policy)
          .setExtension(AndroidZebraConfiguration::configuration(), zebra)
          .setExtension(AndroidShortcutConfiguration::configuration(), shortcut)
          .build();
  // Extensions follow the envelope's own fields in ascending number.
  EXPECT_EQ(
      toHex(envelope->data()),
      "0A 01 61 12 01 62 1A 01 63 20 01 AA 07 06 0A 01 77 12 01 6C B2 07 03 0A 01 78 A2 08 00");

  auto typed =
      Configuration::parseFromData(envelope->data(), ConfigurationsRoot::extensionRegistry());
  EXPECT_TRUE(typed->isEqual(*envelope));
  EXPECT_TRUE(
      typed->getExtension(AndroidShortcutConfiguration::configuration())->isEqual(*shortcut));
  EXPECT_TRUE(
      typed->hasExtension(AndroidAdvancedPasscodeAndLockScreenConfiguration::configuration()));
  EXPECT_FALSE(typed->hasExtension(PasscodeConfiguration::configuration()));
  // Reading an absent extension gives the shared default instance, so hasExtension is needed to
  // tell absent from empty.
  EXPECT_EQ(typed->getExtension(PasscodeConfiguration::configuration()),
            PasscodeConfiguration::defaultInstance());

  // Without the registry the three payloads are kept as unknown fields and written back byte for
  // byte, so nothing is lost in passing. The two parsed messages still differ, since one holds
  // extensions and the other unknown fields.
  auto untyped = Configuration::parseFromData(envelope->data());
  EXPECT_FALSE(untyped->hasExtension(AndroidShortcutConfiguration::configuration()));
  EXPECT_EQ(untyped->unknownFields()->fields().size(), 3u);
  EXPECT_EQ(untyped->data(), envelope->data());
  EXPECT_FALSE(untyped->isEqual(*typed));

  // A payload that arrives with another wire type stays unknown even with the registry.
  auto varint = Configuration::parseFromData(fromHex("0A 01 61 12 01 62 1A 01 63 20 01 D0 06 01"),
                                             ConfigurationsRoot::extensionRegistry());
  EXPECT_FALSE(varint->hasExtension(PasscodeConfiguration::configuration()));
  // D0 06 is the varint 848, which is 106 * 8 + 0: the passcode number with the varint wire type.
  // The value 1 is therefore filed under 106 as a varint.
  EXPECT_EQ(varint->unknownFields()->fields().at(106).varints, std::vector<uint64_t>{1});
}

}  // namespace
