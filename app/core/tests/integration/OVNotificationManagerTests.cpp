#include "app/core/OVNotificationManager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "app/core/OVAppShell.h"
#include "app/core/OVPackageSignalReceiver.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVPackageSignals.h"
#include "testsupport/OVFakeNotificationService.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"

namespace {

using namespace std::chrono_literals;

// Sends one package progress signal with Beaconer's own sender.
bool emitPackageSignal(const char* member, const char* name, const char* bundleID) {
  OVError error;
  bool sent = ovu_sessionBusSignalEmitter()->emitSignal(member, name, bundleID, &error);
  EXPECT_TRUE(sent) << error.description;
  return sent;
}

// These tests run on a session bus of their own (dbus-run-session), which the bus opens by
// default, as it opens the user's in the application.
class OVNotificationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OVError error;
    bus_ = OVDesktopBus::open(std::nullopt, &error);
    ASSERT_NE(bus_, nullptr) << error.description;
  }

  // Drives the bus as the application's loop does until `done` holds.
  template <class Predicate>
  bool pumpUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline || !bus_->wait(100ms)) return false;
    }
    return true;
  }

  std::shared_ptr<OVDesktopBus> bus_;
};

TEST_F(OVNotificationManagerTest, BannersOfOnePackageReplaceEachOther) {
  OVFakeNotificationService service;
  OVScopedLogLevel level(OVLogLevelDebug);
  OVConsoleRecorder console;
  OVNotificationManager manager(bus_);

  // Three banners in a row, before any answer: the later ones still replace the first.
  manager.sendNotification("Downloading", "Editor is being downloaded", "com.example.ed");
  manager.sendNotification("Installing", "Editor is being installed", "com.example.ed");
  manager.sendNotification("Finished", "Editor installation finished", "com.example.ed");
  manager.sendNotification("Downloading", "Viewer is being downloaded", "com.example.view");
  ASSERT_TRUE(pumpUntil([&] { return console.count("Local Notification delivered") == 3; }));

  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Finished");
  EXPECT_EQ(shown[0].body, "Editor installation finished");
  EXPECT_EQ(shown[0].appName, "Tidewell");
  // The desktop finds Tidewell's entry and icon by name, so its banners are grouped with it.
  for (const auto& banner : service.waitForCalls(3, 0ms)) {
    EXPECT_EQ(banner.desktopEntry, "com.orvane.tidewell");
    EXPECT_EQ(banner.appIcon, "com.orvane.tidewell");
  }
  EXPECT_EQ(shown[1].body, "Viewer is being downloaded");
  // The banner in between was superseded while the first was on its way, and never sent.
  EXPECT_EQ(service.waitForCalls(3, 0ms).size(), 3u);
  EXPECT_TRUE(
      console.contains("Local Notification delivered (ID: com.example.ed, title: "
                       "Finished, message: Editor installation finished)"));

  // Without an identifier, each banner gets a new UUID of its own: two alike stand side by side.
  console.clear();
  manager.sendNotification("Notice", "Tidewell is up to date");
  manager.sendNotification("Notice", "Tidewell is up to date");
  ASSERT_TRUE(pumpUntil([&] { return console.count("Local Notification delivered") == 2; }));
  shown = service.shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[2].body, "Tidewell is up to date");
  EXPECT_EQ(shown[3].body, "Tidewell is up to date");
  // A new random UUID: 8-4-4-4-12 upper-case hexadecimal digits, version 4.
  auto isRandomUUID = [](const std::string& text) {
    if (text.size() != 36 || text[14] != '4') return false;
    for (size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-'
               : !std::isxdigit(static_cast<unsigned char>(text[i])) ||
                     std::islower(static_cast<unsigned char>(text[i]))) {
        return false;
      }
    }
    return true;
  };
  const std::string delivered = "delivered (ID: ";
  std::set<std::string> identifiers;
  for (const std::string& line : console.lines()) {
    const size_t at = line.find(delivered);
    if (at == std::string::npos) continue;
    const std::string identifier = line.substr(at + delivered.size(), 36);
    if (isRandomUUID(identifier)) identifiers.insert(identifier);
  }
  EXPECT_EQ(identifiers.size(), 2u);
}

TEST_F(OVNotificationManagerTest, AFailedBannerIsOnlyLogged) {
  OVScopedLogLevel level(OVLogLevelDebug);
  OVConsoleRecorder console;
  {
    // No notification service on the bus.
    OVNotificationManager manager(bus_);
    manager.sendNotification("Failed", "Editor has failed to install", "com.example.ed");
    ASSERT_TRUE(pumpUntil([&] { return console.contains("error: addNotificationRequest - "); }));
    EXPECT_TRUE(console.contains("ServiceUnknown"));
  }
  console.clear();
  OVNotificationManager withoutBus(nullptr);
  withoutBus.sendNotification("Failed", "Editor has failed to install", "com.example.ed");
  EXPECT_TRUE(console.contains("error: addNotificationRequest - No session bus"));
}

TEST_F(OVNotificationManagerTest, PackageSignalsFromBeaconerBecomeBanners) {
  OVFakeNotificationService service;
  auto notifier = std::make_shared<OVNotificationManager>(bus_);
  auto receiver = std::make_shared<OVPackageSignalReceiver>(bus_);
  OVTestHome home;
  OVAppShell shell(home.settings(), OVRunningApp{}, nullptr,
                   OVAppShell::Views{nullptr, nullptr, notifier, nullptr, nullptr});
  receiver->observe([&](const std::string& name, const std::map<std::string, std::string>& info) {
    shell.showInstallationProcessLocalNotification(name, info);
  });

  ASSERT_TRUE(emitPackageSignal(kOVDownloadingNotification, "Editor", "com.example.ed"));
  ASSERT_TRUE(pumpUntil([&] { return service.shown().size() == 1; }));
  ASSERT_TRUE(emitPackageSignal(kOVInstallationStartedNotification, "Editor", "com.example.ed"));
  // Empty texts count as missing: the banner falls back to its defaults.
  ASSERT_TRUE(emitPackageSignal(kOVInstallationFailedNotification, "", ""));
  ASSERT_TRUE(pumpUntil([&] { return service.waitForCalls(3, 0ms).size() == 3; }));

  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Installing");
  EXPECT_EQ(shown[0].body, "Editor is being installed");
  EXPECT_EQ(shown[1].summary, "Failed");
  EXPECT_EQ(shown[1].body, "Application has failed to install");
}

}  // namespace
