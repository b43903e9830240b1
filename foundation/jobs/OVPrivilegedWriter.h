#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/base/OVSettings.h"

// Writes `data` to `path` through the privileged writer of the settings (its argv with the
// path appended, the data on its standard input), for files in folders the user may not write.
// True when the writer exited with status 0; false at once when no writer is configured.
bool writeFileWithAuthopen(std::string_view data, const std::filesystem::path& path,
                           const OVSettings& settings);

// True when `path` lies in `folder` or below it, compared component by component after
// resolving "." and "..".
bool ovu_isPathInFolder(const std::filesystem::path& path, const std::filesystem::path& folder);
