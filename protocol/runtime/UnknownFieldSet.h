#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/runtime/WireFormat.h"

namespace ovpb {

class CodedInputStream;
class CodedOutputStream;

class UnknownFieldSet;

// The values met for one unknown field number, kept by wire type in arrival order.
struct UnknownField {
  std::vector<uint64_t> varints;
  std::vector<uint32_t> fixed32s;
  std::vector<uint64_t> fixed64s;
  std::vector<Bytes> lengthDelimited;
  std::vector<std::shared_ptr<const UnknownFieldSet>> groups;

  bool operator==(const UnknownField& other) const;
};

// Everything a parse met and did not place in a field. Immutable once built; sets with no
// field are all the one shared empty set. Sets compare and hash by content.
class UnknownFieldSet {
 public:
  static const std::shared_ptr<const UnknownFieldSet>& empty();

  const std::map<int32_t, UnknownField>& fields() const { return fields_; }
  bool isEmpty() const { return fields_.empty(); }

  // Most messages carry no unknown field, so the empty case stays inline.
  size_t serializedSize() const { return fields_.empty() ? 0 : fieldsSerializedSize(); }
  // Fields by ascending number; within one number the varints, then fixed32, fixed64,
  // length-delimited values and groups.
  void writeTo(CodedOutputStream& output) const {
    if (!fields_.empty()) writeFields(output);
  }
  // Same order as writing. With `redact`, length-delimited values, which may hold any text,
  // print as "<redacted>".
  void writeDescriptionTo(std::string& out, const std::string& indent, bool redact) const;
  bool isEqual(const UnknownFieldSet& other) const { return fields_ == other.fields_; }
  uint64_t hash() const;

 private:
  friend class UnknownFieldSet_Builder;
  size_t fieldsSerializedSize() const;
  void writeFields(CodedOutputStream& output) const;

  std::map<int32_t, UnknownField> fields_;
};

class UnknownFieldSet_Builder {
 public:
  explicit UnknownFieldSet_Builder(
      std::shared_ptr<const UnknownFieldSet> seed = UnknownFieldSet::empty());

  // Stores one field of the given tag read from `input`. Answers false on an end-group tag
  // (the caller stops there); refuses wire types proto2 does not define.
  bool mergeFieldFrom(uint32_t tag, CodedInputStream& input);
  // Adds a varint field; the 32-bit value is sign-extended to 64 bits.
  UnknownFieldSet_Builder& mergeVarintField(int32_t number, int32_t value);
  UnknownFieldSet_Builder& mergeFrom(const UnknownFieldSet& other);
  // The seed itself when nothing was added, the shared empty set when the result is empty.
  std::shared_ptr<const UnknownFieldSet> build();

 private:
  UnknownField& field(int32_t number);

  std::shared_ptr<const UnknownFieldSet> seed_;
  std::shared_ptr<UnknownFieldSet> result_;
};

}  // namespace ovpb
