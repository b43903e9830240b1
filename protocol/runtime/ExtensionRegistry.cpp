#include "protocol/runtime/ExtensionRegistry.h"

#include <algorithm>
#include <functional>
#include <utility>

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

std::vector<ExtensionRegistry::Entry>::const_iterator ExtensionRegistry::lowerBound(
    const MessageClass* extendedClass, int32_t fieldNumber) const {
  return std::lower_bound(
      byKey_.begin(), byKey_.end(), std::pair(extendedClass, fieldNumber),
      [](const Entry& entry, const std::pair<const MessageClass*, int32_t>& key) {
        return std::less<>()(entry.extendedClass, key.first) ||
               (entry.extendedClass == key.first && entry.fieldNumber < key.second);
      });
}

const ExtensionDescriptor* ExtensionRegistry::find(const MessageClass& extendedClass,
                                                   int32_t fieldNumber) const {
  auto it = lowerBound(&extendedClass, fieldNumber);
  if (it == byKey_.end() || it->extendedClass != &extendedClass || it->fieldNumber != fieldNumber) {
    return nullptr;
  }
  return it->descriptor;
}

void MutableExtensionRegistry::addExtension(const ExtensionDescriptor* descriptor) {
  if (descriptor == nullptr) return;
  const MessageClass* extendedClass = &descriptor->extendedClass();
  const int32_t fieldNumber = descriptor->fieldNumber();
  auto it = byKey_.begin() + (lowerBound(extendedClass, fieldNumber) - byKey_.cbegin());
  if (it == byKey_.end() || it->extendedClass != extendedClass || it->fieldNumber != fieldNumber) {
    byKey_.insert(it, {extendedClass, fieldNumber, descriptor});
    inOrder_.push_back(descriptor);
    return;
  }
  std::replace(inOrder_.begin(), inOrder_.end(), it->descriptor, descriptor);
  it->descriptor = descriptor;
}

}  // namespace ovpb
