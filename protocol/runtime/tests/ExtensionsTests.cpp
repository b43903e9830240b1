/*
 * Exercises message extensions from wire bytes to registry lookup, using TestRecord as the
 * extended message and TestNote as the value. The parse tests feed hand-written bytes with and
 * without a registry and check whether field 100 ends up typed or unknown. The builder tests set,
 * replace, clear and merge extensions and compare the resulting encodings byte for byte. The last
 * tests address the registry directly, checking that class and number together form the key, even
 * when many keys share a table.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/runtime/tests/TestRecord.h"
#include "protocol/tests/MessageTestSupport.h"

namespace {

using ovtest::fromHex;
using ovtest::toHex;

// Built once and shared by the parsing tests; it knows just the note extension, number 100 on
// TestRecord.
const ovpb::ExtensionRegistry& noteRegistry() {
  static const ovpb::MutableExtensionRegistry registry = [] {
    ovpb::MutableExtensionRegistry r;
    r.addExtension(&testNoteExtension());
    return r;
  }();
  return registry;
}

TEST(Extensions, ParseTypedWithTheRegistryAndAsUnknownWithout) {
  // 08 02 is field 1 with varint 2. A2 06 decodes to 0x22 + (6 << 7) = 802, which is 100 << 3 | 2:
  // field 100, length-delimited. Its three bytes 0A 01 6E are a note whose field 1 is "n".
  const auto input = fromHex("08 02 A2 06 03 0A 01 6E");
  auto typed = TestRecord::parseFromData(input, noteRegistry());
  ASSERT_TRUE(typed->hasExtension(testNoteExtension()));
  EXPECT_EQ(typed->getExtension(testNoteExtension())->text(), "n");
  EXPECT_TRUE(typed->unknownFields()->isEmpty());
  EXPECT_EQ(typed->description(), "kind: 2\ntext: n\n");

  auto untyped = TestRecord::parseFromData(input);
  EXPECT_FALSE(untyped->hasExtension(testNoteExtension()));
  // An absent extension reads as the shared default instance, compared here by pointer, so callers
  // need no null check.
  EXPECT_EQ(untyped->getExtension(testNoteExtension()), TestNote::defaultInstance());
  EXPECT_EQ(untyped->unknownFields()->fields().at(100).lengthDelimited.size(), 1u);
  // Typed or unknown, the field must be written back as the same bytes, so a reader without the
  // registry loses nothing.
  EXPECT_EQ(untyped->data(), input);
  EXPECT_EQ(typed->data(), input);
}

TEST(Extensions, WrongWireTypeGoesToUnknownFields) {
  // A0 06 is 800, or 100 << 3 | 0: the right number but a varint, where the extension is
  // length-delimited. The value is kept as unknown and the parse does not fail.
  auto message = TestRecord::parseFromData(fromHex("A0 06 01"), noteRegistry());
  EXPECT_FALSE(message->hasExtension(testNoteExtension()));
  EXPECT_EQ(message->unknownFields()->fields().at(100).varints, std::vector<uint64_t>{1});
}

TEST(Extensions, PayloadMissingARequiredFieldFailsTheWholeParse) {
  try {
    // The length is 00, so the note is present but lacks its required text. The record's own field
    // is well formed; the nested value alone makes the parse throw.
    TestRecord::parseFromData(fromHex("08 02 A2 06 00"), noteRegistry());
    ADD_FAILURE() << "parsed";
  } catch (const ovpb::ProtocolBufferException& e) {
    EXPECT_EQ(e.kind(), "UninitializedMessage");
    EXPECT_EQ(e.reason(), "");
  }
}

TEST(Extensions, SecondOccurrenceReplacesTheFirst) {
  auto message =
      TestRecord::parseFromData(fromHex("A2 06 03 0A 01 61 A2 06 03 0A 01 62"), noteRegistry());
  EXPECT_EQ(message->getExtension(testNoteExtension())->text(), "b");
  // The encoding holds a single occurrence, so repeated values of a singular extension do not pile
  // up.
  EXPECT_EQ(toHex(message->data()), "A2 06 03 0A 01 62");
}

TEST(Extensions, DescriptorOfAnotherClassIsRefused) {
  // Same number as the note extension but declared on TestNote, so only the class check can tell
  // the two apart.
  static const ovpb::Extension<TestNote> onNote(TestNote::messageClassInfo(), 100);
  auto message = TestRecord::builder().build();
  try {
    message->hasExtension(onNote);
    ADD_FAILURE() << "accepted";
  } catch (const ovpb::ProtocolBufferException& e) {
    EXPECT_EQ(e.kind(), "IllegalArgument");
    EXPECT_EQ(e.reason(), "Trying to use an extension for another type");
  }
  // Setting is refused just as reading is, before a foreign extension can enter the record.
  EXPECT_THROW(TestRecord::builder().setExtension(onNote, TestNote::defaultInstance()),
               ovpb::ProtocolBufferException);
}

TEST(Extensions, TakePartInEqualityHashMergeAndInitialisation) {
  auto a = TestNote::builder().setText("a").build();
  auto b = TestNote::builder().setText("b").build();
  auto withA = TestRecord::builder().setExtension(testNoteExtension(), a).build();
  auto withB = TestRecord::builder().setExtension(testNoteExtension(), b).build();
  auto alsoA = TestRecord::builder().setExtension(testNoteExtension(), a).build();
  EXPECT_FALSE(withA->isEqual(*withB));
  EXPECT_TRUE(withA->isEqual(*alsoA));
  // The two records were built separately, so the equal hashes come from content and not from a
  // shared object.
  EXPECT_EQ(withA->hash(), alsoA->hash());
  EXPECT_FALSE(withA->isEqual(*TestRecord::defaultInstance()));

  auto merged = TestRecord::builderWithPrototype(*withA).mergeFrom(*withB).build();
  // On a conflict the record passed to `mergeFrom` wins.
  EXPECT_EQ(merged->getExtension(testNoteExtension())->text(), "b");

  // `buildPartial` skips the check for required fields, which is how a note without text can
  // exist. `setExtension` accepts it, and the record's `build` is what finds the gap.
  auto incomplete = TestNote::builder().buildPartial();
  auto builder = TestRecord::builder().setExtension(testNoteExtension(), incomplete);
  EXPECT_THROW(builder.build(), ovpb::ProtocolBufferException);
}

// A message keeps its first extension inside itself and moves to a list at the second; every
// way of adding and removing must keep them in ascending number.
TEST(Extensions, SeveralAreKeptInAscendingNumberThroughSettingReplacingAndClearing) {
  static const ovpb::Extension<TestNote> n101(TestRecord::messageClassInfo(), 101);
  static const ovpb::Extension<TestNote> n205(TestRecord::messageClassInfo(), 205);
  static const ovpb::MutableExtensionRegistry registry = [] {
    ovpb::MutableExtensionRegistry r;
    r.addExtension(&testNoteExtension());
    r.addExtension(&n101);
    r.addExtension(&n205);
    return r;
  }();
  auto note = [](const char* text) { return TestNote::builder().setText(text).build(); };
  // The tags are 802, 810 and 1642, for numbers 100, 101 and 205. The values are "a", "b2" and
  // "c"; the middle one takes four bytes because its text has two letters.
  const char* all = "A2 06 03 0A 01 61 AA 06 04 0A 02 62 32 EA 0C 03 0A 01 63";

  auto builder = TestRecord::builder();
  // Added from the highest number down, so each new extension belongs before those already held.
  // The last call sets 101 again, replacing "b" with "b2".
  builder.setExtension(n205, note("c")).setExtension(n101, note("b"));
  builder.setExtension(testNoteExtension(), note("a")).setExtension(n101, note("b2"));
  auto scrambled = builder.build();
  EXPECT_EQ(toHex(scrambled->data()), all);
  // Three and not four: setting 101 twice left one entry.
  EXPECT_EQ(scrambled->extensions().size(), 3u);

  // Set in order from the first; and the second added below the first.
  auto ordered = TestRecord::builder()
                     .setExtension(testNoteExtension(), note("a"))
                     .setExtension(n101, note("b2"))
                     .setExtension(n205, note("c"))
                     .build();
  auto parsed = TestRecord::parseFromData(fromHex(all), registry);
  // Adding in order and parsing must reach the same state as the scrambled calls, in equality and
  // in hash.
  for (const auto& other : {ordered, parsed}) {
    EXPECT_TRUE(other->isEqual(*scrambled));
    EXPECT_EQ(other->hash(), scrambled->hash());
  }
  EXPECT_EQ(toHex(TestRecord::builder()
                      .setExtension(n205, note("c"))
                      .setExtension(testNoteExtension(), note("a"))
                      .build()
                      ->data()),
            "A2 06 03 0A 01 61 EA 0C 03 0A 01 63");

  // Clearing the middle one, then down to one and to none.
  auto clearing = TestRecord::builderWithPrototype(*scrambled);
  EXPECT_EQ(toHex(clearing.clearExtension(n101).build()->data()),
            "A2 06 03 0A 01 61 EA 0C 03 0A 01 63");
  // Starts again from all three extensions, since the builder above has already lost 101.
  clearing = TestRecord::builderWithPrototype(*scrambled);
  clearing.clearExtension(n101).clearExtension(testNoteExtension());
  auto one = clearing.build();
  EXPECT_EQ(toHex(one->data()), "EA 0C 03 0A 01 63");
  EXPECT_FALSE(one->hasExtension(n101));
  EXPECT_EQ(one->getExtension(n205)->text(), "c");
  // Clearing the last one must leave no empty entry behind.
  EXPECT_TRUE(
      TestRecord::builderWithPrototype(*one).clearExtension(n205).build()->extensions().empty());

  // Merging replaces by number and keeps the order.
  auto merged = TestRecord::builderWithPrototype(*one).mergeFrom(*ordered).build();
  // `one` held only 205, so the merge had to put 100 and 101 before it and replace 205 in place.
  EXPECT_TRUE(merged->isEqual(*scrambled));
}

TEST(Extensions, RegistryKeysByClassAndNumberAndLaterAdditionsReplace) {
  // The first two descriptors have the same class and number but are distinct objects, so the
  // pointer found tells which one the registry holds.
  static const ovpb::Extension<TestNote> first(TestRecord::messageClassInfo(), 100);
  static const ovpb::Extension<TestNote> second(TestRecord::messageClassInfo(), 100);
  static const ovpb::Extension<TestNote> other(TestRecord::messageClassInfo(), 101);
  ovpb::MutableExtensionRegistry registry;
  registry.addExtension(&first);
  registry.addExtension(&other);
  // A null descriptor is ignored: the size below counts only 100 and 101.
  registry.addExtension(nullptr);
  registry.addExtension(&second);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.find(TestRecord::messageClassInfo(), 100), &second);
  // The replacement takes over the position of the one it replaces, ahead of 101, and is not
  // appended.
  EXPECT_EQ(registry.descriptors().front(), &second);
  EXPECT_EQ(registry.find(TestNote::messageClassInfo(), 100), nullptr);
  EXPECT_EQ(ovpb::ExtensionRegistry::empty().size(), 0u);
}

TEST(Extensions, RegistryKeepsEveryKeyOfTwoClassesSharingNumbersAsItGrows) {
  // Two classes sharing every number, so that keys of one class land among the other's.
  std::vector<std::unique_ptr<ovpb::Extension<TestNote>>> onRecord;
  std::vector<std::unique_ptr<ovpb::Extension<TestNote>>> onNote;
  ovpb::MutableExtensionRegistry registry;
  for (int32_t number = 100; number < 400; ++number) {
    onRecord.push_back(
        std::make_unique<ovpb::Extension<TestNote>>(TestRecord::messageClassInfo(), number));
    registry.addExtension(onRecord.back().get());
    if (number % 2 == 0) {
      onNote.push_back(
          std::make_unique<ovpb::Extension<TestNote>>(TestNote::messageClassInfo(), number));
      registry.addExtension(onNote.back().get());
    }
  }
  // Numbers 100 to 399 give 300 keys on TestRecord, and the even ones give 150 more on TestNote.
  ASSERT_EQ(registry.size(), 450u);
  // The range runs 50 past each end, so lookups of absent keys must also finish and answer null in
  // a well-filled table.
  for (int32_t number = 50; number < 450; ++number) {
    SCOPED_TRACE(number);
    const bool known = number >= 100 && number < 400;
    EXPECT_EQ(registry.find(TestRecord::messageClassInfo(), number),
              known ? onRecord[number - 100].get() : nullptr);
    // TestNote has even numbers only, so the index is halved: 104 is at (104 - 100) / 2 = 2, after
    // 100 and 102. Odd numbers must give null although TestRecord has them.
    EXPECT_EQ(registry.find(TestNote::messageClassInfo(), number),
              known && number % 2 == 0 ? onNote[(number - 100) / 2].get() : nullptr);
  }
}

// Keys of classes that share a number may meet in the registry's table, one in the other's probe
// run, wherever the classes' addresses place them. Of 65 classes, whatever the table's hash, two
// have the same first slot in a table of 64 slots or fewer, as a registry of two keys is: every
// pair, added in either order, keeps both keys, each found as its own.
TEST(Extensions, ClassesSharingANumberAreEachFoundWhereverTheirSlotsMeet) {
  constexpr size_t kClasses = 65;
  // Copies of one class description, alike in content and different in address. The vector is
  // const, so the addresses stay put while the extensions refer to them.
  const std::vector<ovpb::MessageClass> classes(kClasses, TestNote::messageClassInfo());
  std::vector<std::unique_ptr<ovpb::Extension<TestNote>>> extensions;
  // Taken by reference so that each extension is tied to its own element; a loop copy would not
  // have that element's address.
  for (const ovpb::MessageClass& extended : classes) {
    extensions.push_back(std::make_unique<ovpb::Extension<TestNote>>(extended, 100));
  }
  size_t failedPairs = 0;
  for (size_t first = 0; first < kClasses; ++first) {
    for (size_t second = 0; second < kClasses; ++second) {
      // A class paired with itself would be one key added twice, a replacement and not two
      // entries.
      if (first == second) continue;
      ovpb::MutableExtensionRegistry registry;
      registry.addExtension(extensions[first].get());
      registry.addExtension(extensions[second].get());
      // The size shows that neither key replaced the other, and the lookups show that each leads
      // to its own descriptor.
      const bool bothFound = registry.size() == 2 &&
                             registry.find(classes[first], 100) == extensions[first].get() &&
                             registry.find(classes[second], 100) == extensions[second].get();
      // Every failing pair is counted, but only the first is reported, as there are 65 * 64 = 4160
      // ordered pairs.
      if (!bothFound && failedPairs++ == 0) {
        ADD_FAILURE() << "classes " << first << " and " << second << " added in turn";
      }
    }
  }
  EXPECT_EQ(failedPairs, 0u);
}

}  // namespace
