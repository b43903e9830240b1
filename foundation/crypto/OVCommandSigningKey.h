#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"

// The command signing key that Beaconer and the privileged runner share: the bytes of the file
// settings.commandSigningKeyFile, which an administrator provisions and no part of the client
// writes. Nothing when the file is missing, empty, not owned by settings.commandSigningKeyOwner
// (root unless a test or the demo names another user), or writable by its group or by others
// (then the key could come from someone other than its owner), with *error saying which. Read
// afresh on every call.
std::optional<std::vector<uint8_t>> ovu_readCommandSigningKey(const OVSettings& settings,
                                                              OVError* error = nullptr);
