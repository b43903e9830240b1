#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/runtime/Message.h"

namespace ovpb {

// Describes one extension: which class it extends, under which field number, and its payload.
// Every extension of this schema carries a message payload (type code 15), so that is the one
// kind the runtime reads and writes.
class ExtensionDescriptor {
 public:
  static constexpr int kTypeMessage = 15;

  ExtensionDescriptor(int type, const MessageClass& extendedClass, int32_t fieldNumber,
                      std::shared_ptr<const Message> defaultValue, const MessageClass* messageClass,
                      bool isRepeated, bool isPacked, bool isMessageSetWireFormat);
  virtual ~ExtensionDescriptor() = default;

  int type() const { return type_; }
  const MessageClass& extendedClass() const { return *extendedClass_; }
  int32_t fieldNumber() const { return fieldNumber_; }
  const std::shared_ptr<const Message>& defaultValue() const { return defaultValue_; }
  const MessageClass* messageClass() const { return messageClass_; }
  bool isRepeated() const { return isRepeated_; }
  bool isPacked() const { return isPacked_; }
  bool isMessageSetWireFormat() const { return isMessageSetWireFormat_; }
  WireType wireType() const { return WireType::LengthDelimited; }

  // Reads one payload with `registry` and builds it: a payload missing a required field
  // fails the whole parse.
  std::shared_ptr<const Message> readPayload(CodedInputStream& input,
                                             const ExtensionRegistry& registry) const;

 private:
  int type_;
  const MessageClass* extendedClass_;
  int32_t fieldNumber_;
  std::shared_ptr<const Message> defaultValue_;
  const MessageClass* messageClass_;
  bool isRepeated_;
  bool isPacked_;
  bool isMessageSetWireFormat_;
};

// A descriptor that knows its payload's C++ type, so reads come back typed.
template <class Payload>
class Extension : public ExtensionDescriptor {
 public:
  Extension(const MessageClass& extendedClass, int32_t fieldNumber)
      : ExtensionDescriptor(kTypeMessage, extendedClass, fieldNumber, Payload::defaultInstance(),
                            &Payload::messageClassInfo(), false, false, false) {}
};

// Extensions by (extended class, field number). The shared empty registry knows none. A
// registry is filled once and then looked up on every extension a parse meets, so the keys are
// kept in an open-addressed table at most half full: a tree cost a chain of dependent node loads
// and three-way compares per lookup.
class ExtensionRegistry {
 public:
  static const ExtensionRegistry& empty();

  virtual ~ExtensionRegistry() = default;

  const ExtensionDescriptor* find(const MessageClass& extendedClass, int32_t fieldNumber) const;
  size_t size() const { return inOrder_.size(); }
  // In the order they were first added.
  const std::vector<const ExtensionDescriptor*>& descriptors() const { return inOrder_; }

 protected:
  struct Slot {
    const MessageClass* extendedClass = nullptr;
    int32_t fieldNumber = 0;
    const ExtensionDescriptor* descriptor = nullptr;  // null for an empty slot
  };
  // The index of the slot holding the key, or of the empty slot where it belongs; `slots_` must
  // not be empty.
  size_t slotOf(const MessageClass* extendedClass, int32_t fieldNumber) const;

  std::vector<Slot> slots_;  // a power of two in size; empty while the registry holds none
  int slotShift_ = 64;       // 64 less the bits of a slot's index
  std::vector<const ExtensionDescriptor*> inOrder_;
};

class MutableExtensionRegistry : public ExtensionRegistry {
 public:
  // A later descriptor with the same key replaces the earlier one; null adds nothing. The
  // descriptor must outlive the registry (roots keep theirs for the life of the process).
  void addExtension(const ExtensionDescriptor* descriptor);
};

}  // namespace ovpb
