/*
 * Checks that the hand-off times of packages survive from one launch to the next, whatever state
 * the files were left in. A launch is played by building an OVPackageHandoffs over the settings of
 * a temporary home: its constructor reads the record and the journal, takeInHand() and handOver()
 * write to them, and times() answers from what was loaded or changed since. The tests therefore
 * prepare or harm the two files first, build an object, and build another one to see what reached
 * the disk. Order matters throughout, as an object built earlier does not show what a later one
 * would read.
 */
#include "Beaconer/packages/OVPackageHandoffs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

// Seconds count from the start of 1970 in UTC, as the dated record further down confirms, and may
// have a fraction.
OVPlistDate at(double seconds) { return OVPlistDate(OVPlistDate::duration(seconds)); }

TEST(OVPackageHandoffsTest, TimesOutliveTheLaunch) {
  OVTestHome home;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  {
    // The inner scope ends this object before the next one is built, so the times checked
    // afterwards can come from nowhere but the disk.
    OVPackageHandoffs handoffs(home.settings());
    EXPECT_FALSE(handoffs.times("com.a"));
    ASSERT_TRUE(handoffs.takeInHand({"com.a", "com.b"}, at(1000)));
    ASSERT_TRUE(handoffs.handOver({"com.b"}, at(2000)));
  }
  OVPackageHandoffs loaded(home.settings());
  ASSERT_TRUE(loaded.times("com.a"));
  EXPECT_EQ(loaded.times("com.a")->takenInHand, at(1000));
  EXPECT_FALSE(loaded.times("com.a")->handedOver);
  EXPECT_EQ(loaded.times("com.b")->handedOver, at(2000));
  EXPECT_FALSE(loaded.times("com.c"));
  struct stat status {};
  ASSERT_EQ(::stat(OVPackageHandoffs::journalURL(home.settings()).c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Taken in hand again, a package waits for a new hand-off.
  ASSERT_TRUE(loaded.takeInHand({"com.b"}, at(3000)));
  // A temporary object reads the files while the first is still alive, so the change must be on
  // disk by the time takeInHand() returns. The hand-over at 2000 must be gone, not merely older
  // than the new wait.
  EXPECT_FALSE(OVPackageHandoffs(home.settings()).times("com.b")->handedOver);
}

TEST(OVPackageHandoffsTest, ADamagedRecordIsKeptAsideAndAnUnwritableOneFailsItsSaves) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVPackageHandoffs::plistURL(home.settings());
  fs::path aside = record;
  // += joins the suffix to the file name itself, where / would name something inside a folder.
  aside += ".damaged";
  // Two kinds of damage: bytes that are no property list at all, and a well-formed list whose root
  // is an array instead of a dictionary.
  for (const std::string& damage : {std::string("\x01\x02 not a property list"),
                                    std::string("<plist version=\"1.0\"><array/></plist>")}) {
    ovTestWriteFile(record, damage);
    OVPackageHandoffs damaged(home.settings());
    EXPECT_FALSE(damaged.times("com.a"));
    // No change has been made yet, so loading alone must have kept the copy.
    EXPECT_EQ(ovTestReadFile(aside), damage) << "kept for a person to look at";
    EXPECT_TRUE(console.contains("the file is kept as " + aside.string()));
    ASSERT_TRUE(damaged.handOver({"com.c"}, at(4000)));
    EXPECT_EQ(OVPackageHandoffs(home.settings()).times("com.c")->handedOver, at(4000));
    EXPECT_EQ(ovTestReadFile(aside), damage);
    // Clears the plain ".damaged" name, so that the next round finds its own copy there and not
    // this one.
    fs::remove(aside);
  }

  // A folder where the record belongs is no record either; folders that come later where the
  // record and its journal belong make every save fail, and each failure says so.
  fs::remove(record);
  fs::remove(OVPackageHandoffs::journalURL(home.settings()));
  // The folder inside makes the one at the record's path non-empty, so a plain remove cannot clear
  // it away.
  ASSERT_TRUE(ovu_createDirectory(record / "held"));
  const OVPackageHandoffs overAFolder(home.settings());
  EXPECT_FALSE(overAFolder.times("com.a"));
  // The folder is set aside together with what it holds.
  EXPECT_TRUE(fs::exists(aside / "held"));
  // Loaded before the two folders below are made, so it is the saving that fails and not the
  // loading.
  OVPackageHandoffs blocked(home.settings());
  ASSERT_TRUE(ovu_createDirectory(record / "held"));
  // Both paths have to be blocked: a change can reach the disk as a journal line or as a whole
  // record, and either one would make the save succeed.
  ASSERT_TRUE(ovu_createDirectory(OVPackageHandoffs::journalURL(home.settings()) / "held"));
  EXPECT_FALSE(blocked.takeInHand({"com.d"}, at(5000)));
  EXPECT_FALSE(blocked.handOver({"com.d"}, at(6000)));
  EXPECT_TRUE(console.contains("The hand-off times of the packages cannot be saved"));
  EXPECT_TRUE(fs::exists(record / "held"));
}

// The record as an earlier version wrote it, and as a rewrite writes it still: an XML property
// list of dates.
TEST(OVPackageHandoffsTest, ARecordAnEarlierVersionWroteIsReadAndKeepsItsFormat) {
  OVTestHome home;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVPackageHandoffs::plistURL(home.settings());
  // com.a has both dates and com.b has just the first, so a missing HandedOver key must load as no
  // hand-over instead of spoiling the entry.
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
    OVPackageHandoffs handoffs(home.settings());
    ASSERT_TRUE(handoffs.times("com.a"));
    EXPECT_EQ(handoffs.times("com.a")->takenInHand, at(kNineOClock));
    EXPECT_EQ(handoffs.times("com.a")->handedOver, at(kNineOClock + 3600));
    EXPECT_EQ(handoffs.times("com.b")->takenInHand, at(kNineOClock + 7200));
    EXPECT_FALSE(handoffs.times("com.b")->handedOver);
  }
  // Written whole again, the record is the same kind of file, which an earlier version reads.
  const fs::path journal = OVPackageHandoffs::journalURL(home.settings());
  // Text without an end of line counts as a change cut short. That makes the next change write the
  // whole record instead of adding a line, which is the rewrite this test needs.
  ovTestWriteFile(journal, "cut short");
  ASSERT_TRUE(OVPackageHandoffs(home.settings()).handOver({"com.b"}, at(kNineOClock + 10800)));
  EXPECT_FALSE(fs::exists(journal));
  const std::optional<OVPlistDictionary> rewritten = ovu_readPropertyListDictionary(record);
  ASSERT_TRUE(rewritten);
  // Searching backwards from position 0 can match at the very start alone, so a result of 0 means
  // the file begins with the XML declaration.
  EXPECT_EQ(ovTestReadFile(record).rfind("<?xml", 0), 0u);
  const OVPlistDictionary* b = rewritten->find("com.b")->dictionary();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b->find("HandedOver")->date(), at(kNineOClock + 10800));
  EXPECT_EQ(*b->find("TakenInHand")->date(), at(kNineOClock + 7200));
  // com.a was not part of the change, so its 10:00 hand-over must be carried over from the old
  // record.
  EXPECT_EQ(*rewritten->find("com.a")->dictionary()->find("HandedOver")->date(),
            at(kNineOClock + 3600));
}

// A change adds one line to the journal and leaves the record alone, however many packages it
// holds; the record is written whole only once the journal would outgrow it.
TEST(OVPackageHandoffsTest, AChangeCostsTheSameHoweverLargeTheRecord) {
  OVTestHome home;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVPackageHandoffs::plistURL(home.settings());
  const fs::path journal = OVPackageHandoffs::journalURL(home.settings());
  OVPlistDictionary large;
  for (int i = 0; i < 2000; ++i) {
    // Each package has its own times, so a mix-up would show: package1999 gets 1000 + 1999 = 2999
    // and 5000 + 1999 = 6999, the latter checked at the end.
    large.set("com.example.package" + std::to_string(i),
              OVPlistValue(OVPlistDictionary{{"TakenInHand", OVPlistValue(at(1000 + i))},
                                             {"HandedOver", OVPlistValue(at(5000 + i))}}));
  }
  ASSERT_TRUE(ovu_writePropertyList(record, OVPlistValue(std::move(large))));
  const std::string recordBytes = ovTestReadFile(record);
  // An atomic rewrite puts a new file in the record's place, so an unchanged inode shows that the
  // record was not written again, even with equal content.
  const uint64_t recordInode = ovu_fileStatus(record)->inode;

  std::vector<std::string> batch;
  for (int i = 0; i < 50; ++i) batch.push_back("com.example.batch" + std::to_string(i));
  OVPackageHandoffs handoffs(home.settings());
  ASSERT_TRUE(handoffs.takeInHand({"com.example.new"}, at(9000)));
  EXPECT_EQ(ovu_fileStatus(record)->inode, recordInode);
  EXPECT_TRUE(ovTestReadFile(record) == recordBytes);
  EXPECT_LT(fs::file_size(journal), 200u) << "one line for one package";

  // Declared outside the loop because the checks after it need the number of the change that
  // caused the rewrite, the journal's size just before it and the length of the last line added.
  int changes = 0;
  uint64_t journalBefore = 0;
  uint64_t lineBytes = 0;
  // The bound ends the loop if no rewrite comes; the check that the journal is gone then fails.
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
  // The refused line was never in the file to be measured, so the one before it, with the same
  // packages, stands in. With a record of 1000 bytes, a journal of 950 and lines of 80, 950 + 80 =
  // 1030 would pass the limit.
  EXPECT_GT(journalBefore + lineBytes, recordBytes.size());

  OVPackageHandoffs loaded(home.settings());
  EXPECT_EQ(loaded.times("com.example.package1999")->handedOver, at(6999));
  EXPECT_EQ(loaded.times("com.example.new")->takenInHand, at(9000));
  // The change that set off the rewrite must itself be in the new record, not just those the
  // journal held before.
  EXPECT_EQ(loaded.times("com.example.batch49")->handedOver, at(10000 + changes));
  ASSERT_TRUE(loaded.takeInHand({"com.example.batch0"}, at(20000)));
  // The journal starts again from empty after a rewrite, so it holds this one short line.
  EXPECT_LT(fs::file_size(journal), 200u);
}

// What a kill leaves: a last line cut short is ignored and the next change writes the whole
// record; a journal whose changes the record already holds gives the same times again; a line
// that does not check out before others makes the journal damaged, and what came before counts.
TEST(OVPackageHandoffsTest, AJournalAKillLeftGivesTheChangesMadeWhole) {
  OVTestHome home;
  OVConsoleRecorder console;
  ASSERT_TRUE(ovu_createDirectory(getPackageCacheDirectoryURL(home.settings())));
  const fs::path record = OVPackageHandoffs::plistURL(home.settings());
  const fs::path journal = OVPackageHandoffs::journalURL(home.settings());
  {
    OVPackageHandoffs handoffs(home.settings());
    ASSERT_TRUE(handoffs.takeInHand({"com.a", "com.b"}, at(1000)));
    // A quarter of a second is exact in binary, so the later comparison for equality also shows
    // that fractions are kept.
    ASSERT_TRUE(handoffs.handOver({"com.a"}, at(1500.25)));
  }
  const std::string whole = ovTestReadFile(journal);
  // One line per change, not per package: the first change names two packages.
  ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 2);
  const std::string firstLine = whole.substr(0, whole.find('\n') + 1);
  const std::string secondLine = whole.substr(firstLine.size());

  // Four ways a write can end early: half the line, all of it but the end of line, zeros of the
  // same length, and 20 real characters followed by zeros and an end of line. The last adds up to
  // the full length, 20 + (size - 21) + 1, and must count as cut short although its end of line is
  // there.
  for (const std::string& cut :
       {secondLine.substr(0, secondLine.size() / 2), secondLine.substr(0, secondLine.size() - 1),
        std::string(secondLine.size(), '\0'),
        secondLine.substr(0, 20) + std::string(secondLine.size() - 21, '\0') + "\n"}) {
    // The round before left a whole record, whose times would hide what this journal gives.
    fs::remove(record);
    ovTestWriteFile(journal, firstLine + cut);
    console.clear();
    OVPackageHandoffs handoffs(home.settings());
    EXPECT_TRUE(console.contains("was cut short; it is ignored"));
    EXPECT_EQ(handoffs.times("com.a")->takenInHand, at(1000));
    // The cut line was the one handing over com.a, so that change is lost while the line before it
    // holds.
    EXPECT_FALSE(handoffs.times("com.a")->handedOver);
    ASSERT_TRUE(handoffs.handOver({"com.b"}, at(2000)));
    EXPECT_FALSE(fs::exists(journal)) << "written whole, as no line after the cut could be read";
    OVPackageHandoffs reloaded(home.settings());
    EXPECT_FALSE(reloaded.times("com.a")->handedOver);
    EXPECT_EQ(reloaded.times("com.b")->handedOver, at(2000));
    // A cut is no damage, so no copy is kept aside.
    EXPECT_TRUE(ovu_damagedCopiesOf(journal).empty());
  }

  // Killed after the record was written whole and before the journal went.
  fs::remove(record);
  ovTestWriteFile(journal, whole);
  ASSERT_TRUE(OVPackageHandoffs(home.settings()).handOver({"com.c"}, at(3000)));
  // Three lines now: the two original changes and the hand-over of com.c.
  const std::string later = ovTestReadFile(journal);
  {
    std::vector<std::string> batch = {"com.d"};
    // With 201 packages to a line, the journal outgrows the record within few changes.
    for (int i = 0; i < 200; ++i) batch.push_back("com.filler" + std::to_string(i));
    OVPackageHandoffs handoffs(home.settings());
    for (int i = 0; i < 100 && fs::exists(journal); ++i) {
      ASSERT_TRUE(handoffs.handOver(batch, at(4000 + i)));
    }
  }
  ASSERT_FALSE(fs::exists(journal));
  // Puts the old journal back beside the newer record, as if the launch had ended between writing
  // the one and removing the other.
  ovTestWriteFile(journal, later);
  {
    OVPackageHandoffs handoffs(home.settings());
    EXPECT_EQ(handoffs.times("com.a")->handedOver, at(1500.25));
    EXPECT_EQ(handoffs.times("com.b")->takenInHand, at(1000));
    EXPECT_EQ(handoffs.times("com.c")->handedOver, at(3000));
    EXPECT_FALSE(handoffs.times("com.c")->takenInHand);
    // The restored journal does not name com.d, so this time comes from the record. An empty
    // optional compares less than any date, so a missing time fails here too.
    EXPECT_GT(handoffs.times("com.d")->handedOver, at(4000));
  }

  // Damage before the last line.
  fs::remove(record);
  // The bad line has its end of line and a good line after it, so it cannot pass for a last change
  // cut short.
  const std::string damaged = firstLine + "TakenInHand 1 1 00 0000000000000000\n" + secondLine;
  ovTestWriteFile(journal, damaged);
  console.clear();
  OVPackageHandoffs handoffs(home.settings());
  EXPECT_TRUE(console.contains("are damaged"));
  // Must stop the test on failure, as front() on an empty list is undefined.
  ASSERT_EQ(ovu_damagedCopiesOf(journal).size(), 1u);
  EXPECT_EQ(ovTestReadFile(ovu_damagedCopiesOf(journal).front()), damaged);
  EXPECT_EQ(handoffs.times("com.b")->takenInHand, at(1000));
  ASSERT_TRUE(handoffs.handOver({"com.b"}, at(2000)));
  // The times from before the damage must also outlast the next change and load again in a new
  // launch.
  EXPECT_EQ(OVPackageHandoffs(home.settings()).times("com.a")->takenInHand, at(1000));
}

}  // namespace
