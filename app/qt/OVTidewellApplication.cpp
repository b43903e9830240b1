/*
 * Assembles the application: the wizard wiring, the windows, the tray item and the shell that
 * decides what opens and when to quit. User actions from the menu, the tray or a later launch go
 * to the shell, which shows windows through the two makers given here. A closing window comes back
 * through windowWillClose, which may end the application. The callbacks hold a plain pointer to
 * this object and use the shell, so none may run before the constructor ends or after the object
 * is gone.
 */
#include "app/qt/OVTidewellApplication.h"

#include <QCoreApplication>

#include "app/core/OVManagerEnrolment.h"
#include "app/core/OVNotificationManager.h"
#include "app/core/OVPackageSignalReceiver.h"
#include "app/qt/OVDesktopBusWatch.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/device/OVDevice.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVHTTPSession.h"

OVTidewellApplication::OVTidewellApplication(Options options)
    : options_(std::move(options)), executor_(std::make_shared<OVQtExecutor>()) {
  // The default has to be in place before options_.quit is copied into the windows below; a later
  // change to the option would not reach that copy.
  if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
  // The user defaults file, the registration file's reports and the retire reach the open
  // wizard on the loop.
  wiring_ = std::make_unique<OVWizardWiring>(options_.settings, options_.deskhand, executor_);

  windows_ = std::make_shared<OVQtWindows>(
      OVQtWindows::Makers{[this] { return makeRegistrationWindow(); },
                          [this] { return makeAboutWindow(); }},
      [this](OVWindowId window) { windowWillClose(window); }, options_.quit);
  // The tray item shows only while no window is open: there is nothing for it to hide.
  OVApplicationActions trayActions = applicationActions();
  trayActions.hide = nullptr;
  tray_ = std::make_shared<OVQtTray>(options_.trayAvailable, std::move(trayActions));

  OVAppShell::Views views;
  views.windows = windows_;
  views.tray = tray_;
  views.notifier = std::make_shared<OVNotificationManager>(options_.bus);
  // Without a bus there is neither a package progress view nor a bus watch, while the notifier is
  // still made and receives the null bus.
  if (options_.bus) {
    views.packageProgress = std::make_shared<OVPackageSignalReceiver>(options_.bus);
    busWatch_ = std::make_unique<OVDesktopBusWatch>(options_.bus);
  }
  shell_ = std::make_unique<OVAppShell>(options_.settings, options_.app, options_.deskhand,
                                        std::move(views));
}

// The wiring goes first, while the deskhand is still monitoring; the monitoring stops after it.
OVTidewellApplication::~OVTidewellApplication() {
  wiring_.reset();
  options_.deskhand->stopMonitoringRegistration();
}

bool OVTidewellApplication::start() {
  if (!shell_->applicationDidFinishLaunching()) return false;
  // Set only once the shell has accepted the launch, so a failed start leaves anotherLaunch doing
  // nothing.
  started_ = true;
  return true;
}

void OVTidewellApplication::anotherLaunch() {
  // Until the start-up has passed its checks (its alert may be on show), there is no window to
  // show.
  if (!started_) return;
  OVLog::log(OVLogLevelInfo, "Tidewell was launched again: showing its window");
  // Raising an open window is enough; with no main window, or one that cannot be raised, the shell
  // handles it as a reopen.
  if (const auto window = shell_->mainWindow(); window && windows_->raise(*window)) return;
  shell_->applicationShouldHandleReopen(false);
}

void OVTidewellApplication::showAbout() {
  if (const auto window = shell_->aboutWindow(); window && windows_->raise(*window)) return;
  shell_->showAboutWindow();
}

void OVTidewellApplication::willTerminate() { shell_->applicationWillTerminate(); }

OVRegistrationWindow* OVTidewellApplication::registrationWindow() const {
  return registrationWindow_.data();
}

OVAboutView* OVTidewellApplication::aboutWindow() const {
  const auto window = shell_->aboutWindow();
  // The cast is unchecked: it holds because makeAboutWindow, the maker for this window, returns an
  // OVAboutView. A maker returning another type would have to change this too.
  return window ? static_cast<OVAboutView*>(windows_->widget(*window)) : nullptr;
}

OVApplicationActions OVTidewellApplication::applicationActions() {
  OVApplicationActions actions;
  actions.about = [this] { showAbout(); };
  actions.checkForUpdates = [this] { shell_->checkForUpdates(); };
  actions.canCheckForUpdates = [this] { return shell_->canCheckForUpdates(); };
  // Before enrolment Tidewell ends with its last window and leaves no tray item: hiding would
  // quit it and lose what was typed.
  actions.canHide = [this] { return !shell_->applicationShouldTerminateAfterLastWindowClosed(); };
  // Keeps its own copy of canHide and asks again when run, so the windows stay even if the caller
  // did not check first.
  actions.hide = [this, canHide = actions.canHide] {
    if (!canHide()) {
      OVLog::log(OVLogLevelInfo, "Tidewell's windows stay: it is not enrolled yet, and would end");
      return;
    }
    shell_->hideWindows();
  };
  actions.quit = [this] { shell_->quit(); };
  return actions;
}

// The order matters: the window exists first because the wizard's environment takes its surfaces,
// and both the window and the wiring are attached before load, so that they are there for the
// state changes it causes.
QWidget* OVTidewellApplication::makeRegistrationWindow() {
  OVRegistrationWindow::Options windowOptions;
  windowOptions.marketingVersion =
      OVDevice(options_.settings).clientMarketingVersion().value_or("");
  windowOptions.webSurfaces = options_.webSurfaces;
  windowOptions.applicationActions = applicationActions();
  auto* window = new OVRegistrationWindow(std::move(windowOptions));

  OVRegistrationWizard::Environment environment;
  environment.executor = executor_;
  environment.makeEnrolment = options_.makeEnrolment;
  if (!environment.makeEnrolment) {
    // The factory captures this copy of the executor rather than the application. Each manager
    // environment gets a serial queue of its own for its work and the loop as its client executor.
    auto loop = executor_;
    environment.makeEnrolment = OVManagerEnrolment::factory(
        std::make_shared<OVDevice>(options_.settings), options_.settings, [loop] {
          OVMutualAuthRegistrationManager::Environment manager;
          manager.executor = std::make_shared<OVSerialQueue>("com.orvane.tidewell.enrolment");
          manager.clientExecutor = loop;
          return manager;
        });
  }
  environment.deviceSetup = wiring_->deviceSetup();
  environment.surfaces = window->surfaces();
  environment.termsTransport = options_.termsTransport;
  if (!environment.termsTransport) {
    environment.termsTransport = std::make_shared<OVHTTPSession>(
        OVHTTPSession::Configuration::defaultConfiguration(options_.settings));
  }
  environment.timer = options_.timer ? options_.timer : executor_->timer();
  auto wizard = OVRegistrationWizard::create(options_.settings, std::move(environment));
  window->attach(wizard);
  wiring_->attach(wizard);
  wizard->load();
  registrationWindow_ = window;
  return window;
}

QWidget* OVTidewellApplication::makeAboutWindow() {
  const auto record = options_.deskhand->registrationModel();
  // A missing record counts as not registered, and this flag also guards the retireURL call below
  // from a null record.
  const bool registered = record && record->isRegistered();
  OVAboutFacts facts = OVAboutFacts::current(options_.settings, registered && record->retireURL());
  // Enrolled, the server that counts is the one Beaconer checks in with, as the registered page
  // names it.
  if (const std::optional<std::string> checkin = options_.deskhand->server();
      registered && checkin) {
    facts.serverName = *checkin;
    facts.serverIsCheckinServer = true;
  }
  auto* about = new OVAboutView(facts);
  about->onUninstall([this] { wiring_->uninstall(); });
  return about;
}

// The shell hears of the closing first, so its answer below reflects it. The count must already
// leave out the closing window: when the only one closes, it has to read 0 for the quit to happen.
void OVTidewellApplication::windowWillClose(OVWindowId window) {
  shell_->windowWillClose(window);
  // As a desktop application does: the last window closing ends an unregistered Tidewell.
  if (windows_->openCount() == 0 && shell_->applicationShouldTerminateAfterLastWindowClosed()) {
    shell_->quit();
  }
}
