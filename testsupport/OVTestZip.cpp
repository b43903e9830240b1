/*
 * Writes a zip archive in memory in one pass over the entries, and hashes bytes to hexadecimal
 * text. Each entry goes to two strings at once: its header and content to the archive, its
 * directory record to a second string. That second string is appended after the last entry,
 * followed by the end record that tells a reader where the directory starts.
 */
#include "testsupport/OVTestZip.h"

#include <openssl/sha.h>

namespace {

// Bitwise CRC-32, low bit first. Subtracting the low bit from 0 gives a mask of all ones or all
// zeros, so the polynomial is applied only when that bit is set. Empty input gives 0.
uint32_t crc32Of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Zip fields are little-endian: through put32, 0x04034b50 comes out as the bytes 50 4b 03 04.
void put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

}  // namespace

std::string ovTestZipArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string archive;
  std::string directory;
  for (const auto& [name, content] : entries) {
    // Taken before the header is appended, since the directory record must point at the header's
    // first byte.
    const uint32_t offset = static_cast<uint32_t>(archive.size());
    const uint32_t crc = crc32Of(content);
    const auto size = static_cast<uint32_t>(content.size());
    put32(archive, 0x04034b50);  // local file header
    put16(archive, 10);          // version needed
    put16(archive, 0);           // flags
    put16(archive, 0);           // stored
    put32(archive, 0);           // time and date
    put32(archive, crc);
    // Compressed and uncompressed size, equal because the content is stored as it is.
    put32(archive, size);
    put32(archive, size);
    put16(archive, static_cast<uint32_t>(name.size()));
    put16(archive, 0);
    archive += name;
    archive += content;

    put32(directory, 0x02014b50);  // central directory header
    put16(directory, 20);
    put16(directory, 10);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<uint32_t>(name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += name;
  }
  // Must be read before the directory is appended. One entry "a" holding "hi" takes 30 + 1 + 2
  // bytes, so the directory starts at 33 and is 46 + 1 = 47 bytes long.
  const auto directoryOffset = static_cast<uint32_t>(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);  // end of central directory
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<uint32_t>(entries.size()));
  put16(archive, static_cast<uint32_t>(entries.size()));
  put32(archive, static_cast<uint32_t>(directory.size()));
  put32(archive, directoryOffset);
  put16(archive, 0);
  return archive;
}

std::string ovTestSHA256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}
