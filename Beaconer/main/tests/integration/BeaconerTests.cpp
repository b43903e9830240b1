// Beaconer as the job control runs it: the built program, started in a temporary home with an
// enrolled device, against the local management server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVCheckinPolicy.h"
#include "Beaconer/launch/OVForceCheckin.h"
#include "foundation/platform/OVPackageSignals.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVPrivateBus.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

constexpr int32_t kRetired = 5;

class BeaconerTest : public ::testing::Test {
 protected:
  void SetUp() override { home.installBeaconerJob(); }

  // One launch, which must end with status 0 like every launch.
  void launch() {
    ChildProgram::Result result = home.launchBeaconer();
    ASSERT_FALSE(result.timedOut) << console();
    ASSERT_EQ(result.exitStatus, 0) << console();
  }

  std::string console() const { return ovTestReadFile(home.consoleFile()); }
  std::string log() const { return ovTestReadFile(home.logFile()); }
  size_t exchanges() { return home.server().checkinExchanges().size(); }

  int64_t jobInteger(const char* key) {
    std::optional<OVPlistDictionary> job = home.beaconerJob();
    const OVPlistValue* value = job ? job->find(key) : nullptr;
    return value && value->integer() ? *value->integer() : -1;
  }
  std::string jobText(const char* key) {
    std::optional<OVPlistDictionary> job = home.beaconerJob();
    const OVPlistValue* value = job ? job->find(key) : nullptr;
    return value && value->string() ? *value->string() : std::string();
  }
  bool jobRunsAtLoad() {
    std::optional<OVPlistDictionary> job = home.beaconerJob();
    const OVPlistValue* value = job ? job->find("RunAtLoad") : nullptr;
    return value && value->boolean() && *value->boolean();
  }

  // The server's configurations: a sync interval of 15 minutes and an app-store page.
  void enqueueConfigurations() {
    home.server().enqueueCheckin(
        *MacOSCheckinResponse::builder()
             .setStatus(1)
             .setCheckinHash("configured")
             .setMacOsagentConfiguration(CheckinAnswers::agent("agent-config", 15))
             .addOtherConfigurations(CheckinAnswers::clientServices(
                 "client-services", {{6, "https://store.example/apps"}}))
             .build());
  }

  void writeMarker(bool initiatedByServer) {
    fs::path marker = ovu_forceCheckinFileURL(home.settings());
    ASSERT_TRUE(ovu_writePropertyList(
        marker, OVPlistValue(OVPlistDictionary{{"initiatedByServer", initiatedByServer}})));
  }

  BeaconerHome home{OV_BEACONER_PROGRAM};
};

TEST_F(BeaconerTest, AcknowledgesTheServersConfigurationsAndTakesItsSyncIntervalAsSchedule) {
  enqueueConfigurations();
  launch();

  std::vector<ManagementServer::CheckinExchange> sent = home.server().checkinExchanges();
  ASSERT_EQ(sent.size(), 2u) << log();
  ASSERT_TRUE(sent[1].request);
  const auto& items = sent[1].request->configurationInformation()->configurationStatusItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->uuid(), "agent-config");
  EXPECT_EQ(items[1]->uuid(), "client-services");
  EXPECT_EQ(sent[1].request->checkinHash(), "configured");
  // The program introduces itself with the versions of its Info.plist.
  EXPECT_THAT(sent[0].http.header("User-Agent"),
              HasSubstr("Orvane-Client/" OV_PROJECT_VERSION " ("));

  EXPECT_EQ(jobInteger("StartInterval"), 900);
  EXPECT_FALSE(jobRunsAtLoad());
  EXPECT_EQ(jobText("Label"), "com.orvane.mac.beaconer");
  EXPECT_EQ(jobText("Program"), home.beaconer().string());
  EXPECT_THAT(home.jobControlCalls(),
              Contains(HasSubstr("enable --now -- com.orvane.mac.beaconer")));
  EXPECT_EQ(OVUserDefaults::standardUserDefaults(home.settings()).stringForKey("AppStorePageURL"),
            "https://store.example/apps");

  EXPECT_THAT(log(), HasSubstr("<Debug>: Beaconer starts!!!"));
  EXPECT_THAT(log(), HasSubstr("Beaconer: force - 0, on time - 1, send commands - 0, "
                               "lastScheduledCheckIn = (null), forced by server - 0"));
  EXPECT_THAT(log(), HasSubstr("Change Beaconer launch agent plist syncInterval to 900 secs"));
  EXPECT_THAT(log(), HasSubstr("<Debug>: Beaconer ends!!!"));
  EXPECT_THAT(console(), HasSubstr("Beaconer ends!!!"));
}

TEST_F(BeaconerTest, ALaunchWithinTheIntervalDoesNotCheckInButRecordsTheLaunch) {
  enqueueConfigurations();
  launch();
  ASSERT_EQ(exchanges(), 2u);
  auto policy = OVCheckinPolicy::initFromFile(home.settings(), nullptr);
  const auto scheduled = policy->lastScheduledCheckinAt();
  const auto first = policy->lastCheckinAt();
  const size_t calls = home.jobControlCalls().size();

  launch();
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_THAT(log(), HasSubstr("Beaconer: force - 0, on time - 0, send commands - 0"));
  policy = OVCheckinPolicy::initFromFile(home.settings(), nullptr);
  EXPECT_EQ(policy->lastScheduledCheckinAt(), scheduled);
  EXPECT_GT(policy->lastCheckinAt(), first);
  // The job is already in line: not rewritten, not reloaded.
  EXPECT_EQ(jobInteger("StartInterval"), 900);
  EXPECT_EQ(home.jobControlCalls().size(), calls);
}

TEST_F(BeaconerTest, TheMarkerForcesACheckinAndIsConsumed) {
  enqueueConfigurations();
  launch();
  ASSERT_EQ(exchanges(), 2u);

  writeMarker(true);
  launch();
  EXPECT_EQ(exchanges(), 3u);
  EXPECT_FALSE(fs::exists(ovu_forceCheckinFileURL(home.settings())));
  EXPECT_THAT(log(), HasSubstr("Beaconer: force - 1, on time - 0, send commands - 0"));
  EXPECT_THAT(log(), HasSubstr("forced by server - 1"));

  // A damaged marker forces nothing and is consumed all the same.
  ovTestWriteFile(ovu_forceCheckinFileURL(home.settings()), "{ not a property list");
  launch();
  EXPECT_EQ(exchanges(), 3u);
  EXPECT_FALSE(fs::exists(ovu_forceCheckinFileURL(home.settings())));

  // A failed check-in is logged; the launch still ends normally.
  writeMarker(false);
  home.server().enqueueCheckin(ManagementServer::Answer::httpStatus(500));
  launch();
  EXPECT_EQ(exchanges(), 4u);
  EXPECT_THAT(log(), HasSubstr("<Error>: Check in error: internal server error"));
}

TEST_F(BeaconerTest, WithoutARegistrationRecordALaunchDoesNothing) {
  fs::remove(OVRegistrationModel::registrationFile(home.settings()));
  writeMarker(false);
  launch();
  EXPECT_EQ(exchanges(), 0u);
  EXPECT_THAT(log(), HasSubstr("<Error>: Beaconer failed to start"));
  EXPECT_THAT(log(), Not(HasSubstr("Beaconer ends!!!")));
  EXPECT_EQ(jobInteger("StartInterval"), 1800);
  EXPECT_THAT(home.jobControlCalls(), IsEmpty());
}

TEST_F(BeaconerTest, ARetireDuringTheLaunchLeavesNoJobBehind) {
  enqueueConfigurations();
  launch();
  ASSERT_EQ(jobInteger("StartInterval"), 900);

  writeMarker(false);
  home.server().enqueueCheckin(*CheckinAnswers::status(kRetired, "retired"));
  const size_t callsBefore = home.jobControlCalls().size();
  launch();

  EXPECT_EQ(exchanges(), 3u);
  EXPECT_FALSE(fs::exists(home.beaconerJobFile()));
  EXPECT_FALSE(fs::exists(OVRegistrationModel::registrationFile(home.settings())));
  const std::vector<std::string> calls = home.jobControlCalls();
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    EXPECT_THAT(calls[i], Not(HasSubstr("enable"))) << "the retired job was loaded again";
  }
  EXPECT_THAT(log(), HasSubstr("Beaconer ends!!!"));
}

TEST_F(BeaconerTest, AnInstallGoesToTheRunnerAndItsFailureToTheServerWithSignalsOnTheBus) {
  OVPrivateBus bus;
  OVPackageSignalListener listener(bus.address());
  home.setSessionBusAddress(bus.address());
  const std::string zip = ovTestZipArchive({{"payload", "editor"}});
  const std::string other = ovTestZipArchive({{"payload", "viewer"}});
  home.server().enqueueCheckin(*CheckinAnswers::install(
      "INSTALL-1", "h1",
      {{"com.example.editor", "2.1", "Editor", home.server().publishPackage("editor.zip", zip),
        ovTestSHA256Hex(zip)},
       {"com.example.viewer", "1.0", "Viewer", home.server().publishPackage("viewer.zip", other),
        ovTestSHA256Hex(other)}}));
  launch();
  ASSERT_EQ(exchanges(), 2u);
  ASSERT_TRUE(fs::exists(getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt) /
                         "command_INSTALL-1.plist"))
      << log();

  ChildProgram::Result runner = home.runRunnerDouble({"--fail", "com.example.viewer"});
  ASSERT_EQ(runner.exitStatus, 0) << ovTestReadFile(home.runnerConsoleFile());

  // Started again by the answer in the watched folder: nothing is due but the result.
  launch();
  ASSERT_EQ(exchanges(), 3u) << log();
  auto request = home.server().checkinExchanges()[2].request;
  ASSERT_TRUE(request);
  EXPECT_EQ(request->commandResult()->command()->type(), 22);
  EXPECT_EQ(request->commandResult()->command()->commandUuid(), "INSTALL-1");

  auto signals = listener.waitFor(6, std::chrono::seconds(10));
  std::vector<std::string> members;
  for (const auto& signal : signals) members.push_back(signal.member + " " + signal.bundleID);
  EXPECT_EQ(members, (std::vector<std::string>{
                         std::string(kOVPackageDownloadingSignal) + " com.example.editor",
                         std::string(kOVPackageDownloadingSignal) + " com.example.viewer",
                         std::string(kOVPackageInstallationStartedSignal) + " com.example.editor",
                         std::string(kOVPackageInstallationStartedSignal) + " com.example.viewer",
                         std::string(kOVPackageInstallationFinishedSignal) + " com.example.editor",
                         std::string(kOVPackageInstallationFailedSignal) + " com.example.viewer"}));
}

TEST_F(BeaconerTest, WhatBeaconerCannotUseLeavesTheWatchedFoldersForTheRejectedOnes) {
  const fs::path rootOutput = getScriptsOutputDirectoryURL(home.settings(), "root", std::nullopt);
  const fs::path userOutput = getScriptsOutputDirectoryURL(home.settings(), "user", std::nullopt);
  ovTestWriteFile(rootOutput / "notes.txt", "left by someone");
  ovTestWriteFile(rootOutput / "folder" / "inside.plist", "a folder keeps the folder non-empty");
  ovTestWriteFile(userOutput / "strange.plist", "not the marker");
  fs::create_symlink("/etc/hostname", rootOutput / "link");
  enqueueConfigurations();
  launch();

  // Empty watched folders do not start Beaconer again.
  EXPECT_TRUE(fs::is_empty(rootOutput));
  EXPECT_TRUE(fs::is_empty(userOutput));
  const fs::path rootRejected = getScriptsRejectedDirectoryURL(home.settings(), "root");
  EXPECT_TRUE(fs::exists(rootRejected / "notes.txt"));
  EXPECT_TRUE(fs::exists(rootRejected / "folder" / "inside.plist"));
  EXPECT_TRUE(fs::is_symlink(rootRejected / "link"));
  EXPECT_TRUE(
      fs::exists(getScriptsRejectedDirectoryURL(home.settings(), "user") / "strange.plist"));

  // A second start finds nothing to do and nothing to move.
  const size_t before = exchanges();
  launch();
  EXPECT_EQ(exchanges(), before);
  EXPECT_TRUE(fs::is_empty(rootOutput));
}

}  // namespace
