#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/base/OVError.h"
#include "foundation/platform/OVFileSystem.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

TEST(OVFileSystem, AtomicWriteReplacesTheFileWithTheRequestedMode) {
  OVTestHome home;
  fs::path file = home.path() / "shared.plist";
  ASSERT_TRUE(ovu_writeFileAtomically(file, "old"));
  ASSERT_TRUE(ovu_writeFileAtomically(file, "new content", 0644));
  EXPECT_EQ(ovTestReadFile(file), "new content");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2);

  OVError error;
  EXPECT_FALSE(ovu_writeFileAtomically(home.path() / "missing/file", "x", 0600, &error));
  EXPECT_EQ(error.domain, kOVPOSIXErrorDomain);
  EXPECT_EQ(error.code, ENOENT);
}

TEST(OVFileSystem, ReadersNeverSeeAPartlyWrittenFile) {
  OVTestHome home;
  fs::path file = home.path() / "watched";
  const std::string first(200000, 'a');
  const std::string second(300000, 'b');
  ASSERT_TRUE(ovu_writeFileAtomically(file, first));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) ovu_writeFileAtomically(file, i % 2 ? first : second);
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    std::string content = ovTestReadFile(file);
    ASSERT_TRUE(content == first || content == second) << "read " << content.size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST(OVFileSystem, CreatesMissingFoldersPrivateAndLeavesExistingOnesAlone) {
  OVTestHome home;
  fs::create_directory(home.path() / "shared");
  fs::permissions(home.path() / "shared", fs::perms(0755));
  ASSERT_TRUE(ovu_createDirectory(home.path() / "shared/a/b"));
  EXPECT_EQ(fs::status(home.path() / "shared").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(home.path() / "shared/a").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home.path() / "shared/a/b").permissions(), fs::perms(0700));
  EXPECT_TRUE(ovu_createDirectory(home.path() / "shared/a/b"));

  ovTestWriteFile(home.path() / "file", "x");
  OVError error;
  EXPECT_FALSE(ovu_createDirectory(home.path() / "file", 0700, &error));
  EXPECT_FALSE(ovu_createDirectory(home.path() / "file/below", 0700, &error));
}

TEST(OVFileSystem, ReadFileRefusesOversizedAndNonRegularFiles) {
  OVTestHome home;
  ovTestWriteFile(home.path() / "small", "12345");
  EXPECT_EQ(ovu_readFile(home.path() / "small", 5), "12345");
  OVError error;
  EXPECT_FALSE(ovu_readFile(home.path() / "small", 4, &error));
  EXPECT_EQ(error.code, EFBIG);
  EXPECT_FALSE(ovu_readFile(home.path(), 100));
}
