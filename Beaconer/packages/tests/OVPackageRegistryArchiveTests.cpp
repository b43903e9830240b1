// The registry's count worked out without archiving, against the count its writer takes.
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

}  // namespace
