/*
 * Keeps the extension payloads of a message sorted by field number, so that sizing, writing,
 * printing, comparing and hashing are single forward walks. ExtensionFields holds a lone field
 * inline and moves to a vector at the second; the ranged walks start at its lowerBound and stop
 * before `to`. During a parse the builder looks each tag up in the registry, has the descriptor
 * read the payload and stores it, and hands tags it cannot place to the unknown fields. Setters
 * called from code pass through verifyPayload first, a step the parse skips.
 */
#include "protocol/runtime/ExtendableMessage.h"

#include <algorithm>

#include "protocol/runtime/CodedInputStream.h"
#include "protocol/runtime/CodedOutputStream.h"
#include "protocol/runtime/MessageArena.h"
#include "protocol/runtime/ProtocolBufferException.h"

namespace ovpb {

// A linear scan is enough because the fields are ascending: it stops at the first number not below
// `from`. With no fields begin() equals end(), so the unused inline field is never examined.
const ExtensionField* ExtensionFields::lowerBound(int32_t from) const {
  const ExtensionField* field = begin();
  while (field != end() && field->number < from) ++field;
  return field;
}

const ExtensionField* ExtensionFields::find(int32_t number) const {
  const ExtensionField* field = lowerBound(number);
  // lowerBound may stop at a larger number, so the number is compared again: with 100 and 200
  // held, find(150) lands on 200 and answers null.
  return field != end() && field->number == number ? field : nullptr;
}

void ExtensionFields::set(int32_t number, const ExtensionDescriptor* descriptor,
                          std::shared_ptr<const Message> value) {
  if (size_ == 0) {
    inline_ = {number, descriptor, std::move(value)};
    size_ = 1;
    return;
  }
  if (size_ == 1) {
    if (inline_.number == number) {
      inline_.descriptor = descriptor;
      inline_.value = std::move(value);
      return;
    }
    // The second field moves both to the heap, in order.
    spilled_.reserve(2);
    ExtensionField added{number, descriptor, std::move(value)};
    // Swapping leaves the smaller number in inline_, which is pushed first. With 200 held and 150
    // added, inline_ becomes 150, `added` becomes 200, and the vector gets 150, 200.
    if (added.number < inline_.number) std::swap(added, inline_);
    spilled_.push_back(std::move(inline_));
    spilled_.push_back(std::move(added));
    // Once size_ is 2, begin() reads the vector, so the inline slot is reset and keeps no stale
    // number or descriptor.
    inline_ = {};
    size_ = 2;
    return;
  }
  auto at =
      std::lower_bound(spilled_.begin(), spilled_.end(), number,
                       [](const ExtensionField& field, int32_t n) { return field.number < n; });
  if (at != spilled_.end() && at->number == number) {
    at->descriptor = descriptor;
    at->value = std::move(value);
    return;
  }
  // `at` is the first larger number or the end, so inserting there keeps the ascending order the
  // walks rely on.
  spilled_.insert(at, {number, descriptor, std::move(value)});
  size_ = spilled_.size();
}

void ExtensionFields::erase(int32_t number) {
  // An absent number is a no-op, which also covers an empty set; from here on the field is known
  // to exist.
  if (find(number) == nullptr) return;
  if (size_ == 1) {
    inline_ = {};
    size_ = 0;
    return;
  }
  // With two or more fields, begin() is the vector's data, so the pointer difference is the index
  // of the field to remove.
  spilled_.erase(spilled_.begin() + (find(number) - begin()));
  size_ = spilled_.size();
  if (size_ == 1) {
    // Back at one field, begin() points to inline_ again, so the survivor must move there. The
    // vector must also end up empty, because set() pushes both fields onto it when a second one
    // arrives.
    inline_ = std::move(spilled_.front());
    spilled_.clear();
  }
}

void ExtendableMessage::verifyExtensionContainingType(const ExtensionDescriptor& extension) const {
  // Classes are compared by address, which works because each message class has exactly one
  // MessageClass record.
  if (&extension.extendedClass() != &messageClass()) {
    throw ProtocolBufferException::illegalArgument(reasons::kExtensionForAnotherType);
  }
}

bool ExtendableMessage::hasExtension(const ExtensionDescriptor& extension) const {
  verifyExtensionContainingType(extension);
  return extensions_.count(extension.fieldNumber()) != 0;
}

std::shared_ptr<const Message> ExtendableMessage::getExtensionValue(
    const ExtensionDescriptor& extension) const {
  verifyExtensionContainingType(extension);
  const ExtensionField* held = extensions_.find(extension.fieldNumber());
  return held != nullptr ? held->value : extension.defaultValue();
}

bool ExtendableMessage::heldExtensionsAreInitialized() const {
  for (const ExtensionField& held : extensions_) {
    if (!held.value->isInitialized()) return false;
  }
  return true;
}

size_t ExtendableMessage::heldExtensionsSerializedSize() const {
  size_t size = 0;
  for (const ExtensionField& held : extensions_) {
    // Each field costs its tag, a length prefix and the payload. In the protobuf wire format a
    // 5-byte payload under number 100 takes 8 bytes: two for the tag, one for the length, five for
    // the payload.
    size += wire::tagSize(held.number) + wire::lengthDelimitedSize(held.value->serializedSize());
  }
  return size;
}

// Writes the extensions numbered from `from` up to but not including `to`. The cursor is taken by
// value and advanced, so a caller must carry on from the returned one or it would write over these
// bytes.
OutputCursor ExtendableMessage::writeHeldExtensions(OutputCursor out, int32_t from,
                                                    int32_t to) const {
  for (auto it = extensions_.lowerBound(from); it != extensions_.end() && it->number < to; ++it) {
    out.writeMessage(it->number, *it->value);
  }
  return out;
}

void ExtendableMessage::writeExtensionDescription(std::string& out, int32_t from, int32_t to,
                                                  const std::string& indent, bool redact) const {
  for (auto it = extensions_.lowerBound(from); it != extensions_.end() && it->number < to; ++it) {
    it->value->writeDescription(out, indent, redact);
  }
}

bool ExtendableMessage::extensionsAreEqual(const ExtendableMessage& other, int32_t from,
                                           int32_t to) const {
  auto mine = extensions_.lowerBound(from);
  auto theirs = other.extensions_.lowerBound(from);
  for (;;) {
    const bool mineDone = mine == extensions_.end() || mine->number >= to;
    const bool theirsDone = theirs == other.extensions_.end() || theirs->number >= to;
    // Both walks must leave the range together. For the range 100 to 200, {100} against {100, 150}
    // ends with only one side done and is unequal, while a field 250 on either side is ignored.
    if (mineDone || theirsDone) return mineDone && theirsDone;
    if (mine->number != theirs->number || !mine->value->isEqual(*theirs->value)) return false;
    ++mine;
    ++theirs;
  }
}

// Folds payload hashes in ascending number, so the order in which extensions were set does not
// matter. Hashes 5 and 7 give 5 * 31 + 7 = 162. The numbers are not mixed in: one payload under
// 100 or under 101 hashes alike, and only extensionsAreEqual tells them apart.
uint64_t ExtendableMessage::hashExtensions(int32_t from, int32_t to) const {
  uint64_t h = 0;
  for (auto it = extensions_.lowerBound(from); it != extensions_.end() && it->number < to; ++it) {
    h = h * 31 + it->value->hash();
  }
  return h;
}

bool ExtendableBuilder::parseUnknownField(CodedInputStream& input,
                                          UnknownFieldSet_Builder& unknownFields,
                                          const ExtensionRegistry& registry, uint32_t tag) {
  // The order matters: readExtension consumes nothing when it answers false, so the input still
  // stands just after the tag and the unknown fields can take the whole field.
  return readExtension(mutableExtendableResult(), input, registry, tag) ||
         unknownFields.mergeFieldFrom(tag, input);
}

bool ExtendableBuilder::readExtension(ExtendableMessage& message, CodedInputStream& input,
                                      const ExtensionRegistry& registry, uint32_t tag) {
  // A protobuf tag is the field number shifted left by three, plus the wire type: 802 is number
  // 100 with type 2, length-delimited.
  const int32_t number = wire::tagFieldNumber(tag);
  const ExtensionDescriptor* extension = registry.find(message.messageClass(), number);
  if (extension == nullptr || extension->isRepeated() ||
      wire::tagWireType(tag) != static_cast<uint32_t>(extension->wireType())) {
    return false;
  }
  // The registry keyed the descriptor by this class and the payload was read as its class, so
  // the checks of setExtensionValue have nothing to find.
  if (MessageArena::currentScope() != nullptr) {
    message.extensions_.set(number, extension, extension->readPayload(input, registry));
    return true;
  }
  // A parse that makes only a few messages takes them from the thread's pool and opens no arena;
  // a payload, which may be a tree of any size, opens its own.
  MessageArena::Scope scope(input.bytesUntilLimit());
  // The scope stays open while the payload is read, so extensions nested inside the payload take
  // the branch above.
  message.extensions_.set(number, extension, extension->readPayload(input, registry));
  return true;
}

void ExtendableBuilder::verifyPayload(const ExtensionDescriptor& extension,
                                      const Message* value) const {
  extendableResult().verifyExtensionContainingType(extension);
  // getExtension casts the stored value to the payload type without a check, so a null or a
  // message of another class has to be refused here.
  if (value == nullptr || &value->messageClass() != extension.messageClass()) {
    throw ProtocolBufferException::illegalArgument("Extension value of the wrong class");
  }
}

void ExtendableBuilder::setExtensionValue(const ExtensionDescriptor& extension,
                                          std::shared_ptr<const Message> value) {
  // All checks run before the message in progress is touched, so a refused call leaves its
  // extensions as they were.
  verifyPayload(extension, value.get());
  if (extension.isRepeated()) {
    throw ProtocolBufferException::illegalArgument(reasons::kRepeatedExtensionAsSingular);
  }
  // Only the descriptor's address is stored, so the descriptor must outlive each message that
  // holds it.
  mutableExtendableResult().extensions_.set(extension.fieldNumber(), &extension, std::move(value));
}

// Every path throws and nothing is stored; the checks only decide which error the caller sees,
// with a wrong class or payload reported first.
void ExtendableBuilder::addExtensionValue(const ExtensionDescriptor& extension,
                                          std::shared_ptr<const Message> value) {
  verifyPayload(extension, value.get());
  if (!extension.isRepeated()) {
    throw ProtocolBufferException::illegalArgument("Trying to add a value to a singular extension");
  }
  throw ProtocolBufferException::illegalArgument("Repeated extensions are not carried");
}

void ExtendableBuilder::clearExtensionValue(const ExtensionDescriptor& extension) {
  extendableResult().verifyExtensionContainingType(extension);
  mutableExtendableResult().extensions_.erase(extension.fieldNumber());
}

void ExtendableBuilder::mergeExtensionFields(const ExtendableMessage& other) {
  if (&other.messageClass() != &messageClass()) {
    throw ProtocolBufferException::illegalArgument("Cannot merge extensions from another type");
  }
  ExtensionFields& mine = mutableExtendableResult().extensions_;
  for (const ExtensionField& theirs : other.extensions_) {
    // The payload is shared with `other`, not copied, which holds up because a built message never
    // changes.
    mine.set(theirs.number, theirs.descriptor, theirs.value);
  }
}

}  // namespace ovpb
