/*
 * Exercises a key and value store that keeps one property list per domain in the config folder of
 * a test home. Most cases write through an OVUserDefaults object, then look at the outcome through
 * a second object, the property-list reader or the raw file, so they pin what reaches the disk.
 * The damaged-file cases separate bytes that were read but do not parse, which the next write sets
 * aside, from reads that failed, which make the write fail and leave the file alone. The last
 * cases hold the lock file, or put a link in its place, to see a write refused.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/OVLog.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/OVFailingReads.h"
#include "testsupport/OVFinishesWithin.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

class OVUserDefaultsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each test has an OVTestHome of its
  // own, and the paths all come from its settings.
  OVTestHome home;
};

}  // namespace

TEST_F(OVUserDefaultsTest, EveryInstanceSeesTheLastWrite) {
  // Both objects exist before the first write. A value that one of them finds later therefore
  // cannot come from something it loaded when it was built.
  OVUserDefaults tidewell = OVUserDefaults::standardUserDefaults(home.settings());
  OVUserDefaults beaconer = OVUserDefaults::standardUserDefaults(home.settings());
  EXPECT_EQ(tidewell.fileURL(), home.settings().configRoot / "com.orvane.tidewell.plist");
  EXPECT_FALSE(beaconer.objectForKey("AppStorePageURL"));

  ASSERT_TRUE(beaconer.setObject("AppStorePageURL", "https://store.example.com/apps"));
  // This write comes from the object that did not make the first one. Had it saved a dictionary
  // from before that write, AppStorePageURL would be gone and the next expectation would fail.
  ASSERT_TRUE(tidewell.setObject("ORBServer", "mdm.example.com"));
  EXPECT_EQ(tidewell.stringForKey("AppStorePageURL"), "https://store.example.com/apps");
  EXPECT_EQ(beaconer.stringForKey("ORBServer"), "mdm.example.com");

  ASSERT_TRUE(tidewell.removeObjectForKey("AppStorePageURL"));
  EXPECT_FALSE(beaconer.objectForKey("AppStorePageURL"));
  EXPECT_EQ(beaconer.stringForKey("ORBServer"), "mdm.example.com");
}

TEST_F(OVUserDefaultsTest, ReadsValuesByKind) {
  OVUserDefaults defaults(home.settings(), "com.example.kinds");
  ASSERT_TRUE(defaults.setObject("number", 1));
  ASSERT_TRUE(defaults.setObject("yes", "YES"));
  ASSERT_TRUE(defaults.setObject("no", false));
  // A string that is present but means neither yes nor no reads as false, just as a missing key
  // does, so boolForKey alone cannot tell the two apart.
  ASSERT_TRUE(defaults.setObject("other", "maybe"));
  EXPECT_TRUE(defaults.boolForKey("number"));
  EXPECT_TRUE(defaults.boolForKey("yes"));
  EXPECT_FALSE(defaults.boolForKey("no"));
  EXPECT_FALSE(defaults.boolForKey("other"));
  EXPECT_FALSE(defaults.boolForKey("missing"));
  // stringForKey does not convert: the stored number gives no string, while objectForKey still
  // returns it as the integer 1.
  EXPECT_FALSE(defaults.stringForKey("number"));
  EXPECT_EQ(defaults.objectForKey("number"), OVPlistValue(1));
}

TEST_F(OVUserDefaultsTest, WritesAPrivateXMLFileInAPrivateFolder) {
  OVUserDefaults defaults(home.settings(), "com.example.files");
  ASSERT_TRUE(defaults.setObject("DontShowEULA", true));
  struct stat status {};
  ASSERT_EQ(::stat(defaults.fileURL().c_str(), &status), 0);
  // The mask drops the file-type bits of st_mode. What remains is 0600, read and write for the
  // owner alone; the folder's 0700 adds the search bit that a directory needs to be entered.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.settings().configRoot.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(ovu_readPropertyListDictionary(defaults.fileURL()),
            (OVPlistDictionary{{"DontShowEULA", true}}));
}

TEST_F(OVUserDefaultsTest, ConcurrentWritersKeepEachOthersKeys) {
  constexpr int kWriters = 8;
  constexpr int kKeys = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread builds its own OVUserDefaults, so the writers share the file and not an object.
    writers.emplace_back([&, w] {
      OVUserDefaults defaults(home.settings(), "com.example.shared");
      for (int k = 0; k < kKeys; ++k) {
        EXPECT_TRUE(defaults.setObject("w" + std::to_string(w) + "k" + std::to_string(k), k));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  auto stored = ovu_readPropertyListDictionary(
      OVUserDefaults(home.settings(), "com.example.shared").fileURL());
  ASSERT_TRUE(stored);
  // The keys run from w0k0 to w7k14 without repeats, so 8 * 15 = 120 entries must remain. A writer
  // that loaded the dictionary before another's save and stored it afterwards would drop keys and
  // lower the count.
  EXPECT_EQ(stored->size(), static_cast<size_t>(kWriters * kKeys));
}

TEST_F(OVUserDefaultsTest, ADamagedFileReadsAsEmptyAndIsKeptAsideByTheNextWrite) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The contents fail in different ways: XML that stops inside a tag, XML whose top value is not a
  // dictionary, and bytes that are not text. The last one needs an explicit length because it
  // holds a zero byte, where a plain C string would end; 19 is 8 + 3 + 7 bytes and the literal's
  // own terminator.
  const std::vector<Case> cases = {
      {"cut short", "<plist><dict><key>ServerName</key><stri"},
      {"an array at the top",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
      {"not text", std::string("bplist00\xff\x00\x01garbage", 19)},
  };
  OVLog::configure({}, "", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder made for each case keeps a message logged in an earlier round from satisfying the
    // expectations of a later one.
    OVConsoleRecorder console;
    OVUserDefaults defaults(home.settings(), "com.example.damaged");
    const fs::path aside = defaults.fileURL().string() + ".damaged";
    ovTestWriteFile(defaults.fileURL(), c.content);
    EXPECT_FALSE(defaults.objectForKey("ServerName"));
    EXPECT_TRUE(console.contains("Warning: Ignoring unreadable user defaults"));

    ASSERT_TRUE(defaults.setObject("DontShowEULA", true));
    // The copy must equal the damaged bytes exactly, which shows that they were saved before the
    // new dictionary took the file's place.
    EXPECT_EQ(ovTestReadFile(aside), c.content);
    EXPECT_TRUE(console.contains("is damaged"));
    EXPECT_TRUE(console.contains("it is kept as " + aside.string()));
    EXPECT_EQ(ovu_readPropertyListDictionary(defaults.fileURL()),
              (OVPlistDictionary{{"DontShowEULA", true}}));
    // Once readable again, the file is changed in place and the copy is left alone.
    ASSERT_TRUE(defaults.setObject("ServerName", "mdm.example.com"));
    EXPECT_EQ(ovTestReadFile(aside), c.content);
    EXPECT_EQ(defaults.stringForKey("ServerName"), "mdm.example.com");
    // The cases share one domain, so both files have to go. With a copy left behind, the next
    // case's bytes would be kept under another name, and the check on this path would read the old
    // ones.
    fs::remove(aside);
    fs::remove(defaults.fileURL());
  }
}

TEST_F(OVUserDefaultsTest, ASecondDamagedFileNeverReplacesTheFirstCopy) {
  OVUserDefaults defaults(home.settings(), "com.example.damaged");
  const std::string first = "<plist><dict><key>ServerName</key><stri";
  const std::string second = "<plist><dict><key>RegisteredUserName</key><stri";
  ovTestWriteFile(defaults.fileURL(), first);
  ASSERT_TRUE(defaults.setObject("DontShowEULA", true));
  // This overwrites the good file that the first setObject produced, so the second write meets
  // damage while a ".damaged" copy already exists.
  ovTestWriteFile(defaults.fileURL(), second);
  ASSERT_TRUE(defaults.setObject("DontShowEULA", true));

  // The first copy keeps the plain suffix and the next one gets a number, starting at 2, so both
  // sets of bytes survive.
  EXPECT_EQ(ovTestReadFile(defaults.fileURL().string() + ".damaged"), first);
  EXPECT_EQ(ovTestReadFile(defaults.fileURL().string() + ".damaged.2"), second);
  EXPECT_TRUE(defaults.boolForKey("DontShowEULA"));
}

TEST_F(OVUserDefaultsTest, ADamagedFileThatCannotBeKeptAsideIsNotReplaced) {
  // The name of the domain's file fits a folder's entry, and its lock's name too, but no copy's
  // name ("<file>.damaged") does.
  const std::string domain(NAME_MAX - std::string(".plist.damaged").size() + 1, 'd');
  // With a NAME_MAX of 255 the domain has 255 - 14 + 1 = 242 characters. The plist's name then has
  // 248 and the lock's 253, which both fit, while the copy's name has 256, one too many.
  OVUserDefaults defaults(home.settings(), domain);
  // An empty path would mean that the domain itself was refused, and the failure expected below
  // would then say nothing about the copy.
  ASSERT_FALSE(defaults.fileURL().empty());
  const std::string damaged = "<plist><dict><key>ServerName</key><stri";
  ovTestWriteFile(defaults.fileURL(), damaged);
  OVError error;
  EXPECT_FALSE(defaults.setObject("DontShowEULA", true, &error));
  EXPECT_THAT(error.description, ::testing::HasSubstr("cannot be kept aside"));
  // With no copy made, this file is the one place where the damaged bytes exist, so the failed
  // write must leave them there.
  EXPECT_EQ(ovTestReadFile(defaults.fileURL()), damaged);
}

// A read that failed on its way (no descriptor left, an I/O error) says nothing of the file: a
// write then fails, logged, and the file stays as it was, never set aside or rewritten with
// the one key of the write.
TEST_F(OVUserDefaultsTest, AFileThatCannotBeReadThisTimeIsLeftAsItIsAndTheWriteFails) {
  OVLog::configure({}, "", "");
  OVUserDefaults defaults(home.settings(), "com.example.busy");
  const OVPlistDictionary held{{"ServerName", "mdm.example.com"},
                               {"RegisteredUserName", "someone"}};
  // The plist is written here without going through setObject, so the test makes the folder
  // itself.
  fs::create_directories(defaults.fileURL().parent_path());
  ASSERT_TRUE(ovu_writePropertyList(defaults.fileURL(), held));

  if (kOVTestDescriptorsMayRunOut) {
    SCOPED_TRACE("no descriptor left for the read");
    OVConsoleRecorder console;
    OVError error;
    // Starting from true means that the expectation below holds only if setObject ran and returned
    // false.
    bool written = true;
    {
      // The lock's file takes the last descriptor.
      OVNoFreeDescriptors exhausted(1);
      written = defaults.setObject("AppStorePageURL", "https://store.example/apps", &error);
    }
    // The checks stand after the inner scope because reading the plist and listing its copies need
    // free descriptors again.
    EXPECT_FALSE(written);
    EXPECT_THAT(error.description, ::testing::HasSubstr("cannot be read"));
    EXPECT_EQ(ovu_readPropertyListDictionary(defaults.fileURL()), held);
    EXPECT_TRUE(ovu_damagedCopiesOf(defaults.fileURL()).empty());
    EXPECT_TRUE(console.contains("Error: The user defaults " + defaults.fileURL().string() +
                                 " cannot be read"));
  }
  {
    SCOPED_TRACE("an I/O error");
    ovTestLinkToAFileThatFailsEveryRead(defaults.fileURL());
    OVError error;
    EXPECT_FALSE(defaults.setObject("AppStorePageURL", "https://store.example/apps", &error));
    EXPECT_EQ(ovu_storedFileFailure(error), OVStoredFileFailure::Unreadable);
    // A link still standing here shows that the failed write neither moved it away nor put a new
    // plist in its place.
    EXPECT_TRUE(fs::is_symlink(defaults.fileURL()));
    EXPECT_TRUE(ovu_damagedCopiesOf(defaults.fileURL()).empty());
  }
}

TEST_F(OVUserDefaultsTest, ADomainThatIsNotOneFileNameHasNoFile) {
  // The names are an empty one, a parent reference and two that contain a slash. Each must give an
  // empty path, on which a write fails with a description and a read finds nothing.
  for (const char* domain : {"", "..", "../escape", "a/b"}) {
    SCOPED_TRACE(domain);
    OVUserDefaults defaults(home.settings(), domain);
    EXPECT_TRUE(defaults.fileURL().empty());
    OVError error;
    EXPECT_FALSE(defaults.setObject("key", 1, &error));
    EXPECT_FALSE(error.description.empty());
    EXPECT_FALSE(defaults.objectForKey("key"));
  }
  // A refused write must not even create the config folder. The check follows the loop, so it
  // covers all the domains tried.
  EXPECT_FALSE(std::filesystem::exists(home.settings().configRoot));
}

TEST_F(OVUserDefaultsTest, RemovingTheDomainKeepsOnlyTheKeysAskedFor) {
  OVUserDefaults defaults = OVUserDefaults::standardUserDefaults(home.settings());
  ASSERT_TRUE(defaults.setObject("ORBServer", "mdm.example.com"));
  ASSERT_TRUE(defaults.setObject("AppStorePageURL", "https://store.example.com"));
  ASSERT_TRUE(defaults.setObject("DontShowEULA", true));

  // The argument lists the keys to keep. Naming a key that was not stored is no error and does not
  // create it, as NotThere shows.
  EXPECT_TRUE(defaults.removePersistentDomain({"ORBServer", "NotThere"}));
  EXPECT_EQ(defaults.stringForKey("ORBServer"), "mdm.example.com");
  EXPECT_FALSE(defaults.objectForKey("AppStorePageURL"));
  EXPECT_FALSE(defaults.objectForKey("DontShowEULA"));
  EXPECT_FALSE(defaults.objectForKey("NotThere"));

  // With nothing to keep, the file itself goes. The call two lines down finds no file and must
  // still succeed, so removal can be repeated.
  EXPECT_TRUE(defaults.removePersistentDomain());
  EXPECT_FALSE(std::filesystem::exists(defaults.fileURL()));
  EXPECT_TRUE(defaults.removePersistentDomain());
}

// Another process holding the lock for good must not stop this one: the write gives up after
// the lock time-out with an error that says why, and the file stays as it was.
TEST_F(OVUserDefaultsTest, AWriteGivesUpOnALockHeldElsewhere) {
  // The time-out is shortened before the object is built. At 200 ms it lies far below the 30
  // seconds allowed further down, so a slow machine does not turn a proper time-out into a hang.
  home.settings().userDefaultsLockTimeout = std::chrono::milliseconds(200);
  OVUserDefaults defaults(home.settings(), "com.example.locked");
  // This write also leaves the lock file behind. The open below passes no O_CREAT and would fail
  // without it.
  ASSERT_TRUE(defaults.setObject("kept", "value"));
  fs::path lockFile = home.settings().configRoot / "com.example.locked.plist.lock";
  int holder = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // An flock lock belongs to the open file description, so a descriptor from a separate open
  // conflicts with it even within one process.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);  // a second open file stands for another process

  OVError error;
  bool written = true;
  EXPECT_TRUE(ovTestFinishesWithin(
      std::chrono::seconds(30), [&] { written = defaults.setObject("other", "value", &error); },
      [&] { ::flock(holder, LOCK_UN); }));
  ::close(holder);
  EXPECT_FALSE(written);
  EXPECT_EQ(error.code, ETIMEDOUT);
  EXPECT_THAT(error.description, ::testing::HasSubstr("held by another process"));
  EXPECT_FALSE(defaults.objectForKey("other"));
  EXPECT_EQ(defaults.stringForKey("kept"), "value");
  // The same write succeeds once the holder is closed, so the time-out left nothing behind that
  // blocks later writes.
  EXPECT_TRUE(defaults.setObject("other", "value"));
}

TEST_F(OVUserDefaultsTest, ALinkInPlaceOfTheLockFileIsRefused) {
  OVUserDefaults defaults(home.settings(), "com.example.linked");
  fs::create_directories(home.settings().configRoot);
  // The target does not exist, so an open that followed the link and created the file would leave
  // it in the home folder. ELOOP is what open reports for a link when told not to follow one, and
  // the missing target confirms that nothing was made through it.
  fs::create_symlink(home.path() / "target",
                     home.settings().configRoot / "com.example.linked.plist.lock");
  OVError error;
  EXPECT_FALSE(defaults.setObject("key", "value", &error));
  EXPECT_EQ(error.code, ELOOP);
  EXPECT_FALSE(fs::exists(home.path() / "target"));
}
