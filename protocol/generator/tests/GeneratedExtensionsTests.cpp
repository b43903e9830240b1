/*
 * Exercises generated extensions against hand-written wire bytes, from the root's registry through
 * parsing to printing and encoding. Parsing with the registry turns field 100 of an Envelope into
 * a typed Payload, while parsing without it leaves the same bytes as an unknown field. The
 * remaining tests cover how long a payload lives after its holder is released, where extensions go
 * in the encoding, and which input or descriptor is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/tests/MessageTestSupport.h"
#include "protocol/testschema/TestschemaRoot.h"

namespace {

using ovtest::fromHex;
using ovtest::toHex;

// Field number order gives 100, 150, 205, whereas declaration order would put 205 in the middle.
// The addresses are compared because the registry must hold the very descriptors the accessors
// return.
TEST(GeneratedExtensions, RootRegistryHoldsItsExtensionsByFieldNumberWhenAsked) {
  // Declared 100, 205 (payloads.proto), then 150 (spent_builders.proto).
  const auto& registry = TestschemaRoot::extensionRegistry();
  // Asserted, not just expected, because the indexing below needs three entries.
  ASSERT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry.descriptors()[0], &Payload::payload());
  EXPECT_EQ(registry.descriptors()[1], &SpentOnce::spent());
  EXPECT_EQ(registry.descriptors()[2], &SecondPayload::second());
  EXPECT_EQ(Payload::payload().fieldNumber(), 100);
  EXPECT_EQ(&Payload::payload().extendedClass(), &Envelope::messageClassInfo());
  EXPECT_EQ(Payload::payload().defaultValue(), Payload::defaultInstance());
  EXPECT_EQ(Payload::payload().type(), 15);
  EXPECT_FALSE(Payload::payload().isRepeated() || Payload::payload().isPacked() ||
               Payload::payload().isMessageSetWireFormat());
}

TEST(GeneratedExtensions, ParseTypedWithTheRootRegistryAndAsUnknownWithout) {
  // 08 01 is kind 1. A2 06 is the tag of field 100, length-delimited (100 * 8 + 2 = 802), followed
  // by 6 payload bytes: body "b" in field 1 and token "t" in field 2.
  const auto wire = fromHex("08 01 A2 06 06 0A 01 62 12 01 74");
  auto typed = Envelope::parseFromData(wire, TestschemaRoot::extensionRegistry());
  ASSERT_TRUE(typed->hasExtension(Payload::payload()));
  EXPECT_EQ(typed->getExtension(Payload::payload())->body(), "b");
  EXPECT_EQ(typed->description(), "kind: 1\nbody: b\ntoken: t\n");
  EXPECT_EQ(typed->redactedDescription(), "kind: 1\nbody: b\ntoken: <redacted>\n");
  EXPECT_EQ(typed->data(), wire);

  // Without the registry the payload prints as raw bytes, and the redacted form masks all of it
  // because its fields are not known. The bytes still round-trip, yet the message is not equal to
  // the typed one.
  auto untyped = Envelope::parseFromData(wire);
  EXPECT_FALSE(untyped->hasExtension(Payload::payload()));
  EXPECT_EQ(untyped->description(), "kind: 1\n100: <0a0162120174>\n");
  EXPECT_EQ(untyped->redactedDescription(), "kind: 1\n100: <redacted>\n");
  EXPECT_EQ(untyped->data(), wire);
  EXPECT_FALSE(untyped->isEqual(*typed));
}

// The envelope's class holds messages only as extension payloads, so the envelope and its payload
// come from different places; a payload kept outlives its envelope.
TEST(GeneratedExtensions, APayloadKeptOutlivesItsEnvelope) {
  const auto wire = fromHex("08 01 A2 06 06 0A 01 62 12 01 74");
  auto envelope = Envelope::parseFromData(wire, TestschemaRoot::extensionRegistry());
  auto payload = envelope->getExtension(Payload::payload());
  // Releases the test's only pointer to the envelope, leaving the payload held by its own pointer.
  envelope.reset();
  // Messages of other parses take the memory the envelope gave back.
  for (int i = 0; i < 4; ++i) Envelope::parseFromData(fromHex("08 02"));
  EXPECT_EQ(payload->body(), "b");
  EXPECT_EQ(payload->token(), "t");
}

// A parse that makes only a few messages of its own opens no arena; a payload it meets opens one
// for itself, which outlives the parse, the holder and the parses after it.
TEST(GeneratedExtensions, APayloadReadWhereNoArenaIsOpenOutlivesItsHolder) {
  // The first 0B bytes are the envelope with its payload, and 12 02 10 07 is the flags message
  // with count 7.
  const auto wire = fromHex("0A 0B 08 01 A2 06 06 0A 01 62 12 01 74 12 02 10 07");
  auto holder = EnvelopeHolder::parseFromData(wire, TestschemaRoot::extensionRegistry());
  ASSERT_TRUE(holder->envelope()->hasExtension(Payload::payload()));
  EXPECT_EQ(holder->flags()->count(), 7);
  EXPECT_EQ(toHex(holder->data()), toHex(wire));
  auto payload = holder->envelope()->getExtension(Payload::payload());
  holder.reset();
  // Repeated parses would overwrite the payload's memory if it had been given back with the
  // holder.
  for (int i = 0; i < 4; ++i) {
    auto other = EnvelopeHolder::parseFromData(wire, TestschemaRoot::extensionRegistry());
    EXPECT_EQ(other->envelope()->getExtension(Payload::payload())->body(), "b");
  }
  EXPECT_EQ(payload->body(), "b");
  EXPECT_EQ(payload->token(), "t");
}

// A field becomes an extension only if both number and wire type match. A0 06 is field 100 again
// but as a varint (800 instead of 802), so it stays unknown.
TEST(GeneratedExtensions, OnlyARegisteredNumberWithItsOwnWireTypeIsReadAsAnExtension) {
  struct Case {
    const char* what;
    const char* wire;
    bool typed;
    const char* written;
  };
  const Case cases[] = {
      {"registered, length-delimited", "A2 06 03 0A 01 62", true, "A2 06 03 0A 01 62"},
      {"registered number as a varint", "A0 06 05", false, "A0 06 05"},
      {"unregistered number 300", "E2 12 01 61", false, "E2 12 01 61"},
      {"between unknown fields, which go after it", "90 03 07 A2 06 03 0A 01 62 E2 12 01 61 08 01",
       true, "08 01 A2 06 03 0A 01 62 90 03 07 E2 12 01 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = Envelope::parseFromData(fromHex(c.wire), TestschemaRoot::extensionRegistry());
    EXPECT_EQ(parsed->hasExtension(Payload::payload()), c.typed);
    if (c.typed) {
      EXPECT_EQ(parsed->getExtension(Payload::payload())->body(), "b");
    }
    // Unknown fields are empty only in the first case. The last case is typed too, but fields 50
    // and 300 remain unknown and are written after the known ones, so its output differs from its
    // input.
    EXPECT_EQ(parsed->unknownFields()->isEmpty(), c.typed && c.wire == std::string(c.written));
    EXPECT_EQ(toHex(parsed->data()), c.written);
  }
}

// The setters run in the order 205, 100, kind, while the encoding must come out as 1, 100, 205. EA
// 0C is the tag of field 205 (205 * 8 + 2 = 1642).
TEST(GeneratedExtensions, BuiltEnvelopesEncodeExtensionsInNumberOrder) {
  auto envelope =
      Envelope::builder()
          .setExtension(SecondPayload::second(), SecondPayload::builder().addValues(3).build())
          .setExtension(Payload::payload(), Payload::builder().setBody("b").build())
          .setKind(1)
          .build();
  EXPECT_EQ(toHex(envelope->data()), "08 01 A2 06 03 0A 01 62 EA 0C 02 08 03");
  auto parsed = Envelope::parseFromData(envelope->data(), TestschemaRoot::extensionRegistry());
  EXPECT_TRUE(parsed->isEqual(*envelope));
  EXPECT_EQ(parsed->hash(), envelope->hash());
}

TEST(GeneratedExtensions, IncompletePayloadFailsTheWholeParse) {
  try {
    // The payload's 2 bytes announce a one-byte token that lies past their end, so the input
    // itself is malformed.
    Envelope::parseFromData(fromHex("A2 06 02 12 01"), TestschemaRoot::extensionRegistry());
    ADD_FAILURE() << "parsed";
  } catch (const ovpb::ProtocolBufferException& e) {
    EXPECT_EQ(e.kind(), "InvalidProtocolBuffer");
  }
  try {
    // This payload is well formed but holds just a token. Its required body is missing, which is
    // reported as a different kind of error.
    Envelope::parseFromData(fromHex("A2 06 03 12 01 74"), TestschemaRoot::extensionRegistry());
    ADD_FAILURE() << "parsed";
  } catch (const ovpb::ProtocolBufferException& e) {
    EXPECT_EQ(e.kind(), "UninitializedMessage");
  }
}

TEST(GeneratedExtensions, ExtensionOfAnotherClassIsRefused) {
  try {
    AllKinds_Builder().buildPartial();
    // Nothing was set here, so this also shows that reading an absent extension of the right class
    // does not throw.
    Envelope::builder().build()->getExtension(Payload::payload());
  } catch (...) {
    ADD_FAILURE() << "an envelope extension must be readable from an envelope";
  }
  // Uses number 100, the same as Payload's real extension, but extends another class. The refusal
  // must therefore come from comparing the extended class, not the number.
  static const ovpb::Extension<Payload> onLeaf(AllKinds_Leaf::messageClassInfo(), 100);
  try {
    Envelope::builder().build()->hasExtension(onLeaf);
    ADD_FAILURE() << "accepted";
  } catch (const ovpb::ProtocolBufferException& e) {
    EXPECT_EQ(e.kind(), "IllegalArgument");
    EXPECT_EQ(e.reason(), "Trying to use an extension for another type");
  }
}

}  // namespace
