#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The end of a binary property list: how wide its offsets and references are, how many objects
// it holds, which is the top one and where its offset table starts (the objects lie between the
// header and the table). The readers that walk the format without libplist (the bounds check and
// the registry's reader) take it from here, so both refuse the same files for the same reasons.
struct OVBinaryPlistTrailer {
  // The header every binary property list starts with.
  static constexpr std::string_view kMagic = "bplist00";
  static constexpr uint64_t kHeaderSize = 8;
  static constexpr uint64_t kSize = 32;

  uint8_t offsetWidth = 0;
  uint8_t referenceWidth = 0;
  uint64_t count = 0;
  uint64_t top = 0;
  uint64_t offsetTableAt = 0;
};

// The trailer of `bytes`, checked: offsets and references of 1 to 8 bytes, an offset table of
// `count` entries within the bytes after the header, and a top object among the objects.
// Otherwise nothing, and `reason` says why.
std::optional<OVBinaryPlistTrailer> ovu_binaryPlistTrailer(std::string_view bytes,
                                                           std::string* reason);
