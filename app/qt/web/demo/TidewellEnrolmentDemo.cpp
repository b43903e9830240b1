// Enrols this home's device through Tidewell's registration window for `./run demo`, playing
// the user as a person would, through what the window shows (OVPersonAtTheWindow): it agrees to
// the licence, types the user name and, when the window asks for it, the server, agrees to the
// terms of service in their sheet, then types the password and registers, saving a picture of
// each step. It types where each page puts the keyboard, without clicking into the field first,
// as a person does once a page has arrived. Tidewell's own parts do the rest (the enrolment
// manager, the web surfaces, the device-side setup).
//
//   ov_tidewell_enrolment_demo <programs folder> <server address> <user name> <password>
//                              <picture folder>
//
// Settings come from the environment as Tidewell's own (HOME, the settings file there), with
// the Info.plist of the programs' folder, where Tidewell itself would run. Exits
// 0 once the device is registered, 1 on a step that did not come, 2 on wrong arguments.
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QWebEngineView>

#include <filesystem>
#include <iostream>
#include <string>

#include "app/core/OVDeskhand.h"
#include "app/core/OVRegistrationWizard.h"
#include "app/qt/OVButton.h"
#include "app/qt/OVRegistrationWindow.h"
#include "app/qt/OVTidewellApplication.h"
#include "app/qt/OVWizardPageViews.h"
#include "app/qt/web/OVTermsSheet.h"
#include "app/qt/web/OVWebSchemes.h"
#include "app/qt/web/OVWebSurfaceFactory.h"
#include "app/qt/web/tests/OVPersonAtTheWindow.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVProcessInfo.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVSettingsFile.h"

namespace {

constexpr int kStepTimeoutMs = 60000;

bool showsSomething(const QImage& image) {
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      if (image.pixel(x, y) != first) return true;
    }
  }
  return false;
}

// Saves a picture of `widget` once `content` (the widget itself, or the web view inside it)
// shows more than a blank background: a web view's content arrives in frames after its page
// loaded, and the window's pages slide into place.
bool savePicture(QWidget* widget, const std::filesystem::path& file, QWidget* content = nullptr) {
  if (content == nullptr) content = widget;
  (void)QTest::qWaitFor([&] { return showsSomething(content->grab().toImage()); }, kStepTimeoutMs);
  const bool saved = widget->grab().save(QString::fromStdString(file.string()));
  std::cout << "  picture  " << file.string() << (saved ? "" : "  (not saved)") << std::endl;
  return saved;
}

// The pages slide after a change of state; the picture waits until they are in place.
bool waitForTheSlide(const OVRegistrationWindow* window) {
  return QTest::qWaitFor([window] { return window->stripsInPlace(); }, kStepTimeoutMs);
}

bool step(bool done, const char* what, const std::string& why = {}) {
  std::cout << (done ? "  done     " : "  FAILED   ") << what
            << (done || why.empty() ? "" : ": " + why) << std::endl;
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: ov_tidewell_enrolment_demo <programs> <server> <user> <password> "
                 "<pictures>\n";
    return 2;
  }
  const std::filesystem::path programs = argv[1];
  const std::string server = argv[2];
  const std::string user = argv[3];
  const std::string password = argv[4];
  const std::filesystem::path pictures = argv[5];
  std::filesystem::create_directories(pictures);

  ovu_registerWebSchemes();
  QApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);

  std::vector<std::string> warnings;
  OVSettingsEnvironment facts = ovu_currentSettingsEnvironment("ov_tidewell_enrolment_demo");
  facts.executableFolder = programs;
  OVSettings settings = ovu_programSettings(facts, &warnings);
  // No discovery service here: the enrolment's look-up of the user's server is refused at once,
  // and the window asks for the server.
  settings.enrolmentDiscoveryHost = "127.0.0.1:1";
  ovu_configureLog(settings);

  OVTidewellApplication::Options options;
  options.settings = settings;
  // Tidewell refuses to run as root, and the demo often runs as root: the demo's Tidewell is
  // told it runs as an ordinary user from its install folder.
  OVRunningApp app = OVRunningApp::current();
  if (app.effectiveUserId == 0) app.effectiveUserId = 1000;
  options.settings.appInstallFolders = {app.executable.parent_path()};
  options.app = app;
  options.deskhand = OVDeskhand::init(settings);
  options.webSurfaces = ovu_webSurfaceFactory(
      settings, [](const std::string& url) { std::cout << "  link     " << url << std::endl; });
  options.quit = [] {};
  OVTidewellApplication tidewell(std::move(options));
  if (!step(tidewell.start(), "Tidewell started")) return 1;
  OVRegistrationWindow* window = tidewell.registrationWindow();
  if (!step(window != nullptr && QTest::qWaitForWindowExposed(window), "registration window"))
    return 1;

  OVPersonAtTheWindow person(kStepTimeoutMs);
  if (window->eulaView()->isVisible()) {
    savePicture(window, pictures / "1-licence.png");
    if (!step(person.click(window->eulaView()->agreeButton()), "licence agreed",
              person.lastObstacle()))
      return 1;
  }

  // The server field shows once the enrolment found no server of its own for the user.
  if (!step(person.waitUntilUsable(window->serverAddressView()->usernameField()) &&
                person.typeOnKeyboard(QString::fromStdString(user)) &&
                person.click(window->doNextButton()),
            "user name typed", person.lastObstacle()) ||
      !step(person.waitUntilUsable(window->serverAddressView()->serverAddressField()) &&
                person.typeOnKeyboard(QString::fromStdString(server)),
            "asked for the server, typed it", person.lastObstacle())) {
    return 1;
  }
  savePicture(window, pictures / "2-server-and-user.png");
  if (!step(person.click(window->doNextButton()), "server and user name sent",
            person.lastObstacle()))
    return 1;

  // The server asks for its terms with the credentials: the sheet opens over the password page
  // and holds the window until the user answers.
  OVTermsSheet* sheet = nullptr;
  if (!step(QTest::qWaitFor(
                [&] {
                  sheet = window->findChild<OVTermsSheet*>();
                  return sheet != nullptr && sheet->isVisible();
                },
                kStepTimeoutMs),
            "terms of service shown")) {
    return 1;
  }
  savePicture(sheet, pictures / "3-terms.png", sheet->webView());
  // The password page comes back from the acceptance with the keyboard in its field.
  if (!step(person.click(sheet->agreeButton()), "terms agreed", person.lastObstacle()) ||
      !step(QTest::qWaitFor([&] { return !sheet->isVisible(); }, kStepTimeoutMs) &&
                person.waitUntilUsable(window->passwordView()->passwordField()) &&
                person.typeOnKeyboard(QString::fromStdString(password)),
            "password typed", person.lastObstacle())) {
    return 1;
  }
  waitForTheSlide(window);
  savePicture(window, pictures / "4-password.png");
  if (!step(person.click(window->doNextButton()), "Register pressed", person.lastObstacle()))
    return 1;
  if (!step(QTest::qWaitFor([&] { return window->wizard()->state() == OVWizardState::Registered; },
                            kStepTimeoutMs),
            "registered")) {
    return 1;
  }
  waitForTheSlide(window);
  savePicture(window, pictures / "5-registered.png");
  tidewell.willTerminate();
  return 0;
}
