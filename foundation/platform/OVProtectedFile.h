#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/base/OVError.h"

// Reads a secret that an administrator placed for every user of the machine: the whole content
// of `file`, accepted only when it is a regular file owned by `requiredOwner` that neither its
// group nor other users may write, so that no user can have put it there or changed it. The
// checks apply to the file actually opened. Refused, with *error filled, when a check fails,
// the file is empty, or it is larger than `maxBytes`.
std::optional<std::vector<uint8_t>> ovu_readProtectedFile(const std::filesystem::path& file,
                                                          uid_t requiredOwner, size_t maxBytes,
                                                          OVError* error = nullptr);
