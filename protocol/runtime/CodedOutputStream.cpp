/*
 * Holds the cursor's out-of-line paths: the throws, late length filling and nested messages
 * written through a stream.
 */
#include "protocol/runtime/CodedOutputStream.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "protocol/runtime/Message.h"

namespace ovpb {

void OutputCursor::throwNoSpace() {
  throw std::logic_error("CodedOutputStream: write past the computed size");
}

void throwSizeDisagrees(size_t computed, size_t written) {
  throw std::logic_error("CodedOutputStream: " + std::to_string(written) +
                         " bytes written where the computed size was " + std::to_string(computed));
}

uint8_t* OutputCursor::moveUpForLength(uint8_t* length, size_t written, const uint8_t* end) {
  const size_t extra = wire::varint32Size(static_cast<uint32_t>(written)) - 1;
  if (extra > static_cast<size_t>(end - (length + 1 + written))) throwNoSpace();
  // Moving comes first, as the longer length overwrites the content's start. With 200 bytes
  // written, the length takes two, so the content shifts up by one; source and destination
  // overlap, hence memmove.
  std::memmove(length + 1 + extra, length + 1, written);
  OutputCursor lengthCursor(length, length + 1 + extra);
  lengthCursor.writeVarintUnchecked(written);
  return lengthCursor.cursor_ + written;
}

void OutputCursor::writeMessageNoTag(const Message& value) {
  writeRawVarint32(static_cast<uint32_t>(value.serializedSize()));
  writeThroughStream(value);
}

void OutputCursor::writeThroughStream(const Message& value) {
  // The stream advances its own copy of the cursor, so the position must be assigned back
  // afterwards.
  CodedOutputStream stream(*this);
  value.writeToCodedOutputStream(stream);
  *this = stream;
}

}  // namespace ovpb
