/*
 * Checks a shortcut message with two required strings and a list of nested icons, each of which
 * has a required URL and an optional float scale. The tests cover how a missing field inside an
 * icon fails the whole message, how list order survives parsing and merging, and how presence,
 * signed zero and NaN affect the scale. Strict parsing is set against the builder's partial path,
 * which accepts incomplete input and reports it through isInitialized.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/configurations/tests/AndroidTestSupport.h"

namespace {

using android_test::envelopeWith;
using android_test::failureKind;
using android_test::fromHex;
using android_test::toHex;
using Icon = AndroidShortcutConfiguration_Icon;

std::shared_ptr<const Icon> icon(const std::string& url) {
  return Icon::builder().setIconUrl(url).build();
}

TEST(AndroidShortcutConfiguration, RequiredFieldsReachIntoEveryIcon) {
  struct Case {
    const char* name;
    const char* bytes;
    bool initialized;
  };
  // In the third case the second icon is the five bytes 15 00 00 80 3F, a scale of 1.0 with no
  // URL. One such icon is enough to make the shortcut incomplete, although webUrl, label and the
  // first icon are all there.
  const Case cases[] = {
      {"webUrl and label, no icons", "0A 01 77 12 01 6C", true},
      {"one complete icon", "0A 01 77 12 01 6C 1A 03 0A 01 61", true},
      {"an icon without iconUrl", "0A 01 77 12 01 6C 1A 03 0A 01 61 1A 05 15 00 00 80 3F", false},
      {"without label", "0A 01 77", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = fromHex(c.bytes);
    const std::string expected = c.initialized ? "none" : "UninitializedMessage";
    EXPECT_EQ(failureKind([&] { AndroidShortcutConfiguration::parseFromData(bytes); }), expected);
    // The check must also reach through the envelope: an incomplete extension payload fails the
    // parse of the envelope itself.
    EXPECT_EQ(failureKind([&] {
                Configuration::parseFromData(envelopeWith(117, bytes),
                                             ConfigurationsRoot::extensionRegistry());
              }),
              expected);
    // buildPartial skips the required-field check. The bytes come back unchanged because the
    // inputs already list their fields in ascending number; keep new cases in that order.
    auto partial = AndroidShortcutConfiguration::builder().mergeFromData(bytes).buildPartial();
    EXPECT_EQ(partial->isInitialized(), c.initialized);
    EXPECT_EQ(partial->data(), bytes);
  }
  EXPECT_EQ(AndroidShortcutConfiguration::builder().buildPartial()->description(), "");
}

TEST(AndroidShortcutConfiguration, IconsKeepWireOrderAndFollowTheSingularFields) {
  // Icons a, b and c are interleaved with label and webUrl, and webUrl comes last. Writing sorts
  // by field number, so the strings move to the front while the icons keep their relative order.
  auto shortcut = AndroidShortcutConfiguration::parseFromData(
      fromHex("1A 03 0A 01 61 1A 03 0A 01 62 12 01 6C 1A 03 0A 01 63 0A 01 77"));
  ASSERT_EQ(shortcut->icon().size(), 3u);
  EXPECT_EQ(shortcut->iconAtIndex(0)->iconUrl(), "a");
  EXPECT_EQ(shortcut->iconAtIndex(2)->iconUrl(), "c");
  // Three icons have indexes 0 to 2, so 3 is the first one out of range.
  EXPECT_THROW(shortcut->iconAtIndex(3), std::out_of_range);
  EXPECT_EQ(toHex(shortcut->data()),
            "0A 01 77 12 01 6C 1A 03 0A 01 61 1A 03 0A 01 62 1A 03 0A 01 63");
  EXPECT_EQ(shortcut->description(),
            "webUrl: w\nlabel: l\nicon {\n  iconUrl: a\n}\nicon {\n  iconUrl: b\n}\n"
            "icon {\n  iconUrl: c\n}\n");

  auto again = AndroidShortcutConfiguration::parseFromData(shortcut->data());
  EXPECT_TRUE(again->isEqual(*shortcut));
  EXPECT_EQ(again->hash(), shortcut->hash());
}

TEST(AndroidShortcutConfiguration, MergeAppendsIconsAndEmptyListEqualsNone) {
  auto other = AndroidShortcutConfiguration::builder()
                   .setWebUrl("w")
                   .setLabel("l")
                   .addIcon(icon("A"))
                   .addIcon(icon("B"))
                   .build();
  // The receiver's own icon C stays first and the other message's A and B follow.
  auto merged =
      AndroidShortcutConfiguration::builder().addIcon(icon("C")).mergeFrom(*other).build();
  ASSERT_EQ(merged->icon().size(), 3u);
  EXPECT_EQ(merged->iconAtIndex(0)->iconUrl(), "C");
  // Compares pointers: the merged list holds the same icon objects as the other message, not
  // copies.
  EXPECT_EQ(merged->iconAtIndex(1), other->iconAtIndex(0));
  EXPECT_EQ(merged->iconAtIndex(2), other->iconAtIndex(1));

  // Setting an empty array leaves no trace of presence, unlike an empty string or nested message.
  // Equality, hash and bytes must all agree with a list that was never set.
  auto none = AndroidShortcutConfiguration::builder().setWebUrl("w").setLabel("l").build();
  auto emptied =
      AndroidShortcutConfiguration::builder().setWebUrl("w").setLabel("l").setIconArray({}).build();
  EXPECT_TRUE(emptied->isEqual(*none));
  EXPECT_TRUE(none->isEqual(*emptied));
  EXPECT_EQ(emptied->hash(), none->hash());
  EXPECT_EQ(emptied->data(), none->data());
}

TEST(AndroidShortcutIcon, ScaleIsWrittenWhenPresentAndComparedAsAFloat) {
  struct Case {
    const char* name;
    std::shared_ptr<const Icon> message;
    const char* bytes;
  };
  // The tag 15 is field 2 with the 32-bit wire type, followed by the float in little-endian order:
  // 1.5 is 3FC00000, written 00 00 C0 3F. The sign of -0.0 shows up as 80 in the last byte.
  const Case cases[] = {
      {"no scale", Icon::builder().setIconUrl("i").build(), "0A 01 69"},
      {"scale 0.0", Icon::builder().setIconUrl("i").setIconScale(0.0f).build(),
       "0A 01 69 15 00 00 00 00"},
      {"scale -0.0", Icon::builder().setIconUrl("i").setIconScale(-0.0f).build(),
       "0A 01 69 15 00 00 00 80"},
      {"scale 1.5", Icon::builder().setIconUrl("i").setIconScale(1.5f).build(),
       "0A 01 69 15 00 00 C0 3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(c.message->data()), c.bytes);
    EXPECT_TRUE(Icon::parseFromData(c.message->data())->isEqual(*c.message));
  }
  const auto& none = cases[0].message;
  const auto& zero = cases[1].message;
  const auto& negativeZero = cases[2].message;
  // An explicit 0.0 has the same value as the default, yet it counts as present, so it is written,
  // printed and compared as different from an unset scale.
  EXPECT_FALSE(zero->isEqual(*none));
  EXPECT_EQ(zero->description(), "iconUrl: i\niconScale: 0\n");
  // The two zeros have different bytes but compare equal as floats, so their hashes must match as
  // well. A hash over the raw bits would break this.
  EXPECT_TRUE(zero->isEqual(*negativeZero));
  EXPECT_EQ(zero->hash(), negativeZero->hash());

  // NaN is not equal to NaN, so two messages holding it differ even with the same bits. A message
  // still equals itself, which a comparison of the float alone could not give.
  auto nanA = Icon::builder().setIconUrl("i").setIconScale(std::nanf("")).build();
  auto nanB = Icon::builder().setIconUrl("i").setIconScale(std::nanf("")).build();
  EXPECT_FALSE(nanA->isEqual(*nanB));
  EXPECT_TRUE(nanA->isEqual(*nanA));

  // 10 05 is field 2 as a varint, the wrong wire type for the scale. It is kept as unknown,
  // written after the known fields and printed under its number.
  auto varintScale = Icon::parseFromData(fromHex("10 05 0A 01 69"));
  EXPECT_FALSE(varintScale->hasIconScale());
  EXPECT_EQ(toHex(varintScale->data()), "0A 01 69 10 05");
  EXPECT_EQ(varintScale->description(), "iconUrl: i\n2: 5\n");

  auto cleared = Icon::builder().setIconScale(2.0f).clearIconScale();
  EXPECT_FALSE(cleared.hasIconScale());
  EXPECT_EQ(cleared.iconScale(), 0.0f);
}

}  // namespace
