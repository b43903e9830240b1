/*
 * Checks how a property list that cannot be read is told apart as missing, damaged or unreadable,
 * and how a damaged one is moved aside under a numbered name while only the newest copies stay.
 * Both tests work on one record path in the fixture's home: they put something there, call the
 * storage function and look at the error or the folder afterwards. The failure kind comes from the
 * OVError that the read filled, so the read has to come first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/storage/OVDamagedFiles.h"
#include "foundation/storage/OVPlistBounds.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/OVFailingReads.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

class OVDamagedFilesTest : public ::testing::Test {
 protected:
  fs::path record() const { return home.path() / "data" / "record.plist"; }

  OVTestHome home;
};

// Keeps the order of the paths, so the ElementsAre checks below also fix the order in which copies
// are made and listed.
std::vector<std::string> fileNamesOf(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(path.filename().string());
  return names;
}

}  // namespace

// Only what sits at the name and can never be read as a record counts as damage; a read that
// failed on its way says nothing of the file.
TEST_F(OVDamagedFilesTest, ReadFailuresAreToldApartByWhatTheySayOfTheFile) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    OVStoredFileFailure expected;
    // Set only where the file itself is good and the read has to fail for want of a descriptor.
    bool withoutDescriptors = false;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, OVStoredFileFailure::Missing},
      {"not a property list", [&] { ovTestWriteFile(record(), "\x93\x07zq garbage"); },
       OVStoredFileFailure::Damaged},
      {"cut short", [&] { ovTestWriteFile(record(), "<plist><dict><key>a</key><stri"); },
       OVStoredFileFailure::Damaged},
      {"an array at the top",
       [&] { ovTestWriteFile(record(), *ovu_propertyListXMLData(OVPlistArray{})); },
       OVStoredFileFailure::Damaged},
      {"larger than the bound",
       [&] {
         ovTestWriteFile(record(), "");
         // Growing an empty file gives the smallest size over the bound without writing that much
         // content.
         fs::resize_file(record(), kOVMaxPropertyListFileSize + 1);
       },
       OVStoredFileFailure::Damaged},
      {"a folder", [&] { fs::create_directories(record()); }, OVStoredFileFailure::Damaged},
      {"a FIFO",
       [&] {
         // mkfifo makes no parent folders, and the loop below has just removed this one.
         fs::create_directories(record().parent_path());
         // ASSERT_EQ returns from this lambda only: a failure is recorded, but the loop still goes
         // on to the read.
         ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0);
       },
       OVStoredFileFailure::Damaged},
      {"an I/O error", [&] { ovTestLinkToAFileThatFailsEveryRead(record()); },
       OVStoredFileFailure::Unreadable},
      {"no descriptor left",
       [&] {
         // The record is well formed, so the failure can only come from the state of the process,
         // which is why Unreadable is expected and not Damaged.
         ovTestWriteFile(record(), *ovu_propertyListXMLData(OVPlistDictionary{{"a", 1}}));
       },
       OVStoredFileFailure::Unreadable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave a file, a folder, a FIFO or a link at the same name, so the whole folder
    // goes before the next one is prepared.
    fs::remove_all(record().parent_path());
    c.prepare();
    OVError error;
    bool read = false;
    if (c.withoutDescriptors) {
      // Lives for this block only, so the preparation before it and the classification after it
      // run outside its scope.
      OVNoFreeDescriptors exhausted;
      read = ovu_readPropertyListDictionary(record(), &error).has_value();
    } else {
      read = ovu_readPropertyListDictionary(record(), &error).has_value();
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(ovu_storedFileFailure(error), c.expected) << error.description;
  }
}

// Every copy keeps its content under a name no later copy takes; beyond the bound the oldest
// go, and names that are not copies of this file are never touched.
TEST_F(OVDamagedFilesTest, ACopyNeverReplacesAnotherAndOnlyTheNewestAreKept) {
  const fs::path folder = record().parent_path();
  ovTestWriteFile(folder / "record.plist.damaged.02", "not ours: a leading zero");
  ovTestWriteFile(folder / "record.plist.damaged.old", "not ours: no number");
  ovTestWriteFile(folder / "other.plist.damaged", "another file's copy");

  std::vector<fs::path> made;
  // Five rounds go past the three copies kept, so the later ones run while older names are already
  // free again; round 5 must still take ".5" and not the plain name.
  for (int round = 1; round <= 5; ++round) {
    ovTestWriteFile(record(), "damage " + std::to_string(round));
    OVError error;
    const std::optional<fs::path> aside = ovu_setDamagedFileAside(record(), &error);
    ASSERT_TRUE(aside) << error.description;
    made.push_back(*aside);
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(record())));
    EXPECT_EQ(ovTestReadFile(*aside), "damage " + std::to_string(round));
  }
  EXPECT_THAT(fileNamesOf(made),
              ::testing::ElementsAre("record.plist.damaged", "record.plist.damaged.2",
                                     "record.plist.damaged.3", "record.plist.damaged.4",
                                     "record.plist.damaged.5"));
  EXPECT_THAT(fileNamesOf(ovu_damagedCopiesOf(record())),
              ::testing::ElementsAre("record.plist.damaged.3", "record.plist.damaged.4",
                                     "record.plist.damaged.5"));
  EXPECT_EQ(ovTestReadFile(folder / "record.plist.damaged.3"), "damage 3");
  EXPECT_EQ(ovTestReadFile(folder / "record.plist.damaged.02"), "not ours: a leading zero");
  EXPECT_EQ(ovTestReadFile(folder / "record.plist.damaged.old"), "not ours: no number");
  EXPECT_EQ(ovTestReadFile(folder / "other.plist.damaged"), "another file's copy");

  // A copy that another process made meanwhile keeps its name too.
  ovTestWriteFile(folder / "record.plist.damaged.6", "made elsewhere");
  ovTestWriteFile(record(), "damage 6");
  const std::optional<fs::path> aside = ovu_setDamagedFileAside(record());
  ASSERT_TRUE(aside);
  // The next number is one above the highest present: with 3, 4, 5 and the foreign 6 in the folder
  // it is 7.
  EXPECT_EQ(aside->filename(), "record.plist.damaged.7");
  EXPECT_EQ(ovTestReadFile(folder / "record.plist.damaged.6"), "made elsewhere");

  // Nothing to move: the error says so and nothing changes.
  OVError error;
  EXPECT_FALSE(ovu_setDamagedFileAside(record(), &error));
  EXPECT_EQ(error.code, ENOENT);
  // Copies 6 and 7 joined 3, 4 and 5, so the oldest had to go again to get back to the bound.
  EXPECT_EQ(ovu_damagedCopiesOf(record()).size(), kOVKeptDamagedCopies);
}
