#include "foundation/base/OVChecksum.h"

#include <endian.h>

#include <cstring>

uint64_t ovu_checksum(std::string_view bytes, uint64_t checksum) {
  for (const char c : bytes) {
    checksum ^= static_cast<unsigned char>(c);
    checksum *= 0x100000001b3ULL;
  }
  return checksum;
}

uint64_t ovu_wideChecksum(std::string_view bytes) {
  // Each step is a bijection of the checksum so far and of the word, so two texts that differ
  // in one word never meet again; the shift brings the product's high bits down to the next one.
  uint64_t checksum = kOVChecksumStart ^ bytes.size();
  size_t at = 0;
  for (; bytes.size() - at >= sizeof(uint64_t); at += sizeof(uint64_t)) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    checksum = (checksum ^ le64toh(word)) * 0x9e3779b97f4a7c15ULL;
    checksum ^= checksum >> 29;
  }
  return ovu_checksum(bytes.substr(at), checksum);
}

std::string ovu_checksumText(uint64_t checksum) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Every journal line carries one, so it is spelled without the formatter.
  std::string text(16, '0');
  for (size_t i = 16; i-- > 0; checksum >>= 4) text[i] = kDigits[checksum & 0xf];
  return text;
}
