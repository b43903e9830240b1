#pragma once

#include <functional>
#include <random>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

// Fills a libprotobuf message with random values for every field kind: required fields always,
// others at random, valid enum values only, and only those extensions `acceptExtension`
// allows. Nesting stops at a fixed depth.
class RandomMessage {
 public:
  using ExtensionFilter = std::function<bool(const google::protobuf::FieldDescriptor*)>;

  RandomMessage(uint32_t seed, google::protobuf::DynamicMessageFactory& factory,
                ExtensionFilter acceptExtension)
      : random_(seed), factory_(factory), acceptExtension_(std::move(acceptExtension)) {}

  void fill(google::protobuf::Message& message, int depth = 0);

 private:
  void fillField(google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field,
                 int depth);
  bool chance(int percent) { return static_cast<int>(random_() % 100) < percent; }

  std::mt19937 random_;
  google::protobuf::DynamicMessageFactory& factory_;
  ExtensionFilter acceptExtension_;
};
