#include "foundation/base/OVChecksum.h"

#include <gtest/gtest.h>

// Checksums are kept in files: a change of the function would make every kept one disagree.
TEST(OVChecksumTests, KeepsTheValuesWrittenInFilesAndContinuesOverPieces) {
  EXPECT_EQ(ovu_checksumText(ovu_checksum("")), "cbf29ce484222325");
  EXPECT_EQ(ovu_checksumText(ovu_checksum("a")), "af63dc4c8601ec8c");
  EXPECT_EQ(ovu_checksumText(ovu_checksum("foobar")), "85944171f73967e8");
  EXPECT_EQ(ovu_checksum("bar", ovu_checksum("foo")), ovu_checksum("foobar"));
  // A byte above 0x7f counts as unsigned, as it does in every other reader of the value.
  EXPECT_EQ(ovu_checksumText(ovu_checksum("\xff")), "af64724c8602eb6e");
  // Always sixteen digits, the leading zeros written.
  EXPECT_EQ(ovu_checksumText(0), "0000000000000000");
  EXPECT_EQ(ovu_checksumText(0x00f0000000000a01ULL), "00f0000000000a01");
}

// Whatever byte of a text changes, to whatever value, and wherever it is cut, the wide checksum
// changes with it; its values are kept in files too.
TEST(OVChecksumTests, TheWideChecksumChangesWithEveryByteAndKeepsItsValues) {
  const std::string text = "PackageLedger.snapshot 2\nkeys 2\n0123456789abcdefI\n";
  const uint64_t sum = ovu_wideChecksum(text);
  for (size_t at = 0; at < text.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      if (static_cast<char>(value) == text[at]) continue;
      std::string changed = text;
      changed[at] = static_cast<char>(value);
      ASSERT_NE(ovu_wideChecksum(changed), sum) << "byte " << at << " set to " << value;
    }
    ASSERT_NE(ovu_wideChecksum(std::string_view(text).substr(0, at)), sum) << "cut at " << at;
  }
  EXPECT_EQ(ovu_checksumText(ovu_wideChecksum("")), "cbf29ce484222325");
  EXPECT_EQ(ovu_checksumText(sum), "283d99525e112a39");
}
