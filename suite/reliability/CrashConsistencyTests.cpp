// Beaconer killed (SIGKILL) at chosen points of a conversation: the server holds its answer, or
// a package download, until the test has killed the program. Nothing the runner answered is
// lost, no file is left half-written, and the next launch reports what the killed one could not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Beaconer/launch/OVForceCheckin.h"
#include "Beaconer/packages/OVPackageInfoList.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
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
      return name.starts_with(".") && name.find('.', 1) != std::string::npos;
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
  OVPackageInfoList registry(home.settings());
  ASSERT_TRUE(registry.packageForBundleIdentifier("com.example.slow"));
  EXPECT_EQ(registry.packageStateForBundleIdentifier("com.example.slow"),
            OVPackageInfo::kStateError);
  EXPECT_THAT(halfWrittenFiles(), IsEmpty());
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

}  // namespace
