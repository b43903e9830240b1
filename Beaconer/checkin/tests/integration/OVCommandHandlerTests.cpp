// Commands carried out by the runner, end to end over launches: the management server sends
// them, Beaconer downloads and hands them over, the runner double answers, and a later launch
// reports what the runner said.
#include "Beaconer/checkin/OVCommandHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVCheckinManager.h"
#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/runner/OVRunnerFileNames.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVStoredRecord.h"
#include "protocol/command/CommandRoot.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVDamageInPlace.h"
#include "testsupport/OVFileSizeLimit.h"
#include "testsupport/OVFolderCreations.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVManualClock.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVRecordingSignalEmitter.h"
#include "testsupport/OVRunnerDouble.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestSigningKey.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;
using Signal = OVRecordingSignalEmitter::Signal;

namespace {

const std::string kKey = "0123456789ABCDEF";

class OVCommandsTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ManagementServer>(pki());
    ovTestProvisionDevice(home_.settings(), pki(), server_->checkinURL(), "device-7");
    ovTestProvisionSigningKey(home_, kKey);
  }

  const OVSettings& settings() { return home_.settings(); }
  fs::path input() { return getScriptsInputDirectoryURL(settings(), "root", std::nullopt); }
  fs::path output() { return getScriptsOutputDirectoryURL(settings(), "root", std::nullopt); }
  fs::path staging() { return getScriptsOutputDirectoryURL(settings(), "root", "tmp"); }
  fs::path rejected() { return getScriptsRejectedDirectoryURL(settings(), "root"); }

  // One launch's conversation: forced, or held only for the runner's answers when `forced` is
  // false, as the program decides.
  bool launch(bool forced = true, OVError* error = nullptr,
              const std::function<void()>& onceStarted = nullptr) {
    OVCheckinManager::Services services{.jobControl = jobControl_,
                                        .certificateWrapper = nullptr,
                                        .transport = nullptr,
                                        .signalEmitter = signals_};
    manager_ = OVCheckinManager::initWithDeviceInfo(std::make_shared<OVDevice>(settings()),
                                                    settings(), services);
    if (!manager_) {
      ADD_FAILURE() << "no manager";
      return false;
    }
    if (onceStarted) onceStarted();
    waited_ = manager_->commandHandler().hasWaitingResults();
    return manager_->performCheckIn(forced, false, waited_, error);
  }

  // A package served by the management server, as the install command names it.
  CheckinAnswers::InstallApp package(const std::string& bundleID, const std::string& bytes) {
    return {bundleID, "1.0", "App " + bundleID, server_->publishPackage(bundleID + ".zip", bytes),
            ovTestSHA256Hex(bytes)};
  }
  CheckinAnswers::InstallApp zipPackage(const std::string& bundleID) {
    return package(bundleID, ovTestZipArchive({{"payload", "the package of " + bundleID}}));
  }

  std::vector<std::shared_ptr<const MacOSCheckinRequest>> requests() {
    std::vector<std::shared_ptr<const MacOSCheckinRequest>> decoded;
    for (const auto& exchange : server_->checkinExchanges()) decoded.push_back(exchange.request);
    return decoded;
  }

  std::string state(const std::string& bundleID) {
    return OVPackageLedger(settings()).storedState(bundleID);
  }

  // As if the packages had been handed to the runner long before the limit (the manual
  // clock's time is years back). The last launch's ledger is closed first, as its process
  // would have ended: one still open writes its own view into the snapshot when it closes,
  // stamped for the files as this hand-off leaves them, and the next launch would trust it.
  void handedOverLongAgo(const std::vector<std::string>& bundleIDs) {
    manager_.reset();
    OVManualClock clock;
    ASSERT_TRUE(OVPackageLedger(settings(), clock).handOver(bundleIDs));
  }

  // How often the package server was asked for `bundleID`'s package.
  size_t downloadsOf(const std::string& bundleID) {
    const std::string path = std::string(ManagementServer::kPackagePath) + bundleID + ".zip";
    size_t count = 0;
    for (const auto& request : server_->packageServer().requests()) count += request.path == path;
    return count;
  }

  std::vector<Signal> signalsFor(const std::string& bundleID) {
    std::vector<Signal> found;
    for (const Signal& signal : signals_->signals()) {
      if (signal.bundleID == bundleID) found.push_back(signal);
    }
    return found;
  }

  std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A registry with room for short records only: a package with the longest name a request
  // may carry (tooLarge()) is refused as "full".
  void fillRegistry() {
    auto padded = [](size_t padding) {
      return OVPackageRegistryArchive::Packages{
          {"com.large",
           std::make_shared<OVPackageInfo>("com.large", "1", std::string(padding, 'p'), "h",
                                           std::string(OVPackageInfo::kStateInstalled))}};
    };
    OVPropertyListExtent extent;
    ASSERT_TRUE(OVPackageRegistryArchive::archivedData(padded(0), nullptr, &extent));
    ovTestWriteFile(OVPackageLedger::registryURL(settings()),
                    *OVPackageRegistryArchive::archivedData(padded(
                        kOVMaxPropertyListExpandedBytes - 32 * 1024 - extent.expandedBytes)));
  }
  CheckinAnswers::InstallApp tooLarge(const std::string& bundleID) {
    CheckinAnswers::InstallApp app = zipPackage(bundleID);
    app.name = std::string(OVPackageInfo::kMaxTextBytes, 'n');
    return app;
  }

  // The bundle identifiers of each failure report (type 22) the server received for `uuid`.
  std::vector<std::vector<std::string>> failuresReported(const std::string& uuid) {
    std::vector<std::vector<std::string>> reports;
    for (const auto& request : requests()) {
      if (!request || !request->hasCommandResult()) continue;
      const auto& result = request->commandResult();
      if (result->command()->type() != 22 || result->command()->commandUuid() != uuid) continue;
      std::vector<std::string> bundleIDs;
      for (const auto& item : result->getExtension(AppStatusResult::result())->appStatusItems()) {
        bundleIDs.push_back(item->identifier()->bundleId());
      }
      reports.push_back(bundleIDs);
    }
    return reports;
  }

  OVTestHome home_;
  OVConsoleRecorder console_;
  std::unique_ptr<ManagementServer> server_;
  std::shared_ptr<OVRecordingJobControl> jobControl_ = std::make_shared<OVRecordingJobControl>();
  std::shared_ptr<OVRecordingSignalEmitter> signals_ = std::make_shared<OVRecordingSignalEmitter>();
  std::shared_ptr<OVCheckinManager> manager_;
  // Whether the last launch found a result waiting to be reported.
  bool waited_ = false;
};

TEST_F(OVCommandsTest, AnInstallIsAcknowledgedDownloadedHandedOverAndReportedWhenItFails) {
  const auto good = zipPackage("com.good");
  const auto bad = zipPackage("com.bad");
  server_->enqueueCheckin(*CheckinAnswers::install("INST-1", "h1", {good, bad}));
  fs::create_directories(input());
  OVFolderCreations seenByRunner(input());
  ASSERT_TRUE(launch());

  // The acknowledgement goes out at once, in the next request.
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& ack = sent[1]->commandResult();
  EXPECT_EQ(ack->command()->type(), 20);
  EXPECT_EQ(ack->command()->commandUuid(), "INST-1");
  EXPECT_EQ(ack->status(), 1);

  // Both packages were downloaded, checked and handed to the runner in one command file, which
  // the runner's folder shows only whole.
  EXPECT_EQ(seenByRunner.names(), std::vector<std::string>{"command_INST-1.plist"});
  const fs::path command = input() / "command_INST-1.plist";
  OVWrappedCommandPtr wrapped = OVWrappedCommand::wrappedCommandWithPlistFile(command);
  ASSERT_TRUE(wrapped);
  auto items = wrapped->getAllInstallItems(settings());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].ovpFileBundleId, "com.good");
  EXPECT_EQ(fs::path((*items)[0].ovpFilePath).parent_path(),
            getPackageCacheDirectoryURL(settings()));
  EXPECT_EQ(state("com.good"), "InProgress");
  EXPECT_EQ(signals_->signals(),
            (std::vector<Signal>{{kOVPackageDownloadingSignal, "App com.good", "com.good"},
                                 {kOVPackageDownloadingSignal, "App com.bad", "com.bad"},
                                 {kOVPackageInstallationStartedSignal, "App com.good", "com.good"},
                                 {kOVPackageInstallationStartedSignal, "App com.bad", "com.bad"}}));

  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.bad", OVRunnerDouble::InstallOutcome::Failed);
  ASSERT_EQ(runner.processInputFolder().size(), 1u);

  // The next launch is for the runner's answer alone: the failure is reported as type 22.
  ASSERT_TRUE(launch(false));
  sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  const auto& result = sent[2]->commandResult();
  EXPECT_EQ(result->command()->type(), 22);
  EXPECT_EQ(result->command()->commandUuid(), "INST-1");
  EXPECT_EQ(result->status(), 2);
  auto status = result->getExtension(AppStatusResult::result());
  ASSERT_EQ(status->appStatusItems().size(), 1u);
  EXPECT_EQ(status->appStatusItems()[0]->identifier()->bundleId(), "com.bad");
  EXPECT_EQ(status->appStatusItems()[0]->identifier()->appType(), 2);
  EXPECT_EQ(status->appStatusItems()[0]->status(), 9);

  EXPECT_EQ(state("com.good"), "Installed");
  EXPECT_EQ(state("com.bad"), "Error");
  auto all = signals_->signals();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], (Signal{kOVPackageInstallationFinishedSignal, "App com.good", "com.good"}));
  EXPECT_EQ(all[5], (Signal{kOVPackageInstallationFailedSignal, "App com.bad", "com.bad"}));
  // The answer is gone once the server has accepted its result.
  EXPECT_TRUE(namesIn(output()).empty());
  EXPECT_TRUE(namesIn(staging()).empty());
}

TEST_F(OVCommandsTest, AnInstallThatSucceedsIsReportedToNobodyButTheRegistry) {
  server_->enqueueCheckin(*CheckinAnswers::install("INST-2", "h1", {zipPackage("com.ok")}));
  ASSERT_TRUE(launch());
  OVRunnerDouble(settings()).processInputFolder();

  ASSERT_TRUE(launch(false));
  // Nothing to report: the launch for the answer holds no exchange.
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(state("com.ok"), "Installed");
  EXPECT_TRUE(namesIn(staging()).empty());
  EXPECT_FALSE(manager_->commandHandler().hasWaitingResults());
}

TEST_F(OVCommandsTest, AResultTheServerDidNotAcceptIsKeptAndSentAtTheNextLaunch) {
  const auto package = zipPackage("com.fails");
  server_->enqueueCheckin(*CheckinAnswers::install("INST-3", "h1", {package}));
  ASSERT_TRUE(launch());
  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.fails", OVRunnerDouble::InstallOutcome::Failed);
  runner.processInputFolder();

  server_->enqueueCheckin(ManagementServer::Answer::httpStatus(500));
  OVError error;
  EXPECT_FALSE(launch(false, &error));
  EXPECT_EQ(namesIn(staging()), std::vector<std::string>{"command_INST-3.plist"});

  ASSERT_TRUE(launch(false));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2]->commandResult()->command()->type(), 22);
  EXPECT_EQ(sent[3]->commandResult()->command()->type(), 22);
  EXPECT_EQ(sent[3]->commandResult()->command()->commandUuid(), "INST-3");
  EXPECT_TRUE(namesIn(staging()).empty());
}

TEST_F(OVCommandsTest, TwoInstallAnswersWithFailuresGoOutInTwoRequests) {
  server_->enqueueCheckin(*CheckinAnswers::install("INST-A", "h1", {zipPackage("com.a")}));
  ASSERT_TRUE(launch());
  server_->enqueueCheckin(*CheckinAnswers::install("INST-B", "h2", {zipPackage("com.b")}));
  ASSERT_TRUE(launch());
  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.a", OVRunnerDouble::InstallOutcome::Failed);
  runner.setInstallOutcome("com.b", OVRunnerDouble::InstallOutcome::Failed);
  ASSERT_EQ(runner.processInputFolder().size(), 2u);

  ASSERT_TRUE(launch(false));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4]->commandResult()->command()->commandUuid(), "INST-A");
  EXPECT_EQ(sent[5]->commandResult()->command()->commandUuid(), "INST-B");
}

TEST_F(OVCommandsTest,
       AnInventoryIsHandedOverAndAnsweredWithTheRunnersAppsAndTheInstalledPackages) {
  // One package installed earlier.
  server_->enqueueCheckin(*CheckinAnswers::install("INST-4", "h1", {zipPackage("com.pkg")}));
  ASSERT_TRUE(launch());
  OVRunnerDouble runner(settings());
  runner.processInputFolder();
  ASSERT_TRUE(launch(false));

  server_->enqueueCheckin(*CheckinAnswers::command(3, "INV-1", "h2"));
  ASSERT_TRUE(launch());
  ASSERT_TRUE(fs::exists(input() / "command_INV-1.plist"));
  runner.setInventory(
      {{"com.a", "1.0", "App A"}, {"", "2.0", "no identifier"}, {"com.b", "2.0", "App B"}});
  runner.processInputFolder();

  const size_t before = requests().size();
  ASSERT_TRUE(launch(false));
  auto sent = requests();
  ASSERT_EQ(sent.size(), before + 1);
  const auto& result = sent.back()->commandResult();
  EXPECT_EQ(result->command()->type(), 3);
  EXPECT_EQ(result->command()->commandUuid(), "INV-1");
  EXPECT_EQ(result->status(), 1);
  auto apps = result->getExtension(ApplicationInventoryResult::result())->installedApps();
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0]->identifier()->bundleId(), "com.a");
  EXPECT_EQ(apps[0]->identifier()->appType(), 0);
  EXPECT_EQ(apps[0]->installedAppType(), 0);
  EXPECT_EQ(apps[1]->identifier()->bundleId(), "com.b");
  EXPECT_EQ(apps[2]->identifier()->bundleId(), "com.pkg");
  EXPECT_EQ(apps[2]->identifier()->appType(), 2);
  EXPECT_EQ(apps[2]->identifier()->versionId(), "1.0");
  EXPECT_EQ(apps[2]->name(), "App com.pkg");
  EXPECT_EQ(apps[2]->installedAppType(), 3);

  // An empty inventory is a failure without payload.
  server_->enqueueCheckin(*CheckinAnswers::command(3, "INV-2", "h3"));
  ASSERT_TRUE(launch());
  runner.setInventory({});
  runner.processInputFolder();
  ASSERT_TRUE(launch(false));
  const auto& empty = requests().back()->commandResult();
  EXPECT_EQ(empty->command()->commandUuid(), "INV-2");
  EXPECT_EQ(empty->status(), 2);
  EXPECT_FALSE(empty->hasExtension(ApplicationInventoryResult::result()));
}

TEST_F(OVCommandsTest, UnregisterIsAcknowledgedThenTheDeviceIsRetired) {
  server_->enqueueCheckin(*CheckinAnswers::command(9, "UNREG-1", "h1"));
  ASSERT_TRUE(launch());
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& ack = sent[1]->commandResult();
  EXPECT_EQ(ack->command()->type(), 9);
  EXPECT_EQ(ack->command()->commandUuid(), "UNREG-1");
  EXPECT_EQ(ack->status(), 1);
  EXPECT_FALSE(fs::exists(OVRegistrationModel::registrationFile(settings())));
  EXPECT_TRUE(console_.contains("The Unregister command ack was handled by server successfully"));
  EXPECT_TRUE(console_.contains("Retire the device!!!"));
}

TEST_F(OVCommandsTest, AnUnknownCommandGetsAFailureResultAndError605) {
  server_->enqueueCheckin(*CheckinAnswers::command(5, "CMD-5", "h1"));
  OVError error;
  ASSERT_TRUE(launch(true, &error));
  EXPECT_EQ(error.code, 605);
  EXPECT_EQ(error.description, "Unknown command with type (5)");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]->commandResult()->command()->type(), 5);
  EXPECT_EQ(sent[1]->commandResult()->status(), 2);
}

TEST_F(OVCommandsTest, PackagesThatFailTheirDownloadOrCheckEndInErrorAndStayOutOfTheCommand) {
  const std::string zip = ovTestZipArchive({{"payload", "content"}});
  auto wrongHash = package("com.wronghash", zip);
  wrongHash.signature = ovTestSHA256Hex("something else");
  auto oddHash = package("com.badhex", zip);
  oddHash.signature = "zz" + oddHash.signature.substr(2);
  const std::string notZip = "PK\x05\x06 an empty archive is no package";
  const auto notAPackage = package("com.notzip", notZip);
  const auto tooShort = package("com.short", "PK\x03");
  CheckinAnswers::InstallApp missing{"com.missing", "1.0", "Missing",
                                     server_->packageURL("nowhere.zip"), ovTestSHA256Hex(zip)};
  server_->packageServer().enqueue(
      std::string(ManagementServer::kPackagePath) + "plain.zip",
      LocalServer::Response::redirect(
          "http://127.0.0.1:" + std::to_string(server_->packageServer().port()) +
          "/packages/ok.zip"));
  CheckinAnswers::InstallApp toPlainHTTP{"com.plain", "1.0", "Plain",
                                         server_->packageURL("plain.zip"), ovTestSHA256Hex(zip)};
  const auto good = zipPackage("com.good");
  server_->enqueueCheckin(*CheckinAnswers::install(
      "INST-5", "h1", {wrongHash, oddHash, notAPackage, tooShort, missing, toPlainHTTP, good}));
  ASSERT_TRUE(launch());

  for (const char* failed :
       {"com.wronghash", "com.badhex", "com.notzip", "com.short", "com.missing", "com.plain"}) {
    EXPECT_EQ(state(failed), "Error") << failed;
  }
  EXPECT_EQ(state("com.good"), "InProgress");
  auto items = OVWrappedCommand::wrappedCommandWithPlistFile(input() / "command_INST-5.plist")
                   ->getAllInstallItems(settings());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].ovpFileBundleId, "com.good");
  // The refused downloads are gone at once: the cache holds the accepted package beside the
  // ledger's files (the registry file comes with the journal's first fold).
  EXPECT_EQ(namesIn(getPackageCacheDirectoryURL(settings())),
            (std::vector<std::string>{fs::path((*items)[0].ovpFilePath).filename().string(),
                                      "PackageLedger.journal", "PackageLedger.keys",
                                      "PackageLedger.snapshot", "PackageLedger.texts"}));
  size_t started = 0;
  for (const Signal& signal : signals_->signals()) {
    if (signal.member == kOVPackageInstallationStartedSignal) {
      ++started;
      EXPECT_EQ(signal.bundleID, "com.good");
    }
  }
  EXPECT_EQ(started, 1u);
}

TEST_F(OVCommandsTest, NothingStaysInProgressWhenNoCommandCanBeWrittenOrTheRunnerNeverAnswers) {
  // Every package fails: no command file, and nothing left "InProgress".
  auto wrong = zipPackage("com.wrong");
  wrong.signature = ovTestSHA256Hex("other");
  server_->enqueueCheckin(*CheckinAnswers::install("INST-6", "h1", {wrong}));
  ASSERT_TRUE(launch());
  EXPECT_FALSE(fs::exists(input() / "command_INST-6.plist"));
  EXPECT_EQ(state("com.wrong"), "Error");

  // A package waits while its command file waits for the runner, however old both are.
  server_->enqueueCheckin(*CheckinAnswers::install("INST-7", "h2", {zipPackage("com.slow")}));
  ASSERT_TRUE(launch());
  ASSERT_EQ(state("com.slow"), "InProgress");
  const fs::path command = input() / "command_INST-7.plist";
  fs::last_write_time(command, fs::file_time_type::clock::now() - std::chrono::hours(3));
  handedOverLongAgo({"com.slow"});
  ASSERT_TRUE(launch());
  EXPECT_EQ(state("com.slow"), "InProgress") << "the runner may still take the command up";
  for (const Signal& signal : signalsFor("com.slow")) {
    EXPECT_NE(signal.member, kOVPackageInstallationFailedSignal);
  }
  EXPECT_TRUE(fs::exists(command)) << "input files are the runner's";

  // Taken by a runner that then never answers, it is given up once the hand-off is older than
  // the limit.
  OVRunnerDouble runner(settings());
  ASSERT_EQ(runner.takeCommands(), std::vector<std::string>{"command_INST-7.plist"});
  ASSERT_TRUE(launch());
  EXPECT_EQ(state("com.slow"), "Error");
  EXPECT_EQ(signals_->signals().back(),
            (Signal{kOVPackageInstallationFailedSignal, "App com.slow", "com.slow"}));

  // Two requests for one URL download it once, for the later, and leave the earlier alone.
  const auto shared = zipPackage("com.later");
  auto earlier = shared;
  earlier.bundleID = "com.earlier";
  server_->enqueueCheckin(*CheckinAnswers::install("INST-8", "h3", {earlier, shared}));
  ASSERT_TRUE(launch());
  EXPECT_EQ(state("com.earlier"), "Invalid");
  EXPECT_EQ(state("com.later"), "InProgress");
}

// Whatever stops a downloaded package on its way to the runner: the command's signature, the
// command file, or the record of its hand-off, without which the next launch would give the
// package up as soon as the runner took the file.
TEST_F(OVCommandsTest, APackageThatCannotBeHandedOverFailsAndLeavesNoDownloadBehind) {
  const fs::path cache = getPackageCacheDirectoryURL(settings());
  const fs::path runnerStaging = getScriptsStagingDirectoryURL(settings(), "root");
  const fs::path journal = OVStoredRecord(kOVPackageLedgerJournalFile, settings()).path();
  const fs::path away = home_.path() / "journal-away";
  auto removeRecord = [journal, away] {
    std::error_code ignored;
    if (fs::is_directory(journal, ignored)) {
      fs::remove_all(journal);
      fs::rename(away, journal);
    }
  };
  // The journal is read when the launch starts; it becomes unwritable while the package
  // downloads.
  const std::string held = ovTestZipArchive({{"payload", "held up"}});
  server_->packageServer().route(std::string(ManagementServer::kPackagePath) + "held.zip",
                                 [journal, away, held](const LocalServer::Request&) {
                                   fs::rename(journal, away);
                                   (void)ovu_createDirectory(journal / "held");
                                   return LocalServer::Response{200, "application/zip", held, {}};
                                 });
  struct Obstacle {
    CheckinAnswers::InstallApp package;
    std::function<void()> set;
    std::function<void()> clear;
  };
  const std::vector<Obstacle> obstacles = {
      {zipPackage("com.unsigned"),
       [&] { fs::rename(settings().commandSigningKeyFile, home_.path() / "away"); },
       [&] { fs::rename(home_.path() / "away", settings().commandSigningKeyFile); }},
      {zipPackage("com.unwritten"),
       [&] {
         fs::remove_all(runnerStaging);
         ovTestWriteFile(runnerStaging, "a file where the staging folder belongs");
       },
       [&] { fs::remove(runnerStaging); }},
      {{"com.unrecorded", "1.0", "App com.unrecorded", server_->packageURL("held.zip"),
        ovTestSHA256Hex(held)},
       [] {},
       removeRecord},
  };
  int number = 0;
  for (const Obstacle& obstacle : obstacles) {
    const std::string& bundleID = obstacle.package.bundleID;
    SCOPED_TRACE(bundleID);
    const std::string uuid = "STOP-" + std::to_string(++number);
    removeRecord();
    obstacle.set();
    server_->enqueueCheckin(*CheckinAnswers::install(uuid, "h" + uuid, {obstacle.package}));
    ASSERT_TRUE(launch());
    obstacle.clear();
    EXPECT_FALSE(fs::exists(input() / ("command_" + uuid + ".plist")));
    // A journal that takes no hand-off takes no failure either: the package, never handed
    // over, is given up by the next conversation.
    EXPECT_EQ(state(bundleID), bundleID == "com.unrecorded" ? "InProgress" : "Error");
    for (const std::string& name : namesIn(cache)) {
      EXPECT_TRUE(name == "PackageInfo.plist" || name == "PackageLedger.journal" ||
                  name == "PackageLedger.snapshot" || name == "PackageLedger.keys" ||
                  name == "PackageLedger.texts")
          << name;
    }
    for (const Signal& signal : signalsFor(bundleID)) {
      EXPECT_NE(signal.member, kOVPackageInstallationStartedSignal);
    }
  }
}

// A package "InProgress" without hand-off times (an older home, moved to the journal) may be
// with the runner: its wait starts at the next conversation rather than it being given up.
TEST_F(OVCommandsTest, APackageWithoutTimesWaitsFromTheNextConversation) {
  server_->enqueueCheckin(*CheckinAnswers::install("REC-1", "h1", {zipPackage("com.kept")}));
  ASSERT_TRUE(launch());
  OVRunnerDouble runner(settings());
  ASSERT_EQ(runner.takeCommands(), std::vector<std::string>{"command_REC-1.plist"});
  manager_.reset();
  OVPackageRegistryArchive::Packages older;
  older["com.kept"] = OVPackageLedger(settings()).record("com.kept");
  ASSERT_TRUE(older["com.kept"]);
  for (const OVStoredFile* file : {&kOVPackageLedgerJournalFile, &kOVPackageLedgerSnapshotFile}) {
    fs::remove(OVStoredRecord(*file, settings()).path());
  }
  ovTestWriteFile(OVPackageLedger::registryURL(settings()),
                  *OVPackageRegistryArchive::archivedData(older));
  ASSERT_FALSE(OVPackageLedger(settings()).handoffTimes("com.kept"));

  ASSERT_TRUE(launch());
  EXPECT_EQ(state("com.kept"), "InProgress") << "the runner may be installing it";
  ASSERT_TRUE(OVPackageLedger(settings()).handoffTimes("com.kept"));
}

// A check-in gives up a stalled package found without reading every record.
TEST_F(OVCommandsTest, ACheckInGivesUpAStalledPackage) {
  {
    OVPackageLedger ledger(settings());
    (void)ledger.takeFromCommand({{"com.slow", "1.0", "App com.slow", "bb"}});
  }
  handedOverLongAgo({"com.slow"});
  ASSERT_TRUE(launch());
  EXPECT_EQ(state("com.slow"), "Error");
  EXPECT_EQ(signalsFor("com.slow").back(),
            (Signal{kOVPackageInstallationFailedSignal, "App com.slow", "com.slow"}));
}

// packages the runner has taken wait anew rather than fail as never handed over.
TEST_F(OVCommandsTest, DamageInTheHandoffJournalGivesUpNoPackageTheRunnerHolds) {
  server_->enqueueCheckin(*CheckinAnswers::install("DMG-1", "h1", {zipPackage("com.first")}));
  ASSERT_TRUE(launch());
  server_->enqueueCheckin(*CheckinAnswers::install("DMG-2", "h2", {zipPackage("com.second")}));
  ASSERT_TRUE(launch());
  OVRunnerDouble runner(settings());
  ASSERT_EQ(runner.takeCommands().size(), 2u);
  const fs::path journal = OVStoredRecord(kOVPackageLedgerJournalFile, settings()).path();
  std::string lines = ovTestReadFile(journal);
  // A byte of the first package's hand-off.
  const size_t handOver = lines.find("hand ");
  ASSERT_NE(handOver, std::string::npos);
  lines[handOver + 10] ^= 0x01;
  ovTestWriteFile(journal, lines);

  ASSERT_TRUE(launch());
  EXPECT_EQ(state("com.first"), "InProgress");
  EXPECT_EQ(state("com.second"), "InProgress");
  for (const char* bundleID : {"com.first", "com.second"}) {
    for (const Signal& signal : signalsFor(bundleID)) {
      EXPECT_NE(signal.member, kOVPackageInstallationFailedSignal) << bundleID;
    }
  }
}

TEST_F(OVCommandsTest, AnUnsafeCommandUuidNamesNoFile) {
  server_->enqueueCheckin(*CheckinAnswers::install("../../escape", "h1", {zipPackage("com.x")}));
  ASSERT_TRUE(launch());
  EXPECT_TRUE(console_.contains("the command UUID cannot name a file"));
  EXPECT_TRUE(namesIn(input()).empty());
  EXPECT_FALSE(fs::exists(input().parent_path().parent_path() / "escape.plist"));
  EXPECT_EQ(state("com.x"), "Invalid");
}

TEST_F(OVCommandsTest, AnAnswerThatFailsItsSignatureIsRejectedWithoutAResult) {
  server_->enqueueCheckin(*CheckinAnswers::install("INST-9", "h1", {zipPackage("com.t")}));
  ASSERT_TRUE(launch());
  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.t", OVRunnerDouble::InstallOutcome::TamperedAnswer);
  runner.processInputFolder();
  // A name that is not an answer's, in a subfolder the walk reaches, is left alone here.
  ovTestWriteFile(output() / "extra" / "prefix_command_X.plist", "not an answer");

  const size_t before = requests().size();
  ASSERT_TRUE(launch(false));
  EXPECT_EQ(requests().size(), before);
  EXPECT_EQ(state("com.t"), "InProgress");
  EXPECT_EQ(namesIn(rejected()), std::vector<std::string>{"command_INST-9.plist"});
  EXPECT_TRUE(fs::exists(output() / "extra" / "prefix_command_X.plist"));
}

// The runner answered, but the ledger could not record what it said (a full disk): the answer is
// not consumed, the launch sends nothing for it, and the next launch records it and reports the
// failure it holds, once.
TEST_F(OVCommandsTest, AnAnswerWhoseOutcomeCannotBeRecordedIsAppliedByTheNextLaunch) {
  server_->enqueueCheckin(
      *CheckinAnswers::install("KEPT-1", "h1", {zipPackage("com.works"), zipPackage("com.fails")}));
  ASSERT_TRUE(launch());
  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.fails", OVRunnerDouble::InstallOutcome::Failed);
  ASSERT_EQ(runner.processInputFolder().size(), 1u);
  manager_.reset();

  {
    OVFileSizeLimit full(1);
    EXPECT_TRUE(launch(false));
  }
  EXPECT_TRUE(console_.contains("cannot be recorded; the answer is kept for the next launch"));
  EXPECT_TRUE(failuresReported("KEPT-1").empty());
  manager_.reset();
  EXPECT_EQ(state("com.works"), "InProgress");

  ASSERT_TRUE(launch(false));
  EXPECT_TRUE(waited_);
  EXPECT_EQ(state("com.works"), "Installed");
  EXPECT_EQ(state("com.fails"), "Error");
  EXPECT_EQ(failuresReported("KEPT-1"), std::vector<std::vector<std::string>>{{"com.fails"}});
  EXPECT_TRUE(namesIn(staging()).empty());
  ASSERT_TRUE(launch(false));
  EXPECT_FALSE(waited_);
}

// The runner answered several commands at once after a long install: only the first answer
// gives this request's result, and the answers behind it, read later in the same conversation,
// still count as answers and not as packages nobody will answer for.
TEST_F(OVCommandsTest, AnswersWaitingBehindTheFirstResultAreAppliedAsTheRunnerGaveThem) {
  server_->enqueueCheckin(*CheckinAnswers::install("INST-A", "h1", {zipPackage("com.fails")}));
  ASSERT_TRUE(launch());
  server_->enqueueCheckin(*CheckinAnswers::install("INST-B", "h2", {zipPackage("com.works")}));
  ASSERT_TRUE(launch());
  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.fails", OVRunnerDouble::InstallOutcome::Failed);
  ASSERT_EQ(runner.processInputFolder().size(), 2u);
  handedOverLongAgo({"com.fails", "com.works"});

  ASSERT_TRUE(launch(false));
  EXPECT_EQ(state("com.works"), "Installed");
  const std::vector<Signal> announced = signalsFor("com.works");
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back(),
            (Signal{kOVPackageInstallationFinishedSignal, "App com.works", "com.works"}));
  for (const Signal& signal : announced) {
    EXPECT_NE(signal.member, kOVPackageInstallationFailedSignal);
  }
  EXPECT_EQ(requests().back()->commandResult()->command()->commandUuid(), "INST-A");

  // An inventory answer read first holds an install answer back the same way.
  server_->enqueueCheckin(*CheckinAnswers::command(3, "INV-1", "h3"));
  ASSERT_TRUE(launch());
  server_->enqueueCheckin(*CheckinAnswers::install("PKG-2", "h4", {zipPackage("com.later")}));
  ASSERT_TRUE(launch());
  ASSERT_EQ(runner.processInputFolder().size(), 2u);
  handedOverLongAgo({"com.later"});
  ASSERT_TRUE(launch(false));
  EXPECT_EQ(requests().back()->commandResult()->command()->commandUuid(), "INV-1");
  EXPECT_EQ(state("com.later"), "Installed");
  EXPECT_EQ(signalsFor("com.later").back(),
            (Signal{kOVPackageInstallationFinishedSignal, "App com.later", "com.later"}));
  for (const Signal& signal : signalsFor("com.later")) {
    EXPECT_NE(signal.member, kOVPackageInstallationFailedSignal);
  }
  EXPECT_TRUE(namesIn(staging()).empty());
}

// The runner has taken the command file and is still installing when Beaconer checks in,
// scheduled or forced: the package waits for it, and asking for it again neither downloads it
// nor hands it over a second time.
TEST_F(OVCommandsTest, APackageTheRunnerIsStillInstallingIsNeitherGivenUpNorFetchedAgain) {
  OVScopedLogLevel level(OVLogLevelDebug);
  const auto slow = zipPackage("com.slow");
  server_->enqueueCheckin(*CheckinAnswers::install("INST-1", "h1", {slow}));
  ASSERT_TRUE(launch());
  OVRunnerDouble runner(settings());
  ASSERT_EQ(runner.takeCommands(), std::vector<std::string>{"command_INST-1.plist"});

  ASSERT_TRUE(launch(false));
  server_->enqueueCheckin(*CheckinAnswers::install("INST-1", "h2", {slow}));
  ASSERT_TRUE(launch());
  server_->enqueueCheckin(*CheckinAnswers::install("INST-2", "h3", {slow}));
  ASSERT_TRUE(launch());
  EXPECT_EQ(state("com.slow"), "InProgress");
  EXPECT_EQ(downloadsOf("com.slow"), 1u);
  EXPECT_TRUE(namesIn(input()).empty());
  EXPECT_TRUE(console_.contains(
      "Skip to download the package with bundleID com.slow, the state is InProgress"));

  ASSERT_EQ(runner.answerTakenCommands().size(), 1u);
  ASSERT_TRUE(launch(false));
  EXPECT_EQ(state("com.slow"), "Installed");
  EXPECT_EQ(
      signalsFor("com.slow"),
      (std::vector<Signal>{{kOVPackageDownloadingSignal, "App com.slow", "com.slow"},
                           {kOVPackageInstallationStartedSignal, "App com.slow", "com.slow"},
                           {kOVPackageInstallationFinishedSignal, "App com.slow", "com.slow"}}));
}

// The server names a package with texts no record can keep. That package alone is refused where
// the request is read and reported failed, as a failed install is; the other packages of the
// command and of later commands are recorded, handed over and kept across launches.
TEST_F(OVCommandsTest, APackageNoRecordCanKeepIsRefusedAloneAndReportedFailed) {
  using namespace std::string_literals;
  struct Case {
    const char* why;
    std::function<void(CheckinAnswers::InstallApp&)> spoil;
    enum { First, Last, Alone } where;
  };
  const Case cases[] = {
      {"a Latin-1 identifier, first", [](auto& app) { app.bundleID = "com.bad\xff"; }, Case::First},
      {"an identifier cut at NUL, last", [](auto& app) { app.bundleID = "com.good.a\0zz"s; },
       Case::Last},
      {"a lone surrogate in the name, alone", [](auto& app) { app.name = "App \xed\xa0\x80"; },
       Case::Alone},
      {"an overlong form in the version, first", [](auto& app) { app.version = "1.\xc0\xae"; },
       Case::First},
      {"a hash past the bound, last",
       [](auto& app) { app.signature = std::string(OVPackageInfo::kMaxTextBytes + 1, 'a'); },
       Case::Last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    manager_.reset();
    fs::remove_all(getPackageCacheDirectoryURL(settings()));
    fs::remove_all(input());
    fs::create_directories(input());
    const size_t earlier = requests().size();
    console_.clear();
    auto bad = zipPackage("com.bad");
    c.spoil(bad);
    std::vector<CheckinAnswers::InstallApp> first;
    std::vector<std::string> good;
    if (c.where != Case::Alone) {
      first = {zipPackage("com.good.a"), zipPackage("com.good.b")};
      good = {"com.good.a", "com.good.b"};
    }
    first.insert(c.where == Case::First ? first.begin() : first.end(), bad);
    server_->enqueueCheckin(*CheckinAnswers::install("INST-1", "h1", first));
    server_->enqueueCheckin(*CheckinAnswers::install("INST-2", "h2", {zipPackage("com.good.c")}));
    good.push_back("com.good.c");
    ASSERT_TRUE(launch());

    EXPECT_TRUE(console_.contains("is not installed: its "));
    EXPECT_FALSE(console_.contains("cannot be saved"));
    // Acknowledged at once, then the refused package reported failed within the conversation.
    const auto sent = requests();
    ASSERT_EQ(sent.size(), earlier + 4);
    const auto& failed = sent[earlier + 3]->commandResult();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->command()->type(), 22);
    EXPECT_EQ(failed->command()->commandUuid(), "INST-1");
    EXPECT_EQ(failed->status(), 2);
    const auto status = failed->getExtension(AppStatusResult::result());
    ASSERT_EQ(status->appStatusItems().size(), 1u);
    EXPECT_EQ(status->appStatusItems()[0]->identifier()->bundleId(), bad.bundleID);
    EXPECT_EQ(status->appStatusItems()[0]->status(), 9);

    std::vector<std::string> handedOver;
    for (const std::string uuid : {"INST-1", "INST-2"}) {
      const fs::path file = input() / ("command_" + uuid + ".plist");
      // Nothing to hand over when the refused package was the only one.
      EXPECT_EQ(fs::exists(file), uuid == "INST-2" || c.where != Case::Alone) << uuid;
      if (!fs::exists(file)) continue;
      OVWrappedCommandPtr command = OVWrappedCommand::wrappedCommandWithPlistFile(file);
      ASSERT_TRUE(command);
      const auto items = command->getAllInstallItems(settings());
      ASSERT_TRUE(items);
      for (const auto& item : *items) handedOver.push_back(item.ovpFileBundleId);
    }
    EXPECT_EQ(handedOver, good);
    // What the next launch reads back.
    {
      OVPackageLedger registry(settings());
      EXPECT_EQ(registry.records().size(), good.size());
      for (const std::string& bundleID : good) {
        EXPECT_EQ(registry.storedState(bundleID), "InProgress") << bundleID;
        const auto times = registry.handoffTimes(bundleID);
        EXPECT_TRUE(times && times->handedOver) << bundleID;
      }
    }
    EXPECT_FALSE(OVPackageLedger(settings()).handoffTimes(bad.bundleID));
  }
}

// A package the full registry refuses is reported failed until an answer of status 1 takes the
// report. However the conversation that acknowledged the command ends before that, the next
// launch, due for nothing else, reports it, and the launch after has nothing to send.
TEST_F(OVCommandsTest, ARefusalIsReportedByLaterLaunchesUntilTheServerTakesIt) {
  using Answer = ManagementServer::Answer;
  struct Case {
    const char* how;
    // The server's answers to the acknowledgement and then to the report, when it comes.
    std::vector<Answer> answers;
    size_t reportsBefore;
  };
  const Answer failure = Answer::message(*CheckinAnswers::status(2, "h", {"try later"}));
  const Answer acknowledged = Answer::message(*CheckinAnswers::idle("h"));
  const Case cases[] = {
      {"the report gets an error answer", {acknowledged, failure}, 1},
      {"the report's exchange fails", {acknowledged, Answer::httpStatus(500)}, 1},
      {"the acknowledgement gets an error answer", {failure}, 0},
      {"the acknowledgement's exchange fails", {Answer::httpStatus(500)}, 0},
  };
  fillRegistry();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    console_.clear();
    const std::string uuid = "FULL-" + std::to_string(++number);
    const std::string refused = "com.too.large." + std::to_string(number);
    server_->enqueueCheckin(*CheckinAnswers::install(uuid, "h", {tooLarge(refused)}));
    for (const Answer& answer : c.answers) server_->enqueueCheckin(answer);
    using Reports = std::vector<std::vector<std::string>>;
    EXPECT_FALSE(launch());
    ASSERT_TRUE(console_.contains("The package registry is full"));
    EXPECT_EQ(failuresReported(uuid), Reports(c.reportsBefore, {refused}));

    ASSERT_TRUE(launch(false));
    EXPECT_TRUE(waited_);
    EXPECT_EQ(failuresReported(uuid), Reports(c.reportsBefore + 1, {refused}));

    ASSERT_TRUE(launch(false));
    EXPECT_FALSE(waited_) << "nothing waits once the server took the report";
    EXPECT_EQ(failuresReported(uuid), Reports(c.reportsBefore + 1, {refused}));
    EXPECT_EQ(OVPackageLedger(settings()).storedState(refused), "Invalid");
  }
}

// Every way the packages of an install end before the runner: each is reported failed, as a
// package the runner fails is, with the failed notification, however the conversation that took
// the command ends: within it when the server takes the report, else by the next launch.
TEST_F(OVCommandsTest, EveryPackageThatEndsBeforeTheRunnerIsReportedFailed) {
  using Answer = ManagementServer::Answer;
  const fs::path runnerStaging = getScriptsStagingDirectoryURL(settings(), "root");
  const fs::path journal = OVStoredRecord(kOVPackageLedgerJournalFile, settings()).path();
  const fs::path journalAway = home_.path() / "journal-away";
  const fs::path keyAway = home_.path() / "key-away";
  // A package whose download makes the ledger's journal unwritable, as a disk that fills while
  // it arrives does.
  auto holdingUpTheJournal = [&](const std::string& bundleID) {
    const std::string bytes = ovTestZipArchive({{"payload", "held up " + bundleID}});
    server_->packageServer().route(
        std::string(ManagementServer::kPackagePath) + bundleID,
        [journal, journalAway, bytes](const LocalServer::Request&) {
          std::error_code ignored;
          if (!fs::is_directory(journal, ignored)) {
            fs::rename(journal, journalAway);
            (void)ovu_createDirectory(journal / "held");
          }
          return LocalServer::Response{200, "application/zip", bytes, {}};
        });
    return CheckinAnswers::InstallApp{bundleID, "1.0", "App " + bundleID,
                                      server_->packageURL(bundleID), ovTestSHA256Hex(bytes)};
  };
  struct Fault {
    const char* what;
    std::function<CheckinAnswers::InstallApp(const std::string& bundleID)> package;
    std::function<void()> set;
    std::function<void()> clear;
    // Whether anything is downloaded: not while no install is possible at all.
    bool downloads = true;
    // Whether the ledger can record the failure.
    bool recorded = true;
  };
  auto nothing = [] {};
  const Fault faults[] = {
      {"a download the server refuses",
       [&](const std::string& bundleID) {
         return CheckinAnswers::InstallApp{bundleID, "1.0", "App " + bundleID,
                                           server_->packageURL("nowhere-" + bundleID),
                                           ovTestSHA256Hex("x")};
       },
       nothing, nothing},
      {"a file that is not a package",
       [&](const std::string& bundleID) { return package(bundleID, "plain text, no archive"); },
       nothing, nothing},
      {"a digest that does not match",
       [&](const std::string& bundleID) {
         CheckinAnswers::InstallApp app = zipPackage(bundleID);
         app.signature = ovTestSHA256Hex("another package");
         return app;
       },
       nothing, nothing},
      {"no command signing key", [&](const std::string& id) { return zipPackage(id); },
       [&] { fs::rename(settings().commandSigningKeyFile, keyAway); },
       [&] { fs::rename(keyAway, settings().commandSigningKeyFile); }, false},
      {"a command signing key others may write",
       [&](const std::string& id) { return zipPackage(id); },
       [&] {
         fs::permissions(settings().commandSigningKeyFile, fs::perms::others_write,
                         fs::perm_options::add);
       },
       [&] {
         fs::permissions(settings().commandSigningKeyFile, fs::perms::others_write,
                         fs::perm_options::remove);
       },
       false},
      {"no runner's job", [&](const std::string& id) { return zipPackage(id); },
       [&] { fs::remove(ovu_runnerJobFile(settings())); },
       [&] { ovTestInstallRunnerJob(settings()); }, false},
      {"a command file that cannot be written",
       [&](const std::string& id) { return zipPackage(id); },
       [&] {
         fs::remove_all(runnerStaging);
         ovTestWriteFile(runnerStaging, "a file where the staging folder belongs");
       },
       [&] { fs::remove(runnerStaging); }},
      {"a hand-off that cannot be recorded", holdingUpTheJournal, nothing,
       [&] {
         std::error_code ignored;
         if (fs::is_directory(journal, ignored)) {
           fs::remove_all(journal);
           fs::rename(journalAway, journal);
         }
       },
       true, false},
  };
  struct Delivery {
    const char* how;
    // The server's answers after the install command: to the acknowledgement, then to the report.
    std::vector<Answer> answers;
  };
  const Answer acknowledged = Answer::message(*CheckinAnswers::idle("h"));
  const Answer failure = Answer::message(*CheckinAnswers::status(2, "h", {"try later"}));
  const Delivery deliveries[] = {
      {"the server takes the report in the same conversation", {}},
      {"the report gets an error answer", {acknowledged, failure}},
      {"the report's exchange fails", {acknowledged, Answer::httpStatus(500)}},
      {"the acknowledgement gets an error answer: the launch ends first", {failure}},
  };
  int number = 0;
  for (const Fault& fault : faults) {
    for (const Delivery& delivery : deliveries) {
      SCOPED_TRACE(std::string(fault.what) + ", " + delivery.how);
      const std::string uuid = "LOST-" + std::to_string(++number);
      const std::vector<std::string> bundleIDs = {"com.first." + std::to_string(number),
                                                  "com.second." + std::to_string(number)};
      fs::remove_all(input());
      fs::create_directories(input());
      std::vector<CheckinAnswers::InstallApp> apps;
      for (const std::string& bundleID : bundleIDs) apps.push_back(fault.package(bundleID));
      fault.set();
      server_->enqueueCheckin(*CheckinAnswers::install(uuid, "h" + uuid, apps));
      for (const Answer& answer : delivery.answers) server_->enqueueCheckin(answer);
      EXPECT_EQ(launch(), delivery.answers.empty());
      fault.clear();
      auto reported = [&] {
        std::set<std::string> all;
        for (const auto& report : failuresReported(uuid)) all.insert(report.begin(), report.end());
        return all;
      };
      if (delivery.answers.empty()) {
        EXPECT_EQ(reported(), std::set<std::string>(bundleIDs.begin(), bundleIDs.end()))
            << "in the conversation that took the command";
      }
      // The next launch, held only for what waits to be reported.
      EXPECT_TRUE(launch(false));
      EXPECT_EQ(reported(), std::set<std::string>(bundleIDs.begin(), bundleIDs.end()));
      EXPECT_TRUE(launch(false));
      EXPECT_FALSE(waited_) << "nothing waits once the server took the report";

      EXPECT_FALSE(fs::exists(input() / ("command_" + uuid + ".plist")));
      for (const std::string& bundleID : bundleIDs) {
        if (fault.recorded) {
          EXPECT_EQ(state(bundleID), "Error") << bundleID;
        }
        if (!fault.downloads) {
          EXPECT_EQ(downloadsOf(bundleID), 0u) << bundleID;
        }
        bool failedSignal = false;
        for (const Signal& signal : signalsFor(bundleID)) {
          EXPECT_NE(signal.member, kOVPackageInstallationStartedSignal) << bundleID;
          failedSignal = failedSignal || signal.member == kOVPackageInstallationFailedSignal;
        }
        EXPECT_TRUE(failedSignal) << bundleID;
      }
    }
  }
}

// Types the client sends, or that the conversation answers itself, are never carried out when
// a response carries them; nor is a runner answer of a type Beaconer never hands the runner.
TEST_F(OVCommandsTest, CommandsOfTheClientsOwnTypesAreUnknownAndCertificateAnswersRejected) {
  auto context = [&] {
    OVCommandContext made;
    made.settings = settings();
    return made;
  };
  OVCommandHandler handler("device-7", context());
  for (const int32_t type : {5, 9, 17, 22}) {
    OVError error;
    EXPECT_FALSE(handler.handleCommandFromResponse(
        *CheckinAnswers::command(type, "CMD-" + std::to_string(type), "h1"), &error))
        << type;
    EXPECT_EQ(error.description, "Unknown command with type (" + std::to_string(type) + ")");
  }

  fs::create_directories(output());
  const std::vector<uint8_t> data{'c', 'e', 'r', 't'};
  OVWrappedCommandPtr answer =
      OVWrappedCommand::wrappedResult(OVWrappedCommandTypeCertificate, data, true, settings());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->saveWithPath(output() / "command_CERT-1.plist"));
  OVCommandHandler reader("device-7", context());
  EXPECT_FALSE(reader.prepareCommandResult());
  EXPECT_EQ(namesIn(rejected()), std::vector<std::string>{"command_CERT-1.plist"});
  EXPECT_TRUE(namesIn(output()).empty());
}

}  // namespace
