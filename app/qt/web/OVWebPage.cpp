/*
 * Hands two of the engine's decisions to the client: certificate errors go to judgeCertificate,
 * connected in the constructor, and navigations go to the owner's callback. A navigation goes
 * ahead when no callback is set, while a certificate error is refused unless the chain check
 * passes.
 */
#include "app/qt/web/OVWebPage.h"

#include <QSslCertificate>
#include <QWebEngineCertificateError>

#include <string>
#include <vector>

#include "app/qt/web/OVWebTrust.h"
#include "foundation/base/OVFormat.h"
#include "foundation/base/OVURL.h"
#include "foundation/platform/OVConsole.h"

OVWebPage::OVWebPage(QWebEngineProfile* profile, std::filesystem::path caBundle, QObject* parent)
    : QWebEnginePage(profile, parent), caBundle_(std::move(caBundle)) {
  connect(this, &QWebEnginePage::certificateError, this, &OVWebPage::judgeCertificate);
}

bool OVWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  return decision_ ? decision_(url, type, isMainFrame) : true;
}

void OVWebPage::judgeCertificate(const QWebEngineCertificateError& certificateError) {
  // Accepting and rejecting are not const, so they need a copy of the signal's argument; the copy
  // answers for the same error.
  QWebEngineCertificateError judged = certificateError;
  std::vector<std::string> derChain;
  for (const QSslCertificate& certificate : judged.certificateChain()) {
    const QByteArray der = certificate.toDer();
    derChain.emplace_back(der.constData(), static_cast<size_t>(der.size()));
  }
  const std::string host = judged.url().host().toStdString();
  OVError error;
  // An error that is not overridable skips the chain check, so `error` stays unfilled and the log
  // below takes the engine's own description.
  if (judged.isOverridable() && ovu_webServerChainTrusted(derChain, host, caBundle_, &error)) {
    judged.acceptCertificate();
    return;
  }
  const std::string url = judged.url().toString().toStdString();
  ovu_consoleLog(
      ovu_format("WebView certificate refused for %@: %@", ovu_URLForLog(url),
                 judged.isOverridable() ? error.description : judged.description().toStdString()));
  judged.rejectCertificate();
}
