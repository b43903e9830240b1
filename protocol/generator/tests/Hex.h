/*
 * Converts between ovpb::Bytes and uppercase hexadecimal text with one space between bytes, so
 * that {0x0A, 0x12} becomes "0A 12".
 */
#pragma once

#include <string>

#include "protocol/runtime/WireFormat.h"

inline std::string hex(const ovpb::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

/* Spaces are dropped first, so "0A 12" and "0A12" give the same bytes. */
inline ovpb::Bytes unhex(const std::string& text) {
  ovpb::Bytes bytes;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}
