#include <gtest/gtest.h>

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
    }
  }
}

// A nested message of 128 bytes or more takes a length of two bytes or more.
TEST(WireFormat, NestedMessagesOfEveryLengthWidthRoundTrip) {
  for (size_t blob : {size_t{125}, size_t{126}, size_t{16380}, size_t{16381}, size_t{20000}}) {
    SCOPED_TRACE(blob);
    auto child = TestRecord::builder().setBlob(ovpb::Bytes(blob, 0x5A)).build();
    auto message = TestRecord::builder().setChild(child).setKind(1).build();
    const ovpb::Bytes bytes = message->data();
    ASSERT_EQ(bytes.size(), message->serializedSize());
    const size_t childSize = child->serializedSize();
    const size_t lengthBytes = ovpb::wire::varint32Size(static_cast<uint32_t>(childSize));
    EXPECT_EQ(bytes[2], 0x22);  // after the kind, the child's tag, then its length
    EXPECT_EQ(ovpb::Bytes(bytes.begin() + 3, bytes.begin() + 3 + lengthBytes), [&] {
      ovpb::Bytes length(lengthBytes);
      ovpb::CodedOutputStream output(length.data(), length.size());
      output.writeRawVarint32(static_cast<uint32_t>(childSize));
      return length;
    }());
    EXPECT_TRUE(TestRecord::parseFromData(bytes)->isEqual(*message));
  }
}

}  // namespace
