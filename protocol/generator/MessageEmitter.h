#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

#include "protocol/generator/FieldEmitters.h"

namespace ovgen {

namespace pb = google::protobuf;

// Emits one message class and its builder.
class MessageEmitter {
 public:
  // Fills `error` when a field cannot be carried or a generated name collides.
  struct FileRules {
    bool absentListEqualsEmpty = false;
    bool builderSpentAfterBuild = false;
  };

  static std::unique_ptr<MessageEmitter> create(const pb::Descriptor* message,
                                                const FileRules& rules, std::string* error);

  void forwardDeclare(Printer& p) const;
  void declare(Printer& p) const;
  void define(Printer& p) const;
  // What the header defines after every class of its file.
  void defineInline(Printer& p) const;

 private:
  MessageEmitter(const pb::Descriptor* message, std::vector<std::unique_ptr<FieldEmitter>> fields,
                 bool builderSpentAfterBuild);
  bool checkNames(std::string* error) const;

  void declareMessage(Printer& p) const;
  // A destructor that gives each singular bytes field's block to the thread's spare blocks.
  void declareDestructor(Printer& p) const;
  void declareBuilder(Printer& p) const;
  void defineClassOperations(Printer& p) const;
  void defineIsInitialized(Printer& p, const char* prefix) const;
  void defineInitializationAndSize(Printer& p) const;
  void defineWriteEqualityHashAndDescription(Printer& p) const;
  // The fields' writes; a run of bounded fields checks its room once.
  void emitFieldWrites(Printer& p) const;
  // The bytes the class's number and flag fields take at their longest, present or not.
  size_t constantBound() const;
  void defineEncodingBound(Printer& p) const;
  // Whether the class takes no extensions and has no message fields.
  bool holdsOnlyValues() const;
  void defineBuilder(Printer& p) const;
  void defineParse(Printer& p) const;
  // The loop reading fields, through a LocalInput or, with `wholeInput`, a WholeInput.
  void emitFieldLoop(Printer& p, bool wholeInput) const;

  const pb::Descriptor* message_;
  std::vector<std::unique_ptr<FieldEmitter>> fields_;  // by ascending number
  bool extendable_;
  bool builderSpentAfterBuild_;
  // Whether a parse of a whole message reads its fields inline (readWholeFields).
  bool readsWholeInline_ = false;
  Vars vars_;
};

}  // namespace ovgen
