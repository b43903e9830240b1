/*
 * Checks when ovu_readProtectedFile returns a file's bytes and when it refuses, using files
 * written into a temporary home. One test varies mode and expected owner over the same content,
 * the other tries paths that are missing, of the wrong kind, or of the wrong size.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "foundation/platform/OVProtectedFile.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey = "0123456789ABCDEF";

TEST(OVProtectedFileTest, AcceptsOnlyAFileOfItsOwnerThatOthersCannotWrite) {
  OVTestHome home;
  fs::path file = home.path() / "certkey";
  ovTestWriteFile(file, kKey);
  const uid_t me = ::geteuid();

  struct Case {
    const char* why;
    mode_t mode;
    uid_t owner;
    bool accepted;
  };
  // The write bits of group (020) and others (002) decide: 0644 has neither, 0660 and 0606 have
  // one each. Expecting me + 1 makes the owner wrong without a chown, which would need privileges.
  const Case cases[] = {
      {"owner read-only", 0400, me, true},    {"owner read-write, others read", 0644, me, true},
      {"group-writable", 0660, me, false},    {"world-writable", 0606, me, false},
      {"another owner", 0600, me + 1, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    OVError error;
    auto key = ovu_readProtectedFile(file, c.owner, 4096, &error);
    EXPECT_EQ(key.has_value(), c.accepted) << c.why;
    if (key) {
      EXPECT_EQ(std::string(key->begin(), key->end()), kKey) << c.why;
    } else {
      EXPECT_FALSE(error.description.empty()) << c.why;
    }
  }
}

TEST(OVProtectedFileTest, RefusesWhatIsNoKeyFile) {
  OVTestHome home;
  const uid_t me = ::geteuid();
  OVError error;
  EXPECT_FALSE(ovu_readProtectedFile(home.path() / "missing", me, 4096, &error));
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_FALSE(ovu_readProtectedFile(home.path(), me, 4096));
  ovTestWriteFile(home.path() / "empty", "");
  EXPECT_FALSE(ovu_readProtectedFile(home.path() / "empty", me, 4096));
  // 5000 bytes exceed the limit of 4096 passed below; the file is refused, not cut short.
  ovTestWriteFile(home.path() / "large", std::string(5000, 'k'));
  EXPECT_FALSE(ovu_readProtectedFile(home.path() / "large", me, 4096));
  // A link is judged by the file it leads to.
  ovTestWriteFile(home.path() / "target", kKey);
  ::chmod((home.path() / "target").c_str(), 0666);
  fs::create_symlink(home.path() / "target", home.path() / "link");
  EXPECT_FALSE(ovu_readProtectedFile(home.path() / "link", me, 4096));
}

}  // namespace
