#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "foundation/log/OVLog.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVBundle.h"
#include "testsupport/OVFailingReads.h"
#include "testsupport/OVFolderCreations.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

class OVApplicationDataTest : public ::testing::Test {
 protected:
  OVSettings& settings() { return home.settings(); }
  fs::path scripts() { return home.dataFolder() / "scripts"; }

  OVTestHome home;
};

const char* const kScriptsFolders[] = {"cache/apps",     "root/input",  "root/output",
                                       "user/input",     "user/output", "user/tmp/input",
                                       "user/tmp/output"};

}  // namespace

TEST_F(OVApplicationDataTest, ComputesTheScriptsTreeBelowTheDataFolder) {
  fs::path data = settings().dataRoot / "com.orvane.tidewell";
  EXPECT_EQ(getClientDataDirectoryURL(settings()), data);
  EXPECT_EQ(getPackageCacheDirectoryURL(settings()), data / "scripts/cache/apps");
  struct Case {
    const char* owner;
    std::optional<std::string> subfolder;
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"user", "tmp", "scripts/user/tmp/input", "scripts/user/tmp/output"},
      {"root", std::nullopt, "scripts/root/input", "scripts/root/output"},
      {"user", std::nullopt, "scripts/user/input", "scripts/user/output"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getScriptsInputDirectoryURL(settings(), c.owner, c.subfolder), data / c.input);
    EXPECT_EQ(getScriptsOutputDirectoryURL(settings(), c.owner, c.subfolder), data / c.output);
  }
  EXPECT_EQ(getScriptsOutputFileURL(settings(), "user", "marker.plist"),
            data / "scripts/user/output/marker.plist");
  EXPECT_FALSE(fs::exists(data));  // computing a path creates nothing
}

TEST_F(OVApplicationDataTest, ARunnerFileAppearsInItsWatchedFolderOnlyWhole) {
  for (const char* owner : {"root", "user"}) {
    for (const fs::path& folder : {getScriptsInputDirectoryURL(settings(), owner, std::nullopt),
                                   getScriptsOutputDirectoryURL(settings(), owner, std::nullopt)}) {
      SCOPED_TRACE(folder);
      fs::create_directories(folder);
      OVFolderCreations seen(folder);
      ASSERT_TRUE(ovu_writeRunnerFile(settings(), owner, folder / "answer.plist", "first"));
      EXPECT_THAT(seen.names(), ::testing::ElementsAre("answer.plist"));
      ASSERT_TRUE(ovu_writeRunnerFile(settings(), owner, folder / "answer.plist", "second"));
      // Whoever empties the folder of what it cannot use never meets a half-written file.
      EXPECT_THAT(seen.names(), ::testing::ElementsAre("answer.plist", "answer.plist"));
      EXPECT_EQ(ovTestReadFile(folder / "answer.plist"), "second");
      EXPECT_TRUE(fs::is_empty(getScriptsStagingDirectoryURL(settings(), owner)));
    }
  }
  EXPECT_EQ(getScriptsStagingDirectoryURL(settings(), "user"), scripts() / "user/tmp");
}

TEST_F(OVApplicationDataTest, TheMainBundleIdentifierNamesTheFolderWhateverTheWorkingFolder) {
  OVTestHome::writeInfoPlist(settings().mainBundleFolder, "com.example.main");
  OVTestHome::writeInfoPlist(settings().fallbackBundleFolder, "com.example.fallback");
  fs::path before = fs::current_path();
  fs::current_path(home.path());
  fs::path fromHome = getClientDataDirectoryURL(settings());
  fs::current_path("/");
  fs::path fromRoot = getClientDataDirectoryURL(settings());
  fs::current_path(before);
  EXPECT_EQ(fromHome, settings().dataRoot / "com.example.main");
  EXPECT_EQ(fromRoot, fromHome);
}

TEST_F(OVApplicationDataTest, FallsBackToTheTidewellBundleThenToNoFolder) {
  OVTestHome::writeInfoPlist(settings().mainBundleFolder, "");
  OVTestHome::writeInfoPlist(settings().fallbackBundleFolder, "com.example.fallback");
  EXPECT_EQ(getClientBundle(settings()).folder(), settings().fallbackBundleFolder);
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.fallback");

  // No identifier anywhere, or one that is not a single folder name: no folder at all.
  for (const char* identifier : {"", "..", "a/b"}) {
    SCOPED_TRACE(identifier);
    OVTestHome::writeInfoPlist(settings().fallbackBundleFolder, identifier);
    EXPECT_EQ(getClientDataDirectoryURL(settings()), fs::path());
    EXPECT_EQ(getScriptsOutputDirectoryURL(settings(), "user", std::nullopt), fs::path());
    EXPECT_EQ(getPackageCacheDirectoryURL(settings()), fs::path());
  }

  OVSettings homeless = settings();
  homeless.dataRoot.clear();
  OVTestHome::writeInfoPlist(settings().mainBundleFolder, "com.example.main");
  EXPECT_EQ(getClientDataDirectoryURL(homeless), fs::path());
}

// The information dictionary is read once while its file stays as it is, and read again once
// the file changed: in place with the same size, or replaced.
TEST_F(OVApplicationDataTest, AChangedInfoPlistIsReadAgain) {
  const fs::path info = settings().mainBundleFolder / "Info.plist";
  OVTestHome::writeInfoPlist(settings().mainBundleFolder, "com.example.aaaa");
  fs::last_write_time(info, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.aaaa");
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.aaaa");

  std::string text = ovTestReadFile(info);
  text.replace(text.find("com.example.aaaa"), 16, "com.example.bbbb");
  {
    std::ofstream inPlace(info, std::ios::in | std::ios::out | std::ios::binary);
    inPlace << text;
  }
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.bbbb");
  fs::last_write_time(info, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.bbbb");

  OVTestHome::writeInfoPlist(settings().mainBundleFolder, "com.example.cccc");
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.cccc");
}

// A file rewritten in place with the same size within one tick of its time stamp keeps its
// whole status, so only its recent change tells that it may not be as it was read: a read of a
// file changed moments ago is not kept.
TEST_F(OVApplicationDataTest, AnInfoPlistRewrittenWithinOneTimeStampTickIsReadAgain) {
  const fs::path info = settings().mainBundleFolder / "Info.plist";
  OVTestHome::writeInfoPlist(settings().mainBundleFolder, "com.example.aaaa");
  const fs::file_time_type written = fs::last_write_time(info);
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.aaaa");

  std::string text = ovTestReadFile(info);
  text.replace(text.find("com.example.aaaa"), 16, "com.example.bbbb");
  {
    std::ofstream inPlace(info, std::ios::in | std::ios::out | std::ios::binary);
    inPlace << text;
  }
  // The tick the first write fell in.
  fs::last_write_time(info, written);
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.bbbb");
}

// A program that holds a pin looks at the file once: neither a change in place nor a
// replacement is seen until the pin ends, even for a file read while it was still changing.
TEST_F(OVApplicationDataTest, APinnedInfoPlistIsLookedAtOnce) {
  const fs::path info = settings().mainBundleFolder / "Info.plist";
  OVTestHome::writeInfoPlist(settings().mainBundleFolder, "com.example.aaaa");
  {
    OVBundleInfoPin pin;
    EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.aaaa");
    std::string text = ovTestReadFile(info);
    text.replace(text.find("com.example.aaaa"), 16, "com.example.bbbb");
    {
      std::ofstream inPlace(info, std::ios::in | std::ios::out | std::ios::binary);
      inPlace << text;
    }
    EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.aaaa");
    OVTestHome::writeInfoPlist(settings().mainBundleFolder, "com.example.cccc");
    EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.aaaa");
    // Other settings under the same pin have their own folder.
    OVSettings elsewhere = settings();
    elsewhere.dataRoot = home.path() / "elsewhere";
    EXPECT_EQ(getClientDataDirectoryURL(elsewhere), elsewhere.dataRoot / "com.example.aaaa");
    // The bundle the folder was named after is kept with it, and another bundle is read.
    EXPECT_EQ(getClientBundleIdentifier(settings()), "com.example.aaaa");
    EXPECT_EQ(getClientBundle(settings()).bundleIdentifier(), "com.example.aaaa");
    OVSettings otherBundle = settings();
    otherBundle.mainBundleFolder = home.path() / "other-bundle";
    OVTestHome::writeInfoPlist(otherBundle.mainBundleFolder, "com.example.dddd");
    EXPECT_EQ(getClientBundleIdentifier(otherBundle), "com.example.dddd");
    EXPECT_EQ(getClientBundle(otherBundle).folder(), otherBundle.mainBundleFolder);
  }
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.cccc");
  EXPECT_EQ(getClientBundleIdentifier(settings()), "com.example.cccc");
  // A later pin starts from the file as last read, not from the folder the earlier pin found.
  OVBundleInfoPin later;
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.example.cccc");
}

// A read that failed (no descriptor left) says nothing of the file, and the next call reads it
// again rather than keep an empty information dictionary for as long as the file stays.
TEST_F(OVApplicationDataTest, AFailedReadOfTheInfoPlistIsNotKept) {
  if (!kOVTestDescriptorsMayRunOut) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  const fs::path info = settings().mainBundleFolder / "Info.plist";
  fs::last_write_time(info, fs::file_time_type::clock::now() - std::chrono::hours(1));
  fs::path duringFailure;
  {
    OVNoFreeDescriptors exhausted;
    duringFailure = getClientDataDirectoryURL(settings());
  }
  EXPECT_EQ(duringFailure, fs::path());
  EXPECT_EQ(getClientDataDirectoryURL(settings()), settings().dataRoot / "com.orvane.tidewell");
}

TEST_F(OVApplicationDataTest, RemoveScriptFilesEmptiesEveryFolderAndKeepsThem) {
  for (const char* folder : kScriptsFolders) fs::create_directories(scripts() / folder);
  ovTestWriteFile(scripts() / "cache/apps/package.ovp", "pkg");
  ovTestWriteFile(scripts() / "cache/apps/PackageInfo.plist", "info");
  ovTestWriteFile(scripts() / "root/output/command_1.plist", "result");
  ovTestWriteFile(scripts() / "user/tmp/output/script.plist", "result");
  ovTestWriteFile(scripts() / "user/tmp/output/.hidden", "hidden");
  ovTestWriteFile(home.dataFolder() / "registration.plist", "outside the scripts tree");

  removeScriptFiles(settings());

  for (const char* folder : kScriptsFolders) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(fs::is_directory(scripts() / folder));
    EXPECT_TRUE(fs::is_empty(scripts() / folder));
  }
  EXPECT_TRUE(fs::exists(home.dataFolder() / "registration.plist"));
}

TEST_F(OVApplicationDataTest, RemoveScriptFilesNeverFollowsALink) {
  fs::path outside = home.path() / "documents";
  ovTestWriteFile(outside / "precious.txt", "keep me");
  ovTestWriteFile(outside / "sub/also.txt", "keep me too");
  fs::create_directories(scripts() / "user/output");
  fs::create_directory_symlink(outside, scripts() / "user/output/linked-folder");
  fs::create_symlink(outside / "precious.txt", scripts() / "user/output/linked-file");
  fs::create_symlink(home.path() / "nowhere", scripts() / "user/output/dangling");

  removeScriptFiles(settings());

  // The links are entries of the tree and go; what they point at stays untouched.
  EXPECT_EQ(ovTestReadFile(outside / "precious.txt"), "keep me");
  EXPECT_EQ(ovTestReadFile(outside / "sub/also.txt"), "keep me too");
  EXPECT_TRUE(fs::is_empty(scripts() / "user/output"));
}

TEST_F(OVApplicationDataTest, RemoveScriptFilesDoesNotWalkALinkedScriptsFolder) {
  OVConsoleRecorder console;
  ovu_configureLog(OVSettings{});
  fs::path outside = home.path() / "documents";
  ovTestWriteFile(outside / "precious.txt", "keep me");
  fs::create_directories(home.dataFolder());
  fs::create_directory_symlink(outside, scripts());

  removeScriptFiles(settings());

  EXPECT_EQ(ovTestReadFile(outside / "precious.txt"), "keep me");
  EXPECT_TRUE(console.contains("Error: Can't remove the file " + scripts().string()));
}

TEST_F(OVApplicationDataTest, RemoveScriptFilesWithoutADataFolderTouchesNothing) {
  OVTestHome::writeInfoPlist(settings().mainBundleFolder, "");
  ovTestWriteFile(fs::path(settings().dataRoot) / "scripts/file", "unrelated");
  fs::path before = fs::current_path();
  fs::current_path(settings().dataRoot);
  removeScriptFiles(settings());
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(settings().dataRoot / "scripts/file"));
}

namespace {

// File permission checks of the calling thread as an unprivileged user meets them, while it
// lives: root deletes anything, and the tests run as root in CI. Only the thread's file-system
// user changes, so nothing else of the test process loses its rights.
class UnprivilegedFileAccess {
 public:
  static constexpr uid_t kNobody = 65534;
  UnprivilegedFileAccess() {
    if (::geteuid() != 0) return;
    ::setfsuid(kNobody);
    switched_ = ::setfsuid(kNobody) == static_cast<int>(kNobody);
  }
  UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
  UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;
  ~UnprivilegedFileAccess() {
    if (switched_) ::setfsuid(0);
  }
  bool usable() const { return ::geteuid() != 0 || switched_; }

 private:
  bool switched_ = false;
};

}  // namespace

TEST_F(OVApplicationDataTest, RemoveScriptFilesLogsWhatItCannotDeleteAndGoesOn) {
  OVConsoleRecorder console;
  ovu_configureLog(OVSettings{});
  // Two folders that mirror each other, each with a locked folder (whose file cannot go) and a
  // file that can: the names and the order of creation are swapped between them, so whatever
  // order the file system lists them in, one of the two files comes after a failure.
  const fs::path first = scripts() / "root/output";
  const fs::path second = scripts() / "user/output";
  ovTestWriteFile(first / "a/result.plist", "stays");
  ovTestWriteFile(first / "b", "goes");
  ovTestWriteFile(second / "a", "goes");
  ovTestWriteFile(second / "b/result.plist", "stays");
  const std::vector<fs::path> locked = {first / "a", second / "b"};
  const std::vector<fs::path> deletable = {first / "b", second / "a"};
  // Every folder on the way may be entered and changed by anyone; only the locked ones refuse
  // changes, even to their owner.
  for (const fs::path& folder : {first, second}) {
    for (fs::path up = folder; up != home.path().parent_path(); up = up.parent_path()) {
      fs::permissions(up, fs::perms(0755));
    }
    fs::permissions(folder, fs::perms(0777));
  }
  for (const fs::path& folder : locked) fs::permissions(folder, fs::perms(0555));

  {
    UnprivilegedFileAccess unprivileged;
    ASSERT_TRUE(unprivileged.usable());
    removeScriptFiles(settings());
  }
  for (const fs::path& folder : locked) fs::permissions(folder, fs::perms::owner_all);

  for (const fs::path& file : deletable) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& folder : locked) {
    EXPECT_TRUE(fs::exists(folder / "result.plist")) << folder;
    EXPECT_TRUE(
        console.contains("Error: Can't remove the file " + (folder / "result.plist").string() +
                         ": Error Domain=com.orvane.posix.error Code=" + std::to_string(EACCES)));
  }
}

TEST_F(OVApplicationDataTest, AMissingInfoPlistIsLoggedOnceAsAnError) {
  OVConsoleRecorder console;
  ovu_configureLog(OVSettings{});
  fs::remove(settings().mainBundleFolder / "Info.plist");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getClientDataDirectoryURL(settings()), fs::path());
  ovu_configureLog(settings());
  EXPECT_EQ(console.count("Error: No Info.plist with a CFBundleIdentifier in " +
                          (settings().mainBundleFolder / "Info.plist").string()),
            1u);
  EXPECT_TRUE(console.contains("nothing is written to log files"));
}

TEST_F(OVApplicationDataTest, StartingTightensTheOwnedFoldersAndRefusesALinkedKeyStore) {
  OVConsoleRecorder console;
  fs::create_directories(home.dataFolder());
  fs::permissions(home.dataFolder(), fs::perms(0755));
  fs::create_directories(settings().keyStoreFolder);
  fs::permissions(settings().keyStoreFolder, fs::perms(0777));
  ovu_configureLog(settings());
  EXPECT_EQ(fs::status(home.dataFolder()).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(settings().keyStoreFolder).permissions(), fs::perms(0700));

  fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  fs::remove(settings().keyStoreFolder);
  fs::create_directory_symlink(elsewhere, settings().keyStoreFolder);
  ovu_configureLog(settings());
  EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms(0755));
  EXPECT_TRUE(console.contains("Error: The key store folder cannot be made private: "));
  EXPECT_TRUE(console.contains("is a symbolic link"));
  ovu_configureLog(OVSettings{});
}
