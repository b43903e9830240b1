/*
 * Turns field values into printable text and into 64-bit hashes. The byte and text printers append
 * to a string one input byte at a time, while text and byte hashes share one FNV-1a loop. No state
 * outlives a call.
 */
#include "protocol/runtime/Printing.h"

#include <bit>
#include <cstdio>

namespace ovpb {

std::string printBytes(const Bytes& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // Two digits per byte plus the brackets: bytes 0x0A, 0xFF give <0aff>, an empty value <>.
  text.reserve(value.size() * 2 + 2);
  text += '<';
  for (uint8_t byte : value) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  text += '>';
  return text;
}

std::string printText(const std::string& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    // Unsigned, so UTF-8 bytes from 0x80 up pass the test below unescaped; where char is signed
    // they would compare as negative.
    const auto byte = static_cast<uint8_t>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      text += c;
      continue;
    }
    switch (c) {
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        text += "\\x";
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
  }
  return text;
}

std::string printFloat(float value) {
  char buffer[32];
  // The longest finite result, such as -1.234567e-38, takes 13 characters, well within the buffer.
  std::snprintf(buffer, sizeof buffer, "%.7g", static_cast<double>(value));
  return buffer;
}

namespace {
uint64_t fnv1a(const uint8_t* data, size_t length) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}
}  // namespace

uint64_t hashText(const std::string& value) {
  return fnv1a(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

uint64_t hashBytes(const Bytes& value) { return fnv1a(value.data(), value.size()); }

uint64_t hashNumber(float value) {
  // 0.0 and -0.0 are equal, so they must hash alike.
  if (value == 0.0f) return 0;
  // Equal non-zero floats share one bit pattern; 1.0f hashes to 0x3F800000.
  return std::bit_cast<uint32_t>(value);
}

}  // namespace ovpb
