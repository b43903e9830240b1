#include "protocol/runtime/CodedInputStream.h"

#include <utility>

#include "protocol/runtime/Message.h"
#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/runtime/UnknownFieldSet.h"

namespace ovpb {

namespace {

// The most bytes libprotobuf's parse reads of a tag and of a length: five, a 32-bit varint's.
constexpr ptrdiff_t kLongestTag = 5;
constexpr ptrdiff_t kLongestLength = 5;

}  // namespace

CodedInputStream::VarintRead CodedInputStream::readTagSlow(const uint8_t* position,
                                                           const uint8_t* limit,
                                                           const uint8_t* end) {
  if (position == limit) return {0, position};
  const VarintRead read = readVarintSlow(position, limit, end);
  if (read.next - position > kLongestTag ||
      wire::tagFieldNumber(static_cast<uint32_t>(read.value)) == 0) {
    throwInvalidTag();
  }
  return {static_cast<uint32_t>(read.value), read.next};
}

CodedInputStream::VarintRead CodedInputStream::readLengthSlow(const uint8_t* position,
                                                              const uint8_t* limit,
                                                              const uint8_t* end) {
  const VarintRead read = readVarintSlow(position, limit, end);
  if (read.next - position > kLongestLength) throwMalformedVarint();
  if (read.value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throwNegativeSize();
  return read;
}

void CodedInputStream::throwInvalidTag() {
  throw ProtocolBufferException::invalid(reasons::kInvalidTag);
}

void CodedInputStream::throwTruncated() {
  throw ProtocolBufferException::invalid(reasons::kTruncatedMessage);
}

void CodedInputStream::throwNegativeSize() {
  throw ProtocolBufferException::invalid(reasons::kNegativeSize);
}

namespace {

constexpr size_t kMaxVarintLength = 10;
constexpr size_t kCheckedOnce = 5;

struct DecodedVarint {
  uint64_t value;
  size_t length;  // 0 when none of the ten bytes ends the varint
};

// The varint at `bytes`, of which ten may be read: no byte needs a check of its own (times and
// sizes of three to six bytes are common, and a check per byte cost more than the byte). Each
// byte's value is added with its continuation bit taken off the byte before, which spares masking
// every byte (the tenth byte's bits beyond the 64th fall away).
DecodedVarint decodeVarint(const uint8_t* bytes) {
  uint64_t value = bytes[0];
  if (value < 0x80) return {value, 1};
#pragma GCC unroll 10
  for (size_t i = 1; i < kMaxVarintLength; ++i) {
    const uint64_t byte = bytes[i];
    value += (byte - 1) << (7 * i);
    if (byte < 0x80) return {value, i + 1};
  }
  return {value, 0};
}

}  // namespace

CodedInputStream::VarintRead CodedInputStream::readVarintSlow(const uint8_t* position,
                                                              const uint8_t* limit,
                                                              const uint8_t* end) {
  if (end - position >= static_cast<ptrdiff_t>(kMaxVarintLength)) {
    const DecodedVarint varint = decodeVarint(position);
    // Ten bytes without an end: malformed, unless the limit came first.
    if (varint.length == 0) {
      if (limit - position < static_cast<ptrdiff_t>(kMaxVarintLength)) throwTruncated();
      throwMalformedVarint();
    }
    // The varint was read ahead of the limit, which it must not cross.
    if (varint.length > static_cast<size_t>(limit - position)) throwTruncated();
    return {varint.value, position + varint.length};
  }
  // Near the end of the input the varint may take only the bytes before the limit, fewer than
  // ten: the count of them is the one bound, and running out of them is a truncation.
  const size_t available = static_cast<size_t>(limit - position);
  if (available == 0) throwTruncated();
  uint64_t value = position[0];
  if (value < 0x80) return {value, position + 1};
  size_t i = 1;
  // Five bytes, a 32-bit number's most, with one check when as many are left, which the last
  // number of most messages has.
  if (available >= kCheckedOnce) {
#pragma GCC unroll 4
    for (; i < kCheckedOnce; ++i) {
      const uint64_t byte = position[i];
      value += (byte - 1) << (7 * i);
      if (byte < 0x80) return {value, position + i + 1};
    }
  }
#pragma GCC unroll 8
  for (; i < kMaxVarintLength - 1; ++i) {
    if (i == available) throwTruncated();
    const uint64_t byte = position[i];
    value += (byte - 1) << (7 * i);
    if (byte < 0x80) return {value, position + i + 1};
  }
  throwTruncated();
}

namespace {

// The rest of a varint from its third byte, whose first two bytes continue it: the bytes up to
// `kept` add to `value`, later ones are only looked at for the varint's end. Answers the varint's
// length, or 0 when `available` bytes end first (the limit cuts the varint short) or none of ten
// ends it.
template <class Value, size_t kept, bool kTenAvailable>
[[gnu::always_inline]] inline size_t continueVarint(const uint8_t* bytes, size_t available,
                                                    Value& value) {
#pragma GCC unroll 8
  for (size_t i = 2; i < kMaxVarintLength; ++i) {
    if (!kTenAvailable && i == available) return 0;
    const Value byte = bytes[i];
    if (i < kept) value += (byte - 1) << (7 * i);
    if (byte < 0x80) return i + 1;
  }
  return 0;
}

template <class Value, size_t kept>
[[gnu::always_inline]] inline std::pair<Value, size_t> readPast2(const uint8_t* position,
                                                                 const uint8_t* limit,
                                                                 const uint8_t* end, Value value) {
  const size_t available = static_cast<size_t>(limit - position);
  // Ten bytes of input follow: the varint is read with no check per byte and its end checked
  // against the limit after.
  if (end - position >= static_cast<ptrdiff_t>(kMaxVarintLength)) {
    const size_t length = continueVarint<Value, kept, true>(position, available, value);
    if (length != 0 && length <= available) return {value, length};
    if (length == 0 && available >= kMaxVarintLength) return {value, 0};
    return {value, kMaxVarintLength + 1};
  }
  const size_t length = continueVarint<Value, kept, false>(position, available, value);
  if (length != 0) return {value, length};
  return {value, available >= kMaxVarintLength ? 0 : kMaxVarintLength + 1};
}

}  // namespace

CodedInputStream::VarintRead CodedInputStream::readVarint32Past2(const uint8_t* position,
                                                                 const uint8_t* limit,
                                                                 const uint8_t* end,
                                                                 uint32_t value) {
  if (end - position >= static_cast<ptrdiff_t>(kMaxVarintLength)) {
    return readVarint32Past2Ahead(position, limit, value);
  }
  return readVarint32Past2NearEnd(position, limit, value);
}

CodedInputStream::VarintRead CodedInputStream::readVarint32Past2NearEnd(const uint8_t* position,
                                                                        const uint8_t* limit,
                                                                        uint32_t value) {
  // Fewer than ten bytes are left before the limit, so a varint they do not end is cut short.
  const size_t length = continueVarint<uint32_t, kCheckedOnce, false>(
      position, static_cast<size_t>(limit - position), value);
  if (length == 0) throwTruncated();
  return {value, position + length};
}

CodedInputStream::VarintRead CodedInputStream::readVarintPast2(const uint8_t* position,
                                                               const uint8_t* limit,
                                                               const uint8_t* end, uint64_t value) {
  const auto [read, length] = readPast2<uint64_t, kMaxVarintLength>(position, limit, end, value);
  if (length == 0) throwMalformedVarint();
  if (length > kMaxVarintLength) throwTruncated();
  return {read, position + length};
}

void CodedInputStream::throwVarintWithoutEnd(const uint8_t* position, const uint8_t* limit) {
  if (limit - position < static_cast<ptrdiff_t>(kMaxVarintLength)) throwTruncated();
  throwMalformedVarint();
}

void CodedInputStream::throwMalformedVarint() {
  throw ProtocolBufferException::invalid(reasons::kMalformedVarint);
}

void CodedInputStream::throwRecursionLimit() {
  throw ProtocolBufferException::invalid(reasons::kRecursionLimitExceeded);
}

void CodedInputStream::throwInvalidEndTag() {
  throw ProtocolBufferException::invalid(reasons::kInvalidEndTag);
}

void CodedInputStream::readMessage(Builder& builder, const ExtensionRegistry& registry) {
  const size_t length = readLength();
  enterNested();
  const size_t oldLimit = pushLimit(length);
  builder.mergeFromCodedInputStream(*this, registry);
  leaveMessage(oldLimit);
}

void CodedInputStream::readUnknownGroup(int32_t fieldNumber, UnknownFieldSet_Builder& builder) {
  enterNested();
  while (true) {
    const uint32_t tag = readTag();
    if (tag == 0 || !builder.mergeFieldFrom(tag, *this)) break;
  }
  checkLastTagWas(wire::makeTag(fieldNumber, WireType::EndGroup));
  leaveNested();
}

}  // namespace ovpb
