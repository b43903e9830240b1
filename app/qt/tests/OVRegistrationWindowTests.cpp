#include "app/qt/OVRegistrationWindow.h"

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTest>
#include <QTextBrowser>

#include <set>
#include <stdexcept>

#include "app/core/OVWizardMessages.h"
#include "app/qt/OVButton.h"
#include "app/qt/OVQtExecutor.h"
#include "app/qt/OVTextStyles.h"
#include "app/qt/OVWizardPageViews.h"
#include "app/qt/tests/OVWidgetTestSupport.h"
#include "foundation/base/OVErrorCodes.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/OVScriptedTransport.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace {

// Web surfaces from outside, recording what the window hands them.
class RecordingWebSurfaces : public OVWizardSurfaces {
 public:
  void pagesChanged(OVWizardState, OVWizardState) override { events.push_back("pages"); }
  void startWebLogin(const std::string& url) override { events.push_back("login " + url); }
  void hideWebLogin() override { events.push_back("hide login"); }
  void presentTermsOfService(const std::string& html, std::function<void(bool)>) override {
    events.push_back("terms " + html);
  }
  void showAppStorePage(const std::string& url) override { events.push_back("store " + url); }
  void removeAppStorePage() override {}

  std::vector<std::string> events;
  OVWebSurfaceContext context;
};

class OVRegistrationWindowTests : public testing::Test {
 protected:
  void SetUp() override { ovu_testApplication(); }

  void agreeToEulaBeforehand() {
    EXPECT_TRUE(OVUserDefaults::standardUserDefaults(home_.settings())
                    .setObject("DontShowEULA", OVPlistValue(true)));
  }

  // A window showing a fresh wizard, loaded and drawn.
  // `justShown` looks at the window as show() returns, before the loop ran.
  std::unique_ptr<OVRegistrationWindow> makeWindow(
      OVWebSurfaceFactory web = nullptr,
      const std::function<void(OVRegistrationWindow&)>& justShown = nullptr) {
    OVRegistrationWindow::Options options;
    options.marketingVersion = "1.0.0";
    options.webSurfaces = std::move(web);
    auto window = std::make_unique<OVRegistrationWindow>(std::move(options));
    OVRegistrationWizard::Environment environment;
    environment.executor = executor_;
    environment.makeEnrolment = [this](std::weak_ptr<OVMutualAuthRegistrationManagerClient> c) {
      auto enrolment = std::make_shared<OVScriptedWizardEnrolment>(c);
      enrolments_.push_back(enrolment);
      enrolment->report(OVRegistrationState::NeedsUsername);
      return enrolment;
    };
    environment.deviceSetup = device_;
    environment.surfaces = window->surfaces();
    environment.termsTransport = transport_;
    environment.timer = executor_->timer();
    auto wizard = OVRegistrationWizard::create(home_.settings(), std::move(environment));
    window->attach(wizard);
    wizard->load();
    // As Tidewell opens its windows: shown, raised and given the keyboard.
    window->show();
    if (justShown) justShown(*window);
    window->raise();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), kOVQtWaitMs));
    settle(*window);
    return window;
  }

  // Lets the loop run what was handed over to the wizard, and the strips finish their slides.
  void settle(OVRegistrationWindow& window) {
    for (int round = 0; round < 2; ++round) {
      bool ran = false;
      executor_->async([&ran] { ran = true; });
      ASSERT_TRUE(ovu_waitFor([&ran] { return ran; }));
    }
    ASSERT_TRUE(ovu_waitFor([&] { return window.stripsInPlace(); }));
    ASSERT_EQ(origins(window), std::make_pair(window.upperOrigin(), window.lowerOrigin()));
  }

  OVScriptedWizardEnrolment& enrolment() { return *enrolments_.back(); }

  // Where each strip shows its pages from, as drawn; a strip is found through any page of it
  // made so far (every state shows one of each).
  static std::pair<int, int> origins(OVRegistrationWindow& window) {
    auto strip = [](std::initializer_list<QWidget*> pages) {
      for (QWidget* page : pages) {
        if (page != nullptr) return page->parentWidget();
      }
      throw std::logic_error("a strip without pages");
    };
    return {
        -strip({window.serverAddressView(), window.usernameView()})->x(),
        -strip({window.messageSpinnerView(), window.passwordView(), window.registeredView()})->x()};
  }

  void toCredentials(OVRegistrationWindow& window, int32_t mode) {
    QTest::keyClicks(window.serverAddressView()->usernameField(), " alice ");
    QTest::mouseClick(window.doNextButton(), Qt::LeftButton);
    enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(mode);
    enrolment().report(OVRegistrationState::NeedsCredentials);
    settle(window);
  }

  OVTestHome home_;
  std::shared_ptr<OVQtExecutor> executor_ = std::make_shared<OVQtExecutor>();
  std::shared_ptr<OVRecordingDeviceSetup> device_ = std::make_shared<OVRecordingDeviceSetup>();
  std::shared_ptr<OVScriptedTransport> transport_ = std::make_shared<OVScriptedTransport>();
  std::vector<std::shared_ptr<OVScriptedWizardEnrolment>> enrolments_;
};

TEST_F(OVRegistrationWindowTests, WalksThePagesWithNextAndBackToTheRegisteredPage) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  EXPECT_EQ(window->size(), QSize(1024, window->height()));
  EXPECT_EQ(origins(*window), std::make_pair(0, 0));
  EXPECT_FALSE(window->eulaView()->isVisible());
  EXPECT_FALSE(window->goBackButton()->isVisible());
  EXPECT_EQ(window->doNextButton()->text(), "Next");
  EXPECT_FALSE(window->doNextButton()->isEnabled());
  EXPECT_EQ(window->versionLabel()->text(), "v 1.0.0");
  ovu_saveScreenshot(window.get(), "page-0-server-and-username");

  QTest::keyClicks(window->serverAddressView()->usernameField(), " alice ");
  EXPECT_TRUE(window->doNextButton()->isEnabled());
  QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
  EXPECT_EQ(enrolment().calls.back(), "user alice server -");
  EXPECT_TRUE(window->messageSpinnerView()->busySpinner()->isVisible());
  ovu_saveScreenshot(window.get(), "page-0-busy");

  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(1);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  // The report reaches the wizard, and the strips start sliding (the slide's steps come from
  // timers, which this leaves waiting).
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(std::make_pair(window->upperOrigin(), window->lowerOrigin()),
            std::make_pair(1024, 1024));
  EXPECT_FALSE(window->stripsInPlace());
  settle(*window);
  EXPECT_TRUE(window->stripsInPlace());
  EXPECT_EQ(origins(*window), std::make_pair(1024, 1024));
  EXPECT_EQ(window->usernameView()->usernameLabel()->text(), "Username: alice");
  EXPECT_EQ(window->doNextButton()->text(), "Register");
  EXPECT_TRUE(window->goBackButton()->isVisible());
  EXPECT_FALSE(window->doNextButton()->isEnabled());

  QTest::keyClicks(window->passwordView()->passwordField(), "secret");
  ovu_saveScreenshot(window.get(), "page-1-credentials");
  QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
  EXPECT_EQ(enrolment().calls.back(), "auth 'secret' pin '' attempt");
  EXPECT_FALSE(window->passwordView()->passwordField()->isVisible());
  EXPECT_TRUE(window->passwordView()->busySpinner()->isVisible());

  enrolment().fail(OVError{kOVProtocolErrorDomain, 603, "refused", nullptr});
  settle(*window);
  QLabel* message = window->passwordView()->messageLabel();
  EXPECT_EQ(message->text(), "Incorrect username or passcode");
  EXPECT_EQ(message->palette().color(QPalette::WindowText), QColor(208, 16, 49));
  EXPECT_TRUE(window->passwordView()->passwordField()->isVisible());
  EXPECT_TRUE(window->goBackButton()->isEnabled());
  ovu_saveScreenshot(window.get(), "page-1-error");

  QTest::mouseClick(window->goBackButton(), Qt::LeftButton);
  settle(*window);
  EXPECT_EQ(origins(*window), std::make_pair(0, 0));
  EXPECT_EQ(window->serverAddressView()->usernameField()->text(), "alice");
  EXPECT_TRUE(window->passwordView()->passwordField()->text().isEmpty());
  EXPECT_EQ(enrolment().calls.back(), "auth '' pin ''");

  QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  enrolment().report(OVRegistrationState::Registered);
  settle(*window);
  EXPECT_TRUE(device_->registered);
  EXPECT_EQ(origins(*window), std::make_pair(1024, 2048));
  EXPECT_FALSE(window->buttonPanel()->isVisible());
  ovu_saveScreenshot(window.get(), "page-2-registered");
}

TEST_F(OVRegistrationWindowTests, CredentialFieldsFollowTheAuthenticationMode) {
  agreeToEulaBeforehand();
  struct Case {
    int32_t mode;
    bool pinShown;
    const char* placeholder;
    const char* password;
    const char* pin;
    bool nextEnabled;
  };
  for (const Case& c :
       {Case{1, false, "Password", "pw", "", true}, Case{2, false, "PIN", "1234", "", true},
        Case{3, true, "Password", "pw", "", false},
        Case{3, true, "Password", "pw", "1234", true}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " pin '" << c.pin << "'");
    auto window = makeWindow();
    toCredentials(*window, c.mode);
    OVPasswordView* page = window->passwordView();
    EXPECT_TRUE(page->passwordField()->isVisible());
    EXPECT_EQ(page->passwordField()->placeholderText(), c.placeholder);
    EXPECT_EQ(page->passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page->pinField()->isVisible(), c.pinShown);
    QTest::keyClicks(page->passwordField(), c.password);
    if (c.pinShown) QTest::keyClicks(page->pinField(), c.pin);
    EXPECT_EQ(window->doNextButton()->isEnabled(), c.nextEnabled);
    if (c.mode == 3 && c.nextEnabled) ovu_saveScreenshot(window.get(), "page-1-password-and-pin");
  }
}

TEST_F(OVRegistrationWindowTests, TextFromOutsideIsShownLiterallyNeverAsMarkup) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  enrolment().fail(OVError{kOVHTTPErrorDomain, 500, "<b>x</b>", nullptr});
  settle(*window);
  QLabel* error = window->messageSpinnerView()->messageLabel();
  EXPECT_EQ(error->text(), "The server failed to handle the request: <b>x</b>");
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_EQ(error->palette().color(QPalette::WindowText), QColor(208, 16, 49));
  ovu_saveScreenshot(window.get(), "page-0-error");

  QTest::keyClicks(window->serverAddressView()->usernameField(), "<b>x</b>");
  QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(1);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  settle(*window);
  OVCaptionLine* user = window->usernameView()->usernameLabel();
  EXPECT_EQ(user->text(), "Username: <b>x</b>");
  EXPECT_EQ(user->valueLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(user->captionLabel()->palette().color(QPalette::WindowText),
            ovu_textStyleColor(OVTextStyle::Caption));
  EXPECT_EQ(user->valueLabel()->palette().color(QPalette::WindowText), QColor(74, 74, 74));
}

TEST_F(OVRegistrationWindowTests, EveryMessageOfTheServerPageFitsItsLabel) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  const std::string longer =
      "the gateway in front of the management server gave up waiting for its answer";
  const std::string tooLong = longer + ", " + longer + ", " + longer;
  auto fail = [&](long code, const char* domain, const std::string& description) {
    return [&, code, domain, description] {
      enrolment().fail(OVError{domain, code, description, nullptr});
    };
  };
  struct Case {
    const char* name;
    std::function<void()> show;
    std::string text;  // empty: cut short with an ellipsis
    int lines;
  };
  const std::vector<Case> cases = {
      {"refused credentials", fail(603, kOVProtocolErrorDomain, "refused"),
       "Incorrect username or passcode", 1},
      {"a server failure", fail(500, kOVHTTPErrorDomain, "internal server error"),
       "The server failed to handle the request: internal server error", 1},
      {"a server failure on two lines", fail(502, kOVHTTPErrorDomain, longer),
       "The server failed to handle the request: " + longer, 2},
      {"more than two lines", fail(502, kOVHTTPErrorDomain, tooLong), "", 2},
      {"a connection that failed, without the transport's reason",
       fail(kOVTransportErrorCannotConnect, kOVTransportErrorDomain,
            "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"),
       "The server cannot be reached: check its address and your network.", 1},
      {"silent enrolment at work",
       [&] {
         window->messageSpinnerView()->display(OVMessageSpinnerPage{
             true, OVPageMessage{OVPageMessage::Info, "Registration in progress..."}});
       },
       "Registration in progress...", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.show();
    settle(*window);
    QLabel* label = window->messageSpinnerView()->messageLabel();
    ASSERT_TRUE(label->isVisible());
    if (c.text.empty()) {
      EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
    } else {
      EXPECT_EQ(label->text().toStdString(), c.text);
    }
    EXPECT_LE(label->width(), OVMessageSpinnerView::kMessageMaxWidth);
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    // Lines follow each other at the font's line spacing, which is less than a line's height in
    // a font with a negative leading (Nimbus Sans, where Helvetica is asked for).
    const QFontMetrics metrics = label->fontMetrics();
    auto heightOfLines = [&](int lines) {
      return metrics.height() + (lines - 1) * metrics.lineSpacing();
    };
    EXPECT_GE(label->height(), heightOfLines(c.lines));
    EXPECT_LT(label->height(), heightOfLines(c.lines + 1));
    // All of it lies on the page the window shows.
    const QRect page(window->messageSpinnerView()->mapTo(window.get(), QPoint()),
                     window->messageSpinnerView()->size());
    EXPECT_TRUE(page.contains(QRect(label->mapTo(window.get(), QPoint()), label->size())));
    EXPECT_TRUE(window->rect().contains(page));
    if (c.lines == 2 && !c.text.empty()) ovu_saveScreenshot(window.get(), "page-0-error-two-lines");
  }
}

// The server field comes back in two ways, each with a word of why, and takes the keyboard: the
// remembered server cannot be reached (the field holds it, to be corrected), or the manager
// found no server by itself (the field is empty).
TEST_F(OVRegistrationWindowTests, TheServerFieldComesBackWithWhyAndTheKeyboard) {
  agreeToEulaBeforehand();
  for (const bool remembered : {true, false}) {
    SCOPED_TRACE(remembered ? "a remembered server" : "no server found");
    ASSERT_TRUE(OVUserDefaults::standardUserDefaults(home_.settings())
                    .setObject("ServerName",
                               OVPlistValue(std::string(remembered ? "mdm.example.com" : ""))));
    auto window = makeWindow();
    QLineEdit* server = window->serverAddressView()->serverAddressField();
    EXPECT_FALSE(server->isVisible());
    QTest::keyClicks(window->serverAddressView()->usernameField(), "alice");
    QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
    if (remembered) {
      enrolment().report(OVRegistrationState::Failed);
      enrolment().fail(OVError{kOVTransportErrorDomain, kOVTransportErrorCannotConnect,
                               "Failed to connect to mdm.example.com port 443 after 3 ms: "
                               "Couldn't connect to server",
                               nullptr});
    } else {
      enrolment().report(OVRegistrationState::NeedsServer);
    }
    settle(*window);
    EXPECT_TRUE(server->isVisible());
    EXPECT_EQ(server->text().toStdString(), remembered ? "mdm.example.com" : "");
    EXPECT_EQ(window->focusWidget(), server);
    QLabel* message = window->messageSpinnerView()->messageLabel();
    ASSERT_TRUE(message->isVisible());
    EXPECT_TRUE(message->text().startsWith(
        remembered ? "The server cannot be reached: check its address and your network."
                   : kOVServerNotFoundText))
        << message->text().toStdString();
    ovu_saveScreenshot(window.get(),
                       remembered ? "page-0-server-unreachable" : "page-0-server-not-found");

    // The person corrects or types the address, and Next takes it.
    server->selectAll();
    QTest::keyClicks(server, "mdm.corrected.example");
    ASSERT_TRUE(window->doNextButton()->isEnabled());
    QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
    EXPECT_EQ(enrolment().calls.back(), "user alice server mdm.corrected.example");
  }
}

// The person typed the server the wizard asked for, and the server does not know the user name:
// the name is what to correct, so the keyboard goes back to it from the server field.
TEST_F(OVRegistrationWindowTests, AnUnknownUserNameTakesTheKeyboardBackToTheName) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  QLineEdit* name = window->serverAddressView()->usernameField();
  QLineEdit* server = window->serverAddressView()->serverAddressField();
  QTest::keyClicks(name, "nobody");
  QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
  enrolment().report(OVRegistrationState::NeedsServer);
  settle(*window);
  ASSERT_EQ(window->focusWidget(), server);
  QTest::keyClicks(server, "mdm.example.com");
  QTest::keyClick(server, Qt::Key_Return);
  ASSERT_EQ(enrolment().calls.back(), "user nobody server mdm.example.com");

  enrolment().report(OVRegistrationState::Failed);
  enrolment().fail(OVError{kOVProtocolErrorDomain, kOVProtocolErrorRefused,
                           "Unable to decode client cert", nullptr});
  settle(*window);
  EXPECT_EQ(window->messageSpinnerView()->messageLabel()->text().toStdString(),
            "Incorrect username or passcode");
  EXPECT_EQ(window->focusWidget(), name);
  QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(name, "alice");
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_EQ(enrolment().calls.back(), "user alice server mdm.example.com");
}

TEST_F(OVRegistrationWindowTests, TheLicenceCoversTheWizardUntilAgreedAndStaysAwayWhenAsked) {
  for (const bool dontShowAgain : {false, true}) {
    SCOPED_TRACE(dontShowAgain ? "don't show again" : "show again");
    OVTestHome home;
    home_.settings() = home.settings();
    {
      auto window = makeWindow();
      OVEulaView* eula = window->eulaView();
      ASSERT_TRUE(eula->isVisible());
      EXPECT_EQ(eula->geometry(), window->rect());
      EXPECT_FALSE(ovu_eulaText().isEmpty());
      EXPECT_EQ(eula->textView()->toPlainText(), ovu_eulaText());
      EXPECT_EQ(eula->textView()->font().pointSize(), 8);
      EXPECT_TRUE(eula->textView()->isReadOnly());
      EXPECT_TRUE(eula->agreeButton()->isFilled());
      if (!dontShowAgain) ovu_saveScreenshot(window.get(), "eula");
      eula->dontShowAgainButton()->setChecked(dontShowAgain);
      QTest::mouseClick(eula->agreeButton(), Qt::LeftButton);
      EXPECT_FALSE(eula->isVisible());
    }
    auto again = makeWindow();
    EXPECT_EQ(again->eulaView()->isVisible(), !dontShowAgain);
  }
}

TEST_F(OVRegistrationWindowTests, WebLoginGoesToTheWebSurfacesGivenFromOutside) {
  agreeToEulaBeforehand();
  auto web = std::make_shared<RecordingWebSurfaces>();
  int made = 0;
  auto window = makeWindow([web, &made](const OVWebSurfaceContext& context) {
    ++made;
    web->context = context;
    return web;
  });

  QTest::keyClicks(window->serverAddressView()->usernameField(), "alice");
  QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
  // The surfaces are made when the wizard first needs one, not with the window.
  EXPECT_EQ(made, 0);
  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://idp.test/login");
  enrolment().report(OVRegistrationState::NeedsCredentials);
  settle(*window);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(web->context.host, window.get());
  EXPECT_EQ(web->context.eulaOverlay, window->eulaView());
  EXPECT_NE(std::find(web->events.begin(), web->events.end(), "login https://idp.test/login"),
            web->events.end());
  EXPECT_FALSE(window->webPlaceholder()->isVisible());
  EXPECT_TRUE(web->context.decideWebLoginNavigation("https://idp.test/next"));
  EXPECT_FALSE(web->context.decideWebLoginNavigation("orvane://done?token=t1&uid=bob"));
  EXPECT_EQ(enrolment().calls.back(), "web user 'bob' auth 't1' pin ''");
  // The web surfaces draw no pages: the window does.
  EXPECT_EQ(std::count(web->events.begin(), web->events.end(), "pages"), 0);

  QTest::mouseClick(window->goBackButton(), Qt::LeftButton);
  settle(*window);
  EXPECT_EQ(web->events.back(), "hide login");
  EXPECT_EQ(made, 1);
}

// The first web surfaces take seconds to make: the terms sheet's frame shows at once with a
// busy mark, and the surfaces are made only once it has been drawn; the terms then take its place.
TEST_F(OVRegistrationWindowTests, TheTermsSheetsFrameSaysTheTermsAreComingWhileTheWebPagesLoad) {
  agreeToEulaBeforehand();
  OVRegistrationWindow* shown = nullptr;
  // The frame, as far as a person sees it: a visible panel of the window with a busy mark.
  auto loadingFrame = [&shown]() -> QWidget* {
    if (shown == nullptr) return nullptr;
    for (QProgressBar* bar : shown->findChildren<QProgressBar*>()) {
      QWidget* panel = bar->parentWidget();
      if (bar->isVisible() && bar->maximum() == 0 && panel->parentWidget() == shown &&
          panel->findChild<QLabel*>() != nullptr &&
          panel->findChild<QLabel*>()->text() == "Loading the terms of service...") {
        return panel;
      }
    }
    return nullptr;
  };
  auto web = std::make_shared<RecordingWebSurfaces>();
  bool frameShownWhileMaking = false;
  auto window = makeWindow([&](const OVWebSurfaceContext&) {
    frameShownWhileMaking = loadingFrame() != nullptr;
    return web;
  });

  shown = window.get();

  std::optional<bool> accepted;
  window->surfaces()->presentTermsOfService("<p>terms</p>", [&](bool a) { accepted = a; });
  QWidget* frame = loadingFrame();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(window->rect().contains(frame->geometry()));
  ovu_saveScreenshot(window.get(), "terms-loading");
  ASSERT_TRUE(ovu_waitFor(
      [&] { return !web->events.empty() && web->events.back().rfind("terms", 0) == 0; }));
  EXPECT_TRUE(frameShownWhileMaking);
  EXPECT_EQ(web->events.back(), "terms <p>terms</p>");
  EXPECT_TRUE(ovu_waitFor([&] { return loadingFrame() == nullptr; }));
  EXPECT_FALSE(accepted.has_value());
}

TEST_F(OVRegistrationWindowTests, WithoutWebSurfacesAPlaceholderStandsInAndTermsAreDeclined) {
  agreeToEulaBeforehand();
  // No factory at all, or one that could not make the surfaces (asked once only).
  int asked = 0;
  const OVWebSurfaceFactory makingNone = [&asked](const OVWebSurfaceContext&) {
    ++asked;
    return std::shared_ptr<OVWizardSurfaces>();
  };
  for (const OVWebSurfaceFactory& web : {OVWebSurfaceFactory(), makingNone}) {
    SCOPED_TRACE(web ? "a factory making none" : "no factory");
    auto window = makeWindow(web);
    QTest::keyClicks(window->serverAddressView()->usernameField(), "alice");
    QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
    enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://idp.test/login");
    enrolment().report(OVRegistrationState::NeedsCredentials);
    settle(*window);
    EXPECT_TRUE(window->webPlaceholder()->isVisible());
    EXPECT_TRUE(window->goBackButton()->isVisible());
    ovu_saveScreenshot(window.get(), "page-1-web-login-placeholder");

    std::optional<bool> accepted;
    window->surfaces()->presentTermsOfService("<p>terms</p>", [&](bool a) { accepted = a; });
    EXPECT_EQ(accepted, false);

    QTest::mouseClick(window->goBackButton(), Qt::LeftButton);
    settle(*window);
    EXPECT_FALSE(window->webPlaceholder()->isVisible());
  }
  EXPECT_EQ(asked, 1);
}

// Ctrl-R shows the app store page only on the registered page, and only with a certificate
// for the page: without one the web surfaces, which load the web engine, are not even made.
TEST_F(OVRegistrationWindowTests, CtrlRReloadsTheAppStorePageOnlyWhenItCanBeShown) {
  agreeToEulaBeforehand();
  ASSERT_TRUE(
      OVUserDefaults::standardUserDefaults(home_.settings())
          .setObject("AppStorePageURL", OVPlistValue(std::string("https://store.test/apps"))));
  auto web = std::make_shared<RecordingWebSurfaces>();
  int made = 0;
  const OVWebSurfaceFactory factory = [web, &made](const OVWebSurfaceContext&) {
    ++made;
    return web;
  };
  TestPKI pki(home_.path() / "pki");
  ovTestInstallAppStoreCertificate(home_.settings(), pki);
  auto unregistered = makeWindow(factory);
  QTest::keyClick(unregistered.get(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(std::count(web->events.begin(), web->events.end(), "store https://store.test/apps"), 0);
  EXPECT_EQ(made, 0);

  std::filesystem::remove(home_.settings().keyStoreFolder / "appstore.pem");
  device_->registered = true;
  auto registered = makeWindow(factory);
  QTest::keyClick(registered.get(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(made, 0);

  ovTestInstallAppStoreCertificate(home_.settings(), pki);
  QTest::keyClick(registered.get(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(web->events.back(), "store https://store.test/apps");
}

TEST_F(OVRegistrationWindowTests, ARegisteredDeviceOpensOnTheRegisteredPage) {
  agreeToEulaBeforehand();
  device_->registered = true;
  auto window = makeWindow();
  EXPECT_EQ(origins(*window), std::make_pair(1024, 2048));
  EXPECT_TRUE(enrolments_.empty());
  OVUsernameView* page = window->usernameView();
  EXPECT_TRUE(page->registeredServerLabel()->isVisible());
  EXPECT_FALSE(page->serverLabel()->isVisible());
  EXPECT_EQ(page->registeredServerLabel()->text(), "Check-in server: checkin.example.com");
}

// What holds the keyboard, for a failure's message.
std::string keyboardHolder() {
  const QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr) return "nothing";
  std::string name = focus->metaObject()->className();
  if (const auto* button = qobject_cast<const QAbstractButton*>(focus)) {
    name += " " + button->text().toStdString();
  }
  return name;
}

// Each page gives the keyboard to the field it asks for, so that a person types without
// clicking first: the user name once the licence is agreed, the server when the window asks for
// it, the password when its page arrives and again when its field comes back after a refused
// attempt (hiding the field moved the keyboard to Back).
TEST_F(OVRegistrationWindowTests, TheKeyboardGoesToTheFieldEachPageAsksFor) {
  auto window = makeWindow();
  OVEulaView* eula = window->eulaView();
  ASSERT_TRUE(eula->isVisible());
  EXPECT_EQ(window->focusWidget(), eula->textView()) << keyboardHolder();
  ASSERT_TRUE(ovu_typeOnKeyboard("x"));
  EXPECT_EQ(window->serverAddressView()->usernameField()->text(), "")
      << "the field under the licence took a key";
  ovu_clickThroughWindow(eula->agreeButton());
  ASSERT_FALSE(eula->isVisible());

  ASSERT_TRUE(ovu_typeOnKeyboard("alice"));
  EXPECT_EQ(window->serverAddressView()->usernameField()->text(), "alice") << keyboardHolder();
  ovu_clickThroughWindow(window->doNextButton());
  enrolment().report(OVRegistrationState::NeedsServer);
  settle(*window);
  ASSERT_TRUE(ovu_typeOnKeyboard("mdm.example.com"));
  EXPECT_EQ(window->serverAddressView()->serverAddressField()->text(), "mdm.example.com")
      << keyboardHolder();
  ovu_clickThroughWindow(window->doNextButton());
  EXPECT_EQ(enrolment().calls.back(), "user alice server mdm.example.com");

  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(1);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  settle(*window);
  QLineEdit* password = window->passwordView()->passwordField();
  ASSERT_TRUE(ovu_typeOnKeyboard("secret"));
  EXPECT_EQ(password->text(), "secret") << keyboardHolder();
  ovu_clickThroughWindow(window->doNextButton());
  EXPECT_EQ(enrolment().calls.back(), "auth 'secret' pin '' attempt");
  EXPECT_FALSE(password->isVisible());
  enrolment().fail(OVError{kOVProtocolErrorDomain, 603, "refused", nullptr});
  settle(*window);
  ASSERT_TRUE(password->isVisible());
  password->selectAll();
  ASSERT_TRUE(ovu_typeOnKeyboard("secret2"));
  EXPECT_EQ(password->text(), "secret2") << keyboardHolder();
}

// Enter, and the keypad's Enter, press the default button of the page shown when it is enabled:
// the licence's I Agree, Next from either field of the server page, Register from the password
// field. While Back holds the keyboard, Back is the default: drawn filled, with its focus frame,
// and the button Enter presses.
TEST_F(OVRegistrationWindowTests, EnterPressesThePagesDefaultButtonWhenItIsEnabled) {
  auto window = makeWindow();
  ASSERT_TRUE(window->eulaView()->isVisible());
  EXPECT_EQ(window->defaultButton(), window->eulaView()->agreeButton());
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Enter, Qt::KeypadModifier));
  EXPECT_FALSE(window->eulaView()->isVisible()) << "Enter agreed to the licence";

  // The server page: nothing to go on with yet, then Next.
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Return));
  EXPECT_TRUE(enrolment().calls.empty());
  ASSERT_TRUE(ovu_typeOnKeyboard("alice"));
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Return));
  ASSERT_FALSE(enrolment().calls.empty()) << "Enter went to " << keyboardHolder();
  EXPECT_EQ(enrolment().calls.back(), "user alice server -");
  enrolment().report(OVRegistrationState::NeedsServer);
  settle(*window);
  ASSERT_TRUE(ovu_typeOnKeyboard("mdm.example.com"));
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Enter, Qt::KeypadModifier));
  EXPECT_EQ(enrolment().calls.back(), "user alice server mdm.example.com");

  // The password page: Register only once there is a password.
  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(1);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  settle(*window);
  const size_t calls = enrolment().calls.size();
  ASSERT_FALSE(window->doNextButton()->isEnabled());
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Return));
  EXPECT_EQ(enrolment().calls.size(), calls) << "Enter registered with Register off";
  ASSERT_TRUE(ovu_typeOnKeyboard("secret"));
  ASSERT_TRUE(window->doNextButton()->isEnabled());
  EXPECT_TRUE(window->doNextButton()->isFilled());
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Return));
  EXPECT_EQ(enrolment().calls.back(), "auth 'secret' pin '' attempt");
  enrolment().fail(OVError{kOVProtocolErrorDomain, 603, "refused", nullptr});
  settle(*window);

  // Tab to Back: the focus frame, the filled look and Enter all move there together.
  for (int tabs = 0; tabs < 8 && window->focusWidget() != window->goBackButton(); ++tabs) {
    ASSERT_TRUE(ovu_pressKey(Qt::Key_Tab));
  }
  ASSERT_EQ(window->focusWidget(), window->goBackButton()) << keyboardHolder();
  EXPECT_TRUE(window->goBackButton()->isFilled());
  EXPECT_TRUE(window->goBackButton()->showsFocusFrame());
  EXPECT_FALSE(window->doNextButton()->isFilled());
  EXPECT_EQ(window->defaultButton(), window->goBackButton());
  ovu_saveScreenshot(window.get(), "page-1-back-holds-the-keyboard");
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Return));
  settle(*window);
  EXPECT_EQ(origins(*window), std::make_pair(0, 0)) << "Enter on Back went back";
  EXPECT_TRUE(window->doNextButton()->isFilled());
  EXPECT_FALSE(window->goBackButton()->isFilled());
}

// Tab and Shift+Tab reach only what a person sees: the licence's controls while it shows, then
// the controls of the page in view, never the fields of a page slid out of its strip, where
// a key typed would change a page nobody sees.
TEST_F(OVRegistrationWindowTests, TabReachesOnlyTheControlsAPersonSees) {
  auto window = makeWindow();
  // The controls that Tab and then Shift+Tab reach, twelve presses each.
  auto tabAround = [&](const char* page, std::set<QWidget*>& reached) {
    SCOPED_TRACE(page);
    for (const Qt::KeyboardModifiers modifiers : {Qt::NoModifier, Qt::ShiftModifier}) {
      for (int tab = 0; tab < 12; ++tab) {
        ASSERT_TRUE(ovu_pressKey(Qt::Key_Tab, modifiers));
        QWidget* focus = window->focusWidget();
        ASSERT_NE(focus, nullptr);
        reached.insert(focus);
        // A text view is seen through its page of text, which covers it.
        const auto* area = qobject_cast<QAbstractScrollArea*>(focus);
        const QWidget* shown = area != nullptr ? area->viewport() : focus;
        EXPECT_TRUE(shown->visibleRegion().contains(shown->rect().center()))
            << keyboardHolder() << " is not in view";
      }
    }
  };
  std::set<QWidget*> licence, serverPage, credentials;
  tabAround("the licence", licence);
  // Tab comes back to the licence's text, where the keys scroll it.
  EXPECT_TRUE(licence.count(window->eulaView()->textView()));
  EXPECT_TRUE(licence.count(window->eulaView()->agreeButton()));
  EXPECT_TRUE(licence.count(window->eulaView()->dontShowAgainButton()));
  ovu_clickThroughWindow(window->eulaView()->agreeButton());
  ASSERT_TRUE(ovu_typeOnKeyboard("alice"));
  tabAround("the server page", serverPage);
  EXPECT_TRUE(serverPage.count(window->serverAddressView()->usernameField()));
  EXPECT_TRUE(serverPage.count(window->doNextButton()));
  ASSERT_TRUE(ovu_typeOnKeyboard("x"));
  EXPECT_TRUE(window->passwordView() == nullptr ||
              window->passwordView()->passwordField()->text().isEmpty());
  EXPECT_TRUE(window->doNextButton()->isEnabled());

  ovu_clickThroughWindow(window->doNextButton());
  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(1);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  settle(*window);
  tabAround("the credentials page", credentials);
  EXPECT_TRUE(credentials.count(window->passwordView()->passwordField()));
  EXPECT_TRUE(credentials.count(window->goBackButton()));
}

// A report that answers a change of state within the same turn of the loop (the strips have not
// moved yet) ends on the page of the state reported last, once the slides have ended.
TEST_F(OVRegistrationWindowTests, TwoStateChangesInOneTurnEndOnTheSecondStatesPage) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  ASSERT_TRUE(ovu_typeOnKeyboard("alice"));
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Return));
  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(1);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  enrolment().report(OVRegistrationState::NeedsUsername);
  bool reported = false;
  executor_->async([&reported] { reported = true; });
  ASSERT_TRUE(ovu_waitFor([&reported] { return reported; }));
  // The slides end: each deletes itself once it stopped.
  ASSERT_TRUE(ovu_waitFor([&] { return window->findChildren<QPropertyAnimation*>().isEmpty(); }));
  EXPECT_EQ(window->wizard()->state(), OVWizardState::ServerAndUsername);
  EXPECT_TRUE(window->stripsInPlace());
  EXPECT_EQ(origins(*window), std::make_pair(0, 0));
}

// Every control a page shows lies within its screen's available area, the window's frame too,
// however small that area: on a screen narrower than the window (a 1280 by 800 screen at a scale
// of 1.5, see CMakeLists.txt) the window and its pages narrow to fit.
TEST_F(OVRegistrationWindowTests, EveryControlOfEveryPageLiesOnTheScreen) {
  // The pages follow the window's width as soon as it fitted the screen, whether or not the
  // platform delivers a resize of its own afterwards.
  // Pages made later, as their state first shows, are made as wide as the window.
  auto pagesFitTheWindow = [](OVRegistrationWindow& shown) {
    for (QWidget* page : std::initializer_list<QWidget*>{
             shown.serverAddressView(), shown.usernameView(), shown.messageSpinnerView(),
             shown.passwordView(), shown.registeredView(), shown.eulaView()}) {
      if (page == nullptr) continue;
      EXPECT_EQ(page->width(), shown.width()) << page->metaObject()->className();
    }
  };
  auto window = makeWindow(nullptr, pagesFitTheWindow);
  const QScreen* screen = window->screen();
  ASSERT_NE(screen, nullptr);
  const QRect available = screen->availableGeometry();
  const bool narrow = available.width() < OVRegistrationWindow::naturalSize().width();
  SCOPED_TRACE(testing::Message() << "available area " << available.width() << "x"
                                  << available.height() << " at a scale of "
                                  << screen->devicePixelRatio());
  auto checkPage = [&](const char* page) {
    SCOPED_TRACE(page);
    settle(*window);
    pagesFitTheWindow(*window);
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << "the window's frame " << window->frameGeometry().x() << ","
        << window->frameGeometry().y() << " " << window->frameGeometry().width() << "x"
        << window->frameGeometry().height();
    int controls = 0;
    for (QWidget* control : window->findChildren<QWidget*>()) {
      const bool isControl = qobject_cast<QAbstractButton*>(control) != nullptr ||
                             qobject_cast<QLineEdit*>(control) != nullptr ||
                             qobject_cast<QMenuBar*>(control) != nullptr;
      // Only what a person sees: shown, on the page in view, not under the licence.
      if (!isControl || !control->isVisible() ||
          !control->visibleRegion().contains(control->rect().center())) {
        continue;
      }
      ++controls;
      const QRect onScreen(control->mapToGlobal(QPoint(0, 0)), control->size());
      EXPECT_TRUE(available.contains(onScreen))
          << control->metaObject()->className() << " "
          << (qobject_cast<QAbstractButton*>(control)
                  ? qobject_cast<QAbstractButton*>(control)->text().toStdString()
                  : std::string())
          << " at " << onScreen.x() << "," << onScreen.y() << " " << onScreen.width() << "x"
          << onScreen.height();
    }
    EXPECT_GT(controls, 0);
    if (narrow) ovu_saveScreenshot(window.get(), std::string("narrow-") + page);
  };

  checkPage("eula");
  ovu_clickThroughWindow(window->eulaView()->agreeButton());
  ASSERT_FALSE(window->eulaView()->isVisible());
  ASSERT_TRUE(ovu_typeOnKeyboard("alice"));
  ovu_clickThroughWindow(window->doNextButton());
  ASSERT_EQ(enrolment().calls.back(), "user alice server -") << "Next is out of reach";
  enrolment().report(OVRegistrationState::NeedsServer);
  checkPage("page-0-server-not-found");
  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(3);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  checkPage("page-1-password-and-pin");
  enrolment().fail(OVError{kOVHTTPErrorDomain, 502, std::string(300, 'x'), nullptr});
  checkPage("page-1-error");
  ovu_clickThroughWindow(window->goBackButton());
  enrolment().fail(OVError{kOVHTTPErrorDomain, 502, std::string(300, 'x'), nullptr});
  checkPage("page-0-error-two-lines");
  QLabel* message = window->messageSpinnerView()->messageLabel();
  EXPECT_TRUE(available.contains(QRect(message->mapToGlobal(QPoint(0, 0)), message->size())));
}

// After enrolment, and after any change of the window's width, the registered page lies inside
// its strip and the window shows it where the pages are.
TEST_F(OVRegistrationWindowTests, TheRegisteredPageShowsAfterEnrolmentAndAfterAnyResize) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  toCredentials(*window, 1);
  enrolment().report(OVRegistrationState::Registered);
  settle(*window);
  auto expectShown = [&](int width) {
    SCOPED_TRACE(testing::Message() << width << " points wide");
    ASSERT_TRUE(ovu_waitFor([&] { return window->width() == width; }));
    settle(*window);
    OVRegisteredView* page = window->registeredView();
    EXPECT_TRUE(page->parentWidget()->rect().contains(page->geometry()))
        << "the page lies outside its strip";
    const QRect shown(page->mapTo(window.get(), QPoint()), page->size());
    EXPECT_EQ(shown, QRect(0, window->messageSpinnerView()->parentWidget()->parentWidget()->y(),
                           width, kOVLowerPageHeight));
    auto* words = page->findChild<QLabel*>();
    ASSERT_NE(words, nullptr);
    EXPECT_TRUE(words->visibleRegion().contains(words->rect().center()))
        << "\"" << words->text().toStdString() << "\" is not drawn";
  };
  expectShown(kOVPageWidth);
  ovu_saveScreenshot(window.get(), "page-2-registered-after-enrolment");
  for (const int width : {700, kOVMinimumPageWidth, kOVPageWidth}) {
    window->resize(width, window->height());
    expectShown(width);
  }
}

// Typing into the PIN field keeps the keyboard there: each key redraws the pages, and none of
// those redraws may hand the keyboard back to the password field.
TEST_F(OVRegistrationWindowTests, TypingIntoThePINFieldKeepsTheKeyboardThere) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  toCredentials(*window, 3);
  OVPasswordView* page = window->passwordView();
  ASSERT_TRUE(ovu_typeOnKeyboard("pw"));
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Tab));
  EXPECT_EQ(window->focusWidget(), page->pinField()) << keyboardHolder();
  ASSERT_TRUE(ovu_typeOnKeyboard("1234"));
  EXPECT_EQ(page->pinField()->text(), "1234");
  EXPECT_EQ(page->passwordField()->text(), "pw");
  EXPECT_EQ(window->focusWidget(), page->pinField()) << keyboardHolder();
  EXPECT_TRUE(window->doNextButton()->isEnabled());
}

// Records the reason of each focus its widget receives.
class FocusReasons : public QObject {
 public:
  explicit FocusReasons(QWidget* watched) { watched->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) {
      reasons.push_back(static_cast<QFocusEvent*>(event)->reason());
    }
    return false;
  }
  std::vector<Qt::FocusReason> reasons;
};

// With a remembered server the first page shows the user name alone: once the licence is agreed
// to, the page gives that field the keyboard. The toolkit's own move of the keyboard off the
// hidden licence happens to reach the same field (for Tab's reason): the page must not rely on
// that.
TEST_F(OVRegistrationWindowTests,
       AfterTheLicenceTheUserNameHoldsTheKeyboardBesideARememberedServer) {
  ASSERT_TRUE(OVUserDefaults::standardUserDefaults(home_.settings())
                  .setObject("ServerName", OVPlistValue(std::string("mdm.example.com"))));
  auto window = makeWindow();
  ASSERT_TRUE(window->eulaView()->isVisible());
  FocusReasons focus(window->serverAddressView()->usernameField());
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Return));
  EXPECT_EQ(focus.reasons, std::vector<Qt::FocusReason>{Qt::OtherFocusReason})
      << "the keyboard did not come from the page";
  ASSERT_FALSE(window->eulaView()->isVisible());
  EXPECT_FALSE(window->serverAddressView()->serverAddressField()->isVisible());
  EXPECT_EQ(window->focusWidget(), window->serverAddressView()->usernameField())
      << keyboardHolder();
  ASSERT_TRUE(ovu_typeOnKeyboard("alice"));
  EXPECT_EQ(window->serverAddressView()->usernameField()->text(), "alice") << keyboardHolder();
}

// At the narrowest width the window takes, each page's two fields and the gap between them lie
// within the page's side margins, and the pages follow the window's width.
TEST_F(OVRegistrationWindowTests, AtTheNarrowestWidthTheFieldsLieWithinThePagesMargins) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  enrolment().report(OVRegistrationState::NeedsServer);
  settle(*window);
  window->resize(kOVMinimumPageWidth, window->height());
  ASSERT_TRUE(ovu_waitFor([&] { return window->width() == kOVMinimumPageWidth; }));
  auto expectWithinMargins = [&](QWidget* page, QLineEdit* left, QLineEdit* right) {
    SCOPED_TRACE(page->metaObject()->className());
    EXPECT_EQ(page->width(), kOVMinimumPageWidth);
    ASSERT_TRUE(left->isVisible());
    ASSERT_TRUE(right->isVisible());
    const QRect leftField(left->mapTo(page, QPoint()), left->size());
    const QRect rightField(right->mapTo(page, QPoint()), right->size());
    EXPECT_GE(leftField.left(), kOVPageSideMargin);
    EXPECT_LE(rightField.right(), page->width() - 1 - kOVPageSideMargin);
    EXPECT_GE(rightField.left() - leftField.right() - 1, 16) << "the gap between the fields";
    EXPECT_EQ(left->width(), ovu_fieldWidth(kOVMinimumPageWidth));
    EXPECT_EQ(right->width(), ovu_fieldWidth(kOVMinimumPageWidth));
  };
  OVServerUsernameView* serverPage = window->serverAddressView();
  expectWithinMargins(serverPage, serverPage->usernameField(), serverPage->serverAddressField());
  ovu_saveScreenshot(window.get(), "narrowest-page-0-server");
  QTest::keyClicks(serverPage->usernameField(), "alice");
  QTest::mouseClick(window->doNextButton(), Qt::LeftButton);
  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(3);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  settle(*window);
  OVPasswordView* credentials = window->passwordView();
  expectWithinMargins(credentials, credentials->passwordField(), credentials->pinField());
  ovu_saveScreenshot(window.get(), "narrowest-page-1-password-and-pin");
}

}  // namespace

// Keys pressed while the strips still slide go to the page arriving: Tab, pressed in the turn
// that brings the credentials page, moves from its password field to its PIN field, though the
// strips have not moved yet and the server page's fields are still where the window shows them.
TEST_F(OVRegistrationWindowTests, TabDuringASlideGoesToThePageArriving) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  ASSERT_TRUE(ovu_typeOnKeyboard("alice"));
  ovu_clickThroughWindow(window->doNextButton());
  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(3);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  auto holder = [&]() -> std::string {
    const QWidget* focus = QApplication::focusWidget();
    if (focus == window->serverAddressView()->usernameField()) return "the user name";
    if (window->passwordView() != nullptr && focus == window->passwordView()->passwordField()) {
      return "the password";
    }
    if (window->passwordView() != nullptr && focus == window->passwordView()->pinField()) {
      return "the PIN";
    }
    return keyboardHolder();
  };
  bool sliding = false;
  std::vector<std::string> reached;
  bool pressed = false;
  // Runs right after the wizard's report, in the same turn of the loop.
  executor_->async([&] {
    sliding = !window->stripsInPlace();
    reached.push_back(holder());
    ASSERT_TRUE(ovu_pressKey(Qt::Key_Tab));
    reached.push_back(holder());
    ASSERT_TRUE(ovu_pressKey(Qt::Key_Tab, Qt::ShiftModifier));
    reached.push_back(holder());
    pressed = true;
  });
  ASSERT_TRUE(ovu_waitFor([&] { return pressed; }));
  EXPECT_TRUE(sliding) << "the keys came after the slide";
  EXPECT_EQ(reached, (std::vector<std::string>{"the password", "the PIN", "the password"}));
  settle(*window);
  ASSERT_TRUE(ovu_typeOnKeyboard("pw"));
  EXPECT_EQ(window->passwordView()->passwordField()->text(), "pw");
  EXPECT_EQ(window->serverAddressView()->usernameField()->text(), "alice");
}

// Tab and Shift+Tab go through each page's fields, then Back and Next, in the order of the
// screen, on pages made late as on the first: a page's fields come before the panel's buttons
// though the page was made after them, and so does a field that was hidden when its page was
// made and shows later (the server field).
TEST_F(OVRegistrationWindowTests, TabFollowsTheScreensOrderOnEachPage) {
  agreeToEulaBeforehand();
  auto window = makeWindow();
  auto holder = [&]() -> std::string {
    const QWidget* focus = QApplication::focusWidget();
    if (focus == window->serverAddressView()->usernameField()) return "user name";
    if (focus == window->serverAddressView()->serverAddressField()) return "server";
    if (window->passwordView() != nullptr && focus == window->passwordView()->passwordField()) {
      return "password";
    }
    if (window->passwordView() != nullptr && focus == window->passwordView()->pinField()) {
      return "PIN";
    }
    if (focus == window->goBackButton()) return "Back";
    if (focus == window->doNextButton()) return "Next";
    return keyboardHolder();
  };
  // Where the keyboard goes on each of four presses of Tab, then of Shift+Tab.
  auto walk = [&](Qt::KeyboardModifiers modifiers) {
    std::vector<std::string> reached;
    for (int press = 0; press < 4; ++press) {
      EXPECT_TRUE(ovu_pressKey(Qt::Key_Tab, modifiers));
      reached.push_back(holder());
    }
    return reached;
  };
  ASSERT_TRUE(ovu_typeOnKeyboard("alice"));
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Return));
  enrolment().report(OVRegistrationState::NeedsServer);
  settle(*window);
  ASSERT_EQ(holder(), "server");
  ASSERT_TRUE(ovu_typeOnKeyboard("mdm.example.com"));
  EXPECT_EQ(walk(Qt::NoModifier),
            (std::vector<std::string>{"Next", "user name", "server", "Next"}));
  EXPECT_EQ(walk(Qt::ShiftModifier),
            (std::vector<std::string>{"server", "user name", "Next", "server"}));

  ASSERT_TRUE(ovu_pressKey(Qt::Key_Return));
  enrolment().authInfo = OVRegistrationAuthInfo::authInfoWithAuthMode(3);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  settle(*window);
  ASSERT_EQ(holder(), "password");
  ASSERT_TRUE(ovu_typeOnKeyboard("pw"));
  ASSERT_TRUE(ovu_pressKey(Qt::Key_Tab));
  ASSERT_TRUE(ovu_typeOnKeyboard("1234"));
  EXPECT_EQ(walk(Qt::NoModifier), (std::vector<std::string>{"Back", "Next", "password", "PIN"}));
  EXPECT_EQ(walk(Qt::ShiftModifier), (std::vector<std::string>{"password", "Next", "Back", "PIN"}));
}
