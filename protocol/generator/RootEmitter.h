#pragma once

#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/descriptor.h>

#include "protocol/generator/FileEmitter.h"

namespace ovgen {

namespace pb = google::protobuf;

// Emits the root class of one schema folder: its extension descriptors, the extension
// accessors, its registry (its own extensions, then those of the roots it imports directly,
// in the given order) and the list of its message classes.
class RootEmitter {
 public:
  // With `registerByNumber` the root's own extensions join its registry by ascending field
  // number; otherwise in declaration order.
  RootEmitter(std::string folder, std::vector<std::string> imports, bool registerByNumber,
              const std::vector<std::unique_ptr<FileEmitter>>& files);

  bool generate(pb::compiler::GeneratorContext* context, std::string* error) const;

 private:
  void emitHeader(Printer& p) const;
  void emitSource(Printer& p) const;
  void emitDescriptors(Printer& p) const;

  std::string folder_;
  std::string rootClass_;
  std::vector<std::string> imports_;
  const std::vector<std::unique_ptr<FileEmitter>>& files_;
  std::vector<const pb::FieldDescriptor*> extensions_;  // in registration order
};

}  // namespace ovgen
