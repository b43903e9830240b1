/*
 * Describes extensions and finds them by extended class and field number. addExtension fills an
 * open-addressed table and a list in insertion order; find probes the table through slotOf, which
 * both share. The list is also the source from which the table is rebuilt when it grows. Nothing
 * here locks, so adding must not overlap with lookups on other threads.
 */
#include "protocol/runtime/ExtensionRegistry.h"

#include <algorithm>
#include <bit>
#include <cstdint>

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

// Prefers the class's own one-step reader and otherwise goes through a builder. Either way the
// result is a built message, not a partial one.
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

// Linear probing from the hashed index. The loop ends only at a match or an empty slot, so it
// depends on the table never being full.
size_t ExtensionRegistry::slotOf(const MessageClass* extendedClass, int32_t fieldNumber) const {
  // Fibonacci hashing: the top bits of the product mix the class's address and the number.
  const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(extendedClass)) ^
                       (static_cast<uint64_t>(static_cast<uint32_t>(fieldNumber)) << 40);
  const size_t mask = slots_.size() - 1;
  // The shift keeps just the index bits: with 16 slots it is 60, leaving the top four bits, 0 to
  // 15.
  size_t index = static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> slotShift_);
  for (;;) {
    const Slot& slot = slots_[index];
    if (slot.descriptor == nullptr ||
        (slot.extendedClass == extendedClass && slot.fieldNumber == fieldNumber)) {
      return index;
    }
    // The mask wraps the probe from the last slot to the first, which needs a power-of-two size.
    index = (index + 1) & mask;
  }
}

const ExtensionDescriptor* ExtensionRegistry::find(const MessageClass& extendedClass,
                                                   int32_t fieldNumber) const {
  // An empty table has no slot to probe, and its shift of 64 would be undefined on a 64-bit value.
  if (slots_.empty()) return nullptr;
  // A miss ends at an empty slot, whose descriptor is null, so no separate test is needed.
  return slots_[slotOf(&extendedClass, fieldNumber)].descriptor;
}

void MutableExtensionRegistry::addExtension(const ExtensionDescriptor* descriptor) {
  if (descriptor == nullptr) return;
  const MessageClass* extendedClass = &descriptor->extendedClass();
  const int32_t fieldNumber = descriptor->fieldNumber();
  if (!slots_.empty()) {
    Slot& slot = slots_[slotOf(extendedClass, fieldNumber)];
    if (slot.descriptor != nullptr) {
      // The replacement takes over the old descriptor's place in the list, so the order and the
      // count stay unchanged.
      std::replace(inOrder_.begin(), inOrder_.end(), slot.descriptor, descriptor);
      slot.descriptor = descriptor;
      return;
    }
  }
  // Added before the size test, so the new entry is counted and a rebuild picks it up. With 16
  // slots the eighth entry still fits (16 <= 16); the ninth (18 > 16) doubles the table to 32.
  inOrder_.push_back(descriptor);
  // Kept at most half full, so a search ends at an empty slot within a few steps.
  if (inOrder_.size() * 2 <= slots_.size()) {
    slots_[slotOf(extendedClass, fieldNumber)] = {extendedClass, fieldNumber, descriptor};
    return;
  }
  const size_t size = std::max<size_t>(16, slots_.size() * 2);
  slots_.assign(size, Slot{});
  // Must be set before the loop below, since slotOf uses it to place every entry again; 16 slots
  // give 64 - 4 = 60.
  slotShift_ = 64 - std::countr_zero(size);
  for (const ExtensionDescriptor* held : inOrder_) {
    slots_[slotOf(&held->extendedClass(), held->fieldNumber())] = {&held->extendedClass(),
                                                                   held->fieldNumber(), held};
  }
}

}  // namespace ovpb
