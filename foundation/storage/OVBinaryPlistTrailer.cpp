/*
 * Decodes the fixed-size end of a binary property list and checks it before anyone uses its
 * numbers to find objects. The checks build on one another, so their order matters: the size
 * first, then the widths, then the table, then the top object.
 */
#include "foundation/storage/OVBinaryPlistTrailer.h"

namespace {

uint64_t bigEndian(std::string_view bytes, uint64_t at) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

std::optional<OVBinaryPlistTrailer> refused(std::string* reason, const char* why) {
  if (reason != nullptr) *reason = why;
  return std::nullopt;
}

}  // namespace

std::optional<OVBinaryPlistTrailer> ovu_binaryPlistTrailer(std::string_view bytes,
                                                           std::string* reason) {
  // Without this the subtraction below would wrap for short input.
  if (bytes.size() < OVBinaryPlistTrailer::kHeaderSize + OVBinaryPlistTrailer::kSize) {
    return refused(reason, "too short for its trailer");
  }
  const uint64_t at = bytes.size() - OVBinaryPlistTrailer::kSize;
  OVBinaryPlistTrailer trailer;
  trailer.offsetWidth = static_cast<uint8_t>(bytes[at + 6]);
  trailer.referenceWidth = static_cast<uint8_t>(bytes[at + 7]);
  trailer.count = bigEndian(bytes, at + 8);
  trailer.top = bigEndian(bytes, at + 16);
  trailer.offsetTableAt = bigEndian(bytes, at + 24);
  // A width of 0 has to be refused before the division below.
  if (trailer.offsetWidth < 1 || trailer.offsetWidth > 8 || trailer.referenceWidth < 1 ||
      trailer.referenceWidth > 8) {
    return refused(reason, "offsets or references of an unsupported width");
  }
  // With the table at 100, the trailer at 110 and offsets of 2 bytes, at most 5 objects fit.
  if (trailer.offsetTableAt < OVBinaryPlistTrailer::kHeaderSize || trailer.offsetTableAt >= at ||
      trailer.count > (at - trailer.offsetTableAt) / trailer.offsetWidth) {
    return refused(reason, "the offset table lies outside the bytes");
  }
  if (trailer.count == 0 || trailer.top >= trailer.count) return refused(reason, "no top object");
  return trailer;
}
