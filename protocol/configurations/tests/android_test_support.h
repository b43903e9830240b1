#pragma once

// Helpers shared by the tests of the Android policy configurations.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/runtime/WireFormat.h"

namespace android_test {

// "0A 01 61" <-> bytes, for readable golden vectors.
inline ovpb::Bytes fromHex(std::string_view text) {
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

inline std::string toHex(const ovpb::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// The runtime failure kind that `action` raises, or "none".
template <class Action>
std::string failureOf(Action&& action) {
  try {
    action();
  } catch (const ovpb::ProtocolBufferException& e) {
    return e.kind();
  }
  return "none";
}

inline void appendVarint(ovpb::Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// An envelope with identifier "a", uuid "b", name "c" and priority 1 that carries `payload` as
// the length-delimited field `number`.
inline ovpb::Bytes envelopeWith(int32_t number, const ovpb::Bytes& payload) {
  ovpb::Bytes out = fromHex("0A 01 61 12 01 62 1A 01 63 20 01");
  appendVarint(out, ovpb::wire::makeTag(number, ovpb::WireType::LengthDelimited));
  appendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace android_test
