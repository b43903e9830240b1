/*
 * Screens property-list texts in both directions. Incoming bytes are checked without building any
 * values: a binary list has its offset table walked and each string object scanned, and anything
 * else is searched for a zero byte. In the binary walk, whatever cannot be located within the
 * bytes counts as a possible NUL, so true means "refuse" and not "NUL found". Outgoing values are
 * walked recursively, with every key and string put through a strict UTF-8 check.
 */
#include "foundation/storage/OVPlistTextCheck.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "foundation/storage/OVBinaryPlistTrailer.h"

namespace {

constexpr size_t kTrailerSize = 32;

// Markers of the binary format's string objects: ASCII, UTF-16 (big-endian) and UTF-8.
constexpr uint8_t kASCIIString = 0x50;
constexpr uint8_t kUTF16String = 0x60;
constexpr uint8_t kUTF8String = 0x70;
constexpr uint8_t kIntegerMarker = 0x10;

// Reads `width` bytes, most significant first: 01 2C gives 300. Testing `at` before subtracting
// keeps the unsigned difference from wrapping.
std::optional<uint64_t> bigEndian(std::string_view bytes, size_t at, size_t width) {
  if (width == 0 || width > 8 || at > bytes.size() || bytes.size() - at < width) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// True when the string object at `offset` holds a NUL, or cannot be read within the bytes.
bool stringHoldsNul(std::string_view bytes, size_t offset, uint8_t marker) {
  // The low four bits hold the length in characters or UTF-16 units, so 0x53 is three ASCII
  // characters; 15 means that a separate integer holds it.
  uint64_t count = marker & 0x0f;
  size_t start = offset + 1;
  if (count == 0x0f) {
    // The length follows as an integer object: marker 0x1n, then 2^n bytes.
    std::optional<uint64_t> integerMarker = bigEndian(bytes, start, 1);
    if (!integerMarker || (*integerMarker & 0xf0) != kIntegerMarker) return true;
    // The width can come out as large as 32768, but bigEndian refuses more than 8. For 5F 10 14
    // the width is 1, the length 20, and the text starts three bytes after `offset`.
    size_t width = size_t{1} << (*integerMarker & 0x0f);
    std::optional<uint64_t> length = bigEndian(bytes, start + 1, width);
    if (!length) return true;
    count = *length;
    start += 1 + width;
  }
  const uint64_t unit = (marker & 0xf0) == kUTF16String ? 2 : 1;
  // Dividing the room left, rather than multiplying the count, keeps a huge count from
  // overflowing.
  if (start > bytes.size() || count > (bytes.size() - start) / unit) return true;
  for (uint64_t i = 0; i < count; ++i) {
    size_t at = start + i * unit;
    // A UTF-16 unit is NUL only if both bytes are zero; "A" is 00 41.
    if (bytes[at] == '\0' && (unit == 1 || bytes[at + 1] == '\0')) return true;
  }
  return false;
}

bool binaryMayHoldNulText(std::string_view bytes) {
  if (bytes.size() < OVBinaryPlistTrailer::kMagic.size() + kTrailerSize) return true;
  const size_t trailer = bytes.size() - kTrailerSize;
  const size_t offsetWidth = static_cast<uint8_t>(bytes[trailer + 6]);
  std::optional<uint64_t> objectCount = bigEndian(bytes, trailer + 8, 8);
  std::optional<uint64_t> tableOffset = bigEndian(bytes, trailer + 24, 8);
  // The whole table must fit between its offset and the trailer: from 100 to 120 with two-byte
  // entries there is room for ten objects.
  if (!objectCount || !tableOffset || offsetWidth == 0 || offsetWidth > 8 ||
      *tableOffset > trailer || *objectCount > (trailer - *tableOffset) / offsetWidth) {
    return true;
  }
  // Going by the table instead of following references visits each entry once, however often its
  // object is shared.
  for (uint64_t i = 0; i < *objectCount; ++i) {
    std::optional<uint64_t> offset =
        bigEndian(bytes, static_cast<size_t>(*tableOffset + i * offsetWidth), offsetWidth);
    if (!offset || *offset >= trailer) return true;
    const uint8_t marker = static_cast<uint8_t>(bytes[*offset]);
    const uint8_t kind = marker & 0xf0;
    if ((kind == kASCIIString || kind == kUTF16String || kind == kUTF8String) &&
        stringHoldsNul(bytes, static_cast<size_t>(*offset), marker)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ovu_propertyListMayHoldNulText(std::string_view bytes) {
  if (bytes.substr(0, OVBinaryPlistTrailer::kMagic.size()) == OVBinaryPlistTrailer::kMagic)
    return binaryMayHoldNulText(bytes);
  return bytes.find('\0') != std::string_view::npos;
}

bool ovu_isPropertyListText(std::string_view text) {
  size_t i = 0;
  // Most texts are ASCII: eight bytes at a time while none is NUL or past 0x7f.
  constexpr uint64_t kHighBits = 0x8080808080808080;
  constexpr uint64_t kLowBits = 0x0101010101010101;
  while (text.size() - i >= 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Subtracting one from a zero byte sets its top bit, while 0x41 leaves it clear. On a hit `i`
    // stays put, and the loop below examines these bytes singly.
    if (((word | ((word - kLowBits) & ~word)) & kHighBits) != 0) break;
    i += 8;
  }
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead == 0) return false;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t codePoint = 0;
    if ((lead & 0xe0) == 0xc0) {
      extra = 1;
      codePoint = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2;
      codePoint = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      codePoint = (codePoint << 6) | (next & 0x3f);
    }
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // The minimum for each length rejects overlong forms such as C0 80, which would decode to NUL.
    if (codePoint < kSmallest[extra] || codePoint > 0x10ffff ||
        (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

namespace {

// Values other than strings, arrays and dictionaries hold no text and pass. The recursion goes one
// call deeper for each level of nesting.
bool textsAreWritable(const OVPlistValue& value) {
  if (const std::string* text = value.string()) return ovu_isPropertyListText(*text);
  if (const OVPlistArray* array = value.array()) {
    for (const OVPlistValue& item : *array) {
      if (!textsAreWritable(item)) return false;
    }
  }
  if (const OVPlistDictionary* dictionary = value.dictionary()) {
    for (const auto& [key, item] : *dictionary) {
      if (!ovu_isPropertyListText(key) || !textsAreWritable(item)) return false;
    }
  }
  return true;
}

}  // namespace

bool ovu_propertyListCanHoldTexts(const OVPlistValue& value, OVError* error) {
  // `error` is left untouched on success.
  if (textsAreWritable(value)) return true;
  ovu_setError(error, kOVPropertyListErrorDomain, kOVPropertyListErrorUnwritable,
               "The value holds a text that is not UTF-8 or that holds NUL");
  return false;
}
