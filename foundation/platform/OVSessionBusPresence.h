#pragma once

#include <optional>

// Whether the session plainly has no bus, told without sd-bus: no address named for it, and
// either no runtime folder named (sd-bus then answers ENOMEDIUM without trying) or nothing at
// "bus" in it (where sd-bus would connect, answering ENOENT). Gives that errno, or nothing when
// the session may have a bus (an address given, or a runtime folder whose "bus" is there or
// cannot be looked at), which only sd-bus can tell. Asking sd-bus instead loads libsystemd in a
// program that binds it on first use, and its failed attempt alone keeps about half a megabyte
// of its pages resident for the rest of the process.
std::optional<int> ovu_sessionBusPlainlyMissing();
