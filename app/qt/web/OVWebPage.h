#pragma once

#include <QWebEnginePage>

#include <filesystem>
#include <functional>

// A page of Tidewell's web surfaces: it overrides the engine's refusal of a server certificate
// only under the client's own rule (the chain the server sent verifies for the page's host
// against the trusted CA set), and lets its owner decide each navigation.
class OVWebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  // Answers whether a navigation may go ahead; every navigation is allowed without one.
  using NavigationDecision =
      std::function<bool(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame)>;

  OVWebPage(QWebEngineProfile* profile, std::filesystem::path caBundle, QObject* parent = nullptr);

  void setNavigationDecision(NavigationDecision decision) { decision_ = std::move(decision); }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  void judgeCertificate(const QWebEngineCertificateError& certificateError);

  std::filesystem::path caBundle_;
  NavigationDecision decision_;
};
