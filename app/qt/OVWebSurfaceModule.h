#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/qt/OVWebSurface.h"
#include "foundation/base/OVSettings.h"
#include "foundation/log/OVLog.h"

// Tidewell's web surfaces live in a module of their own beside the program, loaded when the
// registration window first shows a web page. Until then Tidewell holds neither the web engine
// nor the OpenGL context the engine draws through, which together are most of its memory; once
// loaded, both stay for the rest of the process.

// The module's file name in the programs' folder.
inline constexpr const char* kOVWebSurfaceModuleFile = "tidewell-web.so";

// The function the module exports under kOVWebSurfaceModuleEntry: the web surfaces for
// `settings` (the key store and the CA bundle), opening links of the terms through `openLink`.
// The module carries its own copy of the foundation, whose logger knows no log file: it logs
// through the program's logger, `log` (OVLog::forwarding()).
using OVWebSurfaceModuleEntry =
    OVWebSurfaceFactory (*)(const OVLogForwarding& log, const OVSettings& settings,
                            const std::function<void(const std::string& url)>& openLink);
inline constexpr const char* kOVWebSurfaceModuleEntry = "ovu_webSurfaceModuleFactory";

// A factory that loads `module` (an absolute path) on its first call and makes the surfaces with
// the module's own factory. A module that cannot be loaded is logged, once, and gives no
// surfaces.
OVWebSurfaceFactory ovu_webSurfacesFromModule(std::filesystem::path module, OVSettings settings,
                                              std::function<void(const std::string& url)> openLink);
