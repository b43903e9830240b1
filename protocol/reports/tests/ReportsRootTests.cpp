/*
 * Checks the schema-wide parts: the validity functions of nine enums, the number of message
 * classes and the size of the extension registry. The enums share a lower bound of 1, so the table
 * stores just the highest value of each and one loop probes both ends.
 */
#include <gtest/gtest.h>

#include <climits>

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

TEST(ReportsRootTest, EnumChecksAcceptExactlyTheirRanges) {
  struct Case {
    std::string name;
    // A plain function pointer lets one loop run the check of each enum.
    bool (*check)(int32_t);
    int32_t highest;
  };
  const std::vector<Case> cases = {
      {"SecurityFeatureState", SecurityFeatureStateIsValidValue, 5},
      {"SecureAppsEncryptionMode", SecureAppsEncryptionModeIsValidValue, 2},
      {"LocationStatus", LocationStatusIsValidValue, 5},
      {"LockdownFeatureState", LockdownFeatureStateIsValidValue, 4},
      {"KioskModeStatus", KioskModeStatusIsValidValue, 4},
      {"PushNotificationChannel", PushNotificationChannelIsValidValue, 2},
      {"AttestationStatus", AttestationStatusIsValidValue, 5},
      {"ThreatDefenseActivationStatus", ThreatDefenseActivationStatusIsValidValue, 11},
      {"AntiPhishingStatus", AntiPhishingStatusIsValidValue, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For a highest value of 5, the probes accept 1 and 5 and refuse 0 and 6. An enum that gains a
    // value at the top needs its table entry raised.
    EXPECT_FALSE(c.check(INT32_MIN));
    EXPECT_FALSE(c.check(-1));
    EXPECT_FALSE(c.check(0));
    EXPECT_TRUE(c.check(1));
    EXPECT_TRUE(c.check(c.highest));
    EXPECT_FALSE(c.check(c.highest + 1));
  }
}

// The reports schema declares no extension, and the constants root it imports none either.
TEST(ReportsRootTest, HoldsSixteenClassesAndAnEmptyRegistry) {
  // Adding or removing a message class in the schema changes this count.
  EXPECT_EQ(ReportsRoot::messageClasses().size(), 16u);
  EXPECT_EQ(ReportsRoot::extensionRegistry().size(), 0u);
}

}  // namespace
}  // namespace reports_test
