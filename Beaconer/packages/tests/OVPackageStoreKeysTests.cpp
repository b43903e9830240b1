/*
 * Checks a table of one-character codes keyed by 64-bit checksums, and the text rows it is saved
 * as. The first test puts each change into both a std::map and the table, then compares every
 * lookup and sends the rows through fromRows() and back. The second fixes the row layout and the
 * inputs fromRows() turns down.
 */
#include "Beaconer/packages/OVPackageStoreKeys.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

// The table answers as a plain map of the same checksums does, after changes that replace
// codes and add checksums before, between and after those it holds, extremes included.
TEST(OVPackageStoreKeysTest, AnswersAsAMapOfTheSameKeysThroughChanges) {
  // The fixed seed gives every run the same checksums, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::map<uint64_t, char> expected{{0, 'I'}, {~uint64_t{0}, 'E'}};
  std::vector<std::pair<uint64_t, char>> keys(expected.begin(), expected.end());
  for (int i = 0; i < 500; ++i) {
    const uint64_t checksum = random();
    expected[checksum] = 'I';
    keys.emplace_back(checksum, 'I');
  }
  OVPackageStoreKeys table = OVPackageStoreKeys::of(keys);
  for (int round = 0; round < 4; ++round) {
    std::unordered_map<uint64_t, char> changes;
    auto it = expected.begin();
    // Every seventh key from 0 up has its code replaced; 40 steps advance 280 places, within the
    // 502 or so keys held.
    for (int i = 0; i < 40; ++i, std::advance(it, 7)) changes[it->first] = 'P';
    for (int i = 0; i < 40; ++i) changes[random()] = 'X';
    // Added next to key 0 in the first round, replaced in the later ones.
    changes[1] = 'P';
    for (const auto& [checksum, code] : changes) expected[checksum] = code;
    table = table.with(changes);
    ASSERT_EQ(table.size(), expected.size());
    for (const auto& [checksum, code] : expected) {
      ASSERT_EQ(table.codeOf(checksum), code) << checksum;
      // Probes the neighbour of each key, mostly absent; for the largest checksum the sum wraps to
      // 0, which is held.
      ASSERT_EQ(table.codeOf(checksum + 1), expected.count(checksum + 1)
                                                ? std::optional(expected[checksum + 1])
                                                : std::nullopt);
    }
    // The rows a snapshot keeps read back to the same table.
    const std::optional<OVPackageStoreKeys> kept =
        OVPackageStoreKeys::fromRows(table.rows(), table.size());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->rows(), table.rows());
  }
}

TEST(OVPackageStoreKeysTest, RowsThatAreNotTheCountWholeRowsAreRefused) {
  const std::string rows = OVPackageStoreKeys::of({{5, 'I'}, {9, 'P'}}).rows();
  // A row takes 18 bytes: sixteen digits, the code and a newline.
  EXPECT_EQ(rows, "0000000000000005I\n0000000000000009P\n");
  EXPECT_TRUE(OVPackageStoreKeys::fromRows("", 0).has_value());
  EXPECT_FALSE(OVPackageStoreKeys::fromRows(rows, 1).has_value());
  EXPECT_FALSE(OVPackageStoreKeys::fromRows(rows, 3).has_value());
  // Without its last newline the text is 35 bytes, not 2 * 18 = 36.
  EXPECT_FALSE(OVPackageStoreKeys::fromRows(rows.substr(0, rows.size() - 1), 2).has_value());
  std::string joined = rows;
  // Byte 17 is the first row's newline, so the length still fits two rows.
  joined[17] = 'x';
  EXPECT_FALSE(OVPackageStoreKeys::fromRows(joined, 2).has_value());
}

}  // namespace
