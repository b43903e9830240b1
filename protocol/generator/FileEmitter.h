#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

#include "protocol/generator/EnumCheckEmitter.h"
#include "protocol/generator/MessageEmitter.h"

namespace ovgen {

namespace pb = google::protobuf;

// Emits the header and source of one schema file: its enum checks and message classes.
class FileEmitter {
 public:
  static std::unique_ptr<FileEmitter> create(const pb::FileDescriptor* file, std::string* error);

  bool generate(pb::compiler::GeneratorContext* context, std::string* error) const;

  const pb::FileDescriptor* file() const { return file_; }
  // Every message of the file, outer messages before the messages nested in them.
  const std::vector<const pb::Descriptor*>& messages() const { return messages_; }

 private:
  explicit FileEmitter(const pb::FileDescriptor* file) : file_(file) {}

  void emitHeader(Printer& p) const;
  void emitSource(Printer& p) const;

  const pb::FileDescriptor* file_;
  std::vector<const pb::Descriptor*> messages_;
  std::vector<EnumCheckEmitter> enums_;
  std::vector<std::unique_ptr<MessageEmitter>> messageEmitters_;
};

}  // namespace ovgen
