#pragma once

#include <QWebEngineUrlSchemeHandler>

// The scheme of the web login's callback ("orvane:"). The engine drops navigations to a scheme
// it does not know, redirects and script navigations included, so it must be registered before
// the application object exists: call ovu_registerWebSchemes() first thing in main().
inline constexpr const char* kOVWebLoginCallbackScheme = "orvane";

void ovu_registerWebSchemes();

// Serves the callback scheme on a profile: the web login decides callback navigations before
// they load, so a request that reaches the handler (a sub-resource of a page, say) is refused.
class OVCallbackSchemeRefusal : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};
