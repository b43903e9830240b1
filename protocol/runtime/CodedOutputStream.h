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
  CodedOutputStream(uint8_t* buffer, size_t size) : buffer_(buffer), size_(size) {}

  size_t bytesWritten() const { return position_; }
  size_t spaceLeft() const { return size_ - position_; }

  [[gnu::always_inline]] void writeRawByte(uint8_t value) {
    ensureSpace(1);
    buffer_[position_++] = value;
  }
  [[gnu::always_inline]] void writeRawBytes(const void* data, size_t length) {
    if (length == 0) return;
    ensureSpace(length);
    std::memcpy(buffer_ + position_, data, length);
    position_ += length;
  }
  [[gnu::always_inline]] void writeRawVarint32(uint32_t value) {
    // Tags of fields up to 15 and short lengths take one byte, worth a path of their own.
    if (value < 0x80 && position_ < size_) {
      buffer_[position_++] = static_cast<uint8_t>(value);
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

  [[gnu::always_inline]] void writeInt32(int32_t field, int32_t value) {
    writeTag(field, WireType::Varint);
    writeInt32NoTag(value);
  }
  [[gnu::always_inline]] void writeSInt32(int32_t field, int32_t value) {
    writeTag(field, WireType::Varint);
    writeSInt32NoTag(value);
  }
  [[gnu::always_inline]] void writeInt64(int32_t field, int64_t value) {
    writeTag(field, WireType::Varint);
    writeInt64NoTag(value);
  }
  [[gnu::always_inline]] void writeUInt64(int32_t field, uint64_t value) {
    writeTag(field, WireType::Varint);
    writeUInt64NoTag(value);
  }
  [[gnu::always_inline]] void writeBool(int32_t field, bool value) {
    writeTag(field, WireType::Varint);
    writeBoolNoTag(value);
  }
  [[gnu::always_inline]] void writeFloat(int32_t field, float value) {
    writeTag(field, WireType::Fixed32);
    writeFloatNoTag(value);
  }
  [[gnu::always_inline]] void writeEnum(int32_t field, int32_t value) {
    writeTag(field, WireType::Varint);
    writeEnumNoTag(value);
  }
  [[gnu::always_inline]] void writeString(int32_t field, const std::string& value) {
    writeTag(field, WireType::LengthDelimited);
    writeStringNoTag(value);
  }
  [[gnu::always_inline]] void writeBytes(int32_t field, const Bytes& value) {
    writeTag(field, WireType::LengthDelimited);
    writeBytesNoTag(value);
  }
  template <class SomeMessage>
  void writeMessage(int32_t field, const SomeMessage& value) {
    writeTag(field, WireType::LengthDelimited);
    writeMessageNoTag(value);
  }

 private:
  [[gnu::always_inline]] void ensureSpace(size_t length) const {
    if (length > size_ - position_) throwNoSpace();
  }
  [[noreturn]] static void throwNoSpace();
  void writeRawVarint32Slow(uint32_t value);
  // The caller has made sure of the space.
  void writeVarintUnchecked(uint64_t value) {
    while (value >= 0x80) {
      buffer_[position_++] = static_cast<uint8_t>(value | 0x80);
      value >>= 7;
    }
    buffer_[position_++] = static_cast<uint8_t>(value);
  }

  uint8_t* buffer_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace ovpb
