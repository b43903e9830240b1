#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

namespace ovgen {

namespace pb = google::protobuf;

// The check of one enum, defined where it is declared: a range test when its values are
// consecutive, a table otherwise.
class EnumCheckEmitter {
 public:
  explicit EnumCheckEmitter(const pb::EnumDescriptor* enumType) : enum_(enumType) {}

  void declare(pb::io::Printer& p) const;

 private:
  const pb::EnumDescriptor* enum_;
};

}  // namespace ovgen
