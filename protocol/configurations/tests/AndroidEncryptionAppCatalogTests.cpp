/*
 * Checks which fields the encryption and app-catalog messages insist on, and how the catalog's
 * optional shortcut icon is read, merged, printed and cleared. The payloads are hex text that is
 * parsed directly and, for the required-field cases, also as extension 108 or 109 of a
 * Configuration, where the same failure must appear. The catalog cases are mostly made by adding
 * to kCatalogRequired or leaving a field out of it.
 */
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/AndroidTestSupport.h"

namespace {

using android_test::envelopeWith;
using android_test::failureKind;
using android_test::fromHex;
using android_test::toHex;

// name "n", iconUrl "u", iconScale 1.5, menuBackgroundColor "r".
constexpr const char* kCatalogRequired = "0A 01 6E 12 01 75 1D 00 00 C0 3F 22 01 72";

TEST(EncryptionConfiguration, BothSwitchesAreRequiredWhateverTheirValues) {
  struct Case {
    const char* bytes;
    const char* failure;
  };
  // Presence decides, not value: two switches set to 0 are complete, while a single 1 is not. The
  // order in which they arrive does not matter.
  const Case cases[] = {
      {"08 00 10 00", "none"},           {"10 01 08 01", "none"},
      {"08 01", "UninitializedMessage"}, {"10 01", "UninitializedMessage"},
      {"", "UninitializedMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(failureKind([&] { EncryptionConfiguration::parseFromData(fromHex(c.bytes)); }),
              c.failure);
    EXPECT_EQ(failureKind([&] {
                Configuration::parseFromData(envelopeWith(108, fromHex(c.bytes)),
                                             ConfigurationsRoot::extensionRegistry());
              }),
              c.failure);
  }
  auto bothNo =
      EncryptionConfiguration::builder().setEncryptDevice(false).setEncryptSdcard(false).build();
  EXPECT_EQ(toHex(bothNo->data()), "08 00 10 00");
  // Both switches read false on either side, but here they are set, so the messages differ.
  EXPECT_FALSE(bothNo->isEqual(*EncryptionConfiguration::defaultInstance()));
  EXPECT_EQ(EncryptionConfiguration::parseFromData(fromHex("10 01 08 01"))->description(),
            "encryptDevice: 1\nencryptSdcard: 1\n");
}

TEST(AppCatalogConfiguration, ParsesWithoutTheOptionalShortcut) {
  auto catalog = AppCatalogConfiguration::parseFromData(fromHex(kCatalogRequired));
  EXPECT_FALSE(catalog->hasShortcutIcon());
  // An unset icon is answered with the shared default instance and not with null, so callers can
  // read through it without a check.
  EXPECT_EQ(catalog->shortcutIcon(), AndroidShortcutConfiguration_Icon::defaultInstance());
  EXPECT_EQ(toHex(catalog->data()), kCatalogRequired);
  EXPECT_EQ(catalog->description(),
            "name: n\niconUrl: u\niconScale: 1.5\nmenuBackgroundColor: r\n");
}

TEST(AppCatalogConfiguration, RequiredFieldsAndShortcutIcon) {
  const std::string required = kCatalogRequired;
  struct Case {
    const char* name;
    std::string bytes;
    const char* failure;
  };
  // An icon is optional, but once present it needs its own iconUrl. The varint case sends field 3
  // with tag 18 where the float needs tag 1D, so iconScale counts as missing.
  const Case cases[] = {
      {"icon with its address", required + " 32 03 0A 01 69", "none"},
      {"icon without its address", required + " 32 05 15 00 00 80 3F", "UninitializedMessage"},
      {"iconScale sent as a varint", "0A 01 6E 12 01 75 18 01 22 01 72", "UninitializedMessage"},
      {"without menuBackgroundColor", "0A 01 6E 12 01 75 1D 00 00 C0 3F", "UninitializedMessage"},
      {"without name", "12 01 75 1D 00 00 C0 3F 22 01 72", "UninitializedMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureKind([&] { AppCatalogConfiguration::parseFromData(fromHex(c.bytes)); }),
              c.failure);
    EXPECT_EQ(failureKind([&] {
                Configuration::parseFromData(envelopeWith(109, fromHex(c.bytes)),
                                             ConfigurationsRoot::extensionRegistry());
              }),
              c.failure);
  }
  // The mistyped 18 01 is not lost: it is kept as an unknown field and moves behind field 4 when
  // written.
  auto varintScale = AppCatalogConfiguration::builder()
                         .mergeFromData(fromHex("0A 01 6E 12 01 75 18 01 22 01 72"))
                         .buildPartial();
  EXPECT_FALSE(varintScale->hasIconScale());
  EXPECT_EQ(toHex(varintScale->data()), "0A 01 6E 12 01 75 22 01 72 18 01");
}

TEST(AppCatalogConfiguration, ShortcutIconMergesAcrossOccurrencesAndPrintsNested) {
  // The second occurrence has only a scale and would fail if checked by itself. The check runs on
  // the merged icon, which has its address from the first one; its length is 3 + 5 = 8 bytes.
  auto catalog = AppCatalogConfiguration::parseFromData(
      fromHex(std::string(kCatalogRequired) + " 32 03 0A 01 69 32 05 15 00 00 00 40"));
  EXPECT_EQ(catalog->shortcutIcon()->iconUrl(), "i");
  EXPECT_EQ(catalog->shortcutIcon()->iconScale(), 2.0f);
  EXPECT_EQ(toHex(catalog->data()),
            std::string(kCatalogRequired) + " 32 08 0A 01 69 15 00 00 00 40");
  EXPECT_EQ(catalog->description(),
            "name: n\niconUrl: u\niconScale: 1.5\nmenuBackgroundColor: r\n"
            "shortcutIcon {\n  iconUrl: i\n  iconScale: 2\n}\n");

  // An icon without an address can only come from buildPartial(). Merging it replaces the scale
  // and keeps the address i, so build() passes.
  auto scaleOnly = AndroidShortcutConfiguration_Icon::builder().setIconScale(3.0f).buildPartial();
  auto merged = catalog->toBuilder().mergeShortcutIcon(scaleOnly).build();
  EXPECT_EQ(merged->shortcutIcon()->iconUrl(), "i");
  EXPECT_EQ(merged->shortcutIcon()->iconScale(), 3.0f);

  // Clearing removes the field itself, so the bytes are back to the four required fields with no
  // empty icon left behind.
  auto cleared = merged->toBuilder().clearShortcutIcon();
  EXPECT_EQ(cleared.shortcutIcon(), AndroidShortcutConfiguration_Icon::defaultInstance());
  EXPECT_EQ(toHex(cleared.build()->data()), kCatalogRequired);

  // The setter builds the icon it is given and so fails on the missing address, before the catalog
  // itself is built.
  auto incompleteIcon = AndroidShortcutConfiguration_Icon::builder().setIconScale(1.0f);
  EXPECT_EQ(failureKind(
                [&] { AppCatalogConfiguration::builder().setShortcutIconBuilder(incompleteIcon); }),
            "UninitializedMessage");
}

}  // namespace
