// Small helpers for the account and network configuration tests: literal wire bytes and the
// runtime's failure kinds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "protocol/runtime/WireFormat.h"
#include "protocol/tests/WireCases.h"

namespace network_test {

inline ovpb::Bytes bytes(std::initializer_list<int> values) {
  ovpb::Bytes out;
  for (int value : values) out.push_back(static_cast<uint8_t>(value));
  return out;
}

inline ovpb::Bytes text(const std::string& value) {
  return ovpb::Bytes(value.begin(), value.end());
}

using ovtest::joined;

// A length-delimited field with a number below 16 (one-byte tag) and a payload below 128 bytes.
inline ovpb::Bytes embedded(int fieldNumber, const ovpb::Bytes& payload) {
  return joined({bytes({fieldNumber << 3 | 2, static_cast<int>(payload.size())}), payload});
}

using ovtest::failureKind;

inline constexpr const char* kUninitialized = "UninitializedMessage";

}  // namespace network_test
