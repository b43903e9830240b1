// Packages downloaded for an install command wait in "InProgress" for the runner's answer; the
// runner answers only for what the command file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVCommandRequestSaver.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVRecordingSignalEmitter.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestSigningKey.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;

namespace {

// Drives install commands through the request saver against a local management server and checks
// what is left in the folders and the package registry when the hand-over to the root runner
// breaks. The fixture provisions the device and its signing key, zipPackage() publishes an archive
// and describes it, and saveInstall() runs one command with the fixture's ledger and signal
// recorder. Each case has to provision the key, publish, break the hand-over and then save, in
// that order.
class OVInstallCommandFileTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ManagementServer>(pki());
    ovTestProvisionDevice(home_.settings(), pki(), server_->checkinURL(), "device-7");
    ovTestProvisionSigningKey(home_, "0123456789ABCDEF");
  }

  const OVSettings& settings() { return home_.settings(); }
  fs::path input() { return getScriptsInputDirectoryURL(settings(), "root", std::nullopt); }

  // The digest is taken over the very bytes that are published, so a checksum mismatch is not what
  // ends these installs in "Error".
  CheckinAnswers::InstallApp zipPackage(const std::string& bundleID) {
    const std::string bytes = ovTestZipArchive({{"payload", "the package of " + bundleID}});
    return {bundleID, "1.0", "App " + bundleID, server_->publishPackage(bundleID + ".zip", bytes),
            ovTestSHA256Hex(bytes)};
  }

  // Downloads the packages and hands them over as the install command `uuid`.
  void saveInstall(const std::string& uuid, const std::vector<CheckinAnswers::InstallApp>& apps) {
    // Each call builds a new saver, but ledger_ and signals_ belong to the fixture, so package
    // states and signals carry over from one case to the next.
    OVCommandRequestSaver saver(
        OVCommandContext{.settings = settings(),
                         .ledger = ledger_,
                         .notifications = std::make_shared<OVPackageNotifications>(signals_),
                         .downloads = std::make_shared<OVDownloadManager>(
                             OVDownloadManager::Options::fromSettings(settings(), nullptr)),
                         .notes = std::make_shared<OVPackageNotes>(settings())});
    OVError error;
    // The tests read the outcome in the folders and the registry, failed downloads included.
    (void)saver.saveCommandRequest(*CheckinAnswers::install(uuid, "h", apps)->commandRequest(),
                                   std::stop_token(), &error);
  }

  size_t startedSignals() const {
    size_t started = 0;
    for (const auto& signal : signals_->signals()) {
      if (signal.member == kOVPackageInstallationStartedSignal) ++started;
    }
    return started;
  }

  OVTestHome home_;
  std::unique_ptr<ManagementServer> server_;
  // Built from settings(), which reads home_, so home_ has to stay declared above it: members are
  // initialised in declaration order.
  std::shared_ptr<OVPackageLedger> ledger_ = std::make_shared<OVPackageLedger>(settings());
  std::shared_ptr<OVRecordingSignalEmitter> signals_ = std::make_shared<OVRecordingSignalEmitter>();
};

// Packages that arrived whole and checked out, but whose command file cannot be signed or
// written, are never answered for: they end in "Error" instead of waiting.
TEST_F(OVInstallCommandFileTest, PackagesLeftOutOfTheCommandFileDoNotStayInProgress) {
  struct Case {
    const char* name;
    std::function<void()> breakHandOver;
  };
  const Case cases[] = {
      {"no signing key", [this] { fs::remove(settings().commandSigningKeyFile); }},
      {"the runner's staging folder cannot be made",
       [this] {
         // A regular file takes the folder's place, so the folder must be removed first and cannot
         // be made again while the file is there.
         const fs::path staging = getScriptsStagingDirectoryURL(settings(), "root");
         fs::remove_all(staging);
         ovTestWriteFile(staging, "in the way");
       }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The first case deletes the key. Without a new one, the second case would fail for the
    // missing key and not for its staging folder.
    ovTestProvisionSigningKey(home_, "0123456789ABCDEF");
    // The index gives com.a0 and com.b0, then com.a1 and com.b1. With repeated identifiers, the
    // "Error" left in the shared ledger by the first case would satisfy the second.
    const std::string a = "com.a" + std::to_string(i);
    const std::string b = "com.b" + std::to_string(i);
    const std::vector<CheckinAnswers::InstallApp> apps{zipPackage(a), zipPackage(b)};
    c.breakHandOver();

    saveInstall("INST-" + std::to_string(i), apps);

    EXPECT_FALSE(fs::exists(input() / ("command_INST-" + std::to_string(i) + ".plist")));
    EXPECT_EQ(ledger_->state(a), OVPackageState::Error);
    EXPECT_EQ(ledger_->state(b), OVPackageState::Error);
    EXPECT_EQ(startedSignals(), 0u);
    // Clears the blocking file so that it cannot affect a later case; a folder or a missing path
    // is left as it is.
    if (fs::is_regular_file(getScriptsStagingDirectoryURL(settings(), "root"))) {
      fs::remove(getScriptsStagingDirectoryURL(settings(), "root"));
    }
  }
}

}  // namespace
