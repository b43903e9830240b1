// Beaconer --status as a person or a script at the machine runs it: the built program in a
// temporary home, which it reads as it finds it and leaves exactly so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVPackageNotes.h"
#include "Beaconer/checkin/OVPackageRefusals.h"
#include "Beaconer/packages/OVPackageLedger.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Every entry below `folder`: its kind, size, time of modification and, for a file, its bytes,
// so that a listing taken after a run differs from one taken before wherever anything changed.
std::vector<std::string> statusHomeListing(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    std::string line = entry.path().string() + " mode " + std::to_string(status.st_mode) +
                       " size " + std::to_string(status.st_size) + " modified " +
                       std::to_string(status.st_mtim.tv_sec) + "." +
                       std::to_string(status.st_mtim.tv_nsec);
    if (S_ISREG(status.st_mode)) line += " content " + ovTestReadFile(entry.path());
    entries.push_back(std::move(line));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class BeaconerStatusTest : public ::testing::Test {
 protected:
  explicit BeaconerStatusTest(BeaconerHome::Device device = BeaconerHome::Device::Enrolled)
      : home(OV_BEACONER_PROGRAM, device) {}
  ~BeaconerStatusTest() override { fs::remove(outputFile()); }

  // The output lies beside the home, so that the home's listing holds only the home.
  fs::path outputFile() const { return home.path().string() + ".status-output"; }

  // Runs Beaconer with `arguments`; its standard output (and error) is the result. Asserts that
  // it ended with 0, held no exchange and changed nothing in the home.
  std::string status(std::vector<std::string> arguments) {
    const std::vector<std::string> before = statusHomeListing(home.path());
    const size_t exchangesBefore = home.server().checkinExchanges().size();
    arguments.insert(arguments.begin(), home.beaconer().string());
    fs::remove(outputFile());
    const ChildProgram::Result result =
        ChildProgram::run(arguments, home.environment(), outputFile(), std::chrono::seconds(60));
    const std::string output = ovTestReadFile(outputFile());
    EXPECT_EQ(result.exitStatus, 0) << output;
    EXPECT_EQ(home.server().checkinExchanges().size(), exchangesBefore);
    EXPECT_EQ(statusHomeListing(home.path()), before) << "the home changed";
    return output;
  }
  std::string text() { return status({"--status"}); }
  nlohmann::json json() {
    const std::string output = status({"--status", "--json"});
    nlohmann::json parsed = nlohmann::json::parse(output, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << output;
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }

  void launch() {
    const ChildProgram::Result result = home.launchBeaconer();
    ASSERT_EQ(result.exitStatus, 0) << ovTestReadFile(home.consoleFile());
  }

  // An install of `bundleIDs`, each a package of its own, announced with its digest or another.
  void enqueueInstall(const std::string& uuid, const std::vector<std::string>& bundleIDs,
                      bool rightDigest = true) {
    std::vector<CheckinAnswers::InstallApp> apps;
    for (const std::string& bundleID : bundleIDs) {
      const std::string zip = ovTestZipArchive({{"payload", bundleID}});
      apps.push_back({bundleID, "1.0", "Tool " + bundleID,
                      home.server().publishPackage(bundleID + ".zip", zip),
                      rightDigest ? ovTestSHA256Hex(zip) : std::string(64, '0')});
    }
    home.server().enqueueCheckin(*CheckinAnswers::install(uuid, "h-" + uuid, apps));
  }

  BeaconerHome home;
};

class BeaconerStatusNeverEnrolledTest : public BeaconerStatusTest {
 protected:
  BeaconerStatusNeverEnrolledTest() : BeaconerStatusTest(BeaconerHome::Device::NotEnrolled) {}
};

}  // namespace

// A computer Tidewell never enrolled, nor the runner installed: no record of anything, and
// nothing made by looking.
TEST_F(BeaconerStatusNeverEnrolledTest, SaysSoAndMakesNothing) {
  fs::remove(ovu_runnerJobFile(home.settings()));
  const std::string shown = text();
  EXPECT_THAT(shown, ::testing::StartsWith("Not enrolled: Tidewell enrols this computer\n"));
  EXPECT_THAT(shown, HasSubstr("Last check-in: none recorded\n"));
  EXPECT_THAT(shown, HasSubstr("Packages: 0 packages in the registry, 0 in progress, 0 failed\n"));
  EXPECT_THAT(shown, HasSubstr("Runner's job: not installed ("));
  EXPECT_THAT(shown, Not(HasSubstr("Damaged")));

  const nlohmann::json object = json();
  EXPECT_EQ(object["enrolled"], false);
  EXPECT_TRUE(object["server"].is_null());
  EXPECT_TRUE(object["lastCheckIn"]["at"].is_null());
  EXPECT_EQ(object["packages"]["count"], 0);
  EXPECT_EQ(object["damaged"], nlohmann::json::array());
  EXPECT_FALSE(fs::exists(home.logFile()));
}

// An install handed to a runner that has not answered yet: the package waits, with its times.
TEST_F(BeaconerStatusTest, AnEnrolledComputerWithAPackageWaitingForTheRunner) {
  enqueueInstall("INSTALL-1", {"com.example.editor"});
  launch();

  const std::string shown = text();
  EXPECT_THAT(shown, ::testing::StartsWith("Enrolled with https://127.0.0.1:"));
  EXPECT_THAT(shown, ::testing::ContainsRegex("Last check-in: 20[0-9-]+T[0-9:]+Z, ended well\n"));
  EXPECT_THAT(shown, ::testing::ContainsRegex("Next check-in: due at 20[0-9-]+T[0-9:]+Z"));
  EXPECT_THAT(shown, HasSubstr("Packages: 1 package in the registry, 1 in progress, 0 failed\n"));
  EXPECT_THAT(shown, ::testing::ContainsRegex(
                         "    com.example.editor \"Tool com.example.editor\" 1.0: with the "
                         "runner since 20[0-9-]+T[0-9:]+Z\n"));
  EXPECT_THAT(shown, HasSubstr("Command signing key " +
                               home.settings().commandSigningKeyFile.string() + ": there\n"));

  const nlohmann::json object = json();
  EXPECT_EQ(object["enrolled"], true);
  EXPECT_TRUE(object["lastCheckIn"]["error"].is_null());
  ASSERT_EQ(object["packages"]["inProgress"].size(), 1u);
  EXPECT_EQ(object["packages"]["inProgress"][0]["bundleID"], "com.example.editor");
  EXPECT_TRUE(object["packages"]["inProgress"][0]["handedOver"].is_string());
  EXPECT_EQ(object["commandSigningKey"]["usable"], true);
}

// One package the runner failed, whose result the server took, and one failed before the runner
// (its digest) whose report still waits in the refusal outbox; the last conversation failed.
// Each says why it failed.
TEST_F(BeaconerStatusTest, FailedPackagesSayWhetherTheServerWasTold) {
  enqueueInstall("INSTALL-1", {"com.example.viewer"});
  launch();
  ChildProgram::Result runner = home.runRunnerDouble({"--fail", "com.example.viewer"});
  ASSERT_EQ(runner.exitStatus, 0) << ovTestReadFile(home.runnerConsoleFile());
  launch();
  enqueueInstall("INSTALL-2", {"com.example.broken"}, /*rightDigest=*/false);
  ovTestWriteFile(ovu_forceCheckinFileURL(home.settings()), "");
  launch();
  // As a conversation leaves it when the server has not taken the report yet.
  (void)OVPackageRefusals(home.settings()).add({"INSTALL-2", {"com.example.broken"}});
  home.server().enqueueCheckin(ManagementServer::Answer::httpStatus(500));
  ovTestWriteFile(ovu_forceCheckinFileURL(home.settings()), "");
  launch();

  const std::string shown = text();
  EXPECT_THAT(shown, ::testing::ContainsRegex("Last check-in: 20[0-9-]+T[0-9:]+Z, failed: "));
  EXPECT_THAT(shown, HasSubstr("Packages: 2 packages in the registry, 0 in progress, 2 failed\n"));
  // A person is told why from the notes, and where to read more.
  EXPECT_THAT(shown, HasSubstr("  Failed (Beaconer's log, in " + home.dataFolder().string() +
                               ", has more on each):\n"));
  EXPECT_THAT(shown, HasSubstr("    com.example.broken \"Tool com.example.broken\" 1.0: not "
                               "reported yet, the report waits to go to the server\n"
                               "      Why: what was downloaded does not match the digest the "
                               "server announced\n"));
  EXPECT_THAT(shown, HasSubstr("    com.example.viewer \"Tool com.example.viewer\" 1.0: "
                               "reported to the server\n"
                               "      Why: the runner answered that its installation failed\n"));
  EXPECT_THAT(shown, HasSubstr("Waiting to go to the server: 1 package failure report, "));

  const nlohmann::json object = json();
  EXPECT_TRUE(object["lastCheckIn"]["error"].is_string());
  ASSERT_EQ(object["packages"]["failed"].size(), 2u);
  EXPECT_EQ(object["packages"]["failed"][0]["bundleID"], "com.example.broken");
  EXPECT_EQ(object["packages"]["failed"][0]["reported"], false);
  EXPECT_EQ(object["packages"]["failed"][0].value("reason", ""),
            "what was downloaded does not match the digest the server announced");
  EXPECT_EQ(object["packages"]["failed"][1]["reported"], true);
  EXPECT_EQ(object["packages"]["failed"][1].value("reason", ""),
            "the runner answered that its installation failed");
  EXPECT_EQ(object["waiting"]["packageFailureReports"], 1);
}

// An install on a computer without the command signing key: its package failed before the
// runner, the server was told in the same conversation, and the status names the missing key as
// why.
TEST_F(BeaconerStatusTest, APackageFailedBeforeTheRunnerSaysWhy) {
  const fs::path key = home.settings().commandSigningKeyFile;
  fs::remove(key);
  enqueueInstall("INSTALL-K", {"com.example.keyless"});
  launch();

  const std::string shown = text();
  EXPECT_THAT(shown, HasSubstr("Packages: 1 package in the registry, 0 in progress, 1 failed\n"));
  EXPECT_THAT(shown, HasSubstr("    com.example.keyless \"Tool com.example.keyless\" 1.0: "
                               "reported to the server\n"
                               "      Why: the command signing key " +
                               key.string() + " cannot be read ("));
  EXPECT_THAT(shown, HasSubstr("Waiting to go to the server: 0 package failure reports, "));

  const nlohmann::json object = json();
  ASSERT_EQ(object["packages"]["failed"].size(), 1u);
  EXPECT_EQ(object["packages"]["failed"][0]["reported"], true);
  EXPECT_THAT(object["packages"]["failed"][0].value("reason", ""),
              HasSubstr("the command signing key " + key.string()));
}

// Damaged stores are named, and left exactly as they are: no copy set aside, no journal started,
// no record written anew. A launch would mend them; a look does not.
TEST_F(BeaconerStatusTest, DamagedStoresAreNamedAndLeftAsTheyAre) {
  enqueueInstall("INSTALL-1", {"com.example.editor"});
  launch();
  const fs::path registry = OVPackageLedger::registryURL(home.settings());
  const fs::path journal = OVStoredRecord(kOVPackageLedgerJournalFile, home.settings()).path();
  const fs::path outbox = OVPackageRefusals::plistURL(home.settings());
  ovTestWriteFile(registry, "bplist00 not a registry");
  std::string lines = ovTestReadFile(journal);
  ASSERT_GT(lines.size(), 40u);
  lines[lines.size() - 20] ^= 0x01;
  ovTestWriteFile(journal, lines);
  ovTestWriteFile(outbox, "<plist><dict><key>Refusals</key>");
  const fs::path notes = OVPackageNotes::plistURL(home.settings());
  ovTestWriteFile(notes, "<plist><dict><key>Notes</key><array><string>n1 00 </string>");

  const std::string shown = text();
  EXPECT_THAT(shown, HasSubstr("Damaged: " + registry.string() + " is damaged ("));
  EXPECT_THAT(shown, HasSubstr("Damaged: " + journal.string() + " holds 1 damaged lines"));
  EXPECT_THAT(shown, HasSubstr("Damaged: " + outbox.string() + " is damaged ("));
  EXPECT_THAT(shown, HasSubstr("Damaged: " + notes.string() + " is damaged ("));
  // The journal's copy of the line stands for it: the package is still known.
  EXPECT_THAT(shown, HasSubstr("1 in progress"));
  const nlohmann::json object = json();
  EXPECT_EQ(object["damaged"].size(), 4u);
  for (const fs::path& file : {registry, outbox, notes}) {
    EXPECT_FALSE(fs::exists(file.string() + ".damaged")) << file;
  }
}
