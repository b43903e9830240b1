/*
 * Runs retire() on a test home that enrol() has filled, then checks what is left. The server name,
 * the logs and the current token survive, the script folders stay but are emptied, and the other
 * seeded settings and files go. Launch agents and retire() share one recording job control, which
 * keeps each removal as a line of text, so both the labels and their order can be compared.
 * Further tests repeat retire() on its own result and run it on a home that was never enrolled.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/jobs/OVLaunchAgent.h"
#include "foundation/jobs/OVRetire.h"
#include "foundation/log/OVLog.h"
#include "foundation/storage/OVAPNSToken.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Stored as both the current and the last sent token, so a test can tell which of the two was
// cleared.
constexpr const char* kToken = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

class OVRetireTest : public ::testing::Test {
 protected:
  OVSettings& settings() { return home.settings(); }
  fs::path data() { return home.dataFolder(); }
  OVUserDefaults defaults() { return OVUserDefaults::standardUserDefaults(settings()); }

  // Gives the package cache plus input and output folders for two owners, each with and without
  // "tmp": 1 + 2 * 2 * 2 = 9 folders.
  std::vector<fs::path> scriptFolders() {
    std::vector<fs::path> folders = {getPackageCacheDirectoryURL(settings())};
    for (const char* owner : {"root", "user"}) {
      for (std::optional<std::string> sub :
           {std::optional<std::string>(), std::optional<std::string>("tmp")}) {
        folders.push_back(getScriptsInputDirectoryURL(settings(), owner, sub));
        folders.push_back(getScriptsOutputDirectoryURL(settings(), owner, sub));
      }
    }
    return folders;
  }

  // The file name and the label are separate because they may differ, as they do for the ovsr job.
  // Saving must record no call in jobs, or the exact call list checked after retire() would not
  // match.
  void writeJob(const std::string& fileName, const std::string& label) {
    OVLaunchAgent agent(settings().launchAgentsFolder / fileName, settings(), jobs);
    agent.setDict(OVPlistDictionary{{"Label", label}, {"Program", "/opt/orvane/program"}});
    ASSERT_TRUE(agent.save());
  }

  // An enrolled device with everything the client leaves behind.
  void enrol() {
    // A failed ASSERT in a helper returns from the helper only; the test that called it goes on,
    // already marked as failed.
    ASSERT_TRUE(defaults().setObject("ORBServer", "mdm.example.com"));
    ASSERT_TRUE(defaults().setObject("AppStorePageURL", "https://store.example.com"));
    ASSERT_TRUE(defaults().setObject("RegisteredUserName", "alice"));
    for (const fs::path& folder : scriptFolders()) ovTestWriteFile(folder / "result.plist", "r");
    ovTestWriteFile(getPackageCacheDirectoryURL(settings()) / "PackageInfo.plist", "p");
    // The two ovlog files are the ones here that must outlive retire(); the other names must be
    // gone afterwards.
    for (const char* name :
         {"scriptsign.cer", "scripts.plist", "checkin.plist", ".checkin.plist.spare",
          "registration.plist", "ovlog.txt", "ovlog_beaconer.txt"}) {
      ovTestWriteFile(data() / name, name);
    }
    OVAPNSToken token;
    token.setCurrent(kToken);
    token.setLastSent(kToken);
    ASSERT_TRUE(token.saveToURL(OVAPNSToken::fileURL(settings())));
    ovTestWriteFile(OVLSecIdentity::identityFile(settings()), "identity");
    writeJob("com.orvane.mac.ovsr.plist", "com.orvane.mac.ovsr.user");
    writeJob("com.orvane.mac.beaconer.plist", "com.orvane.mac.beaconer");
  }

  // Members are built in this order and destroyed in reverse, so the level is raised before the
  // home and the console exist and is given back after both are gone. The tests need it high
  // enough for the Info lines they look for.
  OVScopedLogLevel logLevel{OVLogLevelPacket};
  OVTestHome home;
  OVConsoleRecorder console;
  std::shared_ptr<OVRecordingJobControl> jobs = std::make_shared<OVRecordingJobControl>();
};

}  // namespace

TEST_F(OVRetireTest, RemovesEveryTraceOfTheEnrolmentButTheServerNameAndTheLogs) {
  enrol();
  retire(settings(), *jobs);

  EXPECT_TRUE(console.contains("Info: Removing this computer's enrolment"));
  EXPECT_EQ(defaults().stringForKey("ORBServer"), "mdm.example.com");
  EXPECT_FALSE(defaults().objectForKey("AppStorePageURL"));
  EXPECT_FALSE(defaults().objectForKey("RegisteredUserName"));

  for (const fs::path& folder : scriptFolders()) {
    // Emptying is not enough to pass: a folder deleted along with its files fails here.
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_TRUE(fs::is_empty(folder)) << folder;
  }
  for (const char* name : {"scriptsign.cer", "scripts.plist", "checkin.plist",
                           ".checkin.plist.spare", "registration.plist"}) {
    EXPECT_FALSE(fs::exists(data() / name)) << name;
  }
  EXPECT_TRUE(fs::exists(data() / "ovlog.txt"));
  EXPECT_TRUE(fs::exists(data() / "ovlog_beaconer.txt"));

  std::shared_ptr<OVAPNSToken> token = OVAPNSToken::initFromURL(OVAPNSToken::fileURL(settings()));
  ASSERT_TRUE(token);
  // The token file is rewritten rather than deleted: only the record of what was last sent is
  // cleared.
  EXPECT_EQ(token->current(), kToken);
  EXPECT_EQ(token->lastSent(), "");

  EXPECT_FALSE(fs::exists(OVLSecIdentity::identityFile(settings())));
  // With its file gone, loading still returns an object, one that is not configured, rather than
  // null.
  EXPECT_FALSE(OVLSecIdentity::loadIdentityFromKeyChain(settings())->isConfigured());

  EXPECT_TRUE(fs::is_empty(settings().launchAgentsFolder));
  // The match is exact and ordered: ovsr goes before beaconer, each named by the label inside its
  // plist and not by its file name.
  EXPECT_THAT(jobs->calls,
              ElementsAre("remove com.orvane.mac.ovsr.user", "remove com.orvane.mac.beaconer"));
}

TEST_F(OVRetireTest, RunsAgainOverWhatAnEarlierRetireLeft) {
  enrol();
  retire(settings(), *jobs);
  // Clears what the first run recorded, so that the checks below speak of the second run alone.
  jobs->calls.clear();
  console.clear();

  retire(settings(), *jobs);
  EXPECT_EQ(defaults().stringForKey("ORBServer"), "mdm.example.com");
  EXPECT_EQ(OVAPNSToken::initFromURL(OVAPNSToken::fileURL(settings()))->current(), kToken);
  EXPECT_THAT(jobs->calls, IsEmpty());
  // The second run still looks for the plist, reports it as absent and asks for no removal.
  EXPECT_TRUE(console.contains(
      "OVLaunchAgent: plist " +
      (settings().launchAgentsFolder / "com.orvane.mac.beaconer.plist").string() + " not found"));
  for (const fs::path& folder : scriptFolders()) EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(OVRetireTest, CreatesNothingThatWasNotThere) {
  // This one setting is all the home holds. Once it is removed no defaults file may remain, and no
  // token file may appear just because retire() clears the last sent value.
  ASSERT_TRUE(defaults().setObject("AppStorePageURL", "https://store.example.com"));
  retire(settings(), *jobs);
  EXPECT_FALSE(fs::exists(OVAPNSToken::fileURL(settings())));
  EXPECT_FALSE(fs::exists(defaults().fileURL()));
  EXPECT_FALSE(defaults().objectForKey("ORBServer"));
  EXPECT_THAT(jobs->calls, IsEmpty());
}
