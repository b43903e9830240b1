// Builders of the Android policy messages are spent once they have handed out their message.
#include <gtest/gtest.h>

#include "protocol/configurations/ConfigurationsRoot.h"

namespace {

TEST(AndroidBuilders, AreSpentAfterBuildUntilCleared) {
  auto builder = PasscodeConfiguration::builder()
                     .setEnablePasscode(true)
                     .setRequireAlphaNumeric(false)
                     .setMaxFailedAttempts(5)
                     .setMaxInactivityMinutes(10)
                     .setMaxPinAgeDays(90)
                     .setMinComplexChars(1)
                     .setMinLength(6)
                     .setPinHistoryDepth(3);
  auto first = builder.build();
  ASSERT_NE(first, nullptr);

  // The spent builder still takes setters and answers getters, here with the default YES, but the
  // 12 never reaches the message already handed out, which keeps its 6.
  builder.setMinLength(12);
  EXPECT_EQ(builder.build(), nullptr);
  EXPECT_EQ(builder.buildPartial(), nullptr);
  EXPECT_EQ(first->minLength(), 6);
  EXPECT_TRUE(builder.enableFingerprint());

  // clear() gives the builder an empty message again. That one lacks the required fields, so
  // buildPartial() is used where build() would fail.
  EXPECT_NE(builder.clear().buildPartial(), nullptr);
}

}  // namespace
