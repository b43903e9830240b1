#include "app/core/OVAppShell.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "foundation/crypto/OVCryptoAlgorithms.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVAPNSToken.h"

namespace {

constexpr unsigned kRunningLogLevel = 6;

struct Banner {
  const char* name;
  const char* title;
  const char* suffix;  // follows the package name
};

constexpr Banner kBanners[] = {
    {kOVDownloadingNotification, "Downloading", " is being downloaded"},
    {kOVInstallationStartedNotification, "Installing", " is being installed"},
    {kOVInstallationFinishedNotification, "Finished", " installation finished"},
    {kOVInstallationFailedNotification, "Failed", " has failed to install"},
};

// A payload as the log shows it: {key = value; ...}, lists in parentheses.
std::string describe(const OVPlistValue& value) {
  if (const bool* flag = value.boolean()) return *flag ? "1" : "0";
  if (const int64_t* number = value.integer()) return std::to_string(*number);
  if (const double* number = value.real()) return std::to_string(*number);
  if (const std::string* text = value.string()) return "\"" + *text + "\"";
  if (const OVPlistData* data = value.data()) return "<" + std::to_string(data->size()) + " bytes>";
  if (const OVPlistArray* list = value.array()) {
    std::string joined;
    for (const OVPlistValue& element : *list) {
      joined += (joined.empty() ? "" : ", ") + describe(element);
    }
    return "(" + joined + ")";
  }
  if (const OVPlistDictionary* dictionary = value.dictionary()) {
    std::string joined;
    for (const auto& [key, element] : *dictionary) joined += key + " = " + describe(element) + "; ";
    return "{" + joined + "}";
  }
  return "<date>";
}

}  // namespace

OVRunningApp OVRunningApp::current() {
  return OVRunningApp{ovu_effectiveUserId(), ovu_userName(), ovu_executablePath()};
}

std::string ovu_pushTokenText(std::span<const uint8_t> deviceToken) {
  std::string text;
  text.reserve(deviceToken.size() * 2);
  char digits[3];
  for (uint8_t byte : deviceToken) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

bool ovu_isInstalledBelow(const std::filesystem::path& executable,
                          const std::vector<std::filesystem::path>& folders) {
  const std::filesystem::path program = executable.lexically_normal();
  if (!program.is_absolute()) return false;
  for (const std::filesystem::path& folder : folders) {
    const std::filesystem::path root = folder.lexically_normal();
    if (!root.is_absolute()) continue;
    // Component by component: "/opt/TidewellX" is not below "/opt/Tidewell".
    auto [rootEnd, programAt] =
        std::mismatch(root.begin(), root.end(), program.begin(), program.end());
    // A trailing separator leaves an empty last component, which matches any child.
    const bool rootDone =
        rootEnd == root.end() || (std::next(rootEnd) == root.end() && rootEnd->empty());
    if (rootDone && programAt != program.end()) return true;
  }
  return false;
}

OVAppShell::OVAppShell(const OVSettings& settings, OVRunningApp app,
                       std::shared_ptr<OVDeskhand> deskhand, Views views)
    : settings_(settings),
      app_(std::move(app)),
      deskhand_(std::move(deskhand)),
      views_(std::move(views)) {}

bool OVAppShell::applicationDidFinishLaunching() {
  // The log files get every line from here on. The console, a terminal or the journal, keeps
  // what it got until now (Info and above, unless the level was raised before): debugging lines,
  // the start-up's own details and whole exchanged messages are for the files.
  OVLog::setConsoleLevel(OVLog::logLevel());
  OVLog::setLogLevel(kRunningLogLevel);
  if (!validateApp()) return false;
  // Tidewell mostly rests: the crypto library's algorithms are checked (and its providers
  // loaded) only when it first talks to the server.
  if (deskhand_) deskhand_->setFirstRequestPreparation(ovu_registerCryptoAlgorithmsOnce);
  // A runner installed since the enrolment gets its job now.
  if (deskhand_) deskhand_->installRunnerThatAppeared();
  if (views_.pushSource) {
    views_.pushSource->registerForRemoteNotifications(
        [this](std::span<const uint8_t> token) { didRegisterForRemoteNotifications(token); },
        [this](const OVPlistDictionary& payload) { didReceiveRemoteNotification(payload); });
  }
  if (views_.packageProgress) {
    views_.packageProgress->observe(
        [this](const std::string& name, const std::map<std::string, std::string>& info) {
          showInstallationProcessLocalNotification(name, info);
        });
  }
  showMainWindow();
  return true;
}

void OVAppShell::applicationWillTerminate() { deskhand_->clean(); }

bool OVAppShell::applicationShouldTerminateAfterLastWindowClosed() const {
  std::shared_ptr<OVRegistrationModel> record = deskhand_->registrationModel();
  return !record || !record->isRegistered();
}

bool OVAppShell::applicationShouldHandleReopen(bool) {
  if (mainWindow_) return false;
  showMainWindow();
  return true;
}

void OVAppShell::didRegisterForRemoteNotifications(std::span<const uint8_t> deviceToken) {
  const std::filesystem::path file = OVAPNSToken::fileURL(settings_);
  std::shared_ptr<OVAPNSToken> token = file.empty() ? nullptr : OVAPNSToken::initFromURL(file);
  if (!token) token = std::make_shared<OVAPNSToken>();
  token->setCurrent(ovu_pushTokenText(deviceToken));
  // A token that cannot be stored is asked for again at the next start.
  if (!file.empty()) (void)token->saveToURL(file);
  OVLog::log(OVLogLevelDebug, "Push token: %@", token->current());
}

void OVAppShell::didReceiveRemoteNotification(const OVPlistDictionary& payload) {
  OVLog::log(OVLogLevelDebug, "Got push notification %@", describe(OVPlistValue(payload)));
  const OVPlistValue* ov = payload.find("ov");
  if (ov && ov->dictionary() && ov->dictionary()->find("checkin")) {
    deskhand_->forceCheckinInitiatedByServer(true);
  }
}

void OVAppShell::showMainWindow() {
  views_.windows->activateApplication();
  if (std::optional<OVWindowId> previous = std::exchange(mainWindow_, std::nullopt)) {
    views_.windows->closeWindow(*previous);
  }
  mainWindow_ = views_.windows->openWindow(OVWindowKind::Main);
  removeTrayIcon();
}

void OVAppShell::showAboutWindow() {
  views_.windows->activateApplication();
  // One About window: an earlier one closes, so no window is left that the shell forgot.
  if (std::optional<OVWindowId> previous = std::exchange(aboutWindow_, std::nullopt)) {
    views_.windows->closeWindow(*previous);
  }
  aboutWindow_ = views_.windows->openWindow(OVWindowKind::About);
  removeTrayIcon();
}

void OVAppShell::hideWindows() { views_.windows->closeAllWindows(); }

void OVAppShell::quit() { views_.windows->terminate(); }

void OVAppShell::checkForUpdates() {
  if (!canCheckForUpdates()) {
    OVLog::log(OVLogLevelInfo, "This computer is not enrolled: there is no agent to check in");
    return;
  }
  deskhand_->forceCheckinInitiatedByServer(false);
}

bool OVAppShell::canCheckForUpdates() const {
  std::shared_ptr<OVRegistrationModel> record =
      deskhand_ ? deskhand_->registrationModel() : nullptr;
  return record && record->isRegistered();
}

void OVAppShell::windowWillClose(OVWindowId window) {
  if (aboutWindow_ == window) {
    aboutWindow_.reset();
  } else if (mainWindow_ == window) {
    mainWindow_.reset();
  } else {
    // A window the shell has already let go of (replaced or closed by the shell itself).
    return;
  }
  if (!mainWindow_ && !aboutWindow_) addTrayIcon();
}

void OVAppShell::addTrayIcon() {
  if (trayShown_) return;
  views_.tray->addItem(kTrayIcon, kTrayOpenTitle, [this] { showMainWindow(); });
  trayShown_ = true;
}

void OVAppShell::removeTrayIcon() {
  if (!trayShown_) return;
  views_.tray->removeItem();
  trayShown_ = false;
}

void OVAppShell::showInstallationProcessLocalNotification(
    const std::string& name, const std::map<std::string, std::string>& info) {
  auto value = [&info](const char* key, const char* fallback) {
    auto found = info.find(key);
    return found == info.end() ? std::string(fallback) : found->second;
  };
  const std::string package = value(kOVPackageNameKey, kDefaultPackageName);
  const std::string identifier = value(kOVPackageBundleIDKey, kDefaultBannerIdentifier);
  for (const Banner& banner : kBanners) {
    if (name == banner.name) {
      OVLog::log(OVLogLevelInfo, "Package %@: %@", package, banner.title);
      views_.notifier->sendNotification(banner.title, package + banner.suffix, identifier);
      return;
    }
  }
  // The signal's name is Beaconer's identifier, which says something only to a developer.
  OVLog::log(OVLogLevelDebug, "Package signal %@ for %@ has no banner", name, package);
}

bool OVAppShell::validateApp() {
  OVLog::log(OVLogLevelDetail, "validateApp: username=%@, path=%@", app_.userName, app_.executable);
  if (const char* informative = refusal(settings_, app_)) {
    refuse(informative);
    return false;
  }
  return true;
}

const char* OVAppShell::refusal(const OVSettings& settings, const OVRunningApp& app) {
  if (app.effectiveUserId == 0) return kRootAlert;
  if (!ovu_isInstalledBelow(app.executable, settings.appInstallFolders)) return kFolderAlert;
  return nullptr;
}

void OVAppShell::refuse(const char* informative) {
  views_.windows->runCriticalAlert(kAlertMessage, informative);
  views_.windows->terminate();
}
