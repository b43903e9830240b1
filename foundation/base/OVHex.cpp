/*
 * Turns bytes into hexadecimal text and back; encoding picks digits from a string, while decoding
 * looks each character up in a table built at compile time.
 */
#include "foundation/base/OVHex.h"

#include <array>

std::string ovu_hexString(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast keeps a byte from 0x80 up from being negative where char is signed, which would
    // index before the digits. Byte 0xa7 gives 10, 'a', here and 7, '7', on the next line.
    hex[2 * i] = kDigits[static_cast<unsigned char>(bytes[i]) >> 4];
    hex[2 * i + 1] = kDigits[static_cast<unsigned char>(bytes[i]) & 0x0f];
  }
  return hex;
}

namespace {

// Each character's value as a hexadecimal digit, or -1: one lookup a character, since keys and
// records kept as hexadecimal are decoded at every launch.
constexpr auto kDigitValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int digit = 0; digit < 10; ++digit) values['0' + digit] = static_cast<signed char>(digit);
  for (int digit = 0; digit < 6; ++digit) {
    values['a' + digit] = values['A' + digit] = static_cast<signed char>(10 + digit);
  }
  return values;
}();

int digitValue(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string> ovu_bytesFromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes(text.size() / 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = digitValue(text[2 * i]);
    const int low = digitValue(text[2 * i + 1]);
    // One bad digit drops the whole result, so no caller gets partly decoded bytes.
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}
