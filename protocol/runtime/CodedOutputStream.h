#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/runtime/Encoding.h"
#include "protocol/runtime/WireFormat.h"

namespace ovpb {

class Message;

// A write position in a buffer whose size was computed beforehand, and the buffer's end. Writing
// past the end means a size computation disagrees with its writer; that is a programming error
// and throws std::logic_error rather than corrupting memory.
//
// Generated writers carry a cursor by value, so the compiler keeps both pointers in registers: a
// position reached through a reference must be read again after every byte stored, since a byte
// store may change any memory. The small writers are always inlined: a generated writer calls
// dozens of them, past the point where the compiler stops inlining on its own.
class OutputCursor {
 public:
  OutputCursor(uint8_t* position, uint8_t* end) : cursor_(position), end_(end) {}

  uint8_t* position() const { return cursor_; }
  size_t spaceLeft() const { return static_cast<size_t>(end_ - cursor_); }
  // `spaceLeft() >= length`, tested on the addresses as numbers: a field's tag, length and value
  // sizes and the cursor add up in one address computation, where the difference of the two
  // pointers took two more instructions; and no pointer is formed past the buffer.
  bool hasRoomFor(size_t length) const {
    return reinterpret_cast<uintptr_t>(cursor_) + length <= reinterpret_cast<uintptr_t>(end_);
  }

  [[gnu::always_inline]] void writeRawByte(uint8_t value) {
    ensureSpace(1);
    *cursor_++ = value;
  }
  [[gnu::always_inline]] void writeRawBytes(const void* data, size_t length) {
    if (length == 0) return;
    ensureSpace(length);
    std::memcpy(cursor_, data, length);
    cursor_ += length;
  }
  [[gnu::always_inline]] void writeRawVarint32(uint32_t value) {
    // Tags of fields up to 15 and short lengths take one byte, worth a path of their own.
    if (value < 0x80 && cursor_ < end_) {
      *cursor_++ = static_cast<uint8_t>(value);
      return;
    }
    ensureSpace(wire::varint32Size(value));
    writeVarintUnchecked(value);
  }
  [[gnu::always_inline]] void writeRawVarint64(uint64_t value) {
    // With room for the longest, as in a packed run of a message's block, no size is computed.
    if (!hasRoomFor(kMaxVarintBytes)) [[unlikely]] {
      ensureSpace(wire::varint64Size(value));
    }
    writeVarintValue(value);
  }
  [[gnu::always_inline]] void writeRawLittleEndian32(uint32_t value) {
    writeLittleEndian<uint32_t>(value);
  }
  [[gnu::always_inline]] void writeRawLittleEndian64(uint64_t value) {
    writeLittleEndian<uint64_t>(value);
  }
  [[gnu::always_inline]] void writeTag(int32_t fieldNumber, WireType type) {
    writeRawVarint32(wire::makeTag(fieldNumber, type));
  }

  [[gnu::always_inline]] void writeInt32NoTag(int32_t value) {
    // A negative value is written as its 64-bit extension, ten bytes.
    writeRawVarint64(static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  [[gnu::always_inline]] void writeSInt32NoTag(int32_t value) {
    writeRawVarint32(wire::zigzagEncode32(value));
  }
  [[gnu::always_inline]] void writeInt64NoTag(int64_t value) {
    writeRawVarint64(static_cast<uint64_t>(value));
  }
  [[gnu::always_inline]] void writeUInt64NoTag(uint64_t value) { writeRawVarint64(value); }
  [[gnu::always_inline]] void writeBoolNoTag(bool value) { writeRawByte(value ? 1 : 0); }
  [[gnu::always_inline]] void writeFloatNoTag(float value) {
    writeRawLittleEndian32(std::bit_cast<uint32_t>(value));
  }
  [[gnu::always_inline]] void writeEnumNoTag(int32_t value) {
    writeRawVarint32(static_cast<uint32_t>(value));
  }
  [[gnu::always_inline]] void writeStringNoTag(const std::string& value) {
    writeRawVarint32(static_cast<uint32_t>(value.size()));
    writeRawBytes(value.data(), value.size());
  }
  [[gnu::always_inline]] void writeBytesNoTag(const Bytes& value) {
    writeRawVarint32(static_cast<uint32_t>(value.size()));
    writeRawBytes(value.data(), value.size());
  }
  void writeMessageNoTag(const Message& value);

  // A whole field. Each checks the space once for its tag and value together. Field numbers are
  // constants in generated writers, so a tag's bytes and its width fold into the code.
  [[gnu::always_inline]] void writeInt32(int32_t field, int32_t value) {
    // A negative value is written as its 64-bit extension, ten bytes.
    writeVarintField<10>(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  [[gnu::always_inline]] void writeSInt32(int32_t field, int32_t value) {
    writeVarintField<5>(field, wire::zigzagEncode32(value));
  }
  [[gnu::always_inline]] void writeInt64(int32_t field, int64_t value) {
    writeVarintField<10>(field, static_cast<uint64_t>(value));
  }
  [[gnu::always_inline]] void writeUInt64(int32_t field, uint64_t value) {
    writeVarintField<10>(field, value);
  }
  [[gnu::always_inline]] void writeBool(int32_t field, bool value) {
    writeVarintField<1>(field, value ? 1 : 0);
  }
  // The same fields where the caller has made sure of the room for a run of them at their
  // longest (`hasRoomFor`), so each writes without a test of its own.
  [[gnu::always_inline]] void writeInt32InRoom(int32_t field, int32_t value) {
    writeVarintField<10, false>(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  [[gnu::always_inline]] void writeSInt32InRoom(int32_t field, int32_t value) {
    writeVarintField<5, false>(field, wire::zigzagEncode32(value));
  }
  [[gnu::always_inline]] void writeInt64InRoom(int32_t field, int64_t value) {
    writeVarintField<10, false>(field, static_cast<uint64_t>(value));
  }
  [[gnu::always_inline]] void writeUInt64InRoom(int32_t field, uint64_t value) {
    writeVarintField<10, false>(field, value);
  }
  [[gnu::always_inline]] void writeBoolInRoom(int32_t field, bool value) {
    writeVarintField<1, false>(field, value ? 1 : 0);
  }
  [[gnu::always_inline]] void writeEnumInRoom(int32_t field, int32_t value) {
    writeVarintField<5, false>(field, static_cast<uint32_t>(value));
  }
  [[gnu::always_inline]] void writeFloatInRoom(int32_t field, float value) {
    writeVarintUnchecked(wire::makeTag(field, WireType::Fixed32));
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    for (size_t i = 0; i < sizeof bits; ++i) *cursor_++ = static_cast<uint8_t>(bits >> (8 * i));
  }
  [[gnu::always_inline]] void writeFloat(int32_t field, float value) {
    writeTag(field, WireType::Fixed32);
    writeFloatNoTag(value);
  }
  [[gnu::always_inline]] void writeEnum(int32_t field, int32_t value) {
    // An enum is written as its value taken as unsigned 32-bit.
    writeVarintField<5>(field, static_cast<uint32_t>(value));
  }
  [[gnu::always_inline]] void writeString(int32_t field, const std::string& value) {
    writeLengthDelimitedField(field, value.data(), value.size());
  }
  [[gnu::always_inline]] void writeBytes(int32_t field, const Bytes& value) {
    writeLengthDelimitedField(field, value.data(), value.size());
  }
  // A nested message of a class the caller knows. A generated class writes through its own
  // `writeInto`, a call that keeps the cursor in registers; others through their stream writer.
  // A generated message whose size is not computed (written with no size pass, see
  // `encodeWithinBound`) has its length filled in after it.
  template <class SomeMessage>
  [[gnu::always_inline]] void writeMessage(int32_t field, const SomeMessage& value) {
    if constexpr (requires { value.writeInto(*this); }) {
      const uint32_t size = value.memoizedSize_.load(std::memory_order_relaxed);
      if (size == SomeMessage::kSizeNotComputed) {
        writeBoundedMessage(field, value);
        return;
      }
      writeLengthHeader(wire::makeTag(field, WireType::LengthDelimited), size);
      cursor_ = value.writeInto(*this).cursor_;
    } else {
      writeLengthHeader(wire::makeTag(field, WireType::LengthDelimited), value.serializedSize());
      writeThroughStream(value);
    }
  }

  // A nested message of a class with a longest encoding, written with no size computed first:
  // one byte is kept for its length, which is filled in after it. A message longer than a byte's
  // length (unknown fields may make it so) is moved up to make room for its longer length.
  template <class SomeMessage>
  [[gnu::always_inline]] void writeBoundedMessage(int32_t field, const SomeMessage& value) {
    uint8_t* const content = startDelimited(wire::makeTag(field, WireType::LengthDelimited));
    cursor_ = value.writeInto(*this).cursor_;
    finishDelimited(content);
  }

  // A length-delimited field whose length is known once its content is written: `startDelimited`
  // writes the tag, keeps one byte for the length and answers where the content starts;
  // `finishDelimited` fills the length in, moving the content up when its length takes more.
  [[gnu::always_inline]] uint8_t* startDelimited(uint32_t tag) {
    ensureSpace(wire::varint32Size(tag) + 1);
    writeVarintUnchecked(tag);
    return ++cursor_;
  }
  [[gnu::always_inline]] void finishDelimited(uint8_t* content) {
    const size_t written = static_cast<size_t>(cursor_ - content);
    if (written < 0x80) {
      content[-1] = static_cast<uint8_t>(written);
    } else {
      cursor_ = moveUpForLength(content - 1, written, end_);
    }
  }

 private:
  // Moves the `written` bytes after `length` up by the bytes their length takes beyond one, and
  // writes the length before them; answers the position after them. Static, as every call made
  // with the cursor's address would keep the cursor of the generated writer in memory.
  static uint8_t* moveUpForLength(uint8_t* length, size_t written, const uint8_t* end);

  // Writes `value` through a stream that starts at the cursor, then continues after it.
  void writeThroughStream(const Message& value);

  static constexpr size_t kMaxVarintBytes = 10;

  [[gnu::always_inline]] void ensureSpace(size_t length) const {
    if (length > spaceLeft()) throwNoSpace();
  }
  // Out of line and static: a call that took the cursor's address would keep the cursor of every
  // generated writer in memory.
  [[noreturn]] static void throwNoSpace();
  template <class Word>
  [[gnu::always_inline]] void writeLittleEndian(Word value) {
    ensureSpace(sizeof value);
    for (size_t i = 0; i < sizeof value; ++i) *cursor_++ = static_cast<uint8_t>(value >> (8 * i));
  }
  // The caller has made sure of the space.
  [[gnu::always_inline]] void writeVarintUnchecked(uint64_t value) {
    if (value < 0x80) {
      *cursor_++ = static_cast<uint8_t>(value);
      return;
    }
    while (value >= 0x80) {
      *cursor_++ = static_cast<uint8_t>(value | 0x80);
      value >>= 7;
    }
    *cursor_++ = static_cast<uint8_t>(value);
  }
  // A varint field whose value takes at most MaxValueBytes. With room for the longest such field
  // (as a message's encoding mostly has: it is written into a block larger than itself), one test
  // covers it and no size is computed; near the end of the room, the exact size is checked.
  template <size_t MaxValueBytes, bool CheckRoom = true>
  [[gnu::always_inline]] void writeVarintField(int32_t field, uint64_t value) {
    const uint32_t tag = wire::makeTag(field, WireType::Varint);
    const size_t tagBytes = wire::varint32Size(tag);
    if (CheckRoom && !hasRoomFor(tagBytes + MaxValueBytes)) [[unlikely]] {
      ensureSpace(tagBytes + wire::varint64Size(value));
    }
    writeVarintUnchecked(tag);
    writeVarintValue(value);
  }
  // A number's varint, for which the caller has made sure of the room.
  [[gnu::always_inline]] void writeVarintValue(uint64_t value) {
    if (value < 0x80) {
      *cursor_++ = static_cast<uint8_t>(value);
    } else if (value < 0x4000) {
      // Counts, sizes and identifiers up to 16,383 take two bytes: no loop.
      cursor_[0] = static_cast<uint8_t>(value | 0x80);
      cursor_[1] = static_cast<uint8_t>(value >> 7);
      cursor_ += 2;
    } else if (value >= kNegativeInt32) {
      writeNegativeInt32(value);
    } else if (value < kFiveBytesEnd) {
      writeThreeToFiveBytes(value);
    } else {
      writeVarintUnchecked(value);
    }
  }
  // A varint of three to five bytes (a positive int32 past 16,383), unrolled: the loop advanced
  // the cursor and tested the value once per byte.
  static constexpr uint64_t kFiveBytesEnd = uint64_t{1} << 35;
  [[gnu::always_inline]] void writeThreeToFiveBytes(uint64_t value) {
    cursor_[0] = static_cast<uint8_t>(value | 0x80);
    cursor_[1] = static_cast<uint8_t>((value >> 7) | 0x80);
    if (value < (uint64_t{1} << 21)) {
      cursor_[2] = static_cast<uint8_t>(value >> 14);
      cursor_ += 3;
      return;
    }
    cursor_[2] = static_cast<uint8_t>((value >> 14) | 0x80);
    if (value < (uint64_t{1} << 28)) {
      cursor_[3] = static_cast<uint8_t>(value >> 21);
      cursor_ += 4;
      return;
    }
    cursor_[3] = static_cast<uint8_t>((value >> 21) | 0x80);
    cursor_[4] = static_cast<uint8_t>(value >> 28);
    cursor_ += 5;
  }
  // A negative number of 32 bits, sign-extended as an int32 or enum is written: ten bytes, of which
  // the last five are always the same (the sign's ones and the end), so no loop.
  static constexpr uint64_t kNegativeInt32 = ~uint64_t{0x7FFFFFFF};
  [[gnu::always_inline]] void writeNegativeInt32(uint64_t value) {
    const auto low = static_cast<uint32_t>(value);
    cursor_[0] = static_cast<uint8_t>(low | 0x80);
    cursor_[1] = static_cast<uint8_t>((low >> 7) | 0x80);
    cursor_[2] = static_cast<uint8_t>((low >> 14) | 0x80);
    cursor_[3] = static_cast<uint8_t>((low >> 21) | 0x80);
    // Bits 28 to 31, then three of the sign's ones, and the continuation bit.
    cursor_[4] = static_cast<uint8_t>((low >> 28) | 0xF0);
    static constexpr uint8_t kSignAndEnd[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    std::memcpy(cursor_ + 5, kSignAndEnd, sizeof kSignAndEnd);
    cursor_ += kMaxVarintBytes;
  }
  [[gnu::always_inline]] void writeLengthDelimitedField(int32_t field, const void* data,
                                                        size_t length) {
    const uint32_t tag = wire::makeTag(field, WireType::LengthDelimited);
    if (length < 0x80 && hasRoomFor(wire::varint32Size(tag) + 1 + length)) {
      writeVarintUnchecked(tag);
      *cursor_++ = static_cast<uint8_t>(length);
      copyShort(cursor_, static_cast<const uint8_t*>(data), length);
      cursor_ += length;
      return;
    }
    writeRawVarint32(tag);
    writeRawVarint32(static_cast<uint32_t>(length));
    writeRawBytes(data, length);
  }
  [[gnu::always_inline]] void writeLengthHeader(uint32_t tag, size_t length) {
    const size_t tagBytes = wire::varint32Size(tag);
    if (length < 0x80 && hasRoomFor(tagBytes + 1)) {
      writeVarintUnchecked(tag);
      *cursor_++ = static_cast<uint8_t>(length);
    } else if (length < 0x4000 && hasRoomFor(tagBytes + 2)) {
      // Messages of a few hundred bytes (an application record, a configuration) are common
      // enough that their two-byte length is worth writing without a call.
      writeVarintUnchecked(tag);
      cursor_[0] = static_cast<uint8_t>(length | 0x80);
      cursor_[1] = static_cast<uint8_t>(length >> 7);
      cursor_ += 2;
    } else {
      writeRawVarint32(tag);
      writeRawVarint32(static_cast<uint32_t>(length));
    }
  }

  // Copies fewer than 128 bytes; most texts of a message are that short, and a call to memcpy for
  // each cost more than the copy. Two overlapping moves of a block cover any length from the
  // block's size to twice it.
  [[gnu::always_inline]] static void copyShort(uint8_t* to, const uint8_t* from, size_t length) {
    if (length > 32) {
      if (length > 64) {
        copyOverlapping<64>(to, from, length);
      } else {
        copyOverlapping<32>(to, from, length);
      }
    } else if (length > 16) {
      copyOverlapping<16>(to, from, length);
    } else if (length >= 8) {
      copyOverlapping<8>(to, from, length);
    } else if (length >= 4) {
      copyOverlapping<4>(to, from, length);
    } else if (length != 0) {
      // An empty byte list may have no storage to copy from.
      to[0] = from[0];
      to[length / 2] = from[length / 2];
      to[length - 1] = from[length - 1];
    }
  }
  // `length` is at least Block and at most twice it. The source is a field's own storage, never
  // the output, so the two moves may overlap in the output only.
  template <size_t Block>
  [[gnu::always_inline]] static void copyOverlapping(uint8_t* to, const uint8_t* from,
                                                     size_t length) {
    std::memcpy(to, from, Block);
    std::memcpy(to + length - Block, from + length - Block, Block);
  }

  uint8_t* cursor_;
  uint8_t* end_;
};

// A cursor that remembers where it started, for callers that hand one writer object around (the
// unknown fields, the extensions, a message written through the base class).
class CodedOutputStream : public OutputCursor {
 public:
  CodedOutputStream(uint8_t* buffer, size_t size)
      : OutputCursor(buffer, buffer + size), start_(buffer) {}
  // Continues a generated writer's cursor.
  explicit CodedOutputStream(const OutputCursor& cursor)
      : OutputCursor(cursor), start_(cursor.position()) {}

  size_t bytesWritten() const { return static_cast<size_t>(position() - start_); }
  // Takes up where a generated writer working on a copy of this stream's cursor stopped.
  void continueFrom(const OutputCursor& written) { static_cast<OutputCursor&>(*this) = written; }

 private:
  uint8_t* start_;
};

// The longest encoding a class may have to be written with no size computed first.
inline constexpr size_t kLongestBoundedEncoding = 1024;
// The longest bound of an encoding written with no size computed first, into a heap block of the
// bound's size: a longer one would keep too much unused room.
inline constexpr size_t kLongestBoundWithoutSize = 64 * 1024;

// A writer that stopped anywhere but at the end of the size computed for it; out of line.
[[noreturn]] void throwSizeDisagrees(size_t computed, size_t written);

// The writers of a generated message's encoding into `bytes`, an encoding as made (empty, its
// bytes inline), which the generated `data()` returns: filled in place, not returned, so that no
// call in `data()` hands back an encoding through memory, which would cost every `data()` a stack
// guard.

// Its size, then its writer straight into the encoding, with no stream and no call through the
// base class. The writer may use the encoding's spare inline space; it must stop at exactly the
// size computed. Out of line: taken only for an encoding too long for a bound, or one with
// unknown fields.
template <class SomeMessage>
[[gnu::noinline]] void encodeMessage(Encoding& bytes, const SomeMessage& message) {
  bytes.makeRoomToWrite(message.SomeMessage::serializedSize());
  const OutputCursor end =
      message.writeInto(OutputCursor(bytes.writableData(), bytes.writableEnd()));
  if (end.position() != bytes.writableData() + bytes.size()) {
    throwSizeDisagrees(bytes.size(), static_cast<size_t>(end.position() - bytes.writableData()));
  }
}

// Its writer into the room the encoding has (its inline block, or a heap block made for it), the
// size being what was written.
template <class SomeMessage>
[[gnu::always_inline]] inline void encodeInPlace(Encoding& bytes, const SomeMessage& message) {
  const OutputCursor end =
      message.writeInto(OutputCursor(bytes.writableData(), bytes.writableEnd()));
  bytes.setWrittenSize(static_cast<size_t>(end.position() - bytes.writableData()));
}

// Its writer once into a heap block of `bound` bytes, past the inline block's, even when the
// encoding turns out to fit the inline block: writing on the stack and copying the bytes to their
// block cost a long encoding (one that carries a certificate, say) a third of its writing.
template <class SomeMessage>
[[gnu::noinline]] void encodeBeyondInline(Encoding& bytes, const SomeMessage& message,
                                          size_t bound) {
  bytes.makeRoomBeyondInline(bound);
  encodeInPlace(bytes, message);
}

// A generated message whose encoding is at most `bound` bytes (a bound that takes no size pass:
// numbers at their longest, texts, lists and nested messages by their own bounds), written with
// no size computed first while the bound is short: straight into the inline block when the bound
// fits there, else into a heap block of the bound's size. Nested messages have their lengths
// filled in after them.
template <class SomeMessage>
[[gnu::always_inline]] inline void encodeWithinBound(Encoding& bytes, const SomeMessage& message,
                                                     size_t bound) {
  if (bound > kLongestBoundWithoutSize) {
    encodeMessage(bytes, message);
  } else if (bound > Encoding::kInlineCapacity) {
    encodeBeyondInline(bytes, message, bound);
  } else {
    encodeInPlace(bytes, message);
  }
}

// A generated message that cannot be longer than MaxBytes (its fields are numbers and flags, and
// it holds no unknown field nor extension), written with no size computed first: straight into
// the inline block when the longest fits there, else into a heap block of the longest.
template <size_t MaxBytes, class SomeMessage>
[[gnu::always_inline]] inline void encodeWithin(Encoding& bytes, const SomeMessage& message) {
  static_assert(MaxBytes <= kLongestBoundedEncoding);
  if constexpr (MaxBytes <= Encoding::kInlineCapacity) {
    encodeInPlace(bytes, message);
  } else {
    encodeBeyondInline(bytes, message, MaxBytes);
  }
}

// Writes `fields` (the unknown fields of a message) through a stream that starts at the cursor;
// answers the cursor after them. Out of line, so that the stream's frame stays out of the
// generated writers.
template <class Fields>
[[gnu::noinline]] OutputCursor writeThroughStream(OutputCursor out, const Fields& fields) {
  CodedOutputStream stream(out);
  fields.writeTo(stream);
  return stream;
}

}  // namespace ovpb
