#pragma once

#include <string_view>

// The check every name from a server, a file or a setting passes before it names something on
// disk.

// True when `name` is exactly one path component: not empty, not "." or "..", and free of "/"
// and NUL, so that `folder / name` stays directly inside `folder`.
bool ovu_isSafePathComponent(std::string_view name);
