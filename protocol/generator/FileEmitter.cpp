#include "protocol/generator/FileEmitter.h"

#include <memory>

#include <google/protobuf/io/zero_copy_stream.h>

#include "protocol/generator/Names.h"
#include "protocol/generator/ov_options.pb.h"

namespace ovgen {

namespace {

void collect(const pb::Descriptor* message, std::vector<const pb::Descriptor*>& messages,
             std::vector<const pb::EnumDescriptor*>& enums) {
  messages.push_back(message);
  for (int i = 0; i < message->enum_type_count(); ++i) enums.push_back(message->enum_type(i));
  for (int i = 0; i < message->nested_type_count(); ++i) {
    collect(message->nested_type(i), messages, enums);
  }
}

// Schema files whose classes a generated header needs: our own roots, not the option files.
bool isGeneratedDependency(const pb::FileDescriptor* file) {
  return !file->name().starts_with("google/") && !file->name().starts_with("generator/");
}

}  // namespace

std::unique_ptr<FileEmitter> FileEmitter::create(const pb::FileDescriptor* file,
                                                 std::string* error) {
  if (file->syntax() != pb::FileDescriptor::SYNTAX_PROTO2) {
    *error = file->name() + ": only proto2 schema files are supported";
    return nullptr;
  }
  if (file->extension_count() > 0) {
    *error = file->name() + ": declare extensions inside the scope of their payload message";
    return nullptr;
  }
  std::unique_ptr<FileEmitter> emitter(new FileEmitter(file));
  std::vector<const pb::EnumDescriptor*> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) {
    collect(file->message_type(i), emitter->messages_, enums);
  }
  for (const auto* enumType : enums) emitter->enums_.emplace_back(enumType);
  MessageEmitter::FileRules rules;
  rules.absentListEqualsEmpty = file->options().GetExtension(ovgen::absent_list_equals_empty);
  rules.builderSpentAfterBuild = file->options().GetExtension(ovgen::builder_spent_after_build);
  for (const auto* message : emitter->messages_) {
    auto messageEmitter = MessageEmitter::create(message, rules, error);
    if (!messageEmitter) return nullptr;
    emitter->messageEmitters_.push_back(std::move(messageEmitter));
  }
  return emitter;
}

bool FileEmitter::generate(pb::compiler::GeneratorContext* context, std::string*) const {
  {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(headerPath(file_)));
    Printer printer(out.get(), '$');
    emitHeader(printer);
  }
  std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(sourcePath(file_)));
  Printer printer(out.get(), '$');
  emitSource(printer);
  return true;
}

void FileEmitter::emitHeader(Printer& p) const {
  p.Print(R"(// Generated from $file$ by the message generator. Do not edit.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/runtime/CodedInputStream.h"
#include "protocol/runtime/ExtendableMessage.h"
#include "protocol/runtime/MessageReader.h"
#include "protocol/runtime/SpareBytes.h"
)",
          "file", file_->name());
  for (int i = 0; i < file_->dependency_count(); ++i) {
    if (isGeneratedDependency(file_->dependency(i))) {
      p.Print("#include \"$header$\"\n", "header", headerPath(file_->dependency(i)));
    }
  }
  p.Print("\n");
  for (const auto& emitter : messageEmitters_) emitter->forwardDeclare(p);
  if (!enums_.empty()) p.Print("\n");
  for (const auto& emitter : enums_) emitter.declare(p);
  for (const auto& emitter : messageEmitters_) emitter->declare(p);
  for (const auto& emitter : messageEmitters_) emitter->defineInline(p);
}

void FileEmitter::emitSource(Printer& p) const {
  p.Print(R"(// Generated from $file$ by the message generator. Do not edit.
#include "$header$"

#include <stdexcept>

#include "protocol/runtime/CodedOutputStream.h"
#include "protocol/runtime/Printing.h"
#include "protocol/runtime/ProtocolBufferException.h"
)",
          "file", file_->name(), "header", headerPath(file_));
  for (const auto& emitter : messageEmitters_) emitter->define(p);
}

}  // namespace ovgen
