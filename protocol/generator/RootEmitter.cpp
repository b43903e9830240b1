#include "protocol/generator/RootEmitter.h"

#include <algorithm>
#include <memory>

#include <google/protobuf/io/zero_copy_stream.h>

#include "protocol/generator/Names.h"

namespace ovgen {

namespace {
std::string descriptorMember(const pb::FieldDescriptor* extension) {
  return className(extension->extension_scope()) + "_" + extension->name();
}
}  // namespace

RootEmitter::RootEmitter(std::string folder, std::vector<std::string> imports,
                         bool registerByNumber,
                         const std::vector<std::unique_ptr<FileEmitter>>& files)
    : folder_(std::move(folder)),
      rootClass_(rootClassName(folder_)),
      imports_(std::move(imports)),
      files_(files) {
  for (const auto& file : files_) {
    for (const auto* message : file->messages()) {
      for (int i = 0; i < message->extension_count(); ++i) {
        extensions_.push_back(message->extension(i));
      }
    }
  }
  if (registerByNumber) {
    std::stable_sort(extensions_.begin(), extensions_.end(),
                     [](auto* a, auto* b) { return a->number() < b->number(); });
  }
}

bool RootEmitter::generate(pb::compiler::GeneratorContext* context, std::string*) const {
  const std::string base = "protocol/" + folder_ + "/" + rootClass_;
  {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".h"));
    Printer printer(out.get(), '$');
    emitHeader(printer);
  }
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".cpp"));
  Printer printer(out.get(), '$');
  emitSource(printer);
  return true;
}

void RootEmitter::emitHeader(Printer& p) const {
  p.Print(R"(// Generated for the schema folder $folder$ by the message generator. Do not edit.
#pragma once

#include <vector>

#include "protocol/runtime/ExtensionRegistry.h"
)",
          "folder", folder_);
  for (const auto& file : files_) {
    p.Print("#include \"$header$\"\n", "header", headerPath(file->file()));
  }
  p.Print(R"(
class $root$ {
 public:
  // Built once: this root's extensions, then those of the roots it imports directly.
  static const ovpb::ExtensionRegistry& extensionRegistry();
  // Adds this root's own extensions, in declaration order.
  static void registerAllExtensions(ovpb::MutableExtensionRegistry& registry);
  // Every message class of the root.
  static const std::vector<const ovpb::MessageClass*>& messageClasses();
};
)",
          "root", rootClass_);
}

void RootEmitter::emitDescriptors(Printer& p) const {
  p.Print(R"(
namespace {

// The root's extension descriptors, created once, on first use.
struct Descriptors {
)");
  for (const auto* extension : extensions_) {
    p.Print("  ovpb::Extension<$payload$> $member${$extended$::messageClassInfo(), $number$};\n",
            "payload", className(extension->message_type()), "member", descriptorMember(extension),
            "extended", className(extension->containing_type()), "number",
            std::to_string(extension->number()));
  }
  p.Print(R"(};

const Descriptors& descriptors() {
  static const Descriptors instance;
  return instance;
}

}  // namespace
)");
}

void RootEmitter::emitSource(Printer& p) const {
  p.Print(R"(// Generated for the schema folder $folder$ by the message generator. Do not edit.
#include "protocol/$folder$/$root$.h"

)",
          "folder", folder_, "root", rootClass_);
  for (const auto& imported : imports_) {
    p.Print("#include \"protocol/$folder$/$root$.h\"\n", "folder", imported, "root",
            rootClassName(imported));
  }
  if (!extensions_.empty()) emitDescriptors(p);
  for (const auto* extension : extensions_) {
    p.Print(R"(
const ovpb::Extension<$payload$>& $scope$::$name$() { return descriptors().$member$; }
)",
            "payload", className(extension->message_type()), "scope",
            className(extension->extension_scope()), "name", extension->name(), "member",
            descriptorMember(extension));
  }
  p.Print(R"(
void $root$::registerAllExtensions([[maybe_unused]] ovpb::MutableExtensionRegistry& registry) {
)",
          "root", rootClass_);
  if (!extensions_.empty()) p.Print("  const Descriptors& all = descriptors();\n");
  for (const auto* extension : extensions_) {
    p.Print("  registry.addExtension(&all.$member$);\n", "member", descriptorMember(extension));
  }
  p.Print(R"(}

const ovpb::ExtensionRegistry& $root$::extensionRegistry() {
  static const ovpb::MutableExtensionRegistry registry = [] {
    ovpb::MutableExtensionRegistry built;
    registerAllExtensions(built);
)",
          "root", rootClass_);
  for (const auto& imported : imports_) {
    p.Print("    $root$::registerAllExtensions(built);\n", "root", rootClassName(imported));
  }
  p.Print(R"(    return built;
  }();
  return registry;
}

const std::vector<const ovpb::MessageClass*>& $root$::messageClasses() {
  static const std::vector<const ovpb::MessageClass*> classes = {
)",
          "root", rootClass_);
  for (const auto& file : files_) {
    for (const auto* message : file->messages()) {
      p.Print("      &$class$::messageClassInfo(),\n", "class", className(message));
    }
  }
  p.Print(R"(  };
  return classes;
}
)");
}

}  // namespace ovgen
