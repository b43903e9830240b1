#pragma once

#include <string>

#include <google/protobuf/descriptor.h>

namespace ovgen {

namespace pb = google::protobuf;

// How one field kind maps onto the runtime: its C++ type, the runtime's name for the kind
// (CodedOutputStream::write<Kind>, CodedInputStream::read<Kind>, wire::<kind>Size), and how a
// value is printed, hashed and defaulted.
struct FieldKind {
  std::string cppType;  // int32_t, std::string, ovpb::Bytes, std::shared_ptr<const T>
  std::string
      runtimeName;       // Int32, SInt32, Int64, UInt64, Bool, Float, Enum, String, Bytes, Message
  std::string sizeName;  // int32, sint32, ... (wire::int32Size, wire::int32SizeNoTag)
  std::string wireType;  // ovpb::WireType enumerator of one element
  bool passByValueAndMove;  // strings, bytes and messages are taken by value and moved in
  bool isEnum;
  bool isMessage;
  bool isNumber;  // bool, the integer kinds and float
};

// Refuses kinds the runtime does not carry (double, fixed and unsigned 32-bit kinds, groups).
bool fieldKindOf(const pb::FieldDescriptor* field, FieldKind* kind, std::string* error);

// Expressions over a value expression `value` of the field's element type.
std::string printedValue(const pb::FieldDescriptor* field, const std::string& value);
std::string hashOfSingular(const pb::FieldDescriptor* field, const std::string& value);
std::string hashOfElement(const pb::FieldDescriptor* field, const std::string& value);
// The default of a singular non-message field as a C++ expression.
std::string defaultValue(const pb::FieldDescriptor* field);
// The tag of one element on the wire, and of a packed run.
uint32_t elementTag(const pb::FieldDescriptor* field);
uint32_t packedTag(const pb::FieldDescriptor* field);

// Whether every message of `type` passes the required-field check: no class it can hold, itself
// among them, has a required field or room for extensions (whose payloads a builder may set
// unchecked). A check of such a field is left out.
bool alwaysInitialized(const pb::Descriptor* type);

// Whether a parse of `type` makes at most a few messages, its own among them, whatever the input:
// no lists of messages and no recursion at any depth. Extension payloads are not counted: one
// read where no arena is open opens its own.
bool makesFewMessages(const pb::Descriptor* type);
// Whether `type` takes no extensions and has no message fields: its parse makes no message.
bool holdsOnlyValues(const pb::Descriptor* type);
// Whether every field of `type` is a single number, flag or enum: a message of it owns nothing
// but its unknown fields.
bool holdsOnlySingleNumbers(const pb::Descriptor* type);
// Whether a holder reads a nested message of `type` in its own parse loop rather than by a call:
// a small class of single numbers, flags and enums, whose loop costs a holder less than the call.
// Texts and lists read inline made their holders' loops longer than the call they saved.
bool readInlineByHolders(const pb::Descriptor* type);

}  // namespace ovgen
