#pragma once

// Helpers shared by the tests of the Android policy configurations.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/runtime/WireFormat.h"
#include "protocol/tests/WireCases.h"

namespace android_test {

using ovtest::failureKind;
using ovtest::fromHex;
using ovtest::joined;
using ovtest::toHex;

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
