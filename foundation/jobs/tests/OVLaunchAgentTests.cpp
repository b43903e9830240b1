/*
 * Exercises OVLaunchAgent on real files below a test home, with a job control that records its
 * calls in place of the system's. The tests open agents through the fixture, save, restart or
 * remove a job, and then look at the file on disk, the console lines and the recorded calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/jobs/OVLaunchAgent.h"
#include "foundation/log/OVLog.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// The values include text, a boolean, a number and an array, so reading back an equal dictionary
// checks each of these kinds. Another label gives a job that differs in that key alone.
OVPlistDictionary beaconerJob(const std::string& label = "com.orvane.mac.beaconer") {
  return OVPlistDictionary{
      {"Label", label},
      {"Program", "/opt/orvane/Beaconer"},
      {"RunAtLoad", true},
      {"StartInterval", 1800},
      {"QueueDirectories", OVPlistArray{"/data/scripts/user/output", "/data/scripts/root/output"}},
  };
}

class OVLaunchAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder below the test home plays the privileged one, so the tests need no special rights.
    settings().privilegedFolder = home.path() / "system";
    // Stands in for a privileged writer: writes its standard input to the path it is given.
    settings().privilegedWriterCommand = {"/usr/bin/tee"};
  }
  // Agents keep a reference to these settings, so a later change also reaches an agent that is
  // already open.
  OVSettings& settings() { return home.settings(); }
  fs::path agents() { return home.path() / "config/LaunchAgents"; }
  // Each call reads the file anew, so open(file)->dict() shows what is on disk and not what
  // another agent holds in memory.
  std::unique_ptr<OVLaunchAgent> open(const fs::path& path) {
    return std::make_unique<OVLaunchAgent>(path, settings(), jobs);
  }

  // Declared first, so it is built before the other members and destroyed after them.
  OVScopedLogLevel logLevel{OVLogLevelPacket};
  OVTestHome home;
  OVConsoleRecorder console;
  std::shared_ptr<OVRecordingJobControl> jobs = std::make_shared<OVRecordingJobControl>();
};

}  // namespace

TEST_F(OVLaunchAgentTest, SavesIntoAMissingFolderAndReadsTheJobBack) {
  fs::path file = agents() / "com.orvane.mac.beaconer.plist";
  std::unique_ptr<OVLaunchAgent> agent = open(file);
  EXPECT_FALSE(agent->dict());
  EXPECT_EQ(agent->path(), file);

  // Without a dictionary save() returns before it creates anything.
  EXPECT_FALSE(agent->save());
  EXPECT_TRUE(console.contains("OVLaunchAgent plist for " + file.string() + " failed:"));
  EXPECT_FALSE(fs::exists(file));

  agent->setDict(beaconerJob());
  EXPECT_TRUE(agent->save());
  EXPECT_TRUE(console.contains("Debug: OVLaunchAgent plist save succeeded: " + file.string()));
  // This is mode 0644. The bits are compared for equality, so a file that is too open fails as
  // well as one that is too closed.
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_NE(ovTestReadFile(file).find("<?xml"), std::string::npos);
  EXPECT_EQ(open(file)->dict(), beaconerJob());
  // Saving alone must leave the job control unasked.
  EXPECT_TRUE(jobs->calls.empty());
}

TEST_F(OVLaunchAgentTest, WritesInThePrivilegedFolderOnlyThroughThePrivilegedWriter) {
  // save() creates the folder only on its ordinary branch, and tee creates none, so the test has
  // to.
  fs::create_directories(settings().privilegedFolder / "LaunchAgents");
  fs::path privileged = settings().privilegedFolder / "LaunchAgents/job.plist";
  std::unique_ptr<OVLaunchAgent> agent = open(privileged);
  agent->setDict(beaconerJob());
  EXPECT_TRUE(agent->save());
  EXPECT_TRUE(console.contains("authopen write start to path " + privileged.string()));
  EXPECT_TRUE(
      console.contains("authopen write complete to path " + privileged.string() + ": status 0"));
  EXPECT_EQ(open(privileged)->dict(), beaconerJob());

  // A writer that fails, or none at all, fails the save and leaves the file as it was.
  for (std::vector<std::string> writer :
       {std::vector<std::string>{"/bin/false"}, std::vector<std::string>{}}) {
    // /bin/false starts but exits with status 1; the empty command fails before a process is
    // started.
    settings().privilegedWriterCommand = writer;
    std::unique_ptr<OVLaunchAgent> failing = open(privileged);
    // The label differs from the one on disk, so a write that slipped through would show in the
    // comparison below.
    failing->setDict(beaconerJob("changed"));
    EXPECT_FALSE(failing->save());
    EXPECT_EQ(open(privileged)->dict(), beaconerJob());
  }

  // Outside the privileged folder (a name that merely begins like it included) the writer is
  // never asked, so a failing one does not matter.
  settings().privilegedWriterCommand = {"/bin/false"};
  // The saves above logged "authopen" lines, which would make the last check fail.
  console.clear();
  // The second path lies in "systemish" beside "system": the same text at the start, but another
  // component.
  for (const fs::path& plain :
       {agents() / "job.plist", fs::path(settings().privilegedFolder.string() + "ish/job.plist")}) {
    std::unique_ptr<OVLaunchAgent> ordinary = open(plain);
    ordinary->setDict(beaconerJob());
    EXPECT_TRUE(ordinary->save()) << plain;
  }
  EXPECT_FALSE(console.contains("authopen"));
}

TEST_F(OVLaunchAgentTest, RestartUnloadsThenLoadsAndAnswersWithTheLoad) {
  fs::path file = agents() / "job.plist";
  std::unique_ptr<OVLaunchAgent> agent = open(file);
  jobs->unloadSucceeds = false;  // a job that was not loaded
  // True although the unload failed, as the load alone decides.
  EXPECT_TRUE(agent->restart());
  EXPECT_THAT(jobs->calls, ElementsAre("unload " + file.string(), "load " + file.string()));
  EXPECT_TRUE(console.contains("OVLaunchAgent plist reload: " + file.string()));

  // The reverse case: a successful unload does not make up for a failed load.
  jobs->unloadSucceeds = true;
  jobs->loadSucceeds = false;
  EXPECT_FALSE(agent->restart());
}

TEST_F(OVLaunchAgentTest, RemovePathDeletesTheFileAndForgetsTheJobByItsLabel) {
  fs::path file = agents() / "job.plist";
  std::unique_ptr<OVLaunchAgent> agent = open(file);
  agent->setDict(beaconerJob());
  ASSERT_TRUE(agent->save());

  OVLaunchAgent::removePath(file, *jobs);
  EXPECT_FALSE(fs::exists(file));
  // The file is called job.plist, so this name can only have come from the "Label" inside it.
  EXPECT_THAT(jobs->calls, ElementsAre("remove com.orvane.mac.beaconer"));

  // The second removal finds no file and so has no label to pass on, which keeps the count at one
  // call.
  OVLaunchAgent::removePath(file, *jobs);
  EXPECT_TRUE(console.contains("Error: OVLaunchAgent: plist " + file.string() + " not found"));
  EXPECT_EQ(jobs->calls.size(), 1u);
}

TEST_F(OVLaunchAgentTest, RemovePathLeavesAJobWithoutAUsableLabelAlone) {
  struct Case {
    OVPlistDictionary job;
    std::string logged;
  };
  // The first three count as having no label: the key is absent, empty or a number. The last two
  // hold text that is refused as a label, which is logged as an error instead of a warning.
  const std::vector<Case> cases = {
      {{{"Program", "/bin/true"}}, "Warning: OVLaunchAgent: there is no job id in plist"},
      {{{"Label", ""}}, "Warning: OVLaunchAgent: there is no job id in plist"},
      {{{"Label", 42}}, "Warning: OVLaunchAgent: there is no job id in plist"},
      {{{"Label", "../../escape"}}, "Error: OVLaunchAgent: the job id in plist"},
      {{{"Label", "two words"}}, "Error: OVLaunchAgent: the job id in plist"},
  };
  fs::path file = agents() / "job.plist";
  for (const Case& c : cases) {
    std::unique_ptr<OVLaunchAgent> agent = open(file);
    agent->setDict(c.job);
    ASSERT_TRUE(agent->save());
    // Drops the lines of the earlier cases; the first three expect the same text, so an old line
    // could pass for a new one.
    console.clear();
    OVLaunchAgent::removePath(file, *jobs);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(console.contains(c.logged)) << c.logged;
  }
  // Checked after the loop, so one stray call in any of the five cases fails the test.
  EXPECT_TRUE(jobs->calls.empty());
}
