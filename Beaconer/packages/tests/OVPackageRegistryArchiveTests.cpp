// The registry's count worked out without archiving, against the count its writer takes; and
// what it can hold judged without archiving, against what its writer refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Beaconer/packages/OVPackageRegistryArchive.h"

namespace {

// `count` records of texts that differ in length and script, so that no record's share of the
// count can stand in for another's.
OVPackageRegistryArchive::Packages registryArchiveOfRecords(size_t count) {
  OVPackageRegistryArchive::Packages packages;
  for (size_t i = 0; i < count; ++i) {
    const std::string id = "com.example.app" + std::string(i, 'x');
    packages[id] = std::make_shared<OVPackageInfo>(id, std::to_string(i) + ".0",
                                                   i % 2 == 0 ? "Édition " + id : "Tool", "0a1b");
  }
  return packages;
}

TEST(OVPackageRegistryArchive, CountsWhatItsWriterCountsForEveryNumberOfRecords) {
  for (const size_t records : {0u, 1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(records);
    const OVPackageRegistryArchive::Packages packages = registryArchiveOfRecords(records);
    OVPropertyListExtent written;
    ASSERT_TRUE(OVPackageRegistryArchive::archivedData(packages, nullptr, &written));
    const OVPropertyListExtent counted = OVPackageRegistryArchive::countOf(packages);
    EXPECT_EQ(counted.values, written.values);
    EXPECT_EQ(counted.expandedBytes, written.expandedBytes);
  }
}

// Each text of a record, in turn, is one the writer refuses or one it takes; canHold() must say
// what archiving the record says.
TEST(OVPackageRegistryArchive, CanHoldWhatItsWriterArchivesAndNothingElse) {
  const std::string texts[] = {"plain",
                               "",
                               "Édition 𝄞",
                               std::string("nul\0inside", 10),
                               "latin1\xff",
                               "cut \xc3",
                               "overlong \xc0\xaf",
                               "surrogate \xed\xa0\x80",
                               "past U+10FFFF \xf4\x90\x80\x80"};
  for (int field = 0; field < 6; ++field) {
    for (const std::string& text : texts) {
      std::string fields[6] = {"com.example.key", "com.example.key", "1.0", "Name", "0a1b",
                               "InProgress"};
      fields[field] = text;
      SCOPED_TRACE(::testing::Message()
                   << "field " << field << ": " << ::testing::PrintToString(text));
      const auto record =
          std::make_shared<OVPackageInfo>(fields[1], fields[2], fields[3], fields[4], fields[5]);
      const bool archived =
          OVPackageRegistryArchive::archivedData({{fields[0], record}}).has_value();
      EXPECT_EQ(OVPackageRegistryArchive::canHold(fields[0], *record), archived);
    }
  }
}

}  // namespace
