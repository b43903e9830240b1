/*
 * Builds a small system folder tree and client bundle below a test home, then compares the facts
 * that OVDevice reports with the files written. Files are written first and the object made after,
 * since it reads the bundle when constructed and keeps the machine facts it has read; a changed
 * file therefore needs a new object. The last test goes without the fixture and covers the address
 * cache that outlives the objects.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "foundation/device/OVDevice.h"
#include "foundation/platform/OVDeviceFacts.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

// A machine's system folders in miniature, below a test home.
class OVDeviceTest : public ::testing::Test {
 protected:
  // Redirecting the system root keeps the facts of the real machine out of the tests. The default
  // bundle has version 4.2 and build 1234, which the expected user agents repeat.
  OVDeviceTest() {
    root_ = home_.path() / "system";
    fs::create_directories(root_);
    home_.settings().systemRoot = root_;
    writeBundle("4.2", "1234");
  }

  void write(const std::string& relative, const std::string& content) {
    ovTestWriteFile(root_ / relative, content);
  }

  // Replaces the earlier Info.plist. The values go into the XML unescaped, so they must not
  // contain angle brackets or ampersands.
  void writeBundle(const std::string& marketing, const std::string& build) {
    ovTestWriteFile(home_.settings().mainBundleFolder / "Info.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>CFBundleIdentifier</key><string>com.orvane.tidewell</string>"
                    "<key>CFBundleShortVersionString</key><string>" +
                        marketing +
                        "</string>"
                        "<key>CFBundleVersion</key><string>" +
                        build + "</string></dict></plist>\n");
  }

  // A network interface; `wireless` gives it the folder the kernel adds to Wi-Fi devices.
  void addInterface(const std::string& name, int index, const std::string& address, bool wireless) {
    write("sys/class/net/" + name + "/ifindex", std::to_string(index) + "\n");
    write("sys/class/net/" + name + "/address", address + "\n");
    if (wireless) fs::create_directories(root_ / "sys/class/net" / name / "wireless");
  }

  // The lookup owns a copy of the map, because the object calls it later, when a machine fact is
  // first asked for. It sees nothing but this map, so the variables of the test process have no
  // effect. OVDevice holds once flags and cannot be copied or moved; returning it straight from
  // its constructor call builds it in place.
  OVDevice device(std::map<std::string, std::string> environment = {{"LANG", "de_CH.UTF-8"}}) {
    return OVDevice(home_.settings(),
                    [environment](const char* name) -> std::optional<std::string> {
                      auto found = environment.find(name);
                      if (found == environment.end()) return std::nullopt;
                      return found->second;
                    });
  }

  OVTestHome home_;
  fs::path root_;
};

TEST_F(OVDeviceTest, UserAgentAndFactsOfACompleteMachine) {
  write("sys/class/dmi/id/product_name", "MacBookPro15,1\n");
  write("sys/class/dmi/id/product_serial", "C02XK1ZZJG5J\n");
  write("etc/os-release", "NAME=\"Example OS\"\nVERSION_ID=\"10.14.6\"\nID=example\n");
  // The loopback interface has the lower index but no wireless folder, so it must be passed over.
  addInterface("lo", 1, "00:00:00:00:00:00", false);
  addInterface("wlp2s0", 3, "A4:83:E7:12:34:56", true);

  OVDevice facts = device();
  EXPECT_EQ(facts.deviceModel(), "MacBookPro15,1");
  EXPECT_EQ(facts.devicePlatformVersion(), "10.14.6");
  EXPECT_EQ(facts.deviceIdentifier(), "C02XK1ZZJG5J");
  EXPECT_EQ(facts.deviceMAC(), "a4:83:e7:12:34:56");
  EXPECT_EQ(facts.locale(), "de");
  EXPECT_EQ(facts.clientAppBundleId(), "com.orvane.tidewell");
  EXPECT_EQ(facts.clientFullVersion(), "4.2 (1234)");
  EXPECT_EQ(facts.userAgent(), "Orvane-Client/4.2 (MacBookPro15,1; OS 10_14_6) ClientBuild/1234");
  EXPECT_FALSE(facts.imei());
  EXPECT_FALSE(facts.clientAPNSToken());
}

TEST_F(OVDeviceTest, EachMissingFactFallsBackAlone) {
  // Nothing but a machine id: the serial number root-only or absent, no DMI, no os-release.
  write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  OVDevice facts = device({});
  EXPECT_EQ(facts.deviceModel(), OVDevice::kUnknownModel);
  EXPECT_EQ(facts.devicePlatformVersion(), "0.0.0");
  EXPECT_FALSE(facts.deviceMAC());
  EXPECT_EQ(facts.locale(), "en");
  ASSERT_TRUE(facts.deviceIdentifier());
  EXPECT_EQ(facts.deviceIdentifier()->size(), 16u);
  // The server knows the device by it: it stays what earlier versions derived, the first eight
  // bytes of HMAC-SHA-256 of a fixed purpose keyed with the machine id.
  EXPECT_EQ(facts.deviceIdentifier(), "73D8287C8F078F56");
  EXPECT_EQ(facts.userAgent(), "Orvane-Client/4.2 (Linux; OS 0_0_0) ClientBuild/1234");

  // The stand-in is stable for one machine id and differs between machines; it never shows the
  // id itself.
  EXPECT_EQ(device({}).deviceIdentifier(), facts.deviceIdentifier());
  EXPECT_EQ(facts.deviceIdentifier()->find("0123456789"), std::string::npos);
  // facts has already read its identifier and keeps it, so the comparison is between the old
  // machine id and the new one.
  write("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
  EXPECT_NE(device({}).deviceIdentifier(), facts.deviceIdentifier());
}

TEST_F(OVDeviceTest, FirmwarePlaceholdersAreNoFacts) {
  write("sys/class/dmi/id/product_name", "To Be Filled By O.E.M.\n");
  write("sys/class/dmi/id/board_name", "X570 AORUS\n");
  write("sys/class/dmi/id/product_serial", "System Serial Number\n");
  EXPECT_EQ(device().deviceModel(), "X570 AORUS");
  // Without a machine id there is nothing to stand in for the serial number.
  EXPECT_FALSE(device().deviceIdentifier());
  // The file exists but holds a word in place of an id, which counts as having none.
  write("etc/machine-id", "uninitialized\n");
  EXPECT_FALSE(device().deviceIdentifier());
}

TEST_F(OVDeviceTest, ControlCharactersNeverReachTheUserAgent) {
  // Line breaks and the delete character are dropped and the rest is joined; a line break left in
  // would end the HTTP header early. In the same way the build version, 12 and 34 on two lines,
  // becomes 1234.
  write("sys/class/dmi/id/product_name", "Evil\r\nX-Injected: 1\x7f\n");
  write("etc/os-release", "VERSION_ID='22.04'\n");
  writeBundle("4.2\t", "12\n34");
  OVDevice facts = device();
  EXPECT_EQ(facts.deviceModel(), "EvilX-Injected: 1");
  EXPECT_EQ(facts.userAgent(), "Orvane-Client/4.2 (EvilX-Injected: 1; OS 22_4_0) ClientBuild/1234");
}

TEST_F(OVDeviceTest, OperatingSystemVersionForms) {
  // Missing parts count as 0, a leading zero is lost (04 becomes 4), a fourth part is dropped, and
  // text that is not a number gives 0.0.0.
  const std::pair<std::string, std::string> cases[] = {
      {"VERSION_ID=12\n", "12.0.0"},
      {"VERSION_ID=\"3.19.1\"\n", "3.19.1"},
      {"VERSION_ID=\"24.04.1.7\"\n", "24.4.1"},
      {"VERSION_ID=rolling\n", "0.0.0"},
      {"PRETTY_NAME=\"Debian sid\"\n", "0.0.0"},
      {"VERSION_ID=\"\"\n", "0.0.0"},
  };
  for (const auto& [osRelease, version] : cases) {
    write("etc/os-release", osRelease);
    EXPECT_EQ(device().devicePlatformVersion(), version) << osRelease;
  }
  fs::remove(root_ / "etc/os-release");
  write("usr/lib/os-release", "VERSION_ID=\"40\"\n");
  EXPECT_EQ(device().devicePlatformVersion(), "40.0.0");
}

TEST_F(OVDeviceTest, LanguageCodeOfTheLocale) {
  using Environment = std::map<std::string, std::string>;
  // LC_ALL and LC_MESSAGES go before LANG. The C and POSIX locales name no language and give en,
  // as does an environment without these variables while no locale file exists.
  const std::pair<Environment, std::string> cases[] = {
      {{{"LANG", "fr_FR.UTF-8"}}, "fr"},
      {{{"LC_ALL", "it_IT"}, {"LANG", "fr_FR"}}, "it"},
      {{{"LC_MESSAGES", "pt_BR.UTF-8"}, {"LANG", "fr_FR"}}, "pt"},
      {{{"LC_ALL", ""}, {"LANG", "ast_ES"}}, "ast"},
      {{{"LANG", "sr_RS@latin"}}, "sr"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LANG", "POSIX"}}, "en"},
      {{}, "en"},
  };
  for (const auto& [environment, language] : cases) {
    EXPECT_EQ(device(environment).locale(), language);
  }
  write("etc/default/locale", "LANG=\"nl_NL.UTF-8\"\n");
  EXPECT_EQ(device({}).locale(), "nl");
  // Both files exist now, so this shows that locale.conf goes before default/locale.
  write("etc/locale.conf", "LANG=sv_SE.UTF-8\n");
  EXPECT_EQ(device({}).locale(), "sv");
}

TEST(OVDeviceCacheTest, FirstWirelessAddressIsKeptForTheProcessAndAbsenceIsAskedAgain) {
  OVTestHome home;
  fs::path root = home.path() / "system";
  fs::create_directories(root / "sys/class/net");
  home.settings().systemRoot = root;

  // A null result is not cached; otherwise the lookup after the files are written would still find
  // nothing.
  EXPECT_FALSE(OVDevice::macAddress(home.settings()));
  ovTestWriteFile(root / "sys/class/net/wlan1/ifindex", "4\n");
  ovTestWriteFile(root / "sys/class/net/wlan1/address", "02:00:00:00:00:04\n");
  fs::create_directories(root / "sys/class/net/wlan1/phy80211");
  ovTestWriteFile(root / "sys/class/net/wlan0/ifindex", "2\n");
  ovTestWriteFile(root / "sys/class/net/wlan0/address", "02:00:00:00:00:02\n");
  fs::create_directories(root / "sys/class/net/wlan0/wireless");
  // The lowest interface index wins, whatever the folder order.
  EXPECT_EQ(OVDevice::macAddress(home.settings()), "02:00:00:00:00:02");

  ovTestWriteFile(root / "sys/class/net/wlan0/address", "02:00:00:00:00:99\n");
  // A new object asks the same cache for this root, so it reports the old address although the
  // file has changed.
  EXPECT_EQ(OVDevice(home.settings()).deviceMAC(), "02:00:00:00:00:02");
}

}  // namespace
