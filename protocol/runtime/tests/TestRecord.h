/*
 * Splits each message type into a read-only object and a builder that fills it. The public members
 * of a message are static or const and its constructor is private, so code outside obtains one
 * from a parse, the default instance or a builder. A builder holds a mutable message in result_,
 * changes it through chainable setters, and hands it out as a pointer to const. The virtual
 * overrides let the runtime size, write, compare, hash and merge both types through its base
 * classes.
 */
#pragma once

// A hand-written message pair in the shape the generator emits, used to test the runtime on
// its own:
//   message TestNote { required string text = 1; }
//   message TestRecord {
//     optional Kind kind = 1;             // enum, valid 1..5
//     optional string name = 2;
//     optional int32 count = 3;
//     optional TestRecord child = 4;
//     repeated string tags = 5;
//     repeated int32 values = 6 [packed = true];
//     optional bytes blob = 7;
//     extensions 100 to max;              // TestNote note = 100
//   }

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/runtime/CodedInputStream.h"
#include "protocol/runtime/ExtendableMessage.h"

// Takes the raw number, so a value outside the enum can be asked about: by the schema above, 5 is
// valid and -2 is not.
bool KindIsValidValue(int32_t value);

// Declared ahead because TestNote names the builder as an alias, a return type and a friend before
// the class is defined.
class TestNote_Builder;

class TestNote final : public ovpb::Message {
 public:
  using Builder = TestNote_Builder;

  static const ovpb::MessageClass& messageClassInfo();
  static const std::shared_ptr<const TestNote>& defaultInstance();
  static TestNote_Builder builder();
  static std::shared_ptr<const TestNote> parseFromData(
      std::span<const uint8_t> data,
      const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty());

  bool hasText() const { return hasText_; }
  const std::string& text() const { return text_; }

  const ovpb::MessageClass& messageClass() const override { return messageClassInfo(); }
  bool isInitialized() const override;
  // Has to agree with the bytes writeToCodedOutputStream() produces, because a nested message's
  // length goes out before its body. A note with text "n" is 0A 01 6E, so its size is 3, and as an
  // extension it follows the length byte 03.
  size_t serializedSize() const override;
  void writeToCodedOutputStream(ovpb::CodedOutputStream& output) const override;
  bool isEqual(const ovpb::Message& other) const override;
  uint64_t hash() const override;
  void writeDescription(std::string& out, const std::string& indent, bool redact) const override;

 private:
  friend class TestNote_Builder;
  // The constructor is private, so the runtime's allocator needs friendship to create a note.
  friend struct ovpb::SharedMessageAllocator<TestNote>;
  TestNote() = default;

  std::string text_;
  bool hasText_ = false;
};

class TestNote_Builder final : public ovpb::Builder {
 public:
  TestNote_Builder();

  TestNote_Builder& setText(std::string value);
  std::shared_ptr<const TestNote> build();
  std::shared_ptr<const TestNote> buildPartial();
  TestNote_Builder& mergeFrom(const TestNote& other);
  TestNote_Builder& mergeFromCodedInputStream(ovpb::CodedInputStream& input,
                                              const ovpb::ExtensionRegistry& registry) override;

  const ovpb::MessageClass& messageClass() const override { return TestNote::messageClassInfo(); }
  // Dereferences result_ unchecked, so the pointer must not be null here.
  const ovpb::Message& internalGetResult() const override { return *result_; }
  // A shared_ptr return type cannot be covariant, so the virtual has its own name and converts
  // what the typed build() returns.
  std::shared_ptr<const ovpb::Message> buildMessage() override { return build(); }
  std::shared_ptr<const ovpb::Message> buildPartialMessage() override { return buildPartial(); }

 private:
  TestNote& result();
  std::shared_ptr<TestNote> result_;
};

class TestRecord_Builder;

class TestRecord final : public ovpb::ExtendableMessage {
 public:
  using Builder = TestRecord_Builder;

  static const ovpb::MessageClass& messageClassInfo();
  static const std::shared_ptr<const TestRecord>& defaultInstance();
  static TestRecord_Builder builder();
  // The new builder starts from the prototype's content, unknown fields included: a record parsed
  // from F8 01 07 still ends with those bytes after more fields are set.
  static TestRecord_Builder builderWithPrototype(const TestRecord& prototype);
  // With the default empty registry, extension 100 is not recognised and stays among the unknown
  // fields; pass a registry that knows it to read the note.
  static std::shared_ptr<const TestRecord> parseFromData(
      std::span<const uint8_t> data,
      const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty());
  static std::shared_ptr<const TestRecord> parseFromInputStream(
      std::istream& in, const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty());
  static std::shared_ptr<const TestRecord> parseFromCodedInputStream(
      ovpb::CodedInputStream& input,
      const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty());

  bool hasKind() const { return hasKind_; }
  // A plain int32_t, so it can hold a number outside the enum. The tests build a record with -2,
  // which is written as five varint bytes and does not parse back to an equal record.
  int32_t kind() const { return kind_; }
  bool hasName() const { return hasName_; }
  const std::string& name() const { return name_; }
  bool hasCount() const { return hasCount_; }
  int32_t count() const { return count_; }
  bool hasChild() const { return hasChild_; }
  const std::shared_ptr<const TestRecord>& child() const;
  const std::vector<std::string>& tags() const;
  const std::vector<std::string>& tagsArray() const { return tags(); }
  const std::string& tagsAtIndex(size_t index) const;
  const std::vector<int32_t>& values() const;
  const std::vector<int32_t>& valuesArray() const { return values(); }
  int32_t valuesAtIndex(size_t index) const;
  bool hasBlob() const { return hasBlob_; }
  const ovpb::Bytes& blob() const { return blob_; }

  TestRecord_Builder toBuilder() const;

  const ovpb::MessageClass& messageClass() const override { return messageClassInfo(); }
  bool isInitialized() const override;
  size_t serializedSize() const override;
  // Known fields go out in ascending number whatever order they were set in, then extensions, then
  // unknown fields. In 08 03 A2 06 03 0A 01 6E F8 01 07, unknown field 31 follows extension 100
  // despite its lower number.
  void writeToCodedOutputStream(ovpb::CodedOutputStream& output) const override;
  bool isEqual(const ovpb::Message& other) const override;
  uint64_t hash() const override;
  void writeDescription(std::string& out, const std::string& indent, bool redact) const override;

 private:
  friend class TestRecord_Builder;
  TestRecord();

  // Has no initializer here, unlike count_, so its starting value is up to the constructor.
  int32_t kind_;
  std::string name_;
  int32_t count_ = 0;
  // Held by pointer because a record cannot contain itself by value; pointing to const lets
  // several parents share one child.
  std::shared_ptr<const TestRecord> child_;
  // The optional keeps a list that was never set apart from one set to empty. Both write no bytes,
  // so a record with a present empty list does not parse back as equal.
  std::optional<std::vector<std::string>> tags_;
  std::optional<std::vector<int32_t>> values_;
  // Byte length of the packed run, which precedes its elements: {1, -1, 300} takes 1 + 10 + 2 =
  // 13, written as 0D. It is mutable so const methods can store it, and atomic so that concurrent
  // const calls do not race on it. The atomic also rules out an implicit copy constructor for the
  // record.
  mutable std::atomic<uint32_t> valuesMemoizedSize_{0};
  ovpb::Bytes blob_;
  // Presence is kept apart from the value, so a field set to its default is still written:
  // setCount(0) gives 18 00, while an unset count gives nothing.
  bool hasKind_ = false;
  bool hasName_ = false;
  bool hasCount_ = false;
  bool hasChild_ = false;
  bool hasBlob_ = false;
};

class TestRecord_Builder final : public ovpb::ExtendableBuilder {
 public:
  TestRecord_Builder();

  bool hasKind() const { return result_->hasKind(); }
  int32_t kind() const { return result_->kind(); }
  TestRecord_Builder& setKind(int32_t value);
  TestRecord_Builder& clearKind();
  TestRecord_Builder& setName(std::string value);
  TestRecord_Builder& clearName();
  TestRecord_Builder& setCount(int32_t value);
  TestRecord_Builder& clearCount();
  TestRecord_Builder& setChild(std::shared_ptr<const TestRecord> value);
  TestRecord_Builder& setChildBuilder(TestRecord_Builder& builder);
  TestRecord_Builder& mergeChild(const std::shared_ptr<const TestRecord>& value);
  TestRecord_Builder& clearChild();
  TestRecord_Builder& addTags(std::string value);
  TestRecord_Builder& setTagsArray(const std::vector<std::string>& list);
  TestRecord_Builder& clearTags();
  TestRecord_Builder& addValues(int32_t value);
  TestRecord_Builder& setValuesArray(const std::vector<int32_t>& list);
  // The count is in elements, not bytes, and the array must hold at least that many.
  TestRecord_Builder& setValuesValues(const int32_t* values, size_t count);
  TestRecord_Builder& clearValues();
  TestRecord_Builder& setBlob(ovpb::Bytes value);
  TestRecord_Builder& clearBlob();

  // Payload is deduced from both arguments, so a value of another message type does not compile,
  // nor does a shared_ptr to a non-const payload; what build() returns fits as it is.
  template <class Payload>
  TestRecord_Builder& setExtension(const ovpb::Extension<Payload>& extension,
                                   std::shared_ptr<const Payload> value) {
    setExtensionValue(extension, std::move(value));
    return *this;
  }
  TestRecord_Builder& clearExtension(const ovpb::ExtensionDescriptor& extension) {
    clearExtensionValue(extension);
    return *this;
  }

  TestRecord_Builder& clear();
  TestRecord_Builder clone() const;
  std::shared_ptr<const TestRecord> build();
  std::shared_ptr<const TestRecord> buildPartial();
  TestRecord_Builder& mergeFrom(const TestRecord& other);
  TestRecord_Builder& mergeFromCodedInputStream(ovpb::CodedInputStream& input,
                                                const ovpb::ExtensionRegistry& registry) override;
  // Hides the base method of the same name so that a chain keeps the concrete builder type. The
  // call inside must stay qualified, or it would find this method again and recurse without end.
  TestRecord_Builder& mergeFromData(
      std::span<const uint8_t> data,
      const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) {
    ovpb::Builder::mergeFromData(data, registry);
    return *this;
  }

  const ovpb::MessageClass& messageClass() const override { return TestRecord::messageClassInfo(); }
  const ovpb::Message& internalGetResult() const override { return *result_; }
  std::shared_ptr<const ovpb::Message> buildMessage() override { return build(); }
  std::shared_ptr<const ovpb::Message> buildPartialMessage() override { return buildPartial(); }

 protected:
  // Gives the base class, which knows nothing of TestRecord, the mutable record whose extensions
  // it changes.
  ovpb::ExtendableMessage& mutableExtendableResult() override { return result(); }

 private:
  TestRecord& result();
  std::shared_ptr<TestRecord> result_;
};

// Extension 100 of TestRecord, payload TestNote.
const ovpb::Extension<TestNote>& testNoteExtension();
