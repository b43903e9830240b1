#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A checksum of stored bytes (FNV-1a, 64 bits): enough to tell bytes a kill cut short, a disk
// damaged or an editor changed from the bytes as they were written, and cheap enough to take on
// every read. It is no defence against someone who may write the bytes anyway, and is never used
// as one. Taken on in pieces: the checksum of a text is the one of its first part, continued over
// the rest. It is kept in files, so its value for given bytes never changes.
inline constexpr uint64_t kOVChecksumStart = 0xcbf29ce484222325ULL;  // the checksum of no bytes
uint64_t ovu_checksum(std::string_view bytes, uint64_t checksum = kOVChecksumStart);

// The checksum as it is written in files: 16 lower-case hexadecimal digits.
std::string ovu_checksumText(uint64_t checksum);
