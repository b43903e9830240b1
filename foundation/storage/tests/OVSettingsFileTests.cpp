/*
 * Lays the values of an optional settings.plist over the built-in defaults and checks which are
 * taken, which are skipped and what warning each skip leaves. A test writes the file, calls load()
 * and compares the settings with defaults() and the collected warnings. A bad value normally costs
 * only its own key, while a file that is unfit as a whole is ignored entirely. The discovery host
 * is the exception: when refused, it becomes empty instead of falling back to the default. Each
 * load() discards the previous warnings, so they must be checked before the next one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/OVEscape.h"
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
  // Points the home folder at the test's own one, so the defaults and the settings file lie there
  // and not in the home of whoever runs the tests.
  OVSettingsEnvironment environment() const {
    OVSettingsEnvironment environment;
    environment.home = home.path();
    environment.programName = "Beaconer";
    return environment;
  }
  OVSettings defaults() const { return OVSettings::defaultsFrom(environment()); }
  // Derived from the defaults and not from loaded settings, so no value inside the file can change
  // where the file is looked for.
  fs::path file() const { return ovu_settingsFileURL(defaults()); }

  // Replaces the earlier file with one holding only these values, so a test can call it
  // repeatedly. A failed write ends this helper but not the calling test.
  void writeSettings(const OVPlistDictionary& values) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(ovu_writePropertyList(file(), OVPlistValue(values)));
  }

  OVSettings load() {
    // Cleared first, so that a count of one means one warning from this load and not a remainder
    // of an earlier one.
    warnings.clear();
    return ovu_programSettings(environment(), &warnings);
  }

  OVTestHome home;
  std::vector<std::string> warnings;
};

}  // namespace

// No file has been written here, and that is a normal state: the defaults apply and nothing is
// warned about.
TEST_F(OVSettingsFileTest, LivesInTheConfigurationFolderAndIsOptional) {
  EXPECT_EQ(file(), home.path() / ".config/orvane/settings.plist");
  OVSettings settings = load();
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_EQ(settings.caBundle, defaults().caBundle);
  EXPECT_EQ(settings.jobControlCommand, defaults().jobControlCommand);
}

TEST_F(OVSettingsFileTest, OverridesEveryNamedSetting) {
  // dataRoot is left out on purpose of this list, as it also moves the key store folder; the test
  // on the data root below covers it.
  writeSettings({{"caBundle", "/etc/pki/test-ca.pem"},
                 {"jobControlCommand", OVPlistArray{"/usr/bin/recorder", "--user"}},
                 {"commandSigningKeyFile", "/tmp/key"},
                 {"commandSigningKeyOwner", 1000},
                 {"launchAgentsFolder", "/tmp/agents"},
                 {"systemdUnitFolder", "/tmp/units"},
                 {"keyStoreFolder", "/tmp/keys"},
                 {"urlOpenerCommand", OVPlistArray{"/usr/bin/recorder"}},
                 {"appInstallFolders", OVPlistArray{"/opt/A", "/srv/B"}},
                 {"enrolmentDiscoveryHost", "discovery.corp.example:8443"},
                 {"listPackageRegistry", true}});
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
  EXPECT_TRUE(settings.listPackageRegistry);
}

TEST_F(OVSettingsFileTest, TheDiscoveryHostKeepsTodaysHostUnlessTheFileNamesAnother) {
  // This first load finds no file and so shows the built-in host; the second one finds the file
  // written in between.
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
  // Nobody named this folder: it follows from the data root, /srv/data giving
  // /srv/data/orvane/keystore. The configuration root does not move along.
  EXPECT_EQ(settings.keyStoreFolder, "/srv/data/orvane/keystore");
  EXPECT_EQ(settings.configRoot, defaults().configRoot);

  // The key store stands before the data root here, so applying the keys simply in file order
  // would let the folder derived from dataRoot overwrite the one given explicitly.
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
  // Values are not converted to the expected kind: the text "1000" is no user id, "YES" is no
  // boolean, and a command written as one text is not split into words. A list with a single bad
  // element is refused whole, and an empty command list is refused too.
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
      {"listPackageRegistry", "YES", "listPackageRegistry must be a boolean"},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.warning);
    // The sound key comes after the bad one, so its value arriving proves that reading went on
    // past the refusal.
    writeSettings({{bad.key, bad.value}, {"launchAgentsFolder", "/tmp/agents"}});
    OVSettings settings = load();
    // Stops the test unless there is exactly one warning, since the next lines index the first
    // element.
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

// The discovery request carries the user's name: a value the administrator meant as their own
// server but that is no host must not send it to the built-in one instead.
TEST_F(OVSettingsFileTest,
       TheDiscoveryHostIsAHostWithAnOptionalPortAndARefusedOneTurnsDiscoveryOff) {
  // The ports cover both ends of the allowed range, 1 and 65535. IPv6 addresses come in brackets,
  // which keep their colons apart from the one before the port.
  const std::vector<std::string> accepted = {"mdm.example.com", "MDM.Example.com:8443", "localhost",
                                             "a-b.c1", "10.0.0.5", "127.0.0.1:1", "10.0.0.5:65535",
                                             "[::1]", "[::1]:8443", "[2001:db8::7]:443",
                                             // The longest label a name may have.
                                             std::string(63, 'a') + ".example"};
  for (const std::string& host : accepted) {
    SCOPED_TRACE(host);
    writeSettings({{"enrolmentDiscoveryHost", host}});
    // The host is kept as written, so the capitals in "MDM.Example.com:8443" are not lowered.
    EXPECT_EQ(load().enrolmentDiscoveryHost, host);
    EXPECT_THAT(warnings, IsEmpty());
  }

  // The first entries would turn a host into something more: a path, a query, a user name, a
  // scheme or an extra header line. The large ports catch narrowing and overflow: 70000 cut to 16
  // bits would pass as 4464, and twenty nines do not fit in 64 bits.
  std::vector<OVPlistValue> refused = {
      "", 42, "evil.example/steal?x=", "user@evil.example", "https://mdm.example.com",
      "mdm.example.com ", "mdm.example.com\n", "mdm.example.com\nX-Forged: 1", "mdm\x01.example",
      "mdm\x7f.example",
      // Ports: none after the colon, none before it, out of range, not a number.
      ":8443", "host:", "host:0", "host:70000", "host:84433", "host:65536", "host:+1",
      "host:8443:1", "host:08443", "a:b:c", "host:" + std::string(20, '9'),
      // Addresses: IPv6 only in brackets, brackets only around IPv6, whole.
      "::1", "[::1", "::1]", "[127.0.0.1]:8443", "[", "[]", "[::1]x", "[::1]/80", "[::1]@80",
      "[::1]:", "[::1]:0", "[fe80::1%eth0]", "[mdm.example.com]",
      // Names: letters, digits, hyphens and dots, no empty label, no hyphen at a label's end.
      "-mdm.example.com", "mdm-.example.com", ".mdm.example.com", "mdm..example.com",
      "mdm.example.com.", "mdm.exa\xc3\xa9mple.com", std::string(64, 'a') + ".example",
      // A name ending in a number is read as an IPv4 address, so it must be one, in full.
      "999.1.1.1", "1.2.3", "10.0.0.05", "0x7f.0.0.1", "0x7f000001", "0x7f.0x1", "mdm.0X1f",
      "mdm.0x"};
  // The characters between Z and a; '[' only opens an IPv6 address.
  for (char between : std::string("[\\]^_`")) {
    // A letter check written as one range from 'A' to 'z' would let these six characters through.
    // Each is tried inside the name and at its end, which adds twelve values to the list.
    refused.push_back("mdm" + std::string(1, between) + "example.com");
    refused.push_back("mdm.example.com" + std::string(1, between));
  }
  for (const OVPlistValue& host : refused) {
    // string() is null for the number in the list, hence the fixed label. Control characters are
    // escaped so that the trace stays readable on one line.
    SCOPED_TRACE(host.string() ? ovu_escapeControlCharacters(*host.string()) : "a number");
    writeSettings({{"enrolmentDiscoveryHost", host}, {"launchAgentsFolder", "/tmp/agents"}});
    OVSettings settings = load();
    // Empty and not the default, unlike the other refused settings: falling back would send the
    // request to a server the file did not name.
    EXPECT_EQ(settings.enrolmentDiscoveryHost, "");
    EXPECT_EQ(settings.launchAgentsFolder, "/tmp/agents");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(file().string()));
    EXPECT_THAT(warnings[0], HasSubstr("enrolmentDiscoveryHost must be a host"));
    EXPECT_THAT(warnings[0], HasSubstr("no server is looked up"));
  }
}

TEST_F(OVSettingsFileTest, AFileOthersMayWriteOrThatIsNoDictionaryIsIgnoredWhole) {
  writeSettings({{"caBundle", "/etc/evil-ca.pem"}});
  // The content is valid and only the group's write bit is added, so the mode alone causes the
  // refusal. It has to be set after the write, which puts a new file in place.
  ASSERT_EQ(::chmod(file().c_str(), 0620), 0);
  EXPECT_EQ(load().caBundle, defaults().caBundle);
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("is writable by other users")));

  ovTestWriteFile(file(), "<plist><array/></plist>");
  // Back to a private mode, so that this load is judged by the array at the top and not by the
  // permissions.
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  EXPECT_EQ(load().caBundle, defaults().caBundle);
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("it is not a dictionary")));

  ovTestWriteFile(file(), "caBundle = /etc/ca.pem\n");
  OVSettings settings = load();
  EXPECT_EQ(settings.caBundle, defaults().caBundle);
  // Matched twice against the same single warning: it has to say both that the file is ignored
  // and, below, that discovery is off.
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("is ignored")));
  // The file may have named the administrator's own discovery host.
  EXPECT_EQ(settings.enrolmentDiscoveryHost, "");
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("no server is looked up")));
}
