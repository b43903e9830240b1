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
TEST(OVFileLockNoteTests, TheHoldersNoteIsTheLockFilesWholeContent) {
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

// Whoever made the lock file could write anything into it: another user's file has no note.
TEST(OVFileLockNoteTests, TheNoteOfAnotherUsersFileIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  OVTestHome home;
  const std::filesystem::path file = home.path() / "planted.lock";
  ovTestWriteFile(file, "/planted/socket\n");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  OVError error;
  EXPECT_FALSE(OVFileLock::readNote(file, 64, &error));
  EXPECT_EQ(error.code, EPERM);
  EXPECT_NE(error.description.find("belongs to another user (65534)"), std::string::npos)
      << error.description;
}

}  // namespace
