#include "app/qt/OVTidewellApplication.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextBrowser>
#include <chrono>
#include <filesystem>

#include "app/qt/OVWizardPageViews.h"
#include "app/qt/tests/OVWidgetTestSupport.h"
#include "foundation/platform/OVDesktopBus.h"
#include "foundation/platform/OVPackageSignals.h"
#include "foundation/storage/OVForceCheckinMarker.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/OVFakeNotificationService.h"
#include "testsupport/OVPrivateBus.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;

namespace {

class OVTidewellApplicationTests : public testing::Test {
 protected:
  OVTidewellApplicationTests() {
    ovu_testApplication();
    home_.settings().appInstallFolders = {"/opt/Tidewell"};
    fs::create_directories(home_.dataFolder());
    EXPECT_TRUE(OVUserDefaults::standardUserDefaults(home_.settings())
                    .setObject("DontShowEULA", OVPlistValue(true)));
  }

  void registerDevice() {
    TestPKI pki(home_.path() / "pki");
    ovTestProvisionDevice(home_.settings(), pki, "https://127.0.0.1:1/checkin");
  }

  OVTidewellApplication& start(bool trayAvailable, std::shared_ptr<OVDesktopBus> bus = nullptr,
                               OVWebSurfaceFactory web = nullptr) {
    OVTidewellApplication::Options options;
    options.settings = home_.settings();
    options.app = {1000, "tester", "/opt/Tidewell/Tidewell"};
    options.trayAvailable = trayAvailable;
    options.bus = std::move(bus);
    options.webSurfaces = std::move(web);
    options.timer = timer_;
    options.deskhand =
        std::make_shared<OVDeskhand>(home_.settings(), std::make_shared<OVDevice>(home_.settings()),
                                     std::make_shared<OVRecordingJobControl>(), nullptr);
    options.deskhand->setRegistrationModel(OVRegistrationModel::initFromFile(home_.settings()));
    deskhand_ = options.deskhand;
    options.makeEnrolment = [](std::weak_ptr<OVMutualAuthRegistrationManagerClient> client) {
      return std::make_shared<OVScriptedWizardEnrolment>(client);
    };
    options.quit = [this] { ++quits_; };
    app_ = std::make_unique<OVTidewellApplication>(std::move(options));
    EXPECT_TRUE(app_->start());
    return *app_;
  }

  // Starts Tidewell for a user who has not agreed to the licence yet, and waits until the
  // registration window shows it.
  OVRegistrationWindow* startOnTheLicence() {
    EXPECT_TRUE(OVUserDefaults::standardUserDefaults(home_.settings())
                    .setObject("DontShowEULA", OVPlistValue(false)));
    OVRegistrationWindow* window = start(true).registrationWindow();
    EXPECT_NE(window, nullptr);
    if (window) {
      EXPECT_TRUE(ovu_waitFor([&] { return window->eulaView()->isVisible(); }));
    }
    return window;
  }

  // Closes `window` as the user does and lets the shell hear of it.
  void closeByUser(QWidget* window) {
    ASSERT_NE(window, nullptr);
    const size_t open = app_->windows().openCount();
    window->close();
    ASSERT_TRUE(ovu_waitFor([&] { return app_->windows().openCount() < open; }));
  }

  // The titles of the tray menu's entries, separators left out.
  std::vector<std::string> trayTitles() {
    std::vector<std::string> titles;
    for (QAction* action : app_->tray().menu()->actions()) {
      if (!action->isSeparator()) titles.push_back(action->text().toStdString());
    }
    return titles;
  }

  // Opens the tray item's menu as the desktop's tray does when the item is clicked, and clicks
  // its entry `title` as a person does.
  void clickTray(const std::string& title) {
    QSystemTrayIcon* item = app_->tray().item();
    ASSERT_NE(item, nullptr) << "no tray item to click " << title << " in";
    ASSERT_TRUE(item->isVisible());
    ASSERT_NE(item->contextMenu(), nullptr);
    item->contextMenu()->popup(QPoint(900, 0));
    ASSERT_EQ(ovu_clickMenuEntry(item->contextMenu(), QString::fromStdString(title)), "");
  }

  // Opens the application menu with a click on its title in the registration window's menu bar,
  // where the pointer finds it; true when the menu opened.
  bool openApplicationMenu(OVRegistrationWindow* window) {
    if (window == nullptr || !QTest::qWaitForWindowExposed(window, kOVQtWaitMs)) return false;
    QMenu* menu = window->applicationMenu();
    auto* bar = window->findChild<QMenuBar*>();
    if (menu == nullptr || bar == nullptr) return false;
    const QPoint titleAt = bar->mapTo(window, bar->actionGeometry(menu->menuAction()).center());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, titleAt);
    return QTest::qWaitForWindowExposed(menu, kOVQtWaitMs);
  }

  // Opens the application menu from the registration window's menu bar and clicks its entry
  // `title`, all with the mouse.
  void clickApplicationMenu(OVRegistrationWindow* window, const std::string& title) {
    ASSERT_TRUE(openApplicationMenu(window)) << "the application menu did not open";
    ASSERT_EQ(ovu_clickMenuEntry(window->applicationMenu(), QString::fromStdString(title)), "");
  }

  // The titles of the entries `menu` shows now, open on the screen, separators left out.
  static std::vector<std::string> shownTitles(QMenu* menu) {
    std::vector<std::string> titles;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator() && action->isVisible()) {
        titles.push_back(action->text().toStdString());
      }
    }
    return titles;
  }

  OVTestHome home_;
  std::unique_ptr<OVTidewellApplication> app_;
  std::shared_ptr<OVDeskhand> deskhand_;
  int quits_ = 0;
  // Runs the registration wizard's delayed work; none: the loop's timers.
  OVWizardTimer timer_;
  // The start-up sets the log levels of the process: the next test gets them back as they were.
  OVScopedLogLevel levels_{OVLog::logLevel()};
};

// Every entry of the tray item's menu, clicked as a person clicks it. "Open" and "About Tidewell"
// take the tray item away while its menu is still handling their click: the menu must outlive
// that click (the click helper says so when it does not).
TEST_F(OVTidewellApplicationTests, TheTrayItemOpensTheWindowsAndItsMenuReachesTheShell) {
  registerDevice();
  OVTidewellApplication& app = start(true);
  ASSERT_NE(app.registrationWindow(), nullptr);
  EXPECT_TRUE(app.registrationWindow()->isVisible());
  EXPECT_EQ(app.tray().item(), nullptr);

  closeByUser(app.registrationWindow());
  ASSERT_NE(app.tray().item(), nullptr);
  EXPECT_EQ(quits_, 0);  // registered: Tidewell stays in the tray
  EXPECT_EQ(trayTitles(), (std::vector<std::string>{"Open", "About Tidewell", "Check for Updates",
                                                    "Quit Tidewell"}));
  EXPECT_FALSE(app.tray().item()->icon().isNull());

  clickTray("Check for Updates");
  EXPECT_TRUE(fs::exists(ovu_forceCheckinFileURL(home_.settings())));
  EXPECT_EQ(app.windows().openCount(), 0u);

  clickTray("About Tidewell");
  OVAboutView* about = app.aboutWindow();
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(app.tray().item(), nullptr);
  // Asked again, the same About window comes to the front: never a second one.
  app.showAbout();
  EXPECT_EQ(app.aboutWindow(), about);
  EXPECT_EQ(app.windows().openCount(), 1u);
  closeByUser(about);
  ASSERT_NE(app.tray().item(), nullptr);

  clickTray("Open");
  OVRegistrationWindow* window = app.registrationWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(app.tray().item(), nullptr);
  ovu_saveScreenshot(window, "registration-window-registered");
  clickApplicationMenu(window, "About Tidewell");
  ASSERT_NE(app.aboutWindow(), nullptr);
  EXPECT_EQ(app.windows().openCount(), 2u);

  // Ctrl+H, as the person of the report hid Tidewell to the tray.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, kOVQtWaitMs));
  QTest::keyClick(window->windowHandle(), Qt::Key_H, Qt::ControlModifier);
  ASSERT_TRUE(ovu_waitFor([&] { return app.windows().openCount() == 0; }));
  ASSERT_NE(app.tray().item(), nullptr);
  clickTray("Open");
  ASSERT_NE(app.registrationWindow(), nullptr);
  closeByUser(app.registrationWindow());

  clickTray("Quit Tidewell");
  ASSERT_TRUE(ovu_waitFor([&] { return quits_ == 1; }));
}

// Each menu offers what can act now. The tray item shows while no window is open, so its menu
// has nothing to hide; before enrolment Tidewell ends with its last window and has no tray item
// to come back through, so nothing hides it, not even its key; "Check for Updates" asks the
// agent, which a computer has once enrolled. The window's menu learns of the enrolment without
// the window being opened anew.
TEST_F(OVTidewellApplicationTests, TheMenusOfferOnlyWhatCanActNow) {
  OVTidewellApplication& app = start(true);
  OVRegistrationWindow* window = app.registrationWindow();
  ASSERT_TRUE(openApplicationMenu(window));
  QMenu* menu = window->applicationMenu();
  EXPECT_EQ(shownTitles(menu), (std::vector<std::string>{"About Tidewell", "Quit Tidewell"}));
  EXPECT_EQ(ovu_clickMenuEntry(menu, "Check for Updates"),
            "the entry Check for Updates is hidden or disabled");
  EXPECT_EQ(ovu_clickMenuEntry(menu, "Hide Tidewell"),
            "the entry Hide Tidewell is hidden or disabled");
  QTest::keyClick(menu, Qt::Key_Escape);
  ASSERT_TRUE(ovu_waitFor([&] { return !menu->isVisible(); }));
  EXPECT_FALSE(fs::exists(ovu_forceCheckinFileURL(home_.settings())));
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, kOVQtWaitMs));
  ASSERT_TRUE(ovu_pressKey(Qt::Key_H, Qt::ControlModifier));
  QCoreApplication::processEvents();
  ASSERT_EQ(app.registrationWindow(), window);
  EXPECT_TRUE(window->isVisible()) << "Ctrl+H closed the window of a Tidewell not enrolled";
  EXPECT_EQ(quits_, 0);

  registerDevice();
  deskhand_->setRegistrationModel(OVRegistrationModel::initFromFile(home_.settings()));
  clickApplicationMenu(window, "Check for Updates");
  EXPECT_TRUE(fs::exists(ovu_forceCheckinFileURL(home_.settings())));
  ASSERT_TRUE(openApplicationMenu(window));
  EXPECT_EQ(shownTitles(menu), (std::vector<std::string>{"About Tidewell", "Check for Updates",
                                                         "Hide Tidewell", "Quit Tidewell"}));
  QTest::keyClick(menu, Qt::Key_Escape);
  ASSERT_TRUE(ovu_waitFor([&] { return !menu->isVisible(); }));

  closeByUser(window);
  ASSERT_NE(app.tray().item(), nullptr);
  QMenu* trayMenu = app.tray().item()->contextMenu();
  trayMenu->popup(QPoint(900, 0));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(trayMenu, kOVQtWaitMs));
  EXPECT_EQ(
      shownTitles(trayMenu),
      (std::vector<std::string>{"Open", "About Tidewell", "Check for Updates", "Quit Tidewell"}));
  QTest::keyClick(trayMenu, Qt::Key_Escape);
}

// The first page a new user sees is the licence: the application menu is within reach there
// as on every later page, its title in the menu bar where the pointer finds it.
TEST_F(OVTidewellApplicationTests, TheApplicationMenuIsReachableOverTheLicence) {
  OVRegistrationWindow* window = startOnTheLicence();
  ASSERT_NE(window, nullptr);
  ovu_saveScreenshot(window, "registration-window-licence");
  clickApplicationMenu(window, "About Tidewell");
  EXPECT_NE(app_->aboutWindow(), nullptr);
}

// The About window offers Uninstall only to an enrolled computer whose server gave a retire
// address: the licence that tells of it says so, and what to do without it.
TEST_F(OVTidewellApplicationTests, TheLicenceSaysWhenTheAboutWindowOffersUninstall) {
  OVRegistrationWindow* window = startOnTheLicence();
  ASSERT_NE(window, nullptr);
  const std::string shown =
      window->eulaView()->textView()->toPlainText().simplified().toStdString();
  for (const char* said :
       {"The About window offers an Uninstall button, which removes the enrolment, only when the "
        "computer is enrolled and the management server gave a retire address at enrolment.",
        "Otherwise ask your organisation's administrator to retire the computer from the "
        "server."}) {
    EXPECT_NE(shown.find(said), std::string::npos) << said;
  }
}

// The server on a port of its own is named with its port, on the registered page and in the
// About window: the host alone would name another server. Both name it the check-in server, as
// it is: the server typed at enrolment, which the credentials page named "Server", may differ.
// Before enrolment, with no server named yet, About shows no server line at all.
TEST_F(OVTidewellApplicationTests, TheServerIsShownWithItsPort) {
  {
    OVTidewellApplication& app = start(true);
    clickApplicationMenu(app.registrationWindow(), "About Tidewell");
    ASSERT_NE(app.aboutWindow(), nullptr);
    EXPECT_FALSE(app.aboutWindow()->serverCaption()->isVisible());
    EXPECT_FALSE(app.aboutWindow()->serverUrlLabel()->isVisible());
    ovu_saveScreenshot(app.aboutWindow(), "about-before-enrolment");
    app_.reset();
  }
  registerDevice();
  OVTidewellApplication& app = start(true);
  OVRegistrationWindow* window = app.registrationWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->usernameView()->registeredServerLabel()->text(),
            "Check-in server: 127.0.0.1:1");
  clickApplicationMenu(window, "About Tidewell");
  ASSERT_NE(app.aboutWindow(), nullptr);
  EXPECT_TRUE(app.aboutWindow()->serverCaption()->isVisible());
  EXPECT_EQ(app.aboutWindow()->serverCaption()->text(), "Check-in server:");
  EXPECT_EQ(app.aboutWindow()->serverUrlLabel()->text(), "127.0.0.1:1");
  ovu_saveScreenshot(app.aboutWindow(), "about-enrolled");
}

// The window holds the pages of the states it showed and no others: never enrolled, the server
// page under the licence and nothing of the credentials or registered pages; enrolled, the
// registered page with its server line and no text field at all.
TEST_F(OVTidewellApplicationTests, TheWindowHoldsOnlyThePagesOfTheStatesItShowed) {
  {
    OVRegistrationWindow* window = startOnTheLicence();
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window->serverAddressView(), nullptr);
    EXPECT_NE(window->messageSpinnerView(), nullptr);
    EXPECT_EQ(window->usernameView(), nullptr);
    EXPECT_EQ(window->passwordView(), nullptr);
    EXPECT_EQ(window->registeredView(), nullptr);
    EXPECT_EQ(window->findChildren<QLineEdit*>().size(), 2);
    app_.reset();
  }
  registerDevice();
  OVRegistrationWindow* window = start(true).registrationWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(ovu_waitFor([&] {
    return window->registeredView() != nullptr && window->registeredView()->isVisible();
  }));
  ASSERT_NE(window->usernameView(), nullptr);
  EXPECT_TRUE(window->usernameView()->registeredServerLabel()->isVisible());
  EXPECT_EQ(window->serverAddressView(), nullptr);
  EXPECT_EQ(window->messageSpinnerView(), nullptr);
  EXPECT_EQ(window->passwordView(), nullptr);
  EXPECT_TRUE(window->findChildren<QLineEdit*>().isEmpty());
}

// A person clicks the tray item with the left button, as a status item is clicked, and expects
// its menu: an X tray only reports that click (an activation), and opens the menu itself only
// for the right button.
TEST_F(OVTidewellApplicationTests, ALeftClickOnTheTrayItemOpensItsMenu) {
  registerDevice();
  OVTidewellApplication& app = start(true);
  closeByUser(app.registrationWindow());
  QSystemTrayIcon* item = app.tray().item();
  ASSERT_NE(item, nullptr);

  emit item->activated(QSystemTrayIcon::Trigger);
  ASSERT_EQ(ovu_clickMenuEntry(item->contextMenu(), "Open"), "");
  ASSERT_NE(app.registrationWindow(), nullptr);
  EXPECT_TRUE(app.registrationWindow()->isVisible());
}

// A task bar shows the icon a window carries: each of Tidewell's windows carries Tidewell's.
TEST_F(OVTidewellApplicationTests, EveryWindowCarriesTidewellsIcon) {
  OVTidewellApplication& app = start(true);
  app.showAbout();
  const QImage expected = QIcon(":/TrayIcon.png").pixmap(32).toImage();
  for (QWidget* window : std::vector<QWidget*>{app.registrationWindow(), app.aboutWindow()}) {
    ASSERT_NE(window, nullptr);
    SCOPED_TRACE(window->windowTitle().toStdString());
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_EQ(window->windowIcon().pixmap(32).toImage(), expected);
  }
}

TEST_F(OVTidewellApplicationTests, WithoutATrayTheWindowStaysReachableByLaunchingAgain) {
  registerDevice();
  OVTidewellApplication& app = start(false);
  ASSERT_NE(app.registrationWindow(), nullptr);
  closeByUser(app.registrationWindow());
  EXPECT_EQ(app.tray().item(), nullptr);
  EXPECT_EQ(quits_, 0);

  app.anotherLaunch();
  OVRegistrationWindow* window = app.registrationWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  // A launch while the window is open raises it; no second window appears.
  app.anotherLaunch();
  EXPECT_EQ(app.registrationWindow(), window);
  EXPECT_EQ(app.windows().openCount(), 1u);
}

TEST_F(OVTidewellApplicationTests, BeaconersPackageProgressBecomesBannersThroughTheLoop) {
  OVPrivateBus privateBus;
  OVFakeNotificationService service(privateBus.address());
  OVError error;
  std::shared_ptr<OVDesktopBus> bus = OVDesktopBus::open(privateBus.address(), &error);
  ASSERT_TRUE(bus) << error.description;
  start(true, bus);

  // Beaconer's side: another connection to the same bus.
  auto beaconer = ovu_sessionBusSignalEmitter(privateBus.address());
  ASSERT_TRUE(beaconer->emitSignal(kOVPackageDownloadingSignal, "Foo", "com.example.foo", &error))
      << error.description;
  ASSERT_TRUE(ovu_waitFor([&] { return service.shown().size() == 1; }));
  EXPECT_EQ(service.shown()[0].summary, "Downloading");
  EXPECT_EQ(service.shown()[0].body, "Foo is being downloaded");

  // The service's answer to the first banner came back through the loop too: the next banner
  // of the package replaces it rather than standing beside it.
  ASSERT_TRUE(
      beaconer->emitSignal(kOVPackageInstallationFinishedSignal, "Foo", "com.example.foo", &error));
  ASSERT_TRUE(ovu_waitFor([&] {
    const auto shown = service.shown();
    return shown.size() == 1 && shown[0].summary == "Finished";
  }));
  EXPECT_EQ(service.shown()[0].body, "Foo installation finished");
}

// The app store page as the window hands it to the web surfaces.
class AppStorePageRecorder : public OVWizardSurfaces {
 public:
  void pagesChanged(OVWizardState, OVWizardState) override {}
  void startWebLogin(const std::string&) override {}
  void hideWebLogin() override {}
  void presentTermsOfService(const std::string&, std::function<void(bool)>) override {}
  void showAppStorePage(const std::string& url) override { shown.push_back(url); }
  void removeAppStorePage() override {}
  std::vector<std::string> shown;
};

TEST_F(OVTidewellApplicationTests, AnAppStorePageURLWrittenByBeaconerIsShownOnTheRegisteredPage) {
  registerDevice();
  TestPKI pki(home_.path() / "store-pki");
  ovTestInstallAppStoreCertificate(home_.settings(), pki);
  auto recorder = std::make_shared<AppStorePageRecorder>();
  // The registered page's own look at the URL waits on a timer the test holds: a page shown
  // before it fires came from the file's change.
  auto held =
      std::make_shared<std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>>>();
  timer_ = [held](std::chrono::milliseconds delay, std::function<void()> work) {
    held->emplace_back(delay, std::move(work));
  };
  start(true, nullptr, [recorder](const OVWebSurfaceContext&) { return recorder; });
  ASSERT_TRUE(ovu_waitFor([&] { return !held->empty(); }));
  EXPECT_EQ((*held)[0].first, OVRegistrationWizard::kAppStorePageDelay);
  EXPECT_TRUE(recorder->shown.empty());

  // Beaconer writes the default from its own process: Tidewell hears of it through the file.
  ASSERT_TRUE(
      OVUserDefaults::standardUserDefaults(home_.settings())
          .setObject("AppStorePageURL", OVPlistValue(std::string("https://store.test/apps"))));
  ASSERT_TRUE(ovu_waitFor([&] { return !recorder->shown.empty(); }));
  EXPECT_EQ(recorder->shown, (std::vector<std::string>{"https://store.test/apps"}));

  // The page's own look, when its time comes, shows the same page.
  (*held)[0].second();
  EXPECT_EQ(recorder->shown.back(), "https://store.test/apps");
}

TEST_F(OVTidewellApplicationTests, AboutOffersUninstallOnlyToARegisteredDeviceWithARetireAddress) {
  registerDevice();
  const std::shared_ptr<OVLSecIdentity> identity =
      OVRegistrationModel::initFromFile(home_.settings())->identity();
  ASSERT_TRUE(identity && identity->isConfigured());
  auto record = [&](bool checkin, bool retire, bool withIdentity) {
    CertificateSigningRegistrationResponse_Builder answer =
        CertificateSigningRegistrationResponse::builder();
    if (checkin) answer.setCheckinUrl("https://mdm.example.com/checkin");
    if (retire) answer.setRetireUrl("https://mdm.example.com/retire");
    return OVRegistrationModel::initWithCertSigningResponse(*answer.buildPartial(),
                                                            withIdentity ? identity : nullptr);
  };
  struct Case {
    const char* name;
    std::shared_ptr<OVRegistrationModel> record;
    bool uninstall;
  };
  const std::vector<Case> cases = {
      {"registered with a retire address", record(true, true, true), true},
      {"registered without a retire address", record(true, false, true), false},
      {"a retire address without an identity", record(true, true, false), false},
      {"a retire address without a check-in address", record(false, true, true), false},
      {"no record", nullptr, false},
  };
  OVTidewellApplication& app = start(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deskhand_->setRegistrationModel(c.record);
    app.showAbout();
    OVAboutView* about = app.aboutWindow();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->uninstallButton()->isVisible(), c.uninstall);
    closeByUser(about);
  }
}

TEST_F(OVTidewellApplicationTests, AnUnregisteredTidewellEndsWithItsLastWindow) {
  OVTidewellApplication& app = start(true);
  closeByUser(app.registrationWindow());
  ASSERT_TRUE(ovu_waitFor([&] { return quits_ == 1; }));
}

}  // namespace
