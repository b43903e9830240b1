// The entry of Tidewell's web-surface module (see app/qt/OVWebSurfaceModule.h), the one symbol
// the module exports.
#include <type_traits>

#include "app/qt/OVWebSurfaceModule.h"
#include "app/qt/web/OVWebSchemes.h"
#include "app/qt/web/OVWebSurfaceFactory.h"

// C linkage only gives the entry an unmangled name to look up; Tidewell and its module are
// built together by one compiler, so the C++ types it passes are the same on both sides.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" [[gnu::visibility("default")]] OVWebSurfaceFactory ovu_webSurfaceModuleFactory(
    const OVSettings& settings, const std::function<void(const std::string& url)>& openLink) {
  // The engine starts with the first surface's profile, and takes no scheme after that.
  static const bool schemesRegistered = (ovu_registerWebSchemes(), true);
  (void)schemesRegistered;
  return ovu_webSurfaceFactory(settings, openLink);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// The loader calls the entry through this type; a change to either must change both.
static_assert(std::is_same_v<decltype(&ovu_webSurfaceModuleFactory), OVWebSurfaceModuleEntry>);
