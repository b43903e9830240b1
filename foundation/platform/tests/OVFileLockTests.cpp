#include "foundation/platform/OVFileLock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "testsupport/OVTestHome.h"

namespace {

using namespace std::chrono_literals;

// The holder's note replaces what the lock file held, and only while the lock is held; a link
// at the lock file's name is no note.
TEST(OVFileLockTests, TheHoldersNoteIsTheLockFilesWholeContent) {
  OVTestHome home;
  const std::filesystem::path file = home.path() / "held.lock";
  ovTestWriteFile(file, "what an earlier holder wrote, longer than the note\n");
  OVFileLock lock(file);
  OVError error;
  EXPECT_FALSE(lock.writeNote("early\n", &error));
  EXPECT_EQ(error.code, ENOLCK);
  ASSERT_TRUE(lock.lock(0ms));
  ASSERT_TRUE(lock.writeNote("/run/here\n"));
  EXPECT_EQ(OVFileLock::readNote(file, 64), std::optional<std::string>("/run/here\n"));
  EXPECT_FALSE(OVFileLock::readNote(file, 4, &error));
  ASSERT_TRUE(lock.writeNote(""));
  EXPECT_EQ(OVFileLock::readNote(file, 64), std::optional<std::string>(""));

  const std::filesystem::path link = home.path() / "link.lock";
  std::filesystem::create_symlink(file, link);
  EXPECT_FALSE(OVFileLock::readNote(link, 64, &error));
  EXPECT_EQ(error.code, ELOOP);
  EXPECT_FALSE(OVFileLock::readNote(home.path() / "missing.lock", 64, &error));
  EXPECT_EQ(error.code, ENOENT);
}

// A lock file another user made counts for a lock open to anyone, not for one of this user
// only, and its note is never read.
TEST(OVFileLockTests, ALockOfThisUserOnlyRefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  OVTestHome home;
  const std::filesystem::path file = home.path() / "planted.lock";
  ovTestWriteFile(file, "/planted/socket\n");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);

  OVError error;
  EXPECT_FALSE(OVFileLock(file, OVLockFileOwner::ThisUser).lock(0ms, &error));
  EXPECT_EQ(error.code, EPERM);
  EXPECT_NE(error.description.find("belongs to user 65534"), std::string::npos)
      << error.description;
  EXPECT_FALSE(OVFileLock::readNote(file, 64, &error));
  EXPECT_EQ(error.code, EPERM);
  EXPECT_TRUE(OVFileLock(file).lock(0ms));
}

}  // namespace
