#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/base/OVSettings.h"

namespace fs = std::filesystem;

TEST(OVSettings, RootsFollowTheXDGRules) {
  struct Case {
    const char* home;
    const char* dataHome;
    const char* configHome;
    const char* runtimeDir;
    const char* dataRoot;
    const char* configRoot;
    const char* runtimeRoot;
  };
  const Case cases[] = {
      {"/home/ann", "", "", "", "/home/ann/.local/share", "/home/ann/.config", ""},
      {"/home/ann", "/srv/data", "/srv/config", "/run/user/1000", "/srv/data", "/srv/config",
       "/run/user/1000"},
      // Relative XDG values are invalid and ignored.
      {"/home/ann", "data", "./config", "run", "/home/ann/.local/share", "/home/ann/.config", ""},
      {"", "", "", "", "", "", ""},
      {"", "/srv/data", "", "", "/srv/data", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.home << " " << c.dataHome << " " << c.configHome);
    OVSettingsEnvironment environment;
    environment.home = c.home;
    environment.xdgDataHome = c.dataHome;
    environment.xdgConfigHome = c.configHome;
    environment.xdgRuntimeDir = c.runtimeDir;
    OVSettings settings = OVSettings::defaultsFrom(environment);
    EXPECT_EQ(settings.dataRoot, fs::path(c.dataRoot));
    EXPECT_EQ(settings.configRoot, fs::path(c.configRoot));
    EXPECT_EQ(settings.runtimeRoot, fs::path(c.runtimeRoot));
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
}

TEST(OVSettings, TheSilentEnrolmentFileIsTheUsersOwnUnderEtc) {
  OVSettingsEnvironment environment;
  environment.home = "/home/ann";
  environment.userName = "ann";
  OVSettings settings = OVSettings::defaultsFrom(environment);
  EXPECT_EQ(settings.silentRegistrationFile,
            fs::path("/etc/orvane/ManagedPreferences/ann/complete.plist"));
  EXPECT_EQ(settings.silentRegistrationFileOwner, 0u);
  // A user name that is not one folder name names no file.
  for (const char* name : {"", "..", "a/b"}) {
    environment.userName = name;
    EXPECT_TRUE(OVSettings::defaultsFrom(environment).silentRegistrationFile.empty()) << name;
  }
}
