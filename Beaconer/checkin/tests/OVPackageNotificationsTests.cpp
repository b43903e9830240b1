// The package notifications over a real session-bus emitter whose bus is not there.
#include "Beaconer/checkin/OVPackageNotifications.h"

#include <gtest/gtest.h>

#include "foundation/platform/OVPackageSignals.h"
#include "testsupport/OVTestHome.h"

// A launch started by a timer before anyone logs in has no session bus: it says so once, not
// once for each notification of each package.
TEST(OVPackageNotifications, AMissingSessionBusIsSaidOnceAtWarning) {
  OVTestHome home;
  OVConsoleRecorder console;
  const std::string address = "unix:path=" + (home.path() / "no-bus-here").string();
  OVPackageNotifications notifications(ovu_sessionBusSignalEmitter(address));
  for (int i = 0; i < 3; ++i) {
    notifications.post(kOVPackageDownloadingSignal, "Tool", "com.example.tool");
    notifications.post(kOVPackageInstallationStartedSignal, "Tool", "com.example.tool");
  }
  EXPECT_EQ(console.count("Warning: The notification "), 1u)
      << ::testing::PrintToString(console.lines());
  EXPECT_TRUE(
      console.contains("Warning: The notification OVOVPDownloadingNotificationName was "
                       "not sent: No session bus"));
}
