#pragma once

#include <string_view>

// Checks for names that come from a server, a file or a setting before they name something on
// disk or in a command line.

// True when `name` is exactly one path component: not empty, not "." or "..", and free of "/"
// and NUL, so that `folder / name` stays directly inside `folder`.
bool ovu_isSafePathComponent(std::string_view name);

// True when `label` can name a job: a safe path component of at most 200 letters, digits and
// "._:-" that does not begin with "-", so that it is also one unit name and never taken for an
// option by the job control command.
bool ovu_isUsableJobLabel(std::string_view label);
