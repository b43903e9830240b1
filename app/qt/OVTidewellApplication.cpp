#include "app/qt/OVTidewellApplication.h"

#include <QCoreApplication>
#include <QFileSystemWatcher>

#include "app/core/OVManagerEnrolment.h"
#include "app/core/OVNotificationManager.h"
#include "app/core/OVPackageSignalReceiver.h"
#include "app/qt/OVDesktopBusWatch.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/device/OVDevice.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVHTTPSession.h"
#include "foundation/storage/OVUserDefaults.h"

namespace {

// The wizard's view of the device-side setup.
class DeskhandDeviceSetup : public OVWizardDeviceSetup {
 public:
  explicit DeskhandDeviceSetup(std::shared_ptr<OVDeskhand> deskhand)
      : deskhand_(std::move(deskhand)) {}

  bool isRegistered() const override {
    const auto record = deskhand_->registrationModel();
    return record && record->isRegistered();
  }
  std::string server() const override { return deskhand_->server().value_or(""); }
  void finishRegistration(std::shared_ptr<OVRegistrationModel> model) override {
    deskhand_->finishRegistration(std::move(model));
  }
  void monitorRegistration() override { deskhand_->monitorRegistration(); }
  void stopMonitoringRegistration() override { deskhand_->stopMonitoringRegistration(); }
  bool checkRegistration() const override { return deskhand_->checkRegistration(); }

 private:
  std::shared_ptr<OVDeskhand> deskhand_;
};

}  // namespace

OVTidewellApplication::OVTidewellApplication(Options options)
    : options_(std::move(options)), executor_(std::make_shared<OVQtExecutor>()) {
  if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
  deviceSetup_ = std::make_shared<DeskhandDeviceSetup>(options_.deskhand);

  windows_ = std::make_shared<OVQtWindows>(
      OVQtWindows::Makers{[this] { return makeRegistrationWindow(); },
                          [this] { return makeAboutWindow(); }},
      [this](OVWindowId window) { windowWillClose(window); }, options_.quit);
  tray_ = std::make_shared<OVQtTray>(options_.trayAvailable, applicationActions());

  OVAppShell::Views views;
  views.windows = windows_;
  views.tray = tray_;
  views.notifier = std::make_shared<OVNotificationManager>(options_.bus);
  if (options_.bus) {
    views.packageProgress = std::make_shared<OVPackageSignalReceiver>(options_.bus);
    busWatch_ = std::make_unique<OVDesktopBusWatch>(options_.bus);
  }
  shell_ = std::make_unique<OVAppShell>(options_.settings, options_.app, options_.deskhand,
                                        std::move(views));

  // The registration file's reports reach the open wizard on the loop.
  options_.deskhand->setRegistrationChangedObserver(onLoop([this] {
    if (registrationWindow_) registrationWindow_->wizard()->registrationChanged();
  }));
}

std::function<void()> OVTidewellApplication::onLoop(std::function<void()> work) {
  std::weak_ptr<OVQtExecutor> executor = executor_;
  std::weak_ptr<int> alive = alive_;
  return [executor, alive, work = std::move(work)] {
    if (auto loop = executor.lock()) {
      loop->async([alive, work] {
        if (alive.lock()) work();
      });
    }
  };
}

OVTidewellApplication::~OVTidewellApplication() {
  options_.deskhand->setRegistrationChangedObserver(nullptr);
  options_.deskhand->stopMonitoringRegistration();
}

bool OVTidewellApplication::start() {
  if (!shell_->applicationDidFinishLaunching()) return false;
  watchUserDefaults();
  started_ = true;
  return true;
}

void OVTidewellApplication::anotherLaunch() {
  // Until the start-up has passed its checks (its alert may be on show), there is no window to
  // show.
  if (!started_) return;
  OVLog::log(OVLogLevelInfo, "Tidewell was launched again: showing its window");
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
  return window ? static_cast<OVAboutView*>(windows_->widget(*window)) : nullptr;
}

OVApplicationActions OVTidewellApplication::applicationActions() {
  OVApplicationActions actions;
  actions.about = [this] { showAbout(); };
  actions.checkForUpdates = [this] { shell_->checkForUpdates(); };
  actions.hide = [this] { shell_->hideWindows(); };
  actions.quit = [this] { shell_->quit(); };
  return actions;
}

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
    auto loop = executor_;
    environment.makeEnrolment = OVManagerEnrolment::factory(
        std::make_shared<OVDevice>(options_.settings), options_.settings, [loop] {
          OVMutualAuthRegistrationManager::Environment manager;
          manager.executor = std::make_shared<OVSerialQueue>("com.orvane.tidewell.enrolment");
          manager.clientExecutor = loop;
          return manager;
        });
  }
  environment.deviceSetup = deviceSetup_;
  environment.surfaces = window->surfaces();
  environment.termsTransport = options_.termsTransport;
  if (!environment.termsTransport) {
    environment.termsTransport = std::make_shared<OVHTTPSession>(
        OVHTTPSession::Configuration::defaultConfiguration(options_.settings));
  }
  environment.timer = executor_->timer();
  auto wizard = OVRegistrationWizard::create(options_.settings, std::move(environment));
  window->attach(wizard);
  wizard->load();
  registrationWindow_ = window;
  return window;
}

QWidget* OVTidewellApplication::makeAboutWindow() {
  const auto record = options_.deskhand->registrationModel();
  const bool canUninstall = record && record->isRegistered() && record->retireURL();
  auto* about = new OVAboutView(OVAboutFacts::current(options_.settings, canUninstall));
  about->onUninstall([this] { uninstall(); });
  return about;
}

void OVTidewellApplication::windowWillClose(OVWindowId window) {
  shell_->windowWillClose(window);
  // As a desktop application does: the last window closing ends an unregistered Tidewell.
  if (windows_->openCount() == 0 && shell_->applicationShouldTerminateAfterLastWindowClosed()) {
    shell_->quit();
  }
}

void OVTidewellApplication::uninstall() {
  options_.deskhand->retire([this](const std::optional<OVError>& error) {
    onLoop([this, error] {
      if (registrationWindow_) {
        registrationWindow_->wizard()->retireFinished(error);
      } else if (error) {
        OVLog::log(OVLogLevelError, "Retire error: %@", error->description);
      }
    })();
  });
}

void OVTidewellApplication::watchUserDefaults() {
  // Beaconer writes the defaults too (the app store page URL); the file is replaced whole, so
  // its folder is what changes.
  const std::filesystem::path file =
      OVUserDefaults::standardUserDefaults(options_.settings).fileURL();
  if (file.empty()) return;
  defaultsWatch_ = std::make_unique<QFileSystemWatcher>();
  defaultsWatch_->addPath(QString::fromStdString(file.parent_path().string()));
  QObject::connect(defaultsWatch_.get(), &QFileSystemWatcher::directoryChanged,
                   defaultsWatch_.get(), [this] {
                     if (registrationWindow_) registrationWindow_->wizard()->userDefaultsChanged();
                   });
}
