// Install and inventory requests as the saver takes them, on real files in a temporary home
// with a real signing key and packages served over TLS.
#include "Beaconer/checkin/OVCommandRequestSaver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Beaconer/checkin/OVPackageNotes.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "foundation/runner/OVWrappedCommand.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVRecordingSignalEmitter.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestSigningKey.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;

namespace {

class OVCommandRequestSaverTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ManagementServer>(pki());
    freshHome();
  }

  // A home with the package server's CA, a signing key and the root runner input folder.
  void freshHome() {
    home_ = std::make_unique<OVTestHome>();
    home_->settings().caBundle = pki().serverCA();
    ovTestProvisionSigningKey(*home_, "0123456789ABCDEF");
    fs::create_directories(input());
    fs::create_directories(getPackageCacheDirectoryURL(settings()));
    signals_ = std::make_shared<OVRecordingSignalEmitter>();
  }

  const OVSettings& settings() { return home_->settings(); }
  fs::path input() { return getScriptsInputDirectoryURL(settings(), "root", std::nullopt); }

  // A saver as one launch makes it, with its own registry read from the file.
  OVCommandRequestSaver saver() {
    ledger_ = std::make_shared<OVPackageLedger>(settings());
    return OVCommandRequestSaver(
        OVCommandContext{.settings = settings(),
                         .ledger = ledger_,
                         .notifications = std::make_shared<OVPackageNotifications>(signals_),
                         .downloads = std::make_shared<OVDownloadManager>(
                             OVDownloadManager::Options::fromSettings(settings(), nullptr)),
                         .notes = std::make_shared<OVPackageNotes>(settings())});
  }

  CheckinAnswers::InstallApp zipPackage(const std::string& bundleID, const std::string& version) {
    const std::string bytes = ovTestZipArchive({{"payload", bundleID + " " + version}});
    return {bundleID, version, "App " + bundleID,
            server_->publishPackage(bundleID + "-" + version + ".zip", bytes),
            ovTestSHA256Hex(bytes)};
  }

  static std::shared_ptr<const CommandRequest> installRequest(
      const std::string& uuid, const std::vector<CheckinAnswers::InstallApp>& apps) {
    return CheckinAnswers::install(uuid, "h", apps)->commandRequest();
  }

  size_t packageDownloads() { return server_->packageServer().requests().size(); }

  std::vector<std::string> commandFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(input())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Records of long names that leave the registry 32 KiB of room below the general bounds:
  // short records fit, one of the longest name a request may carry (tooLarge()) does not.
  void writeNearlyFullRegistry() {
    const std::string longName(1024 * 1024, 'n');
    auto records = [&](size_t padding) {
      OVPackageRegistryArchive::Packages nearlyFull;
      for (int i = 0; i < 15; ++i) {
        const std::string bundleID = "com.large." + std::to_string(i);
        nearlyFull[bundleID] =
            std::make_shared<OVPackageInfo>(bundleID, "1", longName + std::to_string(i), "h",
                                            std::string(OVPackageInfo::kStateInstalled));
      }
      nearlyFull["com.large.pad"] =
          std::make_shared<OVPackageInfo>("com.large.pad", "1", std::string(padding, 'p'), "h",
                                          std::string(OVPackageInfo::kStateInstalled));
      return nearlyFull;
    };
    OVPropertyListExtent extent;
    ASSERT_TRUE(OVPackageRegistryArchive::archivedData(records(0), nullptr, &extent));
    const size_t padding = kOVMaxPropertyListExpandedBytes - 32 * 1024 - extent.expandedBytes;
    ovTestWriteFile(OVPackageLedger::registryURL(settings()),
                    *OVPackageRegistryArchive::archivedData(records(padding)));
  }

  // A package whose name is as long as a request may carry.
  CheckinAnswers::InstallApp tooLarge(const std::string& bundleID) {
    auto app = zipPackage(bundleID, "1.0");
    app.name = std::string(OVPackageInfo::kMaxTextBytes, 'n');
    return app;
  }

  std::vector<std::string> bundleIDsHandedOver(const std::string& uuid) {
    std::vector<std::string> bundleIDs;
    OVWrappedCommandPtr command =
        OVWrappedCommand::wrappedCommandWithPlistFile(input() / ("command_" + uuid + ".plist"));
    if (!command) return bundleIDs;
    for (const auto& item : command->getAllInstallItems(settings())
                                .value_or(std::vector<OVWrappedCommandInstallItem>{})) {
      bundleIDs.push_back(item.ovpFileBundleId);
    }
    return bundleIDs;
  }

  // The "installation started" signals sent, in their order.
  std::vector<Signal> installationsStarted() const {
    std::vector<Signal> started;
    for (const Signal& signal : signals_->signals()) {
      if (signal.member == kOVPackageInstallationStartedSignal) started.push_back(signal);
    }
    return started;
  }

  std::unique_ptr<OVTestHome> home_;
  OVConsoleRecorder console_;
  OVScopedLogLevel level_{OVLogLevelDebug};
  std::unique_ptr<ManagementServer> server_;
  std::shared_ptr<OVRecordingSignalEmitter> signals_;
  std::shared_ptr<OVPackageLedger> ledger_;
};

// Every way a request is refused or skipped: nothing is downloaded, written or announced, and
// the package registry is left as it was.
TEST_F(OVCommandRequestSaverTest, RefusedAndSkippedRequestsDownloadWriteAndAnnounceNothing) {
  const std::string digest = ovTestSHA256Hex("package");
  const std::string url = server_->packageURL("app.zip");
  // An application lacking one field; an App without its URL lacks a required field, so the
  // messages are built partially, as a lenient peer could still send them.
  auto appWithout = [&](const std::string& missing) {
    App_AppIdentifier_Builder identifying = App_AppIdentifier::builder();
    identifying.setAppType(2).setBundleId("com.app");
    if (missing != "version") identifying.setVersionId("1.0");
    const std::shared_ptr<const App_AppIdentifier> identifier = identifying.build();
    App_Builder described = App::builder();
    described.setIdentifier(identifier).setName("App").setAppManaged(true).setAppRequired(false);
    if (missing != "URL") described.setInstallUrl(url);
    InstallAppRequest_InstallApp_Builder app = InstallAppRequest_InstallApp::builder();
    app.setIdentifier(identifier).setAvailability(1).setApp(described.buildPartial());
    if (missing != "signature") app.setSignature(digest);
    return app.buildPartial();
  };
  auto requestOf = [](int32_t type, std::shared_ptr<const InstallAppRequest> install) {
    CommandRequest_Builder request = CommandRequest::builder();
    request.setCommand(Command::builder().setType(type).setCommandUuid("CMD-1").build())
        .setPriority(1);
    if (install) request.setExtension(InstallAppRequest::request(), install);
    return request.buildPartial();
  };
  auto withApp = [&](std::shared_ptr<const InstallAppRequest_InstallApp> app) {
    return requestOf(20,
                     InstallAppRequest::builder().addInstallApps(std::move(app)).buildPartial());
  };
  const CheckinAnswers::InstallApp busy{"com.busy", "2.0", "Busy", url, digest};

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::shared_ptr<const CommandRequest> request;
    bool handled;
    std::string errorOrLog;  // the error's description, or the log line when handled
  };
  const Case cases[] = {
      {"missing input folder", [&] { fs::remove_all(input()); }, installRequest("CMD-1", {busy}),
       false, "saveCommandWithType: the output directory doesn't exist"},
      {"unsupported command", nullptr, requestOf(22, nullptr), false,
       "saveCommandWithType: the command with type 22 is not supported"},
      {"missing extension", nullptr, requestOf(20, nullptr), false,
       "saveCommandWithType: the install command doesn't have an extension"},
      {"empty request", nullptr, requestOf(20, InstallAppRequest::builder().build()), false,
       "saveCommandWithType: the application number should not be 0"},
      {"missing URL", nullptr, withApp(appWithout("URL")), true,
       "The InstallApp request doesn't have an URL for bundleID com.app"},
      {"missing version", nullptr, withApp(appWithout("version")), true,
       "The InstallApp request doesn't have a version for bundleID com.app"},
      {"missing signature", nullptr, withApp(appWithout("signature")), true,
       "The InstallApp request doesn't have a signature for bundleID com.app"},
      {"package under way",
       [&] {
         (void)OVPackageLedger(settings()).takeFromCommand({{"com.busy", "1.0", "Busy", "aa11"}});
       },
       installRequest("CMD-1", {busy}), true,
       "Skip to download the package with bundleID com.busy, the state is InProgress"},
      {"nothing to download", nullptr, withApp(appWithout("URL")), true,
       "saveCommandWithType: nothing to download"},
      {"command already handled",
       [&] { ovTestWriteFile(input() / "command_CMD-1.plist", "the runner's"); },
       installRequest("CMD-1", {busy}), true,
       "saveCommandWithType: the plist for the command 20 has been created already"},
      {"no signing key",
       [&] { home_->settings().commandSigningKeyFile = home_->path() / "no-such-key"; },
       requestOf(3, nullptr), false, "saveCommandWithType: the command wrapper was not created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshHome();
    if (c.prepare) c.prepare();
    const size_t downloadsBefore = packageDownloads();
    const std::string registryBefore = ovTestReadFile(OVPackageLedger::registryURL(settings()));
    const std::vector<std::string> filesBefore =
        fs::exists(input()) ? commandFiles() : std::vector<std::string>{};
    console_.clear();

    OVError error;
    EXPECT_EQ(saver().saveCommandRequest(*c.request, std::stop_token(), &error), c.handled);
    if (c.handled) {
      EXPECT_EQ(error.code, 0);
      EXPECT_TRUE(console_.contains(c.errorOrLog));
    } else {
      EXPECT_EQ(error.domain, "com.orvane.protocol.error");
      EXPECT_EQ(error.code, 605);
      EXPECT_EQ(error.description, c.errorOrLog);
    }
    EXPECT_EQ(packageDownloads(), downloadsBefore);
    EXPECT_TRUE(signals_->signals().empty());
    EXPECT_EQ(ovTestReadFile(OVPackageLedger::registryURL(settings())), registryBefore);
    EXPECT_EQ(fs::exists(input()) ? commandFiles() : std::vector<std::string>{}, filesBefore);
  }
}

// A request naming one package twice takes it in hand once: the later element is skipped as
// under way, so the package is downloaded once and listed once for the runner.
TEST_F(OVCommandRequestSaverTest, APackageNamedTwiceInOneRequestIsDownloadedAndHandedOverOnce) {
  const auto first = zipPackage("com.twice", "1.0");
  const auto second = zipPackage("com.twice", "2.0");
  const auto other = zipPackage("com.other", "1.0");
  OVError error;
  ASSERT_TRUE(saver().saveCommandRequest(*installRequest("TWICE", {first, other, second}),
                                         std::stop_token(), &error));

  EXPECT_EQ(bundleIDsHandedOver("TWICE"), (std::vector<std::string>{"com.twice", "com.other"}));
  EXPECT_EQ(packageDownloads(), 2u);
  EXPECT_TRUE(console_.contains(
      "Skip to download the package with bundleID com.twice, the state is InProgress"));
  OVPackageInfoPtr record = OVPackageLedger(settings()).record("com.twice");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version(), "1.0");
  EXPECT_EQ(record->ovphash(), first.signature);
  size_t announced = 0;
  for (const auto& signal : signals_->signals()) announced += signal.bundleID == "com.twice";
  EXPECT_EQ(announced, 2u) << "downloading and installation started, once each";
}

// A package in progress that names the URL of an earlier request of the same command displaces
// nothing: the earlier request is still downloaded and handed over.
TEST_F(OVCommandRequestSaverTest, APackageInProgressDisplacesNoEarlierRequestOfItsURL) {
  const auto earlier = zipPackage("com.earlier", "1.0");
  auto busy = zipPackage("com.busy", "1.0");
  busy.url = earlier.url;
  {
    OVPackageLedger ledger(settings());
    ASSERT_EQ(ledger.takeFromCommand({{"com.busy", "1.0", busy.name, busy.signature}})[0].verdict,
              OVPackageLedger::Verdict::Taken);
  }
  OVError error;
  ASSERT_TRUE(saver().saveCommandRequest(*installRequest("ONEURL", {earlier, busy}),
                                         std::stop_token(), &error));
  EXPECT_EQ(bundleIDsHandedOver("ONEURL"), std::vector<std::string>{"com.earlier"});
  EXPECT_EQ(packageDownloads(), 1u);
  EXPECT_EQ(OVPackageLedger(settings()).state("com.earlier"), OVPackageState::InProgress);
}

// An install whose command file is still there was taken when that file was written: heard again
// (the runner has not taken the file yet), it takes none of its packages again.
TEST_F(OVCommandRequestSaverTest, AnInstallWhoseCommandFileIsStillThereIsNotTakenAgain) {
  const auto app = zipPackage("com.answered", "1.0");
  std::shared_ptr<const CommandRequest> request = installRequest("HEARDAGAIN", {app});
  OVError error;
  ASSERT_TRUE(saver().saveCommandRequest(*request, std::stop_token(), &error));
  ASSERT_EQ(bundleIDsHandedOver("HEARDAGAIN"), std::vector<std::string>{"com.answered"});
  ledger_.reset();
  { ASSERT_TRUE(OVPackageLedger(settings()).answer("com.answered", true).recorded); }

  EXPECT_TRUE(saver().takeInstallCommand(request).empty());
  ledger_.reset();
  EXPECT_EQ(OVPackageLedger(settings()).state("com.answered"), OVPackageState::Installed);
}

// A package the server asks for again once it is installed is fetched and checked against the
// new request, while its record keeps the version and digest of the first request.
TEST_F(OVCommandRequestSaverTest, APackageAskedForAgainAfterItsInstallKeepsItsFirstRecord) {
  const auto installed = zipPackage("com.again", "1.0");
  {
    OVPackageLedger ledger(settings());
    (void)ledger.takeFromCommand({{"com.again", "1.0", installed.name, installed.signature}});
    ASSERT_TRUE(ledger.answer("com.again", true).recorded);
  }
  const auto update = zipPackage("com.again", "2.0");

  OVError error;
  ASSERT_TRUE(
      saver().saveCommandRequest(*installRequest("AGAIN", {update}), std::stop_token(), &error));
  EXPECT_EQ(bundleIDsHandedOver("AGAIN"), std::vector<std::string>{"com.again"});
  OVPackageInfoPtr record = OVPackageLedger(settings()).record("com.again");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state(), OVPackageState::InProgress);
  EXPECT_EQ(record->version(), "1.0");
  EXPECT_EQ(record->ovphash(), installed.signature);
}

// A package the registry has no room for is skipped with its error line, before anything is
// downloaded for it, while the other packages of the same request are installed as usual.
TEST_F(OVCommandRequestSaverTest, APackageTheFullRegistryCannotHoldIsSkippedAndTheOthersInstalled) {
  writeNearlyFullRegistry();
  const auto before = zipPackage("com.before", "1.0");
  const auto after = zipPackage("com.after", "1.0");

  OVError error;
  ASSERT_TRUE(saver().saveCommandRequest(
      *installRequest("FULL", {before, tooLarge("com.too.large"), after}), std::stop_token(),
      &error));

  EXPECT_TRUE(
      console_.contains("The package registry is full (17 packages): the package "
                        "com.too.large is not added"));
  EXPECT_TRUE(console_.contains(
      "The package with bundleID com.too.large is not downloaded: the package registry is full"));
  EXPECT_EQ(bundleIDsHandedOver("FULL"), (std::vector<std::string>{"com.before", "com.after"}));
  EXPECT_EQ(packageDownloads(), 2u);
  for (const auto& signal : signals_->signals()) EXPECT_NE(signal.bundleID, "com.too.large");
  EXPECT_EQ(signals_->signals().size(), 4u) << "downloading and installation started, twice";
  OVPackageLedger registry(settings());
  EXPECT_EQ(registry.records().size(), 18u);
  EXPECT_EQ(registry.storedState("com.too.large"), "Invalid");
  EXPECT_EQ(registry.storedState("com.before"), "InProgress");
  EXPECT_EQ(registry.storedState("com.after"), "InProgress");
  EXPECT_FALSE(ledger_->handoffTimes("com.too.large"));
}

// A package refused after others were accepted (its download does not match its signature, or
// the registry has no room for it) stops none of them: they go to the runner in one command
// file and are announced as they would be without it.
// Why a package failed after it was taken is on disk once its command's work ends, before any
// report of it is kept.
TEST_F(OVCommandRequestSaverTest, WhyATakenPackageFailedIsWrittenWhenItsCommandEnds) {
  auto wrong = zipPackage("com.refused", "1.0");
  wrong.signature = ovTestSHA256Hex("another package");
  OVError error;
  ASSERT_TRUE(
      saver().saveCommandRequest(*installRequest("WHY", {wrong}), std::stop_token(), &error));

  OVStoredFileFailure failure = OVStoredFileFailure::Missing;
  const std::optional<OVPackageNotes::Contents> noted =
      OVPackageNotes::read(settings(), &failure, &error);
  ASSERT_TRUE(noted);
  ASSERT_EQ(noted->notes.size(), 1u);
  EXPECT_EQ(noted->notes[0].bundleID, "com.refused");
  EXPECT_EQ(noted->notes[0].commandUuid, "WHY");
  EXPECT_EQ(noted->notes[0].stage, OVPackageNotes::Stage::Failed);
  EXPECT_FALSE(noted->notes[0].reason.empty());
}

TEST_F(OVCommandRequestSaverTest, APackageRefusedAfterOthersLeavesThemOneCommandFile) {
  using Signal = OVRecordingSignalEmitter::Signal;
  const struct {
    const char* what;
    std::function<CheckinAnswers::InstallApp()> refused;
  } refusals[] = {
      {"its signature does not match",
       [&] {
         auto wrong = zipPackage("com.refused", "1.0");
         wrong.signature = ovTestSHA256Hex("another package");
         return wrong;
       }},
      {"the registry is full",
       [&] {
         writeNearlyFullRegistry();
         return tooLarge("com.refused");
       }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    freshHome();
    const auto first = zipPackage("com.first", "1.0");
    const auto second = zipPackage("com.second", "1.0");
    const auto refused = refusal.refused();

    OVError error;
    ASSERT_TRUE(saver().saveCommandRequest(*installRequest("LATER", {first, second, refused}),
                                           std::stop_token(), &error));

    EXPECT_EQ(commandFiles(), std::vector<std::string>{"command_LATER.plist"});
    EXPECT_EQ(bundleIDsHandedOver("LATER"), (std::vector<std::string>{"com.first", "com.second"}));
    EXPECT_EQ(installationsStarted(),
              (std::vector<Signal>{
                  {kOVPackageInstallationStartedSignal, "App com.first", "com.first"},
                  {kOVPackageInstallationStartedSignal, "App com.second", "com.second"}}));
    const OVPackageLedger registry(settings());
    EXPECT_EQ(registry.storedState("com.first"), "InProgress");
    EXPECT_EQ(registry.storedState("com.second"), "InProgress");
    EXPECT_NE(registry.storedState("com.refused"), "InProgress");
  }
}

}  // namespace

namespace {

// A stop asked for while a package downloads ends the download and the install: the package
// becomes "Error", nothing is handed to the runner, and nothing partial stays in the cache.
TEST_F(OVCommandRequestSaverTest, AStopDuringADownloadEndsTheInstall) {
  // Sends the start of a package, then a byte at a time without end until the test lets it end.
  // (The download looks at the stop as each piece arrives.)
  // The server's thread may ask for a piece once more after the test has ended: it shares the
  // flag, and the flag is set however the test ends.
  const auto released = std::make_shared<std::atomic<bool>>(false);
  server_->packageServer().route(
      std::string(ManagementServer::kPackagePath) + "stalled.zip", [released](const auto&) {
        LocalServer::Response response;
        response.contentType = "application/octet-stream";
        response.bodyStream = [released, started = false]() mutable -> std::optional<std::string> {
          if (!started) {
            started = true;
            return std::string("PK\x03\x04", 4);
          }
          if (*released) return std::nullopt;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return std::string(1, 'x');
        };
        return response;
      });
  auto stalled = zipPackage("com.stalled", "1.0");
  stalled.url = server_->packageURL("stalled.zip");
  const auto request = installRequest("STALLED", {stalled});
  OVCommandRequestSaver saving = saver();
  std::stop_source stop;
  auto saved = std::async(std::launch::async, [&] {
    OVError error;
    return saving.saveCommandRequest(*request, stop.get_token(), &error);
  });
  // Declared after the save, so that a test ending early ends the stream before it waits for it.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { *flag = true; }
  } releaseAtTheEnd{released};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (packageDownloads() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(packageDownloads(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.request_stop();
  const bool ended = saved.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  *released = true;
  ASSERT_TRUE(ended) << "the download went on after the stop";
  EXPECT_TRUE(saved.get());

  EXPECT_TRUE(
      console_.contains("The package com.stalled is not installed and is reported failed "
                        "to the server: its download was stopped"));
  EXPECT_TRUE(commandFiles().empty());
  EXPECT_EQ(OVPackageLedger(settings()).storedState("com.stalled"), "Error");
  for (const auto& entry : fs::directory_iterator(getPackageCacheDirectoryURL(settings()))) {
    EXPECT_EQ(entry.path().filename().string().find("OVDownload_"), std::string::npos)
        << entry.path();
  }
}

// A package neither the registry nor the install command can hold (a bundle identifier that is
// no property-list text, after two good ones) is refused on its own where the request is read,
// before any download: those before it reach the runner in one command file.
TEST_F(OVCommandRequestSaverTest, APackageTheCommandCannotHoldLeavesThoseBeforeItOneCommandFile) {
  using Signal = OVRecordingSignalEmitter::Signal;
  const auto first = zipPackage("com.first", "1.0");
  const auto second = zipPackage("com.second", "1.0");
  auto unwritable = zipPackage("com.third", "1.0");
  unwritable.bundleID = "com.third\xff";

  OVError error;
  ASSERT_TRUE(saver().saveCommandRequest(*installRequest("HELD", {first, second, unwritable}),
                                         std::stop_token(), &error));

  EXPECT_EQ(packageDownloads(), 2u) << "the third is refused where the request is read";
  EXPECT_EQ(commandFiles(), std::vector<std::string>{"command_HELD.plist"});
  EXPECT_EQ(bundleIDsHandedOver("HELD"), (std::vector<std::string>{"com.first", "com.second"}));
  EXPECT_EQ(
      installationsStarted(),
      (std::vector<Signal>{{kOVPackageInstallationStartedSignal, "App com.first", "com.first"},
                           {kOVPackageInstallationStartedSignal, "App com.second", "com.second"}}));
  size_t downloads = 0;
  for (const auto& entry : fs::directory_iterator(getPackageCacheDirectoryURL(settings()))) {
    downloads += entry.path().filename().string().rfind("OVDownload_", 0) == 0;
  }
  EXPECT_EQ(downloads, 2u);
  EXPECT_EQ(ledger_->state("com.third\xff"), OVPackageState::Invalid);
  EXPECT_TRUE(console_.contains(
      "The package with bundleID com.third\\xff is not installed: its bundle identifier is not "
      "UTF-8 text without NUL"));
}

}  // namespace
