// The ledger opened to read only, on homes that an ordinary read mends: it reads what it can, names
// what it found, and leaves every file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/OVTestHome.h"

namespace {

namespace fs = std::filesystem;

// Every entry below `folder` with its size, time of modification and bytes.
std::vector<std::string> readOnlyLedgerListing(const fs::path& folder) {
  // An entry that lstat cannot read is left out of the listing. lstat reports on a symbolic link
  // itself and not on its target, so replacing a file by a link shows up as a change.
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    // The time goes down to nanoseconds so that a file rewritten with the very same bytes still
    // makes the two listings differ.
    std::string line = entry.path().string() + " " + std::to_string(status.st_size) + " " +
                       std::to_string(status.st_mtim.tv_sec) + "." +
                       std::to_string(status.st_mtim.tv_nsec);
    if (S_ISREG(status.st_mode)) line += " " + ovTestReadFile(entry.path());
    entries.push_back(std::move(line));
  }
  // Directory iteration has no fixed order, so the lines are sorted before two listings are
  // compared as vectors.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The identifiers differ by index, so a count of 2 gives com.example.p0 and com.example.p1, two
// separate records in the ledger.
std::vector<OVPackageIdentity> readOnlyLedgerPackages(size_t count) {
  std::vector<OVPackageIdentity> packages;
  for (size_t i = 0; i < count; ++i) {
    const std::string bundleID = "com.example.p" + std::to_string(i);
    packages.push_back({bundleID, "1.0", "P" + std::to_string(i), std::string(64, 'a')});
  }
  return packages;
}

TEST(OVPackageLedgerReadOnlyTest, NamesWhatAReadWouldMendAndLeavesEveryFileAsItWas) {
  // `home` only labels a failure, `finding` need only be a part of one finding's text, and
  // `inProgress` is the exact number of packages in progress that must still be readable.
  const struct {
    const char* home;
    std::function<void(const OVSettings&)> make;
    const char* finding;
    size_t inProgress;
  } rows[] = {
      {"an older layout: the registry file with a derived file beside it",
       [](const OVSettings& settings) {
         OVPackageRegistryArchive::Packages packages;
         packages["com.example.old"] =
             std::make_shared<OVPackageInfo>("com.example.old", "1.0", "Old", std::string(64, 'b'),
                                             std::string(OVPackageInfo::kStateInProgress));
         const fs::path registry = OVPackageLedger::registryURL(settings);
         ovTestWriteFile(registry, *OVPackageRegistryArchive::archivedData(packages));
         ovTestWriteFile(OVStoredRecord(kOVPackageRegistryIndexFile, settings).path(), "index");
       },
       "files of an older layout lie beside", 1},
      {"a damaged registry file beside its journal",
       [](const OVSettings& settings) {
         {
           // The inner scope destroys this writing ledger before the file is overwritten, so it
           // cannot touch the home after the damage is done.
           OVPackageLedger ledger(settings);
           (void)ledger.takeFromCommand(readOnlyLedgerPackages(2));
         }
         ovTestWriteFile(OVPackageLedger::registryURL(settings), "bplist00 damaged");
       },
       "is damaged", 2},
      {"a journal whose last change was cut short",
       [](const OVSettings& settings) {
         {
           OVPackageLedger ledger(settings);
           (void)ledger.takeFromCommand(readOnlyLedgerPackages(2));
         }
         const fs::path journal = OVStoredRecord(kOVPackageLedgerJournalFile, settings).path();
         const std::string lines = ovTestReadFile(journal);
         // Dropping the last three bytes leaves the final line without its end, yet both packages
         // taken must still read as in progress.
         ovTestWriteFile(journal, lines.substr(0, lines.size() - 3));
       },
       "ends in a change cut short", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.home);
    OVTestHome home;
    const fs::path folder = OVPackageLedger::registryURL(home.settings()).parent_path();
    ASSERT_TRUE(ovu_createDirectory(folder, kOVPrivateFolderMode, nullptr));
    row.make(home.settings());
    // Taken after `make` has finished and before the ledger opens, so any difference later comes
    // from the reading ledger.
    const std::vector<std::string> before = readOnlyLedgerListing(folder);
    {
      const std::unique_ptr<OVPackageLedger> ledger = OVPackageLedger::openToRead(home.settings());
      EXPECT_GE(ledger->records().size(), row.inProgress);
      EXPECT_EQ(ledger->inProgress().size(), row.inProgress);
      const std::vector<std::string> findings = ledger->findings();
      EXPECT_THAT(findings, ::testing::Contains(::testing::HasSubstr(row.finding)));
      // Both changes must be refused on a ledger opened to read. `front()` needs a package in
      // progress, so a new row must have an `inProgress` of at least 1.
      EXPECT_FALSE(ledger->fail(ledger->inProgress().front()));
      EXPECT_FALSE(ledger->handOver(ledger->inProgress()));
    }
    // Compared once the ledger is destroyed, so a write made on closing would be caught too.
    EXPECT_EQ(readOnlyLedgerListing(folder), before);
    // An ordinary read of the same home mends it: the home is one a look could have changed.
    { (void)OVPackageLedger(home.settings()).records(); }
    EXPECT_NE(readOnlyLedgerListing(folder), before);
  }
}

}  // namespace
