// What the registry's snapshot and its tables cost the disk, seen through the files fsync is
// asked to flush.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/OVFlushRecorder.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

extern "C" int fsync(int fd) { return ovTestRecordedFsync(fd); }

namespace {

// A read of every record writes the key table, the text table and the snapshot, each flushed
// whole before its rename; the three renames in one folder are made durable by one flush of
// it, after the last.
TEST(OVPackageStoreFlush, TheSnapshotAndItsTablesFlushTheirFolderOnceAfterTheLastRename) {
  OVTestHome home;
  const fs::path folder = getPackageCacheDirectoryURL(home.settings());
  ASSERT_TRUE(ovu_createDirectory(folder));
  OVPackageRegistryArchive::Packages known;
  for (int i = 0; i < 50; ++i) {
    const std::string bundleID = "com.known." + std::to_string(i);
    known[bundleID] =
        std::make_shared<OVPackageInfo>(bundleID, "1." + std::to_string(i), "App",
                                        std::string(64, 'a' + i % 6), std::string("Installed"));
  }
  ovTestWriteFile(OVStoredRecord(kOVPackageRegistryFile, home.settings()).path(),
                  *OVPackageRegistryArchive::archivedData(known));

  // The first launch moves the registry to the journal; the next, without a snapshot, reads
  // every record.
  { ASSERT_EQ(OVPackageLedger(home.settings()).packageCount(), 50u); }
  const OVStoredFile written[] = {kOVPackageLedgerKeysFile, kOVPackageLedgerTextsFile,
                                  kOVPackageLedgerSnapshotFile};
  for (const OVStoredFile& file : written) {
    ASSERT_TRUE(fs::remove(OVStoredRecord(file, home.settings()).path()));
  }

  OVFlushRecorder recorder;
  { ASSERT_EQ(OVPackageLedger(home.settings()).packageCount(), 50u); }

  const std::vector<size_t> folderFlushes = recorder.flushesOf(folder);
  ASSERT_EQ(folderFlushes.size(), 1u);
  for (const OVStoredFile& stored : written) {
    const fs::path file = OVStoredRecord(stored, home.settings()).path();
    SCOPED_TRACE(file.filename().string());
    const std::vector<size_t> flushes = recorder.flushesOf(file);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_LT(flushes[0], folderFlushes[0]);
  }
}

}  // namespace
