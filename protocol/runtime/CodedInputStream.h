#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "protocol/runtime/SpareBytes.h"
#include "protocol/runtime/WireFormat.h"

namespace ovpb {

class Builder;
class ExtensionRegistry;
class UnknownFieldSet_Builder;

// Reads the wire format from one contiguous buffer, which must outlive the stream. Every
// malformed input throws ProtocolBufferException of kind "InvalidProtocolBuffer".
class CodedInputStream {
 public:
  static constexpr int kRecursionLimit = 64;

  explicit CodedInputStream(std::span<const uint8_t> data)
      : begin_(data.data()),
        position_(data.data()),
        limit_(data.data() + data.size()),
        end_(data.data() + data.size()) {}

  // The next tag, or 0 at the end of the input or at the current limit. A tag whose value
  // or field number is 0 on the wire is refused, and so is one of more than five bytes, as
  // libprotobuf refuses it ("Invalid Tag").
  // Always inlined, as the varint reads below: a parse loop hands no function its copy of the
  // stream (LocalInput), which keeps the copy's position in a register.
  [[gnu::always_inline]] uint32_t readTag() {
    // Field numbers up to 15 fit a one-byte tag, the common case worth a path of its own; so is
    // the end of every nested message. Numbers up to 2047, every extension's among them, take
    // two bytes.
    if (position_ < limit_) {
      const uint8_t first = position_[0];
      // 8 to 127 in one comparison: below 8 the field number is 0.
      if (static_cast<uint8_t>(first - 8) < 0x78) {
        lastTag_ = first;
        ++position_;
        return first;
      }
      if (first >= 0x80 && position_ + 1 < limit_ && position_[1] < 0x80) {
        const uint32_t tag = (first & 0x7Fu) | (static_cast<uint32_t>(position_[1]) << 7);
        if (tag >= 8) {
          lastTag_ = tag;
          position_ += 2;
          return tag;
        }
      }
    } else {
      lastTag_ = 0;
      return 0;
    }
    const VarintRead read = readTagSlow(position_, limit_, end_);
    position_ = read.next;
    lastTag_ = static_cast<uint32_t>(read.value);
    return lastTag_;
  }
  // Reads `tag` if it comes next (answering true), as readTag would but leaving lastTag() as it
  // was; else reads nothing. For a tag known where it is written, so the comparisons fold into one
  // or two.
  [[gnu::always_inline]] bool expectTag(uint32_t tag) {
    if (tag < 0x80) {
      if (position_ == limit_ || position_[0] != tag) return false;
      ++position_;
    } else if (tag < 0x4000) {
      if (limit_ - position_ < 2 || position_[0] != ((tag & 0x7F) | 0x80) ||
          position_[1] != (tag >> 7)) {
        return false;
      }
      position_ += 2;
    } else {
      return false;
    }
    // lastTag_ is left: a parse loop ends only at a tag readTag read, and the store cost a message
    // of numbers a tenth of its tags' reading.
    return true;
  }
  uint32_t lastTag() const { return lastTag_; }
  // Fails with "Invalid End Tag" unless the last tag read was `expected`.
  void checkLastTagWas(uint32_t expected) const {
    if (lastTag_ != expected) throwInvalidEndTag();
  }

  // A number's long varint is read inline (an enum's or a flag's, seldom long, is not: inline it
  // lengthened classes of many enums by a tenth).
  [[gnu::always_inline]] int32_t readInt32() {
    return static_cast<int32_t>(readRawVarint<uint32_t, true>());
  }
  [[gnu::always_inline]] int32_t readSInt32() {
    return wire::zigzagDecode32(static_cast<uint32_t>(readRawVarint<uint32_t, true>()));
  }
  [[gnu::always_inline]] int64_t readInt64() { return static_cast<int64_t>(readRawVarint64()); }
  [[gnu::always_inline]] uint64_t readUInt64() { return readRawVarint64(); }
  // The low 32 bits of the varint decide, as for every 32-bit varint kind.
  [[gnu::always_inline]] bool readBool() { return readRawVarint32() != 0; }
  [[gnu::always_inline]] float readFloat() { return std::bit_cast<float>(readRawLittleEndian32()); }
  [[gnu::always_inline]] int32_t readEnum() { return static_cast<int32_t>(readRawVarint32()); }
  std::string readString() {
    auto bytes = readLengthDelimited();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  Bytes readBytes() {
    auto bytes = readLengthDelimited();
    return Bytes(bytes.begin(), bytes.end());
  }
  // Into an existing value. A field's first value, the usual case, is made afresh and moved in:
  // assigning into the empty string took the general replace path, costlier than a new string.
  [[gnu::always_inline]] void readString(std::string& value) {
    auto bytes = readLengthDelimited();
    const char* text = reinterpret_cast<const char*>(bytes.data());
    if (value.empty()) {
      // Made in place: a string made aside and moved in paid for a second copy of a short text
      // and for the destruction of the one aside.
      std::destroy_at(&value);
      try {
        std::construct_at(&value, text, bytes.size());
      } catch (...) {
        std::construct_at(&value);
        throw;
      }
    } else {
      value.assign(text, bytes.size());
    }
  }
  [[gnu::always_inline]] void readBytes(Bytes& value) {
    auto bytes = readLengthDelimited();
    if (value.empty()) {
      if (bytes.size() >= kShortestSpareBytes) {
        assignFromSpareBytes(value, bytes);
        return;
      }
      // As for a text: the general assignment into an empty list cost more than a new one.
      value = Bytes(bytes.begin(), bytes.end());
    } else {
      value.assign(bytes.begin(), bytes.end());
    }
  }
  // A length-delimited value as a view into the input.
  [[gnu::always_inline]] std::span<const uint8_t> readLengthDelimited() {
    return readRawBytes(readLength());
  }
  // The length of a length-delimited value: a varint of at most five bytes below 2^31, as
  // libprotobuf reads it. A longer varint is malformed ("Malformed Varint", even when padded with
  // zeros), a larger value negative as a 32-bit size ("Negative Size").
  [[gnu::always_inline]] size_t readLength() {
    if (position_ < limit_) {
      const uint8_t first = position_[0];
      if (first < 0x80) {
        ++position_;
        return first;
      }
      if (position_ + 1 < limit_ && position_[1] < 0x80) {
        const size_t length = (first & 0x7Fu) | (static_cast<size_t>(position_[1]) << 7);
        position_ += 2;
        return length;
      }
    }
    const VarintRead read = readLengthSlow(position_, limit_, end_);
    position_ = read.next;
    return read.value;
  }

  // A varint of up to ten bytes whose low 32 bits are kept: a negative int32 takes ten, of which
  // the last five are only checked for their end.
  [[gnu::always_inline]] uint32_t readRawVarint32() {
    return static_cast<uint32_t>(readRawVarint<uint32_t>());
  }
  [[gnu::always_inline]] uint64_t readRawVarint64() { return readRawVarint<uint64_t>(); }
  // One load on a little-endian machine: the loop over the bytes was left a loop, several times
  // the cost of the rest of a float field.
  [[gnu::always_inline]] uint32_t readRawLittleEndian32() { return readLittleEndian<uint32_t>(); }
  [[gnu::always_inline]] uint64_t readRawLittleEndian64() { return readLittleEndian<uint64_t>(); }
  [[gnu::always_inline]] std::span<const uint8_t> readRawBytes(size_t length) {
    if (length > static_cast<size_t>(limit_ - position_)) throwTruncated();
    const uint8_t* start = position_;
    position_ += length;
    return {start, length};
  }

  // Limits are absolute positions; pushLimit answers the previous limit for popLimit.
  [[gnu::always_inline]] size_t pushLimit(size_t byteLimit) {
    if (byteLimit > static_cast<size_t>(limit_ - position_)) throwTruncated();
    const size_t old = static_cast<size_t>(limit_ - begin_);
    limit_ = position_ + byteLimit;
    return old;
  }
  [[gnu::always_inline]] void popLimit(size_t oldLimit) { limit_ = begin_ + oldLimit; }
  [[gnu::always_inline]] size_t bytesUntilLimit() const {
    return static_cast<size_t>(limit_ - position_);
  }
  // How many varints end before the limit.
  [[gnu::always_inline]] size_t varintsUntilLimit() const {
    size_t count = 0;
    for (const uint8_t* byte = position_; byte != limit_; ++byte) count += *byte < 0x80 ? 1 : 0;
    return count;
  }
  bool isAtEnd() const { return position_ == limit_; }
  size_t position() const { return static_cast<size_t>(position_ - begin_); }

  // Reads a length-prefixed message into `builder` with `registry`, refusing to nest deeper
  // than kRecursionLimit messages and requiring that the nested input ends at its length.
  void readMessage(Builder& builder, const ExtensionRegistry& registry);
  // The same for a builder whose class the caller knows, which saves the virtual call.
  template <class SomeBuilder>
  void readMessage(SomeBuilder& builder, const ExtensionRegistry& registry) {
    readNested([&] { builder.mergeFromCodedInputStream(*this, registry); });
  }
  // Reads a length-prefixed message with `readFields`, which reads fields up to the limit, under
  // the same depth and end checks.
  template <class ReadFields>
  void readNested(ReadFields&& readFields) {
    const size_t length = readLength();
    enterNested();
    const size_t oldLimit = pushLimit(length);
    readFields();
    leaveMessage(oldLimit);
  }
  // Reads the fields of a group up to its end-group tag into `builder`.
  void readUnknownGroup(int32_t fieldNumber, UnknownFieldSet_Builder& builder);

 private:
  friend class LocalInput;
  friend class WholeInput;

  // Lengths of nested messages and most numbers take one or two bytes; a one-byte value is often
  // the last byte of a message. A longer varint goes on out of line from its third byte with the
  // value of its first two, which are not read again.
  template <class Value, bool kLongInline = false>
  [[gnu::always_inline]] uint64_t readRawVarint() {
    if (position_ < limit_) {
      const uint8_t first = position_[0];
      if (first < 0x80) {
        ++position_;
        return first;
      }
      // The second byte's place against the limit, one comparison with the place after the first
      // byte, which the one-byte case already computed.
      if (position_ + 1 < limit_) {
        const uint8_t second = position_[1];
        if (second < 0x80) {
          position_ += 2;
          return (first & 0x7Fu) | (static_cast<Value>(second) << 7);
        }
        // The second byte's value less one removes the first byte's continuation bit.
        const Value value = first + (static_cast<Value>(second - 1) << 7);
        VarintRead read;
        if constexpr (sizeof(Value) == sizeof(uint32_t)) {
          if constexpr (kLongInline) {
            // As addresses, so the comparison needs no subtraction nor a place past the input.
            read = reinterpret_cast<uintptr_t>(position_) + kLongestVarint <=
                           reinterpret_cast<uintptr_t>(end_)
                       ? readVarint32Past2Ahead(position_, limit_, value)
                       : readVarint32Past2NearEnd(position_, limit_, value);
          } else {
            read = readVarint32Past2(position_, limit_, end_, value);
          }
        } else {
          read = readVarintPast2(position_, limit_, end_, value);
        }
        position_ = read.next;
        return read.value;
      }
    }
    const VarintRead read = readVarintSlow(position_, limit_, end_);
    position_ = read.next;
    return read.value;
  }

  template <class Word>
  [[gnu::always_inline]] Word readLittleEndian() {
    auto bytes = readRawBytes(sizeof(Word));
    Word value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, bytes.data(), sizeof(Word));
    } else {
      for (size_t i = 0; i < sizeof(Word); ++i) value |= static_cast<Word>(bytes[i]) << (8 * i);
    }
    return value;
  }

  struct VarintRead {
    uint64_t value;
    const uint8_t* next;
  };

  // A tag of three bytes or more, one cut short, or the end of the input (tag 0); as
  // readVarintSlow, by value.
  static VarintRead readTagSlow(const uint8_t* position, const uint8_t* limit, const uint8_t* end);
  [[noreturn]] static void throwInvalidTag();
  // Takes the place `other` reached, which read on from this stream's place.
  void takePositionFrom(const CodedInputStream& other) {
    position_ = other.position_;
    limit_ = other.limit_;
    lastTag_ = other.lastTag_;
  }
  // A varint of three bytes or more, or one that meets the limit. Takes the position and the
  // bounds by value and answers where the varint ended, so the caller's position stays in a
  // register and no store into the message being read makes it read the position again.
  static VarintRead readVarintSlow(const uint8_t* position, const uint8_t* limit,
                                   const uint8_t* end);
  // A varint whose first two bytes, both before the limit, continue it, and whose value so far
  // is `value` (the second byte's continuation bit still in it). The first keeps only the low 32
  // bits, so reads no value from the sixth byte on.
  static VarintRead readVarint32Past2(const uint8_t* position, const uint8_t* limit,
                                      const uint8_t* end, uint32_t value);
  static VarintRead readVarintPast2(const uint8_t* position, const uint8_t* limit,
                                    const uint8_t* end, uint64_t value);
  // The same with fewer than ten bytes of input after `position`.
  static VarintRead readVarint32Past2NearEnd(const uint8_t* position, const uint8_t* limit,
                                             uint32_t value);
  static constexpr size_t kLongestVarint = 10;
  // As readVarint32Past2 with ten bytes of input after `position`, inline: on samples of long
  // numbers the call cost as much as the bytes' reading. The three bytes that still add to the
  // value are read one by one; the five after them only end the varint (a negative number's are
  // always the same) and are looked for in one word: byte by byte they cost a negative number more
  // than the rest of its field.
  [[gnu::always_inline]] static VarintRead readVarint32Past2Ahead(const uint8_t* position,
                                                                  const uint8_t* limit,
                                                                  uint32_t value) {
    size_t length = 3;
    const uint32_t third = position[2];
    value += (third - 1) << 14;
    if (third >= 0x80) {
      const uint32_t fourth = position[3];
      value += (fourth - 1) << 21;
      length = 4;
      if (fourth >= 0x80) {
        const uint32_t fifth = position[4];
        value += (fifth - 1) << 28;
        length = 5;
        if (fifth >= 0x80) {
          uint64_t word = 0;
          if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&word, position + 2, sizeof word);
          } else {
            for (size_t i = 0; i < sizeof word; ++i) word |= uint64_t{position[2 + i]} << (8 * i);
          }
          // The continuation bits of the bytes 5 to 9.
          const uint64_t ends = ~word & 0x8080808080000000u;
          if (ends == 0) throwVarintWithoutEnd(position, limit);
          length = 3 + static_cast<size_t>(std::countr_zero(ends)) / 8;
        }
      }
    }
    // Within the ten bytes that follow, so a place in the input: compared with the limit, it
    // takes no subtraction.
    const uint8_t* next = position + length;
    if (next > limit) throwTruncated();
    return {value, next};
  }
  // Ten bytes of a varint without its end: cut short by the limit, or malformed.
  [[noreturn]] static void throwVarintWithoutEnd(const uint8_t* position, const uint8_t* limit);
  [[noreturn]] static void throwTruncated();
  [[noreturn]] static void throwMalformedVarint();
  void enterNested() {
    if (recursionDepth_ >= kRecursionLimit) throwRecursionLimit();
    ++recursionDepth_;
  }
  void leaveNested() { --recursionDepth_; }
  // Checks that a nested message ended at its length and returns to the enclosing one; inline, as
  // the call cost more than the check.
  [[gnu::always_inline]] void leaveMessage(size_t oldLimit) {
    if (lastTag_ != 0 || position_ != limit_) throwInvalidEndTag();
    popLimit(oldLimit);
    leaveNested();
  }
  [[noreturn]] static void throwRecursionLimit();
  [[noreturn]] static void throwInvalidEndTag();
  // A length of three bytes or more, one cut short, or one refused (as readLength says).
  static VarintRead readLengthSlow(const uint8_t* position, const uint8_t* limit,
                                   const uint8_t* end);
  [[noreturn]] static void throwNegativeSize();

  // Pointers rather than offsets: a store of a 64-bit number into the message being read cannot
  // alias them, so the compiler keeps them in registers across a field's store.
  const uint8_t* begin_;
  const uint8_t* position_;
  const uint8_t* limit_;
  // The end of the whole input, which a varint may be read up to before its end is checked
  // against the limit.
  const uint8_t* end_;
  uint32_t lastTag_ = 0;
  int recursionDepth_ = 0;
};

// A parse loop's own copy of a stream. The loop reads through the copy, whose position then stays
// in registers, since no function the loop calls is handed the copy: `shared()` lends the stream
// itself, brought up to date, to a call that reads on (a nested message, an unknown field, an
// extension) and takes its position back after it. The stream is brought up to date when the copy
// goes. A call handed the copy itself still reads correctly, only slower.
class LocalInput : public CodedInputStream {
 public:
  explicit LocalInput(CodedInputStream& stream) : CodedInputStream(stream), stream_(stream) {}
  ~LocalInput() { stream_.takePositionFrom(*this); }
  LocalInput(const LocalInput&) = delete;
  LocalInput& operator=(const LocalInput&) = delete;

  // The stream for the length of one full expression.
  class Loan {
   public:
    explicit Loan(LocalInput& local) : local_(local) { local.stream_.takePositionFrom(local); }
    ~Loan() { local_.takePositionFrom(local_.stream_); }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    operator CodedInputStream&() const { return local_.stream_; }
    CodedInputStream* operator->() const { return &local_.stream_; }

   private:
    LocalInput& local_;
  };
  Loan shared() { return Loan(*this); }

 private:
  CodedInputStream& stream_;
};

// The stream of a parse of a whole encoding that reads it in one loop: a LocalInput with no stream
// behind it, so the parse sets up no stream in memory to copy from and back.
class WholeInput : public CodedInputStream {
 public:
  explicit WholeInput(std::span<const uint8_t> data) : CodedInputStream(data) {}
  WholeInput(const WholeInput&) = delete;
  WholeInput& operator=(const WholeInput&) = delete;

  // Reads a field no field of the message takes into `fields` (an UnknownFieldSet_Builder),
  // answering false at an end-group tag, as mergeFieldFrom does, through a stream lent for the
  // call whose place the input then takes. Nothing keeps the input's address: an object holding it
  // (as LocalInput's loan does) kept the input in memory through the whole parse.
  template <class Fields>
  [[gnu::always_inline]] bool mergeUnknownField(Fields& fields, uint32_t tag) {
    CodedInputStream lent(*this);
    const bool more = fields.mergeFieldFrom(tag, lent);
    takePositionFrom(lent);
    return more;
  }
};

}  // namespace ovpb
