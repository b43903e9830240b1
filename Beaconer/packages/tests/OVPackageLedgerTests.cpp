#include "Beaconer/packages/OVPackageLedger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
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

// The ledger alone judges each package of a command, and says why as a value. A text no record
// can keep refuses its package before anything else is asked of it; a package refused, in
// progress or incomplete displaces no earlier request of its URL, while a later request the
// registry may take does; the first request of a bundle identifier stands.
TEST(OVPackageLedgerTest, EachPackageOfACommandIsTakenRefusedOrSkippedForOneReason) {
  using Verdict = OVPackageLedger::Verdict;
  using Reason = OVPackageLedger::Reason;
  OVTestHome home;
  const std::string hash(64, 'a');
  ASSERT_TRUE(ovu_createDirectory(OVPackageLedger::registryURL(home.settings()).parent_path(),
                                  kOVPrivateFolderMode, nullptr));
  {
    OVPackageLedger earlier(home.settings());
    ASSERT_EQ(earlier
                  .takeFromCommand(
                      {{"com.busy", "1.0", "Busy", hash}, {"com.done", "1.0", "Done", hash}})[1]
                  .verdict,
              Verdict::Taken);
    ASSERT_TRUE(earlier.answer("com.done", true).recorded);
  }
  struct Row {
    const char* bundleID;
    std::optional<std::string> url;
    Verdict verdict;
    Reason reason;
    const char* name = "App";
    bool complete = true;
  };
  const Row rows[] = {
      {"com.first", "https://a", Verdict::Taken, Reason::Taken},
      {"com.latin1\xff", "https://b", Verdict::Refused, Reason::UnkeepableText},
      {"com.no.url", std::nullopt, Verdict::Skipped, Reason::Incomplete, "App", false},
      {"com.bad.name.no.url", std::nullopt, Verdict::Refused, Reason::UnkeepableText,
       "App \xed\xa0\x80", false},
      {"com.busy", "https://c", Verdict::Skipped, Reason::InProgress},
      {"com.displaced", "https://d", Verdict::Skipped, Reason::DisplacedByURL},
      {"com.kept.beside.refused", "https://e", Verdict::Taken, Reason::Taken},
      {"com.displacing", "https://d", Verdict::Taken, Reason::Taken},
      {"com.overlong.version", "https://e", Verdict::Refused, Reason::UnkeepableText},
      {"com.kept.beside.busy", "https://f", Verdict::Taken, Reason::Taken},
      {"com.busy", "https://f", Verdict::Skipped, Reason::InProgress},
      {"com.kept.beside.incomplete", "https://g", Verdict::Taken, Reason::Taken},
      {"com.incomplete", "https://g", Verdict::Skipped, Reason::Incomplete, "App", false},
      {"com.first", "https://h", Verdict::Skipped, Reason::NamedAgain},
      {"com.done", "https://i", Verdict::Taken, Reason::Taken},
  };
  std::vector<OVPackageLedger::Request> requests;
  for (const Row& row : rows) {
    const std::string version =
        std::string(row.bundleID) == "com.overlong.version" ? "1.\xc0\xae" : "1.0";
    requests.push_back({{row.bundleID, version, row.name, hash}, row.url, row.complete});
  }

  OVPackageLedger ledger(home.settings());
  const std::vector<OVPackageLedger::Decision> decisions = ledger.decideCommand(requests);
  ASSERT_EQ(decisions.size(), std::size(rows));
  for (size_t i = 0; i < decisions.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + OVPackageInfo::printable(rows[i].bundleID));
    EXPECT_EQ(decisions[i].package.bundleID, rows[i].bundleID);
    EXPECT_EQ(decisions[i].verdict, rows[i].verdict);
    EXPECT_EQ(decisions[i].reason, rows[i].reason);
    // Only a package taken is in progress; the others keep what they had.
    const bool wasThere =
        std::string(rows[i].bundleID) == "com.busy" || std::string(rows[i].bundleID) == "com.first";
    if (!wasThere) {
      EXPECT_EQ(ledger.state(rows[i].bundleID), rows[i].verdict == Verdict::Taken
                                                    ? OVPackageState::InProgress
                                                    : OVPackageState::Invalid);
    }
  }
  EXPECT_EQ(ledger.state("com.first"), OVPackageState::InProgress);

  // A take that cannot be written refuses its packages for that reason.
  const std::unique_ptr<OVPackageLedger> reader = OVPackageLedger::openToRead(home.settings());
  const std::vector<OVPackageLedger::Decision> unwritten =
      reader->decideCommand({{{"com.new", "1.0", "New", hash}, "https://j", true}});
  ASSERT_EQ(unwritten.size(), 1u);
  EXPECT_EQ(unwritten[0].verdict, Verdict::Refused);
  EXPECT_EQ(unwritten[0].reason, Reason::TakeUnrecorded);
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
