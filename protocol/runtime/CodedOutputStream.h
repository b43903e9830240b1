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
class CodedOutputStream {
 public:
  CodedOutputStream(uint8_t* buffer, size_t size) : buffer_(buffer), size_(size) {}

  size_t bytesWritten() const { return position_; }
  size_t spaceLeft() const { return size_ - position_; }

  void writeRawByte(uint8_t value) {
    ensureSpace(1);
    buffer_[position_++] = value;
  }
  void writeRawBytes(const void* data, size_t length) {
    if (length == 0) return;
    ensureSpace(length);
    std::memcpy(buffer_ + position_, data, length);
    position_ += length;
  }
  void writeRawVarint32(uint32_t value) {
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
  void writeTag(int32_t fieldNumber, WireType type) {
    writeRawVarint32(wire::makeTag(fieldNumber, type));
  }

  void writeInt32NoTag(int32_t value);
  void writeSInt32NoTag(int32_t value) { writeRawVarint32(wire::zigzagEncode32(value)); }
  void writeInt64NoTag(int64_t value) { writeRawVarint64(static_cast<uint64_t>(value)); }
  void writeUInt64NoTag(uint64_t value) { writeRawVarint64(value); }
  void writeBoolNoTag(bool value) { writeRawByte(value ? 1 : 0); }
  void writeFloatNoTag(float value);
  void writeEnumNoTag(int32_t value) { writeRawVarint32(static_cast<uint32_t>(value)); }
  void writeStringNoTag(const std::string& value) {
    writeRawVarint32(static_cast<uint32_t>(value.size()));
    writeRawBytes(value.data(), value.size());
  }
  void writeBytesNoTag(const Bytes& value) {
    writeRawVarint32(static_cast<uint32_t>(value.size()));
    writeRawBytes(value.data(), value.size());
  }
  void writeMessageNoTag(const Message& value);

  void writeInt32(int32_t field, int32_t value) {
    writeTag(field, WireType::Varint);
    writeInt32NoTag(value);
  }
  void writeSInt32(int32_t field, int32_t value) {
    writeTag(field, WireType::Varint);
    writeSInt32NoTag(value);
  }
  void writeInt64(int32_t field, int64_t value) {
    writeTag(field, WireType::Varint);
    writeInt64NoTag(value);
  }
  void writeUInt64(int32_t field, uint64_t value) {
    writeTag(field, WireType::Varint);
    writeUInt64NoTag(value);
  }
  void writeBool(int32_t field, bool value) {
    writeTag(field, WireType::Varint);
    writeBoolNoTag(value);
  }
  void writeFloat(int32_t field, float value) {
    writeTag(field, WireType::Fixed32);
    writeFloatNoTag(value);
  }
  void writeEnum(int32_t field, int32_t value) {
    writeTag(field, WireType::Varint);
    writeEnumNoTag(value);
  }
  void writeString(int32_t field, const std::string& value) {
    writeTag(field, WireType::LengthDelimited);
    writeStringNoTag(value);
  }
  void writeBytes(int32_t field, const Bytes& value) {
    writeTag(field, WireType::LengthDelimited);
    writeBytesNoTag(value);
  }
  void writeMessage(int32_t field, const Message& value) {
    writeTag(field, WireType::LengthDelimited);
    writeMessageNoTag(value);
  }

 private:
  void ensureSpace(size_t length) const {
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
