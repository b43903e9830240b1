/*
 * Drives the embedded web views through web login, the terms sheet and the app store page, with
 * local TLS servers whose identities come from a test PKI. A test starts a page through the
 * surfaces object, lets the event loop run until a signal or a recorded value arrives, then
 * compares what the view shows with what the server saw. The fixture shares one settings object,
 * one host widget and the lists that the surfaces' callbacks fill. Load spies are attached just
 * after the load is started, so the tests rely on loadFinished arriving only once the event loop
 * turns.
 */
#include "app/qt/web/OVWebSurfaces.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/core/OVWebLoginCallback.h"
#include "app/qt/OVButton.h"
#include "app/qt/web/OVTermsSheet.h"
#include "foundation/base/OVSettings.h"
#include "testsupport/EnrolmentServer.h"
#include "testsupport/LocalServer.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/TestPKI.h"

namespace {

// Upper bound for a single wait, one minute. A wait returns as soon as its condition holds, so the
// full time is spent only when a test is failing.
constexpr int kLoadTimeoutMs = 60000;

// Stream buffer iterators copy every character, line breaks included, which PEM text needs. A file
// that cannot be opened gives an empty string, not an error.
std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `script` in the page and waits for it to finish.
QVariant runScript(QWebEngineView* view, const QString& script) {
  // runJavaScript returns before the script has run, and its callback arrives through the event
  // loop that qWaitFor keeps turning. The optional tells a script that finished without a value
  // from one that has not finished.
  std::optional<QVariant> result;
  view->page()->runJavaScript(script, [&](const QVariant& value) { result = value; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kLoadTimeoutMs)) << "script";
  // EXPECT does not leave the function, so after a timeout the caller goes on with an invalid
  // QVariant.
  return result.value_or(QVariant());
}

class OVWebSurfacesTest : public ::testing::Test {
 protected:
  // The CA bundle is set before surfaces() first hands the settings on. The host has to be shown
  // because a Qt child widget reports isVisible() only while its ancestors are visible.
  OVWebSurfacesTest() {
    settings_.caBundle = pki_.serverCA();
    host_.resize(800, 600);
    host_.show();
  }

  // The surfaces over `host_` with the test's settings; web-login navigations are recorded and
  // judged as the wizard judges them, links of the terms recorded.
  OVWebSurfaces& surfaces() {
    // Built on the first call and reused, so repeated surfaces() calls in a test act on the same
    // object, and the derived fixture's constructor has run by then.
    if (!surfaces_) {
      OVWebSurfaces::Environment environment;
      environment.settings = settings_;
      environment.decideWebLoginNavigation = [this](const std::string& url) {
        // The URL is recorded before it is judged, so the callback URL ends up in the list
        // although the answer for it is false and the view must not follow it.
        navigations_.push_back(url);
        return !OVWebLoginCallback::parse(url).has_value();
      };
      environment.openLink = [this](const std::string& url) { opened_.push_back(url); };
      surfaces_ = new OVWebSurfaces(&host_, std::move(environment));
    }
    return *surfaces_;
  }

  // Looks at the count first because QSignalSpy::wait waits for a further signal: a load that had
  // already finished would otherwise run into the timeout.
  bool waitForLoad(QWebEngineView* view, QSignalSpy& spy) {
    (void)view;
    return spy.count() > 0 || spy.wait(kLoadTimeoutMs);
  }

  // Members are initialised in declaration order, and both pki_ and settings_ are built from
  // home_, so home_ has to stay first.
  OVTestHome home_;
  TestPKI pki_{home_.path() / "pki"};
  OVSettings settings_ = home_.settings();
  QWidget host_;
  OVWebSurfaces* surfaces_ = nullptr;
  std::vector<std::string> navigations_;
  std::vector<std::string> opened_;
};

TEST_F(OVWebSurfacesTest, TheWebLoginEndsInTheCallbackWithTheUserAndTheToken) {
  EnrolmentServer server(pki_, "https://127.0.0.1:1/checkin", settings_);
  server.addAccount({"ada", EnrolmentServer::Scheme::WebLogin, "lovelace", ""});

  surfaces().startWebLogin(server.url(EnrolmentServer::kWebLoginPath));
  QWebEngineView* view = surfaces().webLoginView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  // The argument of loadFinished is the success flag, which is what first().first() reads: the
  // first emission, then its first argument.
  QSignalSpy loaded(view, &QWebEngineView::loadFinished);
  ASSERT_TRUE(loaded.wait(kLoadTimeoutMs));
  ASSERT_TRUE(loaded.first().first().toBool()) << "the test CA's server is trusted";

  // The user signs in; the server redirects to the callback scheme.
  runScript(view,
            "document.getElementById('username').value = 'ada';"
            "document.getElementById('password').value = 'lovelace';"
            "document.forms[0].submit();");
  // The script is done once the form is submitted, not once the server has answered, so the
  // recorded navigations are polled until one parses as a callback.
  std::optional<OVWebLoginCallback> callback;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const std::string& url : navigations_) {
          // The assignment is intended: the first URL that parses stays in `callback` for the
          // checks below, while ordinary pages such as the login form give an empty optional and
          // are passed over.
          if ((callback = OVWebLoginCallback::parse(url))) return true;
        }
        return false;
      },
      kLoadTimeoutMs));
  EXPECT_EQ(callback->uid, "ada");
  EXPECT_EQ(callback->token, server.webLoginToken("ada"));
  // Without this, an empty token on both sides would satisfy the comparison above.
  EXPECT_FALSE(server.webLoginToken("ada").empty());

  surfaces().hideWebLogin();
  EXPECT_FALSE(view->isVisible());
  // Hiding shows at once, but the move to the blank page is a load of its own and has to be waited
  // for. The view must outlive hideWebLogin() for these checks.
  EXPECT_TRUE(QTest::qWaitFor([&] { return view->url() == QUrl("about:blank"); }, kLoadTimeoutMs));
}

// Each case changes one thing against the first: the trusted CA set, the issuer, the host name or
// the validity period. Only the first may load.
TEST_F(OVWebSurfacesTest, AServerIsTrustedOnlyUnderTheClientsCASet) {
  struct Case {
    const char* what;
    TestPKI::Credential identity;
    bool trustTestCA;
    bool loads;
  } cases[] = {
      {"the test server, the test CA trusted", pki_.server(), true, true},
      {"the test server, only the system's store", pki_.server(), false, false},
      {"a server of an untrusted CA", pki_.rogueServer(), true, false},
      {"a server with another host's certificate", pki_.otherHostServer(), true, false},
      {"a server with an expired certificate", pki_.expiredServer(), true, false},
  };
  for (const Case& c : cases) {
    LocalServer server(LocalServer::Options{c.identity, std::nullopt, false});
    server.route("/page", [](const LocalServer::Request&) {
      return LocalServer::Response{200, "text/html", "<html><body>page</body></html>", {}};
    });
    OVWebSurfaces::Environment environment;
    environment.settings = settings_;
    if (!c.trustTestCA) environment.settings.caBundle.clear();
    // Every case has its own host and surfaces, not the fixture's, because the trusted CA set
    // differs between cases. The surfaces are declared after the host and so are destroyed before
    // it.
    QWidget host;
    host.resize(400, 300);
    host.show();
    OVWebSurfaces surfaces(&host, environment);
    surfaces.startWebLogin(server.url("/page"));
    QSignalSpy loaded(surfaces.webLoginView(), &QWebEngineView::loadFinished);
    ASSERT_TRUE(loaded.wait(kLoadTimeoutMs)) << c.what;
    EXPECT_EQ(loaded.first().first().toBool(), c.loads) << c.what;
    // A certificate is judged during the TLS handshake, before any HTTP is sent, so a refused
    // server counts 0 requests. The exact 1 also shows that the page was fetched once, with no
    // retry.
    EXPECT_EQ(server.requests().size(), c.loads ? 1u : 0u) << c.what;
  }
}

// Terms with links at known places (one for the user's click, one for a script, one to a file),
// a script that would retitle the page and a refresh that would leave it.
constexpr const char* kTermsHTML =
    "<html><head><title>Terms</title><script>document.title = 'scripted';</script>"
    "<meta http-equiv='refresh' content='0;url=https://example.org/refreshed'></head>"
    "<body style='margin:0'>"
    "<a id='clicked' href='https://example.org/privacy' "
    "style='position:absolute;left:0;top:0;width:300px;height:150px;display:block'>privacy</a>"
    "<a id='scripted' href='https://example.org/scripted' "
    "style='position:absolute;left:0;top:200px;width:300px;height:100px;display:block'>x</a>"
    "<a id='file' href='file:///etc/passwd' "
    "style='position:absolute;left:320px;top:0;width:200px;height:150px;display:block'>f</a>"
    "</body></html>";

TEST_F(OVWebSurfacesTest, TheTermsOpenOnlyTheLinksTheUserClicksAndOnlyWebPages) {
  std::vector<bool> answers;
  surfaces().presentTermsOfService(kTermsHTML, [&](bool accepted) { answers.push_back(accepted); });
  OVTermsSheet* sheet = surfaces().termsSheet();
  ASSERT_NE(sheet, nullptr);
  QWebEngineView* view = sheet->webView();
  QSignalSpy loaded(view, &QWebEngineView::loadFinished);
  ASSERT_TRUE(waitForLoad(view, loaded));
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(view->title(), "Terms") << "the terms' scripts do not run";

  // Each emission carries the URL and whether it was let through to the browser. The refresh
  // should be the first one, the click on the file link the next.
  QSignalSpy decided(sheet, &OVTermsSheet::linkDecided);
  // The refresh is refused; so is a script following a link (scripts do not even run).
  ASSERT_TRUE(QTest::qWaitFor([&] { return decided.count() >= 1; }, kLoadTimeoutMs));
  EXPECT_EQ(decided.first().at(0).toUrl(), QUrl("https://example.org/refreshed"));
  // Should this click lead to a decision after all, the loop further down accepts it only as a
  // refusal.
  runScript(view, "document.getElementById('scripted').click();");
  // The user's clicks: a file link is refused, a web link opens in the browser.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->focusProxy() != nullptr; }, kLoadTimeoutMs));
  // The file link covers x from 320 to 520 and y from 0 to 150, so (400, 50) falls inside it. The
  // event goes to the focus proxy because that child widget, not the view, takes the input in Qt
  // WebEngine.
  QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, QPoint(400, 50));
  ASSERT_TRUE(QTest::qWaitFor([&] { return decided.count() >= 2; }, kLoadTimeoutMs));
  // (50, 50) lies in the privacy link, which spans 300 by 150 pixels from the corner. The wait
  // above keeps the two clicks' decisions apart.
  QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, QPoint(50, 50));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened_.empty(); }, kLoadTimeoutMs));

  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/privacy"});
  // Checks both directions: the privacy link must be marked true, and every other URL that was
  // decided must be false.
  for (const QList<QVariant>& decision : decided) {
    const QUrl url = decision.at(0).toUrl();
    EXPECT_EQ(decision.at(1).toBool(), url.toString() == "https://example.org/privacy")
        << url.toString().toStdString();
  }
  EXPECT_TRUE(view->url().scheme() != "https") << "the sheet stays on the terms";
  // Clicking links must not count as agreeing or disagreeing.
  EXPECT_TRUE(answers.empty());

  // The filled button is the one Enter presses: Agree, and Disagree while it holds the keyboard.
  EXPECT_TRUE(sheet->agreeButton()->isFilled());
  EXPECT_FALSE(sheet->declineButton()->isFilled());
  sheet->declineButton()->setFocus();
  EXPECT_TRUE(sheet->declineButton()->isFilled());
  EXPECT_FALSE(sheet->agreeButton()->isFilled());
  sheet->agreeButton()->setFocus();
  QTest::mouseClick(sheet->agreeButton(), Qt::LeftButton);
  // Pressing the other button after the answer must add nothing, so the list stays {true} and does
  // not become {true, false}.
  sheet->declineButton()->click();
  EXPECT_EQ(answers, std::vector<bool>{true}) << "one answer";
  EXPECT_FALSE(sheet->isVisible());
}

// Adds a client identity to the fixture: a separate CA issues a user certificate, which is placed
// in the key store folder before a test first calls surfaces().
class OVAppStorePageTest : public OVWebSurfacesTest {
 protected:
  OVAppStorePageTest() {
    storeCA_ = pki_.makeCA("AppStoreFrontCA");
    const TestPKI::Credential user = pki_.issueSigner(storeCA_, "store-user", "clientAuth");
    // An ofstream does not create missing folders, so without this the file below would silently
    // not be written.
    std::filesystem::create_directories(settings_.keyStoreFolder);
    // One PEM file holds the certificate followed by its private key. The temporary stream closes
    // at the end of the statement, so the file is complete when the test body starts.
    std::ofstream(settings_.keyStoreFolder / "appstore.pem")
        << fileText(user.certificate) << fileText(user.privateKey);
  }

  TestPKI::Credential storeCA_;
};

TEST_F(OVAppStorePageTest, ThePagesHostReceivesTheCertificateAndTheUserAgent) {
  ManagementServer management(pki_);
  const std::string url = management.serveAppStorePage(
      storeCA_.certificate, "<html><body><h1>Apps for you</h1></body></html>");
  // Has to exist before the page is shown, since the challenge is logged while the page loads.
  OVConsoleRecorder console;

  surfaces().showAppStorePage(url);
  QWebEngineView* view = surfaces().appStoreView();
  ASSERT_NE(view, nullptr);
  QSignalSpy loaded(view, &QWebEngineView::loadFinished);
  ASSERT_TRUE(loaded.wait(kLoadTimeoutMs));
  EXPECT_TRUE(loaded.first().first().toBool());
  EXPECT_TRUE(view->isVisible());

  const std::vector<LocalServer::Request> requests = management.appStoreServer()->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.front().presentedClientCertificate);
  EXPECT_EQ(requests.front().clientCommonName, "store-user");
  EXPECT_EQ(requests.front().header("User-Agent"), OVWebSurfaces::kAppStoreUserAgent);
  const std::vector<std::string> lines = console.lines();
  const auto challenge = std::find(lines.begin(), lines.end(), "didReceiveAuthenticationChallenge");
  ASSERT_NE(challenge, lines.end());
  // The method must be logged on the line directly after the challenge, so this guards the
  // dereference when the challenge is the last line.
  ASSERT_NE(challenge + 1, lines.end());
  EXPECT_EQ(*(challenge + 1), "authenticationMethod = ClientCertificate");

  surfaces().removeAppStorePage();
  EXPECT_FALSE(view->isVisible());
}

TEST_F(OVAppStorePageTest, AnotherHostAskingForACertificateReceivesNone) {
  ManagementServer management(pki_);
  const std::string url = management.serveAppStorePage(storeCA_.certificate, "<html></html>");
  // Another host (a name, where the page has the address) that asks for a certificate of the
  // same CA but goes on without one.
  LocalServer other(LocalServer::Options{pki_.server(), storeCA_.certificate, false});
  other.route("/elsewhere", [](const LocalServer::Request&) {
    return LocalServer::Response{200, "text/html", "<html><body>elsewhere</body></html>", {}};
  });

  surfaces().showAppStorePage(url);
  QWebEngineView* view = surfaces().appStoreView();
  QSignalSpy loaded(view, &QWebEngineView::loadFinished);
  ASSERT_TRUE(loaded.wait(kLoadTimeoutMs));
  view->load(QUrl(
      QString::fromStdString("https://localhost:" + std::to_string(other.port()) + "/elsewhere")));
  // The same spy counts both loads: the app store page is the first, the other host's page the
  // second.
  ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.count() >= 2; }, kLoadTimeoutMs));
  EXPECT_TRUE(loaded.last().first().toBool());

  const std::vector<LocalServer::Request> requests = other.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests.front().presentedClientCertificate);
  // The counterpart that gives the refusal its meaning: the certificate was available and did go
  // to the page's own host.
  EXPECT_TRUE(management.appStoreServer()->requests().front().presentedClientCertificate);
}

TEST_F(OVAppStorePageTest, ThePageLoadsOnlyFromAServerTheClientCanVerify) {
  struct Case {
    const char* what;
    TestPKI::Credential identity;
    bool loads;
  } cases[] = {
      {"the genuine server", pki_.server(), true},
      {"a server of an untrusted CA", pki_.rogueServer(), false},
      {"a server with another host's certificate", pki_.otherHostServer(), false},
      {"a server with an expired certificate", pki_.expiredServer(), false},
  };
  // The fixture's surfaces serve all four cases, so the page is removed at the end of each round
  // and the view fetched anew in the next.
  for (const Case& c : cases) {
    ManagementServer management(pki_, c.identity);
    const std::string url = management.serveAppStorePage(storeCA_.certificate, "<html></html>");
    surfaces().showAppStorePage(url);
    QWebEngineView* view = surfaces().appStoreView();
    ASSERT_NE(view, nullptr) << c.what;
    QSignalSpy loaded(view, &QWebEngineView::loadFinished);
    ASSERT_TRUE(loaded.wait(kLoadTimeoutMs)) << c.what;
    EXPECT_EQ(loaded.first().first().toBool(), c.loads) << c.what;
    // A refused server never sees a request, so the certificate is never offered to it.
    EXPECT_EQ(management.appStoreServer()->requests().empty(), !c.loads) << c.what;
    surfaces().removeAppStorePage();
  }
}

TEST_F(OVAppStorePageTest, WithoutACertificateOrAnHttpsPageNothingIsShown) {
  ManagementServer management(pki_);
  const std::string url = management.serveAppStorePage(storeCA_.certificate, "<html></html>");
  surfaces().showAppStorePage("http://127.0.0.1:1/appstore");
  // A view that was never made and one that exists but is hidden both count as nothing shown.
  EXPECT_TRUE(surfaces().appStoreView() == nullptr || !surfaces().appStoreView()->isVisible());

  // The certificate is removed only now, so the plain http address was the sole obstacle for the
  // first call, and the missing file is the sole one for the second, whose URL is served over TLS.
  std::filesystem::remove(settings_.keyStoreFolder / "appstore.pem");
  surfaces().showAppStorePage(url);
  EXPECT_TRUE(surfaces().appStoreView() == nullptr || !surfaces().appStoreView()->isVisible());
  EXPECT_TRUE(management.appStoreServer()->requests().empty());
}

}  // namespace
