#include "Beaconer/packages/tests/OVOlderHomeWriters.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/OVHex.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVAppendOnlyFile.h"
#include "testsupport/OVFailingReads.h"
#include "testsupport/OVFileSizeLimit.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

OVPlistDate at(double seconds) { return OVPlistDate(OVPlistDate::duration(seconds)); }

// `text` as a journal line that checks out: followed by its FNV-1a checksum and an end of line.
std::string checkedHandoffLine(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  char checksum[17];
  std::snprintf(checksum, sizeof checksum, "%016llx", static_cast<unsigned long long>(hash));
  return text + ' ' + checksum + '\n';
}

// The lines of a journal, each with its end of line.
std::vector<std::string> handoffJournalLines(const fs::path& journal) {
  std::vector<std::string> lines;
  const std::string bytes = ovTestReadFile(journal);
  for (size_t start = 0; start < bytes.size();) {
    const size_t end = std::min(bytes.find('\n', start), bytes.size() - 1);
    lines.push_back(bytes.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

TEST(OVOlderHandoffsTest, TimesOutliveTheLaunch) {
  OVTestHome home;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  {
    OVOlderHandoffs handoffs(home.settings());
    EXPECT_FALSE(handoffs.times("com.a"));
    ASSERT_TRUE(handoffs.takeInHand({"com.a", "com.b"}, at(1000)));
    ASSERT_TRUE(handoffs.handOver({"com.b"}, at(2000)));
  }
  OVOlderHandoffs loaded(home.settings());
  ASSERT_TRUE(loaded.times("com.a"));
  EXPECT_EQ(loaded.times("com.a")->takenInHand, at(1000));
  EXPECT_FALSE(loaded.times("com.a")->handedOver);
  EXPECT_EQ(loaded.times("com.b")->handedOver, at(2000));
  EXPECT_FALSE(loaded.times("com.c"));
  struct stat status {};
  ASSERT_EQ(::stat(OVOlderHandoffs::journalURL(home.settings()).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Taken in hand again, a package waits for a new hand-off.
  ASSERT_TRUE(loaded.takeInHand({"com.b"}, at(3000)));
  EXPECT_FALSE(OVOlderHandoffs(home.settings()).times("com.b")->handedOver);
}

TEST(OVOlderHandoffsTest, ADamagedRecordIsKeptAsideAndAnUnwritableOneFailsItsSaves) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVOlderHandoffs::plistURL(home.settings());
  fs::path aside = record;
  aside += ".damaged";
  for (const std::string& damage : {std::string("\x01\x02 not a property list"),
                                    std::string("<plist version=\"1.0\"><array/></plist>")}) {
    ovTestWriteFile(record, damage);
    OVOlderHandoffs damaged(home.settings());
    EXPECT_FALSE(damaged.times("com.a"));
    EXPECT_EQ(ovTestReadFile(aside), damage) << "kept for a person to look at";
    EXPECT_TRUE(console.contains("it is kept as " + aside.string()));
    ASSERT_TRUE(damaged.handOver({"com.c"}, at(4000)));
    EXPECT_EQ(OVOlderHandoffs(home.settings()).times("com.c")->handedOver, at(4000));
    EXPECT_EQ(ovTestReadFile(aside), damage);
    fs::remove(aside);
  }

  // A folder where the record belongs is no record either; folders that come later where the
  // record and its journal belong make every save fail, and each failure says so.
  fs::remove(record);
  fs::remove(OVOlderHandoffs::journalURL(home.settings()));
  ASSERT_TRUE(ovu_createDirectory(record / "held"));
  const OVOlderHandoffs overAFolder(home.settings());
  EXPECT_FALSE(overAFolder.times("com.a"));
  EXPECT_TRUE(fs::exists(aside / "held"));
  OVOlderHandoffs blocked(home.settings());
  ASSERT_TRUE(ovu_createDirectory(record / "held"));
  ASSERT_TRUE(ovu_createDirectory(OVOlderHandoffs::journalURL(home.settings()) / "held"));
  EXPECT_FALSE(blocked.takeInHand({"com.d"}, at(5000)));
  EXPECT_FALSE(blocked.handOver({"com.d"}, at(6000)));
  EXPECT_TRUE(console.contains("The hand-off times of the packages cannot be saved"));
  EXPECT_TRUE(fs::exists(record / "held"));
}

// The record as an earlier version wrote it, and as a rewrite writes it still: an XML property
// list of dates.
TEST(OVOlderHandoffsTest, ARecordAnEarlierVersionWroteIsReadAndKeepsItsFormat) {
  OVTestHome home;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVOlderHandoffs::plistURL(home.settings());
  ovTestWriteFile(record,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                  "<plist version=\"1.0\">\n<dict>\n"
                  "\t<key>com.a</key>\n\t<dict>\n"
                  "\t\t<key>HandedOver</key>\n\t\t<date>2026-01-01T10:00:00Z</date>\n"
                  "\t\t<key>TakenInHand</key>\n\t\t<date>2026-01-01T09:00:00Z</date>\n"
                  "\t</dict>\n"
                  "\t<key>com.b</key>\n\t<dict>\n"
                  "\t\t<key>TakenInHand</key>\n\t\t<date>2026-01-01T11:00:00Z</date>\n"
                  "\t</dict>\n"
                  "</dict>\n</plist>\n");
  constexpr long long kNineOClock = 1767258000;  // 2026-01-01T09:00:00Z
  {
    OVOlderHandoffs handoffs(home.settings());
    ASSERT_TRUE(handoffs.times("com.a"));
    EXPECT_EQ(handoffs.times("com.a")->takenInHand, at(kNineOClock));
    EXPECT_EQ(handoffs.times("com.a")->handedOver, at(kNineOClock + 3600));
    EXPECT_EQ(handoffs.times("com.b")->takenInHand, at(kNineOClock + 7200));
    EXPECT_FALSE(handoffs.times("com.b")->handedOver);
  }
  // Written whole again, the record is the same kind of file, which an earlier version reads.
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  ovTestWriteFile(journal, "cut short");
  ASSERT_TRUE(OVOlderHandoffs(home.settings()).handOver({"com.b"}, at(kNineOClock + 10800)));
  EXPECT_FALSE(fs::exists(journal));
  const std::optional<OVPlistDictionary> rewritten = ovu_readPropertyListDictionary(record);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(ovTestReadFile(record).rfind("<?xml", 0), 0u);
  const OVPlistDictionary* b = rewritten->find("com.b")->dictionary();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b->find("HandedOver")->date(), at(kNineOClock + 10800));
  EXPECT_EQ(*b->find("TakenInHand")->date(), at(kNineOClock + 7200));
  EXPECT_EQ(*rewritten->find("com.a")->dictionary()->find("HandedOver")->date(),
            at(kNineOClock + 3600));
}

// A change adds one line to the journal and leaves the record alone, however many packages it
// holds; the record is written whole only once the journal would outgrow it.
TEST(OVOlderHandoffsTest, AChangeCostsTheSameHoweverLargeTheRecord) {
  OVTestHome home;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVOlderHandoffs::plistURL(home.settings());
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  OVPlistDictionary large;
  for (int i = 0; i < 2000; ++i) {
    large.set("com.example.package" + std::to_string(i),
              OVPlistValue(OVPlistDictionary{{"TakenInHand", OVPlistValue(at(1000 + i))},
                                             {"HandedOver", OVPlistValue(at(5000 + i))}}));
  }
  ASSERT_TRUE(ovu_writePropertyList(record, OVPlistValue(std::move(large))));
  const std::string recordBytes = ovTestReadFile(record);
  const uint64_t recordInode = ovu_fileStatus(record)->inode;

  std::vector<std::string> batch;
  for (int i = 0; i < 50; ++i) batch.push_back("com.example.batch" + std::to_string(i));
  OVOlderHandoffs handoffs(home.settings());
  ASSERT_TRUE(handoffs.takeInHand({"com.example.new"}, at(9000)));
  EXPECT_EQ(ovu_fileStatus(record)->inode, recordInode);
  EXPECT_TRUE(ovTestReadFile(record) == recordBytes);
  EXPECT_LT(fs::file_size(journal), 200u) << "one line for one package";

  int changes = 0;
  uint64_t journalBefore = 0;
  uint64_t lineBytes = 0;
  for (; changes < 1000; ++changes) {
    journalBefore = fs::file_size(journal);
    ASSERT_TRUE(handoffs.handOver(batch, at(10000 + changes)));
    if (!fs::exists(journal)) break;
    EXPECT_EQ(ovu_fileStatus(record)->inode, recordInode) << "change " << changes;
    lineBytes = fs::file_size(journal) - journalBefore;
    EXPECT_LE(fs::file_size(journal), recordBytes.size());
  }
  // Written whole at the change that would have made the journal larger than the record.
  ASSERT_FALSE(fs::exists(journal));
  EXPECT_NE(ovu_fileStatus(record)->inode, recordInode);
  EXPECT_GT(changes, 10);
  EXPECT_GT(journalBefore + lineBytes, recordBytes.size());

  OVOlderHandoffs loaded(home.settings());
  EXPECT_EQ(loaded.times("com.example.package1999")->handedOver, at(6999));
  EXPECT_EQ(loaded.times("com.example.new")->takenInHand, at(9000));
  EXPECT_EQ(loaded.times("com.example.batch49")->handedOver, at(10000 + changes));
  ASSERT_TRUE(loaded.takeInHand({"com.example.batch0"}, at(20000)));
  EXPECT_LT(fs::file_size(journal), 200u);
}

// What a kill leaves: a last line cut short is ignored and the next change writes the whole
// record; a journal whose changes the record already holds gives the same times again.
TEST(OVOlderHandoffsTest, AJournalAKillLeftGivesTheChangesMadeWhole) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVOlderHandoffs::plistURL(home.settings());
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  {
    OVOlderHandoffs handoffs(home.settings());
    ASSERT_TRUE(handoffs.takeInHand({"com.a", "com.b"}, at(1000)));
    ASSERT_TRUE(handoffs.handOver({"com.a"}, at(1500.25)));
  }
  const std::string whole = ovTestReadFile(journal);
  ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 2);
  const std::string firstLine = whole.substr(0, whole.find('\n') + 1);
  const std::string secondLine = whole.substr(firstLine.size());

  for (const std::string& cut :
       {secondLine.substr(0, secondLine.size() / 2), secondLine.substr(0, secondLine.size() - 1),
        std::string(secondLine.size(), '\0')}) {
    fs::remove(record);
    ovTestWriteFile(journal, firstLine + cut);
    console.clear();
    OVOlderHandoffs handoffs(home.settings());
    EXPECT_TRUE(console.contains("was cut short; it is ignored"));
    EXPECT_EQ(handoffs.times("com.a")->takenInHand, at(1000));
    EXPECT_FALSE(handoffs.times("com.a")->handedOver);
    ASSERT_TRUE(handoffs.handOver({"com.b"}, at(2000)));
    EXPECT_FALSE(fs::exists(journal)) << "written whole, as no line after the cut could be read";
    OVOlderHandoffs reloaded(home.settings());
    EXPECT_FALSE(reloaded.times("com.a")->handedOver);
    EXPECT_EQ(reloaded.times("com.b")->handedOver, at(2000));
    EXPECT_TRUE(ovu_damagedCopiesOf(journal).empty());
  }

  // Killed after the record was written whole and before the journal went.
  fs::remove(record);
  ovTestWriteFile(journal, whole);
  ASSERT_TRUE(OVOlderHandoffs(home.settings()).handOver({"com.c"}, at(3000)));
  const std::string later = ovTestReadFile(journal);
  {
    std::vector<std::string> batch = {"com.d"};
    for (int i = 0; i < 200; ++i) batch.push_back("com.filler" + std::to_string(i));
    OVOlderHandoffs handoffs(home.settings());
    for (int i = 0; i < 100 && fs::exists(journal); ++i) {
      ASSERT_TRUE(handoffs.handOver(batch, at(4000 + i)));
    }
  }
  ASSERT_FALSE(fs::exists(journal));
  ovTestWriteFile(journal, later);
  {
    OVOlderHandoffs handoffs(home.settings());
    EXPECT_EQ(handoffs.times("com.a")->handedOver, at(1500.25));
    EXPECT_EQ(handoffs.times("com.b")->takenInHand, at(1000));
    EXPECT_EQ(handoffs.times("com.c")->handedOver, at(3000));
    EXPECT_FALSE(handoffs.times("com.c")->takenInHand);
    EXPECT_GT(handoffs.times("com.d")->handedOver, at(4000));
  }
}

// The change that makes the journal outgrow the record goes into the record only. A kill between
// the record's rename and the journal's removal leaves the journal as it was before that change,
// and the next launch must not apply its older lines over the newer record: an older "taken in
// hand" would wipe out the hand-off, and the package be given up as soon as the runner took it.
TEST(OVOlderHandoffsTest, AJournalLeftBesideTheRecordItWasWrittenIntoUndoesNothing) {
  OVTestHome home;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  std::vector<std::string> packages = {"com.a"};
  for (int i = 0; i < 40; ++i) packages.push_back("com.example.filler" + std::to_string(i));
  auto handoffs = std::make_unique<OVOlderHandoffs>(home.settings());
  int rewrites = 0;
  for (int change = 0; rewrites < 4 && change < 2000; ++change) {
    const std::string before = fs::exists(journal) ? ovTestReadFile(journal) : "";
    ASSERT_TRUE(change % 2 == 0 ? handoffs->takeInHand(packages, at(1000 + change))
                                : handoffs->handOver(packages, at(1000 + change)));
    if (fs::exists(journal)) continue;
    ++rewrites;
    const OVOlderHandoffs::Times expected = *handoffs->times("com.a");
    ovTestWriteFile(journal, before);
    handoffs = std::make_unique<OVOlderHandoffs>(home.settings());
    ASSERT_TRUE(handoffs->times("com.a"));
    EXPECT_EQ(handoffs->times("com.a")->takenInHand, expected.takenInHand) << "change " << change;
    EXPECT_EQ(handoffs->times("com.a")->handedOver, expected.handedOver) << "change " << change;
  }
  EXPECT_EQ(rewrites, 4);
}

// The same when the journal cannot be removed: the changes after the rewrite go into the record
// beside a journal that stays, and every launch reads what the launch before it recorded.
TEST(OVOlderHandoffsTest, AJournalThatCannotBeRemovedUndoesNothing) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  std::vector<std::string> packages = {"com.a"};
  for (int i = 0; i < 40; ++i) packages.push_back("com.example.filler" + std::to_string(i));
  OVOlderHandoffs handoffs(home.settings());
  ASSERT_TRUE(handoffs.takeInHand(packages, at(1000)));
  const OVAppendOnlyFile kept(journal);
  if (!kept.valid()) GTEST_SKIP() << "no append-only files here";
  int changesAfterTheRewrite = 0;
  for (int change = 1; changesAfterTheRewrite < 5 && change < 2000; ++change) {
    ASSERT_TRUE(change % 2 == 0 ? handoffs.takeInHand(packages, at(1000 + change))
                                : handoffs.handOver(packages, at(1000 + change)));
    if (console.contains("cannot be removed")) ++changesAfterTheRewrite;
    const OVOlderHandoffs next(home.settings());
    ASSERT_TRUE(next.times("com.a"));
    EXPECT_EQ(next.times("com.a")->takenInHand, handoffs.times("com.a")->takenInHand) << change;
    EXPECT_EQ(next.times("com.a")->handedOver, handoffs.times("com.a")->handedOver) << change;
  }
  EXPECT_EQ(changesAfterTheRewrite, 5);
}

// Any line that does not check out, but one cut short at the end, may have changed any
// package's times, those of the record included: every package waits anew, in this launch and
// the next, and the journal is kept aside for a person to look at.
TEST(OVOlderHandoffsTest, DamageInTheJournalLetsEveryPackageWaitAnewAndIsKeptAside) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVOlderHandoffs::plistURL(home.settings());
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  auto prepare = [&] {
    fs::remove(journal);
    ASSERT_TRUE(ovu_writePropertyList(
        record,
        OVPlistValue(OVPlistDictionary{
            {"com.c", OVPlistValue(OVPlistDictionary{{"TakenInHand", OVPlistValue(at(500))}})}})));
    OVOlderHandoffs handoffs(home.settings());
    ASSERT_TRUE(handoffs.takeInHand({"com.a", "com.b"}, at(1000)));
    ASSERT_TRUE(handoffs.handOver({"com.a"}, at(1060)));
    ASSERT_TRUE(handoffs.handOver({"com.b"}, at(1120)));
  };
  prepare();
  const std::vector<std::string> lines = handoffJournalLines(journal);
  ASSERT_EQ(lines.size(), 3u);
  auto flipped = [](std::string line) {
    line[line.size() / 2] ^= 0x01;
    return line;
  };
  const struct {
    const char* what;
    std::string journal;
  } damages[] = {
      {"a flipped byte", lines[0] + flipped(lines[1]) + lines[2]},
      {"a line repeated", lines[0] + lines[1] + lines[0] + lines[2]},
      {"a bad last line", lines[0] + lines[1] + flipped(lines[2])},
      {"a count that does not match the packages named",
       lines[0] + checkedHandoffLine("v2 2 HandedOver 1060 2 " + ovu_hexString("com.a")) +
           lines[2]},
      {"a line of a later format", lines[0] + lines[1] + checkedHandoffLine("v3 3 Something new")},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    prepare();
    for (const fs::path& copy : ovu_damagedCopiesOf(journal)) fs::remove(copy);
    ovTestWriteFile(journal, damage.journal);
    console.clear();
    {
      const OVOlderHandoffs handoffs(home.settings());
      for (const char* package : {"com.a", "com.b", "com.c"}) {
        EXPECT_FALSE(handoffs.times(package)) << package;
      }
    }
    EXPECT_TRUE(console.contains("every package waits anew"));
    const std::vector<fs::path> copies = ovu_damagedCopiesOf(journal);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(ovTestReadFile(copies.front()) == damage.journal);
    EXPECT_FALSE(fs::exists(journal));
    const OVOlderHandoffs next(home.settings());
    for (const char* package : {"com.a", "com.b", "com.c"}) {
      EXPECT_FALSE(next.times(package)) << package;
    }
  }
}

// Lines carry the version of their format; those written before they did are read as they
// always were, and lines added now follow them.
TEST(OVOlderHandoffsTest, AJournalWrittenBeforeLinesCarriedTheirVersionReplaysAsItDid) {
  OVTestHome home;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  ovTestWriteFile(journal, checkedHandoffLine("TakenInHand 1000 2 " + ovu_hexString("com.a") + "," +
                                              ovu_hexString("com.b")) +
                               checkedHandoffLine("HandedOver 1060.5 1 " + ovu_hexString("com.a")));
  {
    OVOlderHandoffs handoffs(home.settings());
    EXPECT_EQ(handoffs.times("com.a")->takenInHand, at(1000));
    EXPECT_EQ(handoffs.times("com.a")->handedOver, at(1060.5));
    EXPECT_FALSE(handoffs.times("com.b")->handedOver);
    ASSERT_TRUE(handoffs.handOver({"com.b"}, at(1120)));
  }
  const std::vector<std::string> lines = handoffJournalLines(journal);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("v2 3 HandedOver 1120 1 ", 0), 0u) << lines[2];
  const OVOlderHandoffs next(home.settings());
  EXPECT_EQ(next.times("com.a")->handedOver, at(1060.5));
  EXPECT_EQ(next.times("com.b")->takenInHand, at(1000));
  EXPECT_EQ(next.times("com.b")->handedOver, at(1120));
  EXPECT_TRUE(ovu_damagedCopiesOf(journal).empty());
}

// A journal whose read failed on its way holds changes this launch does not know: no rewrite
// of the record may take its place, however large the change.
TEST(OVOlderHandoffsTest, AJournalThatCouldNotBeReadIsNeverReplaced) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVOlderHandoffs::plistURL(home.settings());
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  ASSERT_TRUE(ovu_writePropertyList(record, OVPlistValue(OVPlistDictionary{})));
  const std::string recordBytes = ovTestReadFile(record);
  ovTestLinkToAFileThatFailsEveryRead(journal);
  std::vector<std::string> large;
  for (int i = 0; i < 3000; ++i) large.push_back("com.example.large" + std::to_string(i));
  OVOlderHandoffs handoffs(home.settings());
  (void)handoffs.handOver(large, at(1000));
  EXPECT_TRUE(fs::is_symlink(journal));
  EXPECT_TRUE(ovTestReadFile(record) == recordBytes);
}

// While the journal ends in something no added line could follow, a change must be written
// whole: when that fails the change is not saved, and nothing is added to the journal.
TEST(OVOlderHandoffsTest, AChangeThatMustBeWrittenWholeAndCannotBeIsNotSaved) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVOlderHandoffs::plistURL(home.settings());
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  ASSERT_TRUE(OVOlderHandoffs(home.settings()).takeInHand({"com.a"}, at(1000)));
  ovTestWriteFile(journal, ovTestReadFile(journal) + "v2 2 HandedO");
  OVOlderHandoffs handoffs(home.settings());
  ASSERT_TRUE(ovu_createDirectory(record / "held"));
  const std::string before = ovTestReadFile(journal);
  EXPECT_FALSE(handoffs.handOver({"com.a"}, at(2000)));
  EXPECT_TRUE(console.contains("The hand-off times of the packages cannot be saved"));
  EXPECT_TRUE(ovTestReadFile(journal) == before);
}

// A line that reached the journal in part would join the next one into a line that does not
// check out: the next change writes the whole record instead.
TEST(OVOlderHandoffsTest, AnAdditionThatReachedTheJournalInPartMakesTheNextChangeWriteWhole) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  OVOlderHandoffs handoffs(home.settings());
  ASSERT_TRUE(handoffs.takeInHand({"com.a", "com.b"}, at(1000)));
  const uintmax_t whole = fs::file_size(journal);
  {
    const OVFileSizeLimit limit(whole + 10);
    EXPECT_FALSE(handoffs.handOver({"com.a"}, at(2000)));
  }
  ASSERT_EQ(fs::file_size(journal), whole + 10);
  ASSERT_TRUE(handoffs.handOver({"com.b"}, at(3000)));
  EXPECT_FALSE(fs::exists(journal));
  const OVOlderHandoffs next(home.settings());
  EXPECT_EQ(next.times("com.a")->handedOver, at(2000));
  EXPECT_EQ(next.times("com.b")->handedOver, at(3000));
}

}  // namespace

namespace {

// Hand-offs of `packages`, each a line of one size, until one makes the record be written whole;
// gives the journal as it was just before that change, and the change's number in *rewrite.
std::string handOverUntilWrittenWhole(OVOlderHandoffs& handoffs, const fs::path& journal,
                                      const std::vector<std::string>& packages, int* rewrite) {
  std::string before;
  for (int change = 0; change < 2000; ++change) {
    before = fs::exists(journal) ? ovTestReadFile(journal) : "";
    if (!handoffs.handOver(packages, at(1000 + change))) break;
    if (!fs::exists(journal)) {
      *rewrite = change;
      return before;
    }
  }
  ADD_FAILURE() << "the record was never written whole";
  return before;
}

std::vector<std::string> fortyOnePackages() {
  std::vector<std::string> packages = {"com.a"};
  for (int i = 0; i < 40; ++i) packages.push_back("com.example.filler" + std::to_string(i));
  return packages;
}

}  // namespace

// The journal begun after a whole rewrite starts at its first line again, so its first change
// replays at the next launch; and the part of the journal the record says it holds is known by
// its checksum, so a new journal as long as that part is still applied in full.
TEST(OVOlderHandoffsTest, AJournalBegunAfterTheRecordWasWrittenWholeIsAppliedInFull) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  const std::vector<std::string> packages = fortyOnePackages();
  OVOlderHandoffs handoffs(home.settings());
  int change = 0;
  const size_t held = handOverUntilWrittenWhole(handoffs, journal, packages, &change).size();
  ASSERT_GT(held, 0u);

  ASSERT_TRUE(handoffs.takeInHand({"com.late"}, at(7000)));
  {
    const OVOlderHandoffs next(home.settings());
    ASSERT_TRUE(next.times("com.late"));
    EXPECT_EQ(next.times("com.late")->takenInHand, at(7000));
    EXPECT_EQ(next.times("com.a")->handedOver, at(1000 + change));
  }
  EXPECT_FALSE(console.contains("every package waits anew"));
  EXPECT_TRUE(ovu_damagedCopiesOf(journal).empty());

  // Lines of the size the held part was made of, until the new journal is at least as long.
  while (fs::file_size(journal) < held) {
    ++change;
    ASSERT_TRUE(handoffs.handOver(packages, at(1000 + change)));
    ASSERT_TRUE(fs::exists(journal)) << "written whole before the journal was as long";
  }
  const OVOlderHandoffs next(home.settings());
  ASSERT_TRUE(next.times("com.late"));
  EXPECT_EQ(next.times("com.late")->takenInHand, at(7000));
  EXPECT_EQ(next.times("com.a")->handedOver, at(1000 + change));
  EXPECT_TRUE(ovu_damagedCopiesOf(journal).empty());
}

// Without its record, no line of a journal is known to be held: one put back from before the
// last whole rewrite would bring back the "taken in hand" the rewrite's hand-off superseded.
// Every package waits anew instead, and the journal is kept aside.
TEST(OVOlderHandoffsTest, AJournalBesideARecordThatCannotBeReadLetsEveryPackageWaitAnew) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVOlderHandoffs::plistURL(home.settings());
  const fs::path journal = OVOlderHandoffs::journalURL(home.settings());
  std::string before;
  {
    OVOlderHandoffs handoffs(home.settings());
    ASSERT_TRUE(handoffs.takeInHand(fortyOnePackages(), at(500)));
    int change = 0;
    before = handOverUntilWrittenWhole(handoffs, journal, fortyOnePackages(), &change);
  }
  ASSERT_GT(before.size(), 0u);
  ovTestWriteFile(journal, before);
  ovTestWriteFile(record, "\x01\x02 not a property list");
  {
    const OVOlderHandoffs handoffs(home.settings());
    EXPECT_FALSE(handoffs.times("com.a"));
    EXPECT_FALSE(handoffs.times("com.example.filler0"));
  }
  EXPECT_TRUE(console.contains("the record it changes cannot be read"));
  EXPECT_TRUE(console.contains("every package waits anew"));
  EXPECT_FALSE(fs::exists(journal));
  const std::vector<fs::path> copies = ovu_damagedCopiesOf(journal);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(ovTestReadFile(copies.front()) == before);
  const OVOlderHandoffs next(home.settings());
  EXPECT_FALSE(next.times("com.a"));
}
