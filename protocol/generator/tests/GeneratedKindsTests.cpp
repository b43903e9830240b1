#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "protocol/runtime/CodedOutputStream.h"
#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/tests/MessageTestSupport.h"
#include "protocol/testschema/TestschemaRoot.h"

namespace {

using ovtest::fromHex;
using ovtest::toHex;

using Fill = std::function<void(AllKinds_Builder&)>;

std::shared_ptr<const AllKinds_Leaf> leaf(const std::string& label) {
  return AllKinds_Leaf::builder().setLabel(label).build();
}

TEST(GeneratedKinds, EncodeEachKindByteForByteAndParseBack) {
  struct Case {
    const char* what;
    Fill fill;
    const char* hex;
  };
  const Case cases[] = {
      {"int32 -1", [](auto& b) { b.setInt32Value(-1); }, "08 FF FF FF FF FF FF FF FF FF 01"},
      {"sint32 -1 zigzags to 1", [](auto& b) { b.setSint32Value(-1); }, "10 01"},
      {"sint32 64 zigzags to 128", [](auto& b) { b.setSint32Value(64); }, "10 80 01"},
      {"int64 -1", [](auto& b) { b.setInt64Value(-1); }, "18 FF FF FF FF FF FF FF FF FF 01"},
      {"uint64 max", [](auto& b) { b.setUint64Value(UINT64_MAX); },
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"bool", [](auto& b) { b.setBoolValue(true); }, "28 01"},
      {"float", [](auto& b) { b.setFloatValue(1.5f); }, "35 00 00 C0 3F"},
      {"enum", [](auto& b) { b.setColour(3); }, "38 03"},
      {"string", [](auto& b) { b.setText("hi"); }, "42 02 68 69"},
      {"bytes",
       [](auto& b) {
         b.setBlob({1, 2});
       },
       "4A 02 01 02"},
      {"message", [](auto& b) { b.setLeaf(leaf("x")); }, "52 03 0A 01 78"},
      {"repeated string", [](auto& b) { b.addNames("a").addNames("b"); }, "5A 01 61 5A 01 62"},
      {"repeated message", [](auto& b) { b.addLeaves(leaf("x")); }, "62 03 0A 01 78"},
      {"repeated enum, one tag each", [](auto& b) { b.addColours(1).addColours(2); },
       "68 01 68 02"},
      {"packed int32", [](auto& b) { b.addNumbers(1).addNumbers(-1); },
       "72 0B 01 FF FF FF FF FF FF FF FF FF 01"},
      {"enum with gaps", [](auto& b) { b.setSparse(40); }, "78 28"},
      {"field 2047 takes a two-byte tag", [](auto& b) { b.setFarField(1); }, "F8 7F 01"},
      {"field 2048 takes a three-byte tag", [](auto& b) { b.setFartherField(1); }, "80 80 01 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto builder = AllKinds::builder();
    c.fill(builder);
    auto message = builder.buildPartial();
    EXPECT_EQ(toHex(message->data()), c.hex);
    auto parsed = AllKinds_Builder().mergeFromData(message->data()).buildPartial();
    EXPECT_TRUE(parsed->isEqual(*message));
    EXPECT_EQ(parsed->hash(), message->hash());
  }
}

// A parse case goes straight to the case of the tag it expects next (the next field, or a list's
// next element); any other order takes the way through the switch and must read the same.
TEST(GeneratedKinds, FieldsInAnyOrderParseAsInNumberOrder) {
  const char* inOrder =
      "08 01 10 02 5A 01 61 5A 01 62 68 01 68 02 72 02 03 04 98 01 05 F8 7F 01 80 80 01 01";
  const char* orders[] = {
      inOrder,
      "80 80 01 01 F8 7F 01 98 01 05 72 02 03 04 68 01 68 02 5A 01 61 5A 01 62 10 02 08 01",
      "5A 01 61 08 01 68 01 5A 01 62 10 02 72 01 03 68 02 98 01 05 80 80 01 01 72 01 04 F8 7F 01",
      "10 02 08 01 68 01 68 02 5A 01 61 5A 01 62 F8 7F 01 72 02 03 04 80 80 01 01 98 01 05",
  };
  const auto expected = AllKinds::parseFromData(fromHex(inOrder));
  EXPECT_EQ(expected->int32Value(), 1);
  EXPECT_EQ(expected->sint32Value(), 1);
  EXPECT_EQ(expected->names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(expected->colours(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(expected->numbers(), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(expected->requiredNumber(), 5);
  EXPECT_EQ(expected->farField(), 1);
  EXPECT_EQ(expected->fartherField(), 1);
  for (const char* order : orders) {
    SCOPED_TRACE(order);
    const auto parsed = AllKinds::parseFromData(fromHex(order));
    EXPECT_TRUE(parsed->isEqual(*expected));
    EXPECT_EQ(toHex(parsed->data()), toHex(fromHex(inOrder)));
  }
}

// Runs of number and flag fields check their room once, against their longest, and near the end
// of the room each field checks its own; a class of only such fields is written with no size
// computed first unless it holds unknown fields, and any other class while a bound of its encoding
// from lengths and counts is short, nested lengths and packed runs filled in after their content.
// Each encoding, at its shortest and longest, is what data() gives (no size computed yet) and what
// a stream of exactly its size receives (sizes computed); any shorter stream refuses it and
// receives nothing past its end.
ovpb::Bytes joined(std::initializer_list<ovpb::Bytes> parts) {
  ovpb::Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(GeneratedKinds, NumberAndFlagRunsFillTheirExactSpaceAndRefuseAnyLess) {
  struct Case {
    const char* what;
    std::shared_ptr<const ovpb::Message> message;
    ovpb::Bytes expected;
  };
  const std::string longestRun =
      "08 FF FF FF FF FF FF FF FF FF 01 10 FF FF FF FF 0F 18 FF FF FF FF FF FF FF FF FF 01 "
      "20 FF FF FF FF FF FF FF FF FF 01 28 01 35 00 00 C0 3F 38 FE FF FF FF 0F";
  const auto blobOf = [](size_t size) {
    ovpb::Bytes expected = fromHex("4A");
    if (size >= 128) expected.push_back(static_cast<uint8_t>(size | 0x80));
    expected.push_back(static_cast<uint8_t>(size >= 128 ? size >> 7 : size));
    expected.resize(expected.size() + size, 0x5A);
    return expected;
  };
  ovpb::Bytes withUnknownText = fromHex("10 05 FA 01 AC 02");  // field 31, 300 bytes
  withUnknownText.resize(withUnknownText.size() + 300, 0x61);
  const auto varint = [](uint64_t value, ovpb::Bytes& out) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(value | 0x80));
    out.push_back(static_cast<uint8_t>(value));
  };
  const auto repeated = [](const std::string& hex, size_t times) {
    ovpb::Bytes out;
    for (size_t i = 0; i < times; ++i) {
      const ovpb::Bytes once = fromHex(hex);
      out.insert(out.end(), once.begin(), once.end());
    }
    return out;
  };
  auto manyLeaves = AllKinds::builder();
  for (int i = 0; i < 10; ++i) manyLeaves.addLeaves(leaf(std::string(120, 'l')));
  std::vector<int32_t> twoByteNumbers(64, 300);
  // Each field through its own encoding, since each has its own setter.
  auto wideBuilder = WideNumbers::builder();
  auto narrowBuilder = WideNumbers::builder();
  ovpb::Bytes wide, narrow;
  for (uint32_t n = 1; n <= 24; ++n) {
    ovpb::Bytes wideField, narrowField;
    varint(n << 3, wideField);
    varint(static_cast<uint64_t>(-1 - int64_t{n}), wideField);
    varint(n << 3, narrowField);
    varint(n, narrowField);
    wideBuilder.mergeFromData(wideField);
    narrowBuilder.mergeFromData(narrowField);
    wide.insert(wide.end(), wideField.begin(), wideField.end());
    narrow.insert(narrow.end(), narrowField.begin(), narrowField.end());
  }
  const Case cases[] = {
      {"longer than the inline block at its longest", wideBuilder.build(), wide},
      {"longer than the inline block at its longest, written short", narrowBuilder.build(), narrow},
      {"an extendable class without extensions", Envelope::builder().setKind(3).build(),
       fromHex("08 03")},
      {"an extendable class with an extension",
       Envelope::builder()
           .setKind(3)
           .setExtension(Payload::payload(), Payload::builder().setBody("b").build())
           .build(),
       fromHex("08 03 A2 06 03 0A 01 62")},
      {"an extension payload past the inline block",
       Envelope::builder()
           .setKind(3)
           .setExtension(Payload::payload(),
                         Payload::builder().setBody(std::string(240, 'b')).build())
           .build(),
       joined({fromHex("08 03 A2 06 F3 01 0A F0 01"), ovpb::Bytes(240, 'b')})},
      {"a run at its longest",
       AllKinds::builder()
           .setInt32Value(-1)
           .setSint32Value(INT32_MIN)
           .setInt64Value(-1)
           .setUint64Value(UINT64_MAX)
           .setBoolValue(true)
           .setFloatValue(1.5f)
           .setColour(-2)
           .buildPartial(),
       fromHex(longestRun)},
      {"a run at its shortest",
       AllKinds::builder().setInt32Value(0).setSint32Value(0).setBoolValue(false).buildPartial(),
       fromHex("08 00 10 00 28 00")},
      {"two-byte values and tags",
       AllKinds::builder().setFarField(16383).setFartherField(16384).buildPartial(),
       fromHex("F8 7F FF 7F 80 80 01 80 80 01")},
      {"bounded class at its longest",
       Flags::builder()
           .setOn(true)
           .setCount(INT32_MIN)
           .setOffset(INT32_MIN)
           .setStamp(INT64_MIN)
           .setTotal(UINT64_MAX)
           .setRatio(1.5f)
           .setColour(-1)
           .setFarField(-1)
           .build(),
       fromHex("08 01 10 80 80 80 80 F8 FF FF FF FF 01 18 FF FF FF FF 0F "
               "20 80 80 80 80 80 80 80 80 80 01 28 FF FF FF FF FF FF FF FF FF 01 "
               "35 00 00 C0 3F 38 FF FF FF FF 0F 80 80 01 FF FF FF FF FF FF FF FF FF 01")},
      {"bounded class empty", Flags::builder().build(), {}},
      // Longer than the class's own longest encoding, and than the inline block.
      {"bounded class with an unknown field", Flags::parseFromData(withUnknownText),
       withUnknownText},
      {"a bounded message nested",
       NestedFlags::builder()
           .setFlags(Flags::builder().setOn(true).setCount(300).build())
           .setAfter(1)
           .build(),
       fromHex("0A 05 08 01 10 AC 02 10 01")},
      {"a bounded message nested, longer than a byte's length with an unknown field",
       NestedFlags::builder().setFlags(Flags::parseFromData(withUnknownText)).setAfter(1).build(),
       joined({fromHex("0A B2 02"), withUnknownText, fromHex("10 01")})},
      {"a text whose bound is the inline block",
       Payload::builder().setBody(std::string(234, 'b')).build(),
       joined({fromHex("0A EA 01"), ovpb::Bytes(234, 'b')})},
      {"a text whose bound passes the inline block",
       Payload::builder().setBody(std::string(235, 'b')).build(),
       joined({fromHex("0A EB 01"), ovpb::Bytes(235, 'b')})},
      {"a text one byte past the inline block",
       Payload::builder().setBody(std::string(238, 'b')).build(),
       joined({fromHex("0A EE 01"), ovpb::Bytes(238, 'b')})},
      {"a class without a longest encoding, with an unknown field",
       Payload::parseFromData(joined({fromHex("0A 01 62"), withUnknownText})),
       joined({fromHex("0A 01 62"), withUnknownText})},
      {"a nested message longer than a byte's length",
       AllKinds::builder()
           .setChild(AllKinds::builder().setText(std::string(200, 'a')).buildPartial())
           .buildPartial(),
       joined({fromHex("92 01 CB 01 42 C8 01"), ovpb::Bytes(200, 'a')})},
      {"a packed run of a byte's length",
       AllKinds::builder().addNumbers(1).addNumbers(300).buildPartial(), fromHex("72 03 01 AC 02")},
      {"a packed run longer than a byte's length",
       AllKinds::builder().setNumbersArray(twoByteNumbers).buildPartial(),
       joined({fromHex("72 80 01"), repeated("AC 02", 64)})},
      {"a list of messages whose bound passes the stack block", manyLeaves.buildPartial(),
       repeated("62 7A 0A 78 " + toHex(ovpb::Bytes(120, 'l')), 10)},
      {"an encoding at the inline limit",
       AllKinds::builder().setBlob(ovpb::Bytes(237, 0x5A)).buildPartial(), blobOf(237)},
      {"an encoding one byte past it",
       AllKinds::builder().setBlob(ovpb::Bytes(238, 0x5A)).buildPartial(), blobOf(238)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(toHex(c.message->data()), toHex(c.expected));
    EXPECT_EQ(c.message->serializedSize(), c.expected.size());
    for (size_t room = 0; room <= c.expected.size(); ++room) {
      ovpb::Bytes buffer(room + 16, 0xEE);
      ovpb::CodedOutputStream out(buffer.data(), room);
      if (room == c.expected.size()) {
        c.message->writeToCodedOutputStream(out);
        EXPECT_EQ(out.bytesWritten(), room);
        EXPECT_EQ(ovpb::Bytes(buffer.begin(), buffer.begin() + room), c.expected);
      } else {
        EXPECT_THROW(c.message->writeToCodedOutputStream(out), std::logic_error);
      }
      EXPECT_EQ(ovpb::Bytes(buffer.begin() + room, buffer.end()), ovpb::Bytes(16, 0xEE));
    }
  }
}

// A bound past what is written with no size computed first takes the size pass; a list's bound
// stops there.
// A whole message of numbers and flags is read in one loop inline, apart from the loop a nested
// one takes and the one a whole message of a class with message fields takes: each refuses the
// same input for the same reasons, and the first reads on after an unknown field.
TEST(GeneratedKinds, AWholeMessageOfNumbersReadsAndRefusesAsANestedOne) {
  struct Case {
    const char* what;
    const char* hex;
    const char* reason;  // null when the input parses
  };
  const Case cases[] = {
      {"end-group tag where the message should end", "08 01 0C", "Invalid End Tag"},
      {"unterminated unknown group", "08 01 4B 08 01", "Invalid End Tag"},
      {"varint cut at the end", "10 FF", "Truncated Message"},
      {"one-byte tag cut at the end", "08 01 80", "Truncated Message"},
      {"three-byte tag cut at the end", "08 01 80 80", "Truncated Message"},
      {"varint of eleven bytes at the end", "20 FF FF FF FF FF FF FF FF FF FF 01",
       "Malformed Varint"},
      {"unknown fields between known ones", "08 01 48 05 10 07 52 02 61 62 4B 08 01 4C 18 03",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ovpb::Bytes bytes = fromHex(c.hex);
    if (c.reason == nullptr) {
      const auto whole = Flags::parseFromData(bytes);
      EXPECT_TRUE(whole->on());
      EXPECT_EQ(whole->count(), 7);
      EXPECT_EQ(whole->offset(), -2);
      EXPECT_TRUE(whole->isEqual(*Flags::builder().mergeFromData(bytes).build()));
      continue;
    }
    enum Shape { Whole, WholeWithMessageFields, Nested };
    for (const Shape shape : {Whole, WholeWithMessageFields, Nested}) {
      SCOPED_TRACE(shape == Whole                    ? "whole"
                   : shape == WholeWithMessageFields ? "whole, of a class with message fields"
                                                     : "nested");
      ovpb::Bytes input = bytes;
      if (shape == Nested) {
        input = fromHex("0A");
        input.push_back(static_cast<uint8_t>(bytes.size()));
        input.insert(input.end(), bytes.begin(), bytes.end());
      }
      try {
        if (shape == Whole) {
          Flags::parseFromData(input);
        } else {
          // Read as the class that holds Flags, the bytes are its own fields or unknown ones.
          NestedFlags::parseFromData(input);
        }
        ADD_FAILURE() << "parsed";
      } catch (const ovpb::ProtocolBufferException& e) {
        EXPECT_EQ(e.reason(), c.reason);
      }
    }
  }
}

TEST(GeneratedKinds, AnEncodingWhoseBoundIsLongWritesAfterItsSize) {
  auto builder = AllKinds::builder();
  ovpb::Bytes expected;
  for (int i = 0; i < 600; ++i) {
    builder.addLeaves(leaf(std::string(120, 'l')));
    const ovpb::Bytes element = fromHex("62 7A 0A 78");
    expected.insert(expected.end(), element.begin(), element.end());
    expected.insert(expected.end(), 120, 'l');
  }
  const auto message = builder.buildPartial();
  EXPECT_GT(message->encodingBound(), ovpb::kLongestBoundWithoutSize);
  EXPECT_EQ(ovpb::Bytes(message->data()), expected);
  EXPECT_EQ(message->serializedSize(), expected.size());
}

TEST(GeneratedKinds, DefaultsReadBackWhileAbsentAndClearersRestoreThem) {
  auto empty = AllKinds_Builder().buildPartial();
  EXPECT_EQ(empty->colour(), 2);
  EXPECT_EQ(empty->greeting(), "hello \"world\"\n");
  EXPECT_EQ(empty->negativeDefault(), -42);
  EXPECT_TRUE(empty->switchedOn());
  EXPECT_FLOAT_EQ(empty->ratio(), 1.5f);
  EXPECT_EQ(empty->leaf(), AllKinds_Leaf::defaultInstance());
  EXPECT_FALSE(empty->hasColour() || empty->hasGreeting() || empty->hasSwitchedOn());

  auto cleared = AllKinds::builder()
                     .setColour(3)
                     .clearColour()
                     .setSwitchedOn(false)
                     .clearSwitchedOn()
                     .setGreeting("x")
                     .clearGreeting()
                     .buildPartial();
  EXPECT_EQ(cleared->colour(), 2);
  EXPECT_TRUE(cleared->switchedOn());
  EXPECT_EQ(cleared->greeting(), "hello \"world\"\n");
  EXPECT_TRUE(cleared->isEqual(*empty));
}

TEST(GeneratedKinds, PrintedFormShowsEveryKindAndTheRedactedFormMasksSecrets) {
  auto message = AllKinds::builder()
                     .setInt32Value(-1)
                     .setUint64Value(UINT64_MAX)
                     .setBoolValue(true)
                     .setFloatValue(1.5f)
                     .setColour(3)
                     .setText("hi")
                     .setBlob({1, 2})
                     .setLeaf(leaf("x"))
                     .addNames("a")
                     .addColours(1)
                     .addNumbers(5)
                     .setPassword("pw")
                     .setSecretLeaf(leaf("s"))
                     .setRequiredNumber(0)
                     .build();
  const std::string shared =
      "int32Value: -1\nuint64Value: -1\nboolValue: 1\nfloatValue: 1.5\ncolour: 3\ntext: hi\n"
      "blob: <0102>\nleaf {\n  label: x\n}\nnames: a\ncolours: 1\nnumbers: 5\n";
  EXPECT_EQ(message->description(),
            shared + "password: pw\nsecretLeaf {\n  label: s\n}\nrequiredNumber: 0\n");
  EXPECT_EQ(message->redactedDescription(),
            shared + "password: <redacted>\nsecretLeaf: <redacted>\nrequiredNumber: 0\n");

  auto nested = AllKinds::builder().setRequiredNumber(1).setChild(message).build();
  std::string printed;
  nested->writeRedactedDescriptionTo(printed, "");
  EXPECT_NE(printed.find("  password: <redacted>\n"), std::string::npos);
  EXPECT_EQ(printed.find("pw"), std::string::npos);
}

// Descriptions are logged one field per line: a text from the server must not be able to add a
// line of its own, while ordinary text (quotes, backslashes, UTF-8) prints unchanged.
TEST(GeneratedKinds, PrintedTextEscapesControlCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \"quoted\" \\ caf\xC3\xA9", "plain \"quoted\" \\ caf\xC3\xA9"},
      {"a\nERROR: forged entry", "a\\nERROR: forged entry"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0bell\x07"
                   "del\x7F",
                   13),
       "nul\\x00bell\\x07del\\x7f"},
  };
  for (const auto& [text, printed] : cases) {
    auto message = AllKinds::builder().setRequiredNumber(0).setText(text).addNames(text).build();
    EXPECT_EQ(message->description(),
              "text: " + printed + "\nnames: " + printed + "\nrequiredNumber: 0\n");
  }
}

TEST(GeneratedKinds, EnumChecksAreRangesOrTables) {
  const std::pair<int32_t, bool> sparse[] = {{0, false}, {1, true},  {2, true},  {3, false},
                                             {7, true},  {8, false}, {40, true}, {41, false}};
  for (const auto& [value, valid] : sparse) EXPECT_EQ(SparseIsValidValue(value), valid) << value;
  EXPECT_TRUE(ColourIsValidValue(3));
  EXPECT_FALSE(ColourIsValidValue(4));
}

TEST(GeneratedKinds, RefusedEnumValuesLandInUnknownFieldsInEveryForm) {
  // sparse 3 (a gap), colours [1, 9], then colours in packed form.
  auto message =
      AllKinds_Builder().mergeFromData(fromHex("78 03 68 01 68 09 6A 01 02")).buildPartial();
  EXPECT_FALSE(message->hasSparse());
  EXPECT_EQ(message->colours(), std::vector<int32_t>{1});
  const auto& unknown = message->unknownFields()->fields();
  EXPECT_EQ(unknown.at(15).varints, std::vector<uint64_t>{3});
  EXPECT_EQ(unknown.at(13).varints, std::vector<uint64_t>{9});
  EXPECT_EQ(unknown.at(13).lengthDelimited.size(), 1u);
  EXPECT_EQ(toHex(message->data()), "68 01 68 09 6A 01 02 78 03");
}

TEST(GeneratedKinds, AbsentAndEmptyListsCompareByTheFilesRule) {
  auto absent = AllKinds_Builder().buildPartial();
  auto empty = AllKinds::builder().setNamesArray({}).buildPartial();
  EXPECT_FALSE(absent->isEqual(*empty));

  auto lenientAbsent = LenientLists::builder().build();
  auto lenientEmpty = LenientLists::builder().setNamesArray({}).setChildrenArray({}).build();
  EXPECT_TRUE(lenientAbsent->isEqual(*lenientEmpty));
  EXPECT_EQ(lenientAbsent->hash(), lenientEmpty->hash());
  auto lenientFull = LenientLists::builder().addNames("a").build();
  EXPECT_FALSE(lenientFull->isEqual(*lenientEmpty));
}

TEST(GeneratedKinds, RequiredFieldsAreCheckedAtEveryDepth) {
  struct Case {
    const char* what;
    Fill fill;
    bool complete;
  };
  const Case cases[] = {
      {"required field missing", [](auto&) {}, false},
      {"complete", [](auto& b) { b.setRequiredNumber(1); }, true},
      {"incomplete nested message",
       [](auto& b) { b.setRequiredNumber(1).setLeaf(AllKinds_Leaf::builder().buildPartial()); },
       false},
      {"incomplete list element",
       [](auto& b) {
         b.setRequiredNumber(1).addLeaves(leaf("x")).addLeaves(
             AllKinds_Leaf::builder().buildPartial());
       },
       false},
      {"incomplete grandchild",
       [](auto& b) { b.setRequiredNumber(1).setChild(AllKinds_Builder().buildPartial()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto builder = AllKinds::builder();
    c.fill(builder);
    auto partial = builder.clone().buildPartial();
    EXPECT_EQ(partial->isInitialized(), c.complete);
    if (c.complete) {
      EXPECT_NO_THROW(builder.build());
      EXPECT_NO_THROW(AllKinds::parseFromData(partial->data()));
    } else {
      EXPECT_THROW(builder.build(), ovpb::ProtocolBufferException);
      EXPECT_THROW(AllKinds::parseFromData(partial->data()), ovpb::ProtocolBufferException);
    }
  }
}

// A field whose class can never be incomplete is not checked; every other one is, whatever lies
// between it and the required field or the extension.
TEST(GeneratedKinds, HeldMessagesAreCheckedWhereverARequiredFieldOrExtensionLies) {
  using HolderFill = std::function<void(Holder_Builder&)>;
  auto middle = [](std::shared_ptr<const AllKinds_Leaf> leaf) {
    return Holder_Middle::builder().setLeaf(std::move(leaf)).buildPartial();
  };
  const auto partialLeaf = AllKinds_Leaf::builder().buildPartial();
  struct Case {
    const char* what;
    HolderFill fill;
    bool complete;
  };
  const Case cases[] = {
      {"complete at every depth",
       [&](auto& b) {
         b.setMiddle(middle(leaf("a"))).addMiddles(middle(leaf("b")));
         b.setFlags(Flags::builder().setOn(true).build());
       },
       true},
      {"incomplete leaf below a field without required fields",
       [&](auto& b) { b.setMiddle(middle(partialLeaf)); }, false},
      {"incomplete leaf below a class holding itself",
       [&](auto& b) {
         b.setMiddle(Holder_Middle::builder().setNext(middle(partialLeaf)).buildPartial());
       },
       false},
      {"incomplete list element", [&](auto& b) { b.addMiddles(middle(partialLeaf)); }, false},
      {"incomplete extension payload",
       [&](auto& b) {
         b.setEnvelope(Envelope::builder()
                           .setExtension(Payload::payload(), Payload::builder().buildPartial())
                           .buildPartial());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto builder = Holder::builder();
    c.fill(builder);
    auto partial = builder.clone().buildPartial();
    EXPECT_EQ(partial->isInitialized(), c.complete);
    if (c.complete) {
      EXPECT_NO_THROW(builder.build());
      EXPECT_NO_THROW(Holder::parseFromData(partial->data(), TestschemaRoot::extensionRegistry()));
    } else {
      EXPECT_THROW(builder.build(), ovpb::ProtocolBufferException);
      EXPECT_THROW(Holder::parseFromData(partial->data(), TestschemaRoot::extensionRegistry()),
                   ovpb::ProtocolBufferException);
    }
  }
}

TEST(GeneratedKinds, MergeAndMessageFieldOperations) {
  auto withWeight = AllKinds_Leaf::builder().setLabel("a").setWeight(3).build();
  auto relabelled = AllKinds_Leaf::builder().setLabel("b").build();
  auto merged = AllKinds::builder()
                    .setRequiredNumber(1)
                    .setLeaf(withWeight)
                    .mergeLeaf(relabelled)
                    .addNumbers(1)
                    .build();
  EXPECT_EQ(merged->leaf()->label(), "b");
  EXPECT_EQ(merged->leaf()->weight(), 3);

  auto more = AllKinds::builder().setRequiredNumber(2).addNumbers(2).build();
  auto combined = merged->toBuilder().mergeFrom(*more).build();
  EXPECT_EQ(combined->requiredNumber(), 2);
  EXPECT_EQ(combined->numbers(), (std::vector<int32_t>{1, 2}));

  auto leafBuilder = AllKinds_Leaf::builder().setLabel("c");
  auto viaBuilder = AllKinds::builder().setRequiredNumber(1).setLeafBuilder(leafBuilder).build();
  EXPECT_EQ(viaBuilder->leaf()->label(), "c");
  const int32_t values[] = {4, 5, 6};
  auto fromValues = AllKinds::builder().setRequiredNumber(1).setNumbersValues(values, 3).build();
  EXPECT_EQ(fromValues->numbersAtIndex(2), 6);
  EXPECT_THROW(fromValues->numbersAtIndex(3), std::out_of_range);
}

// A chain of `nested` messages below the top one, each complete.
std::shared_ptr<const AllKinds> nestedChain(int nested) {
  auto message = AllKinds::builder().setRequiredNumber(nested).build();
  for (int level = nested - 1; level >= 0; --level) {
    message = AllKinds::builder().setRequiredNumber(level).setChild(message).build();
  }
  return message;
}

// The same chain as the wire spells it, built byte by byte: a chain deeper than any parse takes
// is input to refuse, and writing it through the classes would recurse as deep (unoptimised, as
// the sanitizer build leaves the classes, a thousand levels of the writer overflow the stack).
ovpb::Bytes nestedChainData(int nested) {
  const auto varint = [](uint64_t value, ovpb::Bytes& out) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(value | 0x80));
    out.push_back(static_cast<uint8_t>(value));
  };
  const auto requiredNumber = [&](int level, ovpb::Bytes& out) {
    out.insert(out.end(), {0x98, 0x01});  // field 19, a varint
    varint(static_cast<uint64_t>(level), out);
  };
  ovpb::Bytes message;
  requiredNumber(nested, message);
  for (int level = nested - 1; level >= 0; --level) {
    ovpb::Bytes holder{0x92, 0x01};  // field 18, the child, by length
    varint(message.size(), holder);
    holder.insert(holder.end(), message.begin(), message.end());
    requiredNumber(level, holder);
    message.swap(holder);
  }
  return message;
}

TEST(GeneratedKinds, NestedMessagesParseToSixtyFourLevelsBelowTheTopAndNoDeeper) {
  const auto deepest = nestedChain(64);
  EXPECT_EQ(toHex(deepest->data()), toHex(nestedChainData(64)));
  const auto parsed = AllKinds::parseFromData(nestedChainData(64));
  EXPECT_TRUE(parsed->isEqual(*deepest));
  std::shared_ptr<const AllKinds> bottom = parsed;
  while (bottom->hasChild()) bottom = bottom->child();
  EXPECT_EQ(bottom->requiredNumber(), 64);

  for (int nested : {65, 1000}) {
    SCOPED_TRACE(nested);
    try {
      AllKinds::parseFromData(nestedChainData(nested));
      ADD_FAILURE() << "parsed";
    } catch (const ovpb::ProtocolBufferException& e) {
      EXPECT_EQ(e.reason(), "Recursion Limit Exceeded");
    }
  }
}

// A nested message of single values is read inside its holder's own loop; it must still keep to
// its length, keep its unknown fields and leave the holder's next field to the holder.
TEST(GeneratedKinds, ANestedMessageReadInItsHoldersLoopKeepsToItsLength) {
  struct Read {
    const char* name;
    std::string hex;
    bool on;
    bool hasCount;
    int32_t after;
    bool unknownInside;
    bool writtenAsRead;
  };
  const Read reads[] = {
      // The holder's field 2 has the tag of the nested class's field 2.
      {"the holder's field after it", "0A 02 08 01 10 05", true, false, 5, false, true},
      {"unknown fields inside it", "0A 07 08 01 48 07 52 01 41 10 05", true, false, 5, true, true},
      {"met twice, merged", "0A 02 08 01 0A 02 10 03 10 05", true, true, 5, false, false},
      {"empty", "0A 00 10 05", false, false, 5, false, true},
      {"last in its holder", "10 05 0A 04 08 01 10 03", true, true, 5, false, false},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    const ovpb::Bytes encoding = fromHex(r.hex);
    const auto parsed = NestedFlags::parseFromData(encoding);
    ASSERT_TRUE(parsed->hasFlags());
    EXPECT_EQ(parsed->flags()->on(), r.on);
    EXPECT_EQ(parsed->flags()->hasCount(), r.hasCount);
    EXPECT_EQ(parsed->after(), r.after);
    EXPECT_EQ(parsed->flags()->unknownFields()->isEmpty(), !r.unknownInside);
    EXPECT_TRUE(parsed->unknownFields()->isEmpty());
    if (r.writtenAsRead) {
      EXPECT_EQ(toHex(parsed->data()), toHex(encoding));
    }
  }

  struct Refusal {
    const char* name;
    std::string hex;
    const char* reason;
  };
  const Refusal refusals[] = {
      {"a value running past its length", "0A 01 08 01 10 05", ovpb::reasons::kTruncatedMessage},
      {"a length past the input", "0A 05 08 01", ovpb::reasons::kTruncatedMessage},
      {"an end-group tag inside it", "0A 03 08 01 0C 10 05", ovpb::reasons::kInvalidEndTag},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      NestedFlags::parseFromData(fromHex(r.hex));
      ADD_FAILURE() << "parsed";
    } catch (const ovpb::ProtocolBufferException& e) {
      EXPECT_EQ(e.reason(), r.reason);
    }
  }
}

// A message of single numbers and flags that holds no unknown fields goes without its destructor;
// one that holds some must still let them go, whether it was read whole, nested or built.
TEST(GeneratedKinds, AMessageOfNumbersLetsItsUnknownFieldsGoWithIt) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<const Flags>()> make;
  };
  const Case cases[] = {
      {"read whole", [] { return Flags::parseFromData(fromHex("08 01 48 07 52 01 41")); }},
      {"read nested, inline in its holder",
       [] {
         return NestedFlags::parseFromData(fromHex("0A 07 08 01 48 07 52 01 41 10 05"))->flags();
       }},
      {"built from one read",
       [] {
         auto builder = Flags::parseFromData(fromHex("48 07"))->toBuilder();
         return builder.setCount(3).build();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const Flags> message = c.make();
    ASSERT_FALSE(message->unknownFields()->isEmpty());
    std::weak_ptr<const ovpb::UnknownFieldSet> unknown = message->unknownFields();
    message.reset();
    EXPECT_TRUE(unknown.expired());
  }
}

// A parse that makes only a few messages takes them from the thread's blocks, not from an arena:
// each still lives exactly as long as its last pointer, on whichever thread that goes. (Under the
// sanitizers a message freed too early, or never, fails this.)
TEST(GeneratedKinds, MessagesOfAParseThatMakesFewLiveAsLongAsTheirLastPointer) {
  auto encodingNumbered = [](int i) {
    return NestedFlags::builder()
        .setFlags(Flags::builder().setCount(i).setStamp(-i).build())
        .setAfter(i)
        .build()
        ->data();
  };
  // More parses than the thread keeps blocks of one size; every other keeps only its nested one.
  std::vector<std::shared_ptr<const NestedFlags>> holders;
  std::vector<std::shared_ptr<const Flags>> kept;
  for (int i = 0; i < 40; ++i) {
    auto parsed = NestedFlags::parseFromData(encodingNumbered(i));
    if (i % 2 == 0) {
      kept.push_back(parsed->flags());
    } else {
      holders.push_back(std::move(parsed));
    }
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i]->count(), 2 * i);
    EXPECT_EQ(kept[i]->stamp(), -2 * i);
    EXPECT_EQ(holders[i]->data(), encodingNumbered(2 * i + 1));
  }
  std::thread elsewhere([kept = std::move(kept), holders = std::move(holders)]() mutable {
    holders.resize(5);
    kept.clear();
  });
  elsewhere.join();
  EXPECT_EQ(NestedFlags::parseFromData(encodingNumbered(41))->data(), encodingNumbered(41));
}

}  // namespace

namespace {

// A long bytes value is read into a block a message freed before held, when one is long enough:
// every value must hold its own bytes, whether its block was longer, as long, or new.
TEST(GeneratedKinds, LongBytesValuesHoldTheirOwnBytesWhicheverBlockTheyTake) {
  auto blobOf = [](size_t size, int seed) {
    ovpb::Bytes blob(size);
    for (size_t i = 0; i < size; ++i) blob[i] = static_cast<uint8_t>(i * 31 + seed);
    return blob;
  };
  auto encodingOf = [](const ovpb::Bytes& blob) {
    return AllKinds::builder().setBlob(blob).setText("after").setRequiredNumber(7).build()->data();
  };
  // Around the shortest kept block, shorter after longer, longer than any kept, and one too long
  // to keep.
  const size_t sizes[] = {1500, 1100, 3000, 1024, 1023, 70000, 1500, 2000, 1024, 1100, 1500, 40};
  std::vector<std::shared_ptr<const AllKinds>> kept;
  std::vector<ovpb::Bytes> keptBlobs;
  int seed = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t size : sizes) {
      SCOPED_TRACE(size);
      const ovpb::Bytes blob = blobOf(size, ++seed);
      auto parsed = AllKinds::parseFromData(encodingOf(blob));
      EXPECT_EQ(parsed->blob(), blob);
      EXPECT_EQ(parsed->text(), "after");
      if (seed % 3 == 0) {
        kept.push_back(std::move(parsed));
        keptBlobs.push_back(blob);
      }
    }
  }
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]->blob(), keptBlobs[i]);
  std::thread elsewhere([kept = std::move(kept)]() mutable { kept.clear(); });
  elsewhere.join();
  const ovpb::Bytes blob = blobOf(1500, ++seed);
  EXPECT_EQ(AllKinds::parseFromData(encodingOf(blob))->blob(), blob);
}

// A message a thread-local object frees as its thread ends, after the thread's spare blocks went,
// frees its long bytes value's block instead of keeping it where nothing frees it again (which
// the sanitizer build reports as a leak).
TEST(GeneratedKinds, AMessageFreedAsItsThreadEndsFreesItsLongBytes) {
  const ovpb::Bytes blob(1500, 0x5A);
  const ovpb::Bytes encoding =
      AllKinds::builder().setBlob(blob).setRequiredNumber(7).build()->data();
  bool read = false;
  std::thread([&] {
    // Made first, so freed after the spare blocks, which the next message's freeing sets up.
    thread_local std::shared_ptr<const AllKinds> heldToTheEnd;
    heldToTheEnd = AllKinds::parseFromData(encoding);
    AllKinds::parseFromData(encoding).reset();
    read = heldToTheEnd->blob() == blob;
  }).join();
  EXPECT_TRUE(read);
}

TEST(GeneratedKinds, SpentBuilderIgnoresChangesAndAnswersNullUntilCleared) {
  auto builder = SpentOnce::builder().setLevel(3);
  auto built = builder.build();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->level(), 3);

  builder.setLevel(9).setEnabled(false);
  EXPECT_TRUE(builder.enabled());
  EXPECT_FALSE(builder.hasLevel());
  EXPECT_EQ(builder.build(), nullptr);
  EXPECT_EQ(builder.buildPartial(), nullptr);
  EXPECT_EQ(built->level(), 3);

  auto again = builder.clear().setLevel(4).build();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->level(), 4);

  // Parsed input is a change like any other: ignored, and the builder stays spent.
  const auto bytes = SpentOnce::builder().setLevel(5).setEnabled(false).build()->data();
  builder.build();
  builder.mergeFromData(bytes);
  EXPECT_FALSE(builder.hasLevel());
  EXPECT_EQ(builder.build(), nullptr);

  // A failed build keeps the builder usable.
  auto incomplete = SpentOnce::builder();
  EXPECT_THROW(incomplete.build(), ovpb::ProtocolBufferException);
  EXPECT_NE(incomplete.setLevel(1).build(), nullptr);
}

}  // namespace
