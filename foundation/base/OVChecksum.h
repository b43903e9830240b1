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

// A checksum of large stored bytes read whole at every launch, eight bytes a step, so a tenth of
// ovu_checksum's cost: a change to any one eight-byte word of them always changes it. Like
// ovu_checksum it is kept in files, so its value for given bytes never changes (the words are
// read as little-endian on every machine).
uint64_t ovu_wideChecksum(std::string_view bytes);

// The checksum as it is written in files: 16 lower-case hexadecimal digits.
std::string ovu_checksumText(uint64_t checksum);
