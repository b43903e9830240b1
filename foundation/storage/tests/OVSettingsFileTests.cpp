#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVSettingsFile.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class OVSettingsFileTest : public ::testing::Test {
 protected:
  OVSettingsEnvironment environment() const {
    OVSettingsEnvironment environment;
    environment.home = home.path();
    environment.programName = "Beaconer";
    return environment;
  }
  OVSettings defaults() const { return OVSettings::defaultsFrom(environment()); }
  fs::path file() const { return ovu_settingsFileURL(defaults()); }

  void writeSettings(const OVPlistDictionary& values) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(ovu_writePropertyList(file(), OVPlistValue(values)));
  }

  OVSettings load() {
    warnings.clear();
    return ovu_programSettings(environment(), &warnings);
  }

  OVTestHome home;
  std::vector<std::string> warnings;
};

}  // namespace

TEST_F(OVSettingsFileTest, LivesInTheConfigurationFolderAndIsOptional) {
  EXPECT_EQ(file(), home.path() / ".config/orvane/settings.plist");
  OVSettings settings = load();
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(settings.caBundle, defaults().caBundle);
  EXPECT_EQ(settings.jobControlCommand, defaults().jobControlCommand);
}

TEST_F(OVSettingsFileTest, OverridesEveryNamedSetting) {
  writeSettings({{"caBundle", "/etc/pki/test-ca.pem"},
                 {"jobControlCommand", OVPlistArray{"/usr/bin/recorder", "--user"}},
                 {"commandSigningKeyFile", "/tmp/key"},
                 {"commandSigningKeyOwner", 1000},
                 {"launchAgentsFolder", "/tmp/agents"},
                 {"systemdUnitFolder", "/tmp/units"},
                 {"keyStoreFolder", "/tmp/keys"},
                 {"urlOpenerCommand", OVPlistArray{"/usr/bin/recorder"}},
                 {"appInstallFolders", OVPlistArray{"/opt/A", "/srv/B"}},
                 {"enrolmentDiscoveryHost", "discovery.corp.example:8443"}});
  OVSettings settings = load();
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(settings.caBundle, "/etc/pki/test-ca.pem");
  EXPECT_THAT(settings.jobControlCommand, ElementsAre("/usr/bin/recorder", "--user"));
  EXPECT_EQ(settings.commandSigningKeyFile, "/tmp/key");
  EXPECT_EQ(settings.commandSigningKeyOwner, 1000u);
  EXPECT_EQ(settings.launchAgentsFolder, "/tmp/agents");
  EXPECT_EQ(settings.systemdUnitFolder, "/tmp/units");
  EXPECT_EQ(settings.keyStoreFolder, "/tmp/keys");
  EXPECT_THAT(settings.urlOpenerCommand, ElementsAre("/usr/bin/recorder"));
  EXPECT_THAT(settings.appInstallFolders, ElementsAre("/opt/A", "/srv/B"));
  EXPECT_EQ(settings.enrolmentDiscoveryHost, "discovery.corp.example:8443");
}

TEST_F(OVSettingsFileTest, TheDiscoveryHostKeepsTodaysHostUnlessTheFileNamesAnother) {
  EXPECT_EQ(load().enrolmentDiscoveryHost, "discovery.orvane.com");
  writeSettings({{"enrolmentDiscoveryHost", "10.0.0.5"}});
  EXPECT_EQ(load().enrolmentDiscoveryHost, "10.0.0.5");
  EXPECT_THAT(warnings, IsEmpty());
}

TEST_F(OVSettingsFileTest, ADataRootTakesTheKeyStoreAlongUnlessThatIsGivenToo) {
  writeSettings({{"dataRoot", "/srv/data"}});
  OVSettings settings = load();
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(settings.dataRoot, "/srv/data");
  EXPECT_EQ(settings.keyStoreFolder, "/srv/data/orvane/keystore");
  EXPECT_EQ(settings.configRoot, defaults().configRoot);

  writeSettings({{"keyStoreFolder", "/srv/keys"}, {"dataRoot", "/srv/data"}});
  settings = load();
  EXPECT_EQ(settings.dataRoot, "/srv/data");
  EXPECT_EQ(settings.keyStoreFolder, "/srv/keys");
}

TEST_F(OVSettingsFileTest, UnknownKeysAndWrongKindsAreSkippedAndTheRestApplies) {
  struct Case {
    const char* key;
    OVPlistValue value;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"caBundel", "/etc/ca.pem", "unknown key caBundel is ignored"},
      {"caBundle", "relative/ca.pem", "caBundle must be an absolute path"},
      {"caBundle", 42, "caBundle must be an absolute path"},
      {"dataRoot", "", "dataRoot must be an absolute path"},
      {"jobControlCommand", "systemctl --user", "jobControlCommand must be an array of texts"},
      {"jobControlCommand", OVPlistArray{}, "jobControlCommand must be an array of texts"},
      {"jobControlCommand", OVPlistArray{"/bin/jobs", 1}, "must be an array of texts"},
      {"jobControlCommand", OVPlistArray{"/bin/jobs", ""}, "must be an array of texts"},
      {"urlOpenerCommand", OVPlistArray{}, "urlOpenerCommand must be an array of texts"},
      {"appInstallFolders", OVPlistArray{"/opt/A", "relative"}, "must be an array of absolute"},
      {"commandSigningKeyOwner", -1, "commandSigningKeyOwner must be a user id"},
      {"commandSigningKeyOwner", "1000", "commandSigningKeyOwner must be a user id"},
      {"enrolmentDiscoveryHost", "", "enrolmentDiscoveryHost must be a host name"},
      {"enrolmentDiscoveryHost", 42, "enrolmentDiscoveryHost must be a host name"},
      {"enrolmentDiscoveryHost", "evil.example/steal?x=", "must be a host name"},
      {"enrolmentDiscoveryHost", "user@evil.example", "must be a host name"},
      {"enrolmentDiscoveryHost", "https://mdm.example.com", "must be a host name"},
      {"enrolmentDiscoveryHost", "mdm.example.com ", "must be a host name"},
      {"enrolmentDiscoveryHost", "-mdm.example.com", "must be a host name"},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.warning);
    writeSettings({{bad.key, bad.value}, {"launchAgentsFolder", "/tmp/agents"}});
    OVSettings settings = load();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(file().string()));
    EXPECT_THAT(warnings[0], HasSubstr(bad.warning));
    EXPECT_EQ(settings.caBundle, defaults().caBundle);
    EXPECT_EQ(settings.dataRoot, defaults().dataRoot);
    EXPECT_EQ(settings.jobControlCommand, defaults().jobControlCommand);
    EXPECT_EQ(settings.launchAgentsFolder, "/tmp/agents");
    EXPECT_EQ(settings.enrolmentDiscoveryHost, defaults().enrolmentDiscoveryHost);
  }
}

TEST_F(OVSettingsFileTest, AFileOthersMayWriteOrThatIsNoDictionaryIsIgnoredWhole) {
  writeSettings({{"caBundle", "/etc/evil-ca.pem"}});
  ASSERT_EQ(::chmod(file().c_str(), 0620), 0);
  EXPECT_EQ(load().caBundle, defaults().caBundle);
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("is writable by other users")));

  ovTestWriteFile(file(), "<plist><array/></plist>");
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_EQ(load().caBundle, defaults().caBundle);
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("it is not a dictionary")));

  ovTestWriteFile(file(), "caBundle = /etc/ca.pem\n");
  EXPECT_EQ(load().caBundle, defaults().caBundle);
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("is ignored")));
}
