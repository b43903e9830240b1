/*
 * These tests feed hand-written bytes to the parser and check the resulting fields, the re-encoded
 * bytes or the reason for refusal. Hex strings are turned into bytes and passed to TestRecord,
 * whose parse loop reads a tag, then a value, until the input or the enclosing length ends. Many
 * inputs sit right at a boundary, because the stream reads varints differently near the end of the
 * input than in its middle. The last test damages a valid encoding in many ways and accepts either
 * a clean refusal or a message that survives another round trip.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "protocol/runtime/CodedInputStream.h"
#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/runtime/tests/TestRecord.h"
#include "protocol/tests/MessageTestSupport.h"

namespace {

using ovtest::fromHex;
using ovtest::toHex;

// One row of the table: the label shown when a check fails, the input bytes in hex, and the exact
// reason the exception must carry.
struct MalformedCase {
  const char* what;
  const char* hex;
  const char* reason;
};

TEST(Parsing, RefusesMalformedInputWithTheRightReason) {
  // A tag is the field number times 8 plus the wire type, so 0C is 12, field 1 with an end-group
  // type. In 12 05 61 a string claims five bytes and has one. The length FF FF FF FF 0F has all 32
  // bits set, which is -1 as a signed number. F3 01 opens group 30, while FC 02 closes group 47.
  const MalformedCase cases[] = {
      {"literal tag 0", "00", "Invalid Tag"},
      {"field number 0 with a wire type", "02 00", "Invalid Tag"},
      {"tag 0 in two bytes", "80 00", "Invalid Tag"},
      {"field number 0 with a wire type in two bytes", "82 00 00", "Invalid Tag"},
      {"end-group tag where the message should end", "0C", "Invalid End Tag"},
      {"end-group tag inside a nested message", "22 01 0C", "Invalid End Tag"},
      {"wire type 6", "0E", "Invalid Wire Type"},
      {"wire type 7", "0F", "Invalid Wire Type"},
      {"varint cut short", "18 FF", "Truncated Message"},
      {"string longer than the input", "12 05 61", "Truncated Message"},
      {"nested length beyond the input", "22 05 08", "Truncated Message"},
      {"packed run beyond the input", "32 04 01", "Truncated Message"},
      {"fixed32 cut short", "F5 01 01 02", "Truncated Message"},
      {"fixed64 cut short", "F1 01 01 02 03", "Truncated Message"},
      {"varint of eleven bytes", "18 FF FF FF FF FF FF FF FF FF FF 01", "Malformed Varint"},
      {"varint of eleven bytes at the end of the input", "18 FF FF FF FF FF FF FF FF FF FF",
       "Malformed Varint"},
      // A varint is read ahead of its limit when ten bytes of input follow it; its end is then
      // held against the limit.
      {"varint ending past a nested message's end", "22 02 18 FF 01 12 06 61 62 63 64 65 66",
       "Truncated Message"},
      {"ten continuation bytes across a nested message's end",
       "22 03 18 FF FF FF FF FF FF FF FF FF FF 01", "Truncated Message"},
      // Within ten bytes of the input's end a varint may take only the bytes before its limit.
      {"varint crossing a nested message's end near the input's end", "22 02 18 FF 01",
       "Truncated Message"},
      {"nine continuation bytes at the end of the input", "18 FF FF FF FF FF FF FF FF FF",
       "Truncated Message"},
      // With five bytes or more before the limit, the first five are read with one check.
      {"five continuation bytes at the end of the input", "18 FF FF FF FF FF", "Truncated Message"},
      {"varint crossing a nested message's end four bytes in", "22 05 18 FF FF FF FF 01",
       "Truncated Message"},
      {"varint crossing a nested message's end five bytes in", "22 06 18 FF FF FF FF FF 01",
       "Truncated Message"},
      {"two-byte tag cut at the end of the input", "08 01 A0", "Truncated Message"},
      {"negative length", "12 FF FF FF FF 0F", "Negative Size"},
      {"unterminated group", "F3 01 08 01", "Invalid End Tag"},
      {"group closed by another number", "F3 01 FC 02", "Invalid End Tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      TestRecord::parseFromData(fromHex(c.hex));
      // Reaching this line means the input was accepted, which is a failure for every row of the
      // table.
      ADD_FAILURE() << "parsed";
    } catch (const ovpb::ProtocolBufferException& e) {
      // The kind is the same for all malformed input; only the reason tells the rows apart.
      EXPECT_EQ(e.kind(), "InvalidProtocolBuffer");
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

// Varints of every width, read where ten bytes follow them (read ahead, then held against the
// end) and where they end at the input's last byte (read byte by byte): as an int32, of which the
// low 32 bits count, and as an unknown field, which keeps all 64.
TEST(Parsing, ReadsVarintsOfEveryWidthAheadOfTheEndAndAtIt) {
  // Each varint has two expected results: the low 32 bits taken as a signed count, and the full 64
  // bits kept when the field is unknown.
  struct Case {
    const char* what;
    const char* varint;
    int32_t count;
    uint64_t unknown;
  };
  // Each byte carries seven bits, lowest group first: AC 02 is 44 plus 2 times 128, or 300. FF FF
  // FF FF 7F sets 35 bits, so the unknown value is 0x7FFFFFFFF while its low 32 bits read as -1.
  // The tenth byte has room for bit 63 alone, so 7F there counts as 1.
  const Case cases[] = {
      {"one byte", "05", 5, 5},
      {"two bytes", "AC 02", 300, 300},
      {"three bytes", "80 80 04", 65536, 65536},
      {"four bytes", "81 80 80 04", 8388609, 8388609},
      {"five bytes", "FF FF FF FF 07", 2147483647, 2147483647},
      {"five bytes, bits beyond the 32nd", "FF FF FF FF 7F", -1, 0x7FFFFFFFFull},
      {"six bytes", "80 80 80 80 80 01", 0, uint64_t{1} << 35},
      {"eight bytes", "FF FF FF FF FF FF FF 7F", -1, (uint64_t{1} << 56) - 1},
      {"nine bytes", "81 80 80 80 80 80 80 80 7F", 1, (uint64_t{0x7F} << 56) + 1},
      {"ten bytes, a negative number", "FF FF FF FF FF FF FF FF FF 01", -1, ~uint64_t{0}},
      {"ten bytes, a negative number of more than one byte", "A0 D8 ED FF FF FF FF FF FF 01",
       -300000, static_cast<uint64_t>(int64_t{-300000})},
      {"ten bytes, bits beyond the 64th dropped", "80 80 80 80 80 80 80 80 80 7F", 0,
       uint64_t{1} << 63},
  };
  // This is field 2 with a ten-letter string, twelve bytes in all, enough to put at least ten
  // bytes after any varint in the table. Reading the name back also proves that the varint
  // consumed exactly its own bytes.
  const std::string padding = " 12 0A 61 62 63 64 65 66 67 68 69 6A";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto atTheEnd = TestRecord::parseFromData(fromHex(std::string("18 ") + c.varint));
    EXPECT_EQ(atTheEnd->count(), c.count);
    const auto ahead = TestRecord::parseFromData(fromHex(std::string("18 ") + c.varint + padding));
    EXPECT_EQ(ahead->count(), c.count);
    EXPECT_EQ(ahead->name(), "abcdefghij");
    // A0 01 is tag 160, field 20 as a varint, which TestRecord does not know. An empty tail tests
    // the read at the end of the input, the padding the read ahead of it.
    for (const std::string& tail : {std::string(), padding}) {
      const auto unknown =
          TestRecord::parseFromData(fromHex("A0 01 " + std::string(c.varint) + tail));
      EXPECT_EQ(unknown->unknownFields()->fields().at(20).varints,
                std::vector<uint64_t>{c.unknown});
    }
  }
}

// Wraps a small record in the given number of parents, from the inside out. The outermost record
// is not counted: a depth of 64 means 64 child fields inside one another, and 0 gives the plain
// record.
ovpb::Bytes nestedChildren(int depth) {
  auto message = TestRecord::builder().setKind(1).build();
  for (int i = 0; i < depth; ++i) message = TestRecord::builder().setChild(message).build();
  return message->data();
}

// The limit applies to parsing only, so the builder can produce the deeper message that the parser
// then refuses.
TEST(Parsing, AcceptsSixtyFourNestedMessagesAndRefusesSixtyFive) {
  EXPECT_NO_THROW(TestRecord::parseFromData(nestedChildren(64)));
  try {
    TestRecord::parseFromData(nestedChildren(65));
    ADD_FAILURE() << "parsed";
  } catch (const ovpb::ProtocolBufferException& e) {
    EXPECT_EQ(e.reason(), "Recursion Limit Exceeded");
  }
}

// A nested message ends at its length, whatever the bytes after it: a tag whose first byte is
// the message's last is cut short there, though the input holds its second byte, and a read
// never passes the limit.
TEST(Parsing, ATwoByteTagStraddlingANestedMessagesEndIsCutShortAtItsLimit) {
  // A child of one byte, 0x88, the first of field 17's tag; 0x01 after it completes that tag.
  const ovpb::Bytes bytes = fromHex("22 01 88 01 08 01");
  ovpb::CodedInputStream input(bytes);
  ASSERT_EQ(input.readTag(), 0x22u);
  // The child's length is 1, so the limit lies at position 3. The call returns the previous limit,
  // which has to be handed back to popLimit once the child is done.
  const size_t outer = input.pushLimit(input.readRawVarint32());
  try {
    input.readTag();
    ADD_FAILURE() << "read a tag across the limit";
  } catch (const ovpb::ProtocolBufferException& e) {
    EXPECT_EQ(e.reason(), "Truncated Message");
  }
  // The failed read must not have moved beyond the child's single byte.
  EXPECT_LE(input.position(), 3u);
  input.popLimit(outer);

  // The same bytes go through the full parser, which must give the same reason as the bare stream.
  try {
    TestRecord::parseFromData(bytes);
    ADD_FAILURE() << "parsed";
  } catch (const ovpb::ProtocolBufferException& e) {
    EXPECT_EQ(e.reason(), "Truncated Message");
  }
}

TEST(Parsing, KeepsUnknownFieldsAndWritesThemBackInCanonicalOrder) {
  // Arrival order: 20 varint, 9 length-delimited, 9 group, 9 fixed64, 9 fixed32, 9 varint,
  // then a known field.
  const auto input = fromHex(
      "A0 01 05  4A 01 7A  4B 08 01 4C  49 01 00 00 00 00 00 00 00"
      "  4D 02 00 00 00  48 03  08 02");
  auto message = TestRecord::parseFromData(input);
  // The known field comes last in the input, after six unknown ones, and is still recognised.
  EXPECT_EQ(message->kind(), 2);
  // Five different wire types arrived under number 9. Each goes to a list of its own, so none
  // overwrites another.
  const auto& field9 = message->unknownFields()->fields().at(9);
  EXPECT_EQ(field9.varints, std::vector<uint64_t>{3});
  EXPECT_EQ(field9.fixed32s, std::vector<uint32_t>{2});
  EXPECT_EQ(field9.fixed64s, std::vector<uint64_t>{1});
  EXPECT_EQ(field9.lengthDelimited.size(), 1u);
  EXPECT_EQ(field9.groups.size(), 1u);
  // Known fields are written first, then unknown ones by ascending number. Within number 9 the
  // order is varint, fixed32, fixed64, length-delimited, group, whatever the order of arrival.
  EXPECT_EQ(toHex(message->data()),
            toHex(fromHex("08 02  48 03  4D 02 00 00 00  49 01 00 00 00 00 00 00 00  4A 01 7A"
                          "  4B 08 01 4C  A0 01 05")));
  // The printed form follows the same order. The bracket that closes a group has no line break
  // after it, so field 20 continues on that line.
  EXPECT_EQ(message->description(), "kind: 2\n9: 3\n9: 2\n9: 1\n9: <7a>\n9: [\n  1: 1\n]20: 5\n");
}

TEST(Parsing, OutOfRangeEnumBecomesAnUnknownVarintOfTheSameNumber) {
  struct Case {
    const char* what;
    const char* input;
    bool hasKind;
    int32_t kind;
    const char* reencoded;
  };
  // Valid kinds are 1 to 5, and an unset kind reads as 1. In the last row 3 is stored as the kind
  // and 9 becomes an unknown varint under number 1. The known field is written before the unknown
  // one, so the output equals the input.
  const Case cases[] = {
      {"above the range", "08 06", false, 1, "08 06"},
      {"zero", "08 00", false, 1, "08 00"},
      {"negative, kept sign-extended", "08 FF FF FF FF FF FF FF FF FF 01", false, 1,
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"earlier valid value stays", "08 03 08 09", true, 3, "08 03 08 09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto message = TestRecord::parseFromData(fromHex(c.input));
    EXPECT_EQ(message->hasKind(), c.hasKind);
    EXPECT_EQ(message->kind(), c.kind);
    EXPECT_EQ(toHex(message->data()), c.reencoded);
  }
}

// The second child holds only a count of 5, yet the kind of 2 from the first must survive: the
// parser continues from the child it already has.
TEST(Parsing, RepeatedOccurrencesMergeReplaceOrAppendByKind) {
  const auto input = fromHex(
      "22 02 08 02  22 02 18 05"  // child twice: merged
      "  18 01 18 02"             // scalar twice: last wins
      "  2A 01 61 2A 01 62"       // repeated string: appended
      "  32 01 07 32 01 08");     // packed run twice: appended
  auto message = TestRecord::parseFromData(input);
  EXPECT_EQ(message->child()->kind(), 2);
  EXPECT_EQ(message->child()->count(), 5);
  EXPECT_EQ(message->count(), 2);
  EXPECT_EQ(message->tags(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(message->values(), (std::vector<int32_t>{7, 8}));
}

// Byte 30 is 48, field 6 as a varint, while the parser knows field 6 only as 50, the packed form.
// The element is kept as unknown and written back unchanged.
TEST(Parsing, PackedFieldMetElementByElementIsUnknown) {
  auto message = TestRecord::parseFromData(fromHex("30 07"));
  EXPECT_TRUE(message->values().empty());
  EXPECT_EQ(message->unknownFields()->fields().at(6).varints, std::vector<uint64_t>{7});
  EXPECT_EQ(toHex(message->data()), "30 07");
}

TEST(Parsing, ParsesFromStreamsLikeFromData) {
  auto original = TestRecord::builder().setName("stream").addValues(3).build();
  const auto bytes = original->data();
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  EXPECT_TRUE(TestRecord::parseFromInputStream(in)->isEqual(*original));
  ovpb::CodedInputStream coded(bytes);
  EXPECT_TRUE(TestRecord::parseFromCodedInputStream(coded)->isEqual(*original));
}

TEST(Parsing, DamagedInputNeverCrashes) {
  auto note = TestNote::builder().setText("payload").build();
  auto original = TestRecord::builder()
                      .setKind(2)
                      .setName("name")
                      .setCount(-7)
                      .setChild(TestRecord::builder().addTags("x").addValues(-1).build())
                      .addValues(1)
                      .setBlob({1, 2, 3})
                      .setExtension(testNoteExtension(), note)
                      .build();
  const ovpb::Bytes bytes = original->data();
  // With the extension registered, field 100 is parsed as a note, so damage inside it reaches the
  // nested parser too.
  ovpb::MutableExtensionRegistry registry;
  registry.addExtension(&testNoteExtension());
  // Only the library's own exception is an accepted refusal; an exception of another type would
  // escape the lambda and fail the test.
  auto tryParse = [&](const ovpb::Bytes& input) {
    try {
      auto parsed = TestRecord::parseFromData(input, registry);
      // Whatever parses must encode and parse again to an equal message.
      EXPECT_TRUE(TestRecord::parseFromData(parsed->data(), registry)->isEqual(*parsed));
    } catch (const ovpb::ProtocolBufferException&) {
    }
  };
  // Every prefix is tried, from no bytes at all to the complete message.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    tryParse(ovpb::Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length)));
  }
  // The fixed seed makes every run try the same damaged inputs, so a failure can be repeated.
  std::mt19937 random(1234);
  for (int round = 0; round < 2000; ++round) {
    auto damaged = bytes;
    for (int flips = 0; flips < 3; ++flips) {
      // The right side of an assignment is evaluated first, so the new value is drawn before the
      // position. The same position can come up twice, so a round changes at most three bytes.
      damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    }
    tryParse(damaged);
  }
}

}  // namespace
