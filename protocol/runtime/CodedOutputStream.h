#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/runtime/WireFormat.h"

namespace ovpb {

class Message;

// Writes the wire format into a buffer whose size was computed beforehand. Writing past the
// end means a size computation disagrees with its writer; that is a programming error and
// throws std::logic_error rather than corrupting memory.
//
// The small writers are always inlined: a generated writer calls dozens of them, past the point
// where the compiler stops inlining on its own.
class CodedOutputStream {
 public:
  CodedOutputStream(uint8_t* buffer, size_t size)
      : start_(buffer), cursor_(buffer), end_(buffer + size) {}

  size_t bytesWritten() const { return static_cast<size_t>(cursor_ - start_); }
  size_t spaceLeft() const { return static_cast<size_t>(end_ - cursor_); }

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
    writeRawVarint32Slow(value);
  }
  void writeRawVarint64(uint64_t value) {
    ensureSpace(wire::varint64Size(value));
    writeVarintUnchecked(value);
  }
  void writeRawLittleEndian32(uint32_t value);
  void writeRawLittleEndian64(uint64_t value);
  [[gnu::always_inline]] void writeTag(int32_t fieldNumber, WireType type) {
    writeRawVarint32(wire::makeTag(fieldNumber, type));
  }

  void writeInt32NoTag(int32_t value);
  [[gnu::always_inline]] void writeSInt32NoTag(int32_t value) {
    writeRawVarint32(wire::zigzagEncode32(value));
  }
  [[gnu::always_inline]] void writeInt64NoTag(int64_t value) {
    writeRawVarint64(static_cast<uint64_t>(value));
  }
  [[gnu::always_inline]] void writeUInt64NoTag(uint64_t value) { writeRawVarint64(value); }
  [[gnu::always_inline]] void writeBoolNoTag(bool value) { writeRawByte(value ? 1 : 0); }
  void writeFloatNoTag(float value);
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
  // The same for a message whose class the caller knows, which saves the virtual calls.
  template <class SomeMessage>
  void writeMessageNoTag(const SomeMessage& value) {
    writeRawVarint32(static_cast<uint32_t>(value.serializedSize()));
    value.writeToCodedOutputStream(*this);
  }

  // A whole field. Each checks the space once for its tag and value together where the tag takes
  // one byte, which a generated writer meets for almost every field, and takes the checked writes
  // of the parts otherwise.
  [[gnu::always_inline]] void writeInt32(int32_t field, int32_t value) {
    // A negative value is written as its 64-bit extension, ten bytes.
    writeVarintField(field, static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
  [[gnu::always_inline]] void writeSInt32(int32_t field, int32_t value) {
    writeVarintField(field, wire::zigzagEncode32(value));
  }
  [[gnu::always_inline]] void writeInt64(int32_t field, int64_t value) {
    writeVarintField(field, static_cast<uint64_t>(value));
  }
  [[gnu::always_inline]] void writeUInt64(int32_t field, uint64_t value) {
    writeVarintField(field, value);
  }
  [[gnu::always_inline]] void writeBool(int32_t field, bool value) {
    writeVarintField(field, value ? 1 : 0);
  }
  [[gnu::always_inline]] void writeFloat(int32_t field, float value) {
    writeTag(field, WireType::Fixed32);
    writeFloatNoTag(value);
  }
  [[gnu::always_inline]] void writeEnum(int32_t field, int32_t value) {
    // An enum is written as its value taken as unsigned 32-bit.
    writeVarintField(field, static_cast<uint32_t>(value));
  }
  [[gnu::always_inline]] void writeString(int32_t field, const std::string& value) {
    writeLengthDelimitedField(field, value.data(), value.size());
  }
  [[gnu::always_inline]] void writeBytes(int32_t field, const Bytes& value) {
    writeLengthDelimitedField(field, value.data(), value.size());
  }
  template <class SomeMessage>
  void writeMessage(int32_t field, const SomeMessage& value) {
    const uint32_t tag = wire::makeTag(field, WireType::LengthDelimited);
    const size_t length = value.serializedSize();
    if (tag < 0x80 && length < 0x80 && spaceLeft() >= 2) {
      cursor_[0] = static_cast<uint8_t>(tag);
      cursor_[1] = static_cast<uint8_t>(length);
      cursor_ += 2;
    } else if (tag < 0x80 && length < 0x4000 && spaceLeft() >= 3) {
      // Messages of a few hundred bytes (an application record, a configuration) are common
      // enough that their two-byte length is worth writing without a call.
      cursor_[0] = static_cast<uint8_t>(tag);
      cursor_[1] = static_cast<uint8_t>(length | 0x80);
      cursor_[2] = static_cast<uint8_t>(length >> 7);
      cursor_ += 3;
    } else {
      writeRawVarint32(tag);
      writeRawVarint32(static_cast<uint32_t>(length));
    }
    value.writeToCodedOutputStream(*this);
  }

 private:
  static constexpr size_t kMaxVarintBytes = 10;

  [[gnu::always_inline]] void ensureSpace(size_t length) const {
    if (length > spaceLeft()) throwNoSpace();
  }
  [[noreturn]] static void throwNoSpace();
  void writeRawVarint32Slow(uint32_t value);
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
  [[gnu::always_inline]] void writeVarintField(int32_t field, uint64_t value) {
    const uint32_t tag = wire::makeTag(field, WireType::Varint);
    if (tag < 0x80 && spaceLeft() >= 1 + kMaxVarintBytes) {
      *cursor_++ = static_cast<uint8_t>(tag);
      writeVarintUnchecked(value);
      return;
    }
    writeRawVarint32(tag);
    writeRawVarint64(value);
  }
  [[gnu::always_inline]] void writeLengthDelimitedField(int32_t field, const void* data,
                                                        size_t length) {
    const uint32_t tag = wire::makeTag(field, WireType::LengthDelimited);
    if (tag < 0x80 && length < 0x80 && spaceLeft() >= 2 + length) {
      cursor_[0] = static_cast<uint8_t>(tag);
      cursor_[1] = static_cast<uint8_t>(length);
      copyShort(cursor_ + 2, static_cast<const uint8_t*>(data), length);
      cursor_ += 2 + length;
      return;
    }
    writeRawVarint32(tag);
    writeRawVarint32(static_cast<uint32_t>(length));
    writeRawBytes(data, length);
  }

  // Copies fewer than 128 bytes; most texts of a message are that short, and a call to memcpy for
  // each cost more than the copy. Two overlapping moves cover any length of a range.
  [[gnu::always_inline]] static void copyShort(uint8_t* to, const uint8_t* from, size_t length) {
    if (length > 16) {
      std::memcpy(to, from, length);
    } else if (length >= 8) {
      copyOverlapping<uint64_t>(to, from, length);
    } else if (length >= 4) {
      copyOverlapping<uint32_t>(to, from, length);
    } else if (length != 0) {
      // An empty byte list may have no storage to copy from.
      to[0] = from[0];
      to[length / 2] = from[length / 2];
      to[length - 1] = from[length - 1];
    }
  }
  template <class Word>
  [[gnu::always_inline]] static void copyOverlapping(uint8_t* to, const uint8_t* from,
                                                     size_t length) {
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + length - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + length - sizeof tail, &tail, sizeof tail);
  }

  uint8_t* start_;
  uint8_t* cursor_;
  uint8_t* end_;
};

}  // namespace ovpb
