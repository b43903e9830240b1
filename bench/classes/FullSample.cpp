/*
 * Fills a protobuf message through reflection, taking each value from the shape, the variant and
 * the element's position. fill() walks the declared fields and then one extension; fillField()
 * sets the values and calls fill() again, one level deeper, for a nested message. Two counters run
 * on through that recursion, one cycling the lengths of long numbers, the other shortening lists
 * once a sample has grown large. Nothing resets them, so a second message from the same object
 * starts where the first stopped.
 */
#include "bench/classes/FullSample.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace pb = google::protobuf;

namespace {

constexpr int kTypicalDepth = 4;
constexpr int kTypicalListLength = 3;
constexpr int kDeepDepth = 6;
// Past this many messages in one sample, lists hold one element: a class holding lists of
// itself would otherwise grow by eight at each of six levels.
constexpr int kMessageBudget = 2000;
constexpr size_t kLongValuesTotal = 260;
constexpr size_t kShortestLongValue = 48;
constexpr size_t kCertificateSize = 1500;

// CPPTYPE_STRING covers both string and bytes fields, so both count towards a message's share of
// long text.
bool holdsText(const pb::FieldDescriptor* field) {
  return field->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING;
}

bool holdsCertificate(const pb::FieldDescriptor* field) {
  std::string name = field->name();
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return std::tolower(c); });
  return field->type() == pb::FieldDescriptor::TYPE_BYTES && name.find("cert") != std::string::npos;
}

}  // namespace

int FullSample::maxDepth() const {
  return shape_ == SampleShape::ManyElements ? kDeepDepth : kTypicalDepth;
}

// The budget is checked when a list starts, so a list begun with eight elements still gets all
// eight if the budget runs out midway.
int FullSample::listLength(int depth) const {
  if (shape_ != SampleShape::ManyElements) return kTypicalListLength;
  if (messagesMade_ > kMessageBudget) return 1;
  return depth < 2 ? 8 : 4;
}

int32_t FullSample::nextLongInt32() {
  // One to five bytes, and ten for the negative ones.
  static constexpr int32_t kValues[] = {5, 300, 70'000, 10'000'000, 1'000'000'000, -7, -300'000};
  const int32_t value = kValues[numbersMade_++ % std::size(kValues)];
  // Moving away from zero keeps the sign and, for small variants, the length: with variant 3, 5
  // becomes 8 and -7 becomes -10.
  return value < 0 ? value - variant_ : value + variant_;
}

uint64_t FullSample::nextLongVarint64() {
  // Lengths 1 to 10 in turn: a varint of n bytes holds 7n bits.
  const int length = 1 + numbersMade_++ % 10;
  // Length 2 gives 2^11, within the 128 to 16,383 that two bytes hold. Length 10 would shift by
  // 67, past the 64 bits, so it takes the top bit instead.
  return length == 10 ? (uint64_t{1} << 63) + static_cast<uint64_t>(variant_)
                      : (uint64_t{1} << (7 * length - 3)) + static_cast<uint64_t>(variant_);
}

void FullSample::fill(pb::Message& message, int depth) {
  ++messagesMade_;
  const pb::Descriptor* type = message.GetDescriptor();
  // In the shape of long values, the message's texts and bytes share at least kLongValuesTotal.
  size_t texts = 0;
  for (int i = 0; i < type->field_count(); ++i) {
    if (holdsText(type->field(i))) texts += type->field(i)->is_repeated() ? listLength(depth) : 1;
  }
  // Rounded up so that the shares reach the total: three texts get (260 + 2) / 3 = 87 bytes each,
  // while ten would get 26 and are raised to 48. The zero case avoids a division by zero.
  const size_t textLength =
      texts == 0 ? 0 : std::max(kShortestLongValue, (kLongValuesTotal + texts - 1) / texts);
  for (int i = 0; i < type->field_count(); ++i) {
    fillField(message, type->field(i), depth, textLength);
  }
  std::vector<const pb::FieldDescriptor*> extensions;
  type->file()->pool()->FindAllExtensions(type, &extensions);
  for (const auto* extension : extensions) {
    if (depth < maxDepth() && acceptExtension_(extension)) {
      fillField(message, extension, depth, textLength);
      break;
    }
  }
}

void FullSample::fillField(pb::Message& message, const pb::FieldDescriptor* field, int depth,
                           size_t textLength) {
  const pb::Reflection* reflection = message.GetReflection();
  const bool repeated = field->is_repeated();
  const int count = repeated ? listLength(depth) : 1;
  const bool longValues = shape_ == SampleShape::LongValues;
  for (int n = 0; n < count; ++n) {
    // Three steps per variant keep singular fields and lists of three apart: variant 0 uses steps
    // 0 to 2, variant 1 steps 3 to 5. In longer lists the ranges overlap, but elements at the same
    // position still differ.
    const int64_t step = variant_ * kTypicalListLength + n;
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        // Typically two bytes, as counts, sizes and identifiers mostly are.
        const int32_t magnitude = longValues ? nextLongInt32() : static_cast<int32_t>(300 + step);
        const int32_t value =
            field->type() == pb::FieldDescriptor::TYPE_SINT32 ? -magnitude : magnitude;
        repeated ? reflection->AddInt32(&message, field, value)
                 : reflection->SetInt32(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_INT64: {
        // Typically a time in milliseconds.
        const int64_t value =
            longValues ? static_cast<int64_t>(nextLongVarint64()) : 1'765'000'000'000 + step;
        repeated ? reflection->AddInt64(&message, field, value)
                 : reflection->SetInt64(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t value =
            longValues ? nextLongVarint64() : 48'000'000 + static_cast<uint64_t>(step);
        repeated ? reflection->AddUInt64(&message, field, value)
                 : reflection->SetUInt64(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_BOOL: {
        // Three is odd, so parity flips from one variant to the next: step 0 gives true, step 3
        // false.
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
        // The step picks a value by its place in the declaration, then takes its number, since
        // enum numbers may have gaps.
        const int value = type->value(static_cast<int>(step % type->value_count()))->number();
        repeated ? reflection->AddEnumValue(&message, field, value)
                 : reflection->SetEnumValue(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        std::string value;
        if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
          // Typically a digest's or a key's size.
          const size_t size = !longValues               ? 32
                              : holdsCertificate(field) ? kCertificateSize
                                                        : textLength;
          for (size_t i = 0; i < size; ++i) {
            // For step 1 the bytes run 131, 168, 205; as 37 is odd, the pattern repeats only after
            // 256 bytes.
            value += static_cast<char>((step * 131 + static_cast<int64_t>(i) * 37) & 0xFF);
          }
        } else {
          char suffix[16];
          std::snprintf(suffix, sizeof suffix, "-%04d", static_cast<int>(step % 10000));
          value = field->name() + suffix;
          while (longValues && value.size() < textLength) value += "/" + field->name();
          // Cuts the last repeat to the exact length. The step's digits survive for field names of
          // up to 43 characters, as textLength is at least 48 here.
          if (longValues) value.resize(textLength);
        }
        repeated ? reflection->AddString(&message, field, value)
                 : reflection->SetString(&message, field, value);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        // Returns before anything is added, which ends classes that contain themselves. Required
        // fields are filled even past the limit, because a message lacking one counts as
        // uninitialised.
        if (depth >= maxDepth() && !field->is_required()) return;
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
