// Tidewell's enrolment from end to end: the application with its registration window, the real
// enrolment manager, the web surfaces and the device-side setup, driven as a person drives the
// window (only what is shown, enabled and not behind the terms sheet, with the mouse and the
// keyboard) against the management server; then the real Beaconer checks in with the identity
// the enrolment made. CMakeLists.txt runs it again on a screen smaller than the window (1280 by
// 800 at a scale of 1.5), where every page must still show all of its controls on the screen.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include <filesystem>
#include <memory>

#include "app/core/OVDeskhand.h"
#include "app/core/OVURLOpener.h"
#include "app/qt/OVButton.h"
#include "app/qt/OVRegistrationWindow.h"
#include "app/qt/OVTidewellApplication.h"
#include "app/qt/OVWizardPageViews.h"
#include "app/qt/web/OVTermsSheet.h"
#include "app/qt/web/OVWebSurfaceFactory.h"
#include "app/qt/web/tests/OVPersonAtTheWindow.h"
#include "foundation/device/OVDevice.h"
#include "foundation/log/OVLog.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "testsupport/BeaconerHome.h"
#include "testsupport/EnrolmentServer.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScopedLogLevel.h"

namespace {

constexpr int kStepTimeoutMs = 60000;
constexpr const char* kPassword = "analytical-engine-7Qx";
constexpr const char* kTermsToken = "terms-token-9Zk4";

// The files below `root` that hold `value`.
std::vector<std::string> filesHolding(const std::filesystem::path& root, const std::string& value) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    if (ovTestReadFile(entry.path()).find(value) != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

class RecordingBrowser : public OVURLOpener {
 public:
  bool openURL(const std::string& url, OVError*) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

TEST(OVTidewellEnrolmentTest, TidewellEnrolsTheDeviceAndBeaconerChecksInWithTheNewIdentity) {
  BeaconerHome home(OV_BEACONER_PROGRAM, BeaconerHome::Device::NotEnrolled);
  OVSettings settings = home.settings();
  settings.silentRegistrationFile.clear();
  // No discovery service here: the look-up of the user's server is refused at once, and the
  // window asks for the server.
  settings.enrolmentDiscoveryHost = "127.0.0.1:1";
  settings.appInstallFolders = {"/opt/Tidewell"};
  std::filesystem::create_directories(home.dataFolder());

  // Tidewell logs into the home at the most verbose level, so that the secrets of the
  // enrolment can be looked for afterwards.
  OVScopedLogLevel verbose(OVLogLevelPacket);
  OVLog::configure(home.path() / "tidewell-logs", "Tidewell", "tester");
  struct LogsBack {
    ~LogsBack() { OVLog::configure({}, "Tidewell", "tester"); }
  } logsBack;

  EnrolmentServer enrolment(home.pki(), home.server().checkinURL(), settings);
  enrolment.addAccount({"ada", EnrolmentServer::Scheme::Password, kPassword, ""});
  enrolment.serveTerms("<html><body><h1>Terms of Service</h1><p>Be kind.</p></body></html>");
  enrolment.requireTerms(enrolment.url(EnrolmentServer::kTermsPath), kTermsToken);

  auto jobControl = std::make_shared<OVRecordingJobControl>();
  OVTidewellApplication::Options options;
  options.settings = settings;
  options.app = {1000, "tester", "/opt/Tidewell/Tidewell"};
  options.deskhand = std::make_shared<OVDeskhand>(settings, std::make_shared<OVDevice>(settings),
                                                  jobControl, std::make_shared<RecordingBrowser>());
  options.webSurfaces = ovu_webSurfaceFactory(settings, [](const std::string&) {});
  options.quit = [] {};
  OVTidewellApplication tidewell(std::move(options));
  ASSERT_TRUE(tidewell.start());
  OVRegistrationWindow* window = tidewell.registrationWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kStepTimeoutMs));

  // Whatever the screen, a person sees every control of each page on it, once the page has
  // stopped sliding, as a person sees it.
  auto expectOnTheScreen = [window](const QWidget* shown, const char* page) {
    EXPECT_TRUE(QTest::qWaitFor([window] { return window->stripsInPlace(); }, kStepTimeoutMs))
        << page << ": the pages never stopped sliding";
    EXPECT_EQ(OVPersonAtTheWindow::offTheScreen(shown), std::vector<std::string>{})
        << page << ": off the screen's available area "
        << shown->screen()->availableGeometry().width() << "x"
        << shown->screen()->availableGeometry().height();
  };

  // A person agrees to the licence, then types the user name where the page put the keyboard and
  // goes on with Enter; the window then asks for the server, which they type and try with the
  // keypad's Enter, again without clicking into a field.
  OVPersonAtTheWindow person(kStepTimeoutMs);
  ASSERT_TRUE(person.waitUntilUsable(window->eulaView()->agreeButton())) << person.lastObstacle();
  expectOnTheScreen(window, "the licence");
  ASSERT_TRUE(person.click(window->eulaView()->agreeButton())) << person.lastObstacle();
  QLineEdit* username = window->serverAddressView()->usernameField();
  ASSERT_TRUE(person.waitUntilUsable(username)) << person.lastObstacle();
  expectOnTheScreen(window, "the user name");
  ASSERT_TRUE(person.typeOnKeyboard("ada")) << person.lastObstacle();
  EXPECT_EQ(username->text(), "ada") << "typed into " << OVPersonAtTheWindow::keyboardHolder();
  ASSERT_TRUE(person.press(Qt::Key_Return)) << person.lastObstacle();
  QLineEdit* server = window->serverAddressView()->serverAddressField();
  ASSERT_TRUE(person.waitUntilUsable(server)) << person.lastObstacle();
  expectOnTheScreen(window, "the server");
  ASSERT_TRUE(person.typeOnKeyboard(QString::fromStdString(enrolment.serverAddress())))
      << person.lastObstacle();
  EXPECT_EQ(server->text().toStdString(), enrolment.serverAddress())
      << "typed into " << OVPersonAtTheWindow::keyboardHolder();
  ASSERT_TRUE(person.press(Qt::Key_Enter, Qt::KeypadModifier)) << person.lastObstacle();

  // The server wants its terms accepted with the credentials: the sheet opens over the
  // password page, and the password can be typed only once the user agreed.
  OVTermsSheet* sheet = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        sheet = window->findChild<OVTermsSheet*>();
        return sheet != nullptr && sheet->isVisible();
      },
      kStepTimeoutMs));
  EXPECT_EQ(window->wizard()->state(), OVWizardState::NativeCredentials);
  QLineEdit* password = window->passwordView()->passwordField();
  EXPECT_NE(OVPersonAtTheWindow::obstacle(password), "");
  ASSERT_TRUE(person.waitUntilUsable(sheet->agreeButton())) << person.lastObstacle();
  expectOnTheScreen(sheet, "the terms");
  ASSERT_TRUE(person.click(sheet->agreeButton())) << person.lastObstacle();
  // Once the password page is back from the acceptance, its field has the keyboard: the person
  // types the password without clicking into it and registers with Enter.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isVisible(); }, kStepTimeoutMs));
  ASSERT_TRUE(person.waitUntilUsable(password)) << person.lastObstacle();
  expectOnTheScreen(window, "the password");
  ASSERT_TRUE(person.typeOnKeyboard(kPassword)) << person.lastObstacle();
  EXPECT_EQ(password->text(), kPassword) << "typed into " << OVPersonAtTheWindow::keyboardHolder();
  EXPECT_TRUE(window->doNextButton()->isEnabled());
  ASSERT_TRUE(person.press(Qt::Key_Return)) << person.lastObstacle();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window->wizard()->state() == OVWizardState::Registered; }, kStepTimeoutMs))
      << "state " << static_cast<unsigned>(window->wizard()->state());

  // The terms were asked for once and accepted before the first certificate request.
  size_t termsRequests = 0;
  for (const LocalServer::Request& request : enrolment.localServer().requests()) {
    if (request.path == EnrolmentServer::kTermsPath) ++termsRequests;
  }
  EXPECT_EQ(termsRequests, 1u);
  EXPECT_EQ(enrolment.requests(EnrolmentServer::kCertificateSigningPath).size(), 1u);
  EXPECT_FALSE(sheet->isVisible());
  expectOnTheScreen(window, "the registered page");

  // The device is set up: the record, Beaconer's job written and loaded.
  EXPECT_EQ(enrolment.certificatesIssued(), 1u);
  EXPECT_TRUE(std::filesystem::exists(OVRegistrationModel::registrationFile(settings)));
  EXPECT_TRUE(std::filesystem::exists(home.beaconerJobFile()));
  EXPECT_NE(std::find(jobControl->calls.begin(), jobControl->calls.end(),
                      "load " + home.beaconerJobFile().string()),
            jobControl->calls.end());

  // Beaconer, started as its job starts it, checks in with the enrolled identity.
  const ChildProgram::Result launch = home.launchBeaconer();
  EXPECT_EQ(launch.exitStatus, 0);
  const std::vector<ManagementServer::CheckinExchange> checkins = home.server().checkinExchanges();
  ASSERT_FALSE(checkins.empty());
  EXPECT_TRUE(checkins.front().http.presentedClientCertificate);
  EXPECT_EQ(checkins.front().http.clientCommonName.rfind("enrolled ", 0), 0u)
      << checkins.front().http.clientCommonName;

  // Neither the password nor the terms token was written anywhere: logs, record, defaults.
  EXPECT_FALSE(filesHolding(home.path() / "tidewell-logs", "\n").empty())
      << "Tidewell's log was written";
  EXPECT_EQ(filesHolding(home.path(), kPassword), std::vector<std::string>{});
  EXPECT_EQ(filesHolding(home.path(), kTermsToken), std::vector<std::string>{});
}

}  // namespace
