// Homes that earlier versions left, moved to the ledger's store, and the store's quick paths:
// what a launch reads from them and keeps, also when a kill stops a launch between two writes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "Beaconer/packages/tests/OVOlderHomeWriters.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVHex.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/OVFileSizeLimit.h"
#include "testsupport/OVFolderFiles.h"
#include "testsupport/OVKilledAtWrite.h"
#include "testsupport/OVManualClock.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

using Files = OVFolderFiles;

OVPlistDate dateAt(double seconds) { return OVPlistDate(std::chrono::duration<double>(seconds)); }

std::string hashOf(const std::string& bundleID) {
  return ovu_checksumText(ovu_checksum(bundleID)) + ovu_checksumText(ovu_checksum(bundleID + "."));
}

OVPackageInfoPtr recordOf(const std::string& bundleID, std::string_view state) {
  return std::make_shared<OVPackageInfo>(bundleID, "1." + std::to_string(bundleID.size()),
                                         "App " + bundleID, hashOf(bundleID), std::string(state));
}

// A package as the ledger must give it back: its record (texts from recordOf()) and, while it is
// in progress, its hand-off times.
struct Kept {
  std::string bundleID;
  std::string_view state;
  std::optional<double> taken;
  std::optional<double> handed;
};

// Files of the package cache folder that an earlier version kept and this one removes.
const OVStoredFile* const kOlderFiles[] = {
    &kOVPackageRegistryJournalFile,    &kOVPackageRegistryDescriptionFile,
    &kOVPackageRegistryInProgressFile, &kOVPackageRegistryIndexFile,
    &kOVPackageHandoffsFile,           &kOVPackageHandoffsJournalFile,
};

class OVPackageStoreMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override { emptyFolder(); }

  const OVSettings& settings() { return home_.settings(); }
  fs::path folder() { return getPackageCacheDirectoryURL(settings()); }
  fs::path path(const OVStoredFile& file) { return OVStoredRecord(file, settings()).path(); }

  void emptyFolder() {
    fs::remove_all(folder());
    ASSERT_TRUE(ovu_createDirectory(folder()));
  }
  Files files() { return ovTestFolderFiles(folder()); }
  void restore(const Files& files) { ASSERT_TRUE(ovTestRestoreFolderFiles(folder(), files)); }
  // The names in the folder, but for the staged copies a kill leaves (".<name>.XXXXXX").
  std::set<std::string> names() {
    std::set<std::string> names;
    for (const auto& [name, content] : files()) {
      if (!name.starts_with(".")) names.insert(name);
    }
    return names;
  }

  // The ledger alone as a program of its own in this home (PackageLedgerLaunch.cpp), killed at
  // moment `killAt` between two of its writes, or run to its end.
  OVKilledAtWrite::Result launchProgram(const std::vector<std::string>& transitions,
                                        std::optional<size_t> killAt) {
    std::vector<std::string> arguments{OV_PACKAGE_LEDGER_LAUNCH, home_.path().string()};
    arguments.insert(arguments.end(), transitions.begin(), transitions.end());
    std::vector<std::string> environment{"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin",
                                         "LANG=C.UTF-8"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment.push_back(std::string(name) + "=" + value);
      }
    }
    const OVKilledAtWrite::Result result =
        OVKilledAtWrite::run(arguments, environment, home_.path() / "ledger-launch.log", killAt,
                             std::chrono::seconds(60));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, result.killedAt ? 128 + SIGKILL : 0)
        << ovTestReadFile(home_.path() / "ledger-launch.log");
    return result;
  }

  // Brings an empty folder to a state with `prepare`, then runs the program with `transitions`
  // to its end and, in turn, killed at each moment it passed, each time from the same state;
  // `check` then sees what the kill (or the run) left.
  void killedAtEveryMoment(const std::function<void()>& prepare,
                           const std::vector<std::string>& transitions,
                           const std::function<void(const std::string& trace)>& check) {
    emptyFolder();
    prepare();
    const size_t moments = launchProgram(transitions, std::nullopt).moments;
    ASSERT_GT(moments, 0u);
    check("run to its end");
    for (size_t moment = 1; moment <= moments && !HasFailure(); ++moment) {
      emptyFolder();
      prepare();
      EXPECT_EQ(launchProgram(transitions, moment).killedAt, moment);
      check("killed at moment " + std::to_string(moment) + " of " + std::to_string(moments));
    }
  }

  // What a launch gives back, the quick answers first (the snapshot's, when it is trusted),
  // then the records.
  void expectKept(const std::vector<Kept>& kept, const std::string& trace) {
    SCOPED_TRACE(trace);
    OVPackageLedger ledger(settings());
    std::vector<std::string> inProgress;
    for (const Kept& package : kept) {
      if (package.state == OVPackageInfo::kStateInProgress) inProgress.push_back(package.bundleID);
    }
    EXPECT_EQ(ledger.inProgress(), inProgress);
    for (const Kept& package : kept) {
      SCOPED_TRACE(package.bundleID);
      const bool waiting = package.state == OVPackageInfo::kStateInProgress;
      EXPECT_EQ(ledger.isInProgress(package.bundleID), waiting);
      const std::optional<OVPackageLedger::Times> times = ledger.handoffTimes(package.bundleID);
      if (!package.taken && !package.handed) {
        EXPECT_FALSE(times.has_value());
        continue;
      }
      ASSERT_TRUE(times.has_value());
      EXPECT_EQ(times->takenInHand,
                package.taken ? std::optional(dateAt(*package.taken)) : std::nullopt);
      EXPECT_EQ(times->handedOver,
                package.handed ? std::optional(dateAt(*package.handed)) : std::nullopt);
    }
    EXPECT_EQ(ledger.packageCount(), kept.size());
    const std::vector<OVPackageInfoPtr> records = ledger.records();
    ASSERT_EQ(records.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      const OVPackageInfoPtr expected = recordOf(kept[i].bundleID, kept[i].state);
      EXPECT_EQ(records[i]->description(), expected->description());
    }
  }

  OVTestHome home_;
  OVConsoleRecorder console_;
};

// ---------------------------------------------------------------------------------------------
// Older homes. Each is written as the version that left it wrote it: the registry's archive,
// its journal through the journal class it used ("v1", a first line naming the file it changes
// by size, device, inode and time of modification, then "add" and "state" changes, texts in
// hexadecimal), the hand-off record as an XML property list with its journal through the
// hand-off record's own class, and the files derived from the registry, each stamped for the
// registry and its journal as they were.

constexpr double kHandedTaken = 1'700'000'000;
constexpr double kHandedHanded = 1'700'000'060;
constexpr double kWaitingTaken = 1'700'000'100;
constexpr double kWaitingHanded = 1'700'000'160.25;
constexpr double kAddedTaken = 1'700'000'200.5;

struct OlderLayout {
  const char* name;
  bool registryJournal = false;
  bool handoffs = false;
  bool derivedFiles = false;
};

std::string olderStampOf(const fs::path& file) {
  const std::optional<OVFileStatus> status = ovu_fileStatus(file);
  if (!status) return "-";
  return std::to_string(status->size) + " " + std::to_string(status->device) + " " +
         std::to_string(status->inode) + " " + std::to_string(status->modifiedNanoseconds);
}

class OlderHome : public OVPackageStoreMigrationTest {
 protected:
  // The registry file of every layout: a package of each state, two in progress with hand-off
  // times, and one the registry's journal answers later.
  void writeOlderHome(const OlderLayout& layout) {
    OVPackageRegistryArchive::Packages packages;
    for (const auto& [bundleID, state] : std::vector<std::pair<std::string, std::string_view>>{
             {"com.example.answered", OVPackageInfo::kStateInProgress},
             {"com.example.failed", OVPackageInfo::kStateError},
             {"com.example.handed", OVPackageInfo::kStateInProgress},
             {"com.example.installed", OVPackageInfo::kStateInstalled},
             {"com.example.waiting", OVPackageInfo::kStateInProgress}}) {
      packages[bundleID] = recordOf(bundleID, state);
    }
    const fs::path registry = path(kOVPackageRegistryFile);
    ovTestWriteFile(registry, *OVPackageRegistryArchive::archivedData(packages));
    if (layout.registryJournal) {
      // A package added and one answered since the file was written, in the journal only.
      OVOlderChangeJournal journal(kOVPackageRegistryJournalFile, settings(), "v1");
      const OVPackageInfoPtr added =
          recordOf("com.example.journal.added", OVPackageInfo::kStateInProgress);
      for (const std::string& change :
           {"base " + olderStampOf(registry),
            "add " + ovu_hexString(added->bundleID()) + ' ' + ovu_hexString(added->bundleID()) +
                ' ' + ovu_hexString(added->version()) + ' ' + ovu_hexString(added->name()) + ' ' +
                ovu_hexString(added->ovphash()) + ' ' + ovu_hexString(added->storedState()),
            "state " + ovu_hexString("com.example.answered") + ' ' +
                ovu_hexString(OVPackageInfo::kStateInstalled)}) {
        ASSERT_TRUE(journal.append(journal.lineFor(change), 1 << 20));
      }
    }
    if (layout.handoffs) {
      // The record as last written whole, then changes only its journal holds.
      OVPlistDictionary record;
      auto entry = [](double taken, std::optional<double> handed) {
        OVPlistDictionary times;
        times.set("TakenInHand", OVPlistValue(dateAt(taken)));
        if (handed) times.set("HandedOver", OVPlistValue(dateAt(*handed)));
        return OVPlistValue(std::move(times));
      };
      record.set("com.example.answered", entry(kHandedTaken - 500, kHandedHanded - 500));
      record.set("com.example.handed", entry(kHandedTaken, kHandedHanded));
      record.set("com.example.waiting", entry(kWaitingTaken, std::nullopt));
      ovTestWriteFile(path(kOVPackageHandoffsFile),
                      *ovu_propertyListXMLData(OVPlistValue(std::move(record))));
      OVOlderHandoffs handoffs(settings());
      ASSERT_TRUE(handoffs.handOver({"com.example.waiting"}, dateAt(kWaitingHanded)));
      ASSERT_TRUE(handoffs.takeInHand({"com.example.journal.added"}, dateAt(kAddedTaken)));
    }
    if (layout.derivedFiles) writeDerivedFiles();
  }

  // The description, the packages in progress and the index the last version kept beside the
  // registry, stamped for the registry and its journal.
  void writeDerivedFiles() {
    const std::string stamp = olderStampOf(path(kOVPackageRegistryFile)) + " " +
                              olderStampOf(path(kOVPackageRegistryJournalFile));
    std::string description = "OVP packages information:";
    std::string inProgress;
    size_t waiting = 0;
    std::vector<std::string> keyLines;
    OVPackageRegistryArchive::Packages records = *OVPackageRegistryArchive::packagesFromArchive(
        ovTestReadFile(path(kOVPackageRegistryFile)));
    records["com.example.journal.added"] =
        recordOf("com.example.journal.added", OVPackageInfo::kStateInProgress);
    records["com.example.answered"] =
        recordOf("com.example.answered", OVPackageInfo::kStateInstalled);
    for (const auto& [key, record] : records) {
      description += "\n" + record->description();
      if (record->state() == OVPackageState::InProgress) {
        inProgress += ovu_hexString(key) + "\n";
        ++waiting;
      }
      keyLines.push_back(ovu_checksumText(ovu_checksum(key)) + "\n");
    }
    ovTestWriteFile(path(kOVPackageRegistryDescriptionFile),
                    stamp + " " + std::to_string(description.size()) + "\n" + description);
    ovTestWriteFile(path(kOVPackageRegistryInProgressFile),
                    stamp + " " + std::to_string(waiting) + "\n" + inProgress);
    std::sort(keyLines.begin(), keyLines.end());
    const OVPropertyListExtent count = OVPackageRegistryArchive::countOf(records);
    std::string index = stamp + " " + std::to_string(records.size()) + " " +
                        std::to_string(count.values) + " " + std::to_string(count.expandedBytes) +
                        " 0 0 0 0\n";
    for (const std::string& line : keyLines) index += line;
    ovTestWriteFile(path(kOVPackageRegistryIndexFile),
                    index + ovu_checksumText(ovu_checksum(index)) + "\n");
  }

  // What every launch must give back from a home of `layout`.
  static std::vector<Kept> keptFrom(const OlderLayout& layout) {
    const std::string_view answered =
        layout.registryJournal ? OVPackageInfo::kStateInstalled : OVPackageInfo::kStateInProgress;
    std::vector<Kept> kept{{"com.example.answered", answered, {}, {}},
                           {"com.example.failed", OVPackageInfo::kStateError, {}, {}},
                           {"com.example.handed", OVPackageInfo::kStateInProgress, {}, {}},
                           {"com.example.installed", OVPackageInfo::kStateInstalled, {}, {}},
                           {"com.example.waiting", OVPackageInfo::kStateInProgress, {}, {}}};
    if (layout.registryJournal) {
      kept.push_back({"com.example.journal.added", OVPackageInfo::kStateInProgress, {}, {}});
    }
    std::sort(kept.begin(), kept.end(),
              [](const Kept& a, const Kept& b) { return a.bundleID < b.bundleID; });
    if (layout.handoffs) {
      for (Kept& package : kept) {
        if (package.bundleID == "com.example.handed") {
          package.taken = kHandedTaken;
          package.handed = kHandedHanded;
        } else if (package.bundleID == "com.example.waiting") {
          package.taken = kWaitingTaken;
          package.handed = kWaitingHanded;
        } else if (package.bundleID == "com.example.journal.added") {
          package.taken = kAddedTaken;
        }
      }
    }
    return kept;
  }

  // A launch gives back every package as the older home held it, leaves only the ledger's files,
  // and the launch after gives back the same.
  void expectMoved(const OlderLayout& layout, const std::string& trace) {
    const std::vector<Kept> kept = keptFrom(layout);
    expectKept(kept, trace + ": the next launch");
    for (const OVStoredFile* file : kOlderFiles) {
      EXPECT_FALSE(fs::exists(path(*file))) << trace << ": " << file->name;
    }
    EXPECT_EQ(names(), (std::set<std::string>{
                           kOVPackageRegistryFile.name, kOVPackageLedgerJournalFile.name,
                           kOVPackageLedgerSnapshotFile.name, kOVPackageLedgerKeysFile.name,
                           kOVPackageLedgerTextsFile.name}))
        << trace;
    expectKept(kept, trace + ": the launch after it");
  }

  static constexpr OlderLayout kLayouts[] = {
      {"the registry file alone"},
      {"the registry with its journal", true},
      {"the registry, the hand-off record and their journals", true, true},
      {"the seven files of the last version", true, true, true},
  };
};

TEST_F(OlderHome, EachLayoutMovesAndLosesNothing) {
  for (const OlderLayout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    emptyFolder();
    writeOlderHome(layout);
    expectMoved(layout, "in this process");
    if (HasFailure()) return;
  }
}

// The move is a step of opening the ledger: once it is open, no lookup writes a file.
TEST_F(OlderHome, OpeningTheLedgerMovesItAndNoLookupWrites) {
  for (const OlderLayout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    emptyFolder();
    writeOlderHome(layout);
    const OVPackageLedger ledger(settings());
    for (const OVStoredFile* file : kOlderFiles) {
      EXPECT_FALSE(fs::exists(path(*file))) << file->name;
    }
    const Files opened = files();
    for (const Kept& package : keptFrom(layout)) {
      EXPECT_EQ(ledger.storedState(package.bundleID), package.state) << package.bundleID;
      (void)ledger.handoffTimes(package.bundleID);
      (void)ledger.nameOf(package.bundleID);
    }
    (void)ledger.records();
    (void)ledger.description();
    EXPECT_EQ(files(), opened);
    if (HasFailure()) return;
  }
}

// A hand-off record or journal that does not read: the packages whose times it may have held
// wait anew, what was damaged is kept aside, and the move goes on.
TEST_F(OlderHome, DamagedHandOffTimesWaitAnewAndAreKeptAside) {
  const OlderLayout& layout = kLayouts[2];
  struct Row {
    const char* what;
    std::function<void(std::string& record, std::string& journal)> damage;
    // The packages whose times stay; every other one waits anew.
    std::set<std::string> timed;
    // The files kept aside as damaged copies.
    std::set<std::string> keptAside;
  };
  const std::vector<Row> rows = {
      {"a damaged record",
       [](std::string& record, std::string&) { record = "no property list"; },
       {},
       {kOVPackageHandoffsFile.name, kOVPackageHandoffsJournalFile.name}},
      {"a damaged journal line",
       [](std::string&, std::string& journal) { journal[4] ^= 0x01; },
       {},
       {kOVPackageHandoffsJournalFile.name}},
      {"a journal whose last line was cut short",
       [](std::string&, std::string& journal) { journal.pop_back(); },
       {"com.example.answered", "com.example.handed", "com.example.waiting"},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    emptyFolder();
    writeOlderHome(layout);
    std::string record = ovTestReadFile(path(kOVPackageHandoffsFile));
    std::string journal = ovTestReadFile(path(kOVPackageHandoffsJournalFile));
    row.damage(record, journal);
    ovTestWriteFile(path(kOVPackageHandoffsFile), record);
    ovTestWriteFile(path(kOVPackageHandoffsJournalFile), journal);
    std::vector<Kept> kept = keptFrom(layout);
    for (Kept& package : kept) {
      if (!row.timed.count(package.bundleID)) package.taken = package.handed = std::nullopt;
    }
    expectKept(kept, "the move");
    for (const OVStoredFile* file : kOlderFiles) {
      EXPECT_FALSE(fs::exists(path(*file))) << file->name;
    }
    std::set<std::string> keptAside;
    for (const std::string& name : names()) {
      for (const OVStoredFile* file : {&kOVPackageHandoffsFile, &kOVPackageHandoffsJournalFile}) {
        if (name != file->name && name.starts_with(file->name)) keptAside.insert(file->name);
      }
    }
    EXPECT_EQ(keptAside, row.keptAside);
    expectKept(kept, "the launch after it");
    if (HasFailure()) return;
  }
}

// The move's writes (the registry written whole when its journal changed it, the ledger's
// journal, the removal of each older file, the snapshot), a kill between any two of them: the
// next launch finds all the older home held.
// A home this version used, then an older version (one that kept the registry's journal, the
// files derived from it and the hand-off record beside the file), then this version again: what
// the older version recorded is read before its files are removed, and what this version had
// recorded before stays.
TEST_F(OlderHome, WhatAnOlderVersionRecordedAfterThisOneIsKeptAtTheNextLaunch) {
  constexpr double kOlderTaken = 1'700'000'300;
  constexpr double kOlderHanded = 1'700'000'360;
  const double ours = static_cast<double>(OVManualClock::kStartWallTime.count());
  struct Row {
    const char* what;
    // The older version's journal answers two packages and adds one.
    bool journal;
    // Its hand-off record gives the one it added its times.
    bool handoffs;
    // It wrote the registry whole with its changes, and the files derived from it.
    bool rewritten;
    // Its journal of the file before, which a kill kept from being removed: what it changed is
    // in the file written since, over which it is not read again.
    bool journalOfTheFileBefore = false;
  };
  const Row rows[] = {
      {"its journal", true, false, false},
      {"its journal and its hand-off record", true, true, false},
      {"the registry written whole and the files derived from it", false, false, true},
      {"the registry written whole, its derived files and its hand-off record", false, true, true},
      {"the registry written whole beside its journal of the file before", false, false, true,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    emptyFolder();
    const fs::path registry = path(kOVPackageRegistryFile);
    OVPackageRegistryArchive::Packages packages;
    for (const std::string bundleID : {"com.older.x", "com.older.y"}) {
      packages[bundleID] = recordOf(bundleID, OVPackageInfo::kStateInProgress);
    }
    ovTestWriteFile(registry, *OVPackageRegistryArchive::archivedData(packages));
    // This version moves the home, then takes a package the older one never sees.
    OVManualClock clock;
    { ASSERT_EQ(OVPackageLedger(settings(), clock).packageCount(), 2u); }
    {
      OVPackageLedger ledger(settings(), clock);
      const OVPackageInfoPtr ourOwn = recordOf("com.ours", OVPackageInfo::kStateInProgress);
      ASSERT_EQ(ledger
                    .takeFromCommand({{ourOwn->bundleID(), ourOwn->version(), ourOwn->name(),
                                       ourOwn->ovphash()}})[0]
                    .verdict,
                OVPackageLedger::Verdict::Taken);
    }
    // The older version answers x and y and adds z.
    if (row.journalOfTheFileBefore) {
      OVOlderChangeJournal journal(kOVPackageRegistryJournalFile, settings(), "v1");
      for (const std::string& change :
           {"base " + olderStampOf(registry), "state " + ovu_hexString("com.older.x") + ' ' +
                                                  ovu_hexString(OVPackageInfo::kStateError)}) {
        ASSERT_TRUE(journal.append(journal.lineFor(change), 1 << 20));
      }
    }
    if (row.rewritten) {
      packages["com.older.x"] = recordOf("com.older.x", OVPackageInfo::kStateInstalled);
      packages["com.older.y"] = recordOf("com.older.y", OVPackageInfo::kStateError);
      packages["com.older.z"] = recordOf("com.older.z", OVPackageInfo::kStateInProgress);
      ovTestWriteFile(registry.string() + ".new",
                      *OVPackageRegistryArchive::archivedData(packages));
      fs::rename(registry.string() + ".new", registry);
      writeDerivedFiles();
    }
    if (row.journal) {
      OVOlderChangeJournal journal(kOVPackageRegistryJournalFile, settings(), "v1");
      const OVPackageInfoPtr added = recordOf("com.older.z", OVPackageInfo::kStateInProgress);
      for (const std::string& change :
           {"base " + olderStampOf(registry),
            "add " + ovu_hexString(added->bundleID()) + ' ' + ovu_hexString(added->bundleID()) +
                ' ' + ovu_hexString(added->version()) + ' ' + ovu_hexString(added->name()) + ' ' +
                ovu_hexString(added->ovphash()) + ' ' + ovu_hexString(added->storedState()),
            "state " + ovu_hexString("com.older.x") + ' ' +
                ovu_hexString(OVPackageInfo::kStateInstalled),
            "state " + ovu_hexString("com.older.y") + ' ' +
                ovu_hexString(OVPackageInfo::kStateError)}) {
        ASSERT_TRUE(journal.append(journal.lineFor(change), 1 << 20));
      }
    }
    if (row.handoffs) {
      OVOlderHandoffs handoffs(settings());
      ASSERT_TRUE(handoffs.takeInHand({"com.older.z"}, dateAt(kOlderTaken)));
      ASSERT_TRUE(handoffs.handOver({"com.older.z"}, dateAt(kOlderHanded)));
    }
    const std::vector<Kept> kept{
        {"com.older.x", OVPackageInfo::kStateInstalled, {}, {}},
        {"com.older.y", OVPackageInfo::kStateError, {}, {}},
        {"com.older.z", OVPackageInfo::kStateInProgress,
         row.handoffs ? std::optional(kOlderTaken) : std::nullopt,
         row.handoffs ? std::optional(kOlderHanded) : std::nullopt},
        {"com.ours", OVPackageInfo::kStateInProgress, ours, {}},
    };
    expectKept(kept, "the launch after the older version");
    for (const OVStoredFile* file : kOlderFiles) {
      EXPECT_FALSE(fs::exists(path(*file))) << file->name;
    }
    expectKept(kept, "the launch after it");
    if (HasFailure()) return;
  }
}

TEST_F(OlderHome, EachLayoutKilledMidMoveLosesNothing) {
  for (const OlderLayout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    killedAtEveryMoment([&] { writeOlderHome(layout); }, {},
                        [&](const std::string& trace) { expectMoved(layout, trace); });
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// The quick paths of the store: a launch that trusts the snapshot and reads no record, and a
// journal read again after a kill. Each row is a behaviour the files the store replaced held.

using QuickPaths = OVPackageStoreMigrationTest;

OVPackageLedger::Verdict take(OVPackageLedger& ledger, const std::string& bundleID) {
  const OVPackageInfoPtr record = recordOf(bundleID, OVPackageInfo::kStateInProgress);
  return ledger
      .takeFromCommand({{bundleID, record->version(), record->name(), record->ovphash()}})[0]
      .verdict;
}

TEST_F(QuickPaths, EachKeepsWhatItWasGiven) {
  const OVManualClock clock;
  const double start = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
  // A launch that reads the records (there are none yet) and leaves a snapshot: one package
  // waits, handed over, and one is installed.
  auto startHome = [&] {
    OVPackageLedger ledger(settings(), clock);
    ASSERT_EQ(take(ledger, "com.c.waiting"), OVPackageLedger::Verdict::Taken);
    ASSERT_EQ(take(ledger, "com.m.done"), OVPackageLedger::Verdict::Taken);
    ASSERT_TRUE(ledger.handOver({"com.c.waiting", "com.m.done"}));
    ASSERT_TRUE(ledger.answer("com.m.done", true).recorded);
  };
  auto expectWaiting = [&](OVPackageLedger& ledger, const std::vector<std::string>& waiting) {
    EXPECT_EQ(ledger.inProgress(), waiting);
    for (const std::string& bundleID : waiting) EXPECT_TRUE(ledger.isInProgress(bundleID));
    const std::optional<OVPackageLedger::Times> times = ledger.handoffTimes("com.c.waiting");
    ASSERT_TRUE(times && times->handedOver);
    EXPECT_EQ(*times->handedOver, dateAt(start));
  };
  const fs::path journal = path(kOVPackageLedgerJournalFile);

  struct Row {
    const char* behaviour;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"an add after a kill cut the journal's last line short is a line of its own, so that no "
       "one damaged byte of it loses the package",
       [&] {
         // A large registry beside a short journal: below a limit between their sizes the
         // journal's additions land and a fold does not, as when a kill came between them.
         OVPackageRegistryArchive::Packages packages;
         for (int i = 0; i < 40; ++i) {
           const std::string bundleID = "com.kept." + std::to_string(i);
           packages[bundleID] = std::make_shared<OVPackageInfo>(
               bundleID, "1.0", std::string(100, 'n'), hashOf(bundleID),
               std::string(OVPackageInfo::kStateInstalled));
         }
         const fs::path registry = path(kOVPackageRegistryFile);
         ovTestWriteFile(registry, *OVPackageRegistryArchive::archivedData(packages));
         {
           OVPackageLedger ledger(settings(), clock);
           ASSERT_EQ(take(ledger, "com.cut"), OVPackageLedger::Verdict::Taken);
         }
         // Killed while it wrote the second copy of the take's line.
         std::string lines = ovTestReadFile(journal);
         const size_t lastLine = lines.rfind('\n', lines.size() - 2) + 1;
         lines.resize(lastLine + (lines.size() - lastLine) / 2);
         ovTestWriteFile(journal, lines);
         {
           OVFileSizeLimit full(fs::file_size(registry));
           OVPackageLedger ledger(settings(), clock);
           ASSERT_EQ(take(ledger, "com.after"), OVPackageLedger::Verdict::Taken);
         }
         ASSERT_FALSE(ovTestReadFile(registry).empty());
         // The snapshot of a launch killed before its end is not there.
         fs::remove(path(kOVPackageLedgerSnapshotFile));
         const Files added = files();
         const std::string& written = added.at(kOVPackageLedgerJournalFile.name);
         ASSERT_GT(written.size(), lines.size());
         ASSERT_EQ(written.substr(0, lines.size()), lines);
         // The first, a middle and the last byte of each line the add wrote, and none.
         std::vector<size_t> places{written.size()};
         for (size_t from = lines.size(); from < written.size();) {
           const size_t end = written.find('\n', from);
           places.insert(places.end(), {from, (from + end) / 2, end});
           from = end + 1;
         }
         for (const size_t at : places) {
           Files damaged = added;
           if (at < written.size()) damaged[kOVPackageLedgerJournalFile.name][at] ^= 0x01;
           restore(damaged);
           OVPackageLedger ledger(settings(), clock);
           EXPECT_TRUE(ledger.isInProgress("com.after")) << "damaged at " << at;
           EXPECT_TRUE(ledger.isInProgress("com.cut")) << "damaged at " << at;
           EXPECT_EQ(ledger.packageCount(), 42u) << "damaged at " << at;
           if (HasFailure()) return;
         }
       }},
      {"after adds without reading, every package in progress is known so, in that launch and "
       "the next, whatever order they came in",
       [&] {
         startHome();
         const std::vector<std::string> waiting{"com.a.new", "com.c.waiting", "com.k.new",
                                                "com.m.done", "com.z.new"};
         {
           OVPackageLedger ledger(settings(), clock);
           for (const char* bundleID : {"com.z.new", "com.a.new", "com.m.done", "com.k.new"}) {
             ASSERT_EQ(take(ledger, bundleID), OVPackageLedger::Verdict::Taken) << bundleID;
           }
           expectWaiting(ledger, waiting);
         }
         OVPackageLedger next(settings(), clock);
         expectWaiting(next, waiting);
         EXPECT_EQ(next.packageCount(), 5u);
       }},
      {"packages added without reading are found by later lookups, in that launch and the next",
       [&] {
         startHome();
         // Names that differ in their first byte, so their checksums lie on both sides of
         // those the table holds; taken in an order that is not theirs.
         std::vector<std::string> added;
         for (char first = 't'; first >= 'a'; --first)
           added.push_back(first + std::string(".added"));
         {
           OVPackageLedger ledger(settings(), clock);
           for (const std::string& bundleID : added) {
             ASSERT_EQ(take(ledger, bundleID), OVPackageLedger::Verdict::Taken) << bundleID;
           }
           ASSERT_EQ(take(ledger, "com.a.new"), OVPackageLedger::Verdict::Taken);
           ASSERT_TRUE(ledger.answer("com.a.new", false).recorded);
           EXPECT_FALSE(ledger.isInProgress("com.a.new"));
         }
         {
           OVPackageLedger ledger(settings(), clock);
           for (const std::string& bundleID : added) {
             ASSERT_TRUE(ledger.answer(bundleID, true).recorded);
           }
           expectWaiting(ledger, {"com.c.waiting"});
         }
         OVPackageLedger next(settings(), clock);
         expectWaiting(next, {"com.c.waiting"});
         EXPECT_EQ(next.state("com.a.new"), OVPackageState::Error);
         for (const std::string& bundleID : added) {
           EXPECT_EQ(next.state(bundleID), OVPackageState::Installed) << bundleID;
         }
         EXPECT_EQ(next.packageCount(), 23u);
       }},
      {"a journal left beside a registry written whole after it replays onto it, and what is "
       "added to it then is kept",
       [&] {
         // A damaged byte in the journal makes the next change write the registry whole; the
         // program's change is killed at each of its writes in turn.
         auto prepare = [&] {
           startHome();
           std::string lines = ovTestReadFile(journal);
           lines[lines.find('\n') + 3] ^= 0x01;
           ovTestWriteFile(journal, lines);
         };
         killedAtEveryMoment(prepare, {"install", "com.c.waiting"}, [&](const std::string& trace) {
           SCOPED_TRACE(trace);
           {
             OVPackageLedger ledger(settings(), clock);
             ASSERT_EQ(take(ledger, "com.new"), OVPackageLedger::Verdict::Taken);
           }
           OVPackageLedger next(settings(), clock);
           EXPECT_EQ(next.inProgress(), std::vector<std::string>{"com.new"});
           EXPECT_EQ(next.state("com.c.waiting"), OVPackageState::Installed);
           EXPECT_EQ(next.state("com.m.done"), OVPackageState::Installed);
           EXPECT_EQ(next.packageCount(), 3u);
         });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour);
    emptyFolder();
    row.run();
    if (HasFailure()) return;
  }
}

}  // namespace
