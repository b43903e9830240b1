// Beaconer killed (SIGKILL) at chosen points of a conversation: the server holds its answer, or
// a package download, until the test has killed the program. Nothing the runner answered is
// lost, no file is left half-written, and the next launch reports what the killed one could not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVPackageRefusals.h"
#include "Beaconer/launch/OVForceCheckin.h"
#include "Beaconer/packages/OVPackageLedger.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/runner/OVWrappedCommand.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVKilledAtWrite.h"
#include "testsupport/OVServerGate.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;
using ::testing::IsEmpty;

namespace {

constexpr int32_t kAppStatusResult = 22;
constexpr const char* kScriptConfig = "0d9c8b7a-6f5e-4d3c-8b2a-1f0e9d8c7b6a";
constexpr const char* kRootScript = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kUserScript = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override { home.installBeaconerJob(); }
  // The server's handlers must return before the server can stop.
  void TearDown() override { gate.release(); }

  void launch() {
    ChildProgram::Result result = home.launchBeaconer();
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitStatus, 0) << ovTestReadFile(home.logFile());
  }

  // Starts Beaconer, waits until the gate holds the server, and kills the program there.
  void launchAndKillAtTheGate() {
    std::unique_ptr<ChildProgram> beaconer = home.startBeaconer();
    ASSERT_TRUE(gate.waitForArrival(std::chrono::seconds(60))) << ovTestReadFile(home.logFile());
    ASSERT_EQ(::kill(beaconer->pid(), SIGKILL), 0);
    ChildProgram::Result killed = beaconer->wait(std::chrono::seconds(30));
    ASSERT_EQ(killed.exitStatus, 128 + SIGKILL);
    gate.release();
  }

  // Kills Beaconer while the server holds the first request that reports packages' states.
  void launchAndKillAtTheFirstAppStatusReport() {
    home.server().setCheckinObserver([this](const ManagementServer::CheckinExchange& exchange) {
      if (exchange.request && exchange.request->hasCommandResult() &&
          exchange.request->commandResult()->command()->type() == kAppStatusResult) {
        gate.arrive();
      }
    });
    launchAndKillAtTheGate();
    home.server().setCheckinObserver(nullptr);
  }

  void forceNextLaunch() {
    ASSERT_TRUE(
        ovu_writePropertyList(ovu_forceCheckinFileURL(home.settings()),
                              OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}})));
  }

  // Property lists that do not read: a file replaced in place and cut short by the kill.
  // Beaconer's console and log are appended, not replaced.
  std::vector<std::string> halfWrittenFiles() const {
    return filesBelowHome([](const fs::path& file) {
      return file.extension() == ".plist" &&
             !ovu_propertyListFromData(ovTestReadFile(file)).has_value();
    });
  }

  // Files a killed writer leaves beside the real ones: staged copies (".<name>.XXXXXX") and
  // partial downloads (".OVDownload_XXXXXX.tmp").
  std::vector<std::string> stagedFiles() const {
    return filesBelowHome([](const fs::path& file) {
      const std::string name = file.filename().string();
      // The policy's spare stays between saves on purpose.
      return name.starts_with(".") && name.find('.', 1) != std::string::npos &&
             name != kOVCheckinPolicySpareFile.name;
    });
  }

  template <class Predicate>
  std::vector<std::string> filesBelowHome(Predicate matches) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (entry.is_regular_file() && matches(entry.path())) {
        found.push_back(fs::relative(entry.path(), home.path()).string());
      }
    }
    return found;
  }

  std::vector<ManagementServer::CheckinExchange> exchanges() const {
    return home.server().checkinExchanges();
  }

  BeaconerHome home{OV_BEACONER_PROGRAM};
  OVServerGate gate;
};

// The runner answered an install with a failure; Beaconer is killed while the server holds the
// answer to the request that carries it. The runner's answer stays staged, and the next launch
// sends the result again; only then is the answer gone.
TEST_F(CrashConsistency, ARunnerResultOnItsWayOutlivesTheKill) {
  const std::string zip = ovTestZipArchive({{"payload", "editor"}});
  home.server().enqueueCheckin(*CheckinAnswers::install(
      "INSTALL-1", "h1",
      {{"com.example.editor", "2.1", "Editor", home.server().publishPackage("editor.zip", zip),
        ovTestSHA256Hex(zip)}}));
  launch();
  ChildProgram::Result runner = home.runRunnerDouble({"--fail", "com.example.editor"});
  ASSERT_EQ(runner.exitStatus, 0) << ovTestReadFile(home.runnerConsoleFile());

  home.server().setCheckinObserver([this](const ManagementServer::CheckinExchange& exchange) {
    if (exchange.request && exchange.request->hasCommandResult()) gate.arrive();
  });
  launchAndKillAtTheGate();
  home.server().setCheckinObserver(nullptr);

  const size_t sentBefore = exchanges().size();
  EXPECT_THAT(halfWrittenFiles(), IsEmpty());
  EXPECT_THAT(stagedFiles(), IsEmpty());
  launch();

  const std::vector<ManagementServer::CheckinExchange> sent = exchanges();
  ASSERT_GT(sent.size(), sentBefore);
  const auto& again = sent[sentBefore].request;
  ASSERT_TRUE(again && again->hasCommandResult()) << ovTestReadFile(home.logFile());
  EXPECT_EQ(again->commandResult()->command()->type(), kAppStatusResult);
  EXPECT_EQ(again->commandResult()->command()->commandUuid(), "INSTALL-1");
  // Delivered now: nothing waits any more, staged or in the output folder.
  EXPECT_TRUE(fs::is_empty(getScriptsOutputDirectoryURL(home.settings(), "root", std::nullopt)));
  EXPECT_THAT(halfWrittenFiles(), IsEmpty());
  EXPECT_THAT(stagedFiles(), IsEmpty());

  forceNextLaunch();
  launch();
  ASSERT_GT(exchanges().size(), sent.size());
  EXPECT_FALSE(exchanges()[sent.size()].request->hasCommandResult());
}

// A package of an acknowledged install is refused (its identifier is no property-list text), and
// Beaconer is killed while the server holds the answer to the request that reports it. The next
// launch reports it again; the launch after has nothing to report.
TEST_F(CrashConsistency, ARefusalOnItsWayOutlivesTheKill) {
  const std::string zip = ovTestZipArchive({{"payload", "refused"}});
  home.server().enqueueCheckin(*CheckinAnswers::install(
      "INSTALL-R", "h-refused",
      {{"com.example.refused\xff", "1.0", "Refused",
        home.server().publishPackage("refused.zip", zip), ovTestSHA256Hex(zip)}}));
  auto reports = [this] {
    size_t count = 0;
    for (const auto& exchange : exchanges()) {
      count += exchange.request && exchange.request->hasCommandResult() &&
               exchange.request->commandResult()->command()->type() == kAppStatusResult &&
               exchange.request->commandResult()->command()->commandUuid() == "INSTALL-R";
    }
    return count;
  };
  launchAndKillAtTheFirstAppStatusReport();
  ASSERT_EQ(reports(), 1u);
  EXPECT_THAT(halfWrittenFiles(), IsEmpty());

  launch();
  EXPECT_EQ(reports(), 2u) << ovTestReadFile(home.logFile());
  forceNextLaunch();
  launch();
  EXPECT_EQ(reports(), 2u);
}

// The packages of an acknowledged install end before the runner, and Beaconer is killed while
// the server holds the answer to the request that reports them failed. The next launch reports
// every one of them again; the launch after has nothing to report.
struct EndBeforeTheRunner {
  const char* name;
  // Makes the fault in the home and gives the package the install names for `bundleID`.
  std::function<CheckinAnswers::InstallApp(BeaconerHome& home, const std::string& bundleID)>
      package;
};

void PrintTo(const EndBeforeTheRunner& row, std::ostream* out) { *out << row.name; }

class PackagesEndingBeforeTheRunner : public CrashConsistency,
                                      public ::testing::WithParamInterface<EndBeforeTheRunner> {};

TEST_P(PackagesEndingBeforeTheRunner, AreReportedFailedAcrossAKill) {
  const std::vector<std::string> bundleIDs = {"com.example.first", "com.example.second"};
  std::vector<CheckinAnswers::InstallApp> apps;
  for (const std::string& bundleID : bundleIDs) apps.push_back(GetParam().package(home, bundleID));
  home.server().enqueueCheckin(*CheckinAnswers::install("INSTALL-E", "h-ended", apps));
  auto reports = [this] {
    std::vector<std::vector<std::string>> found;
    for (const auto& exchange : exchanges()) {
      if (!exchange.request || !exchange.request->hasCommandResult()) continue;
      const auto& result = exchange.request->commandResult();
      if (result->command()->type() != kAppStatusResult ||
          result->command()->commandUuid() != "INSTALL-E") {
        continue;
      }
      std::vector<std::string> reported;
      for (const auto& item : result->getExtension(AppStatusResult::result())->appStatusItems()) {
        reported.push_back(item->identifier()->bundleId());
      }
      found.push_back(reported);
    }
    return found;
  };
  launchAndKillAtTheFirstAppStatusReport();
  using Reports = std::vector<std::vector<std::string>>;
  ASSERT_EQ(reports(), Reports{bundleIDs}) << ovTestReadFile(home.logFile());
  EXPECT_THAT(halfWrittenFiles(), IsEmpty());

  launch();
  EXPECT_EQ(reports(), Reports(2, bundleIDs)) << ovTestReadFile(home.logFile());
  forceNextLaunch();
  launch();
  EXPECT_EQ(reports(), Reports(2, bundleIDs));
  for (const std::string& bundleID : bundleIDs) {
    EXPECT_EQ(OVPackageLedger(home.settings()).storedState(bundleID), "Error") << bundleID;
  }
  EXPECT_TRUE(fs::is_empty(getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt)));
}

CheckinAnswers::InstallApp zipPackageOf(BeaconerHome& home, const std::string& bundleID) {
  const std::string zip = ovTestZipArchive({{"payload", bundleID}});
  return {bundleID, "1.0", "App " + bundleID, home.server().publishPackage(bundleID + ".zip", zip),
          ovTestSHA256Hex(zip)};
}

INSTANTIATE_TEST_SUITE_P(
    CrashConsistency, PackagesEndingBeforeTheRunner,
    ::testing::Values(EndBeforeTheRunner{"NoCommandSigningKey",
                                         [](BeaconerHome& home, const std::string& bundleID) {
                                           fs::remove(home.settings().commandSigningKeyFile);
                                           return zipPackageOf(home, bundleID);
                                         }},
                      EndBeforeTheRunner{"NoRunnerJob",
                                         [](BeaconerHome& home, const std::string& bundleID) {
                                           fs::remove(ovu_runnerJobFile(home.settings()));
                                           return zipPackageOf(home, bundleID);
                                         }},
                      EndBeforeTheRunner{"ADownloadTheServerRefuses",
                                         [](BeaconerHome& home, const std::string& bundleID) {
                                           CheckinAnswers::InstallApp app =
                                               zipPackageOf(home, bundleID);
                                           app.url =
                                               home.server().packageURL("nowhere-" + bundleID);
                                           return app;
                                         }},
                      EndBeforeTheRunner{"ADigestThatDoesNotMatch",
                                         [](BeaconerHome& home, const std::string& bundleID) {
                                           CheckinAnswers::InstallApp app =
                                               zipPackageOf(home, bundleID);
                                           app.signature = ovTestSHA256Hex("another package");
                                           return app;
                                         }}),
    [](const ::testing::TestParamInfo<EndBeforeTheRunner>& row) { return row.param.name; });

// Killed while a package downloads: the install was acknowledged, its command never reached
// the runner. The partial download the killed launch could not remove is removed by the next,
// which gives the package up as failed rather than leaving it in progress for ever.
TEST_F(CrashConsistency, AKillDuringADownloadLeavesNoPartialFile) {
  const std::string zip = ovTestZipArchive({{"payload", "editor"}});
  home.server().packageServer().route(
      std::string(ManagementServer::kPackagePath) + "slow.zip",
      [this, zip](const LocalServer::Request&) {
        gate.arrive();
        return LocalServer::Response{200, "application/zip", zip, {}};
      });
  home.server().enqueueCheckin(
      *CheckinAnswers::install("INSTALL-2", "h2",
                               {{"com.example.slow", "1.0", "Slow",
                                 home.server().packageURL("slow.zip"), ovTestSHA256Hex(zip)}}));
  launchAndKillAtTheGate();
  EXPECT_THAT(halfWrittenFiles(), IsEmpty());
  // The download, and the staged copy of a record when the kill landed while the conversation,
  // which goes on beside the download, was replacing one.
  const std::string cache =
      fs::relative(getPackageCacheDirectoryURL(home.settings()), home.path()).string();
  const std::vector<std::string> left = stagedFiles();
  EXPECT_EQ(std::count_if(
                left.begin(), left.end(),
                [&](const std::string& file) { return file.starts_with(cache + "/.OVDownload_"); }),
            1)
      << ::testing::PrintToString(left);
  // As such a kill leaves them, whatever the timing gave this time.
  for (const fs::path& folder :
       {getClientDataDirectoryURL(home.settings()), getPackageCacheDirectoryURL(home.settings())}) {
    ovTestWriteFile(folder / ".PackageInfo.plist.K1lled", "a record cut short");
  }

  forceNextLaunch();
  launch();
  EXPECT_THAT(stagedFiles(), IsEmpty());
  OVPackageLedger registry(home.settings());
  ASSERT_TRUE(registry.record("com.example.slow"));
  EXPECT_EQ(registry.storedState("com.example.slow"), OVPackageInfo::kStateError);
  EXPECT_THAT(halfWrittenFiles(), IsEmpty());
}

// Killed while the first of two packages downloads, once the server was told the install was
// taken: neither package reaches the runner. The next launch gives both up and reports every one
// of them failed under the install's command; no later launch reports them again.
TEST_F(CrashConsistency, AnInstallKilledDuringItsDownloadIsReportedFailedOnce) {
  const std::string slow = ovTestZipArchive({{"payload", "slow"}});
  home.server().packageServer().route(
      std::string(ManagementServer::kPackagePath) + "slow.zip",
      [this, slow](const LocalServer::Request&) {
        gate.arrive();
        return LocalServer::Response{200, "application/zip", slow, {}};
      });
  const std::vector<std::string> bundleIDs = {"com.example.slow", "com.example.next"};
  home.server().enqueueCheckin(*CheckinAnswers::install(
      "INSTALL-3", "h3",
      {{bundleIDs[0], "1.0", "Slow", home.server().packageURL("slow.zip"), ovTestSHA256Hex(slow)},
       zipPackageOf(home, bundleIDs[1])}));
  auto reports = [this] {
    std::vector<std::vector<std::string>> found;
    for (const auto& exchange : exchanges()) {
      if (!exchange.request || !exchange.request->hasCommandResult()) continue;
      const auto& result = exchange.request->commandResult();
      if (result->command()->type() != kAppStatusResult ||
          result->command()->commandUuid() != "INSTALL-3") {
        continue;
      }
      std::vector<std::string> reported;
      for (const auto& item : result->getExtension(AppStatusResult::result())->appStatusItems()) {
        EXPECT_EQ(item->status(), 9);
        reported.push_back(item->identifier()->bundleId());
      }
      found.push_back(reported);
    }
    return found;
  };
  launchAndKillAtTheGate();
  ASSERT_TRUE(reports().empty());

  forceNextLaunch();
  launch();
  using Reports = std::vector<std::vector<std::string>>;
  EXPECT_EQ(reports(), Reports{bundleIDs}) << ovTestReadFile(home.logFile());
  forceNextLaunch();
  launch();
  EXPECT_EQ(reports(), Reports{bundleIDs});
  for (const std::string& bundleID : bundleIDs) {
    EXPECT_EQ(OVPackageLedger(home.settings()).storedState(bundleID), "Error") << bundleID;
  }
  EXPECT_FALSE(fs::exists(OVPackageRefusals::plistURL(home.settings())));
}

// The runners wrote the results of a root and a user script; Beaconer is killed while the server
// holds the answer to their upload. Both results survive, and the next launch uploads them again
// and only then deletes them.
TEST_F(CrashConsistency, ScriptResultsOnTheirWayOutliveTheKill) {
  ManagementServer& server = home.server();
  server.enqueueCheckin(*server.scriptPolicyAnswer(
      home.pki(), "h-scripts", kScriptConfig,
      {{kRootScript, "id -u", true}, {kUserScript, "echo hello", false}}));
  launch();
  ChildProgram::Result runner =
      home.runRunnerDouble({"--script-certificate", (home.path() / "runner-trust.cer").string(),
                            "--script-run", kRootScript, "0", "uid=0"});
  ASSERT_EQ(runner.exitStatus, 0) << ovTestReadFile(home.runnerConsoleFile());

  server.setScriptResultsObserver(
      [this](const ManagementServer::ScriptResultsExchange&) { gate.arrive(); });
  launchAndKillAtTheGate();
  server.setScriptResultsObserver(nullptr);
  EXPECT_THAT(halfWrittenFiles(), IsEmpty());
  EXPECT_THAT(stagedFiles(), IsEmpty());

  launch();
  const std::vector<ManagementServer::ScriptResultsExchange> uploads =
      server.scriptResultsExchanges();
  ASSERT_EQ(uploads.size(), 2u) << ovTestReadFile(home.logFile());
  ASSERT_TRUE(uploads[1].request);
  std::vector<std::string> again;
  for (const auto& result : uploads[1].request->scriptResult()) {
    again.push_back(result->scriptUuid());
  }
  EXPECT_THAT(again, ::testing::UnorderedElementsAre(kRootScript, kUserScript));
  for (const char* owner : {"root", "user"}) {
    EXPECT_TRUE(fs::is_empty(getScriptsOutputDirectoryURL(home.settings(), owner, std::nullopt)))
        << owner;
    EXPECT_TRUE(fs::is_empty(getScriptsOutputDirectoryURL(home.settings(), owner, "tmp"))) << owner;
  }
  EXPECT_THAT(halfWrittenFiles(), IsEmpty());
}

// A package's life, killed between any two of its writes. Each row puts a home in a state,
// starts the launch that carries the event, and kills it (SIGKILL) at every moment between two
// writes in turn, each in a fresh home; the conversation then goes on as usual (the runner
// answers, Beaconer is launched again) and the ledger is read back. Whatever the moment:
// nothing is handed to the runner twice; a package reads as the runner answered it when it was
// handed over, and as given up ("Error") when it was not, unless the kill fell between its
// hand-off's line and its command file, when it waits out the limit; every failure the server
// heard of reads "Error", and the server, once told the command was taken, hears of every package
// of it that reads "Error"; and a package without a record is one that had none before and whose
// command the server was never told was taken.
class PackageLifeKilledBetweenWrites : public ::testing::Test {
 protected:
  static constexpr const char* kInstalled = "com.example.kept";
  static constexpr const char* kRefused = "com.example.refused";
  static constexpr const char* kInstall = "INSTALL-K";

  struct Life {
    explicit Life(const std::function<void(Life&)>& before) {
      home.installBeaconerJob();
      before(*this);
      const OVPackageLedger ledger(home.settings());
      for (const char* bundleID : {kInstalled, kRefused}) {
        if (ledger.state(bundleID) != OVPackageState::Invalid) recordedBefore.insert(bundleID);
      }
    }
    BeaconerHome home{OV_BEACONER_PROGRAM};
    std::map<std::string, int> handedOver;
    // The packages on record before the launch that carries the event.
    std::set<std::string> recordedBefore;
    std::optional<size_t> killedAt;

    // The command files the launch left for the runner, counted per package.
    void noteHandOvers() {
      const fs::path input = getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt);
      for (const auto& entry : fs::directory_iterator(input)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("command_")) continue;
        OVWrappedCommandPtr command = OVWrappedCommand::wrappedCommandWithPlistFile(entry.path());
        if (!command) continue;
        for (const OVWrappedCommandInstallItem& item :
             command->getAllInstallItems(home.settings())
                 .value_or(std::vector<OVWrappedCommandInstallItem>{})) {
          ++handedOver[item.ovpFileBundleId];
        }
      }
    }
    void launch(std::optional<size_t> killAt = std::nullopt) {
      OVKilledAtWrite::Result result =
          OVKilledAtWrite::run({home.beaconer().string()}, home.environment(), home.consoleFile(),
                               killAt, std::chrono::seconds(60));
      ASSERT_FALSE(result.timedOut) << ovTestReadFile(home.logFile());
      if (result.killedAt) {
        killedAt = result.killedAt;
        ASSERT_EQ(result.exitStatus, 128 + SIGKILL);
      } else {
        ASSERT_EQ(result.exitStatus, 0) << ovTestReadFile(home.logFile());
        lastMoments = result.moments;
        lastCalls = result.calls;
      }
      noteHandOvers();
    }
    void forcedLaunch(std::optional<size_t> killAt = std::nullopt) {
      ASSERT_TRUE(
          ovu_writePropertyList(ovu_forceCheckinFileURL(home.settings()),
                                OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}})));
      launch(killAt);
    }
    void runner() {
      ChildProgram::Result runner = home.runRunnerDouble({"--fail", kRefused});
      ASSERT_EQ(runner.exitStatus, 0) << ovTestReadFile(home.runnerConsoleFile());
    }
    // What the server was told: the install taken, and the packages that failed.
    bool serverToldTaken() const {
      for (const auto& exchange : home.server().checkinExchanges()) {
        if (exchange.request && exchange.request->hasCommandResult() &&
            exchange.request->commandResult()->command()->commandUuid() == kInstall &&
            exchange.request->commandResult()->status() == 1) {
          return true;
        }
      }
      return false;
    }
    std::set<std::string> serverToldFailed() const {
      std::set<std::string> failed;
      for (const auto& exchange : home.server().checkinExchanges()) {
        if (!exchange.request || !exchange.request->hasCommandResult()) continue;
        const auto& result = exchange.request->commandResult();
        if (!result->hasExtension(AppStatusResult::result())) continue;
        for (const auto& item : result->getExtension(AppStatusResult::result())->appStatusItems()) {
          failed.insert(item->identifier()->bundleId());
        }
      }
      return failed;
    }
    // The moments between writes of the last launch that ran to its end, and its calls that
    // make them.
    size_t lastMoments = 0;
    std::vector<std::string> lastCalls;
  };

  // The server asks for both packages; the runner installs one and fails the other.
  static void serveInstall(Life& life) {
    ManagementServer& server = life.home.server();
    std::vector<CheckinAnswers::InstallApp> apps;
    for (const char* bundleID : {kInstalled, kRefused}) {
      const std::string zip = ovTestZipArchive({{"payload", bundleID}});
      apps.push_back({bundleID, "1.0", bundleID,
                      server.publishPackage(std::string(bundleID) + ".zip", zip),
                      ovTestSHA256Hex(zip)});
    }
    server.enqueueCheckin(*CheckinAnswers::install(kInstall, "h-install", apps));
  }

  struct Row {
    // Names the row's tests.
    const char* name;
    const char* state;
    const char* event;
    // Brings a fresh home to `state`.
    std::function<void(Life&)> before;
    // The launch that carries `event`, killed at the moment given.
    std::function<void(Life&, std::optional<size_t>)> launch;
    // The rest of the conversation, as usual.
    std::function<void(Life&)> after;
    // What a package handed over reads back as; one never handed over reads "Error".
    std::map<std::string, OVPackageState> answered;
    // The launch writes the registry whole (a fold) as well as the journal and the snapshot.
    bool folds = false;
  };

  static void checkReadBack(const Row& row, Life& life) {
    SCOPED_TRACE(std::string(row.state) + " / " + row.event + " / killed at " +
                 (life.killedAt ? std::to_string(*life.killedAt) : "none"));
    const OVPackageLedger ledger(life.home.settings());
    const std::set<std::string> failed = life.serverToldFailed();
    for (const auto& [bundleID, outcome] : row.answered) {
      SCOPED_TRACE(bundleID);
      EXPECT_LE(life.handedOver[bundleID], 1);
      const OVPackageState state = ledger.state(bundleID);
      if (state == OVPackageState::Invalid) {
        EXPECT_FALSE(life.recordedBefore.count(bundleID)) << "its record was lost";
        EXPECT_FALSE(life.serverToldTaken()) << ovTestReadFile(life.home.logFile());
        continue;
      }
      if (state == OVPackageState::InProgress && !life.handedOver[bundleID]) {
        // Killed after its hand-off was on record and before its command file was written: it
        // may have been with the runner as far as the next launch can tell, so it waits out the
        // limit from that hand-off.
        const std::optional<OVPackageLedger::Times> times = ledger.handoffTimes(bundleID);
        EXPECT_TRUE(times && times->handedOver) << ovTestReadFile(life.home.logFile());
        continue;
      }
      EXPECT_EQ(state, life.handedOver[bundleID] ? outcome : OVPackageState::Error)
          << ovTestReadFile(life.home.logFile());
      if (failed.count(bundleID)) {
        EXPECT_EQ(state, OVPackageState::Error);
      }
      if (state == OVPackageState::Error && life.serverToldTaken()) {
        EXPECT_TRUE(failed.count(bundleID)) << "the server still waits for it";
      }
    }
  }

  static std::string fileOf(const OVStoredFile& file, const Life& life) {
    return fs::weakly_canonical(OVStoredRecord(file, life.home.settings()).path()).string();
  }

  // The moments of the row's launch that `stripe` takes (see `Sweep`), each in a fresh home.
  static void sweep(const Row& row, size_t stripe) {
    Life measured(row.before);
    row.launch(measured, std::nullopt);
    const size_t moments = measured.lastMoments;
    const std::vector<std::string> calls = measured.lastCalls;
    row.after(measured);
    checkReadBack(row, measured);
    ASSERT_GT(moments, 0u);
    // Every transition is a journal line made durable by an fsync, and the launch leaves its
    // snapshot by a rename: the kills fall on each side of both.
    std::vector<std::string> expected = {
        "fsync " + fileOf(kOVPackageLedgerJournalFile, measured),
        "rename " + fileOf(kOVPackageLedgerSnapshotFile, measured)};
    if (row.folds) expected.push_back("rename " + fileOf(kOVPackageRegistryFile, measured));
    for (const std::string& call : expected) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end())
          << call << " is not among " << ::testing::PrintToString(calls);
    }
    std::cout << row.state << " / " << row.event << ": " << moments << " moments; killed at "
              << stripe + 1 << ", " << stripe + 1 + kStripes << ", ..." << std::endl;
    for (size_t moment = stripe + 1; moment <= moments; moment += kStripes) {
      Life life(row.before);
      row.launch(life, moment);
      row.after(life);
      checkReadBack(row, life);
      if (::testing::Test::HasFailure()) return;
    }
  }

 public:
  // The rows: each brings a home to a state and carries a package's life one event further.
  static const std::vector<Row>& rows() {
    static const std::vector<Row> table = [] {
      const std::map<std::string, OVPackageState> answered = {
          {kInstalled, OVPackageState::Installed}, {kRefused, OVPackageState::Error}};
      auto deliver = [](Life& life) {
        life.runner();
        life.forcedLaunch();
      };
      return std::vector<Row>{
          {"Taken", "(none)", "taken from a command, downloaded, handed over", serveInstall,
           [](Life& life, std::optional<size_t> kill) { life.launch(kill); }, deliver, answered},
          {"Answered", "InProgress, handed over", "answered by the runner",
           [](Life& life) {
             serveInstall(life);
             life.launch();
             life.runner();
           },
           [](Life& life, std::optional<size_t> kill) { life.forcedLaunch(kill); }, deliver,
           answered},
          {"Expired", "InProgress, never handed over", "expired",
           [](Life& life) {
             OVPackageLedger ledger(life.home.settings());
             ledger.takeFromCommand({{kInstalled, "1.0", kInstalled, std::string(64, 'a')},
                                     {kRefused, "1.0", kRefused, std::string(64, 'b')}});
           },
           [](Life& life, std::optional<size_t> kill) { life.forcedLaunch(kill); }, deliver,
           answered},
          // Taken one by one, the others bring the journal near its fold (some 500 bytes a take,
          // below 64 KiB); giving them all up (some 150 bytes each) is the addition that passes
          // it, so the launch writes the registry whole, then a new journal.
          {"ExpiredAndFolded", "InProgress, never handed over, beside many others",
           "expired and folded",
           [](Life& life) {
             OVPackageLedger ledger(life.home.settings());
             ledger.takeFromCommand({{kInstalled, "1.0", kInstalled, std::string(64, 'a')},
                                     {kRefused, "1.0", kRefused, std::string(64, 'b')}});
             for (int i = 0; i < 110; ++i) {
               const std::string other = "com.example.other." + std::to_string(i);
               ledger.takeFromCommand({{other, "1.0", other, std::string(64, 'c')}});
             }
             ASSERT_FALSE(fs::exists(OVPackageLedger::registryURL(life.home.settings())))
                 << "folded before the launch";
           },
           [](Life& life, std::optional<size_t> kill) { life.forcedLaunch(kill); }, deliver,
           answered, true},
      };
    }();
    return table;
  }

  // A row's launch has a few dozen moments, and each kill costs a few launches, so one test for
  // all of them would be the longest of the suite by far: each row's moments are dealt to
  // kStripes tests, every kStripes-th moment to each, which CTest runs side by side. Each test
  // measures the row's launch itself and checks that run as the row's other tests do.
  static constexpr size_t kStripes = 3;
  struct Sweep {
    size_t row;
    size_t stripe;
  };
  static std::vector<Sweep> sweeps() {
    std::vector<Sweep> all;
    for (size_t row = 0; row < rows().size(); ++row) {
      for (size_t stripe = 0; stripe < kStripes; ++stripe) all.push_back({row, stripe});
    }
    return all;
  }
};

class PackageLifeKilledAtEveryMoment
    : public PackageLifeKilledBetweenWrites,
      public ::testing::WithParamInterface<PackageLifeKilledBetweenWrites::Sweep> {};

TEST_P(PackageLifeKilledAtEveryMoment, NoKillLosesWhatTheServerWasToldOrHandsOverTwice) {
  sweep(rows()[GetParam().row], GetParam().stripe);
}

INSTANTIATE_TEST_SUITE_P(
    EveryRow, PackageLifeKilledAtEveryMoment,
    ::testing::ValuesIn(PackageLifeKilledBetweenWrites::sweeps()),
    [](const ::testing::TestParamInfo<PackageLifeKilledBetweenWrites::Sweep>& sweep) {
      return std::string(PackageLifeKilledBetweenWrites::rows()[sweep.param.row].name) + "_" +
             std::to_string(sweep.param.stripe + 1) + "of" +
             std::to_string(PackageLifeKilledBetweenWrites::kStripes);
    });

// A registry or journal found damaged or cut short, as a disk may leave it: a damaged registry is
// set aside, and the packages keep their records or wait anew, so the runner's answers still reach
// the registry, and nothing is handed over twice. A damaged registry keeps the records the journal
// holds whole (every package taken since the last fold).
TEST_F(PackageLifeKilledBetweenWrites, DamageFoundAtTheNextLaunchIsSetAsideAndThePackagesWaitAnew) {
  struct Damage {
    const char* state;
    std::function<void(const OVSettings&)> damage;
    // The copy set aside, or none.
    std::function<fs::path(const OVSettings&)> aside;
    std::map<std::string, OVPackageState> readBack;
  };
  auto journal = [](const OVSettings& settings) {
    return OVStoredRecord(kOVPackageLedgerJournalFile, settings).path();
  };
  auto withSuffix = [](fs::path file) { return file += ".damaged"; };
  const std::map<std::string, OVPackageState> answered = {{kInstalled, OVPackageState::Installed},
                                                          {kRefused, OVPackageState::Error}};
  const Damage rows[] = {
      {"InProgress, handed over; the journal's last line cut short",
       [&](const OVSettings& settings) {
         std::string lines = ovTestReadFile(journal(settings));
         ASSERT_GT(lines.size(), 12u);
         ovTestWriteFile(journal(settings), lines.substr(0, lines.size() - 12));
       },
       nullptr, answered},
      {"InProgress, handed over; a journal line damaged",
       [&](const OVSettings& settings) {
         std::string lines = ovTestReadFile(journal(settings));
         ASSERT_GT(lines.size(), 12u);
         lines[lines.size() - 12] ^= 1;
         ovTestWriteFile(journal(settings), lines);
       },
       // The line's copy stands for it: nothing is lost, and the journal is written anew.
       nullptr, answered},
      {"InProgress, handed over; the registry cut short",
       [](const OVSettings& settings) {
         const fs::path registry = OVPackageLedger::registryURL(settings);
         const std::string bytes = ovTestReadFile(registry);
         ovTestWriteFile(registry, bytes.substr(0, bytes.size() / 2));
       },
       [&](const OVSettings& settings) {
         return withSuffix(OVPackageLedger::registryURL(settings));
       },
       // The journal's takes hold the whole records.
       answered},
  };
  for (const Damage& row : rows) {
    SCOPED_TRACE(row.state);
    Life life([](Life& fresh) {
      serveInstall(fresh);
      fresh.launch();
      fresh.runner();
    });
    row.damage(life.home.settings());
    life.forcedLaunch();
    const OVPackageLedger ledger(life.home.settings());
    for (const auto& [bundleID, state] : row.readBack) {
      EXPECT_EQ(ledger.state(bundleID), state) << bundleID << ovTestReadFile(life.home.logFile());
      EXPECT_EQ(life.handedOver[bundleID], 1) << bundleID;
    }
    EXPECT_EQ(life.serverToldFailed(), std::set<std::string>{kRefused});
    if (row.aside) {
      EXPECT_TRUE(fs::exists(row.aside(life.home.settings())));
    }
    if (HasFailure()) return;
  }
}

// A package that ends before the runner, its launch killed between any two of its writes, each
// moment in a fresh home, and two plain launches after it. Whatever the moment, a server told
// that the command was taken hears of the package (at worst twice: killed between the answer
// that took the report and the write that forgets it), and once the launches are over nothing
// waits to be reported. One row is refused where the request is read (its identifier is no
// property-list text), one fails on its way (its digest does not match).
constexpr const char* kEndedInstall = "INSTALL-ENDED";

struct EndedPackage {
  const char* name;
  std::function<CheckinAnswers::InstallApp(BeaconerHome& home)> package;
};

// The rows, as named above.
const std::vector<EndedPackage>& endedPackages() {
  static const std::vector<EndedPackage> rows = {
      {"RefusedWhereTheRequestIsRead",
       [](BeaconerHome& home) {
         const std::string zip = ovTestZipArchive({{"payload", "refused"}});
         return CheckinAnswers::InstallApp{"com.example.refused\xff", "1.0", "Refused",
                                           home.server().publishPackage("refused.zip", zip),
                                           ovTestSHA256Hex(zip)};
       }},
      {"ADigestThatDoesNotMatch",
       [](BeaconerHome& home) {
         CheckinAnswers::InstallApp app = zipPackageOf(home, "com.example.digest");
         app.signature = ovTestSHA256Hex("another package");
         return app;
       }},
  };
  return rows;
}

// As the package's life above, each row's moments are dealt to kEndedStripes tests, every
// kEndedStripes-th moment to each, so that no one test is the suite's longest by far.
constexpr size_t kEndedStripes = 3;

struct EndedSweep {
  size_t row;
  size_t stripe;
};

void PrintTo(const EndedSweep& sweep, std::ostream* out) {
  *out << endedPackages()[sweep.row].name << " " << sweep.stripe + 1 << " of " << kEndedStripes;
}

std::vector<EndedSweep> endedSweeps() {
  std::vector<EndedSweep> all;
  for (size_t row = 0; row < endedPackages().size(); ++row) {
    for (size_t stripe = 0; stripe < kEndedStripes; ++stripe) all.push_back({row, stripe});
  }
  return all;
}

class PackageEndedKilledBetweenWrites : public ::testing::TestWithParam<EndedSweep> {};

TEST_P(PackageEndedKilledBetweenWrites, TheServerHearsOfItWhateverTheMoment) {
  struct Life {
    explicit Life(const EndedPackage& row) {
      home.installBeaconerJob();
      home.server().enqueueCheckin(
          *CheckinAnswers::install(kEndedInstall, "h-install", {row.package(home)}));
    }
    OVKilledAtWrite::Result launch(std::optional<size_t> killAt = std::nullopt) {
      return OVKilledAtWrite::run({home.beaconer().string()}, home.environment(),
                                  home.consoleFile(), killAt, std::chrono::seconds(60));
    }
    // How many results of `type` and `status` the server received for the command.
    size_t resultsOf(int32_t type, int32_t status) const {
      size_t count = 0;
      for (const auto& exchange : home.server().checkinExchanges()) {
        if (!exchange.request || !exchange.request->hasCommandResult()) continue;
        const auto& result = exchange.request->commandResult();
        count += result->command()->commandUuid() == kEndedInstall &&
                 result->command()->type() == type && result->status() == status;
      }
      return count;
    }
    BeaconerHome home{OV_BEACONER_PROGRAM};
  };

  const EndedPackage& row = endedPackages()[GetParam().row];
  Life measured(row);
  const OVKilledAtWrite::Result whole = measured.launch();
  ASSERT_EQ(whole.exitStatus, 0) << ovTestReadFile(measured.home.logFile());
  ASSERT_EQ(measured.resultsOf(kAppStatusResult, 2), 1u) << ovTestReadFile(measured.home.logFile());
  ASSERT_GT(whole.moments, 0u);
  std::cout << row.name << ": " << whole.moments << " moments; killed at " << GetParam().stripe + 1
            << ", " << GetParam().stripe + 1 + kEndedStripes << ", ..." << std::endl;
  for (size_t moment = GetParam().stripe + 1; moment <= whole.moments; moment += kEndedStripes) {
    SCOPED_TRACE("killed at " + std::to_string(moment));
    Life life(row);
    const OVKilledAtWrite::Result killed = life.launch(moment);
    ASSERT_FALSE(killed.timedOut);
    ASSERT_EQ(killed.exitStatus, 128 + SIGKILL);
    for (int later = 0; later < 2; ++later) {
      const OVKilledAtWrite::Result result = life.launch();
      ASSERT_EQ(result.exitStatus, 0) << ovTestReadFile(life.home.logFile());
    }
    const size_t reports = life.resultsOf(kAppStatusResult, 2);
    if (life.resultsOf(kOVCommandTypeInstallApplication, 1) > 0) {
      EXPECT_GE(reports, 1u) << ovTestReadFile(life.home.logFile());
    }
    EXPECT_LE(reports, 2u);
    EXPECT_FALSE(fs::exists(OVPackageRefusals::plistURL(life.home.settings())));
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWay, PackageEndedKilledBetweenWrites,
                         ::testing::ValuesIn(endedSweeps()),
                         [](const ::testing::TestParamInfo<EndedSweep>& sweep) {
                           return std::string(endedPackages()[sweep.param.row].name) + "_" +
                                  std::to_string(sweep.param.stripe + 1) + "of" +
                                  std::to_string(kEndedStripes);
                         });

}  // namespace
