#include "testsupport/OVRunnerDouble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/crypto/OVDigest.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/runner/OVWrappedCert.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/OVTestSigningKey.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey = "0123456789ABCDEF";

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class OVRunnerDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovTestProvisionSigningKey(home_, kKey);
    for (const fs::path& folder : {input(), output(), cache()}) {
      ASSERT_TRUE(ovu_createDirectory(folder));
    }
  }

  const OVSettings& settings() { return home_.settings(); }
  fs::path input() { return getScriptsInputDirectoryURL(settings(), "root", std::nullopt); }
  fs::path output() { return getScriptsOutputDirectoryURL(settings(), "root", std::nullopt); }
  fs::path cache() { return getPackageCacheDirectoryURL(settings()); }

  // A package in the cache folder and the install command that names it, appended to `command`.
  OVWrappedCommandPtr addPackage(const OVWrappedCommandPtr& command, const std::string& bundleID) {
    const fs::path package = cache() / (bundleID + ".ovp");
    ovTestWriteFile(package, "PK package of " + bundleID);
    return OVWrappedCommand::updateWrappedInstallCommand(command, package, bundleID,
                                                         *ovu_sha256OfFile(package), settings());
  }

  OVTestHome home_;
  OVConsoleRecorder console_;
};

TEST_F(OVRunnerDoubleTest, AnswersAnInventoryCommandWithTheScriptedApplications) {
  ASSERT_TRUE(OVWrappedCommand::wrappedCommandInventory(settings())
                  ->saveWithPath(input() / "command_INV-1.plist"));
  OVRunnerDouble runner(settings());
  runner.setInventory({{"com.a", "1.0", "App A"}, {"com.b", "2.0", "App B"}});
  auto handled = runner.processInputFolder();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_TRUE(handled[0].accepted) << handled[0].detail;
  EXPECT_FALSE(fs::exists(input() / "command_INV-1.plist"));

  OVWrappedCommandPtr answer =
      OVWrappedCommand::wrappedCommandWithPlistFile(output() / "command_INV-1.plist");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getCommandType(settings()), 2u);
  auto applications = answer->getAllInventoryItems(settings());
  ASSERT_TRUE(applications);
  ASSERT_EQ(applications->size(), 2u);
  EXPECT_EQ((*applications)[1].bundleID, "com.b");
  EXPECT_EQ((*applications)[1].version, "2.0");
  EXPECT_EQ((*applications)[1].name, "App B");
}

TEST_F(OVRunnerDoubleTest, AnswersInstallsPerBundleIdentifierAsScripted) {
  OVWrappedCommandPtr command = addPackage(nullptr, "com.ok");
  command = addPackage(command, "com.fails");
  command = addPackage(command, "com.altered");
  ASSERT_TRUE(command);
  // A package changed after the command named it is not installed.
  OVWrappedCommandPtr changed = addPackage(nullptr, "com.changed");
  ovTestWriteFile(cache() / "com.changed.ovp", "another package");
  ASSERT_TRUE(command->saveWithPath(input() / "command_INST-1.plist"));
  ASSERT_TRUE(changed->saveWithPath(input() / "command_INST-2.plist"));

  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.fails", OVRunnerDouble::InstallOutcome::Failed);
  auto handled = runner.processInputFolder();
  ASSERT_EQ(handled.size(), 2u);

  auto results = OVWrappedCommand::wrappedCommandWithPlistFile(output() / "command_INST-1.plist")
                     ->getAllInstallItemsResults(settings());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_TRUE((*results)[0].result);
  EXPECT_EQ((*results)[1].ovpFileBundleId, "com.fails");
  EXPECT_FALSE((*results)[1].result);
  EXPECT_TRUE((*results)[2].result);

  auto changedResults =
      OVWrappedCommand::wrappedCommandWithPlistFile(output() / "command_INST-2.plist")
          ->getAllInstallItemsResults(settings());
  ASSERT_TRUE(changedResults);
  EXPECT_FALSE((*changedResults)[0].result);
}

TEST_F(OVRunnerDoubleTest, TamperedAnswerClaimsSuccessButFailsItsCheck) {
  ASSERT_TRUE(addPackage(nullptr, "com.altered")->saveWithPath(input() / "command_T-1.plist"));
  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.altered", OVRunnerDouble::InstallOutcome::TamperedAnswer);
  runner.processInputFolder();

  OVWrappedCommandPtr answer =
      OVWrappedCommand::wrappedCommandWithPlistFile(output() / "command_T-1.plist");
  ASSERT_TRUE(answer);
  auto claimed = OVWrappedCommand::installResultsFromData(*answer->getSafeDataForKey("data"));
  ASSERT_TRUE(claimed);
  EXPECT_TRUE((*claimed)[0].result);
  EXPECT_FALSE(answer->getAllInstallItemsResults(settings()));
}

TEST_F(OVRunnerDoubleTest, RefusesCommandsItCannotTrustAndLeavesOtherFiles) {
  // Signed with another key than the runner's.
  OVTestHome other;
  ovTestProvisionSigningKey(other, "another key 0001");
  ASSERT_TRUE(OVWrappedCommand::wrappedCommandInventory(other.settings())
                  ->saveWithPath(input() / "command_FOREIGN.plist"));
  ovTestWriteFile(input() / "command_JUNK.plist", "not a property list");
  ovTestWriteFile(input() / "notes.txt", "left alone");

  OVRunnerDouble runner(settings());
  auto handled = runner.processInputFolder();
  ASSERT_EQ(handled.size(), 2u);
  for (const auto& h : handled) EXPECT_FALSE(h.accepted) << h.file;
  EXPECT_EQ(handled[0].detail, "signature does not match");
  EXPECT_EQ(handled[1].detail, "not a wrapped command");
  EXPECT_TRUE(fs::is_empty(output()));
  EXPECT_TRUE(fs::exists(input() / "notes.txt"));
  EXPECT_FALSE(fs::exists(input() / "command_FOREIGN.plist"));
}

TEST_F(OVRunnerDoubleTest, AcceptsOnlyACertificateThatPassesItsCheck) {
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  OVWrappedCertPtr wrapped =
      OVWrappedCert::wrappedCertificateWithCertificate(bytes(certificate), settings());
  ASSERT_TRUE(wrapped);
  std::string file = *wrapped->plistData();
  std::string altered = file;
  altered.replace(altered.find("MIIB"), 4, "MIIC");

  OVRunnerDouble runner(settings());
  ovTestWriteFile(input() / "updateCert.plist", altered);
  auto refused = runner.processInputFolder();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].accepted);
  EXPECT_FALSE(runner.acceptedCertificate());

  ovTestWriteFile(input() / "updateCert.plist", file);
  auto accepted = runner.processInputFolder();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(accepted[0].accepted);
  EXPECT_EQ(runner.acceptedCertificate(), bytes(certificate));
}

}  // namespace
