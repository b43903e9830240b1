#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "protocol/runtime/CodedInputStream.h"
#include "protocol/runtime/Message.h"
#include "protocol/runtime/MessageArena.h"
#include "protocol/runtime/ProtocolBufferException.h"

namespace ovpb {

class ExtensionRegistry;

// Parses straight into a fresh message of a generated class, without a builder around it: a
// builder per nested message cost its construction, two checks of the message in progress and
// the hand-over of the message, about as much as the nested message's own fields. Generated
// builders befriend it and give it `parseFieldsInto`, which reads fields into a message until the
// input or its current limit ends.
struct MessageReader {
  // One length-prefixed nested message, read in full; its required fields are left to the check
  // of the message holding it.
  template <class T>
  static std::shared_ptr<const T> readNested(CodedInputStream& input,
                                             const ExtensionRegistry& registry) {
    std::shared_ptr<T> message = makeMessage<T>();
    input.readNested([&] { T::Builder::parseFieldsInto(*message, input, registry); });
    return message;
  }

  // The same for a small class of single values, read through the holder's own copy of the
  // stream by the class's inline loop: a call per nested message, with its frame and the stream
  // lent and taken back around it, cost about as much as a small message's fields.
  template <class T>
  [[gnu::always_inline]] static std::shared_ptr<const T> readNestedInline(
      LocalInput& input, const ExtensionRegistry& registry) {
    std::shared_ptr<T> message = makeMessageInline<T>();
    input.readNested([&] { T::Builder::readFieldsInline(*message, input, registry); });
    return message;
  }

  // One length-prefixed message built with its required-field check, as an extension payload is.
  template <class T>
  static std::shared_ptr<const Message> readBuilt(CodedInputStream& input,
                                                  const ExtensionRegistry& registry) {
    std::shared_ptr<T> message = makeMessage<T>();
    input.readNested([&] { T::Builder::parseFieldsInto(*message, input, registry); });
    checkBuilt<T>(*message);
    return message;
  }

  // A whole encoding, which must end at a field boundary. `MakesMessages` tells whether the class
  // holds messages (message fields or extensions): then every message of the parse comes from the
  // parse's arena, this one too when the class has message fields. The messages otherwise come
  // from the thread's pool, and so do those of a class whose parse makes only a few: an arena's
  // opening and freeing cost more than a few scalar fields, or than a pool's few blocks.
  template <class T, bool MakesMessages = true, class Result = T>
  static std::shared_ptr<const Result> parseWhole(std::span<const uint8_t> data,
                                                  const ExtensionRegistry& registry) {
    CodedInputStream input(data);
    if constexpr (MakesMessages && T::Builder::kHoldsMessageFields &&
                  !T::Builder::kMakesFewMessages) {
      MessageArena::Scope scope(data.size());
      // The scope just opened is the current one: no need to look it up as makeMessage does.
      std::shared_ptr<T> message =
          std::allocate_shared<T>(SharedMessageAllocator<T>(scope.openNow()));
      readWhole(*message, input, registry);
      return message;
    } else if constexpr (MakesMessages && !T::Builder::kHoldsMessageFields) {
      // A class whose only messages are extension payloads, which most of its messages carry
      // none of: the arena opens at the first payload.
      MessageArena::Scope scope(data.size());
      std::shared_ptr<T> message = std::allocate_shared<T>(PooledMessageAllocator<T>());
      readWhole(*message, input, registry);
      return message;
    } else if constexpr (requires(T & message, WholeInput & whole) {
                           T::Builder::readWholeFields(message, whole, registry);
                         }) {
      // A class of numbers and flags: the loop inline, its input in registers from the start.
      std::shared_ptr<T> message = std::allocate_shared<T>(PooledMessageAllocator<T>());
      WholeInput whole(data);
      T::Builder::readWholeFields(*message, whole, registry);
      whole.checkLastTagWas(0);
      checkBuilt<T>(*message);
      return message;
    } else {
      std::shared_ptr<T> message = std::allocate_shared<T>(PooledMessageAllocator<T>());
      readWhole(*message, input, registry);
      return message;
    }
  }
  template <class T, bool MakesMessages = true>
  static std::shared_ptr<const Message> parseWholeMessage(std::span<const uint8_t> data,
                                                          const ExtensionRegistry& registry) {
    return parseWhole<T, MakesMessages, Message>(data, registry);
  }

 private:
  template <class T>
  static void readWhole(T& message, CodedInputStream& input, const ExtensionRegistry& registry) {
    T::Builder::parseFieldsInto(message, input, registry);
    input.checkLastTagWas(0);
    checkBuilt<T>(message);
  }
  template <class T>
  static void checkBuilt(T& message) {
    if constexpr (!T::Builder::kAlwaysComplete) {
      if (!message.requiredFieldsSet()) throw ProtocolBufferException::uninitialized();
    }
    T::Builder::markCheckedAtBuild(message);
  }
};

}  // namespace ovpb
