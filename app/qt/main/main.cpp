// Tidewell: the desktop application that enrols this computer with its management server and
// stays in the tray afterwards. It takes no command-line options of its own but --help,
// --version and --quit, which answer before the toolkit looks for a display; everything it needs
// comes from its settings.
#include <QApplication>
#include <memory>
#include <string_view>

#include "app/core/OVURLOpener.h"
#include "app/qt/OVDisplayRequirement.h"
#include "app/qt/OVTidewellProgram.h"
#include "app/qt/OVWebSurfaceModule.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVProgramOptions.h"
#include "foundation/storage/OVSettingsFile.h"

namespace {

// Other arguments are the toolkit's own (-platform, -style and the like).
constexpr OVProgramOptions kOptions{
    "Tidewell", "usage: tidewell [--help | --version | --quit]",
    "Tidewell leads you through the enrolment of this computer with your organisation's\n"
    "management server, then stays in the tray and shows the progress of packages. It runs\n"
    "only from its install folders and never as root; start it from the desktop's menu.\n"
    "\n"
    "  --help     print this text\n"
    "  --version  print the version and build of the installed client\n"
    "  --quit     ask the Tidewell running for you to quit, as its Quit item does\n"
    "\n"
    "Its log is in ~/.local/share/com.orvane.tidewell/. Settings can be overridden in\n"
    "~/.config/orvane/settings.plist.\n",
    /*refusesOtherArguments=*/false};

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = ovu_answerProgramOptions(kOptions, argc, argv)) return *status;
  if (argc == 2 && std::string_view(argv[1]) == "--quit") {
    // The settings file's complaints are for a start of Tidewell itself.
    return ovu_quitRunningTidewell(
        ovu_programSettings(ovu_currentSettingsEnvironment("Tidewell"), nullptr));
  }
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
