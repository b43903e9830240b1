/*
 * Runs OVDeskhand in a test home against a local management server, from finishing an enrolment
 * through forced check-ins and file monitoring to the retire. SetUp provisions a device;
 * enrolmentRecord() puts that device's identity into a new record, and makeDeskhand() builds a
 * deskhand on the shared settings. The tests then look at what reached the disk, the job control,
 * the URL opener and the server. Provisioning has to come first because the identity is read back
 * from the registration file. The default job control and opener are recorders shared by the
 * deskhands of one test, so their records add up.
 */
#include "app/core/OVDeskhand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/OVErrorCodes.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/jobs/OVJobNames.h"
#include "foundation/jobs/OVSystemdJobControl.h"
#include "foundation/log/OVLog.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "foundation/storage/OVPropertyList.h"
#include "protocol/macos/MacosRoot.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVFolderCreations.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"
#include "testsupport/OVUnitVerifier.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The quote and the semicolon have to reach the opener exactly as the server sent them.
constexpr const char* kProfilePage = "https://mdm.example/profile?token=a'b;c";

// Records the pages it was asked to open.
class RecordingURLOpener : public OVURLOpener {
 public:
  // Reports success for whatever it is asked to open, so a failure to open a page needs another
  // opener.
  bool openURL(const std::string& url, OVError*) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

class OVDeskhandTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    // The server is created before the device because its check-in address goes into the
    // provisioning.
    server_ = std::make_unique<ManagementServer>(pki());
    ovTestProvisionDevice(settings(), pki(), server_->checkinURL(), "device-9");
  }

  OVSettings& settings() { return home_.settings(); }

  // The record a certificate-signing answer gives, with the provisioned identity.
  std::shared_ptr<OVRegistrationModel> enrolmentRecord(bool profileInstalled = false) {
    // Reads the identity from the registration file, so this must be called while that file still
    // exists.
    auto provisioned = OVRegistrationModel::initFromFile(settings());
    auto answer = CertificateSigningRegistrationResponse::builder()
                      .setCheckinUrl(server_->checkinURL())
                      .setRetireUrl(server_->retireURL())
                      .setProfileInstallUrl(kProfilePage)
                      .setMdmProfileInstalled(profileInstalled)
                      .buildPartial();
    return OVRegistrationModel::initWithCertSigningResponse(*answer, provisioned->identity());
  }

  // Without an argument the fixture's recorder is used. The settings and the opener are the same
  // for each deskhand made here, while the device object is new.
  std::shared_ptr<OVDeskhand> makeDeskhand(std::shared_ptr<OVJobControl> jobControl = nullptr) {
    return std::make_shared<OVDeskhand>(settings(), std::make_shared<OVDevice>(settings()),
                                        jobControl ? jobControl : jobControl_, opener_);
  }

  // Runs a retire and waits for its completion.
  std::optional<OVError> retire(OVDeskhand& deskhand) {
    // The completion shares ownership of the promise, so one that arrives after the wait has given
    // up still has a promise to fulfil. It may come only once, as a second set_value() would
    // throw.
    auto done = std::make_shared<std::promise<std::optional<OVError>>>();
    deskhand.retire([done](const std::optional<OVError>& error) { done->set_value(error); });
    auto result = done->get_future();
    if (::testing::AssertionResult completed = ovTestBecomesReady(result, "the retire to complete");
        !completed) {
      // Returns an empty error instead of calling get(), which would block for as long as the
      // retire does not complete.
      ADD_FAILURE() << completed.message();
      return OVError{};
    }
    return result.get();
  }

  OVTestHome home_;
  std::unique_ptr<ManagementServer> server_;
  std::shared_ptr<OVRecordingJobControl> jobControl_ = std::make_shared<OVRecordingJobControl>();
  std::shared_ptr<RecordingURLOpener> opener_ = std::make_shared<RecordingURLOpener>();
};

// A missing value or one that is no array gives an empty list. An element that is not text keeps
// its place under a marker, so a comparison fails at that position instead of on a shorter list.
std::vector<std::string> texts(const OVPlistValue* value) {
  std::vector<std::string> found;
  if (value == nullptr || value->array() == nullptr) return found;
  for (const OVPlistValue& element : *value->array()) {
    found.push_back(element.string() ? *element.string() : "(not a text)");
  }
  return found;
}

TEST_F(OVDeskhandTest, FinishingWritesBothJobsWholeAndLoadsThemAsUnits) {
  // The programs' folder has a blank and a "%" in its name, which the units must carry verbatim.
  settings().mainBundleFolder = home_.path() / "Tidewell 100%";
  OVTestHome::writeInfoPlist(settings().mainBundleFolder, OVTestHome::kBundleIdentifier);
  // The runner's job is installed only if its program is there and can run, so ovsr has to exist
  // before the enrolment finishes.
  ovTestWriteProgram(settings().mainBundleFolder / "ovsr");
  const fs::path units = home_.path() / "units";
  const fs::path record = home_.path() / "job-control.txt";
  // The command given to the job control writes its arguments into the record file, where the test
  // later reads which units were to be enabled.
  auto jobControl = std::make_shared<OVSystemdJobControl>(
      units, std::vector<std::string>{OV_JOB_CONTROL_RECORDER, record.string()});
  // An earlier enrolment's job with a key of its own; a runner answer and a cached package.
  fs::create_directories(settings().launchAgentsFolder);
  // The new job has to replace this one, not merge with it: the interval of 60 must become 1800
  // and the extra key must go.
  ASSERT_TRUE(ovu_writePropertyList(
      ovu_beaconerJobFile(settings()),
      OVPlistDictionary{{"Label", kOVBeaconerJobLabel}, {"KeepAlive", true}, {"StartInterval", 60}},
      0644));
  const fs::path pendingResult =
      getScriptsOutputDirectoryURL(settings(), "root", std::nullopt) / "result_1.plist";
  const fs::path cachedPackage = getPackageCacheDirectoryURL(settings()) / "tool.ovp";
  ovTestWriteFile(pendingResult, "result");
  ovTestWriteFile(cachedPackage, "package");

  auto deskhand = makeDeskhand(jobControl);
  auto enrolled = enrolmentRecord();
  ASSERT_TRUE(deskhand->finishRegistration(enrolled));

  // The deskhand must hold the very record it was given, not a copy read back from the file.
  EXPECT_EQ(deskhand->registrationModel(), enrolled);
  EXPECT_EQ(deskhand->identityRef(), enrolled->identity());
  ASSERT_TRUE(fs::exists(OVRegistrationModel::registrationFile(settings())));
  // Work left from before the enrolment must survive it: neither the waiting result nor the cached
  // package may be cleared.
  EXPECT_TRUE(fs::exists(pendingResult));
  EXPECT_TRUE(fs::exists(cachedPackage));
  // The folders are made for both owners, the staging ones ("tmp") included, although the job file
  // checked on disk further down is the user's.
  for (const char* owner : {"user", "root"}) {
    EXPECT_TRUE(fs::is_directory(getScriptsInputDirectoryURL(settings(), owner, "tmp")));
    EXPECT_TRUE(fs::is_directory(getScriptsOutputDirectoryURL(settings(), owner, "tmp")));
  }

  const std::string dataFolder = home_.dataFolder().string();
  const std::string bundle = settings().mainBundleFolder.string();
  auto beaconer = ovu_readPropertyListDictionary(ovu_beaconerJobFile(settings()));
  ASSERT_TRUE(beaconer);
  EXPECT_EQ(beaconer->size(), 5u);  // the earlier "KeepAlive" is gone
  EXPECT_EQ(*beaconer->find("Label")->string(), "com.orvane.mac.beaconer");
  EXPECT_EQ(*beaconer->find("Program")->string(), bundle + "/Beaconer");
  EXPECT_EQ(*beaconer->find("RunAtLoad")->boolean(), true);
  // launchd counts this interval in seconds, so the agent runs every 30 minutes.
  EXPECT_EQ(*beaconer->find("StartInterval")->integer(), 1800);
  // Beaconer watches the output folders of both runners, so a result from either one starts it.
  EXPECT_THAT(
      texts(beaconer->find("QueueDirectories")),
      ElementsAre(dataFolder + "/scripts/user/output", dataFolder + "/scripts/root/output"));

  // The user's runner job as written, and the root one, which runs as root for the logged-in
  // user.
  struct RunnerCase {
    std::optional<OVPlistDictionary> job;
    const char* mode;
    std::vector<std::string> forUser;  // between the data folder and the input folder
    const char* userName;              // null: the job runs as the user
  };
  // The user's job is read back from disk, while the root job is built in memory by the deskhand
  // and compared in the same way.
  const RunnerCase runners[] = {
      {ovu_readPropertyListDictionary(ovu_runnerJobFile(settings())), "user", {}, nullptr},
      {deskhand->runnerJob(OVRunnerMode::Root), "root", {"-u", "tester"}, "root"},
  };
  for (const RunnerCase& c : runners) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(c.job);
    const std::string scripts = dataFolder + "/scripts/" + c.mode;
    // Four keys are common to both: Label, ProgramArguments, RunAtLoad and QueueDirectories. The
    // root job adds UserName, which makes five.
    EXPECT_EQ(c.job->size(), c.userName ? 5u : 4u);
    EXPECT_EQ(*c.job->find("Label")->string(), std::string("com.orvane.mac.ovsr.") + c.mode);
    // The order counts: the input folder is the last argument, after the options. For root the
    // line ends in "-a", the data folder, "-u", "tester" and then scripts/root/input.
    std::vector<std::string> arguments{
        bundle + "/ovsr", "-t", scripts + "/tmp/input", "-o", scripts + "/output", "-a",
        dataFolder};
    arguments.insert(arguments.end(), c.forUser.begin(), c.forUser.end());
    arguments.push_back(scripts + "/input");
    EXPECT_EQ(texts(c.job->find("ProgramArguments")), arguments);
    // The runner must not start merely because its job is loaded; something in its input folder
    // starts it.
    EXPECT_EQ(*c.job->find("RunAtLoad")->boolean(), false);
    EXPECT_THAT(texts(c.job->find("QueueDirectories")), ElementsAre(scripts + "/input"));
    if (c.userName) {
      ASSERT_NE(c.job->find("UserName"), nullptr);
      EXPECT_EQ(*c.job->find("UserName")->string(), c.userName);
    } else {
      EXPECT_EQ(c.job->find("UserName"), nullptr);
    }
  }

  // systemd reads "%" in a unit as the start of a specifier, so "100%" has to be written "100%%",
  // and the blank in the path requires the quotes.
  EXPECT_THAT(ovTestReadFile(units / "com.orvane.mac.beaconer.service"),
              HasSubstr("ExecStart=\"" + home_.path().string() + "/Tidewell 100%%/Beaconer\""));
  // A watched folder of the job becomes a DirectoryNotEmpty line in the path unit.
  EXPECT_THAT(ovTestReadFile(units / "com.orvane.mac.beaconer.path"),
              HasSubstr("DirectoryNotEmpty=" + dataFolder + "/scripts/root/output\n"));
  EXPECT_THAT(ovTestReadFile(units / "com.orvane.mac.ovsr.user.path"),
              HasSubstr("DirectoryNotEmpty=" + dataFolder + "/scripts/user/input\n"));
  const std::string calls = ovTestReadFile(record);
  // Beaconer is enabled through its timer because it has an interval; the runner has none and is
  // enabled through its path unit. The "--" ends the options before the unit's name.
  EXPECT_THAT(calls, HasSubstr("enable --now --no-block -- com.orvane.mac.beaconer.timer"));
  EXPECT_THAT(calls, HasSubstr("enable --now --no-block -- com.orvane.mac.ovsr.user.path"));

  // A single entry also shows that finishing opened the page just once.
  EXPECT_THAT(opener_->opened, ElementsAre(kProfilePage));
}

// The units of both jobs as Tidewell installs them are what systemd loads, from a programs'
// folder whose name holds a blank, a "%" and a "$"; Beaconer's service runs it to its end.
TEST_F(OVDeskhandTest, SystemdLoadsTheUnitsOfBothJobs) {
  if (!ovTestUnitVerifierAvailable()) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd); ./run setup "
                    "installs it";
  }
  // systemd would replace "$HOME" in a command line by the variable's value, so the folder's name
  // must be written in a way that keeps it literal.
  settings().mainBundleFolder = home_.path() / "Tidewell 100% $HOME";
  OVTestHome::writeInfoPlist(settings().mainBundleFolder, OVTestHome::kBundleIdentifier);
  // Both programs must exist and be executable, since the verification also checks the commands
  // the units name.
  for (const char* program : {"Beaconer", "ovsr"}) {
    ovTestWriteProgram(settings().mainBundleFolder / program);
  }
  const fs::path units = home_.path() / "units";
  auto jobControl = std::make_shared<OVSystemdJobControl>(
      units, std::vector<std::string>{OV_JOB_CONTROL_RECORDER,
                                      (home_.path() / "job-control.txt").string()});
  ASSERT_TRUE(makeDeskhand(jobControl)->finishRegistration(enrolmentRecord()));

  std::vector<fs::path> files;
  for (const auto& unit : fs::directory_iterator(units)) files.push_back(unit.path());
  EXPECT_EQ(files.size(), 5u);  // Beaconer's service, timer and path unit; the runner's two
  OVUnitVerification verified = ovTestVerifyUnits(files, home_.path() / "systemd");
  EXPECT_TRUE(verified.passed) << verified.report;
  // The verifier can pass and still print warnings, so its report must not name any of these units
  // either.
  EXPECT_THAT(verified.report, ::testing::Not(HasSubstr("com.orvane")));

  const std::string service = ovTestReadFile(units / "com.orvane.mac.beaconer.service");
  EXPECT_THAT(service, HasSubstr("\nType=oneshot\n"));
  EXPECT_THAT(service, HasSubstr("\nDescription=Beaconer (launch job com.orvane.mac.beaconer)\n"));
}

// The runner ships apart from the client: without its program, an enrolment installs Beaconer's
// job alone and says why in the log file, not on the person's terminal, every unit it installed
// is one systemd loads, and the start of the app after the program has appeared installs the
// runner's job.
// An enrolment may be made again in a home whose check-in record an earlier one left (the person
// deleted only the registration record): the agent's schedule there says nothing is due, yet the
// new enrolment's server must hear from the agent at its first launch.
TEST_F(OVDeskhandTest, AFinishedEnrolmentAsksTheAgentForACheckin) {
  const fs::path marker = ovu_forceCheckinFileURL(settings());
  // Removes the whole folder, so the marker has to be created together with its folder and cannot
  // be one left from before.
  fs::remove_all(marker.parent_path());
  ASSERT_TRUE(makeDeskhand()->finishRegistration(enrolmentRecord()));

  const std::optional<OVPlistDictionary> written = ovu_readPropertyListDictionary(marker);
  ASSERT_TRUE(written) << "no forced check-in marker at " << marker;
  // The client asks for this check-in on its own account, so the marker must not say that the
  // server did.
  EXPECT_EQ(*written->find("initiatedByServer")->boolean(), false);
}

TEST_F(OVDeskhandTest, TheRunnersJobWaitsForItsProgram) {
  const fs::path logs = home_.path() / "logs";
  OVLog::configure(logs, "Tidewell", "tester");
  // Puts the global log settings back however the test ends, including the early return of a
  // failed ASSERT. Being declared before the level and console helpers, it is destroyed after
  // them.
  struct LogsBack {
    ~LogsBack() { OVLog::configure({}, "Tidewell", "tester"); }
  } logsBack;
  // The levels of a running Tidewell: every line to the log file, Info and above to the console.
  OVScopedLogLevel levels(OVLogLevelPacket);
  OVLog::setConsoleLevel(OVLogLevelInfo);
  OVConsoleRecorder console;
  ovTestWriteProgram(settings().mainBundleFolder / "Beaconer");
  const fs::path units = home_.path() / "units";
  auto jobControl = std::make_shared<OVSystemdJobControl>(
      units, std::vector<std::string>{OV_JOB_CONTROL_RECORDER,
                                      (home_.path() / "job-control.txt").string()});

  // Not registered: nothing to install, whatever is there.
  const fs::path registration = OVRegistrationModel::registrationFile(settings());
  // Moved aside instead of deleted, because the later steps need the same registration and its
  // identity again.
  fs::rename(registration, home_.path() / "registration.aside");
  ovTestWriteProgram(settings().mainBundleFolder / "ovsr");
  makeDeskhand(jobControl)->installRunnerThatAppeared();
  EXPECT_FALSE(fs::exists(ovu_runnerJobFile(settings())));
  // Takes the program away and brings the registration back: the next step needs the opposite
  // case, a registered device without a runner.
  fs::remove(settings().mainBundleFolder / "ovsr");
  fs::rename(home_.path() / "registration.aside", registration);

  // A file by the runner's name that cannot run is no runner either.
  ovTestWriteFile(settings().mainBundleFolder / "ovsr", "#!/bin/sh\n");
  auto deskhand = makeDeskhand(jobControl);
  // A missing runner does not make the enrolment fail; Beaconer's job is installed and the result
  // is still true.
  ASSERT_TRUE(deskhand->finishRegistration(enrolmentRecord()));
  EXPECT_TRUE(fs::exists(ovu_beaconerJobFile(settings())));
  EXPECT_FALSE(fs::exists(ovu_runnerJobFile(settings())));
  std::vector<fs::path> files;
  for (const auto& unit : fs::directory_iterator(units)) files.push_back(unit.path());
  EXPECT_EQ(files.size(), 3u) << "Beaconer's service, timer and path unit only";
  EXPECT_THAT(ovTestReadFile(OVLog::primaryLogFileName()),
              HasSubstr("The runner's job is not installed: its program " +
                        (settings().mainBundleFolder / "ovsr").string() +
                        " is not there. Installs and scripts wait in their folders until an "
                        "administrator installs the runner there"));
  // The same message must be absent from the console, although Info and above would be shown
  // there.
  EXPECT_EQ(console.count("runner"), 0u) << ::testing::PrintToString(console.lines());
  if (ovTestUnitVerifierAvailable()) {
    OVUnitVerification verified = ovTestVerifyUnits(files, home_.path() / "systemd");
    EXPECT_TRUE(verified.passed) << verified.report;
  }

  // Still missing at the next start: still no job.
  makeDeskhand(jobControl)->installRunnerThatAppeared();
  EXPECT_FALSE(fs::exists(ovu_runnerJobFile(settings())));

  // The runner is installed; the next start of the app installs its job, once.
  ovTestWriteProgram(settings().mainBundleFolder / "ovsr");
  // A new deskhand stands for the next start of the app; it reads the registration from disk.
  auto started = makeDeskhand(jobControl);
  started->installRunnerThatAppeared();
  auto job = ovu_readPropertyListDictionary(ovu_runnerJobFile(settings()));
  ASSERT_TRUE(job);
  // The job installed late must equal the one the deskhand builds for an enrolment.
  EXPECT_EQ(*job, started->runnerJob(OVRunnerMode::User));
  EXPECT_TRUE(fs::exists(units / "com.orvane.mac.ovsr.user.path"));
  // Keeps the calls recorded so far: a second attempt with the job already in place must add
  // nothing to them.
  const std::string calls = ovTestReadFile(home_.path() / "job-control.txt");
  started->installRunnerThatAppeared();
  EXPECT_EQ(ovTestReadFile(home_.path() / "job-control.txt"), calls);
}

TEST_F(OVDeskhandTest, FinishingStopsAtTheFirstFailingStep) {
  {
    SCOPED_TRACE("Beaconer's job does not load: no runner job, no profile page");
    // Only loading fails here. Beaconer's job file has been written by then and stays, but the
    // steps after it must not run.
    jobControl_->loadSucceeds = false;
    auto deskhand = makeDeskhand();
    EXPECT_FALSE(deskhand->finishRegistration(enrolmentRecord()));
    EXPECT_TRUE(fs::exists(ovu_beaconerJobFile(settings())));
    EXPECT_FALSE(fs::exists(ovu_runnerJobFile(settings())));
    EXPECT_TRUE(opener_->opened.empty());
  }
  {
    SCOPED_TRACE("the record cannot be saved: nothing else happens");
    jobControl_->loadSucceeds = true;
    // Both parts share one recorder, so the calls of the first part must go before the second can
    // expect none.
    jobControl_->calls.clear();
    // Built before the data folder is removed, since the identity comes from the registration file
    // in it.
    auto record = enrolmentRecord();
    fs::remove_all(home_.dataFolder());
    // A plain file in the folder's place makes saving fail whatever rights the test runs with,
    // which changed permissions would not do for root.
    ovTestWriteFile(home_.dataFolder(), "a file where the data folder belongs");
    auto deskhand = makeDeskhand();
    EXPECT_FALSE(deskhand->finishRegistration(record));
    EXPECT_TRUE(jobControl_->calls.empty());
  }
}

TEST_F(OVDeskhandTest, AnInstalledProfileOrAPageThatIsNotHttpsIsNotOpened) {
  auto deskhand = makeDeskhand();
  // The server says that the profile is already installed, so finishing succeeds without opening
  // the page.
  ASSERT_TRUE(deskhand->finishRegistration(enrolmentRecord(/*profileInstalled=*/true)));
  EXPECT_TRUE(opener_->opened.empty());

  // The system's opener refuses a page that is not https before anything runs.
  settings().urlOpenerCommand = {"/nonexistent/opener"};
  auto plain = CertificateSigningRegistrationResponse::builder()
                   .setCheckinUrl(server_->checkinURL())
                   .setProfileInstallUrl("http://mdm.example/profile")
                   .buildPartial();
  auto systemDeskhand =
      std::make_shared<OVDeskhand>(settings(), std::make_shared<OVDevice>(settings()), jobControl_,
                                   ovu_commandURLOpener(settings()));
  // The record is set directly, without finishRegistration(), so that installProfiles() is the
  // only step tried.
  systemDeskhand->setRegistrationModel(
      OVRegistrationModel::initWithCertSigningResponse(*plain, enrolmentRecord()->identity()));
  OVConsoleRecorder console;
  EXPECT_FALSE(systemDeskhand->installProfiles());
  // Code 22 is EINVAL, the refusal of the address. Trying to start the nonexistent program would
  // have failed with a different error.
  EXPECT_TRUE(
      console.contains("The profiles installation failed: Error Domain=com.orvane.posix."
                       "error Code=22 \"Only https pages are opened"));
}

// Many servers have no profile page: an enrolment with them is complete, and nothing is logged
// as an error.
TEST_F(OVDeskhandTest, AServerWithoutAProfilePageIsNoError) {
  auto answer = CertificateSigningRegistrationResponse::builder()
                    .setCheckinUrl(server_->checkinURL())
                    .setRetireUrl(server_->retireURL())
                    .buildPartial();
  auto record = OVRegistrationModel::initWithCertSigningResponse(
      *answer, OVRegistrationModel::initFromFile(settings())->identity());
  OVConsoleRecorder console;
  auto deskhand = makeDeskhand();
  ASSERT_TRUE(deskhand->finishRegistration(record));
  // Having no page to open counts as success, so a caller may treat false as a real failure.
  EXPECT_TRUE(deskhand->installProfiles());
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_TRUE(console.contains("Info: No profile page to open: the server names none"));
  for (const std::string& line : console.lines()) {
    // rfind() with position 0 looks at the start of the line only, so "Error:" further along in a
    // message does not count.
    EXPECT_NE(line.rfind("Error:", 0), 0u) << line;
  }
}

TEST_F(OVDeskhandTest, AWaitingForcedCheckinMarkerKeepsItsFlag) {
  OVScopedLogLevel level(OVLogLevelDebug);
  auto deskhand = makeDeskhand();
  const fs::path marker = ovu_forceCheckinFileURL(settings());
  // With the folder gone the first call below has to create the marker, and the second one then
  // finds it waiting.
  fs::remove_all(marker.parent_path());
  OVConsoleRecorder console;

  deskhand->forceCheckinInitiatedByServer(true);
  auto written = ovu_readPropertyListDictionary(marker);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written->find("initiatedByServer")->boolean(), true);
  EXPECT_TRUE(console.contains("the force checkin file has been created successfully!"));

  // The marker still waits, so this call must leave it alone. Writing false would lose the fact
  // that the server had asked for the check-in.
  deskhand->forceCheckinInitiatedByServer(false);
  EXPECT_EQ(*ovu_readPropertyListDictionary(marker)->find("initiatedByServer")->boolean(), true);
  EXPECT_TRUE(
      console.contains("Warning: -[OVDeskhand forceCheckinInitiatedByServer:]: the force "
                       "checkin file has been created already"));
}

TEST_F(OVDeskhandTest, TheMarkerAppearsInBeaconersWatchedFolderOnlyWhole) {
  auto deskhand = makeDeskhand();
  const fs::path marker = ovu_forceCheckinFileURL(settings());
  // The folder has to exist before it can be watched, and the watch has to start before the marker
  // is written.
  fs::create_directories(marker.parent_path());
  OVFolderCreations seen(marker.parent_path());

  deskhand->forceCheckinInitiatedByServer(false);
  // A launch ending meanwhile moves whatever else it finds there aside.
  EXPECT_THAT(seen.names(), ElementsAre("force_checkin.plist"));
  EXPECT_EQ(*ovu_readPropertyListDictionary(marker)->find("initiatedByServer")->boolean(), false);
  // Nothing may be left of the marker's preparation: the staging folder may hold folders but no
  // files.
  for (const fs::directory_entry& left :
       fs::directory_iterator(getScriptsStagingDirectoryURL(settings(), "user"))) {
    EXPECT_TRUE(left.is_directory()) << left.path();
  }
}

TEST_F(OVDeskhandTest, TheServerStatusDecidesWhetherTheDeviceIsRetired) {
  struct Case {
    int32_t status;
    const char* message;
    bool retired;
  };
  // Status 2 retires the device only with the text "Invalid Device"; with "Device busy" it is a
  // failure. Statuses 1 and 5 retire it without any text, and 3 is a failure whose description is
  // empty.
  const Case cases[] = {
      {1, "", true},  {5, "", true}, {2, "Invalid Device", true}, {2, "Device busy", false},
      {3, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.message);
    auto deskhand = makeDeskhand();
    ASSERT_TRUE(deskhand->finishRegistration(enrolmentRecord(true)));
    // The server keeps the requests of the earlier cases, so this case is measured by one more
    // than before.
    const size_t before = server_->retireRequests().size();
    auto answer = MacOSRetireResponse::builder().setStatus(c.status);
    // An empty text is left out of the answer altogether, so {3, ""} also shows that an absent
    // message gives an empty description.
    if (*c.message) answer.setErrorMessage(c.message);
    server_->enqueueRetire(ManagementServer::Answer::message(*answer.build()));

    std::optional<OVError> error = retire(*deskhand);

    auto requests = server_->retireRequests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "POST");
    // The retire sends no body, though its header names protobuf. The device is identified by the
    // client certificate it presents.
    EXPECT_TRUE(requests.back().body.empty());
    EXPECT_EQ(requests.back().header("Content-Type"), "application/x-protobuf");
    EXPECT_TRUE(requests.back().presentedClientCertificate);
    if (c.retired) {
      EXPECT_FALSE(error);
      // A successful retire clears the memory and the disk alike: record, identity, server name
      // and both job files.
      EXPECT_FALSE(deskhand->checkRegistration());
      EXPECT_EQ(deskhand->registrationModel(), nullptr);
      EXPECT_EQ(deskhand->identityRef(), nullptr);
      EXPECT_EQ(deskhand->server(), std::nullopt);
      EXPECT_FALSE(fs::exists(ovu_beaconerJobFile(settings())));
      EXPECT_FALSE(fs::exists(ovu_runnerJobFile(settings())));
      // The identity went with the retire; the next case enrols a fresh one.
      ovTestProvisionDevice(settings(), pki(), server_->checkinURL(), "device-9");
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, "com.orvane.protocol.error");
      EXPECT_EQ(error->code, 605);
      EXPECT_EQ(error->description, c.message);
      // A failed retire must leave the device fully enrolled, with its identity ready for another
      // attempt.
      EXPECT_TRUE(deskhand->checkRegistration());
      EXPECT_NE(deskhand->identityRef(), nullptr);
    }
  }
}

// Started on an enrolled device, the key stays in the key store until an exchange presents it.
TEST_F(OVDeskhandTest, AKeyLoadedFromTheKeyStoreIsDecodedForTheRetireThatPresentsIt) {
  // Saved first and loaded by a new deskhand, as at a start of the app; a record handed over in
  // memory would have its identity decoded already.
  ASSERT_TRUE(enrolmentRecord(true)->save(settings()));
  auto deskhand = makeDeskhand();
  ASSERT_TRUE(deskhand->registrationModel()->isRegistered());
  EXPECT_FALSE(deskhand->registrationModel()->isIdentityDecoded());
  // The identity is absent here because it is not decoded yet, not because the device lacks one,
  // so a null does not mean unregistered.
  EXPECT_EQ(deskhand->identityRef(), nullptr);
  // Status 3 is a failure, so the registration stays. The result of the retire is not looked at;
  // only the certificate presented matters here.
  server_->enqueueRetire(
      ManagementServer::Answer::message(*MacOSRetireResponse::builder().setStatus(3).build()));

  retire(*deskhand);

  ASSERT_FALSE(server_->retireRequests().empty());
  EXPECT_TRUE(server_->retireRequests().back().presentedClientCertificate);
}

TEST_F(OVDeskhandTest, ARefusedRetireRemovesNothing) {
  // A 401 completes without an error and yet removes nothing, while a 500 is reported with its
  // status as the code. No error therefore does not prove that the device was retired;
  // checkRegistration() tells.
  const std::pair<int, bool> statuses[] = {{401, false}, {500, true}};
  for (const auto& [status, reported] : statuses) {
    SCOPED_TRACE(status);
    auto deskhand = makeDeskhand();
    ASSERT_TRUE(deskhand->finishRegistration(enrolmentRecord(true)));
    server_->enqueueRetire(ManagementServer::Answer::httpStatus(status));
    std::optional<OVError> error = retire(*deskhand);
    EXPECT_EQ(error.has_value(), reported);
    if (error) {
      EXPECT_EQ(error->domain, "com.orvane.http.error");
      EXPECT_EQ(error->code, status);
    }
    EXPECT_TRUE(deskhand->checkRegistration());
    EXPECT_TRUE(fs::exists(ovu_beaconerJobFile(settings())));
    // Reads the record from disk again, since the deskhand's copy in memory could outlive a
    // deleted file.
    EXPECT_TRUE(OVRegistrationModel::initFromFile(settings())->isRegistered());
  }
}

TEST_F(OVDeskhandTest, ServerNamesTheCheckinHostWithItsPort) {
  auto deskhand = makeDeskhand();
  EXPECT_EQ(deskhand->server(), "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_TRUE(deskhand->checkRegistration());
  deskhand->setRegistrationModel(nullptr);
  EXPECT_EQ(deskhand->server(), std::nullopt);
}

TEST_F(OVDeskhandTest, DeletingTheRegistrationFileIsReportedOnceHoweverOftenMonitoringStarted) {
  // The deskhand gets a queue of the test's own, so the observer can check that it is called
  // there.
  auto queue = std::make_shared<OVSerialQueue>("FileMonitorQueue");
  auto deskhand = std::make_shared<OVDeskhand>(settings(), std::make_shared<OVDevice>(settings()),
                                               jobControl_, opener_, queue);
  std::mutex mutex;
  std::condition_variable changed;
  int reports = 0;
  bool onMonitorQueue = false;
  // The observer refers to locals of this test, so monitoring has to be stopped and the queue
  // drained before they go out of scope. It runs on another thread, hence the mutex.
  deskhand->setRegistrationChangedObserver([&] {
    std::lock_guard lock(mutex);
    ++reports;
    onMonitorQueue = queue->isCurrent();
    changed.notify_all();
  });
  // The app starts monitoring each time it shows the registered state.
  deskhand->monitorRegistration();
  deskhand->monitorRegistration();
  deskhand->monitorRegistration();
  ASSERT_TRUE(deskhand->isMonitoringRegistration());

  fs::remove(OVRegistrationModel::registrationFile(settings()));
  {
    std::unique_lock lock(mutex);
    // The predicate also covers a report that came before the wait began, whose notification would
    // otherwise be missed.
    ASSERT_TRUE(changed.wait_for(lock, kOVTestWaitLimit, [&] { return reports > 0; }));
  }
  // Stopping joins the watch, so any further report is on the queue by now; drain it.
  deskhand->stopMonitoringRegistration();
  EXPECT_FALSE(deskhand->isMonitoringRegistration());
  // Runs before the lock is taken: a late report on the queue needs the same mutex, and waiting
  // for it with the mutex held would never end.
  queue->sync([] {});
  std::lock_guard lock(mutex);
  // Three starts must amount to one watch; with three, the single deletion would have been
  // reported three times.
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(onMonitorQueue);
}

TEST_F(OVDeskhandTest, WithoutARegistrationFileNothingIsMonitored) {
  // Removed before the deskhand is built, so it starts without a record and has no file to watch.
  // Asking it to monitor must then do nothing.
  fs::remove(OVRegistrationModel::registrationFile(settings()));
  auto deskhand = makeDeskhand();
  deskhand->monitorRegistration();
  EXPECT_FALSE(deskhand->isMonitoringRegistration());
  EXPECT_FALSE(deskhand->checkRegistration());
  EXPECT_EQ(deskhand->registrationModel(), nullptr);
}

}  // namespace
