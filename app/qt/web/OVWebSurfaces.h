#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/OVAppStoreCertificate.h"
#include "foundation/base/OVSettings.h"

class QWebEngineClientCertificateSelection;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;
class OVTermsSheet;
class OVWebPage;

// The registration wizard's three web surfaces, over the wizard window's content `host`: the web
// login, the terms-of-service sheet and the app store page. The registration window forwards the
// wizard's calls of the same names here (see OVWebSurfaceFactory.h).
//
// Each surface browses off the record (nothing is kept on disk), and a server the engine refuses
// is accepted only under the client's own TLS rule (see OVWebTrust.h).
class OVWebSurfaces : public QObject {
  Q_OBJECT

 public:
  // The user agent the app store page is asked for with.
  static constexpr const char* kAppStoreUserAgent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_13_6) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/12.0.3 Safari/605.1.15";

  struct Environment {
    // The key store folder (app store certificate) and the CA bundle (server trust).
    OVSettings settings;
    // The wizard's decision on a web-login navigation: false takes the login's callback.
    std::function<bool(const std::string& url)> decideWebLoginNavigation;
    // Opens a link of the terms in the user's browser.
    std::function<void(const std::string& url)> openLink;
    // The licence overlay of the window, when it has one: the app store page stays below it
    // while it is shown.
    QWidget* eulaOverlay = nullptr;
  };

  OVWebSurfaces(QWidget* host, Environment environment);
  ~OVWebSurfaces() override;

  // Shows the web login over the wizard and loads `url`.
  void startWebLogin(const std::string& url);
  // Hides the web login and blanks it.
  void hideWebLogin();
  // Shows the terms as a sheet of the wizard's window; `answer` takes the user's answer once.
  void presentTermsOfService(const std::string& html, std::function<void(bool)> answer);
  // Shows (or reloads) the app store page at the https `url`, presenting the app store client
  // certificate of the key store to that page's host only. Without such a certificate the page
  // is removed instead.
  void showAppStorePage(const std::string& url);
  // Removes the app store page and blanks it.
  void removeAppStorePage();

  // The views, made on first use; null before.
  QWebEngineView* webLoginView() const { return loginView_; }
  QWebEngineView* appStoreView() const { return storeView_; }
  OVTermsSheet* termsSheet() const { return terms_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWebEngineView* makeView(QWebEngineProfile* profile);
  void selectClientCertificate(QWebEngineClientCertificateSelection selection);

  QWidget* host_;
  Environment environment_;
  QWebEngineProfile* loginProfile_ = nullptr;
  QWebEngineProfile* storeProfile_ = nullptr;
  QWebEngineView* loginView_ = nullptr;
  QWebEngineView* storeView_ = nullptr;
  OVTermsSheet* terms_ = nullptr;
  // The app store page shown and the certificates it may present, read when it is shown.
  std::string storeURL_;
  std::vector<OVAppStoreCertificate::Candidate> storeCandidates_;
};
