#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovpb {

using Bytes = std::vector<uint8_t>;

enum class WireType : uint8_t {
  Varint = 0,
  Fixed64 = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5,
};

// Tags, zigzag and the encoded sizes of every value kind the schema uses. Sizes "NoTag" are
// the value alone; the others add the tag of the given field number.
namespace wire {

inline constexpr int32_t kMaxFieldNumber = 536870911;

constexpr uint32_t makeTag(int32_t fieldNumber, WireType type) {
  return (static_cast<uint32_t>(fieldNumber) << 3) | static_cast<uint32_t>(type);
}
constexpr int32_t tagFieldNumber(uint32_t tag) { return static_cast<int32_t>(tag >> 3); }
constexpr uint32_t tagWireType(uint32_t tag) { return tag & 7u; }

constexpr uint32_t zigzagEncode32(int32_t n) {
  return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31);
}
constexpr int32_t zigzagDecode32(uint32_t n) {
  return static_cast<int32_t>(n >> 1) ^ -static_cast<int32_t>(n & 1);
}

// Always inlined: a size computation of many fields calls it past the point where the compiler
// stops inlining on its own, and the call cost more than the comparisons. Most values take one
// byte, which the first comparison answers.
[[gnu::always_inline]] constexpr size_t varint32Size(uint32_t v) {
  if (v < (1u << 7)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 21)) return 3;
  if (v < (1u << 28)) return 4;
  return 5;
}
// Seven bits a byte, from the position of the highest bit set: no loop over the bytes. The
// position as `63 ^ clz` is one instruction (bsr), where std::bit_width took three.
constexpr size_t varint64Size(uint64_t v) {
  return (static_cast<size_t>(63 ^ __builtin_clzll(v | 1)) * 9 + 73) / 64;
}

constexpr size_t tagSize(int32_t fieldNumber) {
  return varint32Size(makeTag(fieldNumber, WireType::Varint));
}

// An int32 is the varint of its sign-extended 64-bit value: ten bytes when negative. From the bit
// width, without a branch, so that a message adds it without testing the field's presence first.
constexpr size_t int32SizeNoTag(int32_t v) {
  return varint64Size(static_cast<uint64_t>(static_cast<int64_t>(v)));
}
constexpr size_t sint32SizeNoTag(int32_t v) { return varint32Size(zigzagEncode32(v)); }
constexpr size_t int64SizeNoTag(int64_t v) { return varint64Size(static_cast<uint64_t>(v)); }
constexpr size_t uint64SizeNoTag(uint64_t v) { return varint64Size(v); }
constexpr size_t boolSizeNoTag(bool) { return 1; }
constexpr size_t floatSizeNoTag(float) { return 4; }
// An enum is the varint of its value taken as unsigned 32-bit: five bytes when negative.
constexpr size_t enumSizeNoTag(int32_t v) { return varint32Size(static_cast<uint32_t>(v)); }
inline size_t stringSizeNoTag(const std::string& v) {
  return varint32Size(static_cast<uint32_t>(v.size())) + v.size();
}
inline size_t bytesSizeNoTag(const Bytes& v) {
  return varint32Size(static_cast<uint32_t>(v.size())) + v.size();
}
constexpr size_t lengthDelimitedSize(size_t payloadSize) {
  return varint32Size(static_cast<uint32_t>(payloadSize)) + payloadSize;
}

constexpr size_t int32Size(int32_t field, int32_t v) { return tagSize(field) + int32SizeNoTag(v); }
constexpr size_t sint32Size(int32_t field, int32_t v) {
  return tagSize(field) + sint32SizeNoTag(v);
}
constexpr size_t int64Size(int32_t field, int64_t v) { return tagSize(field) + int64SizeNoTag(v); }
constexpr size_t uint64Size(int32_t field, uint64_t v) {
  return tagSize(field) + uint64SizeNoTag(v);
}
constexpr size_t boolSize(int32_t field, bool) { return tagSize(field) + 1; }
constexpr size_t floatSize(int32_t field, float) { return tagSize(field) + 4; }
constexpr size_t enumSize(int32_t field, int32_t v) { return tagSize(field) + enumSizeNoTag(v); }
inline size_t stringSize(int32_t field, const std::string& v) {
  return tagSize(field) + stringSizeNoTag(v);
}
inline size_t bytesSize(int32_t field, const Bytes& v) {
  return tagSize(field) + bytesSizeNoTag(v);
}

}  // namespace wire
}  // namespace ovpb
