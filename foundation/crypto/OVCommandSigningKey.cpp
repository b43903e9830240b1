#include "foundation/crypto/OVCommandSigningKey.h"

#include <cerrno>

#include "foundation/platform/OVProtectedFile.h"

namespace {

// The key is 16 bytes as provisioned; anything far larger is not a key.
constexpr size_t kLargestKey = 4096;

}  // namespace

std::optional<std::vector<uint8_t>> ovu_readCommandSigningKey(const OVSettings& settings,
                                                              OVError* error) {
  if (settings.commandSigningKeyFile.empty()) {
    ovu_setError(error, kOVPOSIXErrorDomain, ENOENT, "No command signing key file is configured");
    return std::nullopt;
  }
  return ovu_readProtectedFile(settings.commandSigningKeyFile, settings.commandSigningKeyOwner,
                               kLargestKey, error);
}
