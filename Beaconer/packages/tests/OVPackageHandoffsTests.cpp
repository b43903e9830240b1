#include "Beaconer/packages/OVPackageHandoffs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

OVPlistDate at(long long seconds) { return OVPlistDate(std::chrono::seconds(seconds)); }

TEST(OVPackageHandoffsTest, TimesOutliveTheLaunchAndAnUnreadableRecordHoldsNone) {
  OVTestHome home;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  {
    OVPackageHandoffs handoffs(home.settings());
    EXPECT_FALSE(handoffs.times("com.a"));
    ASSERT_TRUE(handoffs.takeInHand({"com.a", "com.b"}, at(1000)));
    ASSERT_TRUE(handoffs.handOver({"com.b"}, at(2000)));
  }
  OVPackageHandoffs loaded(home.settings());
  ASSERT_TRUE(loaded.times("com.a"));
  EXPECT_EQ(loaded.times("com.a")->takenInHand, at(1000));
  EXPECT_FALSE(loaded.times("com.a")->handedOver);
  EXPECT_EQ(loaded.times("com.b")->handedOver, at(2000));
  EXPECT_FALSE(loaded.times("com.c"));
  struct stat status {};
  ASSERT_EQ(::stat(OVPackageHandoffs::plistURL(home.settings()).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Taken in hand again, a package waits for a new hand-off.
  ASSERT_TRUE(loaded.takeInHand({"com.b"}, at(3000)));
  EXPECT_FALSE(OVPackageHandoffs(home.settings()).times("com.b")->handedOver);

  ovTestWriteFile(OVPackageHandoffs::plistURL(home.settings()), "\x01\x02 not a property list");
  OVPackageHandoffs damaged(home.settings());
  EXPECT_FALSE(damaged.times("com.a"));
  EXPECT_TRUE(damaged.handOver({"com.c"}, at(4000)));
  EXPECT_EQ(OVPackageHandoffs(home.settings()).times("com.c")->handedOver, at(4000));
}

}  // namespace
