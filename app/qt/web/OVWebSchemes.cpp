#include "app/qt/web/OVWebSchemes.h"

#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

void ovu_registerWebSchemes() {
  // The server writes the callback as "orvane://<anything>?uid=...&token=..."; as a path-only
  // scheme the engine keeps the text as it came.
  QWebEngineUrlScheme scheme(kOVWebLoginCallbackScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void OVCallbackSchemeRefusal::requestStarted(QWebEngineUrlRequestJob* job) {
  job->fail(QWebEngineUrlRequestJob::RequestDenied);
}
