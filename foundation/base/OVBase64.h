#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 with the standard alphabet and "=" padding, without line breaks. The decoder is
// tolerant: it skips every character outside the alphabet (padding, line breaks, blanks,
// anything else) wherever it stands, because script bodies and keys arrive wrapped and padded
// in whatever way the server chose.

// Length of the Base64 text of `byteCount` bytes: 4 × ⌈byteCount / 3⌉.
size_t ovu_base64EncodedLength(size_t byteCount);

// The Base64 text of `data`.
std::string ovu_base64Encode(std::span<const uint8_t> data);

// The bytes of the Base64 `text`. Text that is not plain ASCII gives no bytes. A trailing
// group of two or three characters gives one or two bytes; a single left-over character none.
std::vector<uint8_t> ovu_dataFromBase64String(std::string_view text);
