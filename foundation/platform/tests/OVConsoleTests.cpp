/*
 * Checks the two halves of writing to the systemd journal: a "device:inode" text counts only if it
 * names the very file a descriptor has open, and a text gets its "<n>" priority at the start of
 * each line.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/platform/OVConsole.h"
#include "testsupport/OVTestHome.h"

TEST(OVConsole, OnlyTheDescriptorJournalStreamNamesIsTheJournal) {
  OVTestHome home;
  ovTestWriteFile(home.path() / "stream", "");
  // Both files exist at once, so they cannot share an inode number on one device.
  ovTestWriteFile(home.path() / "other", "");
  const int fd = ::open((home.path() / "stream").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat stream {};
  struct stat other {};
  ASSERT_EQ(::fstat(fd, &stream), 0);
  ASSERT_EQ(::stat((home.path() / "other").c_str(), &other), 0);
  const std::string device = std::to_string(stream.st_dev);
  const std::string inode = std::to_string(stream.st_ino);

  EXPECT_TRUE(ovu_isJournalStream(device + ":" + inode, fd));
  // A variable inherited by a process whose standard error went elsewhere names another file.
  EXPECT_FALSE(
      ovu_isJournalStream(std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino), fd));
  // Near misses: a parser that stopped at the first odd character, or took a sign, would accept
  // some of these.
  for (const std::string& damaged :
       {std::string(), device, device + ":", ":" + inode, device + ":" + inode + "x",
        device + ":" + inode + ":1", device + ":-" + inode, "x" + device + ":" + inode}) {
    EXPECT_FALSE(ovu_isJournalStream(damaged, fd)) << damaged;
  }
  ::close(fd);
  // The text that matched above must fail once the descriptor is closed.
  EXPECT_FALSE(ovu_isJournalStream(device + ":" + inode, fd));
}

TEST(OVConsole, EveryLineOfAJournalTextCarriesThePriority) {
  EXPECT_EQ(ovu_journalText("Error: gone", OVConsolePriority::Error), "<3>Error: gone");
  EXPECT_EQ(ovu_journalText("Exception\n at one\n at two", OVConsolePriority::Warning),
            "<4>Exception\n<4> at one\n<4> at two");
  // A closing newline starts no further line, so no "<6>" follows it; an empty line between two
  // others does get its prefix.
  EXPECT_EQ(ovu_journalText("ends\n", OVConsolePriority::Info), "<6>ends\n");
  EXPECT_EQ(ovu_journalText("a\n\nb", OVConsolePriority::Debug), "<7>a\n<7>\n<7>b");
}
