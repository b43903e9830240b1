// A message of any class with every field set, made through libprotobuf's reflection from the
// schema's descriptors, for the benchmark that sets every class beside libprotobuf's.
#pragma once

#include <functional>

#include <google/protobuf/message.h>

// The shapes of sample drawn for every class:
// - typical: each int32 a two-byte varint, each text the field's name and five characters, each
//   bytes field 32 bytes, lists of three, nesting four deep;
// - long values: a message's texts and bytes more than 240 bytes together (each at least 48),
//   a bytes field that holds a certificate 1,500 bytes, and numbers whose varints take every
//   length from 1 to 10 bytes, negative int32s among them;
// - many elements: lists of eight near the top and four below, nesting six deep.
enum class SampleShape { Typical, LongValues, ManyElements };

// Sets every field of `message`: each singular field, the shape's count of elements of each
// list, nested messages filled the same way down to the shape's depth (a class that contains
// itself stops there), and the first extension `acceptExtension` allows. Texts carry the field's
// name with the variant's number, numbers grow with the variant, so each variant has encodings of
// its own that differ in every field while its size stays close.
class FullSample {
 public:
  using ExtensionFilter = std::function<bool(const google::protobuf::FieldDescriptor*)>;

  FullSample(SampleShape shape, int variant, ExtensionFilter acceptExtension)
      : shape_(shape), variant_(variant), acceptExtension_(std::move(acceptExtension)) {}

  void fill(google::protobuf::Message& message, int depth = 0);

 private:
  void fillField(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                 int depth, size_t textLength);
  int listLength(int depth) const;
  int maxDepth() const;
  // The next value of a number field in the shape of long values, whose varint lengths cycle.
  int32_t nextLongInt32();
  uint64_t nextLongVarint64();

  SampleShape shape_;
  int variant_;
  ExtensionFilter acceptExtension_;
  int numbersMade_ = 0;
  int messagesMade_ = 0;
};
