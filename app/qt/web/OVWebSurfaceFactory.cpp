/*
 * Connects the wizard to the web surfaces: the returned factory builds an OVWebSurfaces on the
 * context's host widget and wraps it in an adapter that forwards the wizard's calls, without
 * owning what it forwards to.
 */
#include "app/qt/web/OVWebSurfaceFactory.h"

#include <QPointer>

#include "app/qt/web/OVWebSurfaces.h"

namespace {

// The web part of the wizard's surfaces; the window draws the pages itself. The surfaces belong
// to the window's content and go with it.
class OVWebWizardSurfaces : public OVWizardSurfaces {
 public:
  explicit OVWebWizardSurfaces(OVWebSurfaces* web) : web_(web) {}

  void pagesChanged(OVWizardState, OVWizardState) override {}
  void startWebLogin(const std::string& url) override {
    if (web_) web_->startWebLogin(url);
  }
  void hideWebLogin() override {
    if (web_) web_->hideWebLogin();
  }
  void presentTermsOfService(const std::string& html, std::function<void(bool)> answer) override {
    if (web_) web_->presentTermsOfService(html, std::move(answer));
  }
  void showAppStorePage(const std::string& url) override {
    if (web_) web_->showAppStorePage(url);
  }
  void removeAppStorePage() override {
    if (web_) web_->removeAppStorePage();
  }

 private:
  // The host deletes the surfaces as its child, which may happen while the shared adapter is still
  // held; the pointer then turns null and later calls do nothing.
  QPointer<OVWebSurfaces> web_;
};

}  // namespace

OVWebSurfaceFactory ovu_webSurfaceFactory(const OVSettings& settings,
                                          std::function<void(const std::string& url)> openLink) {
  // Settings and opener are captured by copy, so the factory may outlive the caller's objects.
  return [settings, openLink](const OVWebSurfaceContext& context) {
    OVWebSurfaces::Environment environment;
    environment.settings = settings;
    environment.decideWebLoginNavigation = context.decideWebLoginNavigation;
    environment.openLink = openLink;
    environment.eulaOverlay = context.eulaOverlay;
    return std::make_shared<OVWebWizardSurfaces>(
        new OVWebSurfaces(context.host, std::move(environment)));
  };
}
