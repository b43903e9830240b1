#include "bench/classes/FullSample.h"

#include <cstdio>
#include <string>
#include <vector>

namespace pb = google::protobuf;

namespace {

constexpr int kMaxDepth = 4;
constexpr int kListLength = 3;

}  // namespace

void FullSample::fill(pb::Message& message, int depth) const {
  const pb::Descriptor* type = message.GetDescriptor();
  for (int i = 0; i < type->field_count(); ++i) fillField(message, type->field(i), depth);
  std::vector<const pb::FieldDescriptor*> extensions;
  type->file()->pool()->FindAllExtensions(type, &extensions);
  for (const auto* extension : extensions) {
    if (depth < kMaxDepth && acceptExtension_(extension)) {
      fillField(message, extension, depth);
      break;
    }
  }
}

void FullSample::fillField(pb::Message& message, const pb::FieldDescriptor* field,
                           int depth) const {
  const pb::Reflection* reflection = message.GetReflection();
  const bool repeated = field->is_repeated();
  const int count = repeated ? kListLength : 1;
  for (int n = 0; n < count; ++n) {
    const int64_t step = variant_ * kListLength + n;
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        // Two bytes, as counts, sizes and identifiers mostly are.
        const int32_t value = field->type() == pb::FieldDescriptor::TYPE_SINT32
                                  ? -static_cast<int32_t>(300 + step)
                                  : static_cast<int32_t>(300 + step);
        repeated ? reflection->AddInt32(&message, field, value)
                 : reflection->SetInt32(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_INT64: {
        // A time in milliseconds.
        const int64_t value = 1'765'000'000'000 + step;
        repeated ? reflection->AddInt64(&message, field, value)
                 : reflection->SetInt64(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t value = 48'000'000 + static_cast<uint64_t>(step);
        repeated ? reflection->AddUInt64(&message, field, value)
                 : reflection->SetUInt64(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL: {
        const bool value = (step % 2) == 0;
        repeated ? reflection->AddBool(&message, field, value)
                 : reflection->SetBool(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_FLOAT: {
        const float value = 1.5f + static_cast<float>(step);
        repeated ? reflection->AddFloat(&message, field, value)
                 : reflection->SetFloat(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumDescriptor* type = field->enum_type();
        const int value = type->value(static_cast<int>(step % type->value_count()))->number();
        repeated ? reflection->AddEnumValue(&message, field, value)
                 : reflection->SetEnumValue(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string value;
        if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
          // A digest's or a key's size.
          for (int i = 0; i < 32; ++i) value += static_cast<char>((step * 131 + i * 37) & 0xFF);
        } else {
          char suffix[16];
          std::snprintf(suffix, sizeof suffix, "-%04d", static_cast<int>(step % 10000));
          value = field->name() + suffix;
        }
        repeated ? reflection->AddString(&message, field, value)
                 : reflection->SetString(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        if (depth >= kMaxDepth && !field->is_required()) return;
        pb::Message* nested = repeated ? reflection->AddMessage(&message, field)
                                       : reflection->MutableMessage(&message, field);
        fill(*nested, depth + 1);
        break;
      }
      default:
        break;
    }
  }
}
