#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/core/OVWizardPorts.h"

class QWidget;

// The web pages of the registration window (the web login, the terms sheet and the app store
// page) come from a library of their own that implements the web part of OVWizardSurfaces; the
// window forwards those calls to it and ignores its pagesChanged. Without one, the window shows
// a placeholder where the web login would be.
struct OVWebSurfaceContext {
  // The window's content: the web login and the app store page cover it whole.
  QWidget* host = nullptr;
  // The licence overlay: the app store page goes below it while it is shown.
  QWidget* eulaOverlay = nullptr;
  // The wizard's decision on each navigation of the web login: false when the wizard takes the
  // URL (the login's callback) and the navigation must not go on.
  std::function<bool(const std::string& url)> decideWebLoginNavigation;
};

using OVWebSurfaceFactory =
    std::function<std::shared_ptr<OVWizardSurfaces>(const OVWebSurfaceContext& context)>;
