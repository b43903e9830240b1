/*
 * Walks a protobuf encoding field by field and copies it out with padded tags. The rewrite
 * function drives a Reader over the input, copies scalar values as they stand and calls itself on
 * message payloads, whose lengths it writes anew because the padded tags inside make them longer.
 * The schema serves to tell a nested message from other length-delimited fields.
 */
#include "bench/LongerTags.h"

#include <stdexcept>

namespace pb = google::protobuf;

namespace {

struct Reader {
  const uint8_t* position;
  const uint8_t* end;

  uint64_t varint() {
    uint64_t value = 0;
    // At most ten bytes, with shifts 0, 7, up to 63; a tenth byte still marked as continued ends
    // in the throw below.
    for (int shift = 0; shift < 64; shift += 7) {
      if (position == end) break;
      const uint8_t byte = *position++;
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) return value;
    }
    throw std::invalid_argument("a varint is cut short or too long");
  }
  std::span<const uint8_t> take(uint64_t length) {
    // Compared with the bytes left, because adding a huge length to position first could overflow
    // the pointer.
    if (length > static_cast<uint64_t>(end - position)) {
      throw std::invalid_argument("a field is cut short");
    }
    const std::span<const uint8_t> bytes(position, length);
    position += length;
    return bytes;
  }
};

void writeVarint(uint64_t value, std::vector<uint8_t>& out) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, so 300 goes out as AC 02.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// The varint with its last byte marked as continued, then a zero byte ending it.
void writeLongerVarint(uint64_t value, std::vector<uint8_t>& out) {
  // For 300, AC 02 becomes AC 82 00.
  writeVarint(value, out);
  out.back() |= 0x80;
  out.push_back(0);
}

// A type's own fields do not include its extensions, so the pool is asked next. On null, rewrite
// copies the payload unchanged.
const pb::FieldDescriptor* fieldOf(const pb::Descriptor& type, int number) {
  const pb::FieldDescriptor* field = type.FindFieldByNumber(number);
  return field != nullptr ? field : type.file()->pool()->FindExtensionByNumber(&type, number);
}

void rewrite(const pb::Descriptor& type, std::span<const uint8_t> encoding,
             std::vector<uint8_t>& out) {
  Reader in{encoding.data(), encoding.data() + encoding.size()};
  while (in.position != in.end) {
    const uint64_t tag = in.varint();
    writeLongerVarint(tag, out);
    // Remembers where the value starts, so that the bytes the switch steps over can be copied
    // verbatim after it.
    const uint8_t* value = in.position;
    switch (tag & 7) {
      case 0:
        in.varint();
        break;
      case 1:
        in.take(8);
        break;
      case 5:
        in.take(4);
        break;
      case 2: {
        const auto payload = in.take(in.varint());
        const pb::FieldDescriptor* field = fieldOf(type, static_cast<int>(tag >> 3));
        if (field != nullptr && field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          // Built apart because its size must be written before its bytes.
          std::vector<uint8_t> nested;
          rewrite(*field->message_type(), payload, nested);
          writeVarint(nested.size(), out);
          out.insert(out.end(), nested.begin(), nested.end());
        } else {
          writeVarint(payload.size(), out);
          out.insert(out.end(), payload.begin(), payload.end());
        }
        continue;
      }
      default:
        throw std::invalid_argument("a wire type the schema does not use");
    }
    out.insert(out.end(), value, in.position);
  }
}

}  // namespace

std::vector<uint8_t> withLongerTags(const pb::Descriptor& type, std::span<const uint8_t> encoding) {
  std::vector<uint8_t> out;
  rewrite(type, encoding, out);
  return out;
}
