/*
 * These tests pin how immutable messages and their builders behave, using TestRecord and TestNote
 * as samples. Most build one or more messages, then compare them by equality, hash, printed text
 * or encoded bytes, so a change to presence flags, merging or hashing shows up in several views at
 * once. The last three tests turn to threads: they encode one shared message concurrently, free
 * messages on a thread other than their maker's, and count the blocks a thread's pool keeps.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "protocol/runtime/MessageArena.h"
#include "protocol/runtime/ProtocolBufferException.h"
#include "protocol/runtime/tests/TestRecord.h"
#include "protocol/tests/MessageTestSupport.h"

namespace {

using ovtest::fromHex;
using ovtest::toHex;

// An unset count reads as 0, so the getter cannot tell it from a stored 0; only the presence flag
// can. Clearing must drop the flag along with the value, or the cleared message would still print
// and encode a zero.
TEST(MessageBehaviour, PresenceDecidesWritingPrintingEqualityAndHash) {
  auto unset = TestRecord::builder().build();
  auto setToDefault = TestRecord::builder().setCount(0).build();
  auto cleared = TestRecord::builder().setCount(0).clearCount().build();
  EXPECT_EQ(unset->count(), setToDefault->count());
  EXPECT_FALSE(unset->isEqual(*setToDefault));
  EXPECT_NE(unset->hash(), setToDefault->hash());
  EXPECT_EQ(setToDefault->description(), "count: 0\n");
  EXPECT_TRUE(cleared->isEqual(*unset));
  EXPECT_EQ(cleared->description(), "");
  EXPECT_TRUE(cleared->data().empty());
}

// With no field set the hash is the seed 7, multiplied by 31 once for the unknown fields: 217 plus
// their hash. TestRecord takes one more step for extensions, which add 0 here, giving 6727 plus
// the same hash.
TEST(MessageBehaviour, EmptyMessageHashesToSevenTimesThirtyOnePlusTheEmptySet) {
  EXPECT_EQ(TestNote::defaultInstance()->hash(), 7u * 31u + ovpb::UnknownFieldSet::empty()->hash());
  EXPECT_EQ(TestNote::builder().buildPartial()->hash(), TestNote::defaultInstance()->hash());
  // An extendable message mixes in the hash of its (absent) extensions as well.
  EXPECT_EQ(TestRecord::defaultInstance()->hash(),
            (7u * 31u + 0u) * 31u + ovpb::UnknownFieldSet::empty()->hash());
}

// Equality compares whether the list exists, but the encoding has no way to say "present and
// empty". A round trip through bytes therefore turns the empty list into an absent one.
TEST(MessageBehaviour, AbsentAndPresentEmptyListsDifferButBothWriteNothing) {
  auto absent = TestRecord::builder().build();
  auto empty = TestRecord::builder().setTagsArray({}).build();
  EXPECT_TRUE(empty->tags().empty());
  EXPECT_TRUE(empty->data().empty());
  EXPECT_FALSE(absent->isEqual(*empty));
  EXPECT_TRUE(TestRecord::parseFromData(empty->data())->isEqual(*absent));
}

TEST(MessageBehaviour, MergeFollowsFieldKinds) {
  auto base = TestRecord::builder()
                  .setName("base")
                  .setChild(TestRecord::builder().setKind(2).build())
                  .addTags("a")
                  .build();
  auto other = TestRecord::builder()
                   .setCount(4)
                   .setChild(TestRecord::builder().setCount(9).build())
                   .addTags("b")
                   .build();
  // Only fields set in the second message overwrite: count becomes 4 and the name stays. The two
  // children are combined field by field, and the tags are appended after the existing ones.
  auto merged = TestRecord::builderWithPrototype(*base).mergeFrom(*other).build();
  EXPECT_EQ(merged->name(), "base");
  EXPECT_EQ(merged->count(), 4);
  EXPECT_EQ(merged->child()->kind(), 2);
  EXPECT_EQ(merged->child()->count(), 9);
  EXPECT_EQ(merged->tags(), (std::vector<std::string>{"a", "b"}));

  // Merging the shared default instance changes nothing, unknown fields included.
  auto withUnknown = TestRecord::parseFromData(fromHex("F8 01 07"));
  // The bytes F8 01 form tag 248, which is field 31 as a varint. TestRecord has no such field, so
  // the value 7 lands in the unknown fields.
  auto same = TestRecord::builderWithPrototype(*withUnknown)
                  .mergeFrom(*TestRecord::defaultInstance())
                  .build();
  EXPECT_TRUE(same->isEqual(*withUnknown));
}

TEST(MessageBehaviour, BuildChecksRequiredFieldsAtAnyDepthAndBuildPartialDoesNot) {
  auto partialNote = TestNote::builder().buildPartial();
  EXPECT_FALSE(partialNote->isInitialized());
  EXPECT_EQ(partialNote->serializedSize(), 0u);
  EXPECT_THROW(TestNote::builder().build(), ovpb::ProtocolBufferException);

  // The missing text sits two levels down, in an extension of the child, so the check has to pass
  // through both the child and its extensions to find it.
  auto deep =
      TestRecord::builder()
          .setChild(
              TestRecord::builder().setExtension(testNoteExtension(), partialNote).buildPartial())
          .buildPartial();
  EXPECT_FALSE(deep->isInitialized());
  auto builder = TestRecord::builder().setChild(deep->child());
  EXPECT_THROW(builder.build(), ovpb::ProtocolBufferException);
  // A failed build keeps the message in progress.
  EXPECT_TRUE(builder.internalGetResult().isEqual(
      *TestRecord::builder().setChild(deep->child()).buildPartial()));
}

// Building moves the message out of the builder, and the next setter starts an empty one. That is
// why the second message has a name but no count, and the first is not altered afterwards.
TEST(MessageBehaviour, BuilderStartsAFreshMessageAfterBuild) {
  auto builder = TestRecord::builder().setCount(1);
  auto first = builder.build();
  auto second = builder.setName("next").build();
  EXPECT_EQ(first->count(), 1);
  EXPECT_FALSE(first->hasName());
  EXPECT_FALSE(second->hasCount());
}

TEST(MessageBehaviour, IndexBeyondTheListIsRefused) {
  auto message = TestRecord::builder().addTags("only").addValues(1).build();
  EXPECT_EQ(message->tagsAtIndex(0), "only");
  EXPECT_THROW(message->tagsAtIndex(1), std::out_of_range);
  EXPECT_THROW(message->valuesAtIndex(1), std::out_of_range);
}

TEST(MessageBehaviour, RedactedFormMasksSecretsAtAnyDepthAndUnknownText) {
  auto message =
      TestRecord::parseFromData(TestRecord::builder()
                                    .setName("visible")
                                    .setChild(TestRecord::builder().setBlob({0xAB}).build())
                                    .build()
                                    ->data());
  // FA 01 is tag 250, field 31 with a length; two bytes follow, 70 77, which print in hex as an
  // unknown field.
  auto withUnknownText = TestRecord::builderWithPrototype(*message)
                             .mergeFrom(*TestRecord::parseFromData(fromHex("FA 01 02 70 77")))
                             .build();
  EXPECT_EQ(withUnknownText->description(),
            "name: visible\nchild {\n  blob: <ab>\n}\n31: <7077>\n");
  EXPECT_EQ(withUnknownText->redactedDescription(),
            "name: visible\nchild {\n  blob: <redacted>\n}\n31: <redacted>\n");
}

TEST(MessageBehaviour, SharedMessageIsReadConsistentlyFromManyThreads) {
  auto builder = TestRecord::builder();
  // The values run up to 199000 and so take one to three bytes each, which makes the packed size a
  // real sum. No size has been computed before the threads start, so they may all compute it at
  // once.
  for (int i = 0; i < 200; ++i) builder.addValues(i * 1000).addTags(std::to_string(i));
  auto message = builder.build();
  std::vector<ovpb::Bytes> encodings(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < encodings.size(); ++t) {
    // Each thread writes only its own element of a vector that is not resized, so no lock is
    // needed; joining orders those writes before the comparison.
    threads.emplace_back([&, t] { encodings[t] = message->data(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& encoding : encodings) EXPECT_EQ(encoding, encodings.front());
}

// Messages made outside a parse come from blocks each thread keeps; a message freed on another
// thread than its own, or after its thread ended, joins the blocks of the thread that frees it.
TEST(MessageBehaviour, MessagesOutliveTheirThreadAndAreFreedOnAnother) {
  auto make = [](int first, int count) {
    std::vector<std::shared_ptr<const TestNote>> notes;
    for (int i = first; i < first + count; ++i) {
      notes.push_back(TestNote::builder().setText("note " + std::to_string(i)).build());
    }
    return notes;
  };
  std::vector<std::shared_ptr<const TestNote>> fromWorker;
  std::thread worker([&] {
    // These 40 notes are freed on the thread that made them, so the next 40 may reuse their
    // blocks.
    auto discarded = make(0, 40);
    discarded.clear();
    fromWorker = make(100, 40);
  });
  worker.join();
  // Dropping the last 20 notes frees them here, after the worker that made them has ended.
  fromWorker.resize(20);
  auto fromHere = make(200, 40);
  // The notes are moved into the closure, so this thread holds the last references and clearing
  // destroys them there.
  std::thread freer([notes = std::move(fromHere)]() mutable { notes.clear(); });
  freer.join();
  // The new notes are made while 20 of the worker's are still alive. A block handed out twice
  // would show as a wrong text in one of the loops below.
  const auto again = make(300, 40);
  for (size_t i = 0; i < fromWorker.size(); ++i) {
    EXPECT_EQ(fromWorker[i]->text(), "note " + std::to_string(100 + i));
  }
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i]->text(), "note " + std::to_string(300 + i));
  }
}

// A thread keeps a few freed blocks of each size for its next messages and frees the rest, so a
// burst of messages leaves no more memory behind than those few.
TEST(MessageBehaviour, AThreadKeepsOnlyAFewFreedBlocksOfEachSize) {
  // A thread of its own starts with no kept blocks, so the counts do not depend on earlier tests.
  std::thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 20; ++i) blocks.push_back(ovpb::MessagePool::allocate<100>());
    for (void* block : blocks) ovpb::MessagePool::deallocate<100>(block);
    // Of the 20 blocks given back, 8 are kept for reuse and the other 12 are released.
    EXPECT_EQ(ovpb::MessagePool::keptBlocks<100>(), 8u);
    // Taken again, the kept blocks leave room for as many.
    for (int i = 0; i < 3; ++i) blocks[i] = ovpb::MessagePool::allocate<100>();
    EXPECT_EQ(ovpb::MessagePool::keptBlocks<100>(), 5u);
    // Only the first three entries were allocated again; the later pointers were already given
    // back and must not be freed twice.
    for (int i = 0; i < 3; ++i) ovpb::MessagePool::deallocate<100>(blocks[i]);
    EXPECT_EQ(ovpb::MessagePool::keptBlocks<100>(), 8u);
  }).join();
}

}  // namespace
