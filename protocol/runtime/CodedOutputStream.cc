/*
 * Writes varints, little-endian words and length-prefixed values into a buffer sized beforehand.
 * The typed writers reduce a value to raw varints or bytes, and the raw writers store these at
 * position_ and advance it. Room is checked before storing, so position_ never passes size_ and
 * the subtraction in ensureSpace cannot wrap.
 */
#include "protocol/runtime/CodedOutputStream.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "protocol/runtime/Message.h"

namespace ovpb {

void CodedOutputStream::ensureSpace(size_t length) const {
  if (length > size_ - position_) {
    throw std::logic_error("CodedOutputStream: write past the computed size");
  }
}

void CodedOutputStream::writeRawByte(uint8_t value) {
  ensureSpace(1);
  buffer_[position_++] = value;
}

void CodedOutputStream::writeRawBytes(const void* data, size_t length) {
  // An empty container may give a null pointer, which memcpy must not receive even for zero bytes.
  if (length == 0) return;
  ensureSpace(length);
  std::memcpy(buffer_ + position_, data, length);
  position_ += length;
}

void CodedOutputStream::writeRawVarint32(uint32_t value) {
  ensureSpace(wire::varint32Size(value));
  // Low seven bits go first, the top bit marking that more follow: 300 becomes 0xAC 0x02.
  while (value >= 0x80) {
    buffer_[position_++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  buffer_[position_++] = static_cast<uint8_t>(value);
}

void CodedOutputStream::writeRawVarint64(uint64_t value) {
  ensureSpace(wire::varint64Size(value));
  while (value >= 0x80) {
    buffer_[position_++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  buffer_[position_++] = static_cast<uint8_t>(value);
}

void CodedOutputStream::writeRawLittleEndian32(uint32_t value) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  writeRawBytes(bytes, 4);
}

void CodedOutputStream::writeRawLittleEndian64(uint64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  writeRawBytes(bytes, 8);
}

void CodedOutputStream::writeInt32NoTag(int32_t value) {
  if (value >= 0) {
    writeRawVarint32(static_cast<uint32_t>(value));
  } else {
    // Sign extension makes -1 ten bytes; cast to uint32_t alone, it would decode as 4294967295 in
    // 64 bits.
    writeRawVarint64(static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
}

void CodedOutputStream::writeFloatNoTag(float value) {
  writeRawLittleEndian32(std::bit_cast<uint32_t>(value));
}

void CodedOutputStream::writeStringNoTag(const std::string& value) {
  writeRawVarint32(static_cast<uint32_t>(value.size()));
  writeRawBytes(value.data(), value.size());
}

void CodedOutputStream::writeBytesNoTag(const Bytes& value) {
  writeRawVarint32(static_cast<uint32_t>(value.size()));
  writeRawBytes(value.data(), value.size());
}

void CodedOutputStream::writeMessageNoTag(const Message& value) {
  // The length precedes the content, so serializedSize() must equal what the next call writes.
  writeRawVarint32(static_cast<uint32_t>(value.serializedSize()));
  value.writeToCodedOutputStream(*this);
}

}  // namespace ovpb
