// Tidewell: the desktop application that enrols this computer with its management server and
// stays in the tray afterwards. It takes no command-line options of its own; everything it
// needs comes from its settings.
#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/core/OVURLOpener.h"
#include "app/qt/OVSingleInstance.h"
#include "app/qt/OVTidewellApplication.h"
#include "app/qt/web/OVWebSchemes.h"
#include "app/qt/web/OVWebSurfaceFactory.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVDesktopBus.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVSettingsFile.h"

int main(int argc, char** argv) {
  // The web login's callback scheme must be known to the web engine before the application is.
  ovu_registerWebSchemes();
  QApplication application(argc, argv);
  application.setApplicationName("Tidewell");
  // The shell decides when the last window ends the application.
  application.setQuitOnLastWindowClosed(false);

  std::vector<std::string> warnings;
  const OVSettings settings = ovu_programSettings(ovu_currentSettingsEnvironment(), &warnings);
  ovu_configureLog(settings);
  for (const std::string& warning : warnings) OVLog::log(OVLogLevelWarning, "%@", warning);

  const std::filesystem::path socket = OVSingleInstance::socketPath(settings);
  if (OVSingleInstance::askRunningInstanceToShow(socket)) {
    OVLog::log(OVLogLevelInfo, "Tidewell is already running; its window comes to the front");
    return 0;
  }

  OVError busError;
  std::shared_ptr<OVDesktopBus> bus = OVDesktopBus::open(std::nullopt, &busError);
  if (!bus) {
    OVLog::log(OVLogLevelWarning, "No session bus: no banners and no package progress (%@)",
               busError.description);
  }

  OVTidewellApplication::Options options;
  options.settings = settings;
  options.app = OVRunningApp::current();
  options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  options.deskhand = OVDeskhand::init(settings);
  options.bus = bus;
  std::shared_ptr<OVURLOpener> browser = ovu_commandURLOpener(settings);
  options.webSurfaces = ovu_webSurfaceFactory(settings, [browser](const std::string& url) {
    OVError error;
    if (!browser->openURL(url, &error)) {
      OVLog::log(OVLogLevelError, "A link of the terms could not be opened: %@", error.description);
    }
  });
  OVTidewellApplication tidewell(std::move(options));

  OVSingleInstance instance;
  instance.listen(socket, [&tidewell] { tidewell.anotherLaunch(); });
  QObject::connect(&application, &QCoreApplication::aboutToQuit,
                   [&tidewell] { tidewell.willTerminate(); });

  // The start-up runs inside the loop, so that a refusal's request to end is heard.
  bool refused = false;
  QTimer::singleShot(0, &application, [&tidewell, &refused] { refused = !tidewell.start(); });
  const int status = application.exec();
  return refused ? 1 : status;
}
