#pragma once

#include <functional>
#include <string_view>

// The system console of both programs: one line per call on standard error, which the
// session's journal collects with its own time stamp and process prefix.
void ovu_consoleLog(std::string_view line);

// Replaces where console lines go; an empty sink restores standard error. A test seam.
using OVConsoleSink = std::function<void(std::string_view line)>;
void ovu_setConsoleSink(OVConsoleSink sink);
