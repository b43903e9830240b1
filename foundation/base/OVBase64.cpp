/*
 * Converts bytes to Base64 text and back, with one alphabet string behind both directions. The
 * encoder indexes it with 6-bit values, while the decoder looks characters up in a 256-entry table
 * derived from it at compile time, so the two cannot drift apart. Neither keeps state between
 * calls.
 */
#include "foundation/base/OVBase64.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Must stay above 63, as real entries are 0 to 63.
constexpr uint8_t kSkip = 65;

constexpr std::array<uint8_t, 256> makeDecodingTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kSkip);
  for (size_t index = 0; index < kAlphabet.size(); ++index) {
    table[static_cast<uint8_t>(kAlphabet[index])] = static_cast<uint8_t>(index);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kDecodingTable = makeDecodingTable();

}  // namespace

size_t ovu_base64EncodedLength(size_t byteCount) { return (byteCount + 2) / 3 * 4; }

std::string ovu_base64Encode(std::span<const uint8_t> data) {
  std::string text;
  text.reserve(ovu_base64EncodedLength(data.size()));
  for (size_t start = 0; start < data.size(); start += 3) {
    size_t realBytes = std::min<size_t>(3, data.size() - start);
    // Bytes missing from the last group stay zero: the single byte 0x4D gives "TQ==".
    uint32_t group = uint32_t{data[start]} << 16;
    if (realBytes > 1) group |= uint32_t{data[start + 1]} << 8;
    if (realBytes > 2) group |= data[start + 2];
    text += kAlphabet[(group >> 18) & 0x3F];
    text += kAlphabet[(group >> 12) & 0x3F];
    text += realBytes > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    text += realBytes > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  return text;
}

std::vector<uint8_t> ovu_dataFromBase64String(std::string_view text) {
  for (char character : text) {
    if (static_cast<unsigned char>(character) > 0x7F) return {};
  }
  std::vector<uint8_t> bytes;
  // Enough for any input: 7 characters reserve 7 / 4 * 3 + 2 = 5 bytes, just what a full group and
  // three left-over characters yield.
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int valuesInGroup = 0;
  for (char character : text) {
    uint8_t value = kDecodingTable[static_cast<uint8_t>(character)];
    if (value == kSkip) continue;
    group = (group << 6) | value;
    if (++valuesInGroup == 4) {
      bytes.push_back(static_cast<uint8_t>(group >> 16));
      bytes.push_back(static_cast<uint8_t>(group >> 8));
      bytes.push_back(static_cast<uint8_t>(group));
      group = 0;
      valuesInGroup = 0;
    }
  }
  // Three values hold 18 bits, so the low 2 are dropped; two hold 12, so the low 4 are. "TWE="
  // leaves 19, 22 and 4, which give 0x4D and 0x61.
  if (valuesInGroup == 3) {
    bytes.push_back(static_cast<uint8_t>(group >> 10));
    bytes.push_back(static_cast<uint8_t>(group >> 2));
  } else if (valuesInGroup == 2) {
    bytes.push_back(static_cast<uint8_t>(group >> 4));
  }
  return bytes;
}
