// A message of any class with every field set, made through libprotobuf's reflection from the
// schema's descriptors, for the benchmark that sets every class beside libprotobuf's.
#pragma once

#include <functional>

#include <google/protobuf/message.h>

// Sets every field of `message`: each singular field, three elements of each list, nested
// messages filled the same way down to a fixed depth (a class that contains itself stops
// there), and the first extension `acceptExtension` allows. Texts are the field's name with
// the variant's number, numbers grow with the variant, so each variant has encodings of its
// own that differ in every field while its size stays close.
class FullSample {
 public:
  using ExtensionFilter = std::function<bool(const google::protobuf::FieldDescriptor*)>;

  FullSample(int variant, ExtensionFilter acceptExtension)
      : variant_(variant), acceptExtension_(std::move(acceptExtension)) {}

  void fill(google::protobuf::Message& message, int depth = 0) const;

 private:
  void fillField(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                 int depth) const;

  int variant_;
  ExtensionFilter acceptExtension_;
};
