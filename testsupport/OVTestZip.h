#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A zip archive of the given (name, content) entries, stored without compression: what the
// management server of the tests and the demo hands out as a package.
std::string ovTestZipArchive(const std::vector<std::pair<std::string, std::string>>& entries);

// The SHA-256 of `bytes` as lower-case hexadecimal, as the server announces a package.
std::string ovTestSHA256Hex(const std::string& bytes);
