// Tidewell: the desktop application that enrols this computer with its management server and
// stays in the tray afterwards. It takes no command-line options of its own; everything it
// needs comes from its settings.
#include <QApplication>
#include <memory>

#include "app/core/OVURLOpener.h"
#include "app/qt/OVDisplayRequirement.h"
#include "app/qt/OVTidewellProgram.h"
#include "app/qt/OVWebSurfaceModule.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVSettingsFile.h"

int main(int argc, char** argv) {
  auto display = std::make_unique<OVDisplayRequirement>();
  QApplication application(argc, argv);
  display.reset();
  application.setApplicationName("Tidewell");
  // The shell decides when the last window ends the application.
  application.setQuitOnLastWindowClosed(false);

  OVTidewellLaunch launch;
  launch.settings =
      ovu_programSettings(ovu_currentSettingsEnvironment("Tidewell"), &launch.settingsWarnings);
  launch.app = OVRunningApp::current();
  // The web surfaces come from the module beside the program, loaded when first shown.
  const std::filesystem::path module = ovu_executableFolder() / kOVWebSurfaceModuleFile;
  launch.webSurfaces = [module](const OVSettings& settings) {
    std::shared_ptr<OVURLOpener> browser = ovu_commandURLOpener(settings);
    return ovu_webSurfacesFromModule(module, settings, [browser](const std::string& url) {
      OVError error;
      if (!browser->openURL(url, &error)) {
        OVLog::log(OVLogLevelError, "A link of the terms could not be opened: %@",
                   error.description);
      }
    });
  };
  return ovu_runTidewell(application, std::move(launch));
}
