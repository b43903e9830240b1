#include "Beaconer/launch/OVLaunchLock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "Beaconer/launch/OVBeaconerLaunch.h"
#include "Beaconer/launch/OVForceCheckin.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class OVLaunchLockTest : public ::testing::Test {
 protected:
  OVLaunchLockTest() { home.settings().launchLockWait = 30ms; }

  OVTestHome home;
  OVConsoleRecorder console;
};

}  // namespace

TEST_F(OVLaunchLockTest, OneLaunchAtATimeHoldsTheLockAndTheNextWaitsItsBound) {
  EXPECT_EQ(OVLaunchLock::lockFileURL(home.settings()), home.dataFolder() / "Beaconer.lock");
  auto first = std::make_unique<OVLaunchLock>(home.settings());
  ASSERT_TRUE(first->take(nullptr));
  EXPECT_FALSE(console.contains("waits"));

  OVLaunchLock second(home.settings());
  OVError error;
  EXPECT_FALSE(second.take(&error));
  EXPECT_EQ(error.code, ETIMEDOUT);
  EXPECT_TRUE(console.contains(
      "Info: Another launch of Beaconer for this home is running; this one waits for it"));
  first.reset();
  EXPECT_TRUE(second.take(nullptr));

  home.settings().dataRoot.clear();
  EXPECT_TRUE(OVLaunchLock(home.settings()).take(nullptr));
}

// A launch that waited its bound leaves what started it for the next one.
TEST_F(OVLaunchLockTest, ALaunchThatCannotTakeTheLockEndsAndChangesNothing) {
  OVLaunchLock held(home.settings());
  ASSERT_TRUE(held.take(nullptr));
  const fs::path marker = ovu_forceCheckinFileURL(home.settings());
  fs::create_directories(marker.parent_path());
  ASSERT_TRUE(ovu_writePropertyList(marker, OVPlistValue(OVPlistDictionary{})));

  EXPECT_EQ(runBeaconerLaunch(home.settings(), {}), 0);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(console.contains("Warning: This launch of Beaconer ends without doing anything: " +
                               OVLaunchLock::lockFileURL(home.settings()).string() +
                               " is held by another process"));
  EXPECT_FALSE(console.contains("Beaconer ends!!!"));
}
