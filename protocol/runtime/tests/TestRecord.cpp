/*
 * This implements two message types and their builders by hand, as samples for the runtime's
 * tests. A builder owns one message in progress, its setters and parse loop fill that message in,
 * and building hands it out as a shared constant object. Each field pairs a value with a presence
 * flag or an optional list, and that presence decides what is sized, written, compared, hashed and
 * printed. Sizing runs before writing, because the length of the packed values is stored by the
 * first and read by the second. Tags the parse loop does not recognise go to the runtime as
 * unknown fields or extensions.
 */
#include "protocol/runtime/tests/TestRecord.h"

#include <stdexcept>

#include "protocol/runtime/CodedOutputStream.h"
#include "protocol/runtime/Printing.h"
#include "protocol/runtime/ProtocolBufferException.h"

// Both ends are included, so 0 and 6 are refused. The parser is the caller here; the setter stores
// whatever it is given.
bool KindIsValidValue(int32_t value) { return value >= 1 && value <= 5; }

// TestNote

const ovpb::MessageClass& TestNote::messageClassInfo() {
  static const ovpb::MessageClass info{
      "ovtest.TestNote", "TestNote",
      [] { return std::unique_ptr<ovpb::Builder>(new TestNote_Builder()); },
      [] { return std::shared_ptr<const ovpb::Message>(TestNote::defaultInstance()); }};
  return info;
}

// There is a single default instance, created on first use. Merging recognises it by address, so
// it must stay the only one.
const std::shared_ptr<const TestNote>& TestNote::defaultInstance() {
  static const std::shared_ptr<const TestNote> instance(new TestNote());
  return instance;
}

TestNote_Builder TestNote::builder() { return TestNote_Builder(); }

std::shared_ptr<const TestNote> TestNote::parseFromData(std::span<const uint8_t> data,
                                                        const ovpb::ExtensionRegistry& registry) {
  TestNote_Builder builder;
  builder.mergeFromData(data, registry);
  return builder.build();
}

// The text is the required field: without it build() throws, and so does parsing, which ends in a
// build.
bool TestNote::isInitialized() const { return hasText_; }

size_t TestNote::serializedSize() const {
  // The sum must cover exactly what the writer below emits, since a parent writes this size as the
  // length in front of the message. A six-letter text under field 1 takes 8 bytes: tag, length and
  // letters.
  return memoizedSerializedSize([this] {
    size_t size = 0;
    if (hasText_) size += ovpb::wire::stringSize(1, text_);
    return size + unknownFields()->serializedSize();
  });
}

void TestNote::writeToCodedOutputStream(ovpb::CodedOutputStream& output) const {
  if (hasText_) output.writeString(1, text_);
  unknownFields()->writeTo(output);
}

bool TestNote::isEqual(const ovpb::Message& other) const {
  if (this == &other) return true;
  // The cast below is valid only once both messages are known to share the same class object.
  if (&other.messageClass() != &messageClassInfo()) return false;
  const auto& that = static_cast<const TestNote&>(other);
  if (hasText_ != that.hasText_ || (hasText_ && text_ != that.text_)) return false;
  return unknownFields() == that.unknownFields() || unknownFields()->isEqual(*that.unknownFields());
}

uint64_t TestNote::hash() const {
  // Each present field multiplies the running hash by 31 and adds its own, and the unknown fields
  // come last. An absent text adds no step, so an empty note gives 217 plus the hash of its
  // unknown fields.
  uint64_t h = 7;
  if (hasText_) h = h * 31 + ovpb::hashText(text_);
  return h * 31 + unknownFields()->hash();
}

void TestNote::writeDescription(std::string& out, const std::string& indent, bool redact) const {
  if (hasText_) out += indent + "text: " + text_ + "\n";
  unknownFields()->writeDescriptionTo(out, indent, redact);
}

TestNote_Builder::TestNote_Builder() : result_(ovpb::makeMessage<TestNote>()) {}

// Gives the message in progress, starting a new one if the last was handed out. Setters go through
// here, which is what makes a builder usable again after a build.
TestNote& TestNote_Builder::result() {
  if (!result_) result_ = ovpb::makeMessage<TestNote>();
  return *result_;
}

TestNote_Builder& TestNote_Builder::setText(std::string value) {
  result().text_ = std::move(value);
  result().hasText_ = true;
  return *this;
}

std::shared_ptr<const TestNote> TestNote_Builder::build() {
  // The check comes before the hand-over, so when it throws the builder still holds the message
  // and the missing text can be added.
  if (!result().isInitialized()) throw ovpb::ProtocolBufferException::uninitialized();
  return buildPartial();
}

std::shared_ptr<const TestNote> TestNote_Builder::buildPartial() {
  // Called for its effect: it makes sure there is a message to return, so a second build in a row
  // gives an empty message instead of null. The move then leaves the builder without one.
  result();
  return std::move(result_);
}

TestNote_Builder& TestNote_Builder::mergeFrom(const TestNote& other) {
  // The default instance has nothing set, so the work can be skipped.
  if (&other == TestNote::defaultInstance().get()) return *this;
  if (other.hasText_) setText(other.text_);
  mergeUnknownFields(result(), *other.unknownFields());
  return *this;
}

TestNote_Builder& TestNote_Builder::mergeFromCodedInputStream(
    ovpb::CodedInputStream& input, const ovpb::ExtensionRegistry& registry) {
  TestNote& message = result();
  // The collection starts from the unknown fields the message already has, so merging further
  // input adds to them.
  ovpb::UnknownFieldSet_Builder unknownFields(message.unknownFields());
  for (;;) {
    const uint32_t tag = input.readTag();
    if (tag == 0) break;
    // Tag 10 is field 1 with a length, 1 times 8 plus 2. A text that occurs twice is simply
    // replaced by the later one.
    if (tag == 10) {
      setText(input.readString());
    } else if (!parseUnknownField(input, unknownFields, registry, tag)) {
      break;
    }
  }
  // The collected unknown fields reach the message only here. If a read throws first, the message
  // keeps the set it had, while a text already read stays set.
  setUnknownFields(message, unknownFields.build());
  return *this;
}

// TestRecord

const ovpb::MessageClass& TestRecord::messageClassInfo() {
  static const ovpb::MessageClass info{
      "ovtest.TestRecord", "TestRecord",
      [] { return std::unique_ptr<ovpb::Builder>(new TestRecord_Builder()); },
      [] { return std::shared_ptr<const ovpb::Message>(TestRecord::defaultInstance()); }};
  return info;
}

// The kind defaults to 1 because 0 is not a valid kind; clearKind() has to restore the same
// number.
TestRecord::TestRecord() : kind_(1) {}

const std::shared_ptr<const TestRecord>& TestRecord::defaultInstance() {
  static const std::shared_ptr<const TestRecord> instance(new TestRecord());
  return instance;
}

TestRecord_Builder TestRecord::builder() { return TestRecord_Builder(); }

// The copy is made by merging into an empty message. Since merging skips empty lists, a list that
// is present but empty in the prototype comes out absent.
TestRecord_Builder TestRecord::builderWithPrototype(const TestRecord& prototype) {
  TestRecord_Builder builder;
  builder.mergeFrom(prototype);
  return builder;
}

TestRecord_Builder TestRecord::toBuilder() const { return builderWithPrototype(*this); }

std::shared_ptr<const TestRecord> TestRecord::parseFromData(
    std::span<const uint8_t> data, const ovpb::ExtensionRegistry& registry) {
  return TestRecord_Builder().mergeFromData(data, registry).build();
}

std::shared_ptr<const TestRecord> TestRecord::parseFromInputStream(
    std::istream& in, const ovpb::ExtensionRegistry& registry) {
  TestRecord_Builder builder;
  builder.mergeFromInputStream(in, registry);
  return builder.build();
}

std::shared_ptr<const TestRecord> TestRecord::parseFromCodedInputStream(
    ovpb::CodedInputStream& input, const ovpb::ExtensionRegistry& registry) {
  return TestRecord_Builder().mergeFromCodedInputStream(input, registry).build();
}

// An absent child reads as the default instance, and that instance's own child is itself, so a
// chain of calls does not meet null. Code that walks down the children has to stop on the presence
// flag.
const std::shared_ptr<const TestRecord>& TestRecord::child() const {
  return child_ ? child_ : defaultInstance();
}

const std::vector<std::string>& TestRecord::tags() const {
  static const std::vector<std::string> empty;
  return tags_ ? *tags_ : empty;
}

// An absent list reads as empty, so any index into it throws std::out_of_range, just as one past
// the end does.
const std::string& TestRecord::tagsAtIndex(size_t index) const { return tags().at(index); }

const std::vector<int32_t>& TestRecord::values() const {
  static const std::vector<int32_t> empty;
  return values_ ? *values_ : empty;
}

int32_t TestRecord::valuesAtIndex(size_t index) const { return values().at(index); }

bool TestRecord::isInitialized() const {
  // The flag implies a non-null pointer, which the setters maintain; this and the other uses of
  // the child depend on it.
  if (hasChild_ && !child_->isInitialized()) return false;
  return extensionsAreInitialized();
}

size_t TestRecord::serializedSize() const {
  return memoizedSerializedSize([this] {
    size_t size = 0;
    if (hasKind_) size += ovpb::wire::enumSize(1, kind_);
    if (hasName_) size += ovpb::wire::stringSize(2, name_);
    if (hasCount_) size += ovpb::wire::int32Size(3, count_);
    if (hasChild_)
      size += ovpb::wire::tagSize(4) + ovpb::wire::lengthDelimitedSize(child_->serializedSize());
    {
      // Each tag string carries its own field tag. For "a" and "b" the strings take 2 bytes each
      // with their lengths, and two field tags add 2, giving 6.
      size_t dataSize = 0;
      for (const auto& element : tags()) dataSize += ovpb::wire::stringSizeNoTag(element);
      size += dataSize + tags().size() * ovpb::wire::tagSize(5);
    }
    {
      // The values share one field tag and one length. For 7 and 8 that is 2 bytes of data plus 2
      // of header, so 4; a negative value alone takes ten bytes. An empty list adds nothing, not
      // even a header.
      size_t dataSize = 0;
      for (int32_t element : values()) dataSize += ovpb::wire::int32SizeNoTag(element);
      if (!values().empty())
        size += ovpb::wire::tagSize(6) + ovpb::wire::varint32Size(static_cast<uint32_t>(dataSize));
      size += dataSize;
      // Kept for the writer, which needs the packed length before the elements. Threads that size
      // the message at the same time store the same number, so relaxed order is enough.
      valuesMemoizedSize_.store(static_cast<uint32_t>(dataSize), std::memory_order_relaxed);
    }
    if (hasBlob_) size += ovpb::wire::bytesSize(7, blob_);
    size += extensionsSerializedSize();
    return size + unknownFields()->serializedSize();
  });
}

void TestRecord::writeToCodedOutputStream(ovpb::CodedOutputStream& output) const {
  // The result is not used. The call makes sure the packed length read further down has been
  // computed, even when the caller never asked for the size.
  serializedSize();
  if (hasKind_) output.writeEnum(1, kind_);
  if (hasName_) output.writeString(2, name_);
  if (hasCount_) output.writeInt32(3, count_);
  if (hasChild_) output.writeMessage(4, *child_);
  for (const auto& element : tags()) output.writeString(5, element);
  if (!values().empty()) {
    output.writeTag(6, ovpb::WireType::LengthDelimited);
    output.writeRawVarint32(valuesMemoizedSize_.load(std::memory_order_relaxed));
    for (int32_t element : values()) output.writeInt32NoTag(element);
  }
  if (hasBlob_) output.writeBytes(7, blob_);
  writeExtensions(output, kExtensionRangeStart, kExtensionRangeEnd);
  unknownFields()->writeTo(output);
}

bool TestRecord::isEqual(const ovpb::Message& other) const {
  if (this == &other) return true;
  if (&other.messageClass() != &messageClassInfo()) return false;
  const auto& that = static_cast<const TestRecord&>(other);
  if (hasKind_ != that.hasKind_ || (hasKind_ && kind_ != that.kind_)) return false;
  if (hasName_ != that.hasName_ || (hasName_ && name_ != that.name_)) return false;
  if (hasCount_ != that.hasCount_ || (hasCount_ && count_ != that.count_)) return false;
  if (hasChild_ != that.hasChild_ || (hasChild_ && !child_->isEqual(*that.child_))) return false;
  // The first test settles that both lists are present or both absent, so the second can
  // dereference both. An empty list and an absent one count as different.
  if (tags_.has_value() != that.tags_.has_value() || (tags_ && *tags_ != *that.tags_)) return false;
  if (values_.has_value() != that.values_.has_value() || (values_ && *values_ != *that.values_)) {
    return false;
  }
  if (hasBlob_ != that.hasBlob_ || (hasBlob_ && blob_ != that.blob_)) return false;
  if (!extensionsAreEqual(that, kExtensionRangeStart, kExtensionRangeEnd)) return false;
  // Messages that share one unknown field set are equal in this part without comparing its
  // contents.
  return unknownFields() == that.unknownFields() || unknownFields()->isEqual(*that.unknownFields());
}

uint64_t TestRecord::hash() const {
  uint64_t h = 7;
  if (hasKind_) h = h * 31 + static_cast<uint32_t>(kind_);
  if (hasName_) h = h * 31 + ovpb::hashText(name_);
  if (hasCount_) h = h * 31 + ovpb::hashNumber(count_);
  if (hasChild_) h = h * 31 + child_->hash();
  // The loops run over the getters, so an absent list and an empty one add nothing and hash alike
  // although they are not equal. That is allowed: equal messages must have equal hashes, not the
  // other way round.
  for (const auto& element : tags()) h = h * 31 + ovpb::hashText(element);
  for (int32_t element : values())
    h = h * 31 + static_cast<uint64_t>(static_cast<int64_t>(element));
  if (hasBlob_) h = h * 31 + ovpb::hashBytes(blob_);
  h = h * 31 + hashExtensions(kExtensionRangeStart, kExtensionRangeEnd);
  return h * 31 + unknownFields()->hash();
}

void TestRecord::writeDescription(std::string& out, const std::string& indent, bool redact) const {
  if (hasKind_) out += indent + "kind: " + std::to_string(kind_) + "\n";
  if (hasName_) out += indent + "name: " + name_ + "\n";
  if (hasCount_) out += indent + "count: " + std::to_string(count_) + "\n";
  if (hasChild_) {
    out += indent + "child {\n";
    // The redact flag travels down with the deeper indent, so a blob inside a child is masked as
    // well.
    child_->writeDescription(out, indent + "  ", redact);
    out += indent + "}\n";
  }
  for (const auto& element : tags()) out += indent + "tags: " + element + "\n";
  for (int32_t element : values()) out += indent + "values: " + std::to_string(element) + "\n";
  // The blob stands in for a secret field in the redaction tests.
  if (hasBlob_)
    out += indent + "blob: " + (redact ? ovpb::kRedacted : ovpb::printBytes(blob_)) + "\n";
  writeExtensionDescription(out, kExtensionRangeStart, kExtensionRangeEnd, indent, redact);
  unknownFields()->writeDescriptionTo(out, indent, redact);
}

TestRecord_Builder::TestRecord_Builder() : result_(new TestRecord()) {}

TestRecord& TestRecord_Builder::result() {
  if (!result_) result_.reset(new TestRecord());
  return *result_;
}

TestRecord_Builder& TestRecord_Builder::setKind(int32_t value) {
  result().kind_ = value;
  result().hasKind_ = true;
  return *this;
}
// Value and flag are reset together, because the getter returns the stored value whether or not
// the field is set.
TestRecord_Builder& TestRecord_Builder::clearKind() {
  result().kind_ = 1;
  result().hasKind_ = false;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::setName(std::string value) {
  result().name_ = std::move(value);
  result().hasName_ = true;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::clearName() {
  result().name_.clear();
  result().hasName_ = false;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::setCount(int32_t value) {
  result().count_ = value;
  result().hasCount_ = true;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::clearCount() {
  result().count_ = 0;
  result().hasCount_ = false;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::setChild(std::shared_ptr<const TestRecord> value) {
  // Refusing null here keeps the rule that a set child flag means there is a child to dereference.
  if (!value) throw ovpb::ProtocolBufferException::illegalArgument("child must not be null");
  result().child_ = std::move(value);
  result().hasChild_ = true;
  return *this;
}
// Building takes the message out of the given builder, which is left to start afresh, and throws
// if that message lacks a required field.
TestRecord_Builder& TestRecord_Builder::setChildBuilder(TestRecord_Builder& builder) {
  return setChild(builder.build());
}
// Finished messages are shared and constant, so the existing child is not altered: a new one is
// built from both. With a kind of 2 in the old child and a count of 9 in the new, the result has
// both. If there is no child yet, or just the default instance, the incoming pointer is shared
// without a copy.
TestRecord_Builder& TestRecord_Builder::mergeChild(const std::shared_ptr<const TestRecord>& value) {
  TestRecord& message = result();
  if (message.hasChild_ && message.child_ != TestRecord::defaultInstance()) {
    message.child_ =
        TestRecord::builderWithPrototype(*message.child_).mergeFrom(*value).buildPartial();
  } else {
    message.child_ = value;
  }
  message.hasChild_ = true;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::clearChild() {
  result().child_.reset();
  result().hasChild_ = false;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::addTags(std::string value) {
  auto& list = result().tags_;
  // The first element brings the list into being; until then it is absent, which equality treats
  // differently from empty.
  if (!list) list.emplace();
  list->push_back(std::move(value));
  return *this;
}
TestRecord_Builder& TestRecord_Builder::setTagsArray(const std::vector<std::string>& list) {
  result().tags_ = list;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::clearTags() {
  result().tags_.reset();
  return *this;
}
TestRecord_Builder& TestRecord_Builder::addValues(int32_t value) {
  auto& list = result().values_;
  if (!list) list.emplace();
  list->push_back(value);
  return *this;
}
TestRecord_Builder& TestRecord_Builder::setValuesArray(const std::vector<int32_t>& list) {
  result().values_ = list;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::setValuesValues(const int32_t* values, size_t count) {
  // The range is copied, so the caller's array may go afterwards. A count of 0 leaves a list that
  // is present and empty.
  result().values_.emplace(values, values + count);
  return *this;
}
TestRecord_Builder& TestRecord_Builder::clearValues() {
  result().values_.reset();
  return *this;
}
TestRecord_Builder& TestRecord_Builder::setBlob(ovpb::Bytes value) {
  result().blob_ = std::move(value);
  result().hasBlob_ = true;
  return *this;
}
TestRecord_Builder& TestRecord_Builder::clearBlob() {
  result().blob_.clear();
  result().hasBlob_ = false;
  return *this;
}

TestRecord_Builder& TestRecord_Builder::clear() {
  result_.reset(new TestRecord());
  return *this;
}

// A const method cannot start a new message, so a builder that has just handed its message out is
// copied as an empty one.
TestRecord_Builder TestRecord_Builder::clone() const {
  return result_ ? TestRecord::builderWithPrototype(*result_) : TestRecord_Builder();
}

std::shared_ptr<const TestRecord> TestRecord_Builder::build() {
  if (!result().isInitialized()) throw ovpb::ProtocolBufferException::uninitialized();
  return buildPartial();
}

std::shared_ptr<const TestRecord> TestRecord_Builder::buildPartial() {
  result();
  return std::move(result_);
}

TestRecord_Builder& TestRecord_Builder::mergeFrom(const TestRecord& other) {
  if (&other == TestRecord::defaultInstance().get()) return *this;
  if (other.hasKind_) setKind(other.kind_);
  if (other.hasName_) setName(other.name_);
  if (other.hasCount_) setCount(other.count_);
  if (other.hasChild_) mergeChild(other.child_);
  // An empty list in the other message is skipped; creating one here would turn an absent list
  // into a present one and change equality.
  if (other.tags_ && !other.tags_->empty()) {
    auto& list = result().tags_;
    if (!list) list.emplace();
    list->insert(list->end(), other.tags_->begin(), other.tags_->end());
  }
  if (other.values_ && !other.values_->empty()) {
    auto& list = result().values_;
    if (!list) list.emplace();
    list->insert(list->end(), other.values_->begin(), other.values_->end());
  }
  if (other.hasBlob_) setBlob(other.blob_);
  mergeExtensionFields(other);
  mergeUnknownFields(result(), *other.unknownFields());
  return *this;
}

TestRecord_Builder& TestRecord_Builder::mergeFromCodedInputStream(
    ovpb::CodedInputStream& input, const ovpb::ExtensionRegistry& registry) {
  // The reference stays valid through the loop because the setters called there change this same
  // message and do not replace it.
  TestRecord& message = result();
  ovpb::UnknownFieldSet_Builder unknownFields(message.unknownFields());
  for (;;) {
    const uint32_t tag = input.readTag();
    if (tag == 0) break;
    // Within the switch, "continue" goes on to the next tag, while "break" leaves only the switch
    // and falls to the unknown field handling below. A new case must therefore end with
    // "continue", or its tag would be handled a second time.
    switch (tag) {
      case 8: {
        const int32_t value = input.readEnum();
        if (KindIsValidValue(value)) {
          setKind(value);
        } else {
          // A kind outside 1 to 5 is kept as an unknown varint under the same number, so it is not
          // lost when the message is written again. A valid kind read earlier stays in place.
          unknownFields.mergeVarintField(1, value);
        }
        continue;
      }
      case 18:
        setName(input.readString());
        continue;
      case 24:
        setCount(input.readInt32());
        continue;
      case 34: {
        TestRecord_Builder nested;
        // Starting from the child already present makes a second occurrence merge into it. The
        // child is replaced only after the nested read succeeds, and it is built without the check
        // for required fields, which is left to the final build.
        if (message.hasChild_) nested.mergeFrom(*message.child_);
        input.readMessage(nested, registry);
        setChild(nested.buildPartial());
        continue;
      }
      case 42:
        addTags(input.readString());
        continue;
      case 50: {
        // The run's byte length becomes a temporary limit, and the elements are read until it is
        // reached. For 32 01 07 the length is 1 and one element, 7, is read. The list is created
        // before the loop, so a run of length 0 leaves it present and empty. The old limit must be
        // restored, or the fields after the run could not be read.
        const size_t oldLimit = input.pushLimit(input.readRawVarint32());
        auto& list = message.values_;
        if (!list) list.emplace();
        while (input.bytesUntilLimit() > 0) list->push_back(input.readInt32());
        input.popLimit(oldLimit);
        continue;
      }
      case 58:
        setBlob(input.readBytes());
        continue;
      default:
        break;
    }
    // A false result ends this message, and the loop with it.
    if (!parseUnknownField(input, unknownFields, registry, tag)) break;
  }
  setUnknownFields(message, unknownFields.build());
  return *this;
}

const ovpb::Extension<TestNote>& testNoteExtension() {
  // Field 100 with a length gives tag 802, written as A2 06. The object is static because the
  // registry is given its address, which must stay valid for as long as the registry is used.
  static const ovpb::Extension<TestNote> extension(TestRecord::messageClassInfo(), 100);
  return extension;
}
