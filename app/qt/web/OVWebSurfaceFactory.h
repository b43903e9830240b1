#pragma once

#include <functional>
#include <string>

#include "app/qt/OVWebSurface.h"
#include "foundation/base/OVSettings.h"

// The registration window's web surfaces on QtWebEngine (see OVWebSurfaces.h): the window
// calls the factory with its content, its licence overlay and the wizard's navigation decision.
// `settings` gives the key store and the CA bundle; `openLink` opens a link of the terms in the
// user's browser (the URL opener).
OVWebSurfaceFactory ovu_webSurfaceFactory(const OVSettings& settings,
                                          std::function<void(const std::string& url)> openLink);
