// A message's encoding keeps short content inside itself and longer content on the heap; copies,
// moves and assignments between the two kinds must each leave every object holding its own bytes.
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "protocol/runtime/Encoding.h"
#include "protocol/runtime/tests/TestRecord.h"

namespace {

// A record holding only a blob of `size` bytes, and its encoding written out by hand: field 7,
// length-delimited, then the length as a varint, then the blob.
struct Sample {
  std::shared_ptr<const TestRecord> record;
  ovpb::Bytes expected;
};

Sample blobOf(size_t size, uint8_t seed) {
  ovpb::Bytes blob(size);
  for (size_t i = 0; i < size; ++i) blob[i] = static_cast<uint8_t>(seed + i * 7);
  ovpb::Bytes expected{0x3A};
  size_t length = size;
  for (; length >= 0x80; length >>= 7) expected.push_back(static_cast<uint8_t>(length | 0x80));
  expected.push_back(static_cast<uint8_t>(length));
  expected.insert(expected.end(), blob.begin(), blob.end());
  return {TestRecord::builder().setBlob(blob).build(), expected};
}

// Blob sizes whose encodings (two bytes more, three from 128 on) lie on either side of what the
// object holds inside itself, and of the blocks a move copies (16, 32 and 64 bytes).
const std::vector<size_t> kBlobSizes = {0,
                                        1,
                                        14,
                                        15,
                                        30,
                                        31,
                                        62,
                                        63,
                                        ovpb::Encoding::kInlineCapacity - 3,
                                        ovpb::Encoding::kInlineCapacity - 2,
                                        ovpb::Encoding::kInlineCapacity,
                                        300,
                                        5000};

TEST(Encoding, DataIsTheEncodingOnEitherSideOfTheInlineCapacity) {
  for (size_t size : kBlobSizes) {
    SCOPED_TRACE(size);
    const Sample sample = blobOf(size, 3);
    const ovpb::Encoding encoding = sample.record->data();
    EXPECT_EQ(encoding, sample.expected);
    EXPECT_EQ(encoding.size(), sample.record->serializedSize());
    EXPECT_EQ(ovpb::Bytes(encoding), sample.expected);
    EXPECT_EQ(ovpb::Bytes(encoding.begin(), encoding.end()), sample.expected);
  }
}

TEST(Encoding, CopiesAndMovesKeepTheirOwnBytesWhateverTheSourceBecomes) {
  for (size_t from : kBlobSizes) {
    for (size_t to : kBlobSizes) {
      SCOPED_TRACE(testing::Message() << from << " into " << to);
      const Sample source = blobOf(from, 11);
      const Sample target = blobOf(to, 29);
      const Sample later = blobOf(to, 47);

      ovpb::Encoding moved = source.record->data();
      ovpb::Encoding assigned = target.record->data();
      assigned = std::move(moved);
      // The source is emptied and then reused: what it held before must not change `assigned`.
      EXPECT_TRUE(moved.empty());
      moved = later.record->data();
      EXPECT_EQ(assigned, source.expected);
      EXPECT_EQ(moved, later.expected);

      ovpb::Encoding copied = target.record->data();
      copied = assigned;
      ovpb::Encoding constructed(std::move(assigned));
      assigned = later.record->data();
      EXPECT_EQ(copied, source.expected);
      EXPECT_EQ(constructed, source.expected);
      EXPECT_EQ(constructed, copied);

      auto& self = copied;
      copied = self;
      copied = std::move(self);
      EXPECT_EQ(copied, source.expected);
    }
  }
}

// The heap block of an encoding dropped is kept for the next long encoding on its thread, which
// must get a block that holds it whole, and never one another encoding still holds.
TEST(Encoding, LongEncodingsWrittenAndDroppedInTurnEachHoldTheirOwnBytes) {
  const std::vector<size_t> sizes = {5000, 300, 1500, 100'000, 2000, 250, 70'000, 5000};
  auto writeInTurn = [&] {
    std::vector<ovpb::Encoding> kept;
    for (size_t round = 0; round < 3; ++round) {
      for (size_t i = 0; i < sizes.size(); ++i) {
        const Sample sample = blobOf(sizes[i], static_cast<uint8_t>(round * 16 + i));
        ovpb::Encoding dropped = sample.record->data();
        EXPECT_EQ(dropped, sample.expected);
        if (i % 3 == 0) kept.push_back(sample.record->data());
      }
    }
    size_t at = 0;
    for (size_t round = 0; round < 3; ++round) {
      for (size_t i = 0; i < sizes.size(); i += 3) {
        EXPECT_EQ(kept[at++], blobOf(sizes[i], static_cast<uint8_t>(round * 16 + i)).expected);
      }
    }
  };
  writeInTurn();
  // On a thread of its own too, whose kept block goes at its end.
  std::thread other(writeInTurn);
  other.join();
}

TEST(Encoding, EqualityComparesContent) {
  const ovpb::Encoding a = blobOf(10, 1).record->data();
  const ovpb::Encoding b = blobOf(10, 2).record->data();
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == blobOf(9, 1).expected);
  EXPECT_TRUE(ovpb::Encoding() == ovpb::Bytes());
  EXPECT_TRUE(blobOf(10, 1).expected == a);
}

}  // namespace
