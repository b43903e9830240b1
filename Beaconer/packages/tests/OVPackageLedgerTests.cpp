#include "Beaconer/packages/OVPackageLedger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "Beaconer/packages/OVPackageStoreJournal.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/OVTestHome.h"

namespace {

// The states a registry file holds as texts, this version's and a text another writer left,
// are read as the ledger's states, and written back as the same texts.
TEST(OVPackageLedgerTest, StoredStateTextsReadAsTheirStatesAndAreWrittenUnchanged) {
  OVTestHome home;
  struct Stored {
    const char* bundleID;
    const char* text;
    OVPackageState state;
  };
  const Stored stored[] = {
      {"com.busy", "InProgress", OVPackageState::InProgress},
      {"com.done", "Installed", OVPackageState::Installed},
      {"com.failed", "Error", OVPackageState::Error},
      {"com.foreign", "Pending", OVPackageState::Error},
  };
  OVPackageRegistryArchive::Packages packages;
  for (const Stored& record : stored) {
    packages[record.bundleID] = std::make_shared<OVPackageInfo>(
        record.bundleID, "1.0", std::string("App ") + record.bundleID, std::string(64, 'a'),
        record.text);
  }
  const std::filesystem::path file = OVPackageLedger::registryURL(home.settings());
  ASSERT_TRUE(ovu_createDirectory(file.parent_path(), kOVPrivateFolderMode, nullptr));
  ASSERT_TRUE(ovu_writeFileAtomically(file, *OVPackageRegistryArchive::archivedData(packages), 0600,
                                      nullptr));

  OVPackageLedger ledger(home.settings());
  for (const Stored& record : stored) {
    EXPECT_EQ(ledger.state(record.bundleID), record.state) << record.bundleID;
  }
  EXPECT_EQ(ledger.state("com.unknown"), OVPackageState::Invalid);
  EXPECT_EQ(ledger.inProgress(), std::vector<std::string>{"com.busy"});
  ASSERT_EQ(ledger.installed().size(), 1u);
  EXPECT_EQ(ledger.installed()[0].bundleID, "com.done");
  EXPECT_EQ(ledger.installed()[0].name, "App com.done");

  // A foreign state is a package nothing works on: a new request takes it up again.
  ASSERT_EQ(
      ledger.takeFromCommand({{"com.foreign", "2.0", "Foreign", std::string(64, 'b')}})[0].verdict,
      OVPackageLedger::Verdict::Taken);
  ASSERT_TRUE(ledger.answer("com.done", false).recorded);
  const OVPackageLedger readBack(home.settings());
  EXPECT_EQ(readBack.storedState("com.foreign"), "InProgress");
  EXPECT_EQ(readBack.storedState("com.done"), "Error");
  EXPECT_EQ(readBack.storedState("com.failed"), "Error");
  EXPECT_EQ(readBack.record("com.foreign")->name(), "App com.foreign");
}

// Each state's text and key-table letter, both ways, on a record and through a journal line; a
// text no version writes reads as a package nothing works on and is kept as it was read, until
// the record's state changes.
TEST(OVPackageStateTest, EachSpellingConvertsBothWaysAndAForeignTextIsKeptAsRead) {
  struct Row {
    std::string text;
    OVPackageState state;
    char code;
    // Spelled by this version: its letter and text read back as the state.
    bool spelled;
  };
  const Row rows[] = {
      {"InProgress", OVPackageState::InProgress, 'P', true},
      {"Installed", OVPackageState::Installed, 'I', true},
      {"Error", OVPackageState::Error, 'E', true},
      {"Invalid", OVPackageState::Invalid, 'X', true},
      {"Pending", OVPackageState::Error, 'X', false},
      {"installed", OVPackageState::Error, 'X', false},
      {"", OVPackageState::Error, 'X', false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.text + "\"");
    const OVPackageInfo record("com.a", "1", "A", "0a", row.text);
    EXPECT_EQ(record.state(), row.state);
    EXPECT_EQ(record.storedState(), row.text);
    EXPECT_EQ(record.stateCode(), row.code);
    EXPECT_EQ(ovu_stateSpelled(row.text), row.spelled ? std::optional(row.state) : std::nullopt);
    if (!row.spelled) continue;
    EXPECT_EQ(OVPackageInfo::storedText(row.state), row.text);
    EXPECT_EQ(ovu_spellingOf(row.state).code, row.code);
    const bool lettered = row.state != OVPackageState::Invalid;
    EXPECT_EQ(ovu_stateCoded(row.code), lettered ? std::optional(row.state) : std::nullopt);
    OVPackageStoreChange change;
    change.kind = OVPackageStoreChange::Kind::State;
    change.key = "com.a";
    change.state = row.state;
    std::vector<OVPackageState> read;
    const OVPackageStoreJournal::Reading reading = OVPackageStoreJournal::read(
        OVPackageStoreJournal::entryOf({change}),
        [&](const OVPackageStoreChange& line) { read.push_back(line.state); });
    EXPECT_EQ(reading.damagedLines, 0u);
    EXPECT_EQ(read, std::vector<OVPackageState>(2, row.state));
  }
}

}  // namespace
