#include "protocol/runtime/ExtendableMessage.h"

#include "protocol/runtime/CodedInputStream.h"
#include "protocol/runtime/CodedOutputStream.h"
#include "protocol/runtime/ProtocolBufferException.h"

namespace ovpb {

namespace {
const std::vector<std::shared_ptr<const Message>>& noValues() {
  static const std::vector<std::shared_ptr<const Message>> empty;
  return empty;
}
}  // namespace

void ExtendableMessage::verifyExtensionContainingType(const ExtensionDescriptor& extension) const {
  if (&extension.extendedClass() != &messageClass()) {
    throw ProtocolBufferException::illegalArgument(reasons::kExtensionForAnotherType);
  }
}

bool ExtendableMessage::hasExtension(const ExtensionDescriptor& extension) const {
  verifyExtensionContainingType(extension);
  return extensions_.contains(extension.fieldNumber());
}

std::shared_ptr<const Message> ExtendableMessage::getExtensionValue(
    const ExtensionDescriptor& extension) const {
  verifyExtensionContainingType(extension);
  auto it = extensions_.find(extension.fieldNumber());
  if (it == extensions_.end() || it->second.values.empty()) return extension.defaultValue();
  return it->second.values.front();
}

const std::vector<std::shared_ptr<const Message>>& ExtendableMessage::getExtensionValues(
    const ExtensionDescriptor& extension) const {
  verifyExtensionContainingType(extension);
  auto it = extensions_.find(extension.fieldNumber());
  return it == extensions_.end() ? noValues() : it->second.values;
}

bool ExtendableMessage::heldExtensionsAreInitialized() const {
  for (const auto& [number, held] : extensions_) {
    for (const auto& value : held.values) {
      if (!value->isInitialized()) return false;
    }
  }
  return true;
}

size_t ExtendableMessage::heldExtensionsSerializedSize() const {
  size_t size = 0;
  for (const auto& [number, held] : extensions_) {
    for (const auto& value : held.values) {
      size += wire::tagSize(number) + wire::lengthDelimitedSize(value->serializedSize());
    }
  }
  return size;
}

void ExtendableMessage::writeHeldExtensions(CodedOutputStream& output, int32_t from,
                                            int32_t to) const {
  for (auto it = extensions_.lower_bound(from); it != extensions_.end() && it->first < to; ++it) {
    for (const auto& value : it->second.values) output.writeMessage(it->first, *value);
  }
}

void ExtendableMessage::writeExtensionDescription(std::string& out, int32_t from, int32_t to,
                                                  const std::string& indent, bool redact) const {
  for (auto it = extensions_.lower_bound(from); it != extensions_.end() && it->first < to; ++it) {
    for (const auto& value : it->second.values) value->writeDescription(out, indent, redact);
  }
}

bool ExtendableMessage::extensionsAreEqual(const ExtendableMessage& other, int32_t from,
                                           int32_t to) const {
  auto mine = extensions_.lower_bound(from);
  auto theirs = other.extensions_.lower_bound(from);
  for (;;) {
    const bool mineDone = mine == extensions_.end() || mine->first >= to;
    const bool theirsDone = theirs == other.extensions_.end() || theirs->first >= to;
    if (mineDone || theirsDone) return mineDone && theirsDone;
    if (mine->first != theirs->first) return false;
    const auto& a = mine->second.values;
    const auto& b = theirs->second.values;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!a[i]->isEqual(*b[i])) return false;
    }
    ++mine;
    ++theirs;
  }
}

uint64_t ExtendableMessage::hashExtensions(int32_t from, int32_t to) const {
  uint64_t h = 0;
  for (auto it = extensions_.lower_bound(from); it != extensions_.end() && it->first < to; ++it) {
    for (const auto& value : it->second.values) h = h * 31 + value->hash();
  }
  return h;
}

bool ExtendableBuilder::parseUnknownField(CodedInputStream& input,
                                          UnknownFieldSet_Builder& unknownFields,
                                          const ExtensionRegistry& registry, uint32_t tag) {
  const int32_t number = wire::tagFieldNumber(tag);
  const ExtensionDescriptor* extension = registry.find(messageClass(), number);
  if (extension == nullptr ||
      wire::tagWireType(tag) != static_cast<uint32_t>(extension->wireType())) {
    return unknownFields.mergeFieldFrom(tag, input);
  }
  std::shared_ptr<const Message> value = extension->readPayload(input, registry);
  if (extension->isRepeated()) {
    addExtensionValue(*extension, std::move(value));
  } else {
    setExtensionValue(*extension, std::move(value));
  }
  return true;
}

void ExtendableBuilder::verifyPayload(const ExtensionDescriptor& extension,
                                      const Message* value) const {
  extendableResult().verifyExtensionContainingType(extension);
  if (value == nullptr || &value->messageClass() != extension.messageClass()) {
    throw ProtocolBufferException::illegalArgument("Extension value of the wrong class");
  }
}

void ExtendableBuilder::setExtensionValue(const ExtensionDescriptor& extension,
                                          std::shared_ptr<const Message> value) {
  verifyPayload(extension, value.get());
  if (extension.isRepeated()) {
    throw ProtocolBufferException::illegalArgument(reasons::kRepeatedExtensionAsSingular);
  }
  ExtensionValue& held = mutableExtendableResult().extensions_[extension.fieldNumber()];
  held.descriptor = &extension;
  held.values.assign(1, std::move(value));
}

void ExtendableBuilder::addExtensionValue(const ExtensionDescriptor& extension,
                                          std::shared_ptr<const Message> value) {
  verifyPayload(extension, value.get());
  if (!extension.isRepeated()) {
    throw ProtocolBufferException::illegalArgument("Trying to add a value to a singular extension");
  }
  ExtensionValue& held = mutableExtendableResult().extensions_[extension.fieldNumber()];
  held.descriptor = &extension;
  held.values.push_back(std::move(value));
}

void ExtendableBuilder::clearExtensionValue(const ExtensionDescriptor& extension) {
  extendableResult().verifyExtensionContainingType(extension);
  mutableExtendableResult().extensions_.erase(extension.fieldNumber());
}

void ExtendableBuilder::mergeExtensionFields(const ExtendableMessage& other) {
  if (&other.messageClass() != &messageClass()) {
    throw ProtocolBufferException::illegalArgument("Cannot merge extensions from another type");
  }
  auto& mine = mutableExtendableResult().extensions_;
  for (const auto& [number, theirs] : other.extensions_) {
    ExtensionValue& held = mine[number];
    held.descriptor = theirs.descriptor;
    if (theirs.descriptor != nullptr && theirs.descriptor->isRepeated()) {
      held.values.insert(held.values.end(), theirs.values.begin(), theirs.values.end());
    } else {
      held.values = theirs.values;
    }
  }
}

}  // namespace ovpb
