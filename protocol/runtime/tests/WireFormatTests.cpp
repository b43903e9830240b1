#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/runtime/CodedOutputStream.h"
#include "protocol/runtime/tests/TestRecord.h"
#include "protocol/tests/MessageTestSupport.h"

namespace {

using ovtest::fromHex;
using ovtest::toHex;

struct GoldenCase {
  const char* what;
  std::shared_ptr<const TestRecord> message;
  const char* hex;
  // Parsing gives back an equal message, except where the encoding cannot carry the
  // difference (an invalid enum, a present empty list).
  bool roundTrips = true;
};

TEST(WireFormat, EncodesEachKindByteForByte) {
  const int32_t packed[] = {1, -1, 300};
  const GoldenCase cases[] = {
      {"enum 5 in field 1", TestRecord::builder().setKind(5).build(), "08 05"},
      {"int32 -1 in field 3 takes ten bytes", TestRecord::builder().setCount(-1).build(),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"negative enum takes five bytes", TestRecord::builder().setKind(-2).build(),
       "08 FE FF FF FF 0F", false},
      {"a field set to its default is written", TestRecord::builder().setCount(0).build(), "18 00"},
      {"string", TestRecord::builder().setName("ab").build(), "12 02 61 62"},
      {"repeated strings, one tag each", TestRecord::builder().addTags("a").addTags("b").build(),
       "2A 01 61 2A 01 62"},
      {"packed int32 run", TestRecord::builder().setValuesValues(packed, 3).build(),
       "32 0D 01 FF FF FF FF FF FF FF FF FF 01 AC 02"},
      {"empty packed list writes nothing", TestRecord::builder().setValuesArray({}).build(), "",
       false},
      {"bytes", TestRecord::builder().setBlob({0x00, 0xFF}).build(), "3A 02 00 FF"},
      {"nested message with its length",
       TestRecord::builder().setChild(TestRecord::builder().setKind(2).build()).build(),
       "22 02 08 02"},
      {"fields in ascending number whatever the setting order",
       TestRecord::builder().setBlob({1}).setCount(1).setKind(1).build(), "08 01 18 01 3A 01 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(toHex(c.message->data()), c.hex);
    EXPECT_EQ(c.message->serializedSize(), c.message->data().size());
    EXPECT_EQ(TestRecord::parseFromData(c.message->data())->isEqual(*c.message), c.roundTrips);
  }
}

TEST(WireFormat, EncodesExtensionsAfterFieldsAndUnknownFieldsLast) {
  auto note = TestNote::builder().setText("n").build();
  auto withUnknown = TestRecord::parseFromData(fromHex("F8 01 07"));  // field 31, varint 7
  auto message = TestRecord::builderWithPrototype(*withUnknown)
                     .setExtension(testNoteExtension(), note)
                     .setKind(3)
                     .build();
  EXPECT_EQ(toHex(message->data()), "08 03 A2 06 03 0A 01 6E F8 01 07");
}

// The computed size of a varint decides the buffer a message is written into, so it must agree
// with the bytes written at every length, one to ten.
TEST(WireFormat, VarintSizesAgreeWithTheBytesWrittenAtEveryLength) {
  for (int bits = 0; bits <= 64; ++bits) {
    for (uint64_t value : {bits == 0 ? 0 : (uint64_t{1} << (bits - 1)),
                           bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1}) {
      SCOPED_TRACE(value);
      uint8_t buffer[10];
      ovpb::CodedOutputStream output(buffer, sizeof buffer);
      output.writeRawVarint64(value);
      EXPECT_EQ(ovpb::wire::varint64Size(value), output.bytesWritten());
      if (bits <= 32) {
        EXPECT_EQ(ovpb::wire::varint32Size(static_cast<uint32_t>(value)), output.bytesWritten());
      }
    }
  }
}

// The bytes of a varint, written out by hand so that the writers are checked against something
// they do not share.
ovpb::Bytes varintBytes(uint64_t value) {
  ovpb::Bytes bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}

ovpb::Bytes joined(std::initializer_list<ovpb::Bytes> parts) {
  ovpb::Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct FieldWriteCase {
  std::string what;
  std::function<void(ovpb::OutputCursor&)> write;
  ovpb::Bytes expected;
};

// Each whole-field writer checks the space for its tag and value once and then writes unchecked:
// a varint against its longest, or near the end against its exact size; texts are copied in
// blocks that depend on their length. Written into a buffer of exactly its
// size, a field gives the expected bytes; into any shorter one, it throws and stores nothing past
// the buffer.
TEST(WireFormat, FieldWritersFillTheirExactSpaceAndRefuseAnyLess) {
  std::vector<FieldWriteCase> cases;
  for (int32_t field : {1, 15, 16, 2047, 2048}) {
    const auto varintTag = varintBytes(ovpb::wire::makeTag(field, ovpb::WireType::Varint));
    const auto lengthTag = varintBytes(ovpb::wire::makeTag(field, ovpb::WireType::LengthDelimited));
    // The first and last value of each length, one byte to ten.
    std::vector<uint64_t> values = {0, ~uint64_t{0}};
    for (int bits = 7; bits < 64; bits += 7) {
      values.push_back((uint64_t{1} << bits) - 1);
      values.push_back(uint64_t{1} << bits);
    }
    for (uint64_t value : values) {
      cases.push_back({"uint64 " + std::to_string(value) + " in field " + std::to_string(field),
                       [=](ovpb::OutputCursor& out) { out.writeUInt64(field, value); },
                       joined({varintTag, varintBytes(value)})});
      // A packed run's element, with no tag.
      if (field == 1)
        cases.push_back({"uint64 " + std::to_string(value) + " alone",
                         [=](ovpb::OutputCursor& out) { out.writeUInt64NoTag(value); },
                         varintBytes(value)});
    }
    for (int32_t value :
         {-1, -300000, -123456789, 0, 127, 128, 16383, 16384, INT32_MAX, INT32_MIN}) {
      const uint64_t extended = static_cast<uint64_t>(static_cast<int64_t>(value));
      cases.push_back({"int32 " + std::to_string(value) + " in field " + std::to_string(field),
                       [=](ovpb::OutputCursor& out) { out.writeInt32(field, value); },
                       joined({varintTag, varintBytes(extended)})});
      cases.push_back({"enum " + std::to_string(value) + " in field " + std::to_string(field),
                       [=](ovpb::OutputCursor& out) { out.writeEnum(field, value); },
                       joined({varintTag, varintBytes(static_cast<uint32_t>(value))})});
      cases.push_back({"sint32 " + std::to_string(value) + " in field " + std::to_string(field),
                       [=](ovpb::OutputCursor& out) { out.writeSInt32(field, value); },
                       joined({varintTag, varintBytes(ovpb::wire::zigzagEncode32(value))})});
    }
    for (bool value : {false, true}) {
      cases.push_back(
          {std::string("bool ") + (value ? "true" : "false") + " in field " + std::to_string(field),
           [=](ovpb::OutputCursor& out) { out.writeBool(field, value); },
           joined({varintTag, {static_cast<uint8_t>(value)}})});
    }
    for (size_t length :
         {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 300}) {
      std::string text(length, ' ');
      for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
      cases.push_back(
          {"text of " + std::to_string(length) + " in field " + std::to_string(field),
           [=](ovpb::OutputCursor& out) { out.writeString(field, text); },
           joined({lengthTag, varintBytes(length), ovpb::Bytes(text.begin(), text.end())})});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr uint8_t kGuard = 0xEE;
    for (size_t room = 0; room <= c.expected.size(); ++room) {
      ovpb::Bytes buffer(room + 16, kGuard);
      ovpb::OutputCursor out(buffer.data(), buffer.data() + room);
      if (room == c.expected.size()) {
        c.write(out);
        EXPECT_EQ(out.position(), buffer.data() + room);
        EXPECT_EQ(ovpb::Bytes(buffer.begin(), buffer.begin() + room), c.expected);
      } else {
        EXPECT_THROW(c.write(out), std::logic_error);
      }
      EXPECT_EQ(ovpb::Bytes(buffer.begin() + room, buffer.end()), ovpb::Bytes(16, kGuard));
    }
  }
}

struct NestedMessageCase {
  size_t blob;
  int32_t field;
  // The field is TestRecord's child, so the bytes are also those of a record holding it.
  bool roundTrips;
};

// A nested message's length takes one, two or three bytes (a message of 128 bytes or more takes
// two, of 16384 or more three), and its tag one or two. Written into a buffer of exactly its
// size, it gives its tag, its length and its bytes; into one that ends within the tag and length,
// or anywhere short of the whole, it throws and stores nothing past the buffer. As a record's
// child, the record's writer gives the same bytes and they parse back to the record.
TEST(WireFormat, NestedMessagesFillTheirExactSpaceRefuseLessAndRoundTrip) {
  const NestedMessageCase cases[] = {
      {0, 4, true},        {0, 300, false},   {124, 4, true},      {124, 300, false},
      {125, 4, true},      {125, 300, false}, {126, 4, true},      {16380, 4, true},
      {16380, 300, false}, {16381, 4, true},  {16381, 300, false}, {20000, 4, true},
  };
  for (const NestedMessageCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.blob) + " in field " + std::to_string(c.field));
    auto child = TestRecord::builder().setBlob(ovpb::Bytes(c.blob, 0x5A)).build();
    const ovpb::Bytes expected =
        joined({varintBytes(ovpb::wire::makeTag(c.field, ovpb::WireType::LengthDelimited)),
                varintBytes(child->serializedSize()), child->data()});
    std::vector<size_t> rooms = {expected.size() - 1, expected.size()};
    for (size_t room = 0; room < std::min<size_t>(6, expected.size() - 1); ++room) {
      rooms.push_back(room);
    }
    for (size_t room : rooms) {
      ovpb::Bytes buffer(room + 16, 0xEE);
      ovpb::OutputCursor out(buffer.data(), buffer.data() + room);
      if (room == expected.size()) {
        out.writeMessage(c.field, *child);
        EXPECT_EQ(ovpb::Bytes(buffer.begin(), buffer.begin() + room), expected);
      } else {
        EXPECT_THROW(out.writeMessage(c.field, *child), std::logic_error);
      }
      EXPECT_EQ(ovpb::Bytes(buffer.begin() + room, buffer.end()), ovpb::Bytes(16, 0xEE));
    }
    if (c.roundTrips) {
      auto record = TestRecord::builder().setChild(child).build();
      EXPECT_EQ(record->serializedSize(), expected.size());
      EXPECT_EQ(record->data(), expected);
      EXPECT_TRUE(TestRecord::parseFromData(expected)->isEqual(*record));
    }
  }
}

}  // namespace
