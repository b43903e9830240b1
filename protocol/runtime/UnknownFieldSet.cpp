/*
 * Collects fields a parse could not place, then measures, writes, prints, hashes and compares
 * them. A builder starts from an immutable seed set and copies it only when the first field is
 * added; `build` hands out the result and makes it the new seed. Size, writing, printing and
 * hashing walk the same map in the same order, number first and then wire type, so the size
 * computed beforehand matches the bytes written. Groups are nested sets, which these methods
 * handle by recursion.
 */
#include "protocol/runtime/UnknownFieldSet.h"

#include "protocol/runtime/CodedInputStream.h"
#include "protocol/runtime/CodedOutputStream.h"
#include "protocol/runtime/Printing.h"
#include "protocol/runtime/ProtocolBufferException.h"

namespace ovpb {

bool UnknownField::operator==(const UnknownField& other) const {
  // Group counts are compared here because the loop below indexes both lists by the same `i`.
  if (varints != other.varints || fixed32s != other.fixed32s || fixed64s != other.fixed64s ||
      lengthDelimited != other.lengthDelimited || groups.size() != other.groups.size()) {
    return false;
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    // Groups are held by pointer: one shared by both sides is equal at once, and others are
    // compared by content.
    if (groups[i] != other.groups[i] && !groups[i]->isEqual(*other.groups[i])) return false;
  }
  return true;
}

const std::shared_ptr<const UnknownFieldSet>& UnknownFieldSet::empty() {
  // Made once, on first use; everyone who asks shares this instance.
  static const std::shared_ptr<const UnknownFieldSet> instance =
      std::make_shared<const UnknownFieldSet>();
  return instance;
}

size_t UnknownFieldSet::fieldsSerializedSize() const {
  size_t size = 0;
  for (const auto& [number, field] : fields_) {
    // The wire type fills only the low three bits of a tag, so one tag size serves every kind of
    // value under the number. Field 100 holding the varint 300 takes 2 + 2 = 4 bytes.
    const size_t tag = wire::tagSize(number);
    for (uint64_t v : field.varints) size += tag + wire::varint64Size(v);
    size += field.fixed32s.size() * (tag + 4);
    size += field.fixed64s.size() * (tag + 8);
    for (const auto& v : field.lengthDelimited) size += tag + wire::bytesSizeNoTag(v);
    // A group has no length prefix; it is closed by an end tag as long as its start tag, hence
    // twice the tag.
    for (const auto& g : field.groups) size += 2 * tag + g->serializedSize();
  }
  return size;
}

// Must emit exactly what `fieldsSerializedSize` counts. Values of one number that arrived
// interleaved, say varint, fixed32, varint, go out regrouped with both varints first.
void UnknownFieldSet::writeFields(CodedOutputStream& output) const {
  for (const auto& [number, field] : fields_) {
    for (uint64_t v : field.varints) {
      output.writeTag(number, WireType::Varint);
      output.writeRawVarint64(v);
    }
    for (uint32_t v : field.fixed32s) {
      output.writeTag(number, WireType::Fixed32);
      output.writeRawLittleEndian32(v);
    }
    for (uint64_t v : field.fixed64s) {
      output.writeTag(number, WireType::Fixed64);
      output.writeRawLittleEndian64(v);
    }
    for (const auto& v : field.lengthDelimited) {
      output.writeTag(number, WireType::LengthDelimited);
      output.writeBytesNoTag(v);
    }
    for (const auto& g : field.groups) {
      output.writeTag(number, WireType::StartGroup);
      g->writeTo(output);
      output.writeTag(number, WireType::EndGroup);
    }
  }
}

void UnknownFieldSet::writeDescriptionTo(std::string& out, const std::string& indent,
                                         bool redact) const {
  for (const auto& [number, field] : fields_) {
    const std::string prefix = indent + std::to_string(number) + ": ";
    for (uint64_t v : field.varints) {
      // Printed as signed, so a varint stored from -1 reads "-1" and not 18446744073709551615.
      out += prefix + std::to_string(static_cast<int64_t>(v)) + "\n";
    }
    for (uint32_t v : field.fixed32s) {
      out += prefix + std::to_string(static_cast<int32_t>(v)) + "\n";
    }
    for (uint64_t v : field.fixed64s) {
      out += prefix + std::to_string(static_cast<int64_t>(v)) + "\n";
    }
    for (const auto& v : field.lengthDelimited) {
      out += prefix + (redact ? std::string(kRedacted) : printBytes(v)) + "\n";
    }
    for (const auto& g : field.groups) {
      out += prefix + "[\n";
      // `redact` is passed down, so length-delimited values inside nested groups are hidden too.
      g->writeDescriptionTo(out, indent + "  ", redact);
      out += indent + "]";
    }
  }
}

uint64_t UnknownFieldSet::hash() const {
  uint64_t h = 0;
  for (const auto& [number, field] : fields_) {
    // Field 1 with the single varint 5 gives 1, then 1 * 31 + 5 = 36. The wire type is not mixed
    // in, so a fixed32 of 5 hashes alike; equality still tells them apart.
    h = h * 31 + static_cast<uint64_t>(number);
    for (uint64_t v : field.varints) h = h * 31 + v;
    for (uint32_t v : field.fixed32s) h = h * 31 + v;
    for (uint64_t v : field.fixed64s) h = h * 31 + v;
    for (const auto& v : field.lengthDelimited) h = h * 31 + hashBytes(v);
    for (const auto& g : field.groups) h = h * 31 + g->hash();
  }
  return h;
}

// A null seed becomes the empty set, so `seed_` can be dereferenced without a check.
UnknownFieldSet_Builder::UnknownFieldSet_Builder(std::shared_ptr<const UnknownFieldSet> seed)
    : seed_(seed ? std::move(seed) : UnknownFieldSet::empty()) {}

UnknownField& UnknownFieldSet_Builder::field(int32_t number) {
  // The seed may be shared with finished messages, so it is copied before the first change and
  // never altered itself.
  if (!result_) result_ = std::make_shared<UnknownFieldSet>(*seed_);
  return result_->fields_[number];
}

bool UnknownFieldSet_Builder::mergeFieldFrom(uint32_t tag, CodedInputStream& input) {
  const int32_t number = wire::tagFieldNumber(tag);
  switch (static_cast<WireType>(wire::tagWireType(tag))) {
    case WireType::Varint:
      field(number).varints.push_back(input.readRawVarint64());
      return true;
    case WireType::Fixed64:
      field(number).fixed64s.push_back(input.readRawLittleEndian64());
      return true;
    case WireType::LengthDelimited:
      field(number).lengthDelimited.push_back(input.readBytes());
      return true;
    case WireType::StartGroup: {
      // The group's fields gather in a builder of their own, and the finished set is attached
      // under the group's number.
      UnknownFieldSet_Builder group;
      input.readUnknownGroup(number, group);
      field(number).groups.push_back(group.build());
      return true;
    }
    case WireType::EndGroup:
      // Nothing is stored: the tag closes a group and carries no value.
      return false;
    case WireType::Fixed32:
      field(number).fixed32s.push_back(input.readRawLittleEndian32());
      return true;
  }
  // Three bits can also hold 6 and 7, which match no case: tag 14 is field 1 with wire type 6 and
  // ends here.
  throw ProtocolBufferException::invalid(reasons::kInvalidWireType);
}

UnknownFieldSet_Builder& UnknownFieldSet_Builder::mergeVarintField(int32_t number, int32_t value) {
  if (number <= 0) {
    throw ProtocolBufferException::illegalArgument("Zero is not a valid field number");
  }
  // Widened through int64_t first, so -1 becomes 64 one bits, the ten-byte form of a negative
  // int32.
  field(number).varints.push_back(static_cast<uint64_t>(static_cast<int64_t>(value)));
  return *this;
}

UnknownFieldSet_Builder& UnknownFieldSet_Builder::mergeFrom(const UnknownFieldSet& other) {
  // An empty `other` never reaches `field`, so no copy of the seed is made and `build` can still
  // return the seed.
  for (const auto& [number, theirs] : other.fields()) {
    UnknownField& mine = field(number);
    mine.varints.insert(mine.varints.end(), theirs.varints.begin(), theirs.varints.end());
    mine.fixed32s.insert(mine.fixed32s.end(), theirs.fixed32s.begin(), theirs.fixed32s.end());
    mine.fixed64s.insert(mine.fixed64s.end(), theirs.fixed64s.begin(), theirs.fixed64s.end());
    mine.lengthDelimited.insert(mine.lengthDelimited.end(), theirs.lengthDelimited.begin(),
                                theirs.lengthDelimited.end());
    // Only the pointers are copied; both sets then share the immutable groups.
    mine.groups.insert(mine.groups.end(), theirs.groups.begin(), theirs.groups.end());
  }
  return *this;
}

std::shared_ptr<const UnknownFieldSet> UnknownFieldSet_Builder::build() {
  if (!result_) return seed_;
  if (result_->isEmpty()) return UnknownFieldSet::empty();
  // Moving leaves `result_` null and the built set becomes the seed. A later addition therefore
  // copies it again, and the set already handed out stays unchanged.
  std::shared_ptr<const UnknownFieldSet> built = std::move(result_);
  seed_ = built;
  return built;
}

}  // namespace ovpb
