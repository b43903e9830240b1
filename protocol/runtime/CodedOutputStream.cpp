#include "protocol/runtime/CodedOutputStream.h"

#include <bit>
#include <stdexcept>

#include "protocol/runtime/Message.h"

namespace ovpb {

void CodedOutputStream::throwNoSpace() {
  throw std::logic_error("CodedOutputStream: write past the computed size");
}

void CodedOutputStream::writeRawVarint32Slow(uint32_t value) {
  ensureSpace(wire::varint32Size(value));
  writeVarintUnchecked(value);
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
    writeRawVarint64(static_cast<uint64_t>(static_cast<int64_t>(value)));
  }
}

void CodedOutputStream::writeFloatNoTag(float value) {
  writeRawLittleEndian32(std::bit_cast<uint32_t>(value));
}

void CodedOutputStream::writeMessageNoTag(const Message& value) {
  writeRawVarint32(static_cast<uint32_t>(value.serializedSize()));
  value.writeToCodedOutputStream(*this);
}

}  // namespace ovpb
