/*
 * Lays web views over the host widget, one for the login and one for the store page, and opens the
 * terms in a sheet on the host's window. Views, profiles and sheet are made on first use and
 * reused; a view put away is hidden and sent to a blank page. The store page rests on a client
 * certificate: showAppStorePage puts the identity found for the URL into the profile's store and
 * keeps the URL and candidates, from which selectClientCertificate decides again when a server
 * asks. removeAppStorePage clears all of these.
 */
#include "app/qt/web/OVWebSurfaces.h"

#include <QEvent>
#include <QSslCertificate>
#include <QSslKey>
#include <QWebEngineClientCertificateSelection>
#include <QWebEngineClientCertificateStore>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

#include <optional>

#include "app/qt/web/OVTermsSheet.h"
#include "app/qt/web/OVWebPage.h"
#include "app/qt/web/OVWebSchemes.h"
#include "foundation/base/OVFormat.h"
#include "foundation/platform/OVConsole.h"

namespace {

const QUrl kBlank("about:blank");

// The key of `identity` as the toolkit reads it; null when it is of no type the toolkit knows.
QSslKey keyOf(const OVTLSClientIdentity& identity) {
  const QByteArray pem = QByteArray::fromStdString(identity.privateKeyPEM.str());
  // QSslKey must be told the algorithm, so each is tried in turn until one gives a key that is not
  // null. An RSA key fails as Ec, is returned as Rsa, and Dsa is not tried.
  for (QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
    QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) return key;
  }
  return {};
}

}  // namespace

OVWebSurfaces::OVWebSurfaces(QWidget* host, Environment environment)
    : QObject(host), host_(host), environment_(std::move(environment)) {
  host_->installEventFilter(this);
}

OVWebSurfaces::~OVWebSurfaces() {
  // A profile must outlive the pages that use it.
  delete loginView_;
  delete storeView_;
  delete terms_;
  delete loginProfile_;
  delete storeProfile_;
}

QWebEngineView* OVWebSurfaces::makeView(QWebEngineProfile* profile) {
  auto* view = new QWebEngineView(host_);
  // The page is a child of its view, so deleting the view takes the page with it, before the
  // destructor reaches the profile.
  view->setPage(new OVWebPage(profile, environment_.settings.caBundle, view));
  // No layout manages the view: it takes the host's rectangle here, and eventFilter repeats this
  // whenever the host is resized.
  view->setGeometry(host_->rect());
  view->hide();
  return view;
}

bool OVWebSurfaces::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && event->type() == QEvent::Resize) {
    for (QWebEngineView* view : {loginView_, storeView_}) {
      // A view not yet asked for is null. One that is hidden is resized too, so it fits when next
      // shown.
      if (view) view->setGeometry(host_->rect());
    }
  }
  return QObject::eventFilter(watched, event);
}

void OVWebSurfaces::startWebLogin(const std::string& url) {
  if (!loginView_) {
    // Off the record: the login's cookies end with the process.
    loginProfile_ = new QWebEngineProfile(this);
    loginProfile_->installUrlSchemeHandler(kOVWebLoginCallbackScheme,
                                           new OVCallbackSchemeRefusal(loginProfile_));
    loginView_ = makeView(loginProfile_);
    // The cast holds because makeView gives every view an OVWebPage.
    static_cast<OVWebPage*>(loginView_->page())
        ->setNavigationDecision([this](const QUrl& target, QWebEnginePage::NavigationType, bool) {
          // Escapes stay as they came: the callback's parser decodes them itself.
          const std::string text = target.toString(QUrl::FullyEncoded).toStdString();
          return environment_.decideWebLoginNavigation ? environment_.decideWebLoginNavigation(text)
                                                       : true;
        });
  }
  loginView_->load(QUrl(QString::fromStdString(url)));
  loginView_->show();
  loginView_->raise();
  // The login's page holds the keyboard, not the page it covers.
  loginView_->setFocus();
}

void OVWebSurfaces::hideWebLogin() {
  if (!loginView_) return;
  loginView_->hide();
  // The wizard hides the login while the engine may still be deciding the callback's
  // navigation: the blank page loads once that decision has returned.
  QMetaObject::invokeMethod(
      loginView_, [view = loginView_] { view->load(kBlank); }, Qt::QueuedConnection);
}

void OVWebSurfaces::presentTermsOfService(const std::string& html,
                                          std::function<void(bool)> answer) {
  if (!terms_) {
    terms_ =
        new OVTermsSheet(host_->window(), environment_.settings.caBundle, environment_.openLink);
  }
  terms_->present(html, std::move(answer));
}

void OVWebSurfaces::showAppStorePage(const std::string& url) {
  std::vector<OVAppStoreCertificate::Candidate> candidates =
      OVAppStoreCertificate::candidatesInKeyStore(environment_.settings.keyStoreFolder);
  const std::optional<std::string> host = OVAppStoreCertificate::httpsHost(url);
  const std::optional<OVTLSClientIdentity> identity =
      host ? OVAppStoreCertificate::identityForHost(*host, url, candidates) : std::nullopt;
  // Without a host no identity is looked up, so both failures end here. Removing the page keeps
  // one shown earlier from standing in for the one just asked for.
  if (!identity) {
    ovu_consoleLog("App store page not shown: no https page or no app store certificate");
    removeAppStorePage();
    return;
  }
  if (!storeView_) {
    // Off the record, so that the certificate and the page's cookies last the session only.
    storeProfile_ = new QWebEngineProfile(this);
    storeProfile_->setHttpUserAgent(kAppStoreUserAgent);
    storeView_ = makeView(storeProfile_);
    connect(storeView_->page(), &QWebEnginePage::selectClientCertificate, this,
            &OVWebSurfaces::selectClientCertificate);
  }
  QWebEngineClientCertificateStore* store = storeProfile_->clientCertificateStore();
  // Emptied before the new pair is checked, so the store holds at most the current page's
  // certificate, and none when the new one cannot be used.
  store->clear();
  const QSslKey key = keyOf(*identity);
  const QSslCertificate certificate(QByteArray::fromStdString(identity->certificatePEM));
  if (key.isNull() || certificate.isNull()) {
    ovu_consoleLog("App store page not shown: its certificate cannot be used");
    removeAppStorePage();
    return;
  }
  store->add(certificate, key);
  // Both are set before the load starts, because selectClientCertificate reads them when the
  // server asks during it.
  storeURL_ = url;
  storeCandidates_ = std::move(candidates);

  storeView_->stop();
  storeView_->load(QUrl(QString::fromStdString(url)));
  storeView_->show();
  QWidget* overlay = environment_.eulaOverlay;
  // A visible licence overlay must stay on top of the page. stackUnder works between siblings
  // only, so the overlay has to be a child of the host, as the view is.
  if (overlay && overlay->isVisible()) {
    storeView_->stackUnder(overlay);
  } else {
    storeView_->raise();
  }
}

void OVWebSurfaces::removeAppStorePage() {
  storeURL_.clear();
  storeCandidates_.clear();
  // showAppStorePage also comes here when it refuses a page, possibly before any view was made.
  if (!storeView_) return;
  storeProfile_->clientCertificateStore()->clear();
  storeView_->stop();
  storeView_->hide();
  storeView_->load(kBlank);
}

void OVWebSurfaces::selectClientCertificate(QWebEngineClientCertificateSelection selection) {
  const std::string host = selection.host().host().toStdString();
  ovu_consoleLog("didReceiveAuthenticationChallenge");
  ovu_consoleLog("authenticationMethod = ClientCertificate");
  ovu_consoleLog(ovu_format("Client certificate asked for by %@", host));
  // The identity is looked up for the host that asks, which need not be the page's own, for
  // instance after a redirect. Once the page is removed, the lookup has an empty URL and no
  // candidates.
  const std::optional<OVTLSClientIdentity> identity =
      OVAppStoreCertificate::identityForHost(host, storeURL_, storeCandidates_);
  if (identity) {
    const QSslCertificate wanted(QByteArray::fromStdString(identity->certificatePEM));
    for (const QSslCertificate& offered : selection.certificates()) {
      // Only a certificate from the engine's own list can be selected, so the wanted one is
      // searched for there.
      if (offered == wanted) {
        selection.select(offered);
        return;
      }
    }
  }
  // Reached when no identity fits the host or the engine does not offer its certificate; the
  // request then goes on without one.
  selection.selectNone();
}
