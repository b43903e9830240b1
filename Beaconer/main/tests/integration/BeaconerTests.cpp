// Beaconer as the job control runs it: the built program, started in a temporary home with an
// enrolled device, against the local management server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Beaconer/checkin/OVCheckinPolicy.h"
#include "Beaconer/checkin/OVRunnerAnswers.h"
#include "Beaconer/launch/OVForceCheckin.h"
#include "Beaconer/launch/OVLaunchLock.h"
#include "Beaconer/packages/OVPackageDescription.h"
#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileDescriptor.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVPackageSignals.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVBoundedRun.h"
#include "testsupport/OVPrivateBus.h"
#include "testsupport/OVServerGate.h"
#include "testsupport/OVSharedTextArchives.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

constexpr int32_t kRetired = 5;
constexpr const char* kScriptConfig = "5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f";
constexpr const char* kRootScript = "6f1c2a34-0b5d-4e8f-9a7b-1c2d3e4f5a6b";
constexpr const char* kUserScript = "7a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";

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

  // The server's script policy (the test script signing CA) and one agent-script configuration
  // with a script that runs as root and one that runs as the user, signed by the test signer.
  void enqueueScripts() {
    home.server().enqueueCheckin(*home.server().scriptPolicyAnswer(
        home.pki(), "h-scripts", kScriptConfig,
        {{kRootScript, "id -u", true}, {kUserScript, "echo hello", false}}));
  }
  size_t scriptDownloads() {
    size_t downloads = 0;
    for (const auto& request : home.server().localServer().requests()) {
      if (request.path.rfind(ManagementServer::kScriptPath, 0) == 0) ++downloads;
    }
    return downloads;
  }
  // The runner double as the runner runs after Beaconer: it keeps the certificate it trusts in
  // a file of its own between runs.
  void runRunner(std::vector<std::string> options = {}) {
    options.insert(options.begin(),
                   {"--script-certificate", (home.path() / "runner-trust.cer").string()});
    ChildProgram::Result runner = home.runRunnerDouble(options);
    ASSERT_EQ(runner.exitStatus, 0) << ovTestReadFile(home.runnerConsoleFile());
  }
  fs::path scriptsFolder(const char* owner, bool input, std::optional<std::string> sub = {}) {
    return input ? getScriptsInputDirectoryURL(home.settings(), owner, sub)
                 : getScriptsOutputDirectoryURL(home.settings(), owner, sub);
  }

  void writeMarker(bool initiatedByServer) {
    fs::path marker = ovu_forceCheckinFileURL(home.settings());
    ASSERT_TRUE(ovu_writePropertyList(
        marker, OVPlistValue(OVPlistDictionary{{"initiatedByServer", initiatedByServer}})));
  }

  // One launch with standard error as the journal's stream, as the units start it: the stream
  // is the console file itself.
  ChildProgram::Result launchOnTheJournal() {
    ovTestWriteFile(home.consoleFile(), "");
    struct stat stream {};
    if (::stat(home.consoleFile().c_str(), &stream) != 0) return {};
    std::vector<std::string> environment = home.environment();
    environment.push_back("JOURNAL_STREAM=" + std::to_string(stream.st_dev) + ":" +
                          std::to_string(stream.st_ino));
    return ChildProgram::run({home.beaconer().string()}, environment, home.consoleFile(),
                             std::chrono::seconds(60));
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
              Contains(HasSubstr("enable --now --no-block -- com.orvane.mac.beaconer")));
  EXPECT_EQ(OVUserDefaults::standardUserDefaults(home.settings()).stringForKey("AppStorePageURL"),
            "https://store.example/apps");

  EXPECT_THAT(log(), HasSubstr("<Debug>: Beaconer starts!!!"));
  // No packages, no list: the count says it.
  EXPECT_THAT(log(), HasSubstr("The package registry holds 0 packages"));
  EXPECT_THAT(log(), Not(HasSubstr("OVP packages information:")));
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
  size_t logged = log().size();

  launch();
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_THAT(log(), HasSubstr("Beaconer: force - 0, on time - 0, send commands - 0"));
  // A launch that asks nothing says nothing of what it would ask. The server gives no script
  // signing certificate, so the next launch that checks in asks for everything, and says so.
  EXPECT_THAT(log().substr(logged), AllOf(Not(HasSubstr("Resync")), Not(HasSubstr(" asks "))));
  policy = OVCheckinPolicy::initFromFile(home.settings(), nullptr);
  EXPECT_EQ(policy->lastScheduledCheckinAt(), scheduled);
  EXPECT_GT(policy->lastCheckinAt(), first);
  // The job is already in line: not rewritten, not reloaded.
  EXPECT_EQ(jobInteger("StartInterval"), 900);
  EXPECT_EQ(home.jobControlCalls().size(), calls);

  logged = log().size();
  writeMarker(false);
  launch();
  EXPECT_EQ(exchanges(), 3u);
  EXPECT_THAT(log().substr(logged),
              HasSubstr("<Info>: Resync all the configs with server: it has given no script "
                        "signing certificate, so this launch asks it for every configuration"));
}

// Only a launch that talks to the server reads the client identity: one with nothing due ends
// normally without noticing it is damaged, a forced one reports it and contacts nobody.
TEST_F(BeaconerTest, ADamagedIdentityIsReportedByTheFirstLaunchThatNeedsIt) {
  enqueueConfigurations();
  launch();
  ASSERT_EQ(exchanges(), 2u);
  ovTestWriteFile(OVLSecIdentity::identityFile(home.settings()), "damaged");

  launch();
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_THAT(log(), HasSubstr("Beaconer: force - 0, on time - 0, send commands - 0"));
  EXPECT_THAT(log(), Not(HasSubstr("is damaged")));
  EXPECT_THAT(log(), Not(HasSubstr("Beaconer failed to start")));

  writeMarker(false);
  launch();
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_THAT(log(),
              HasSubstr("<Error>: The client identity in " +
                        OVLSecIdentity::identityFile(home.settings()).string() + " is damaged"));
  EXPECT_THAT(log(), HasSubstr("the client identity cannot be used"));
}

// Only a launch that talks to a server sets up libcurl and, through it, OpenSSL. libcurl's TLS
// set-up opens the key log file that SSLKEYLOGFILE names, which shows whether a launch did it.
TEST_F(BeaconerTest, ALaunchWithNothingDueDoesNotSetUpTheTLSLibraries) {
  const fs::path keyLog = home.path() / "tls-key-log.txt";
  home.addEnvironment("SSLKEYLOGFILE=" + keyLog.string());
  enqueueConfigurations();
  launch();
  ASSERT_EQ(exchanges(), 2u);
  ASSERT_TRUE(fs::exists(keyLog)) << "libcurl no longer opens the key log file at its set-up";
  fs::remove(keyLog);

  launch();
  EXPECT_EQ(exchanges(), 2u);
  EXPECT_THAT(log(), HasSubstr("Beaconer: force - 0, on time - 0, send commands - 0"));
  EXPECT_FALSE(fs::exists(keyLog));
}

// Every launch counts the package registry after its start, in one line of the system journal
// whatever the registry holds: the units start Beaconer at every timer and every file in a watched
// folder. The list goes to a file of its own, and only where the settings ask for it, from a
// launch that checks in; the pointer line names that file.
TEST_F(BeaconerTest, ALaunchCountsThePackagesAndListsThemInAFileOfTheirOwnWhenAsked) {
  const fs::path list = home.dataFolder() / "PackageRegistry.txt";
  const struct {
    size_t packages;
    bool listed;
    const char* count;
  } rows[] = {{1, false, "holds 1 package\n"},
              {OVPackageDescription::kDescribedPackages + 50, false, "holds 150 packages\n"},
              {OVPackageDescription::kDescribedPackages + 50, true, "holds 150 packages\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.packages) + (row.listed ? " listed" : ""));
    OVPackageRegistryArchive::Packages packages;
    for (size_t i = 0; i < row.packages; ++i) {
      const std::string bundleID = "com.example.p" + std::to_string(1000 + i);
      packages[bundleID] = std::make_shared<OVPackageInfo>(
          bundleID, "1.0", "P", "0a", std::string(OVPackageInfo::kStateInstalled));
    }
    ovTestWriteFile(OVPackageLedger::registryURL(home.settings()),
                    *OVPackageRegistryArchive::archivedData(packages));
    std::optional<OVPlistDictionary> settingsFile =
        ovu_readPropertyListDictionary(home.settingsFile());
    ASSERT_TRUE(settingsFile);
    OVPlistDictionary settings = *settingsFile;
    settings.set("listPackageRegistry", OVPlistValue(row.listed));
    ASSERT_TRUE(ovu_writePropertyList(home.settingsFile(), OVPlistValue(settings)));
    writeMarker(false);
    const size_t logBefore = log().size();
    ChildProgram::Result result = launchOnTheJournal();
    ASSERT_EQ(result.exitStatus, 0) << console();

    EXPECT_LT(console().size(), 2048u) << console();
    EXPECT_THAT(console(), HasSubstr("<6>Info: The package registry " + std::string(row.count)));
    EXPECT_THAT(console(), Not(HasSubstr("com.example.p1000")));
    EXPECT_THAT(log().substr(logBefore), Not(HasSubstr("com.example.p1000")));
    if (!row.listed) {
      EXPECT_THAT(console(), Not(HasSubstr("The list of the package registry")));
      continue;
    }
    EXPECT_THAT(console(), HasSubstr("<6>Info: The list of the package registry is in " +
                                     list.string() + "\n"));
    const std::string listed = ovTestReadFile(list);
    EXPECT_THAT(listed, ::testing::StartsWith(
                            "OVP packages information:\ncom.example.p1000 - 1.0 - P - 0a - "
                            "Installed\n"));
    EXPECT_THAT(listed, HasSubstr("\n(and 50 more packages)"));
    EXPECT_THAT(listed, Not(HasSubstr("com.example.p1100 ")));
  }
}

// Beside the registry the launch benchmark fills to its bound (made as it makes it: the fewest
// records of its form beside which one more package no longer fits), a launch that checks in
// adds little to the log: the registry's count, not its list.
TEST_F(BeaconerTest, ALaunchBesideTheFullRegistryKeepsTheLogSmall) {
  // The benchmark searches from 1,000 to 200,000; the answer lies well within these ends.
  size_t fitting = 20000;
  size_t refusing = 60000;
  std::vector<OVPackageInfoPtr> records;
  for (size_t i = 0; i < refusing; ++i) {
    const std::string bundleID = "com.example.package" + std::to_string(i);
    records.push_back(std::make_shared<OVPackageInfo>(
        bundleID, "1." + std::to_string(i), "Package " + std::to_string(i),
        ovTestSHA256Hex(bundleID), std::string(OVPackageInfo::kStateInstalled)));
  }
  auto packagesOf = [&](size_t count) {
    OVPackageRegistryArchive::Packages packages;
    for (size_t i = 0; i < count; ++i) packages[records[i]->bundleID()] = records[i];
    return packages;
  };
  auto fitsWithOneMore = [&](size_t count) {
    OVPackageRegistryArchive::Packages packages = packagesOf(count);
    packages["com.example.new"] =
        std::make_shared<OVPackageInfo>("com.example.new", "1.0", "Tool", std::string(64, 'a'));
    OVPropertyListExtent extent;
    return OVPackageRegistryArchive::archivedData(packages, nullptr, &extent) &&
           ovu_propertyListExtentIsWithinBounds(extent, OVPropertyListBounds{});
  };
  ASSERT_TRUE(fitsWithOneMore(fitting));
  ASSERT_FALSE(fitsWithOneMore(refusing));
  while (refusing - fitting > 1) {
    const size_t middle = (fitting + refusing) / 2;
    (fitsWithOneMore(middle) ? fitting : refusing) = middle;
  }
  const std::optional<std::string> full =
      OVPackageRegistryArchive::archivedData(packagesOf(refusing));
  ASSERT_TRUE(full);
  ovTestWriteFile(OVPackageLedger::registryURL(home.settings()), *full);

  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "a check-in" : "the first launch");
    if (forced) writeMarker(false);
    const size_t logBefore = log().size();
    ChildProgram::Result result = launchOnTheJournal();
    ASSERT_EQ(result.exitStatus, 0) << console();
    ASSERT_EQ(exchanges(), forced ? 2u : 1u) << console();
    const std::string logged = log().substr(logBefore);
    EXPECT_LT(logged.size(), 64u * 1024) << logged.substr(0, 4000);
    EXPECT_THAT(logged,
                HasSubstr("The package registry holds " + std::to_string(refusing) + " packages"));
    EXPECT_THAT(logged, Not(HasSubstr("com.example.package1 ")));
    EXPECT_LT(console().size(), 2048u) << console();
  }
}

// A name as long as a record keeps (64 KiB) reaches no line whole, on the journal or in the log
// file: it is cut with its length said. The message dumps keep it whole in the log file.
TEST_F(BeaconerTest, ALongPackageNameIsCutInLogLinesWithItsLength) {
  const std::string name(OVPackageInfo::kMaxTextBytes, 'N');
  const std::string zip = ovTestZipArchive({{"payload", "tool"}});
  home.server().enqueueCheckin(*CheckinAnswers::install(
      "INSTALL-LONG", "h-long",
      {{"com.example.long", "1.0", name, home.server().publishPackage("long.zip", zip),
        ovTestSHA256Hex(zip)}}));
  ChildProgram::Result result = launchOnTheJournal();
  ASSERT_EQ(result.exitStatus, 0) << console();
  ASSERT_EQ(OVPackageLedger(home.settings()).nameOf("com.example.long"), name);

  const std::string cut = std::string(kOVLogArgumentMostBytes, 'N') + "... (65536 bytes)";
  std::istringstream lines(console());
  size_t cutLines = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
    if (line.find(cut) != std::string::npos) ++cutLines;
  }
  EXPECT_GT(cutLines, 0u) << console().substr(0, 4000);
}

// The registry's changes reach the journal a line each, below Info. Every launch beside 150
// packages stays small on the journal, one that installs a package and one that installs 150
// among them, and the log set keeps every launch's first line.
TEST_F(BeaconerTest, InstallsBesideManyPackagesTellTheJournalLittle) {
  OVPackageRegistryArchive::Packages packages;
  for (size_t i = 0; i < 150; ++i) {
    const std::string bundleID = "com.example.p" + std::to_string(1000 + i);
    packages[bundleID] = std::make_shared<OVPackageInfo>(
        bundleID, "1.0", "P", "0a", std::string(OVPackageInfo::kStateInstalled));
  }
  ovTestWriteFile(OVPackageLedger::registryURL(home.settings()),
                  *OVPackageRegistryArchive::archivedData(packages));
  const std::string zip = ovTestZipArchive({{"payload", "tool"}});
  // One download per URL: each package has its own.
  auto installOf = [&](const std::string& uuid, size_t count) {
    std::vector<CheckinAnswers::InstallApp> apps;
    for (size_t i = 0; i < count; ++i) {
      const std::string bundleID = "com.example." + uuid + "." + std::to_string(i);
      apps.push_back({bundleID, "1.0", "Tool", home.server().publishPackage(bundleID + ".zip", zip),
                      ovTestSHA256Hex(zip)});
    }
    home.server().enqueueCheckin(*CheckinAnswers::install(uuid, "h-" + uuid, apps));
  };
  // The bytes of the journal's lines at the priorities given.
  auto journalBytes = [&](std::initializer_list<const char*> priorities) {
    size_t bytes = 0;
    std::istringstream lines(console());
    for (std::string line; std::getline(lines, line);) {
      for (const char* priority : priorities) {
        if (line.rfind(priority, 0) == 0) bytes += line.size() + 1;
      }
    }
    return bytes;
  };

  const struct {
    const char* what;
    size_t packages;
  } installs[] = {{"one", 1}, {"many", 150}};
  size_t exchangesBefore = exchanges();
  size_t launches = 0;
  for (const auto& install : installs) {
    SCOPED_TRACE(install.what);
    writeMarker(true);
    installOf(install.what, install.packages);
    ChildProgram::Result result = launchOnTheJournal();
    ASSERT_EQ(result.exitStatus, 0) << console();
    ASSERT_GT(exchanges(), exchangesBefore) << console();
    exchangesBefore = exchanges();
    EXPECT_LT(journalBytes({"<6>"}), 2048u) << console();
    // Without a session bus (the test gives none) and on the log set's first rolls.
    EXPECT_LT(journalBytes({"<0>", "<1>", "<2>", "<3>", "<4>"}), 2048u) << console();
    EXPECT_THAT(console(), Not(HasSubstr("com.example.p1000")));
    const std::string lastAdded =
        "com.example." + std::string(install.what) + "." + std::to_string(install.packages - 1);
    EXPECT_THAT(console(), HasSubstr("<7>Detail: The package " + lastAdded +
                                     " is added to the package registry"));
    // The log file keeps the launch, not the registry: the registry is not described there, and
    // the launch's first line is still there.
    ++launches;
    std::string logged;
    const fs::path primary = home.logFile();
    for (const auto& entry : fs::directory_iterator(primary.parent_path())) {
      if (entry.path().filename().string().rfind(primary.stem().string(), 0) == 0) {
        logged += ovTestReadFile(entry.path());
      }
    }
    auto occurrences = [&](const std::string& text) {
      size_t count = 0;
      for (size_t at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1)) {
        ++count;
      }
      return count;
    };
    EXPECT_EQ(occurrences("OVP packages information:"), 0u);
    EXPECT_EQ(occurrences("Beaconer starts!!!"), launches) << "no launch's first line rolled away";
  }
  ASSERT_EQ(OVPackageLedger(home.settings()).records().size(), 301u);
}

// A registry whose 3,000 records name one 1 MiB text stands for 3 GiB of texts. The launch
// refuses it as damaged, sets it aside and goes on to check in, within little memory; every
// later launch finds no such file.
TEST_F(BeaconerTest, ALaunchBesideARegistryOfOneSharedTextSetsItAsideAndChecksIn) {
  const std::string registry =
      ovTestSharedTextArchives(OVPackageInfo::archivedForm()).front().binary;
  const fs::path file = OVPackageLedger::registryURL(home.settings());
  ovTestWriteFile(file, registry);
  ChildProgram::Result result = home.launchBeaconer();
  ASSERT_FALSE(result.timedOut) << console();
  ASSERT_EQ(result.exitStatus, 0) << console();
  EXPECT_GE(exchanges(), 1u) << log();
  EXPECT_LT(result.peakMemoryKiB, 512 * 1024);
  const std::vector<fs::path> copies = ovu_damagedCopiesOf(file);
  ASSERT_EQ(copies.size(), 1u) << console();
  EXPECT_TRUE(ovTestReadFile(copies.front()) == registry);
  EXPECT_THAT(console(), HasSubstr("The package registry " + file.string() + " is damaged"));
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

  // A damaged marker is a request all the same, and is consumed.
  ovTestWriteFile(ovu_forceCheckinFileURL(home.settings()), "{ not a property list");
  launch();
  EXPECT_EQ(exchanges(), 4u);
  EXPECT_FALSE(fs::exists(ovu_forceCheckinFileURL(home.settings())));

  // A failed check-in is logged; the launch still ends normally.
  writeMarker(false);
  home.server().enqueueCheckin(ManagementServer::Answer::httpStatus(500));
  launch();
  EXPECT_EQ(exchanges(), 5u);
  EXPECT_THAT(log(), HasSubstr("<Error>: Check in error: internal server error"));
}

// How many times `name` was put in place in `folder` while `run` ran: an atomic write renames
// a staged ".<name>.XXXXXX" over it, each under a name of its own (events for one name would be
// merged).
size_t renamesInto(const fs::path& folder, const std::string& name,
                   const std::function<void()>& run) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(::inotify_add_watch(watch, folder.c_str(), IN_MOVED_FROM), 0);
  run();
  size_t renames = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name).starts_with("." + name + ".")) ++renames;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  return renames;
}

// Every path of a launch is built from the bundle identifier of the Info.plist beside the
// program. A launch reads that file once and holds it: a file changed within the last moments
// would otherwise be read again at each path, as a long-running program must.
TEST_F(BeaconerTest, ALaunchReadsTheInfoPlistOnce) {
  const fs::path programs = home.path() / "programs";
  fs::create_directories(programs);
  const fs::path program = programs / home.beaconer().filename();
  std::error_code linked;
  fs::create_hard_link(home.beaconer(), program, linked);
  if (linked) fs::copy_file(home.beaconer(), program);
  // Changed "just now" for the whole launch, however slow the machine: to a program that does
  // not hold it, it is not settled yet.
  const fs::path info = programs / "Info.plist";
  ovTestWriteFile(info, ovTestReadFile(home.beaconer().parent_path() / "Info.plist"));
  fs::last_write_time(info, fs::file_time_type::clock::now() + std::chrono::hours(1));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes as well: the kernel folds an event into the same one just before it, unread.
  ASSERT_GE(::inotify_add_watch(watch, info.c_str(), IN_OPEN | IN_CLOSE), 0);
  writeMarker(false);

  ChildProgram::Result result = ChildProgram::run({program.string()}, home.environment(),
                                                  home.consoleFile(), std::chrono::seconds(60));
  ASSERT_EQ(result.exitStatus, 0) << console();
  EXPECT_GE(exchanges(), 1u) << log();
  size_t opens = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      opens += (event->mask & IN_OPEN) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1u);
}

// The launch's times go to disk with the policy's save for the answer: one exchange writes
// checkin.plist once. A check-in that fails still records the launch.
TEST_F(BeaconerTest, OneExchangeWritesTheCheckinPolicyOnceAndAFailedOneStillRecordsTheLaunch) {
  enqueueConfigurations();
  launch();
  ASSERT_EQ(exchanges(), 2u);
  const fs::path policyFile = OVCheckinPolicy::fileURL(home.settings());
  auto lastCheckin = [&] {
    const std::optional<OVPlistDictionary> policy = ovu_readPropertyListDictionary(policyFile);
    const OVPlistValue* value = policy ? policy->find("lastCheckinAt") : nullptr;
    return value && value->real() ? std::optional<double>(*value->real()) : std::nullopt;
  };

  writeMarker(true);
  home.server().enqueueCheckin(*CheckinAnswers::idle("idle-hash"));
  const std::optional<double> before = lastCheckin();
  EXPECT_EQ(
      renamesInto(policyFile.parent_path(), policyFile.filename().string(), [&] { launch(); }), 1u);
  EXPECT_EQ(exchanges(), 3u);
  ASSERT_TRUE(before && lastCheckin());
  EXPECT_GT(*lastCheckin(), *before);

  writeMarker(false);
  home.server().enqueueCheckin(ManagementServer::Answer::httpStatus(500));
  const std::optional<double> beforeFailure = lastCheckin();
  EXPECT_EQ(
      renamesInto(policyFile.parent_path(), policyFile.filename().string(), [&] { launch(); }), 1u);
  EXPECT_EQ(exchanges(), 4u);
  EXPECT_GT(*lastCheckin(), *beforeFailure);
}

// A conversation's hashes and the launch's times go to disk together when it ends, whether it
// ends with an idle answer or with a failed exchange: checkin.plist is replaced once, holding the
// hash of the last answer handled.
TEST_F(BeaconerTest, AConversationWritesTheCheckinPolicyOnceWithTheLastHandledHash) {
  enqueueConfigurations();
  launch();
  const fs::path policyFile = OVCheckinPolicy::fileURL(home.settings());
  auto storedHash = [&] {
    const std::optional<OVPlistDictionary> policy = ovu_readPropertyListDictionary(policyFile);
    const OVPlistValue* value = policy ? policy->find("checkinHash") : nullptr;
    return value && value->string() ? *value->string() : std::string("(none)");
  };
  const struct {
    const char* ending;
    ManagementServer::Answer last;
    const char* hash;
  } endings[] = {
      {"an idle answer", ManagementServer::Answer::message(*CheckinAnswers::idle("hash-idle")),
       "hash-idle"},
      {"a failed exchange", ManagementServer::Answer::httpStatus(500), "hash-3"},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.ending);
    writeMarker(false);
    for (int i = 1; i <= 3; ++i) {
      home.server().enqueueCheckin(
          *CheckinAnswers::command(5, "unknown-" + std::to_string(i), "hash-" + std::to_string(i)));
    }
    home.server().enqueueCheckin(ending.last);
    const size_t before = exchanges();
    EXPECT_EQ(
        renamesInto(policyFile.parent_path(), policyFile.filename().string(), [&] { launch(); }),
        1u);
    EXPECT_EQ(exchanges(), before + 4);
    EXPECT_EQ(storedHash(), ending.hash);
  }
}

// The job control starts Beaconer on its schedule whether or not the computer is enrolled (the
// record may have gone by hand): such a launch is no fault, and tells the journal so in one line.
TEST_F(BeaconerTest, WithoutARegistrationRecordALaunchSaysSoInOneLineAndDoesNothing) {
  fs::remove(OVRegistrationModel::registrationFile(home.settings()));
  writeMarker(false);
  ChildProgram::Result result = launchOnTheJournal();
  ASSERT_FALSE(result.timedOut) << console();
  ASSERT_EQ(result.exitStatus, 0) << console();
  EXPECT_EQ(exchanges(), 0u);
  std::vector<std::string> lines;
  std::istringstream console(this->console());
  for (std::string line; std::getline(console, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << this->console();
  EXPECT_THAT(lines[0], ::testing::StartsWith("<6>Info: This computer is not enrolled"));
  EXPECT_THAT(log(), Not(HasSubstr("<Error>")));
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
  // The launch's times, not saved before the conversation, are not written back after it.
  EXPECT_FALSE(fs::exists(OVCheckinPolicy::fileURL(home.settings())));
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
  // The launch left its snapshot, from which the next launch describes the registry as it is.
  const std::string described = OVPackageLedger(home.settings()).description();
  EXPECT_THAT(described, HasSubstr("\ncom.example.viewer - 1.0 - Viewer - "));
  EXPECT_THAT(described, ::testing::EndsWith(" - Error"));

  auto signals = listener.waitFor(6, std::chrono::seconds(30));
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
  for (const fs::path& file : {rootOutput / "notes.txt", userOutput / "strange.plist"}) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  fs::create_symlink("/etc/hostname", rootOutput / "link");
  // A result the runner may still be writing in place stays for a later launch.
  ovTestWriteFile(userOutput / "writing.plist", "<plist><dict><key>scriptResult</key>");
  enqueueConfigurations();
  launch();
  EXPECT_TRUE(fs::exists(userOutput / "writing.plist"));
  fs::remove(userOutput / "writing.plist");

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

// Nothing can leave the watched folders (files hold the places of the rejected and staging
// folders): the job control starts Beaconer again and again while they are not empty, and none
// of those launches exchanges anything with the server beyond its schedule, reads the same
// answer twice, or names the same entry in the log twice.
TEST_F(BeaconerTest, WhatCannotLeaveAWatchedFolderStartsNoExchangeAndIsNamedOnce) {
  enqueueConfigurations();
  launch();
  for (const char* owner : {"root", "user"}) {
    for (const fs::path& place : {getScriptsRejectedDirectoryURL(home.settings(), owner),
                                  scriptsFolder(owner, false, "tmp")}) {
      fs::remove_all(place);
      ovTestWriteFile(place, "a file where a folder belongs");
    }
  }
  const fs::path answer = scriptsFolder("root", false) / "command_STUCK.plist";
  const fs::path folder = scriptsFolder("root", false) / "folder";
  const fs::path marker = ovu_forceCheckinFileURL(home.settings());
  ovTestWriteFile(answer, "no answer of the runner");
  ovTestWriteFile(folder / "inside", "a folder is no answer");
  ovTestWriteFile(marker / "inside", "a marker that is a folder");

  // The marker asks for this launch's check-in; it is taken once.
  launch();
  const size_t afterMarker = exchanges();
  for (int start = 0; start < 3; ++start) launch();
  EXPECT_EQ(exchanges(), afterMarker) << log();
  for (const fs::path& entry : {answer, folder, marker}) {
    EXPECT_TRUE(fs::exists(entry));
    const std::string named = entry.string() + " ";
    size_t times = 0;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      times += line.find(named) != std::string::npos &&
               line.find("not named again until it changes") != std::string::npos;
    }
    EXPECT_EQ(times, 1u) << entry;
  }

  // Changed, it is new: a marker written again asks for a check-in again.
  fs::remove_all(marker);
  writeMarker(false);
  launch();
  EXPECT_EQ(exchanges(), afterMarker + 1);
}

TEST_F(BeaconerTest, AScriptOfThePolicyRunsAndTheNextLaunchReportsItsResult) {
  enqueueScripts();
  launch();
  ASSERT_TRUE(fs::exists(scriptsFolder("root", true) / (std::string(kRootScript) + ".plist")))
      << log();
  ASSERT_TRUE(fs::exists(scriptsFolder("user", true) / (std::string(kUserScript) + ".plist")));
  const size_t checkins = exchanges();

  runRunner({"--script-run", kRootScript, "0", "uid=0"});
  ASSERT_FALSE(fs::is_empty(scriptsFolder("root", false)));
  ASSERT_FALSE(fs::is_empty(scriptsFolder("user", false)));

  // Started again by the results in the watched folders: nothing is due but the upload.
  launch();
  EXPECT_EQ(exchanges(), checkins);
  const auto uploads = home.server().scriptResultsExchanges();
  ASSERT_EQ(uploads.size(), 1u) << log();
  ASSERT_TRUE(uploads[0].request);
  std::vector<std::string> results;
  for (const auto& result : uploads[0].request->scriptResult()) {
    EXPECT_EQ(result->configUuid(), kScriptConfig);
    EXPECT_GT(result->scriptCompletedAt(), 0u);
    results.push_back(result->scriptUuid() + " " + std::to_string(result->exitCode()) + " " +
                      std::string(result->scriptDetailedResults().begin(),
                                  result->scriptDetailedResults().end()));
  }
  EXPECT_EQ(results, (std::vector<std::string>{std::string(kUserScript) + " 0 ran " + kUserScript,
                                               std::string(kRootScript) + " 0 uid=0"}));
  // Accepted, so deleted; nothing is left to start Beaconer again.
  for (const char* owner : {"root", "user"}) {
    EXPECT_TRUE(fs::is_empty(scriptsFolder(owner, false))) << owner;
    EXPECT_TRUE(fs::is_empty(scriptsFolder(owner, false, "tmp"))) << owner;
  }
  EXPECT_FALSE(fs::exists(getScriptsRejectedDirectoryURL(home.settings(), "root")));
  EXPECT_FALSE(fs::exists(getScriptsRejectedDirectoryURL(home.settings(), "user")));
}

TEST_F(BeaconerTest, AResultTheUploadCouldNotStageWaitsInTheWatchedFolderForTheNextLaunch) {
  enqueueScripts();
  launch();
  runRunner();
  // The user's staging folder cannot be made, and the server fails the upload.
  fs::remove_all(scriptsFolder("user", false, "tmp"));
  ovTestWriteFile(scriptsFolder("user", false, "tmp"), "in the way");
  home.server().enqueueScriptResults(ManagementServer::Answer::httpStatus(500));
  launch();
  const fs::path result =
      scriptsFolder("user", false) / ("result_" + std::string(kUserScript) + ".plist");
  EXPECT_TRUE(fs::exists(result)) << log();

  fs::remove(scriptsFolder("user", false, "tmp"));
  launch();
  EXPECT_FALSE(fs::exists(result));
  const auto uploads = home.server().scriptResultsExchanges();
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_TRUE(uploads[1].request);
  EXPECT_EQ(uploads[1].request->scriptResult().size(), 2u);
}

TEST_F(BeaconerTest, AChangedScriptCertificateReachesTheRunnerOnceAndNoScriptIsFetchedAgain) {
  home.server().setCheckinHash("h-scripts");
  enqueueScripts();
  launch();
  const fs::path update = OVCheckinPolicy::updateCertURL(home.settings());
  ASSERT_TRUE(fs::exists(update)) << log();
  EXPECT_EQ(ovTestReadFile(OVCheckinPolicy::scriptSigningCertURL(home.settings())),
            ovTestReadFile(home.pki().scriptSigningCA().certificate));
  const size_t downloads = scriptDownloads();
  EXPECT_EQ(downloads, 2u);

  // The runner takes the new certificate into its trust, then runs the scripts with it.
  runRunner();
  EXPECT_FALSE(fs::exists(update));
  EXPECT_EQ(ovTestReadFile(home.path() / "runner-trust.cer"),
            ovTestReadFile(home.pki().scriptSigningCA().certificate));
  EXPECT_FALSE(fs::is_empty(scriptsFolder("user", false)));

  writeMarker(false);
  launch();
  const auto checkins = home.server().checkinExchanges();
  ASSERT_TRUE(checkins.back().request);
  // The policy is still in force, so the server is not asked for every configuration again.
  EXPECT_EQ(checkins.back().request->checkinHash(), "h-scripts");
  EXPECT_FALSE(fs::exists(update));
  EXPECT_EQ(scriptDownloads(), downloads);
  EXPECT_EQ(home.server().scriptResultsExchanges().size(), 1u);
}

}  // namespace

namespace {

// Every file below `folder` with its size and time of change, to show that nothing was written.
std::vector<std::string> treeSnapshot(const fs::path& folder, const fs::path& skip) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path() == skip || !entry.is_regular_file()) continue;
    entries.push_back(entry.path().string() + " " + std::to_string(entry.file_size()) + " " +
                      std::to_string(entry.last_write_time().time_since_epoch().count()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

// An unknown argument gets the usage on standard error and status 2; --help gets the usage and
// what Beaconer is on standard output and status 0. Neither launches.
TEST_F(BeaconerTest, ArgumentsGetTheUsageOrTheHelpWithoutALaunch) {
  // A marker and a due schedule: a launch would check in at once.
  writeMarker(false);
  const std::vector<std::string> before = treeSnapshot(home.path(), home.consoleFile());
  // The shell keeps one of the two outputs, so that each answer shows on the stream it went to.
  auto runKeeping = [&](const char* kept, const std::vector<std::string>& extra) {
    const std::string dropped = std::string(kept) == "stdout" ? "2>/dev/null" : ">/dev/null";
    std::vector<std::string> arguments{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + dropped,
                                       home.beaconer().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    fs::remove(home.consoleFile());
    return ChildProgram::run(arguments, home.environment(), home.consoleFile(),
                             std::chrono::seconds(60))
        .exitStatus;
  };
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"-h"},
                                                {"-v"},
                                                {"checkin"},
                                                {"--version", "now"},
                                                {"--help", "-v"},
                                                {"--json"},
                                                {"--status", "--json", "--json"},
                                                {"--status", "now"},
                                                {""}}) {
    EXPECT_EQ(runKeeping("stderr", extra), 2) << extra[0];
    EXPECT_EQ(console(), "usage: Beaconer [--help | --version | --status [--json]]\n") << extra[0];
    EXPECT_EQ(runKeeping("stdout", extra), 2) << extra[0];
    EXPECT_EQ(console(), "") << extra[0];
  }
  EXPECT_EQ(runKeeping("stdout", {"--help"}), 0);
  EXPECT_THAT(console(), ::testing::StartsWith(
                             "usage: Beaconer [--help | --version | --status [--json]]\n\n"));
  EXPECT_THAT(console(), HasSubstr("  --version  print the version"));
  EXPECT_EQ(runKeeping("stderr", {"--help"}), 0);
  EXPECT_EQ(console(), "");

  EXPECT_EQ(exchanges(), 0u);
  EXPECT_THAT(home.jobControlCalls(), IsEmpty());
  EXPECT_EQ(treeSnapshot(home.path(), home.consoleFile()), before);
}

TEST_F(BeaconerTest, VersionPrintsTheInfoPlistsVersionsWithoutALaunch) {
  writeMarker(false);
  ChildProgram::Result result =
      ChildProgram::run({home.beaconer().string(), "--version"}, home.environment(),
                        home.consoleFile(), std::chrono::seconds(60));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_THAT(console(), ::testing::StartsWith("Beaconer " OV_PROJECT_VERSION " ("));
  EXPECT_THAT(console(), ::testing::EndsWith(")\n"));
  EXPECT_EQ(exchanges(), 0u);
  EXPECT_FALSE(fs::exists(home.logFile()));
}

TEST_F(BeaconerTest, OnTheJournalLinesCarryTheirPriorityAndMessageDumpsStayInTheLogFile) {
  writeMarker(false);
  home.server().enqueueCheckin(ManagementServer::Answer::httpStatus(500));
  // The journal's stream is the console file itself, as systemd names it.
  ovTestWriteFile(home.consoleFile(), "");
  struct stat stream {};
  ASSERT_EQ(::stat(home.consoleFile().c_str(), &stream), 0);
  std::vector<std::string> environment = home.environment();
  environment.push_back("JOURNAL_STREAM=" + std::to_string(stream.st_dev) + ":" +
                        std::to_string(stream.st_ino));
  ChildProgram::Result result = ChildProgram::run({home.beaconer().string()}, environment,
                                                  home.consoleFile(), std::chrono::seconds(60));
  ASSERT_EQ(result.exitStatus, 0) << console();

  EXPECT_THAT(console(), HasSubstr("<3>Error: Check in error: internal server error\n"));
  EXPECT_THAT(console(), HasSubstr("<7>Debug: Beaconer starts!!!\n"));
  std::istringstream lines(console());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, ::testing::MatchesRegex("<[3467]>.*")) << line;
  }
  EXPECT_THAT(console(), Not(HasSubstr("*** END MESSAGE")));
  EXPECT_THAT(log(), HasSubstr("*** END MESSAGE"));

  // A variable naming another stream, inherited with standard error sent elsewhere: the
  // journal's file stays, so that the new console file cannot take its inode.
  fs::rename(home.consoleFile(), home.path() / "journal.txt");
  writeMarker(false);
  ChildProgram::Result again = ChildProgram::run({home.beaconer().string()}, environment,
                                                 home.consoleFile(), std::chrono::seconds(60));
  ASSERT_EQ(again.exitStatus, 0) << console();
  EXPECT_THAT(console(), HasSubstr("\nDebug: Beaconer ends!!!\n"));
  EXPECT_THAT(console(), HasSubstr("*** END MESSAGE"));
  EXPECT_THAT(console(), Not(HasSubstr("<7>")));
}

namespace {

// Whether `file` comes to hold `text` within `limit`.
bool fileComesToHold(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ovTestReadFile(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The position in `log` of the first line of the process `pid` that holds `text`.
size_t logLineOf(const std::string& log, pid_t pid, const std::string& text) {
  const std::string prefix = "[" + std::to_string(pid) + ",";
  std::istringstream lines(log);
  size_t position = 0;
  for (std::string line; std::getline(lines, line); position += line.size() + 1) {
    if (line.find(prefix) != std::string::npos && line.find(text) != std::string::npos) {
      return position;
    }
  }
  return std::string::npos;
}

}  // namespace

// A launch started by hand beside the one the units started waits for it, and starts from what
// that one left: two launches at once would each write back the records they read, and the later
// write would lose the earlier one's changes.
// While the data folder was open to others, another user may have left anything at the launch
// lock's place, and hold it. Every launch still checks in: the data folder is made private, the
// plant moved aside as a damaged copy for a person to look at, and the lock taken in its place.
TEST_F(BeaconerTest, WhatAnotherUserLeftAtTheLaunchLockIsSetAsideAndTheLaunchChecksIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave files of another user";
  constexpr uid_t kOtherUser = 65534;
  const fs::path lock = OVLaunchLock::lockFileURL(home.settings());
  const fs::path linked = home.path() / "linked-to";
  ovTestWriteFile(linked, "not the lock's");
  OVFileDescriptor holder;
  const struct {
    const char* what;
    std::function<void()> plant;
    fs::file_type kind;
  } plants[] = {
      {"a file it holds",
       [&] {
         ovTestWriteFile(lock, "");
         ::chmod(lock.c_str(), 0666);
         holder = OVFileDescriptor(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
         ::flock(holder.get(), LOCK_EX | LOCK_NB);
       },
       fs::file_type::regular},
      {"a FIFO", [&] { ::mkfifo(lock.c_str(), 0666); }, fs::file_type::fifo},
      {"a link", [&] { fs::create_symlink(linked, lock); }, fs::file_type::symlink},
      {"an empty folder", [&] { fs::create_directory(lock); }, fs::file_type::directory},
      {"a folder with a file", [&] { ovTestWriteFile(lock / "inside", "kept"); },
       fs::file_type::directory},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.what);
    fs::remove(lock);
    fs::permissions(home.dataFolder(), fs::perms::all);
    plant.plant();
    ASSERT_EQ(::lchown(lock.c_str(), kOtherUser, kOtherUser), 0);
    const size_t before = exchanges();
    writeMarker(false);

    launch();
    EXPECT_GT(exchanges(), before) << log();
    EXPECT_THAT(log(), HasSubstr("<Warning>: Not trusting the lock file " + lock.string()));
    EXPECT_EQ(fs::status(home.dataFolder()).permissions(), fs::perms::owner_all);
    struct stat status {};
    ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, ::geteuid());
    const std::vector<fs::path> aside = ovu_damagedCopiesOf(lock);
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(fs::symlink_status(aside.back()).type(), plant.kind);
    holder.reset();
  }
  EXPECT_EQ(ovTestReadFile(linked), "not the lock's");
}

TEST_F(BeaconerTest, ASecondLaunchForTheHomeWaitsForTheFirstAndStartsFromWhatItLeft) {
  // The server holds the first check-in it gets until the test lets it go.
  auto held = std::make_shared<OVServerGate>(OVServerGate::Holds::FirstArrival);
  struct ReleasedAtTheEnd {
    std::shared_ptr<OVServerGate> held;
    ~ReleasedAtTheEnd() { held->release(); }
  } releasedAtTheEnd{held};
  home.server().setCheckinObserver(
      [held](const ManagementServer::CheckinExchange&) { held->arrive(); });
  enqueueConfigurations();
  std::unique_ptr<ChildProgram> first = home.startBeaconer();
  ASSERT_TRUE(held->waitForArrival(std::chrono::seconds(60))) << log();

  writeMarker(false);
  const fs::path secondConsole = home.path() / "second-console.txt";
  ChildProgram second({home.beaconer().string()}, home.environment(), secondConsole);
  EXPECT_TRUE(fileComesToHold(secondConsole,
                              "Another launch of Beaconer for this home is running; this one waits",
                              std::chrono::seconds(30)))
      << ovTestReadFile(secondConsole);
  EXPECT_EQ(exchanges(), 1u);
  held->release();

  const pid_t firstPid = first->pid();
  const pid_t secondPid = second.pid();
  ASSERT_EQ(first->wait(std::chrono::seconds(60)).exitStatus, 0) << console();
  ASSERT_EQ(second.wait(std::chrono::seconds(60)).exitStatus, 0) << ovTestReadFile(secondConsole);
  EXPECT_EQ(exchanges(), 3u) << log();
  const std::string text = log();
  const size_t firstEnded = logLineOf(text, firstPid, "Beaconer ends!!!");
  // The second launch read the check-in policy the first one saved.
  const size_t secondDecided =
      logLineOf(text, secondPid,
                "Beaconer: force - 1, on time - 0, send commands - 0, lastScheduledCheckIn = 2");
  ASSERT_NE(firstEnded, std::string::npos) << text;
  ASSERT_NE(secondDecided, std::string::npos) << text;
  EXPECT_LT(firstEnded, secondDecided);
}

namespace {

// One program run under strace, and what the record of it and its threads says.
class TracedRun {
 public:
  TracedRun(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const fs::path& folder) {
    const fs::path record = folder / ("strace-" + std::to_string(++runs_) + ".txt");
    std::vector<std::string> traced = {kStrace, "-f", "-qq", "-o", record.string()};
    traced.insert(traced.end(), arguments.begin(), arguments.end());
    result = ChildProgram::run(traced, environment, folder / "traced-console.txt",
                               std::chrono::seconds(60));
    std::istringstream lines(ovTestReadFile(record));
    for (std::string line; std::getline(lines, line);) {
      // "<pid>  <call>(...": a call, counted once even when strace shows it cut by another.
      const size_t call = line.find_first_not_of("0123456789 ");
      if (call == std::string::npos || call == 0 || !std::islower(line[call])) continue;
      ++systemCalls;
      calls_.push_back({std::stoi(line.substr(0, call)), line.substr(call)});
    }
  }

  // How many times `folder` was opened to be listed.
  size_t listings(const fs::path& folder) const {
    const std::string opened = "openat(AT_FDCWD, \"" + folder.string() + "\", ";
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) {
      return call.text.starts_with(opened) && call.text.find("O_DIRECTORY") != std::string::npos;
    }));
  }

  // For each line written to the log file `log` but a thread's first (which reads the thread's
  // id, and the first of all the time zone), the calls its thread made since it wrote the line's
  // console copy to standard error: what the log file costs a line beyond its write.
  std::vector<size_t> callsBeforeEachLaterLogLine(const fs::path& log) const {
    const std::string opened = "openat(AT_FDCWD, \"" + log.string() + "\", ";
    std::string written;
    std::map<int, size_t> sinceConsole;
    std::map<int, bool> logged;
    std::vector<size_t> costs;
    for (const Call& call : calls_) {
      if (call.text.starts_with(opened) && call.text.find(" = -1 ") == std::string::npos) {
        written = "write(" + call.text.substr(call.text.rfind(" = ") + 3) + ", ";
      }
      if (call.text.starts_with("write(2, ")) {
        sinceConsole[call.thread] = 0;
      } else if (!written.empty() && call.text.starts_with(written)) {
        if (logged[call.thread]) costs.push_back(sinceConsole[call.thread]);
        logged[call.thread] = true;
      } else {
        ++sinceConsole[call.thread];
      }
    }
    return costs;
  }

  static constexpr const char* kStrace = "/usr/bin/strace";
  ChildProgram::Result result;
  size_t systemCalls = 0;

 private:
  struct Call {
    int thread;
    std::string text;
  };
  static inline int runs_ = 0;
  std::vector<Call> calls_;
};

// Waits until none of `folders` has changed within OVRunnerAnswers::kSettledFolderTime, by the
// modification times a launch reads: a launch that lists a folder sooner takes its listing again
// at every look, as it should, whatever the speed of the machine that made the folder. False
// when a folder's time stays ahead of the clock for 30 seconds.
bool waitUntilSettled(const std::vector<fs::path>& folders) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(30);
  for (;;) {
    const nanoseconds now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    nanoseconds wait{0};
    for (const fs::path& folder : folders) {
      const std::optional<OVFileStatus> status = ovu_fileStatus(folder);
      if (!status) continue;
      const nanoseconds settled =
          nanoseconds(status->modifiedNanoseconds) + OVRunnerAnswers::kSettledFolderTime;
      if (settled >= now) wait = std::max(wait, settled - now + nanoseconds(1));
    }
    if (wait == nanoseconds(0)) return true;
    if (steady_clock::now() + wait > deadline) return false;
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

// A launch of one exchange looks at each runner folder once, unless it changed since, and makes
// at most 1.4 times the system calls of curl's mutual-TLS POST of the same request (about 1.33;
// curl's own count varies by a few percent from run to run). Most of the difference is the
// loader's work for the libraries only Beaconer links, and the log's lines, each of which costs
// its write and one look at the open file.
TEST_F(BeaconerTest, OneExchangeListsEachRunnerFolderOnceAndCallsTheKernelLittleMoreThanCurl) {
#if defined(OVTEST_UNDER_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the sanitizers' own calls, and their leak check under a tracer, say nothing";
#endif
  ASSERT_EQ(::access(TracedRun::kStrace, X_OK), 0) << "strace is needed (package strace)";
  enqueueConfigurations();
  launch();
  writeMarker(true);
  home.server().enqueueCheckin(*CheckinAnswers::idle("idle-hash"));
  const std::vector<fs::path> runnerFolders = {
      scriptsFolder("root", false), scriptsFolder("root", false, "tmp"),
      scriptsFolder("user", false), scriptsFolder("user", false, "tmp")};
  ASSERT_TRUE(waitUntilSettled(runnerFolders));
  const size_t before = exchanges();
  const TracedRun beaconer({home.beaconer().string()}, home.environment(), home.path());
  ASSERT_EQ(beaconer.result.exitStatus, 0) << console();
  ASSERT_EQ(exchanges(), before + 1);
  EXPECT_THAT(log(), Not(HasSubstr("Check in error")));

  for (const fs::path& folder : runnerFolders) {
    // The marker's removal changes the user's output folder, which the end of the launch sees.
    const size_t allowed = folder == scriptsFolder("user", false) ? 2 : 1;
    EXPECT_LE(beaconer.listings(folder), allowed) << folder;
  }

  const fs::path request = home.path() / "checkin-request.bin";
  ovTestWriteFile(request, home.server().checkinExchanges().back().http.body);
  const TracedRun curl({"/usr/bin/curl", "--silent", "--show-error", "--fail", "--output",
                        "/dev/null", "--cacert", home.pki().serverCA().string(), "--cert",
                        OVLSecIdentity::identityFile(home.settings()).string(), "--header",
                        "Content-Type: application/x-protobuf", "--data-binary",
                        "@" + request.string(), home.server().checkinURL()},
                       home.environment(), home.path());
  ASSERT_EQ(curl.result.exitStatus, 0);
  ASSERT_EQ(exchanges(), before + 2);
  std::cout << "system calls: Beaconer " << beaconer.systemCalls << ", curl " << curl.systemCalls
            << "\n";
  EXPECT_LE(static_cast<double>(beaconer.systemCalls), 1.4 * static_cast<double>(curl.systemCalls));

  const std::vector<size_t> logLines = beaconer.callsBeforeEachLaterLogLine(home.logFile());
  ASSERT_GE(logLines.size(), 5u);
  EXPECT_THAT(logLines, ::testing::Each(::testing::Le(1u)));
}
