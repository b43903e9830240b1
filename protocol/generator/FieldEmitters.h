#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

#include "protocol/generator/FieldKind.h"

namespace ovgen {

namespace pb = google::protobuf;
using Printer = pb::io::Printer;
using Vars = std::map<std::string, std::string>;

// Emits everything one field contributes to its message class and builder. There is one
// emitter per kind of field: singular values, singular messages, lists of values, lists of
// messages and packed lists.
class FieldEmitter {
 public:
  FieldEmitter(const pb::FieldDescriptor* field, const FieldKind& kind, bool absentListEqualsEmpty);
  virtual ~FieldEmitter() = default;

  const pb::FieldDescriptor* field() const { return field_; }

  // Members the field adds, for the generator's collision check.
  virtual std::vector<std::string> messageMemberNames() const = 0;
  virtual std::vector<std::string> builderMemberNames() const = 0;

  // Header: getters of the message, its storage, the builder's operations.
  virtual void declareAccessors(Printer& p) const = 0;
  virtual void declareStorage(Printer& p) const = 0;
  // A single field's flag, declared after every field's storage: the flags side by side are
  // cleared by one or two stores when a message is made.
  virtual void declarePresence(Printer&) const {}
  virtual void declareBuilderOperations(Printer& p) const = 0;
  // Source: out-of-line getters and builder operations.
  virtual void defineAccessors(Printer&) const {}
  virtual void defineBuilderOperations(Printer& p) const = 0;

  // Statements inside the message's operations.
  void emitRequiredCheck(Printer& p) const;
  virtual void emitInitializedCheck(Printer&) const {}
  virtual void emitSize(Printer& p) const = 0;
  virtual void emitWrite(Printer& p) const = 0;
  // The most bytes the field's write can take, for a field whose values are bounded (numbers and
  // flags); 0 for the others. Such fields also have a write that leaves the check of the room to
  // the caller, who checks once for a run of them.
  virtual size_t longestWrite() const { return 0; }
  virtual void emitWriteInRoom(Printer&) const {}
  // Adds to `bound` the most bytes the field's write takes, from lengths and counts only (no
  // size pass); nothing for a field whose longestWrite() the class adds as a constant. A loop over
  // a list answers `bound` once it passes the longest encoding written with no size computed.
  virtual void emitBound(Printer&) const {}
  // For a class with a longest encoding: whether this field keeps the message within it.
  virtual void emitFitsLongestCheck(Printer&) const {}
  // The field's case of the parse switch. `flow` gives `label`, the label that starts the case
  // (or nothing), and `next`, what follows the stored value.
  virtual void emitParseCases(Printer& p, const Vars& flow) const = 0;
  // The tag the field's case reads, and whether a list's next element most often follows it.
  virtual uint32_t parseTag() const;
  virtual bool repeatsItsTag() const { return false; }
  virtual void emitEquality(Printer& p) const = 0;
  virtual void emitHash(Printer& p) const = 0;
  virtual void emitDescription(Printer& p) const = 0;
  virtual void emitMerge(Printer& p) const = 0;

 protected:
  void emitEnumCheckedStore(Printer& p, const std::string& store) const;
  void emitListEquality(Printer& p) const;
  // One case of the parse switch: read a value and store it in the field, or append it to the
  // list with `append`, through the enum check for enums.
  void emitValueCase(Printer& p, bool append, const Vars& flow) const;
  Vars withFlow(const Vars& flow) const;

  const pb::FieldDescriptor* field_;
  FieldKind kind_;
  bool absentListEqualsEmpty_;
  Vars vars_;
};

// The longest encoding of a message of `type` with no unknown fields nor extensions, when its
// fields are numbers, flags and singular messages of such types and the total is at most
// `limit`; nothing otherwise.
std::optional<size_t> longestEncodingOf(const pb::Descriptor* type, size_t limit);

// Makes the emitter for `field`, or fills `error` for a field the runtime cannot carry.
std::unique_ptr<FieldEmitter> makeFieldEmitter(const pb::FieldDescriptor* field,
                                               bool absentListEqualsEmpty, std::string* error);

}  // namespace ovgen
