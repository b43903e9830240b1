#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "Beaconer/packages/OVPackageStoreKeys.h"
#include "Beaconer/packages/OVPackageStoreSnapshot.h"
#include "foundation/base/OVChecksum.h"
#include "foundation/base/OVHex.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/OVDamageInPlace.h"
#include "testsupport/OVFileSizeLimit.h"
#include "testsupport/OVFolderFiles.h"
#include "testsupport/OVManualClock.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

OVPackageIdentity identity(const std::string& bundleID) {
  return {bundleID, "1.0", "App " + bundleID, std::string(64, 'a')};
}

using Files = OVFolderFiles;

class OVPackageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ovu_createDirectory(folder())); }

  fs::path folder() { return getPackageCacheDirectoryURL(home_.settings()); }
  fs::path path(const OVStoredFile& file) { return OVStoredRecord(file, home_.settings()).path(); }

  Files files() { return ovTestFolderFiles(folder()); }
  void restore(const Files& files) { ASSERT_TRUE(ovTestRestoreFolderFiles(folder(), files)); }

  // One launch that takes `bundleIDs` and hands them over.
  void install(const std::vector<std::string>& bundleIDs) {
    OVPackageLedger ledger(home_.settings());
    std::vector<OVPackageIdentity> packages;
    for (const std::string& bundleID : bundleIDs) packages.push_back(identity(bundleID));
    for (const OVPackageLedger::Decision& decision : ledger.takeFromCommand(packages)) {
      ASSERT_EQ(decision.verdict, OVPackageLedger::Verdict::Taken) << decision.package.bundleID;
    }
    ASSERT_TRUE(ledger.handOver(bundleIDs));
  }

  // The snapshot's description of a table (its line `name`) stamped for `file` as it is now, so
  // that only the table's own checks can find it damaged.
  void stampTheSnapshotFor(std::string_view name, const fs::path& file) {
    const fs::path snapshot = path(kOVPackageLedgerSnapshotFile);
    std::string content = ovTestReadFile(snapshot);
    const size_t line = content.find("\n" + std::string(name) + " ");
    ASSERT_NE(line, std::string::npos) << content;
    const size_t stampAt = content.find(' ', content.find(' ', line + name.size() + 2) + 1) + 1;
    const size_t end = content.find('\n', stampAt);
    const std::optional<OVFileStatus> status = ovu_fileStatus(file);
    const std::string stamp =
        status
            ? std::to_string(status->size) + " " + std::to_string(status->device) + " " +
                  std::to_string(status->inode) + " " + std::to_string(status->changedNanoseconds) +
                  " " + std::to_string(status->modifiedNanoseconds)
            : std::string("-");
    content.replace(stampAt, end - stampAt, stamp);
    const size_t sum = content.rfind("sum ");
    content = content.substr(0, sum) + "sum " +
              ovu_checksumText(ovu_wideChecksum(std::string_view(content).substr(0, sum))) + "\n";
    ovTestWriteFile(snapshot, content);
  }

  OVTestHome home_;
  OVConsoleRecorder console_;
};

// A registry damaged in place keeps its stamp but for its time of change: the package added
// beside it keeps its record, and so it does whatever single byte of the journal or the
// snapshot is then changed, and wherever they are cut. Nothing in progress is lost either, so
// it is neither handed over again nor left waiting for ever.
TEST_F(OVPackageStoreTest, NoDamagedByteCostsTheRecordOfAPackageAddedBesideIt) {
  // A registry an earlier version wrote, moved to the journal, then changed.
  OVPackageRegistryArchive::Packages packages;
  for (int i = 0; i < 6; ++i) {
    const std::string bundleID = "com.earlier." + std::to_string(i);
    packages[bundleID] =
        std::make_shared<OVPackageInfo>(bundleID, "1.0", "App", "aa", std::string("InProgress"));
  }
  ovTestWriteFile(path(kOVPackageRegistryFile), *OVPackageRegistryArchive::archivedData(packages));
  { ASSERT_TRUE(OVPackageLedger(home_.settings()).answer("com.earlier.0", true).recorded); }

  struct Scenario {
    const char* what;
    bool damageRegistry;
  };
  for (const Scenario scenario : {Scenario{"beside a registry damaged in place", true},
                                  Scenario{"beside a sound registry", false}}) {
    SCOPED_TRACE(scenario.what);
    const Files before = files();
    if (scenario.damageRegistry) ovTestDamageInPlace(path(kOVPackageRegistryFile));
    install({"com.added"});
    const Files after = files();
    // A cut may take the hand-off's line: the package then waits anew, as one without times.
    auto holds = [&](const std::string& trace, bool timesKept = true) {
      OVPackageLedger ledger(home_.settings());
      EXPECT_EQ(ledger.state("com.added"), OVPackageState::InProgress) << trace;
      if (timesKept) {
        EXPECT_TRUE(ledger.handoffTimes("com.added").has_value()) << trace;
      }
      EXPECT_TRUE(ledger.isInProgress("com.added")) << trace;
      if (!scenario.damageRegistry) {
        EXPECT_TRUE(ledger.isInProgress("com.earlier.5")) << trace;
        EXPECT_EQ(ledger.state("com.earlier.0"), OVPackageState::Installed) << trace;
      }
    };
    holds("as written");
    for (const OVStoredFile* file :
         {&kOVPackageLedgerJournalFile, &kOVPackageLedgerSnapshotFile, &kOVPackageLedgerKeysFile}) {
      const std::string name = file->name;
      const std::string content = after.at(name);
      // Every byte of the journal; of the snapshot and the key table, whose checksums fail alike
      // wherever they are damaged, every few bytes.
      const size_t stride = file == &kOVPackageLedgerJournalFile ? 1 : 8;
      for (size_t at = 0; at < content.size(); at += stride) {
        // A bit, and in the journal an end of line that splits a line or joins two (any
        // damage to the snapshot fails its checksum alike).
        for (const char changed : {char(content[at] ^ 0x01), '\n'}) {
          if (changed == content[at] || (changed == '\n' && file != &kOVPackageLedgerJournalFile)) {
            continue;
          }
          Files damaged = after;
          damaged[name][at] = changed;
          restore(damaged);
          holds(name + " changed at " + std::to_string(at));
          if (::testing::Test::HasFailure()) return;
        }
      }
      // A journal cut short lost only additions that never returned.
      const bool derived = file != &kOVPackageLedgerJournalFile;
      if (derived || scenario.damageRegistry) {
        const size_t step = stride;
        for (size_t length = 0; length < content.size(); length += step) {
          Files cut = after;
          cut[name].resize(length);
          restore(cut);
          holds(name + " cut at " + std::to_string(length), derived);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
    restore(before);
  }
}

// A registry replaced in place by one of the same size, its time of modification set back, is
// another registry: what was kept of the old one is not used.
TEST_F(OVPackageStoreTest, ARegistryReplacedInPlaceWithItsTimeSetBackIsReadAgain) {
  auto registryOf = [](const std::string& bundleID) {
    OVPackageRegistryArchive::Packages packages;
    packages[bundleID] =
        std::make_shared<OVPackageInfo>(bundleID, "1.0", "App", "hash", std::string("Installed"));
    return *OVPackageRegistryArchive::archivedData(packages);
  };
  const fs::path registry = path(kOVPackageRegistryFile);
  ovTestWriteFile(registry, registryOf("com.old.one"));
  { EXPECT_EQ(OVPackageLedger(home_.settings()).packageCount(), 1u); }
  const auto modified = fs::last_write_time(registry);
  const std::string replacement = registryOf("com.new.one");
  ASSERT_EQ(replacement.size(), fs::file_size(registry));
  {
    std::fstream inPlace(registry, std::ios::binary | std::ios::in | std::ios::out);
    inPlace.write(replacement.data(), static_cast<std::streamsize>(replacement.size()));
  }
  fs::last_write_time(registry, modified);

  OVPackageLedger ledger(home_.settings());
  EXPECT_EQ(ledger.description().find("com.old.one"), std::string::npos);
  EXPECT_NE(ledger.description().find("com.new.one"), std::string::npos);
  // A package the old registry did not know is new to this one too.
  const std::vector<OVPackageLedger::Decision> decisions =
      ledger.takeFromCommand({identity("com.new.one")});
  ASSERT_EQ(decisions[0].verdict, OVPackageLedger::Verdict::Taken);
  EXPECT_EQ(ledger.record("com.new.one")->name(), "App");
}

// Every transition whose addition to the journal fails says so and changes nothing, in memory
// or on disk; the same transition lands once the disk takes it.
TEST_F(OVPackageStoreTest, ATransitionWhoseWriteFailsSaysSoAndChangesNothing) {
  {
    OVPackageLedger ledger(home_.settings());
    ASSERT_EQ(ledger.takeFromCommand({identity("com.waiting"), identity("com.handed")})[1].verdict,
              OVPackageLedger::Verdict::Taken);
    ASSERT_TRUE(ledger.handOver({"com.handed"}));
    ASSERT_TRUE(ledger.answer("com.handed", true).recorded);
  }
  struct Row {
    const char* transition;
    std::function<bool(OVPackageLedger&)> run;
    std::function<void(OVPackageLedger&)> landed;
  };
  const Row rows[] = {
      {"take",
       [](OVPackageLedger& ledger) {
         return ledger.takeFromCommand({identity("com.new")})[0].verdict ==
                OVPackageLedger::Verdict::Taken;
       },
       [](OVPackageLedger& ledger) { EXPECT_TRUE(ledger.isInProgress("com.new")); }},
      {"take of a known package",
       [](OVPackageLedger& ledger) {
         return ledger.takeFromCommand({identity("com.handed")})[0].verdict ==
                OVPackageLedger::Verdict::Taken;
       },
       [](OVPackageLedger& ledger) { EXPECT_TRUE(ledger.isInProgress("com.handed")); }},
      {"hand-over", [](OVPackageLedger& ledger) { return ledger.handOver({"com.waiting"}); },
       [](OVPackageLedger& ledger) {
         EXPECT_TRUE(ledger.handoffTimes("com.waiting")->handedOver.has_value());
       }},
      {"fail", [](OVPackageLedger& ledger) { return ledger.fail("com.waiting"); },
       [](OVPackageLedger& ledger) {
         EXPECT_EQ(ledger.state("com.waiting"), OVPackageState::Error);
       }},
      {"answer",
       [](OVPackageLedger& ledger) { return ledger.answer("com.waiting", true).recorded; },
       [](OVPackageLedger& ledger) {
         EXPECT_EQ(ledger.state("com.waiting"), OVPackageState::Installed);
       }},
      {"expire",
       [](OVPackageLedger& ledger) { return !ledger.expire({}, std::chrono::seconds(-1)).empty(); },
       [](OVPackageLedger& ledger) {
         EXPECT_EQ(ledger.state("com.waiting"), OVPackageState::Error);
       }},
  };
  const Files before = files();
  // A change that did not land is never logged as made.
  OVScopedLogLevel levels(OVLogLevelDetail);
  OVLog::setConsoleLevel(OVLogLevelDetail);
  // With the records read (the journal replayed) and without (the snapshot trusted); with no
  // room left in the journal, and with room for a part of the addition, which must not stay.
  for (const auto& [readFirst, room] :
       {std::pair{false, 0}, std::pair{true, 0}, std::pair{false, 20}, std::pair{true, 20}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.transition) + (readFirst ? ", records read" : "") +
                   ", room for " + std::to_string(room) + " bytes");
      restore(before);
      {
        OVPackageLedger ledger(home_.settings());
        if (readFirst) (void)ledger.records();
        (void)ledger.isInProgress("com.waiting");
        console_.clear();
        {
          OVFileSizeLimit full(fs::file_size(path(kOVPackageLedgerJournalFile)) + room);
          EXPECT_FALSE(row.run(ledger));
        }
        EXPECT_FALSE(console_.contains("in the package registry"));
        EXPECT_FALSE(console_.contains("to the package registry"));
        EXPECT_TRUE(ledger.isInProgress("com.waiting"));
        EXPECT_FALSE(ledger.isInProgress("com.new"));
        EXPECT_FALSE(ledger.handoffTimes("com.waiting")->handedOver.has_value());
        EXPECT_EQ(ledger.state("com.handed"), OVPackageState::Installed);
      }
      EXPECT_EQ(files().at("PackageLedger.journal"), before.at("PackageLedger.journal"));
      {
        OVPackageLedger ledger(home_.settings());
        EXPECT_TRUE(ledger.isInProgress("com.waiting"));
        EXPECT_EQ(ledger.state("com.handed"), OVPackageState::Installed);
        EXPECT_EQ(ledger.state("com.new"), OVPackageState::Invalid);
        console_.clear();
        ASSERT_TRUE(row.run(ledger));
        // A hand-off changes no record, and logs none.
        if (std::string_view(row.transition) != "hand-over") {
          EXPECT_TRUE(console_.contains("the package registry"));
        }
      }
      OVPackageLedger again(home_.settings());
      row.landed(again);
    }
  }
}

// Every transition, on a package in progress, on one known and not in progress and on one the
// registry does not know, leaves the same answers whether the launch trusted the snapshot or read
// every record first: within the launch, and at the next one.
TEST_F(OVPackageStoreTest, ALaunchFromTheSnapshotAnswersAsOneThatReadEveryRecord) {
  OVManualClock clock;
  {
    OVPackageLedger ledger(home_.settings(), clock);
    for (const OVPackageLedger::Decision& decision :
         ledger.takeFromCommand({identity("com.waiting"), identity("com.done")})) {
      ASSERT_EQ(decision.verdict, OVPackageLedger::Verdict::Taken) << decision.package.bundleID;
    }
    ASSERT_TRUE(ledger.handOver({"com.done"}));
    ASSERT_TRUE(ledger.answer("com.done", true).recorded);
  }
  const std::vector<std::string> keys = {"com.waiting", "com.done", "com.unknown"};
  // Lookups that may read every record come last, so that the snapshot's answers are its own.
  auto answers = [&](OVPackageLedger& ledger) {
    std::string text = "count " + std::to_string(ledger.packageCount()) + "\n" +
                       ledger.description() + "\nin progress";
    for (const std::string& key : ledger.inProgress()) text += " " + key;
    text += "\n";
    for (const std::string& key : keys) {
      const std::optional<OVPackageLedger::Times> times = ledger.handoffTimes(key);
      auto secondsOf = [](const std::optional<OVPlistDate>& date) {
        return date ? std::to_string(date->time_since_epoch().count()) : std::string("-");
      };
      text += key + (ledger.isInProgress(key) ? " in progress" : "") + " times " +
              (times ? secondsOf(times->takenInHand) + " " + secondsOf(times->handedOver)
                     : std::string("none")) +
              "\n";
    }
    for (const std::string& key : keys) {
      text += key + " named '" + ledger.nameOf(key) + "' stored " + ledger.storedState(key) +
              " state " + std::to_string(static_cast<int>(ledger.state(key))) + "\n";
    }
    return text;
  };
  struct Row {
    const char* transition;
    std::function<void(OVPackageLedger&)> run;
  };
  const Row rows[] = {
      {"take of a known package",
       [](OVPackageLedger& ledger) { (void)ledger.takeFromCommand({identity("com.done")}); }},
      {"take of an unknown package",
       [](OVPackageLedger& ledger) { (void)ledger.takeFromCommand({identity("com.unknown")}); }},
      {"hand-over", [](OVPackageLedger& ledger) { (void)ledger.handOver({"com.waiting"}); }},
      {"hand-over of a package not in progress",
       [](OVPackageLedger& ledger) { (void)ledger.handOver({"com.done"}); }},
      {"hand-over of an unknown package",
       [](OVPackageLedger& ledger) { (void)ledger.handOver({"com.unknown"}); }},
      {"answer", [](OVPackageLedger& ledger) { (void)ledger.answer("com.waiting", false); }},
      {"answer on an unknown package",
       [](OVPackageLedger& ledger) { (void)ledger.answer("com.unknown", true); }},
      {"fail", [](OVPackageLedger& ledger) { (void)ledger.fail("com.waiting"); }},
      {"fail of an unknown package",
       [](OVPackageLedger& ledger) { (void)ledger.fail("com.unknown"); }},
      {"expire",
       [](OVPackageLedger& ledger) { (void)ledger.expire({}, std::chrono::seconds(-1)); }},
      {"expire awaiting an unknown package",
       [](OVPackageLedger& ledger) {
         (void)ledger.expire({"com.unknown", "com.waiting"}, std::chrono::seconds(-1));
       }},
  };
  const Files before = files();
  const fs::path snapshot = path(kOVPackageLedgerSnapshotFile);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.transition);
    std::string within[2];
    std::string next[2];
    for (const bool readFirst : {false, true}) {
      restore(before);
      // A launch that reads every record leaves a snapshot for the files as they are now.
      { (void)OVPackageLedger(home_.settings(), clock).records(); }
      const fs::file_time_type trusted = fs::last_write_time(snapshot);
      const auto inode = [&] {
        struct stat status {};
        EXPECT_EQ(::stat(snapshot.c_str(), &status), 0);
        return status.st_ino;
      };
      const ino_t written = inode();
      {
        OVPackageLedger ledger(home_.settings(), clock);
        if (readFirst) (void)ledger.records();
        row.run(ledger);
        if (!readFirst) {
          EXPECT_EQ(inode(), written) << "the snapshot was not trusted";
          EXPECT_EQ(fs::last_write_time(snapshot), trusted);
        }
        within[readFirst] = answers(ledger);
      }
      OVPackageLedger ledger(home_.settings(), clock);
      next[readFirst] = answers(ledger);
    }
    EXPECT_EQ(within[0], within[1]) << "within the launch: from the snapshot, after a full read";
    EXPECT_EQ(next[0], next[1]) << "at the next launch: from the snapshot, after a full read";
    EXPECT_EQ(within[1], next[1]) << "within the launch and at the next";
  }
}

// Only a snapshot checked for the files as they are, with an exact count, refuses a package:
// one that says "full" for a registry that is not, stale (the journal changed since), damaged,
// or counted inexact (a record of a state text another writer left changed without reading it),
// sends the add to the records, which take it.
TEST_F(OVPackageStoreTest, OnlyASnapshotCheckedForTheFilesRefusesAPackage) {
  OVPackageRegistryArchive::Packages older;
  older["com.foreign"] =
      std::make_shared<OVPackageInfo>("com.foreign", "1.0", "App", "aa", std::string("Pending"));
  ovTestWriteFile(path(kOVPackageRegistryFile), *OVPackageRegistryArchive::archivedData(older));
  install({"com.one"});
  const fs::path snapshotFile = path(kOVPackageLedgerSnapshotFile);
  // The count past the bounds, the checksum made again or not.
  auto full = [](std::string content, bool checksummed) {
    const size_t found = content.find("\nrecords ");
    const size_t line = found + 1;
    const size_t end = found == std::string::npos ? found : content.find('\n', line);
    std::vector<std::string> fields;
    for (size_t start = line; end != std::string::npos && start < end;) {
      const size_t space = std::min(content.find(' ', start), end);
      fields.push_back(content.substr(start, space - start));
      start = space + 1;
    }
    // A snapshot of another form, or none, must fail here rather than be edited blindly.
    if (fields.size() < 4) {
      ADD_FAILURE() << "no count in the snapshot: " << content;
      return content;
    }
    fields[3] = std::to_string(kOVMaxPropertyListObjects);
    std::string replaced;
    for (const std::string& field : fields) replaced += (replaced.empty() ? "" : " ") + field;
    content.replace(line, end - line, replaced);
    if (checksummed) {
      const size_t sum = content.rfind("sum ");
      content = content.substr(0, sum) + "sum " +
                ovu_checksumText(ovu_wideChecksum(std::string_view(content).substr(0, sum))) + "\n";
    }
    return content;
  };
  // A launch that takes `bundleID` with the snapshot trusted.
  auto takes = [&](const std::string& bundleID) {
    return [&, bundleID] {
      OVPackageLedger ledger(home_.settings());
      ASSERT_EQ(ledger.takeFromCommand({identity(bundleID)})[0].verdict,
                OVPackageLedger::Verdict::Taken);
    };
  };
  const Files before = files();
  struct Row {
    const char* what;
    // The snapshot to leave, from the one trusted before the launch and the one after it.
    std::function<std::string(const std::string& trusted, const std::string& current)> snapshot;
    bool refused;
    std::function<void()> launch = [] {};
    // The key table written again as it was, as another file: the snapshot's stamp no longer
    // describes it, so its rows are not the ones that were checked.
    bool keysReplaced = false;
  };
  const Row rows[] = {
      {"checked for the files as they are",
       [&](const std::string&, const std::string& current) { return full(current, true); }, true},
      {"stale", [&](const std::string& trusted, const std::string&) { return full(trusted, true); },
       false, takes("com.two")},
      {"damaged",
       [&](const std::string&, const std::string& current) { return full(current, false); }, false},
      {"counted inexact",
       [&](const std::string&, const std::string& current) { return full(current, true); }, false,
       takes("com.foreign")},
      {"beside a key table it was not stamped for",
       [&](const std::string&, const std::string& current) { return full(current, true); }, false,
       [] {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    restore(before);
    // A snapshot checked for the files as they are now.
    { (void)OVPackageLedger(home_.settings()).packageCount(); }
    const std::string trusted = ovTestReadFile(snapshotFile);
    row.launch();
    ovTestWriteFile(snapshotFile, row.snapshot(trusted, ovTestReadFile(snapshotFile)));
    if (row.keysReplaced) {
      const fs::path keys = path(kOVPackageLedgerKeysFile);
      ovTestWriteFile(keys.string() + ".new", ovTestReadFile(keys));
      fs::rename(keys.string() + ".new", keys);
    }
    OVPackageLedger ledger(home_.settings());
    const OVPackageLedger::Verdict verdict =
        ledger.takeFromCommand({identity("com.three")})[0].verdict;
    EXPECT_EQ(verdict,
              row.refused ? OVPackageLedger::Verdict::Refused : OVPackageLedger::Verdict::Taken);
  }
}

// A ledger that lets go after another one changed the same home keeps no snapshot of what it
// alone saw: the next launch finds every package either took, whichever of them ends last.
TEST_F(OVPackageStoreTest, ALedgerThatDidNotSeeTheOthersChangesKeepsNoSnapshotOfThem) {
  install({"com.first"});
  for (const bool earlierEndsLast : {true, false}) {
    SCOPED_TRACE(earlierEndsLast ? "the earlier ledger ends last" : "the later ledger ends last");
    const std::string one = earlierEndsLast ? "com.one.a" : "com.one.b";
    const std::string other = earlierEndsLast ? "com.other.a" : "com.other.b";
    {
      auto earlier = std::make_unique<OVPackageLedger>(home_.settings());
      auto later = std::make_unique<OVPackageLedger>(home_.settings());
      // Both open from the snapshot before either changes anything, so neither reads every record
      // (which would write the key table again, and so make the other's snapshot untrusted).
      ASSERT_EQ(earlier->packageCount(), later->packageCount());
      ASSERT_EQ(earlier->takeFromCommand({identity(one)})[0].verdict,
                OVPackageLedger::Verdict::Taken);
      ASSERT_EQ(later->takeFromCommand({identity(other)})[0].verdict,
                OVPackageLedger::Verdict::Taken);
      (earlierEndsLast ? later : earlier).reset();
    }
    OVPackageLedger next(home_.settings());
    EXPECT_TRUE(next.isInProgress(one));
    EXPECT_TRUE(next.isInProgress(other));
    EXPECT_EQ(next.state(other), OVPackageState::InProgress);
  }
}

// A last line a kill cut short is never left for a later launch to read again: the launch that
// finds it writes the registry and a fresh journal, and nothing it held is lost.
TEST_F(OVPackageStoreTest, AJournalWhoseLastLineWasCutShortIsWrittenAfreshByTheLaunchThatReadsIt) {
  install({"com.one"});
  const fs::path journal = path(kOVPackageLedgerJournalFile);
  const std::string cut = "take 636f6d2e74776f 17";
  ovTestWriteFile(journal, ovTestReadFile(journal) + cut);
  { EXPECT_TRUE(OVPackageLedger(home_.settings()).isInProgress("com.one")); }
  const std::string written = ovTestReadFile(journal);
  EXPECT_EQ(written.find(cut), std::string::npos) << written;
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  OVPackageLedger next(home_.settings());
  EXPECT_TRUE(next.isInProgress("com.one"));
  EXPECT_TRUE(next.handoffTimes("com.one")->handedOver.has_value());
}

// Launches that each trust the snapshot and change a package keep every change they made to the
// key table's rows: a later launch still finds the earlier launches' packages by their keys.
TEST_F(OVPackageStoreTest, EachLaunchFromTheSnapshotKeepsTheEarlierLaunchesKeys) {
  install({"com.first"});
  const std::string keys = ovTestReadFile(path(kOVPackageLedgerKeysFile));
  for (const std::string bundleID : {"com.second", "com.third"}) {
    OVPackageLedger ledger(home_.settings());
    ASSERT_EQ(ledger.takeFromCommand({identity(bundleID)})[0].verdict,
              OVPackageLedger::Verdict::Taken);
  }
  // Only a package whose key is known takes a state.
  for (const std::string bundleID : {"com.first", "com.second", "com.third"}) {
    ASSERT_TRUE(OVPackageLedger(home_.settings()).answer(bundleID, true).recorded) << bundleID;
  }
  // A read of every record would have written the table again, with the new keys.
  EXPECT_EQ(ovTestReadFile(path(kOVPackageLedgerKeysFile)), keys) << "the snapshot was not trusted";
  OVPackageLedger ledger(home_.settings());
  EXPECT_EQ(ledger.packageCount(), 3u);
  for (const std::string bundleID : {"com.first", "com.second", "com.third"}) {
    EXPECT_EQ(ledger.state(bundleID), OVPackageState::Installed) << bundleID;
  }
}

// Each of the registry's bounds met exactly: a record that just fits is taken, and one a byte
// past it (for the count of values, beside one record more) is refused, whether the launch
// trusted the snapshot or read every record. The archive's writer says where each bound falls.
TEST_F(OVPackageStoreTest, ARecordThatJustFitsIsTakenAndOneByteMoreIsRefused) {
  using Packages = OVPackageRegistryArchive::Packages;
  auto extentOf = [](const Packages& packages) {
    OVPropertyListExtent extent;
    const std::optional<std::string> archive =
        OVPackageRegistryArchive::archivedData(packages, nullptr, &extent);
    EXPECT_TRUE(archive.has_value());
    extent.fileSize = archive ? archive->size() : 0;
    return extent;
  };
  auto candidate = [](size_t nameBytes) {
    return OVPackageIdentity{"com.candidate", "1", std::string(nameBytes, 'c'), "h"};
  };
  auto with = [](Packages packages, const OVPackageIdentity& package) {
    packages[package.bundleID] = std::make_shared<OVPackageInfo>(package.bundleID, package.version,
                                                                 package.name, package.hash);
    return packages;
  };
  auto fits = [&](const Packages& packages, const OVPackageIdentity& package) {
    return ovu_propertyListExtentIsWithinBounds(extentOf(with(packages, package)),
                                                OVPropertyListBounds{}, nullptr);
  };
  // `count` records of `texts(i)`'s name, each its own key.
  auto registryOf = [](size_t count, const std::function<std::string(size_t)>& name) {
    Packages packages;
    for (size_t i = 0; i < count; ++i) {
      const std::string key = "r" + std::to_string(i);
      packages[key] =
          std::make_shared<OVPackageInfo>(key, "1", name(i), "h", OVPackageState::Installed);
    }
    return packages;
  };
  // So many records that `measure` of them (with the candidate) reaches `bound` less `room`.
  auto countReaching = [&](const std::function<std::string(size_t)>& name,
                           const std::function<uint64_t(const OVPropertyListExtent&)>& measure,
                           uint64_t bound, uint64_t room) {
    // The cost of a record grows as references widen: each guess is mended by the slope there.
    int64_t count = 200;
    for (int guess = 0; guess < 3; ++guess) {
      const auto at = [&](int64_t records) {
        return static_cast<int64_t>(
            measure(extentOf(with(registryOf(static_cast<size_t>(records), name), candidate(0)))));
      };
      const int64_t here = at(count);
      const int64_t slope = std::max<int64_t>(1, (here - at(count - 100)) / 100);
      count += (static_cast<int64_t>(bound - room) - here) / slope;
    }
    return static_cast<size_t>(count);
  };
  const auto longName = [](size_t i) { return std::string(400, 'n') + std::to_string(i); };
  const auto shortName = [](size_t) { return std::string("n"); };
  struct Row {
    const char* bound;
    Packages registry;
    // The extent past which the candidate one byte (or record) more goes.
    std::function<bool(const OVPropertyListExtent&)> past;
    // Beside one record more, rather than with a byte more.
    bool oneRecordMore = false;
    // What the bound leaves of an extent: about as many bytes as a longer name may take.
    std::function<uint64_t(const OVPropertyListExtent&)> room = nullptr;
  };
  // A name the records share: the file holds it once, the count of text bytes at every use.
  const auto sharedName = [](size_t) { return std::string(50'000, 's'); };
  const size_t textRecords = countReaching(
      sharedName, [](const OVPropertyListExtent& extent) { return extent.expandedBytes; },
      kOVMaxPropertyListExpandedBytes, 40 * 1024);
  const size_t fileRecords = countReaching(
      longName, [](const OVPropertyListExtent& extent) { return extent.fileSize; },
      kOVMaxPropertyListFileSize, 40 * 1024);
  size_t valueRecords = countReaching(
      shortName, [](const OVPropertyListExtent& extent) { return extent.values; },
      kOVMaxPropertyListObjects, 0);
  while (!fits(registryOf(valueRecords, shortName), candidate(0))) --valueRecords;
  const Row rows[] = {
      {"text bytes", registryOf(textRecords, sharedName),
       [](const OVPropertyListExtent& extent) {
         return extent.expandedBytes > kOVMaxPropertyListExpandedBytes &&
                extent.fileSize <= kOVMaxPropertyListFileSize;
       },
       false,
       [](const OVPropertyListExtent& extent) {
         return kOVMaxPropertyListExpandedBytes - extent.expandedBytes;
       }},
      {"file size", registryOf(fileRecords, longName),
       [](const OVPropertyListExtent& extent) {
         return extent.fileSize > kOVMaxPropertyListFileSize &&
                extent.expandedBytes <= kOVMaxPropertyListExpandedBytes;
       },
       false,
       [](const OVPropertyListExtent& extent) {
         return kOVMaxPropertyListFileSize - extent.fileSize;
       }},
      {"values", registryOf(valueRecords, shortName),
       [](const OVPropertyListExtent& extent) { return extent.values > kOVMaxPropertyListObjects; },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bound);
    // The longest name that fits: about the room the bound leaves, then found byte by byte.
    size_t fit = 0;
    if (!row.oneRecordMore) {
      ASSERT_TRUE(fits(row.registry, candidate(0)));
      fit = static_cast<size_t>(row.room(extentOf(with(row.registry, candidate(0)))));
      ASSERT_LT(fit, OVPackageInfo::kMaxTextBytes);
      while (fit > 0 && !fits(row.registry, candidate(fit))) --fit;
      while (fits(row.registry, candidate(fit + 1))) ++fit;
    }
    Packages moreRecords = row.registry;
    if (row.oneRecordMore) moreRecords = registryOf(row.registry.size() + 1, shortName);
    const Packages& refusedBeside = row.oneRecordMore ? moreRecords : row.registry;
    const OVPackageIdentity refused = candidate(row.oneRecordMore ? fit : fit + 1);
    ASSERT_TRUE(row.past(extentOf(with(refusedBeside, refused))));
    const std::string taken = *OVPackageRegistryArchive::archivedData(row.registry);
    const std::string besideRefused = *OVPackageRegistryArchive::archivedData(refusedBeside);
    for (const bool readFirst : {false, true}) {
      for (const bool fitting : {true, false}) {
        SCOPED_TRACE(std::string(fitting ? "fits" : "one past") +
                     (readFirst ? ", records read" : ", from the snapshot"));
        for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
        ovTestWriteFile(path(kOVPackageRegistryFile), fitting ? taken : besideRefused);
        { (void)OVPackageLedger(home_.settings()).packageCount(); }
        OVPackageLedger ledger(home_.settings());
        if (readFirst) (void)ledger.records();
        const OVPackageLedger::Decision decision =
            ledger.takeFromCommand({fitting ? candidate(fit) : refused})[0];
        EXPECT_EQ(decision.verdict,
                  fitting ? OVPackageLedger::Verdict::Taken : OVPackageLedger::Verdict::Refused);
        EXPECT_EQ(decision.reason,
                  fitting ? OVPackageLedger::Reason::Taken : OVPackageLedger::Reason::RegistryFull);
      }
    }
  }
}

// A snapshot of an earlier version is trusted all the same: version 4, whose key table holds the
// rows of the texts among its keys, and version 3, which counted no texts. A launch answers from
// it, the first new record reads every record to judge its fit, and the snapshot then left counts
// the texts, with their rows in a table of their own.
TEST_F(OVPackageStoreTest, ASnapshotOfAnEarlierVersionIsTrustedAndCountsItsTextsOnceRead) {
  OVPackageRegistryArchive::Packages known;
  for (int i = 0; i < 50; ++i) {
    const std::string bundleID = "com.known." + std::to_string(i);
    known[bundleID] = std::make_shared<OVPackageInfo>(bundleID, "1.0", "App " + std::to_string(i),
                                                      "0a", std::string("Installed"));
  }
  const fs::path snapshot = path(kOVPackageLedgerSnapshotFile);
  const fs::path keys = path(kOVPackageLedgerKeysFile);
  const fs::path texts = path(kOVPackageLedgerTextsFile);
  auto lineAt = [](const std::string& content, std::string_view start) {
    const size_t at = content.find(start);
    return std::pair(at, content.find('\n', at + 1) + 1);
  };
  for (const int version : {4, 3}) {
    SCOPED_TRACE("version " + std::to_string(version));
    for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
    ovTestWriteFile(path(kOVPackageRegistryFile), *OVPackageRegistryArchive::archivedData(known));
    { ASSERT_EQ(OVPackageLedger(home_.settings()).packageCount(), 50u); }
    std::string earlier = ovTestReadFile(snapshot);
    ASSERT_TRUE(earlier.starts_with("PackageLedger.snapshot 5\n")) << earlier;
    earlier.replace(std::string_view("PackageLedger.snapshot ").size(), 1, std::to_string(version));
    earlier.erase(earlier.rfind("sum "));
    // An earlier version kept neither the states' counts, the named texts, a text table nor the
    // texts added.
    for (std::string_view gone : {"\nstates", "\nnamed", "\ntexts ", "\nadded "}) {
      const auto [at, end] = lineAt(earlier, gone);
      ASSERT_NE(at, std::string::npos) << gone;
      earlier.erase(at + 1, end - at - 1);
    }
    // Its key table holds the texts' rows among the keys', in the order of their checksums.
    std::vector<std::string> rows;
    for (const std::string& table : {ovTestReadFile(keys), ovTestReadFile(texts)}) {
      for (size_t at = 0; at < table.size(); at += OVPackageStoreKeys::kRowLength) {
        rows.push_back(table.substr(at, OVPackageStoreKeys::kRowLength));
      }
    }
    std::sort(rows.begin(), rows.end());
    std::string mixed;
    for (const std::string& row : rows) mixed += row;
    fs::remove(texts);
    fs::remove(keys);
    ovTestWriteFile(keys, mixed);
    const std::optional<OVFileStatus> status = ovu_fileStatus(keys);
    ASSERT_TRUE(status.has_value());
    const auto [table, tableEnd] = lineAt(earlier, "\ntable ");
    earlier.replace(
        table + 1, tableEnd - table - 1,
        "table " + std::to_string(rows.size()) + " " + ovu_checksumText(ovu_wideChecksum(mixed)) +
            " " + std::to_string(status->size) + " " + std::to_string(status->device) + " " +
            std::to_string(status->inode) + " " + std::to_string(status->changedNanoseconds) + " " +
            std::to_string(status->modifiedNanoseconds) + "\n");
    if (version == 3) {
      // Its counts line without the texts, with the three figures it kept in their place.
      const auto [records, recordsEnd] = lineAt(earlier, "\nrecords ");
      std::string line = earlier.substr(records + 1, recordsEnd - records - 2);
      for (int field = 0; field < 2; ++field) line.erase(line.rfind(' '));
      earlier.replace(records + 1, recordsEnd - records - 1, line + " 0 0 0\n");
    }
    earlier += "sum " + ovu_checksumText(ovu_wideChecksum(earlier)) + "\n";
    ovTestWriteFile(snapshot, earlier);
    {
      OVPackageLedger ledger(home_.settings());
      EXPECT_EQ(ledger.packageCount(), 50u);
      EXPECT_FALSE(ledger.isInProgress("com.known.7"));
      // It kept no count of each state: only its key table tells.
      EXPECT_FALSE(ledger.holdsAny(OVPackageState::Error).has_value());
      // Its key table is taken, and checked, for a key looked up: a text's row is no key.
      EXPECT_EQ(ledger.nameOf("com.unknown"), "");
      EXPECT_EQ(ledger.nameOf("App 7"), "");
      EXPECT_EQ(ledger.holdsAny(OVPackageState::Installed), true);
      EXPECT_EQ(ledger.holdsAny(OVPackageState::Error), false);
    }
    EXPECT_EQ(ovTestReadFile(snapshot), earlier) << "the earlier snapshot was not trusted";
    // A known package taken again needs no texts: the snapshot left is of this version, still
    // without them, and trusted by the next launch.
    {
      OVPackageLedger ledger(home_.settings());
      ASSERT_EQ(ledger.takeFromCommand({identity("com.known.7")})[0].verdict,
                OVPackageLedger::Verdict::Taken);
    }
    const std::string changed = ovTestReadFile(snapshot);
    EXPECT_TRUE(changed.starts_with("PackageLedger.snapshot 5\n"));
    EXPECT_NE(changed.find(" - -\n"), std::string::npos) << "texts counted without the records";
    {
      OVPackageLedger ledger(home_.settings());
      EXPECT_TRUE(ledger.isInProgress("com.known.7"));
      EXPECT_EQ(ledger.holdsAny(OVPackageState::InProgress), true);
    }
    EXPECT_EQ(ovTestReadFile(snapshot), changed) << "the snapshot it left was not trusted";
    {
      OVPackageLedger ledger(home_.settings());
      ASSERT_EQ(ledger.takeFromCommand({identity("com.new")})[0].verdict,
                OVPackageLedger::Verdict::Taken);
    }
    const std::string left = ovTestReadFile(snapshot);
    EXPECT_TRUE(left.starts_with("PackageLedger.snapshot 5\n"));
    EXPECT_EQ(left.find(" - -\n"), std::string::npos) << "the texts are still not counted";
    EXPECT_EQ(ovTestReadFile(keys).find(OVPackageStoreSnapshot::kText), std::string::npos)
        << "the texts' rows are still among the keys'";
    EXPECT_EQ(OVPackageLedger(home_.settings()).packageCount(), 51u);
  }
}

// Whether any package is in progress or given up decides whether a launch with nothing due reads
// the packages' notes: a launch from the snapshot tells it as a read of every record would, after
// each transition of an earlier launch.
TEST_F(OVPackageStoreTest, ALaunchFromTheSnapshotTellsWhetherAnyPackageIsInEachState) {
  install({"com.a", "com.b"});
  struct Step {
    const char* what;
    std::function<void(OVPackageLedger&)> change;
  };
  const Step steps[] = {
      {"as installed", [](OVPackageLedger&) {}},
      {"one answered",
       [](OVPackageLedger& ledger) { ASSERT_TRUE(ledger.answer("com.a", true).recorded); }},
      {"the other failed", [](OVPackageLedger& ledger) { ASSERT_TRUE(ledger.fail("com.b")); }},
      {"the failed one taken again",
       [](OVPackageLedger& ledger) {
         ASSERT_EQ(ledger.takeFromCommand({identity("com.b")})[0].verdict,
                   OVPackageLedger::Verdict::Taken);
       }},
      {"a new one taken",
       [](OVPackageLedger& ledger) {
         ASSERT_EQ(ledger.takeFromCommand({identity("com.c")})[0].verdict,
                   OVPackageLedger::Verdict::Taken);
       }},
      {"both answered",
       [](OVPackageLedger& ledger) {
         ASSERT_TRUE(ledger.answer("com.b", true).recorded);
         ASSERT_TRUE(ledger.answer("com.c", false).recorded);
       }},
      {"the failure installed again",
       [](OVPackageLedger& ledger) {
         ASSERT_EQ(ledger.takeFromCommand({identity("com.c")})[0].verdict,
                   OVPackageLedger::Verdict::Taken);
         ASSERT_TRUE(ledger.answer("com.c", true).recorded);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    {
      OVPackageLedger ledger(home_.settings());
      step.change(ledger);
    }
    const std::string snapshot = ovTestReadFile(path(kOVPackageLedgerSnapshotFile));
    OVPackageLedger ledger(home_.settings());
    std::map<OVPackageState, std::optional<bool>> told;
    for (const OVPackageState state :
         {OVPackageState::InProgress, OVPackageState::Installed, OVPackageState::Error}) {
      told[state] = ledger.holdsAny(state);
    }
    EXPECT_EQ(ovTestReadFile(path(kOVPackageLedgerSnapshotFile)), snapshot)
        << "the snapshot was not trusted";
    std::map<OVPackageState, bool> held;
    for (const OVPackageInfoPtr& record : ledger.records()) held[record->state()] = true;
    for (const auto& [state, holds] : told) {
      EXPECT_EQ(holds, std::optional<bool>(held[state])) << OVPackageInfo::storedText(state);
    }
  }
}

// A launch that changes the states of packages the registry knows, or adds a few, leaves the key
// table's file as it is: its changes stand over the table's rows in the snapshot, which the next
// launch trusts and answers from. Once they outgrow their share, they become the table's rows.
TEST_F(OVPackageStoreTest, ALaunchThatChangesAFewPackagesLeavesTheKeyTableAsItIs) {
  // Enough records that the changes below stay within the journal until the launch ends.
  OVPackageRegistryArchive::Packages known;
  for (int i = 0; i < 1500; ++i) {
    const std::string bundleID = "com.known." + std::to_string(i);
    // Texts of their own, which the archive does not share.
    const std::string hash = std::string(56, 'b') + std::to_string(10000000 + i);
    known[bundleID] =
        std::make_shared<OVPackageInfo>(bundleID, "1.0", "App", hash, std::string("Installed"));
  }
  ovTestWriteFile(path(kOVPackageRegistryFile), *OVPackageRegistryArchive::archivedData(known));
  { ASSERT_EQ(OVPackageLedger(home_.settings()).packageCount(), 1500u); }
  const fs::path keys = path(kOVPackageLedgerKeysFile);
  const fs::path snapshot = path(kOVPackageLedgerSnapshotFile);
  auto stampOf = [](const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return std::to_string(status.st_ino) + " " + std::to_string(status.st_ctim.tv_sec) + "." +
           std::to_string(status.st_ctim.tv_nsec);
  };
  const std::string table = stampOf(keys);
  const std::string rows = ovTestReadFile(keys);

  {
    OVPackageLedger ledger(home_.settings());
    for (const OVPackageLedger::Decision& decision :
         ledger.takeFromCommand({identity("com.known.7"), identity("com.new")})) {
      ASSERT_EQ(decision.verdict, OVPackageLedger::Verdict::Taken) << decision.package.bundleID;
    }
  }
  EXPECT_EQ(stampOf(keys), table);
  {
    OVPackageLedger ledger(home_.settings());
    const std::string trusted = ovTestReadFile(snapshot);
    EXPECT_TRUE(ledger.isInProgress("com.known.7"));
    EXPECT_TRUE(ledger.isInProgress("com.new"));
    // A read of every record would have written the snapshot again.
    EXPECT_EQ(ovTestReadFile(snapshot), trusted) << "the snapshot was not trusted";
    // Only a package the snapshot knows takes a state.
    ASSERT_TRUE(ledger.answer("com.new", true).recorded);
    ASSERT_TRUE(ledger.fail("com.known.7"));
  }
  EXPECT_EQ(stampOf(keys), table);
  EXPECT_TRUE(ovTestReadFile(keys) == rows);
  {
    OVPackageLedger ledger(home_.settings());
    EXPECT_EQ(ledger.state("com.new"), OVPackageState::Installed);
    EXPECT_EQ(ledger.state("com.known.7"), OVPackageState::Error);
  }

  // Past the overrides' share, in one launch that stays within the journal.
  const size_t many = OVPackageStoreSnapshot::kLeastOverrides + 1;
  const std::string registry = stampOf(path(kOVPackageRegistryFile));
  const std::string unmerged = stampOf(keys);
  {
    OVPackageLedger ledger(home_.settings());
    (void)ledger.packageCount();
    std::vector<OVPackageIdentity> added;
    for (size_t i = 0; i < many; ++i) added.push_back({"m" + std::to_string(i), "1", "P", "0a"});
    for (const OVPackageLedger::Decision& decision : ledger.takeFromCommand(added)) {
      ASSERT_EQ(decision.verdict, OVPackageLedger::Verdict::Taken) << decision.package.bundleID;
    }
  }
  ASSERT_EQ(stampOf(path(kOVPackageRegistryFile)), registry) << "the registry was written whole";
  EXPECT_NE(stampOf(keys), unmerged);
  // A row for each record, beside those of the texts that are no key.
  const std::string merged = ovTestReadFile(keys);
  size_t keyRows = 0;
  for (size_t code = 16; code < merged.size(); code += OVPackageStoreKeys::kRowLength) {
    keyRows += merged[code] != OVPackageStoreSnapshot::kText;
  }
  EXPECT_EQ(keyRows, OVPackageLedger(home_.settings()).packageCount());
  EXPECT_NE(ovTestReadFile(snapshot).find("\noverrides 0\n"), std::string::npos);
  {
    ASSERT_TRUE(
        OVPackageLedger(home_.settings()).answer("m" + std::to_string(many - 1), true).recorded);
  }
  EXPECT_EQ(OVPackageLedger(home_.settings()).state("m" + std::to_string(many - 1)),
            OVPackageState::Installed);
}

// Whatever single byte of a snapshot that holds overrides is changed, and wherever it is cut,
// with every other file as it was, the launch does not trust it: it reads every record, keeps a
// sound snapshot at once, and loses nothing.
TEST_F(OVPackageStoreTest, NoDamagedSnapshotIsTrusted) {
  // Short texts: a short snapshot, every byte of which is changed.
  for (const std::vector<std::string>& taken :
       {std::vector<std::string>{"one", "two"}, {"three"}}) {
    OVPackageLedger ledger(home_.settings());
    for (const std::string& bundleID : taken) {
      ASSERT_EQ(ledger.takeFromCommand({{bundleID, "1", "A", "0a"}})[0].verdict,
                OVPackageLedger::Verdict::Taken);
    }
    ASSERT_TRUE(ledger.handOver(taken));
  }
  const fs::path snapshot = path(kOVPackageLedgerSnapshotFile);
  std::string sound;
  // A read of every record leaves no overrides: a launch that trusts its snapshot and changes a
  // state makes one again (a fold, now and then, leaves none either).
  auto keepOverrides = [&] {
    for (int launch = 0; launch < 3; ++launch) {
      { ASSERT_TRUE(OVPackageLedger(home_.settings()).fail("two")); }
      sound = ovTestReadFile(snapshot);
      if (sound.find("\noverrides 0\n") == std::string::npos) return;
    }
    FAIL() << "no snapshot with an override: " << sound;
  };
  auto launchOver = [&](const std::string& damaged, const std::string& trace) {
    ovTestWriteFile(snapshot, damaged);
    {
      OVPackageLedger ledger(home_.settings());
      EXPECT_EQ(ledger.packageCount(), 3u) << trace;
      EXPECT_NE(ovTestReadFile(snapshot), damaged) << trace << ": trusted";
      EXPECT_TRUE(ledger.isInProgress("one")) << trace;
      EXPECT_FALSE(ledger.isInProgress("two")) << trace;
      EXPECT_TRUE(ledger.handoffTimes("three")->handedOver.has_value()) << trace;
      EXPECT_EQ(ledger.state("two"), OVPackageState::Error) << trace;
    }
    keepOverrides();
  };
  keepOverrides();
  for (size_t at = 0; at < sound.size() && !::testing::Test::HasFailure(); ++at) {
    std::string damaged = sound;
    damaged[at] ^= 0x01;
    launchOver(damaged, "changed at " + std::to_string(at));
  }
  for (size_t length = 0; length < sound.size() && !::testing::Test::HasFailure(); ++length) {
    launchOver(sound.substr(0, length), "cut at " + std::to_string(length));
  }
}

// A launch that needs only the count and the description leaves the key table unread; the first
// key it looks up reads and checks it. Whatever byte of the table is changed, and wherever it is
// cut, where the stamps cannot see it (the snapshot stamped for the table as it then is), that
// lookup reads every record instead, answers as a sound table would and loses nothing.
TEST_F(OVPackageStoreTest, AKeyTableDamagedWhereNoStampSeesItIsFoundAtTheFirstLookup) {
  install({"com.done", "com.waiting", "com.other"});
  {
    OVPackageLedger ledger(home_.settings());
    ASSERT_TRUE(ledger.answer("com.done", true).recorded);
    ASSERT_TRUE(ledger.answer("com.other", true).recorded);
  }
  const fs::path keys = path(kOVPackageLedgerKeysFile);
  const Files after = files();
  auto identityOf = [](const fs::path& file) {
    const std::optional<OVFileStatus> status = ovu_fileStatus(file);
    return status ? std::to_string(status->inode) + " " + std::to_string(status->changedNanoseconds)
                  : std::string("none");
  };
  // The first lookups a launch makes, each needing a key's state, and what must hold after each.
  struct Lookup {
    const char* what;
    std::function<void(OVPackageLedger&)> look;
    std::function<void(OVPackageLedger&)> holds;
    // A name is the record's: its lookup reads every record, and writes the table again, anyway.
    bool readsTheRecords = false;
  };
  const Lookup lookups[] = {
      {"an answer",
       [](OVPackageLedger& ledger) { EXPECT_TRUE(ledger.answer("com.waiting", true).recorded); },
       [](OVPackageLedger& ledger) {
         EXPECT_EQ(ledger.state("com.waiting"), OVPackageState::Installed);
         EXPECT_TRUE(ledger.inProgress().empty());
       }},
      {"a known package taken again",
       [](OVPackageLedger& ledger) {
         EXPECT_EQ(ledger.takeFromCommand({identity("com.done")})[0].verdict,
                   OVPackageLedger::Verdict::Taken);
       },
       [](OVPackageLedger& ledger) {
         EXPECT_EQ(ledger.inProgress(), (std::vector<std::string>{"com.done", "com.waiting"}));
       }},
      {"the name of a package not in progress",
       [](OVPackageLedger& ledger) { EXPECT_EQ(ledger.nameOf("com.other"), "App com.other"); },
       [](OVPackageLedger& ledger) {
         EXPECT_EQ(ledger.inProgress(), std::vector<std::string>{"com.waiting"});
       },
       true},
  };
  auto launchOver = [&](const std::optional<std::string>& damaged, size_t turn,
                        const std::string& trace) {
    const Lookup& lookup = lookups[turn % std::size(lookups)];
    SCOPED_TRACE(trace + ", then " + lookup.what);
    restore(after);
    // A snapshot trusted for the files as they are now.
    { (void)OVPackageLedger(home_.settings()).packageCount(); }
    if (damaged) ovTestWriteFile(keys, *damaged);
    stampTheSnapshotFor("table", keys);
    // Every write of the table is a new file.
    const std::string table = identityOf(keys);
    {
      OVPackageLedger ledger(home_.settings());
      EXPECT_EQ(ledger.packageCount(), 3u);
      EXPECT_NE(ledger.description().find("com.other"), std::string::npos);
      EXPECT_EQ(ledger.inProgress(), std::vector<std::string>{"com.waiting"});
      EXPECT_EQ(identityOf(keys), table) << "the key table was read before a lookup";
      lookup.look(ledger);
    }
    if (damaged) {
      EXPECT_NE(identityOf(keys), table) << "the damaged table was kept";
    } else if (!lookup.readsTheRecords) {
      EXPECT_EQ(identityOf(keys), table) << "the sound table was not trusted";
    }
    OVPackageLedger next(home_.settings());
    EXPECT_EQ(next.packageCount(), 3u);
    lookup.holds(next);
    if (next.isInProgress("com.waiting")) {
      EXPECT_TRUE(next.handoffTimes("com.waiting")->handedOver.has_value());
    }
    for (const std::string bundleID : {"com.done", "com.other"}) {
      if (!next.isInProgress(bundleID)) {
        EXPECT_EQ(next.state(bundleID), OVPackageState::Installed) << bundleID;
      }
    }
  };
  const std::string sound = after.at(kOVPackageLedgerKeysFile.name);
  for (size_t turn = 0; turn < std::size(lookups); ++turn) {
    launchOver(std::nullopt, turn, "as written");
  }
  for (size_t at = 0; at < sound.size() && !::testing::Test::HasFailure(); ++at) {
    std::string damaged = sound;
    damaged[at] ^= 0x01;
    launchOver(damaged, at, "changed at " + std::to_string(at));
  }
  for (size_t length = 0; length < sound.size() && !::testing::Test::HasFailure(); ++length) {
    launchOver(sound.substr(0, length), length, "cut at " + std::to_string(length));
  }
}

// What a snapshot knows of the texts its records hold decides a new record's fit, read from the
// text table only then. Whatever byte of that table is changed, wherever it is cut, or when it is
// missing, where the stamps cannot see it, the take counts the texts from every record instead:
// what it leaves counted is what a read of every record counts.
TEST_F(OVPackageStoreTest, ATextTableDamagedWhereNoStampSeesItLeavesTheFitToTheRecords) {
  OVPackageRegistryArchive::Packages known;
  for (int i = 0; i < 6; ++i) {
    const std::string bundleID = "com.known." + std::to_string(i);
    known[bundleID] = std::make_shared<OVPackageInfo>(
        bundleID, "1." + std::to_string(i), "App " + std::to_string(i), "h" + std::to_string(i),
        std::string("Installed"));
  }
  ovTestWriteFile(path(kOVPackageRegistryFile), *OVPackageRegistryArchive::archivedData(known));
  { ASSERT_EQ(OVPackageLedger(home_.settings()).packageCount(), 6u); }
  const fs::path texts = path(kOVPackageLedgerTextsFile);
  const fs::path snapshot = path(kOVPackageLedgerSnapshotFile);
  const Files before = files();
  auto countsLine = [&] {
    const std::string content = ovTestReadFile(snapshot);
    const size_t at = content.find("\nrecords ");
    return content.substr(at + 1, content.find('\n', at + 1) - at - 1);
  };
  // A new record whose texts but one the others hold.
  const OVPackageIdentity candidate{"com.new", "1.2", "App 4", "h9"};
  auto launchOver = [&](const std::optional<std::string>& damaged, const std::string& trace) {
    SCOPED_TRACE(trace);
    restore(before);
    // A snapshot trusted for the files as they are now.
    { (void)OVPackageLedger(home_.settings()).packageCount(); }
    fs::remove(texts);
    if (damaged) ovTestWriteFile(texts, *damaged);
    stampTheSnapshotFor("texts", texts);
    {
      OVPackageLedger ledger(home_.settings());
      ASSERT_EQ(ledger.takeFromCommand({candidate})[0].verdict, OVPackageLedger::Verdict::Taken);
    }
    const std::string counted = countsLine();
    fs::remove(snapshot);
    ASSERT_EQ(OVPackageLedger(home_.settings()).packageCount(), 7u);
    EXPECT_EQ(counted, countsLine()) << "the launch counted the texts otherwise than the records";
  };
  const std::string sound = before.at(kOVPackageLedgerTextsFile.name);
  launchOver(sound, "as written");
  launchOver(std::nullopt, "missing");
  for (size_t at = 0; at < sound.size() && !::testing::Test::HasFailure(); ++at) {
    std::string damaged = sound;
    damaged[at] ^= 0x01;
    launchOver(damaged, "changed at " + std::to_string(at));
  }
  for (size_t length = 0; length < sound.size() && !::testing::Test::HasFailure(); ++length) {
    launchOver(sound.substr(0, length), "cut at " + std::to_string(length));
  }
}

// What the journal holds of the packages in progress after a fold is not growth: with many of
// them waiting, a change costs a line, not the whole registry written again, so a long
// conversation's cost grows with its changes rather than with their square.
TEST_F(OVPackageStoreTest, ManyPackagesInProgressDoNotMakeEveryChangeWriteTheRegistryWhole) {
  OVPackageLedger ledger(home_.settings());
  std::vector<OVPackageIdentity> waiting;
  for (int i = 0; i < 2000; ++i) waiting.push_back({"p" + std::to_string(i), "1", "P", "0a"});
  for (const OVPackageLedger::Decision& decision : ledger.takeFromCommand(waiting)) {
    ASSERT_EQ(decision.verdict, OVPackageLedger::Verdict::Taken);
  }
  const fs::path registry = path(kOVPackageRegistryFile);
  auto identityOf = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(registry.c_str(), &status), 0);
    return status.st_ino;
  };
  int writtenWhole = 0;
  for (int i = 0; i < 20; ++i) {
    const ino_t before = identityOf();
    const std::string bundleID = "later" + std::to_string(i);
    for (const OVPackageLedger::Decision& decision :
         ledger.takeFromCommand({{bundleID, "1", "P", "0a"}})) {
      ASSERT_EQ(decision.verdict, OVPackageLedger::Verdict::Taken);
    }
    if (identityOf() != before) ++writtenWhole;
  }
  EXPECT_LE(writtenWhole, 1) << "times the registry was written whole over 20 small changes";
  EXPECT_EQ(ledger.state("later19"), OVPackageState::InProgress);
  EXPECT_EQ(OVPackageLedger(home_.settings()).state("p1999"), OVPackageState::InProgress);
}

}  // namespace
