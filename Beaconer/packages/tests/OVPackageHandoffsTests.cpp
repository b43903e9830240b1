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

TEST(OVPackageHandoffsTest, TimesOutliveTheLaunch) {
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
}

TEST(OVPackageHandoffsTest, ADamagedRecordIsKeptAsideAndAnUnwritableOneFailsItsSaves) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVPackageHandoffs::plistURL(home.settings());
  fs::path aside = record;
  aside += ".damaged";
  for (const std::string& damage : {std::string("\x01\x02 not a property list"),
                                    std::string("<plist version=\"1.0\"><array/></plist>")}) {
    ovTestWriteFile(record, damage);
    OVPackageHandoffs damaged(home.settings());
    EXPECT_FALSE(damaged.times("com.a"));
    EXPECT_EQ(ovTestReadFile(aside), damage) << "kept for a person to look at";
    EXPECT_TRUE(console.contains("the file is kept as " + aside.string()));
    ASSERT_TRUE(damaged.handOver({"com.c"}, at(4000)));
    EXPECT_EQ(OVPackageHandoffs(home.settings()).times("com.c")->handedOver, at(4000));
    EXPECT_EQ(ovTestReadFile(aside), damage);
    fs::remove(aside);
  }

  // A folder where the record belongs is no record either; one that comes later makes every
  // save fail, and each failure says so.
  fs::remove(record);
  ASSERT_TRUE(ovu_createDirectory(record / "held"));
  const OVPackageHandoffs overAFolder(home.settings());
  EXPECT_FALSE(overAFolder.times("com.a"));
  EXPECT_TRUE(fs::exists(aside / "held"));
  OVPackageHandoffs blocked(home.settings());
  ASSERT_TRUE(ovu_createDirectory(record / "held"));
  EXPECT_FALSE(blocked.takeInHand({"com.d"}, at(5000)));
  EXPECT_FALSE(blocked.handOver({"com.d"}, at(6000)));
  EXPECT_TRUE(console.contains("The hand-off times of the packages cannot be saved"));
  EXPECT_TRUE(fs::exists(record / "held"));
}

}  // namespace
