#include "foundation/base/OVChecksum.h"

#include <cstdio>

uint64_t ovu_checksum(std::string_view bytes, uint64_t checksum) {
  for (const char c : bytes) {
    checksum ^= static_cast<unsigned char>(c);
    checksum *= 0x100000001b3ULL;
  }
  return checksum;
}

std::string ovu_checksumText(uint64_t checksum) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(checksum));
  return text;
}
