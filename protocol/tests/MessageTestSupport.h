#pragma once

// Helpers shared by the message tests of every schema root.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/runtime/Message.h"
#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/runtime/WireFormat.h"

namespace ovtest {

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

// The kind of runtime failure that `action` ends with, or "none" when it succeeds.
template <class Action>
std::string failureKind(Action&& action) {
  try {
    action();
  } catch (const ovpb::ProtocolBufferException& failure) {
    return failure.kind();
  }
  return "none";
}

// The varints kept among the unknown fields under `number`.
inline std::vector<uint64_t> unknownVarints(const ovpb::Message& message, int32_t number) {
  const auto& fields = message.unknownFields()->fields();
  auto found = fields.find(number);
  return found == fields.end() ? std::vector<uint64_t>{} : found->second.varints;
}

}  // namespace ovtest
