/*
 * Tests the lock that keeps launches of one home from running together. Several OVLaunchLock
 * objects in one process stand for competing launches: one takes the lock, another waits its bound
 * and fails, and destroying the holder frees it. A whole launch is also run against a held lock to
 * show that it leaves its trigger in place. The last test starts from a lock file owned and held
 * by another user and expects it to be replaced.
 */
#include "Beaconer/launch/OVLaunchLock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "Beaconer/launch/OVBeaconerLaunch.h"
#include "Beaconer/launch/OVForceCheckin.h"
#include "foundation/platform/OVFileDescriptor.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class OVLaunchLockTest : public ::testing::Test {
 protected:
  // Each refused take waits out this bound, so it is kept short; the tests expect ETIMEDOUT at its
  // end.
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
  // Destroying the holder releases the lock, and the object that timed out before can try again.
  first.reset();
  EXPECT_TRUE(second.take(nullptr));

  home.settings().dataRoot.clear();
  // `second` still holds the lock of the former data folder here; with no data root set, a further
  // take succeeds all the same.
  EXPECT_TRUE(OVLaunchLock(home.settings()).take(nullptr));
}

// A launch that waited its bound leaves what started it for the next one.
TEST_F(OVLaunchLockTest, ALaunchThatCannotTakeTheLockEndsAndChangesNothing) {
  OVLaunchLock held(home.settings());
  ASSERT_TRUE(held.take(nullptr));
  const fs::path marker = ovu_forceCheckinFileURL(home.settings());
  fs::create_directories(marker.parent_path());
  ASSERT_TRUE(ovu_writePropertyList(marker, OVPlistValue(OVPlistDictionary{})));

  // The launch returns 0 although it did nothing. The marker must survive, since reading it would
  // delete it and lose the forced check-in.
  EXPECT_EQ(runBeaconerLaunch(home.settings(), {}), 0);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(console.contains("Warning: This launch of Beaconer ends without doing anything: " +
                               OVLaunchLock::lockFileURL(home.settings()).string() +
                               " is held by another process"));
  EXPECT_FALSE(console.contains("Beaconer ends!!!"));
}

// Where others could write into the data folder before it was made private, they may have made
// the lock file and hold it for ever: such a file keeps no launch from its work. The folder is
// made the user's own first, so the file is replaced and nobody can put it back.
TEST_F(OVLaunchLockTest, ALockFileOfAnotherUserIsReplacedInAFolderMadePrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  constexpr uid_t kOtherUser = 65534;
  for (const mode_t mode : {mode_t{0666}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    OVTestHome other;
    other.settings().launchLockWait = 30ms;
    fs::create_directories(other.dataFolder());
    // The folder must be open to others at the start; the test later expects it to be reduced to
    // its owner.
    fs::permissions(other.dataFolder(), fs::perms::all);
    const fs::path lock = OVLaunchLock::lockFileURL(other.settings());
    ovTestWriteFile(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), mode), 0);
    ASSERT_EQ(::chown(lock.c_str(), kOtherUser, kOtherUser), 0);
    OVFileDescriptor holder(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder);
    // A flock belongs to the open file, not to the process, so this descriptor conflicts with a
    // later open of the same file even within this test.
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    OVLaunchLock launch(other.settings());
    OVError error;
    // The holder never lets go. The take can succeed because the path now names a new file, which
    // the old lock does not cover.
    EXPECT_TRUE(launch.take(&error)) << error.description;
    EXPECT_TRUE(console.contains("Warning: Not trusting the lock file " + lock.string()));
    EXPECT_EQ(fs::status(other.dataFolder()).permissions(), fs::perms::owner_all);
    struct stat status {};
    ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    OVLaunchLock later(other.settings());
    // A second launch has to time out, which shows that the replacement is really locked and not
    // merely created.
    EXPECT_FALSE(later.take(&error));
    EXPECT_EQ(error.code, ETIMEDOUT);
  }
}
