#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/runtime/CodedOutputStream.h"
#include "protocol/runtime/ExtensionRegistry.h"
#include "protocol/runtime/Message.h"

namespace ovpb {

// One extension held by a message. Every extension the schema declares is a singular message.
struct ExtensionField {
  int32_t number = 0;
  const ExtensionDescriptor* descriptor = nullptr;
  std::shared_ptr<const Message> value;
};

// The extensions a message holds, in ascending field number. A message holds none or one
// extension almost always, so one lives inside the message and only a second takes a heap
// block: a tree node for the one extension of a parsed payload cost as much as the rest of its
// parse.
class ExtensionFields {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t count(int32_t number) const { return find(number) != nullptr ? 1 : 0; }
  const ExtensionField* find(int32_t number) const;
  const ExtensionField* begin() const { return size_ < 2 ? &inline_ : spilled_.data(); }
  const ExtensionField* end() const { return begin() + size_; }
  // The first field numbered `from` or above.
  const ExtensionField* lowerBound(int32_t from) const;

  // Stores `value` under `number`, replacing what was held there.
  void set(int32_t number, const ExtensionDescriptor* descriptor,
           std::shared_ptr<const Message> value);
  void erase(int32_t number);

 private:
  ExtensionField inline_;                // the only field while size_ < 2
  std::vector<ExtensionField> spilled_;  // every field once size_ >= 2
  size_t size_ = 0;
};

// Base of messages that declare an extension range. Extensions are kept by field number and
// written, printed, compared and hashed in ascending number.
class ExtendableMessage : public Message {
 public:
  static constexpr int32_t kExtensionRangeStart = 100;
  static constexpr int32_t kExtensionRangeEnd = 536870912;  // exclusive

  bool hasExtension(const ExtensionDescriptor& extension) const;
  // The value held, else the descriptor's default (the payload's shared default instance).
  std::shared_ptr<const Message> getExtensionValue(const ExtensionDescriptor& extension) const;
  template <class Payload>
  std::shared_ptr<const Payload> getExtension(const Extension<Payload>& extension) const {
    return std::static_pointer_cast<const Payload>(getExtensionValue(extension));
  }
  const ExtensionFields& extensions() const { return extensions_; }

 protected:
  // Refuses a descriptor of another class with "IllegalArgument".
  void verifyExtensionContainingType(const ExtensionDescriptor& extension) const;
  // Most messages of an extendable class carry no extension, so the walks below answer that case
  // inline.
  bool extensionsAreInitialized() const {
    return extensions_.empty() || heldExtensionsAreInitialized();
  }
  size_t extensionsSerializedSize() const {
    return extensions_.empty() ? 0 : heldExtensionsSerializedSize();
  }
  OutputCursor writeExtensions(OutputCursor out, int32_t from, int32_t to) const {
    return extensions_.empty() ? out : writeHeldExtensions(out, from, to);
  }
  void writeExtensions(CodedOutputStream& output, int32_t from, int32_t to) const {
    if (!extensions_.empty()) output.continueFrom(writeHeldExtensions(output, from, to));
  }
  // A message payload prints its own fields at the caller's indent, without name or braces.
  void writeExtensionDescription(std::string& out, int32_t from, int32_t to,
                                 const std::string& indent, bool redact) const;
  bool extensionsAreEqual(const ExtendableMessage& other, int32_t from, int32_t to) const;
  uint64_t hashExtensions(int32_t from, int32_t to) const;

 private:
  bool heldExtensionsAreInitialized() const;
  size_t heldExtensionsSerializedSize() const;
  OutputCursor writeHeldExtensions(OutputCursor out, int32_t from, int32_t to) const;

  friend class ExtendableBuilder;
  ExtensionFields extensions_;
};

// Base of the builders of extendable messages: extension access on the message in progress
// and the parse of extensions through the registry.
class ExtendableBuilder : public Builder {
 public:
  bool hasExtension(const ExtensionDescriptor& extension) const {
    return extendableResult().hasExtension(extension);
  }
  template <class Payload>
  std::shared_ptr<const Payload> getExtension(const Extension<Payload>& extension) const {
    return extendableResult().getExtension(extension);
  }

  // Looks the tag up in the registry: a known extension arriving with its own wire type is
  // read into the message in progress, anything else goes to the unknown fields.
  bool parseUnknownField(CodedInputStream& input, UnknownFieldSet_Builder& unknownFields,
                         const ExtensionRegistry& registry, uint32_t tag) override;

 protected:
  // Reads the field into `message` when the registry knows it as an extension of the message's
  // class arriving with its own wire type; answers false, having read nothing, otherwise. The
  // generated parse asks this before it makes a builder of unknown fields, which a parsed
  // payload then never needs.
  static bool readExtension(ExtendableMessage& message, CodedInputStream& input,
                            const ExtensionRegistry& registry, uint32_t tag);

  virtual ExtendableMessage& mutableExtendableResult() = 0;
  const ExtendableMessage& extendableResult() const {
    return static_cast<const ExtendableMessage&>(internalGetResult());
  }

  void setExtensionValue(const ExtensionDescriptor& extension,
                         std::shared_ptr<const Message> value);
  void addExtensionValue(const ExtensionDescriptor& extension,
                         std::shared_ptr<const Message> value);
  void clearExtensionValue(const ExtensionDescriptor& extension);
  // Each of `other`'s extensions replaces the one held under its number.
  void mergeExtensionFields(const ExtendableMessage& other);

 private:
  void verifyPayload(const ExtensionDescriptor& extension, const Message* value) const;
};

}  // namespace ovpb
