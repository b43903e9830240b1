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
}
