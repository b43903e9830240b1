#pragma once

#include <optional>
#include <string>
#include <string_view>

// Bytes as lower-case hexadecimal, two digits a byte.
std::string ovu_hexString(std::string_view bytes);

// The bytes of hexadecimal `text` (either case); nothing for an odd length or any other
// character.
std::optional<std::string> ovu_bytesFromHex(std::string_view text);
