#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Values the runner files' tests share: the signing key the device is provisioned with, and the
// identifiers of one script and of the configuration that carries it.
inline const std::string kKey = "0123456789ABCDEF";
inline const std::string kConfig = "0C1B7A5E-2D3F-4A6B-8C9D-0E1F2A3B4C5D";
inline const std::string kScript = "5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D";

inline std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
