// The entry of Tidewell's web-surface module (see app/qt/OVWebSurfaceModule.h), the one symbol
// the module exports.
#include <type_traits>

#include "app/qt/OVWebSurfaceModule.h"
#include "app/qt/web/OVWebSchemes.h"
#include "app/qt/web/OVWebSurfaceFactory.h"

extern "C" [[gnu::visibility("default")]] OVWebSurfaceFactory ovu_webSurfaceModuleFactory(
    const OVSettings& settings, const std::function<void(const std::string& url)>& openLink) {
  // The engine starts with the first surface's profile, and takes no scheme after that.
  static const bool schemesRegistered = (ovu_registerWebSchemes(), true);
  (void)schemesRegistered;
  return ovu_webSurfaceFactory(settings, openLink);
}

// The loader calls the entry through this type; a change to either must change both.
static_assert(std::is_same_v<decltype(&ovu_webSurfaceModuleFactory), OVWebSurfaceModuleEntry>);
