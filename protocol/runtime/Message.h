#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/runtime/Encoding.h"
#include "protocol/runtime/MessageArena.h"
#include "protocol/runtime/UnknownFieldSet.h"
#include "protocol/runtime/WireFormat.h"

namespace ovpb {

class Builder;
class CodedInputStream;
class CodedOutputStream;
class OutputCursor;
class ExtensionRegistry;
class Message;

// What the runtime knows of one generated message class. Each class has exactly one, so its
// address identifies the class (registries key extensions by it).
struct MessageClass {
  const char* fullName;   // the schema's name, "ov.Constants.KeyValuePair"
  const char* className;  // the C++ class, "Constants_KeyValuePair"
  std::unique_ptr<Builder> (*newBuilder)();
  std::shared_ptr<const Message> (*defaultInstance)();
  // Reads one length-prefixed message of the class and builds it, which must succeed; null for
  // a class that leaves it to newBuilder.
  std::shared_ptr<const Message> (*readBuilt)(CodedInputStream& input,
                                              const ExtensionRegistry& registry) = nullptr;
  // The class's parseFromData, for callers that know only the class record; null for a class
  // that leaves it to newBuilder.
  std::shared_ptr<const Message> (*parseFromData)(std::span<const uint8_t> data,
                                                  const ExtensionRegistry& registry) = nullptr;
};

// The common base of every generated message. A built message never changes; it may be read
// from any number of threads.
class Message {
 public:
  static constexpr uint32_t kSizeNotComputed = 0xFFFFFFFFu;

  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  virtual ~Message() = default;

  virtual const MessageClass& messageClass() const = 0;
  virtual bool isInitialized() const = 0;
  // Computed once and memoised. A message written with no size pass leaves it uncomputed.
  virtual size_t serializedSize() const = 0;
  virtual void writeToCodedOutputStream(CodedOutputStream& output) const = 0;
  virtual bool isEqual(const Message& other) const = 0;
  virtual uint64_t hash() const = 0;
  // Appends the printed form; with `redact`, secret fields show as "<redacted>".
  virtual void writeDescription(std::string& out, const std::string& indent, bool redact) const = 0;

  void writeDescriptionTo(std::string& out, const std::string& indent) const {
    writeDescription(out, indent, false);
  }
  void writeRedactedDescriptionTo(std::string& out, const std::string& indent) const {
    writeDescription(out, indent, true);
  }
  std::string description() const;
  std::string redactedDescription() const;

  // The encoding, exactly serializedSize() bytes. Generated classes write it through their own
  // writer (ovpb::encodeWithinBound and the others beside it), without a stream.
  virtual Encoding data() const;
  void writeToOutputStream(std::ostream& out) const;

  const std::shared_ptr<const UnknownFieldSet>& unknownFields() const {
    return unknownFields_ ? unknownFields_ : UnknownFieldSet::empty();
  }

 protected:
  Message() = default;

  // Runs `compute` unless the size is memoised. Concurrent readers may both compute; they
  // store the same value.
  template <class Compute>
  size_t memoizedSerializedSize(Compute compute) const {
    uint32_t size = memoizedSize_.load(std::memory_order_relaxed);
    if (size == kSizeNotComputed) {
      size = static_cast<uint32_t>(compute());
      memoizedSize_.store(size, std::memory_order_relaxed);
    }
    return size;
  }

  // Null for none, which most messages have.
  std::shared_ptr<const UnknownFieldSet> unknownFields_;
  // Set as `build` hands the message out, its required fields checked. A built message never
  // changes, so a later check answers at once: an extension payload is checked as it is read and
  // again with every message that holds it.
  bool checkedAtBuild_ = false;

 private:
  friend class Builder;
  // Which messages need their destructor (SharedMessageAllocator::destroy).
  template <class>
  friend struct SharedMessageAllocator;
  // Writes a nested message's length from its memoised size when it is known.
  friend class OutputCursor;
  mutable std::atomic<uint32_t> memoizedSize_{kSizeNotComputed};
};

// The common base of every generated builder. A builder is used by one thread at a time.
class Builder {
 public:
  virtual ~Builder() = default;

  virtual const MessageClass& messageClass() const = 0;
  // The message in progress.
  virtual const Message& internalGetResult() const = 0;
  virtual Builder& mergeFromCodedInputStream(CodedInputStream& input,
                                             const ExtensionRegistry& registry) = 0;
  // build and buildPartial for callers that know only the base.
  virtual std::shared_ptr<const Message> buildMessage() = 0;
  virtual std::shared_ptr<const Message> buildPartialMessage() = 0;

  // Merges a whole encoded message, which must end at a field boundary.
  Builder& mergeFromData(std::span<const uint8_t> data, const ExtensionRegistry& registry);
  Builder& mergeFromInputStream(std::istream& in, const ExtensionRegistry& registry);

  // Handles a tag the generated parser does not place in a field. A plain builder stores it
  // among the unknown fields. Answers false on an end-group tag, where parsing stops.
  virtual bool parseUnknownField(CodedInputStream& input, UnknownFieldSet_Builder& unknownFields,
                                 const ExtensionRegistry& registry, uint32_t tag);

 protected:
  // Appends one parsed element to a list field, which is present from then on. A new list starts
  // with room for four: most lists of a message hold a few elements, and growing one element by
  // element cost a reallocation and a copy at the second, third and fifth.
  template <class T, class V>
  static void appendTo(std::optional<std::vector<T>>& list, V&& value) {
    if (!list) {
      list.emplace();
      list->reserve(kFirstListCapacity);
    }
    list->push_back(std::forward<V>(value));
  }
  static constexpr size_t kFirstListCapacity = 4;
  // Only for a message whose check has just passed and that `build` is handing out.
  static void markCheckedAtBuild(Message& message) { message.checkedAtBuild_ = true; }
  static void setUnknownFields(Message& message, std::shared_ptr<const UnknownFieldSet> fields) {
    if (fields->isEmpty()) fields = nullptr;
    message.unknownFields_ = std::move(fields);
  }
  // The builder of the unknown fields a parse into `message` meets, made at the first of them.
  // On the heap: few messages have unknown fields, and a builder kept in every parse's frame cost
  // its setting up and its checks even when no field needed it.
  static UnknownFieldSet_Builder& unknownFieldsOf(
      const Message& message, std::unique_ptr<UnknownFieldSet_Builder>& builder) {
    if (!builder) builder = std::make_unique<UnknownFieldSet_Builder>(message.unknownFields());
    return *builder;
  }
  static void mergeUnknownFields(Message& message, const UnknownFieldSet& fields);
};

// Places a message and its shared count in one allocation, from the arena of the parse under
// way if there is one, else from the thread's message pool. Generated classes befriend it, so their
// constructors stay private to the class and its builder.
template <class T>
struct SharedMessageAllocator {
  using value_type = T;

  SharedMessageAllocator() = default;
  explicit SharedMessageAllocator(MessageArena* arena) : arena(arena) {}
  template <class U>
  SharedMessageAllocator(const SharedMessageAllocator<U>& other) : arena(other.arena) {}

  // A shared pointer's allocation asks for one object, a message and its count.
  T* allocate(size_t count) {
    if (arena != nullptr) return static_cast<T*>(arena->allocate(count * sizeof(T)));
    if (count == 1) return static_cast<T*>(MessagePool::allocate<sizeof(T)>());
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* pointer, size_t count) {
    if (arena != nullptr) {
      arena->release();
    } else if (count == 1) {
      MessagePool::deallocate<sizeof(T)>(pointer);
    } else {
      std::allocator<T>().deallocate(pointer, count);
    }
  }
  // A fresh message larger than kClearedByStores is default-initialised, not value-initialised:
  // its constructor is defaulted, so `U()` first cleared the whole object, which the compiler does
  // with `rep stos` above that size (tens of cycles to start, a tenth of a small nested message's
  // parse), before the member initialisers, which set every field anyway, ran. Up to that size
  // the clearing is a few vector stores, fewer instructions than the fields' stores one by one.
  template <class U, class... Args>
  void construct(U* pointer, Args&&... args) {
    if constexpr (sizeof...(Args) == 0 && sizeof(U) > kClearedByStores) {
      ::new (static_cast<void*>(pointer)) U;
    } else {
      ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
    }
  }
  // A message that owns nothing but its unknown fields, and holds none, goes without its
  // destructor, which would only set its vtable pointer back and test the unknown fields: a
  // tenth of the release of a small nested message. Nothing reads the message afterwards.
  template <class U>
  void destroy(U* pointer) {
    if constexpr (requires { U::Builder::kOwnsOnlyUnknownFields; }) {
      if (U::Builder::kOwnsOnlyUnknownFields && !pointer->Message::unknownFields_) return;
    }
    pointer->~U();
  }
  template <class U>
  bool operator==(const SharedMessageAllocator<U>& other) const {
    return arena == other.arena;
  }

  MessageArena* arena = nullptr;

 private:
  static constexpr size_t kClearedByStores = 80;
};

// The allocator of a parse's one message when its class holds no messages: never in an arena, so
// the message's count keeps no arena and tests none when the message goes.
template <class T>
struct PooledMessageAllocator {
  using value_type = T;

  PooledMessageAllocator() = default;
  template <class U>
  PooledMessageAllocator(const PooledMessageAllocator<U>&) {}

  T* allocate(size_t count) {
    if (count == 1) return static_cast<T*>(MessagePool::allocate<sizeof(T)>());
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* pointer, size_t count) {
    if (count == 1) {
      MessagePool::deallocate<sizeof(T)>(pointer);
    } else {
      std::allocator<T>().deallocate(pointer, count);
    }
  }
  // Through the allocator the class befriends.
  template <class U, class... Args>
  void construct(U* pointer, Args&&... args) {
    SharedMessageAllocator<U>().construct(pointer, std::forward<Args>(args)...);
  }
  template <class U>
  void destroy(U* pointer) {
    SharedMessageAllocator<U>().destroy(pointer);
  }
  template <class U>
  bool operator==(const PooledMessageAllocator<U>&) const {
    return true;
  }
};

// A fresh message from the arena of the parse under way, else from the thread's pool; inline
// where a holder's loop reads a nested message itself, as the call cost a small message a tenth
// of its parse.
template <class T>
[[gnu::always_inline]] inline std::shared_ptr<T> makeMessageInline() {
  MessageArena::Scope* scope = MessageArena::currentScope();
  return std::allocate_shared<T>(
      SharedMessageAllocator<T>(scope != nullptr ? scope->arena() : nullptr));
}

template <class T>
std::shared_ptr<T> makeMessage() {
  return makeMessageInline<T>();
}

// Lists of messages are equal when they hold equal messages in the same order.
template <class T>
bool messageListsEqual(const std::vector<std::shared_ptr<const T>>& a,
                       const std::vector<std::shared_ptr<const T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !a[i]->isEqual(*b[i])) return false;
  }
  return true;
}

// Reads a whole stream; parsing works on one contiguous buffer.
Bytes readAll(std::istream& in);

}  // namespace ovpb
