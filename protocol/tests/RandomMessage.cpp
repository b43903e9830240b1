/*
 * Fills a protobuf message with random content by walking its descriptor through reflection.
 * `fill` decides which fields and extensions get a value, and `fillField` draws the values,
 * calling `fill` again one level deeper for nested messages. Each choice draws from the one
 * generator, so adding, removing or reordering a draw changes what a given seed produces from that
 * point on.
 */
#include "protocol/tests/RandomMessage.h"

#include <limits>
#include <vector>

namespace pb = google::protobuf;

namespace {
// The outermost message is depth 0, so optional and repeated nesting reaches at most three levels
// below it.
constexpr int kMaxDepth = 3;
}

void RandomMessage::fill(pb::Message& message, int depth) {
  const pb::Descriptor* type = message.GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    // A required field short-circuits the draw. Nested messages take fewer optional fields, 40
    // percent instead of 70, which keeps the tree small.
    const bool wanted = field->is_required() || chance(depth == 0 ? 70 : 40);
    if (wanted) fillField(message, field, depth);
  }
  std::vector<const pb::FieldDescriptor*> extensions;
  type->file()->pool()->FindAllExtensions(type, &extensions);
  for (const auto* extension : extensions) {
    // `chance` comes last, so an extension that is too deep or refused by the filter uses up no
    // random number.
    if (depth < kMaxDepth && acceptExtension_(extension) && chance(50)) {
      fillField(message, extension, depth);
    }
  }
}

void RandomMessage::fillField(pb::Message& message, const pb::FieldDescriptor* field, int depth) {
  const pb::Reflection* reflection = message.GetReflection();
  const bool repeated = field->is_repeated();
  // A chosen repeated field gets 0 to 3 elements, so it may still end up empty.
  const int count = repeated ? static_cast<int>(random_() % 4) : 1;
  for (int n = 0; n < count; ++n) {
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        // Small, large and negative values, so every varint length is met.
        const int32_t choices[] = {0,
                                   1,
                                   -1,
                                   127,
                                   128,
                                   std::numeric_limits<int32_t>::max(),
                                   std::numeric_limits<int32_t>::min(),
                                   static_cast<int32_t>(random_())};
        // The 8 must match the number of entries in `choices`.
        const int32_t value = choices[random_() % 8];
        repeated ? reflection->AddInt32(&message, field, value)
                 : reflection->SetInt32(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_INT64: {
        // The shift of 0 to 63 bits varies the magnitude, and being signed it keeps the sign: a
        // shift of 63 leaves 0 or -1.
        const int64_t value =
            static_cast<int64_t>((uint64_t{random_()} << 32) | random_()) >> (random_() % 64);
        repeated ? reflection->AddInt64(&message, field, value)
                 : reflection->SetInt64(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t value = ((uint64_t{random_()} << 32) | random_()) >> (random_() % 64);
        repeated ? reflection->AddUInt64(&message, field, value)
                 : reflection->SetUInt64(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL: {
        const bool value = random_() % 2;
        repeated ? reflection->AddBool(&message, field, value)
                 : reflection->SetBool(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        // The cast to signed comes before the subtraction, which would otherwise wrap below zero.
        // Results stay finite, within about ±1428.6, so no NaN spoils a comparison.
        const float value =
            static_cast<float>(static_cast<int32_t>(random_() % 20001) - 10000) / 7.0f;
        repeated ? reflection->AddFloat(&message, field, value)
                 : reflection->SetFloat(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumDescriptor* type = field->enum_type();
        // Picks by index and then takes the number, since enum numbers may have gaps: with values
        // 0, 5 and 9, index 1 gives 5.
        const int value = type->value(static_cast<int>(random_() % type->value_count()))->number();
        repeated ? reflection->AddEnumValue(&message, field, value)
                 : reflection->SetEnumValue(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string value;
        const size_t length = random_() % 12;
        for (size_t i = 0; i < length; ++i) {
          // Bytes fields take any byte value, but string fields must hold valid UTF-8, so they get
          // lowercase letters only.
          value += field->type() == pb::FieldDescriptor::TYPE_BYTES
                       ? static_cast<char>(random_())
                       : static_cast<char>('a' + random_() % 26);
        }
        repeated ? reflection->AddString(&message, field, value)
                 : reflection->SetString(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        // Deep optional messages stop the recursion; required ones must still be present.
        if (depth >= kMaxDepth && !field->is_required()) return;
        pb::Message* nested = repeated ? reflection->AddMessage(&message, field, &factory_)
                                       : reflection->MutableMessage(&message, field, &factory_);
        // Beyond the depth limit, recursion goes on only through required message fields.
        fill(*nested, depth + 1);
        break;
      }
      default:
        break;
    }
  }
}
