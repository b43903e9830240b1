#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "foundation/base/OVError.h"
#include "foundation/base/OVFormat.h"
#include "foundation/base/OVSettings.h"
#include "foundation/base/OVURL.h"
#include "foundation/platform/OVFileSystem.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

TEST(OVSettings, RootsFollowTheXDGRules) {
  struct Case {
    const char* home;
    const char* dataHome;
    const char* configHome;
    const char* dataRoot;
    const char* configRoot;
  };
  const Case cases[] = {
      {"/home/ann", "", "", "/home/ann/.local/share", "/home/ann/.config"},
      {"/home/ann", "/srv/data", "/srv/config", "/srv/data", "/srv/config"},
      // Relative XDG values are invalid and ignored.
      {"/home/ann", "data", "./config", "/home/ann/.local/share", "/home/ann/.config"},
      {"", "", "", "", ""},
      {"", "/srv/data", "", "/srv/data", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.home << " " << c.dataHome << " " << c.configHome);
    OVSettingsEnvironment environment;
    environment.home = c.home;
    environment.xdgDataHome = c.dataHome;
    environment.xdgConfigHome = c.configHome;
    OVSettings settings = OVSettings::defaultsFrom(environment);
    EXPECT_EQ(settings.dataRoot, fs::path(c.dataRoot));
    EXPECT_EQ(settings.configRoot, fs::path(c.configRoot));
  }
}

TEST(OVSettings, KeepsTheFixedValuesAsSettings) {
  OVSettingsEnvironment environment;
  environment.home = "/home/ann";
  environment.executableFolder = "/opt/orvane";
  OVSettings settings = OVSettings::defaultsFrom(environment);
  EXPECT_EQ(settings.mainBundleFolder, fs::path("/opt/orvane"));
  EXPECT_EQ(settings.fallbackBundleFolder, fs::path("Tidewell.app"));
  EXPECT_EQ(settings.keyStoreFolder, fs::path("/home/ann/.local/share/orvane/keystore"));
  EXPECT_EQ(settings.launchAgentsFolder, fs::path("/home/ann/.config/orvane/LaunchAgents"));
  EXPECT_THAT(settings.jobControlCommand, ::testing::ElementsAre("systemctl", "--user"));
  EXPECT_TRUE(settings.privilegedWriterCommand.empty());
  EXPECT_TRUE(settings.caBundle.empty());
  EXPECT_EQ(settings.credentialCipherKeyHex.size(), 64u);
  EXPECT_EQ(settings.pkcs12Passphrase, "tulmerix");
}

TEST(OVFormat, FillsPlaceholdersInOrder) {
  OVError error{"com.example", 7, "broken",
                std::make_shared<OVError>(OVError{"inner", 2, "why", nullptr})};
  std::optional<std::string> absent;
  EXPECT_EQ(ovu_format("no key exist: %@", std::string("colour")), "no key exist: colour");
  EXPECT_EQ(ovu_format("%@ of %@ is 100%%", 3, fs::path("/tmp/a b")), "3 of /tmp/a b is 100%");
  EXPECT_EQ(ovu_format("%@ and %@", absent), "(null) and (null)");
  EXPECT_EQ(ovu_format("%d %@ trailing %", "x"), "%d x trailing %");
  EXPECT_EQ(ovu_format("%@", error),
            "Error Domain=com.example Code=7 \"broken\" "
            "UnderlyingError={Error Domain=inner Code=2 \"why\"}");
}

TEST(OVURL, AcceptsOnlyURLText) {
  for (const char* good :
       {"https://mdm.example.com/api/v1?x=1&y=%20#top", "relative/path", "https://[::1]:8443/"}) {
    EXPECT_TRUE(OVURL::URLWithString(good)) << good;
  }
  for (const char* bad : {"", "has space", "https://example.com/%zz", "trailing%2", "quote\"d",
                          "ünïcode", "tab\there"}) {
    EXPECT_FALSE(OVURL::URLWithString(bad)) << bad;
  }
}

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
