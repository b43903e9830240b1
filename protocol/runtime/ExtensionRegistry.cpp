#include "protocol/runtime/ExtensionRegistry.h"

#include <algorithm>

#include "protocol/runtime/CodedInputStream.h"

namespace ovpb {

ExtensionDescriptor::ExtensionDescriptor(int type, const MessageClass& extendedClass,
                                         int32_t fieldNumber,
                                         std::shared_ptr<const Message> defaultValue,
                                         const MessageClass* messageClass, bool isRepeated,
                                         bool isPacked, bool isMessageSetWireFormat)
    : type_(type),
      extendedClass_(&extendedClass),
      fieldNumber_(fieldNumber),
      defaultValue_(std::move(defaultValue)),
      messageClass_(messageClass),
      isRepeated_(isRepeated),
      isPacked_(isPacked),
      isMessageSetWireFormat_(isMessageSetWireFormat) {}

std::shared_ptr<const Message> ExtensionDescriptor::readPayload(
    CodedInputStream& input, const ExtensionRegistry& registry) const {
  if (messageClass_->readBuilt != nullptr) return messageClass_->readBuilt(input, registry);
  std::unique_ptr<Builder> builder = messageClass_->newBuilder();
  input.readMessage(*builder, registry);
  return builder->buildMessage();
}

const ExtensionRegistry& ExtensionRegistry::empty() {
  static const ExtensionRegistry instance;
  return instance;
}

const ExtensionDescriptor* ExtensionRegistry::find(const MessageClass& extendedClass,
                                                   int32_t fieldNumber) const {
  auto it = byKey_.find({&extendedClass, fieldNumber});
  return it == byKey_.end() ? nullptr : it->second;
}

void MutableExtensionRegistry::addExtension(const ExtensionDescriptor* descriptor) {
  if (descriptor == nullptr) return;
  auto [it, inserted] =
      byKey_.try_emplace({&descriptor->extendedClass(), descriptor->fieldNumber()}, descriptor);
  if (inserted) {
    inOrder_.push_back(descriptor);
    return;
  }
  std::replace(inOrder_.begin(), inOrder_.end(), it->second, descriptor);
  it->second = descriptor;
}

}  // namespace ovpb
