#include "protocol/generator/FieldKind.h"

#include <bit>
#include <cstdio>
#include <set>

#include "protocol/generator/Names.h"

namespace ovgen {

bool fieldKindOf(const pb::FieldDescriptor* field, FieldKind* kind, std::string* error) {
  using T = pb::FieldDescriptor;
  switch (field->type()) {
    case T::TYPE_INT32:
      *kind = {"int32_t", "Int32", "int32", "Varint", false, false, false, true};
      return true;
    case T::TYPE_SINT32:
      *kind = {"int32_t", "SInt32", "sint32", "Varint", false, false, false, true};
      return true;
    case T::TYPE_INT64:
      *kind = {"int64_t", "Int64", "int64", "Varint", false, false, false, true};
      return true;
    case T::TYPE_UINT64:
      *kind = {"uint64_t", "UInt64", "uint64", "Varint", false, false, false, true};
      return true;
    case T::TYPE_BOOL:
      *kind = {"bool", "Bool", "bool", "Varint", false, false, false, true};
      return true;
    case T::TYPE_FLOAT:
      *kind = {"float", "Float", "float", "Fixed32", false, false, false, true};
      return true;
    case T::TYPE_ENUM:
      *kind = {"int32_t", "Enum", "enum", "Varint", false, true, false, false};
      return true;
    case T::TYPE_STRING:
      *kind = {"std::string", "String", "string", "LengthDelimited", true, false, false, false};
      return true;
    case T::TYPE_BYTES:
      *kind = {"ovpb::Bytes", "Bytes", "bytes", "LengthDelimited", true, false, false, false};
      return true;
    case T::TYPE_MESSAGE:
      *kind = {"std::shared_ptr<const " + className(field->message_type()) + ">",
               "Message",
               "message",
               "LengthDelimited",
               true,
               false,
               true,
               false};
      return true;
    default:
      *error = field->full_name() + ": field type " + field->type_name() +
               " is not supported by the message runtime";
      return false;
  }
}

std::string printedValue(const pb::FieldDescriptor* field, const std::string& value) {
  using T = pb::FieldDescriptor;
  switch (field->type()) {
    case T::TYPE_UINT64:
      return "std::to_string(static_cast<int64_t>(" + value + "))";
    case T::TYPE_BOOL:
      return "std::string(" + value + " ? \"1\" : \"0\")";
    case T::TYPE_FLOAT:
      return "ovpb::printFloat(" + value + ")";
    case T::TYPE_STRING:
      return "ovpb::printText(" + value + ")";
    case T::TYPE_BYTES:
      return "ovpb::printBytes(" + value + ")";
    default:
      return "std::to_string(" + value + ")";
  }
}

std::string hashOfSingular(const pb::FieldDescriptor* field, const std::string& value) {
  using T = pb::FieldDescriptor;
  switch (field->type()) {
    case T::TYPE_ENUM:
      return "static_cast<uint32_t>(" + value + ")";
    case T::TYPE_STRING:
      return "ovpb::hashText(" + value + ")";
    case T::TYPE_BYTES:
      return "ovpb::hashBytes(" + value + ")";
    case T::TYPE_MESSAGE:
      return value + "->hash()";
    default:
      return "ovpb::hashNumber(" + value + ")";
  }
}

std::string hashOfElement(const pb::FieldDescriptor* field, const std::string& value) {
  using T = pb::FieldDescriptor;
  if (field->type() == T::TYPE_ENUM || field->type() == T::TYPE_INT32) {
    // List elements of 32-bit kinds contribute their value sign-extended to 64 bits.
    return "static_cast<uint64_t>(static_cast<int64_t>(" + value + "))";
  }
  return hashOfSingular(field, value);
}

std::string defaultValue(const pb::FieldDescriptor* field) {
  using T = pb::FieldDescriptor;
  switch (field->type()) {
    case T::TYPE_INT32:
    case T::TYPE_SINT32:
      return "INT32_C(" + std::to_string(field->default_value_int32()) + ")";
    case T::TYPE_INT64:
      return "INT64_C(" + std::to_string(field->default_value_int64()) + ")";
    case T::TYPE_UINT64:
      return "UINT64_C(" + std::to_string(field->default_value_uint64()) + ")";
    case T::TYPE_BOOL:
      return field->default_value_bool() ? "true" : "false";
    case T::TYPE_FLOAT: {
      // The bit pattern keeps every float default exact, infinities and NaN included.
      char bits[32];
      std::snprintf(bits, sizeof bits, "0x%08xu",
                    std::bit_cast<uint32_t>(field->default_value_float()));
      return std::string("std::bit_cast<float>(") + bits + ")";
    }
    case T::TYPE_ENUM:
      return "INT32_C(" + std::to_string(field->default_value_enum()->number()) + ")";
    case T::TYPE_STRING:
      // An empty text is the common default; made from a literal it cost a call per field of
      // every message made.
      if (field->default_value_string().empty()) return "std::string()";
      return "std::string(" + stringLiteral(field->default_value_string()) + ", " +
             std::to_string(field->default_value_string().size()) + ")";
    case T::TYPE_BYTES: {
      const std::string& bytes = field->default_value_string();
      if (bytes.empty()) return "ovpb::Bytes()";
      std::string list = "ovpb::Bytes{";
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) list += ", ";
        list += std::to_string(static_cast<unsigned char>(bytes[i]));
      }
      return list + "}";
    }
    default:
      return "{}";
  }
}

uint32_t elementTag(const pb::FieldDescriptor* field) {
  using T = pb::FieldDescriptor;
  uint32_t wireType = 0;
  switch (field->type()) {
    case T::TYPE_FLOAT:
      wireType = 5;
      break;
    case T::TYPE_STRING:
    case T::TYPE_BYTES:
    case T::TYPE_MESSAGE:
      wireType = 2;
      break;
    default:
      wireType = 0;
  }
  return (static_cast<uint32_t>(field->number()) << 3) | wireType;
}

uint32_t packedTag(const pb::FieldDescriptor* field) {
  return (static_cast<uint32_t>(field->number()) << 3) | 2;
}

namespace {

// Walks every class reachable from `type` once, so a class that holds itself ends the walk.
bool alwaysInitializedFrom(const pb::Descriptor* type, std::set<const pb::Descriptor*>& seen) {
  if (!seen.insert(type).second) return true;
  if (type->extension_range_count() > 0) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    if (field->is_required()) return false;
    if (field->message_type() != nullptr && !alwaysInitializedFrom(field->message_type(), seen)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool alwaysInitialized(const pb::Descriptor* type) {
  std::set<const pb::Descriptor*> seen;
  return alwaysInitializedFrom(type, seen);
}

namespace {

// The messages a parse of `type` makes at most besides extension payloads, or more than `limit`
// when that is unbounded.
// `path` holds the classes the count is inside, so a class that can hold itself counts as
// unbounded.
int messagesMadeAtMost(const pb::Descriptor* type, int limit,
                       std::set<const pb::Descriptor*>& path) {
  if (!path.insert(type).second) return limit + 1;
  int count = 1;
  for (int i = 0; i < type->field_count() && count <= limit; ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    if (field->message_type() == nullptr) continue;
    if (field->is_repeated()) return limit + 1;
    count += messagesMadeAtMost(field->message_type(), limit, path);
  }
  path.erase(type);
  return count;
}

}  // namespace

bool makesFewMessages(const pb::Descriptor* type) {
  // Such a tree spreads over a few of the pool's sizes, eight blocks each, so a parse after
  // another takes the blocks the last one freed; where a size runs out, malloc serves the rest.
  // An arena's opening, counting and freeing cost trees of seven to eleven messages a hundred
  // instructions more than the pool.
  constexpr int kFewMessages = 12;
  std::set<const pb::Descriptor*> path;
  return messagesMadeAtMost(type, kFewMessages, path) <= kFewMessages;
}

bool holdsOnlyValues(const pb::Descriptor* type) {
  if (type->extension_range_count() > 0) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->type() == pb::FieldDescriptor::TYPE_MESSAGE) return false;
  }
  return true;
}

bool holdsOnlySingleNumbers(const pb::Descriptor* type) {
  if (!holdsOnlyValues(type)) return false;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    if (field->is_repeated() || field->type() == pb::FieldDescriptor::TYPE_STRING ||
        field->type() == pb::FieldDescriptor::TYPE_BYTES) {
      return false;
    }
  }
  return true;
}

bool readInlineByHolders(const pb::Descriptor* type) {
  constexpr int kMostFieldsReadInline = 16;
  return holdsOnlySingleNumbers(type) && type->field_count() <= kMostFieldsReadInline;
}

}  // namespace ovgen
