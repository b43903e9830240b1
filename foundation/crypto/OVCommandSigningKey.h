#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"

// The command signing key that Beaconer and the privileged runner share: the bytes of the
// root-owned file settings.commandSigningKeyFile, which an administrator provisions and no part
// of the client writes. Nothing when the file is missing, empty, not owned by root, or
// writable by its group or by others (then the key could come from someone other than root),
// with *error saying which. Read afresh on every call.
std::optional<std::vector<uint8_t>> ovu_readCommandSigningKey(const OVSettings& settings,
                                                              OVError* error = nullptr);
