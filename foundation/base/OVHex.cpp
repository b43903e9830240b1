#include "foundation/base/OVHex.h"

#include <charconv>

std::string ovu_hexString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0x0f];
  }
  return hex;
}

std::optional<std::string> ovu_bytesFromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const char* pair = text.data() + i;
    const auto [end, failure] = std::from_chars(pair, pair + 2, value, 16);
    if (failure != std::errc() || end != pair + 2) return std::nullopt;
    bytes += static_cast<char>(value);
  }
  return bytes;
}
