#include "foundation/platform/OVFileLock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OVFileLock, ASecondHolderWaitsItsBoundAndTakesTheLockOnceItIsFree) {
  OVTestHome home;
  const fs::path file = home.path() / "held.lock";
  auto first = std::make_unique<OVFileLock>(file);
  ASSERT_TRUE(first->lock(0ms));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  OVFileLock second(file);
  OVError error;
  EXPECT_FALSE(second.lock(20ms, &error));
  EXPECT_EQ(error.code, ETIMEDOUT);
  first.reset();
  EXPECT_TRUE(second.lock(0ms));
}

// Whoever made the file could hold it for ever and keep the user's programs waiting, and a link
// would have the lock file made wherever it points.
TEST(OVFileLock, ALinkOrAFileOfAnotherUserIsRefused) {
  OVTestHome home;
  const fs::path link = home.path() / "link.lock";
  fs::create_symlink(home.path() / "elsewhere.lock", link);
  EXPECT_FALSE(OVFileLock(link).lock(0ms));
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere.lock"));

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const fs::path file = home.path() / "planted.lock";
  ovTestWriteFile(file, "");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  OVFileLock lock(file);
  OVError error;
  EXPECT_FALSE(lock.lock(0ms, &error));
  EXPECT_EQ(error.code, EPERM);
  EXPECT_NE(error.description.find("belongs to another user"), std::string::npos);
}
