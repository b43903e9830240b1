/*
 * Fills sixteen bytes from OpenSSL's generator, or from std::random_device when that fails, sets
 * the version and variant bits and formats them as text.
 */
#include "foundation/crypto/OVUUID.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

std::string ovu_newUUIDString() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Uniqueness is all these identifiers need; the system's generator gives that too.
    std::random_device device;
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(device());
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, so 0xFC turns into 0xBC.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}
