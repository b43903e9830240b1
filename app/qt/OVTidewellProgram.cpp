#include "app/qt/OVTidewellProgram.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "app/qt/OVAlert.h"
#include "app/qt/OVSingleInstance.h"
#include "app/qt/OVTidewellApplication.h"
#include "app/qt/OVTidewellStyle.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVDesktopBus.h"
#include "foundation/platform/OVTerminationSignalWatch.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVSettingsFile.h"

namespace {

// How long `tidewell --quit` takes at most, the request and the wait for the running Tidewell to
// end together: below the ten seconds the package's removal gives it, start-up included.
constexpr std::chrono::seconds kQuitLimit{9};

// The alert speaks of another platform's folder; the log says where Tidewell runs from here and
// what changes that.
void logInstallFolders(const OVSettings& settings) {
  std::string folders;
  for (const std::filesystem::path& folder : settings.appInstallFolders) {
    folders += (folders.empty() ? "" : ", ") + folder.string();
  }
  OVLog::log(OVLogLevelError,
             "Tidewell runs only from below its install folders (%@); the setting "
             "\"appInstallFolders\" of %@ changes them",
             folders.empty() ? "none" : folders, ovu_settingsFileURL(settings));
}

}  // namespace

void ovu_keepNoDrawingWorkers() {
  // The raster engine hands a gradient filled over a hundred pixel lines or more to the global
  // thread pool in parts; the pool starts a worker for each part and keeps them for half a
  // minute, their stacks and heaps with them. Nothing else of Tidewell's uses the pool.
  QThreadPool::globalInstance()->setMaxThreadCount(1);
  QThreadPool::globalInstance()->setExpiryTimeout(0);
}

int ovu_runTidewell(QApplication& application, OVTidewellLaunch launch) {
  const OVSettings& settings = launch.settings;
  application.setStyle(new OVTidewellStyle(application.style()->name()));
  ovu_keepNoDrawingWorkers();
  // Before anything is written: root started with the user's home (sudo -E) would otherwise
  // leave folders there that the user's own Tidewell cannot use. Until the log has its folder
  // it writes to the console only.
  if (const char* informative = OVAppShell::refusal(settings, launch.app)) {
    OVLog::log(OVLogLevelError, "Tidewell refuses to run as %@ (user id %@) from %@: %@",
               launch.app.userName, launch.app.effectiveUserId, launch.app.executable, informative);
    // By text: the same literal need not have one address in every translation unit.
    if (std::string_view(informative) == OVAppShell::kFolderAlert) logInstallFolders(settings);
    ovu_runCriticalAlert(nullptr, OVAppShell::kAlertMessage, informative);
    return 1;
  }

  ovu_configureLog(settings);
  for (const std::string& warning : launch.settingsWarnings) {
    OVLog::log(OVLogLevelWarning, "%@", warning);
  }

  // SIGTERM at logout, or SIGINT, ends the loop like Quit, so that the clean-up below runs. The
  // watch ends with the loop: a signal during the clean-up after it ends the process.
  OVError signalError;
  auto terminationSignals = std::make_unique<OVTerminationSignalWatch>(&signalError);
  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (*terminationSignals) {
    signalNotifier =
        std::make_unique<QSocketNotifier>(terminationSignals->descriptor(), QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &application,
                     [watch = terminationSignals.get(), &application] {
                       const int number = watch->takeSignal();
                       if (number == 0) return;
                       OVLog::log(OVLogLevelInfo, "Signal %@: Tidewell quits", number);
                       application.quit();
                     });
  } else {
    OVLog::log(OVLogLevelWarning, "%@", signalError.description);
  }

  const std::filesystem::path socket = OVSingleInstance::socketPath(settings);
  const std::filesystem::path lock = OVSingleInstance::lockPath(settings);
  OVSingleInstance instance;
  const OVSingleInstance::Claim claim = instance.claim(lock);
  if (claim != OVSingleInstance::Claim::Ours) {
    if (OVSingleInstance::askRunningInstanceToShow(OVSingleInstance::runningSocket(lock, socket))) {
      OVLog::log(OVLogLevelInfo, "Tidewell is already running; its window comes to the front");
      return 0;
    }
    if (claim == OVSingleInstance::Claim::Another) {
      OVLog::log(OVLogLevelInfo,
                 "Tidewell is already running; it did not take the request to show its window");
      return 0;
    }
  }

  OVError busError;
  std::shared_ptr<OVDesktopBus> bus = OVDesktopBus::open(std::nullopt, &busError);
  if (!bus) {
    OVLog::log(OVLogLevelWarning, "No session bus: no banners and no package progress (%@)",
               busError.description);
  }

  OVTidewellApplication::Options options;
  options.settings = settings;
  options.app = launch.app;
  options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  options.deskhand = OVDeskhand::init(settings);
  options.bus = bus;
  if (launch.webSurfaces) options.webSurfaces = launch.webSurfaces(settings);
  OVTidewellApplication tidewell(std::move(options));

  OVSingleInstance::Requests requests;
  requests.show = [&tidewell] { tidewell.anotherLaunch(); };
  requests.quit = [&tidewell] {
    OVLog::log(OVLogLevelInfo, "Asked to quit by a later launch: Tidewell quits");
    tidewell.shell().quit();
  };
  instance.listen(socket, std::move(requests));
  QObject::connect(&application, &QCoreApplication::aboutToQuit,
                   [&tidewell] { tidewell.willTerminate(); });

  // The start-up runs inside the loop, so that a refusal's request to end is heard.
  bool refused = false;
  QTimer::singleShot(0, &application, [&tidewell, &refused] { refused = !tidewell.start(); });
  const int status = application.exec();
  signalNotifier.reset();
  terminationSignals.reset();
  return refused ? 1 : status;
}

int ovu_quitRunningTidewell(const OVSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + kQuitLimit;
  const std::filesystem::path lock = OVSingleInstance::lockPath(settings);
  if (!OVSingleInstance::askRunningInstanceToQuit(
          OVSingleInstance::runningSocket(lock, OVSingleInstance::socketPath(settings)))) {
    return 0;
  }
  // It lets go of its lock as it ends; a Tidewell too old to know the request never does. The
  // wait has what the request left of the limit (the request takes well under it).
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(0));
  OVError error;
  OVFileLock ended(lock);
  if (ended.lock(left, &error)) {
    OVLog::log(OVLogLevelInfo, "The running Tidewell has quit");
  } else {
    OVLog::log(OVLogLevelWarning, "The running Tidewell was asked to quit and has not: %@",
               error.description);
  }
  return 0;
}
