#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/log/OVLog.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/OVFailingReads.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class OVStoredRecordTest : public ::testing::Test {
 protected:
  OVTestHome home;
};

}  // namespace

// Each record lies in the folder its entry names, and nowhere without that folder: a relative
// name would land in whatever folder the program was started from.
TEST_F(OVStoredRecordTest, ARecordLiesInItsEntrysFolderAndNowhereWithoutIt) {
  EXPECT_EQ(OVStoredRecord(kOVStuckRunnerFilesFile, home.settings()).path(),
            getClientDataDirectoryURL(home.settings()) / "StuckRunnerFiles.plist");
  EXPECT_EQ(OVStoredRecord(kOVPackageHandoffsFile, home.settings()).path(),
            getPackageCacheDirectoryURL(home.settings()) / "PackageHandoffs.plist");

  OVSettings noData = home.settings();
  noData.dataRoot.clear();
  const OVStoredRecord nowhere(kOVScriptRegistryFile, noData);
  EXPECT_TRUE(nowhere.path().empty());
  OVStoredFileFailure failure = OVStoredFileFailure::Damaged;
  EXPECT_FALSE(nowhere.readDictionary(&failure));
  EXPECT_EQ(failure, OVStoredFileFailure::Missing);
  EXPECT_FALSE(nowhere.write(OVPlistDictionary{{"k", "v"}}));
}

// The write leaves a missing folder to the record's owner, and writes the file 0600; the read
// gives back what was written.
TEST_F(OVStoredRecordTest, AWrittenRecordReadsBackFromAPrivateFile) {
  const OVStoredRecord record(kOVPackageHandoffsFile, home.settings());
  ASSERT_FALSE(fs::exists(record.path().parent_path()));
  EXPECT_FALSE(record.write(OVPlistDictionary{{"com.example.app", "TakenInHand"}}));
  EXPECT_FALSE(fs::exists(record.path().parent_path()));
  fs::create_directories(record.path().parent_path());
  ASSERT_TRUE(record.write(OVPlistDictionary{{"com.example.app", "TakenInHand"}}));
  EXPECT_EQ(modeOf(record.path()), 0600u);
  OVStoredFileFailure failure;
  EXPECT_EQ(record.readDictionary(&failure),
            (OVPlistDictionary{{"com.example.app", "TakenInHand"}}));
}

// What a failed read means decides what its owner may do with the file; a damaged one goes
// aside under the one wording of every record, the path of the copy included.
TEST_F(OVStoredRecordTest, AFailedReadSaysWhyAndADamagedFileGoesAsideWithOneWording) {
  OVLog::configure({}, "", "");
  const OVStoredRecord record(kOVStuckRunnerFilesFile, home.settings());
  OVStoredFileFailure failure;
  OVError error;
  EXPECT_FALSE(record.readDictionary(&failure, &error));
  EXPECT_EQ(failure, OVStoredFileFailure::Missing);

  ovTestLinkToAFileThatFailsEveryRead(record.path());
  EXPECT_FALSE(record.readDictionary(&failure, &error));
  EXPECT_EQ(failure, OVStoredFileFailure::Unreadable);
  fs::remove(record.path());

  const std::string damaged = "<plist><dict><key>/a</key><stri";
  ovTestWriteFile(record.path(), damaged);
  EXPECT_FALSE(record.readDictionary(&failure, &error));
  ASSERT_EQ(failure, OVStoredFileFailure::Damaged);
  OVConsoleRecorder console;
  const std::optional<fs::path> aside = record.setDamagedCopyAside(error);
  ASSERT_TRUE(aside);
  EXPECT_EQ(ovTestReadFile(*aside), damaged);
  EXPECT_FALSE(fs::exists(record.path()));
  EXPECT_TRUE(console.contains("Error: The record of the stuck runner files " +
                               record.path().string() + " is damaged (" + ovu_errorText(error) +
                               "); it is kept as " + aside->string()));
}

// A copy that cannot be made leaves the file where it was and says so in the same words.
TEST_F(OVStoredRecordTest, ADamagedFileThatCannotGoAsideStaysAndIsLogged) {
  OVLog::configure({}, "", "");
  // The file's name fits a folder's entry, but no copy's name ("<file>.damaged") does.
  const std::string name(NAME_MAX - std::string(".damaged").size() + 1, 'd');
  const OVStoredRecord record(kOVUserDefaultsFile, home.path() / name);
  ovTestWriteFile(record.path(), "not a property list");
  OVConsoleRecorder console;
  OVError error;
  const OVError damage{"test", 1, "planted damage", nullptr};
  EXPECT_FALSE(record.setDamagedCopyAside(damage, &error));
  EXPECT_NE(error.code, 0);
  EXPECT_EQ(ovTestReadFile(record.path()), "not a property list");
  EXPECT_TRUE(console.contains("Error: The user defaults file " + record.path().string() +
                               " is damaged (" + ovu_errorText(damage) +
                               ") and cannot be kept aside: " + ovu_errorText(error)));
}
