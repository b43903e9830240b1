#pragma once

#include <string>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>

namespace ovgen {

namespace pb = google::protobuf;

// The protoc plugin: all schema files of one folder, given together, form one root.
// Parameter: "imports=<folder>,<folder>..." lists the roots the folder imports, in order;
// "+order=number" registers the root's extensions by field number instead of in declaration
// order.
class RootGenerator : public pb::compiler::CodeGenerator {
 public:
  bool Generate(const pb::FileDescriptor* file, const std::string& parameter,
                pb::compiler::GeneratorContext* context, std::string* error) const override;
  bool GenerateAll(const std::vector<const pb::FileDescriptor*>& files,
                   const std::string& parameter, pb::compiler::GeneratorContext* context,
                   std::string* error) const override;
};

}  // namespace ovgen
