/*
 * Runs the systemd job control against a scripted systemctl and compares the exact command lines
 * it issues and the unit files it leaves. A test writes a job's property list, calls load, unload
 * or remove, and then reads calls(), which also empties the record for the next step. Timer and
 * path units are the triggers, started and stopped as they are enabled and disabled; the service
 * is enabled only for a job that runs at load, and is disabled without being stopped. What an
 * earlier load set up decides which disable commands a later call issues.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/jobs/OVSystemdJobControl.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVSystemdUnits.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* kLabel = "com.orvane.mac.beaconer";

// Covers each kind of unit at once: StartInterval leads to the timer, QueueDirectories to the path
// unit, and RunAtLoad to enabling the service itself. Tests remove or change keys to drop one of
// them.
OVPlistDictionary scheduledBeaconerJob() {
  return OVPlistDictionary{
      {"Label", kLabel},
      {"Program", "/opt/orvane/Beaconer"},
      {"RunAtLoad", true},
      {"StartInterval", 1800},
      {"QueueDirectories", OVPlistArray{"/data/scripts/user/output", "/data/scripts/root/output"}},
  };
}

// A job control whose "systemctl" is a script that records each call as one line and fails
// the calls whose verb is listed in the file "fail".
class OVSystemdJobControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path script = home.path() / "systemctl";
    // "--user" is the script's first argument, so the verb is "$2". grep -x compares whole lines,
    // and when the "fail" file does not exist grep fails quietly and the script ends with 0.
    ovTestWriteFile(script, "#!/bin/sh\necho \"$*\" >> '" + (home.path() / "calls").string() +
                                "'\ngrep -qx \"$2\" '" + (home.path() / "fail").string() +
                                "' 2>/dev/null && exit 1\nexit 0\n");
    // Without the execute bit the script could not be started as a command.
    fs::permissions(script, fs::perms::owner_all);
    // The vector is the start of each command line; the verb and unit names are added after
    // "--user", which is why the expected lines begin with it.
    jobs = std::make_unique<OVSystemdJobControl>(
        units, std::vector<std::string>{script.string(), "--user"});
  }

  // Each call overwrites the same file, so a path returned earlier refers to the job written last.
  fs::path writeJob(const OVPlistDictionary& job) {
    fs::path file = home.path() / "LaunchAgents" / "job.plist";
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(ovu_writePropertyList(file, OVPlistValue(job)));
    return file;
  }
  // Reading consumes the record: the file is deleted, and a missing file counts as no calls. Tests
  // also call this just to discard the commands of a preparing step.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(ovTestReadFile(home.path() / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(home.path() / "calls");
    return lines;
  }
  // Stays in force for the rest of the test. The newline ends the line that grep -x compares with
  // the verb.
  void failVerb(const std::string& verb) { ovTestWriteFile(home.path() / "fail", verb + "\n"); }
  bool unitExists(const std::string& suffix) { return fs::exists(units / (kLabel + suffix)); }

  OVTestHome home;
  OVConsoleRecorder console;
  // SetUp does not create this folder; a load has to, and a refused load must leave it absent.
  fs::path units = home.path() / "config/systemd/user";
  std::unique_ptr<OVSystemdJobControl> jobs;
};

}  // namespace

TEST_F(OVSystemdJobControlTest, LoadWritesTheUnitsAndEnablesTheTriggersAndTheRunAtLoadService) {
  fs::path job = writeJob(scheduledBeaconerJob());
  // The reload has to come before the enabling, because systemd learns of newly written unit files
  // through it.
  EXPECT_TRUE(jobs->load(job));
  // The service enabled "--now" runs at once and again at every login; the caller does not
  // wait for that run to end.
  EXPECT_THAT(calls(),
              ElementsAre("--user daemon-reload",
                          "--user enable --now --no-block -- com.orvane.mac.beaconer.timer "
                          "com.orvane.mac.beaconer.path com.orvane.mac.beaconer.service"));
  EXPECT_EQ(ovTestReadFile(units / "com.orvane.mac.beaconer.service"),
            ovu_systemdUnitsForJob(scheduledBeaconerJob())->service);
  EXPECT_TRUE(unitExists(".timer"));
  EXPECT_TRUE(unitExists(".path"));
}

TEST_F(OVSystemdJobControlTest, ReloadingWithoutATriggerOrRunAtLoadDisablesThem) {
  ASSERT_TRUE(jobs->load(writeJob(scheduledBeaconerJob())));
  calls();
  OVPlistDictionary changed = scheduledBeaconerJob();
  changed.remove("StartInterval");
  changed.set("RunAtLoad", false);
  // Dropping the interval stops and disables the timer ("--now"), while turning off RunAtLoad only
  // disables the service. The path unit keeps its trigger and is enabled again.
  EXPECT_TRUE(jobs->load(writeJob(changed)));
  // The service is no longer started at login, and a run in progress is not stopped.
  EXPECT_THAT(
      calls(),
      ElementsAre("--user disable --now -- com.orvane.mac.beaconer.timer",
                  "--user disable -- com.orvane.mac.beaconer.service", "--user daemon-reload",
                  "--user enable --now --no-block -- com.orvane.mac.beaconer.path"));
  EXPECT_FALSE(unitExists(".timer"));
  EXPECT_TRUE(unitExists(".path"));
  // The service file is replaced with the text for the changed job, not left from the first load.
  EXPECT_EQ(ovTestReadFile(units / "com.orvane.mac.beaconer.service"),
            ovu_systemdUnitsForJob(changed)->service);

  EXPECT_TRUE(jobs->load(writeJob(changed)));  // nothing left to disable
  EXPECT_THAT(calls(),
              ElementsAre("--user daemon-reload",
                          "--user enable --now --no-block -- com.orvane.mac.beaconer.path"));
}

TEST_F(OVSystemdJobControlTest, UnloadDisablesTheTriggersAndLeavesTheServiceRunning) {
  fs::path job = writeJob(scheduledBeaconerJob());
  EXPECT_FALSE(jobs->unload(job));  // not loaded yet
  EXPECT_THAT(calls(), IsEmpty());

  ASSERT_TRUE(jobs->load(job));
  calls();
  EXPECT_TRUE(jobs->unload(job));
  EXPECT_THAT(calls(), ElementsAre("--user disable --now -- com.orvane.mac.beaconer.timer "
                                   "com.orvane.mac.beaconer.path",
                                   "--user disable -- com.orvane.mac.beaconer.service"));
  // Unloading keeps the unit files; deleting them is left to remove().
  EXPECT_TRUE(unitExists(".service"));

  // A job that runs at load and has no trigger is still known, and unloaded.
  OVPlistDictionary loginOnly = scheduledBeaconerJob();
  loginOnly.remove("StartInterval");
  loginOnly.remove("QueueDirectories");
  ASSERT_TRUE(jobs->load(writeJob(loginOnly)));
  calls();
  // The path still fits: the job file was rewritten in place with the login-only job.
  EXPECT_TRUE(jobs->unload(job));
  EXPECT_THAT(calls(), ElementsAre("--user disable -- com.orvane.mac.beaconer.service"));
}

TEST_F(OVSystemdJobControlTest, RemoveDisablesAndDeletesEveryUnitOfTheLabel) {
  ASSERT_TRUE(jobs->load(writeJob(scheduledBeaconerJob())));
  calls();
  // Takes the label, not a job file, so it works without the property list. The reload comes last,
  // once the units are disabled.
  EXPECT_TRUE(jobs->remove(kLabel));
  EXPECT_THAT(calls(), ElementsAre("--user disable --now -- com.orvane.mac.beaconer.timer "
                                   "com.orvane.mac.beaconer.path",
                                   "--user disable -- com.orvane.mac.beaconer.service",
                                   "--user daemon-reload"));
  EXPECT_FALSE(unitExists(".service"));
  EXPECT_FALSE(unitExists(".timer"));
  EXPECT_FALSE(unitExists(".path"));

  EXPECT_TRUE(jobs->remove(kLabel));  // nothing left to do
  EXPECT_THAT(calls(), IsEmpty());
  // A label becomes part of a file name and of a command line: "../../etc" would lead out of the
  // unit folder and "-h" would read as an option. They are refused before any command runs.
  for (const char* unusable : {"../../etc", "-h", "--help"}) {
    EXPECT_FALSE(jobs->remove(unusable)) << unusable;
  }
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(OVSystemdJobControlTest, AFailingCommandOrAnUnusableJobFailsTheLoad) {
  fs::path job = writeJob(scheduledBeaconerJob());
  // The script now ends with 1 for this verb, and both the verb and that status appear in the
  // console line.
  failVerb("enable");
  EXPECT_FALSE(jobs->load(job));
  EXPECT_TRUE(console.contains("Job control enable failed with status 1"));

  OVPlistDictionary unusable = scheduledBeaconerJob();
  // A program without an absolute path makes the job unusable.
  unusable.set("Program", "Beaconer");
  // Removes what the failed load above wrote, so that the check below shows the refused job
  // creating no folder.
  fs::remove_all(units);
  calls();
  EXPECT_FALSE(jobs->load(writeJob(unusable)));
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_FALSE(fs::exists(units));

  EXPECT_FALSE(jobs->load(home.path() / "missing.plist"));
  EXPECT_FALSE(jobs->unload(home.path() / "missing.plist"));

  OVSystemdJobControl absent(units, {(home.path() / "no-systemctl").string()});
  EXPECT_FALSE(absent.load(job));
}

TEST_F(OVSystemdJobControlTest, WithoutAUnitFolderNothingIsTouched) {
  fs::path job = writeJob(scheduledBeaconerJob());
  // Unit names must never be taken relative to the working folder.
  fs::path previous = fs::current_path();
  // Makes the home the working folder, where the file created next has the very name a unit would
  // have. An empty unit folder joined to that name would point at it.
  fs::current_path(home.path());
  ovTestWriteFile(home.path() / "com.orvane.mac.beaconer.service", "");
  OVSystemdJobControl homeless({}, {(home.path() / "systemctl").string(), "--user"});
  EXPECT_FALSE(homeless.load(job));
  EXPECT_FALSE(homeless.unload(job));
  EXPECT_FALSE(homeless.remove(kLabel));
  // The working folder belongs to the whole process, so it is put back before the test home goes
  // away. The checks above are EXPECTs, which do not leave the test early and skip this.
  fs::current_path(previous);
  EXPECT_TRUE(fs::exists(home.path() / "com.orvane.mac.beaconer.service"));
  EXPECT_THAT(calls(), IsEmpty());
}
