// The entry of Tidewell's web-surface module (see app/qt/OVWebSurfaceModule.h), the one symbol
// the module exports.
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <QLoggingCategory>
#include <type_traits>

#include "app/qt/OVWebSurfaceModule.h"
#include "app/qt/web/OVWebSchemes.h"
#include "app/qt/web/OVWebSurfaceFactory.h"
#include "foundation/log/OVLog.h"

// C linkage only gives the entry an unmangled name to look up; Tidewell and its module are
// built together by one compiler, so the C++ types it passes are the same on both sides.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" [[gnu::visibility("default")]] OVWebSurfaceFactory ovu_webSurfaceModuleFactory(
    const OVLogForwarding& log, const OVSettings& settings,
    const std::function<void(const std::string& url)>& openLink) {
  // This module's copy of the logger was never configured: its lines would wait for a log file
  // that never comes. They go to the program's logger instead.
  OVLog::forwardTo(log);
  OVLog::log(OVLogLevelInfo, "The web pages' module is loaded (QtWebEngine %@)",
             std::string(qWebEngineVersion()));
  // The engine reports its graphics set-up, some twenty lines, as information when it starts:
  // nothing for the console, which is a terminal or the user's journal. QT_LOGGING_RULES still
  // turns it back on.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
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
