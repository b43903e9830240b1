#include "app/core/OVAppShell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/storage/OVAPNSToken.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Windows that exist only as ids, closed as the toolkit closes them: reported to the shell.
class RecordingWindows : public OVWindows {
 public:
  void activateApplication() override { calls.push_back("activate"); }
  OVWindowId openWindow(OVWindowKind kind) override {
    // Ids start at 1 and are not reused, so a test can tell a replaced window from the one before
    // it.
    OVWindowId id = ++lastId;
    open.push_back(id);
    calls.push_back(std::string(kind == OVWindowKind::Main ? "open main " : "open about ") +
                    std::to_string(id));
    return id;
  }
  void closeWindow(OVWindowId window) override {
    calls.push_back("close " + std::to_string(window));
    // The id leaves the list before the shell is told, so whatever the shell does in
    // windowWillClose finds the list already without this window.
    std::erase(open, window);
    shell->windowWillClose(window);
  }
  void closeAllWindows() override {
    // Walks a copy, because closeWindow erases from `open` and would invalidate the iterators of a
    // loop over the list itself.
    for (OVWindowId window : std::vector<OVWindowId>(open)) closeWindow(window);
  }
  void runCriticalAlert(const std::string& message, const std::string& informative) override {
    calls.push_back("alert " + message + ": " + informative);
  }
  void terminate() override { calls.push_back("terminate"); }

  // Not owned. makeShell points it at the newest shell; closing a window before that would go
  // through a null pointer.
  OVAppShell* shell = nullptr;
  OVWindowId lastId = 0;
  std::vector<OVWindowId> open;
  std::vector<std::string> calls;
};

class RecordingTray : public OVTray {
 public:
  void addItem(const std::string& icon, const std::string& openTitle,
               std::function<void()> onOpen) override {
    calls.push_back("add " + icon + " " + openTitle);
    // Kept so that a test can play the click on "Open" by calling it.
    open = std::move(onOpen);
  }
  void removeItem() override {
    calls.push_back("remove");
    open = nullptr;
  }
  std::vector<std::string> calls;
  std::function<void()> open;
};

class RecordingNotifier : public OVNotifier {
 public:
  void sendNotification(const std::string& title, const std::string& message,
                        const std::string& identifier) override {
    // One string per banner, so a single comparison covers identifier, title and message, and
    // their order across calls.
    banners.push_back(identifier + " | " + title + " | " + message);
  }
  std::vector<std::string> banners;
};

// Members are destroyed in reverse order of declaration: the log level is put back first, then the
// shell goes before the deskhand and the fakes, and the test home goes last.
class OVAppShellTest : public ::testing::Test {
 protected:
  OVAppShellTest() {
    // One install folder lies outside the test home and one inside it, so the start-up check is
    // tried with more than a single allowed folder.
    home_.settings().appInstallFolders = {"/opt/Tidewell", home_.path() / "Applications"};
    fs::create_directories(home_.dataFolder());
  }

  // The default app passes the start-up checks: an ordinary uid and an executable below the first
  // install folder. Calling this again replaces the deskhand and the shell, so a reference from an
  // earlier call must not be used any more.
  OVAppShell& makeShell(OVRunningApp app = {1000, "tester", "/opt/Tidewell/bin/Tidewell"}) {
    deskhand_ =
        std::make_shared<OVDeskhand>(home_.settings(), std::make_shared<OVDevice>(home_.settings()),
                                     std::make_shared<OVRecordingJobControl>(), nullptr);
    shell_ = std::make_unique<OVAppShell>(
        home_.settings(), app, deskhand_,
        OVAppShell::Views{windows_, tray_, notifier_, nullptr, nullptr});
    // The windows are handed to the shell's constructor, so the way back can be set only once the
    // shell exists.
    windows_->shell = shell_.get();
    return *shell_;
  }

  // Tells three outcomes apart: no readable marker (nullopt), a check-in asked for by the server
  // (true) and one asked for at this computer (false).
  std::optional<bool> markerFlag() {
    auto marker = ovu_readPropertyListDictionary(ovu_forceCheckinFileURL(home_.settings()));
    if (!marker) return std::nullopt;
    return *marker->find("initiatedByServer")->boolean();
  }

  OVTestHome home_;
  std::shared_ptr<RecordingWindows> windows_ = std::make_shared<RecordingWindows>();
  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<OVDeskhand> deskhand_;
  std::unique_ptr<OVAppShell> shell_;
  // The start-up sets the log levels of the process: the next test gets them back as they were.
  OVScopedLogLevel levels_{OVLog::logLevel()};
};

// The uid alone decides who counts as root: uid 0 named "admin" is refused, while uid 1000 named
// "root" is accepted. Both refused root rows use an allowed path, so the folder check cannot be
// what stops them.
TEST_F(OVAppShellTest, ValidateAppRefusesRootAndForeignFolders) {
  struct Case {
    unsigned uid;
    const char* userName;
    std::string executable;
    const char* alert;  // null when accepted
  };
  const std::string home = home_.path().string();
  // The executable must lie below an install folder, compared by whole path components.
  // "/opt/TidewellX/Tidewell" shares only leading text with "/opt/Tidewell",
  // "/opt/Tidewell/../Other/Tidewell" climbs out of it, "/opt/Tidewell" is the folder itself, and
  // the path without a leading slash is relative.
  const Case cases[] = {
      {1000, "tester", "/opt/Tidewell/Tidewell", nullptr},
      {1000, "tester", "/opt/Tidewell/sub/dir/Tidewell", nullptr},
      {1000, "tester", home + "/Applications/Tidewell", nullptr},
      {0, "admin", "/opt/Tidewell/Tidewell", OVAppShell::kRootAlert},
      {0, "root", "/opt/Tidewell/Tidewell", OVAppShell::kRootAlert},
      {1000, "root", "/opt/Tidewell/Tidewell", nullptr},
      {1000, "tester", "/opt/TidewellX/Tidewell", OVAppShell::kFolderAlert},
      {1000, "tester", "/opt/Tidewell/../Other/Tidewell", OVAppShell::kFolderAlert},
      {1000, "tester", "/opt/Tidewell", OVAppShell::kFolderAlert},
      {1000, "tester", "opt/Tidewell/Tidewell", OVAppShell::kFolderAlert},
      {1000, "tester", "/home/shared/Tidewell", OVAppShell::kFolderAlert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + c.executable);
    // The rows share one window fake, so the calls of the row before must go. Its id counter keeps
    // running, which is why the accepted rows read the expected id from lastId.
    windows_->calls.clear();
    OVAppShell& shell = makeShell({c.uid, c.userName, c.executable});
    EXPECT_EQ(shell.applicationDidFinishLaunching(), c.alert == nullptr);
    if (c.alert) {
      // Nothing of the start-up runs after a refusal.
      EXPECT_THAT(windows_->calls,
                  ElementsAre(std::string("alert Tidewell Error: ") + c.alert, "terminate"));
    } else {
      EXPECT_THAT(windows_->calls,
                  ElementsAre("activate", "open main " + std::to_string(windows_->lastId)));
    }
  }
}

// Started from a terminal, Tidewell writes there what the journal gets: Info and above, unless
// the level was raised before. Its log file gets every line, whole exchanged messages included.
TEST_F(OVAppShellTest, TheConsoleKeepsItsLevelWhileTheLogFileGetsEveryLine) {
  // The second pass starts with the terminal already at Debug, a level that start-up must not
  // lower. The braces make that enumerator an unsigned, so that both elements of the list have one
  // type.
  for (const unsigned before : {OVLog::kInitialLevel, unsigned{OVLogLevelDebug}}) {
    SCOPED_TRACE(OVLog::levelName(before));
    OVScopedLogLevel level(before);
    // A folder per pass keeps lines of the first pass from satisfying the search in the second.
    const fs::path logs = home_.path() / ("logs-" + OVLog::levelName(before));
    OVLog::configure(logs, "Tidewell", "tester");
    OVConsoleRecorder console;
    // Start-up has to run after both the log file and the recorder are in place, because the
    // validateApp line looked for below is written during it.
    ASSERT_TRUE(makeShell().applicationDidFinishLaunching());
    OVLog::log(OVLogLevelInfo, "an info line");
    OVLog::log(OVLogLevelDebug, "a debug line");
    OVLog::log(OVLogLevelPacket, "a message dump");
    // The log is configured anew, without this pass's folder, before the file in it is read.
    OVLog::configure({}, "Tidewell", "tester");

    EXPECT_TRUE(console.contains("Info: an info line"));
    // Levels grow with detail, so this expects the debug line just in the pass that began at
    // Debug. The packet line below is more detailed still and stays off the terminal in both
    // passes.
    EXPECT_EQ(console.contains("a debug line"), before >= OVLogLevelDebug);
    EXPECT_FALSE(console.contains("a message dump"));
    // The start-up's own details, a function's name among them, are the file's, not a person's.
    EXPECT_EQ(console.contains("validateApp"), before >= OVLogLevelDetail);
    const std::string file = ovTestReadFile(logs / "ovlog.txt");
    for (const char* line :
         {"<Detail>: validateApp: username=tester, path=/opt/Tidewell/bin/Tidewell",
          "<Info>: an info line", "<Debug>: a debug line", "<Packet>: a message dump"}) {
      EXPECT_NE(file.find(line), std::string::npos) << line;
    }
  }
}

// The tray item follows the number of open windows, not the main window alone. Main is window 1
// and About window 2: closing 1 still leaves 2 open, so no item appears; closing 2 leaves none,
// and the item is added once.
TEST_F(OVAppShellTest, TheTrayItemShowsExactlyWhileNoWindowIsOpen) {
  OVAppShell& shell = makeShell();
  ASSERT_TRUE(shell.applicationDidFinishLaunching());
  EXPECT_FALSE(shell.isTrayItemShown());
  const OVWindowId main = *shell.mainWindow();

  shell.showAboutWindow();
  windows_->closeWindow(main);
  EXPECT_FALSE(shell.isTrayItemShown());
  windows_->closeWindow(*shell.aboutWindow());
  EXPECT_TRUE(shell.isTrayItemShown());
  EXPECT_THAT(tray_->calls, ElementsAre("add TrayIcon Open"));

  // The tray's "Open" brings the main window back and the item goes.
  tray_->open();
  EXPECT_FALSE(shell.isTrayItemShown());
  EXPECT_TRUE(shell.mainWindow());
  EXPECT_THAT(tray_->calls, ElementsAre("add TrayIcon Open", "remove"));

  // Showing the main window again replaces it without the tray flickering in between.
  const OVWindowId replaced = *shell.mainWindow();
  // The list must then hold just the new id, which shows that the old window was closed and not
  // left behind the new one.
  shell.showMainWindow();
  EXPECT_NE(*shell.mainWindow(), replaced);
  EXPECT_THAT(windows_->open, ElementsAre(*shell.mainWindow()));
  // Still the two calls from before. Passing through a moment without windows would have added
  // another "add" and "remove", making four.
  EXPECT_EQ(tray_->calls.size(), 2u);

  // Reopening does nothing while the main window is open, and shows it when it is closed.
  EXPECT_FALSE(shell.applicationShouldHandleReopen(true));
  // The item appears because hiding leaves no window open, so the reopening below starts from the
  // state it has when living in the tray.
  shell.hideWindows();
  EXPECT_TRUE(shell.isTrayItemShown());
  EXPECT_TRUE(shell.applicationShouldHandleReopen(false));
  EXPECT_TRUE(shell.mainWindow());
  EXPECT_FALSE(shell.isTrayItemShown());
}

// The same shell answers differently before and after the model is set, so it has to look at the
// registration when asked and not remember it from construction.
TEST_F(OVAppShellTest, OnlyAnUnregisteredAppEndsWithItsLastWindow) {
  OVAppShell& shell = makeShell();
  EXPECT_TRUE(shell.applicationShouldTerminateAfterLastWindowClosed());

  TestPKI pki(home_.path() / "pki");
  ovTestProvisionDevice(home_.settings(), pki, "https://127.0.0.1:1/checkin");
  // The deskhand was built before the device's files existed, so the model is read from them and
  // handed over by hand.
  deskhand_->setRegistrationModel(OVRegistrationModel::initFromFile(home_.settings()));
  EXPECT_FALSE(shell.applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(OVAppShellTest, ThePushTokenIsStoredAsHexKeepingWhatWasLastSent) {
  OVAppShell& shell = makeShell();
  // The bytes are picked for the formatting: 0x0a must keep its leading zero, 0xF0 must come out
  // in lower case and the final 0x00 must not be dropped. Six bytes give the twelve digits
  // "0abcdef00100".
  const uint8_t token[] = {0x0a, 0xbc, 0xde, 0xF0, 0x01, 0x00};
  shell.didRegisterForRemoteNotifications(token);
  auto stored = OVAPNSToken::initFromURL(OVAPNSToken::fileURL(home_.settings()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->current(), "0abcdef00100");
  EXPECT_EQ(stored->lastSent(), std::nullopt);

  // Plays a token that has been reported, so the next registration has something to preserve.
  stored->setLastSent("0abcdef00100");
  ASSERT_TRUE(stored->saveToURL(OVAPNSToken::fileURL(home_.settings())));
  const uint8_t next[] = {0xff};
  // The new token must replace the current one alone. Writing a fresh record, without carrying
  // over the stored one, would lose the last sent value.
  shell.didRegisterForRemoteNotifications(next);
  stored = OVAPNSToken::initFromURL(OVAPNSToken::fileURL(home_.settings()));
  EXPECT_EQ(stored->current(), "ff");
  EXPECT_EQ(stored->lastSent(), "0abcdef00100");
}

TEST_F(OVAppShellTest, OnlyAnOvCheckinPayloadForcesACheckinFromTheServer) {
  OVAppShell& shell = makeShell();
  // Near misses: an "ov" dictionary without "checkin", a payload without "ov", an "ov" that is a
  // string instead of a dictionary, and "checkin" at the top level.
  const OVPlistDictionary ignored[] = {
      {{"ov", OVPlistDictionary{}}},
      {{"aps", OVPlistDictionary{{"alert", "hello"}}}},
      {{"ov", "checkin"}},
      {{"checkin", 1}},
  };
  for (const OVPlistDictionary& payload : ignored) shell.didReceiveRemoteNotification(payload);
  EXPECT_EQ(markerFlag(), std::nullopt);

  // The value is 0 on purpose: the presence of the key asks for the check-in, whatever it holds.
  shell.didReceiveRemoteNotification({{"ov", OVPlistDictionary{{"checkin", 0}}}});
  EXPECT_EQ(markerFlag(), true);

  // "Check for Updates" asks the agent, which only an enrolled computer has.
  fs::remove(ovu_forceCheckinFileURL(home_.settings()));
  EXPECT_FALSE(shell.canCheckForUpdates());
  // Called although canCheckForUpdates has just said no: the method must hold back by itself and
  // leave no marker.
  shell.checkForUpdates();
  EXPECT_EQ(markerFlag(), std::nullopt);
  TestPKI pki(home_.path() / "pki");
  ovTestProvisionDevice(home_.settings(), pki, "https://127.0.0.1:1/checkin");
  deskhand_->setRegistrationModel(OVRegistrationModel::initFromFile(home_.settings()));
  EXPECT_TRUE(shell.canCheckForUpdates());
  shell.checkForUpdates();
  // False, where the push above left true: the marker records that the request came from this
  // computer.
  EXPECT_EQ(markerFlag(), false);
}

// Five signals give four banners, as the unknown one adds none. The editor's three carry the same
// identifier, its bundle id, which ties them to one package; the fake keeps each call, so all the
// stages can be checked.
TEST_F(OVAppShellTest, PackageProgressBecomesOneBannerPerPackage) {
  OVAppShell& shell = makeShell();
  OVConsoleRecorder console;
  // This test does not launch the shell, so the terminal level that start-up would set is set
  // here.
  OVScopedLogLevel terminal(OVLogLevelInfo);
  const std::map<std::string, std::string> editor = {{kOVPackageNameKey, "Editor"},
                                                     {kOVPackageBundleIDKey, "com.example.ed"}};
  shell.showInstallationProcessLocalNotification(kOVDownloadingNotification, editor);
  shell.showInstallationProcessLocalNotification(kOVInstallationStartedNotification, editor);
  shell.showInstallationProcessLocalNotification(kOVInstallationFailedNotification, editor);
  // Without package details the name falls back to "Application" and the identifier to
  // "com.orvane.deskhand".
  shell.showInstallationProcessLocalNotification(kOVInstallationFinishedNotification, {});
  shell.showInstallationProcessLocalNotification("OVOVPSomethingElse", editor);
  EXPECT_THAT(notifier_->banners,
              ElementsAre("com.example.ed | Downloading | Editor is being downloaded",
                          "com.example.ed | Installing | Editor is being installed",
                          "com.example.ed | Failed | Editor has failed to install",
                          "com.orvane.deskhand | Finished | Application installation finished"));
  // The terminal hears each banner in plain words, never the signals' identifiers.
  EXPECT_TRUE(console.contains("Info: Package Editor: Downloading"));
  EXPECT_TRUE(console.contains("Info: Package Application: Finished"));
  EXPECT_FALSE(console.contains("OVOVP"));
}

}  // namespace
