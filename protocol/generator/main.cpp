// protoc-gen-ov: turns one schema folder into message classes on the ovpb runtime.
#include <google/protobuf/compiler/plugin.h>

#include "protocol/generator/RootGenerator.h"

int main(int argc, char* argv[]) {
  ovgen::RootGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
