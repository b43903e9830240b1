#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/OVDeskhand.h"
#include "app/core/OVShellViews.h"
#include "foundation/base/OVPlistValue.h"
#include "foundation/base/OVSettings.h"
#include "foundation/platform/OVPackageSignals.h"

// Who runs Tidewell and from where, for validateApp.
struct OVRunningApp {
  unsigned effectiveUserId = 0;
  std::string userName;
  std::filesystem::path executable;

  // The facts of this process.
  static OVRunningApp current();
};

// The package progress notification names and the keys of their user information.
// The names are those of the signals Beaconer sends.
inline constexpr const char* kOVDownloadingNotification = kOVPackageDownloadingSignal;
inline constexpr const char* kOVInstallationStartedNotification =
    kOVPackageInstallationStartedSignal;
inline constexpr const char* kOVInstallationFinishedNotification =
    kOVPackageInstallationFinishedSignal;
inline constexpr const char* kOVInstallationFailedNotification = kOVPackageInstallationFailedSignal;
inline constexpr const char* kOVPackageNameKey = "OVOVPNameNotificationUserInfoKey";
inline constexpr const char* kOVPackageBundleIDKey = "OVOVPBundleIDNotificationUserInfoKey";

// Tidewell's application logic without a toolkit: start-up checks, which windows and whether
// the tray item show, when the application ends, the push token and push payloads, and the
// banners of Beaconer's package progress. The toolkit forwards its events here and implements
// the views. Not thread-safe: every call is made on the main thread.
class OVAppShell {
 public:
  struct Views {
    std::shared_ptr<OVWindows> windows;
    std::shared_ptr<OVTray> tray;
    std::shared_ptr<OVNotifier> notifier;
    // Either may be null: nothing then arrives from it.
    std::shared_ptr<OVPushSource> pushSource;
    std::shared_ptr<OVPackageProgressSource> packageProgress;
  };

  static constexpr const char* kTrayIcon = "TrayIcon";
  static constexpr const char* kTrayOpenTitle = "Open";
  static constexpr const char* kAlertMessage = "Tidewell Error";
  static constexpr const char* kRootAlert = "Please login as regular user";
  static constexpr const char* kFolderAlert =
      "Please copy Tidewell to Applications folder before continuing";
  static constexpr const char* kDefaultPackageName = "Application";
  static constexpr const char* kDefaultBannerIdentifier = "com.orvane.deskhand";

  OVAppShell(const OVSettings& settings, OVRunningApp app, std::shared_ptr<OVDeskhand> deskhand,
             Views views);

  // Start-up: sets the log level to 6 (the console keeps the level it had), validates the
  // application (a refused one has shown its alert and asked to end, and nothing else runs:
  // false), checks the crypto algorithms, registers for pushes, observes package progress and
  // shows the main window.
  bool applicationDidFinishLaunching();
  // Cancels the device-side setup's exchange in progress.
  void applicationWillTerminate();
  // The application ends with its last window only while the device is not registered.
  bool applicationShouldTerminateAfterLastWindowClosed() const;
  // Reopening (from the launcher) brings the main window back when it is closed.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

  // Stores the device token for Beaconer, which sends it to the server.
  void didRegisterForRemoteNotifications(std::span<const uint8_t> deviceToken);
  // A payload holding "ov" -> "checkin" starts a forced check-in.
  void didReceiveRemoteNotification(const OVPlistDictionary& payload);

  void showMainWindow();
  void showAboutWindow();
  void hideWindows();
  void quit();
  // Asks Beaconer to check in now; a computer not enrolled has no Beaconer to ask, and nothing
  // is done.
  void checkForUpdates();
  // Whether checkForUpdates() can act now: the computer is enrolled.
  bool canCheckForUpdates() const;
  // The toolkit reports every window that closes.
  void windowWillClose(OVWindowId window);

  // The banner of one package progress notification; other names show nothing.
  void showInstallationProcessLocalNotification(const std::string& name,
                                                const std::map<std::string, std::string>& info);

  // False, after a critical alert and a request to end the application, when Tidewell runs as
  // root (effective user id 0, whatever the name) or from outside the install folders.
  bool validateApp();
  // The same checks without the views: the informative text of the alert that refuses `app`,
  // or null when it may run. The program asks it before it writes anything.
  static const char* refusal(const OVSettings& settings, const OVRunningApp& app);

  bool isTrayItemShown() const { return trayShown_; }
  std::optional<OVWindowId> mainWindow() const { return mainWindow_; }
  std::optional<OVWindowId> aboutWindow() const { return aboutWindow_; }
  const std::shared_ptr<OVDeskhand>& deskhand() const { return deskhand_; }

 private:
  void addTrayIcon();
  void removeTrayIcon();
  void refuse(const char* informative);

  OVSettings settings_;
  OVRunningApp app_;
  std::shared_ptr<OVDeskhand> deskhand_;
  Views views_;
  std::optional<OVWindowId> mainWindow_;
  std::optional<OVWindowId> aboutWindow_;
  bool trayShown_ = false;
};

// `deviceToken` as lower-case hexadecimal digits, two per byte.
std::string ovu_pushTokenText(std::span<const uint8_t> deviceToken);

// True when `executable` lies below one of `folders`, compared by whole path components.
bool ovu_isInstalledBelow(const std::filesystem::path& executable,
                          const std::vector<std::filesystem::path>& folders);
