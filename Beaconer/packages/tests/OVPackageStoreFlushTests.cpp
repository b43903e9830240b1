// What the registry's snapshot and its tables cost the disk: a recorder stands in for the
// system's fsync in this test program (its definition takes the place of the C library's for
// every caller linked in) and notes each file it is asked to flush, in turn, then flushes it as
// the system would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Beaconer/packages/OVPackageLedger.h"
#include "Beaconer/packages/OVPackageRegistryArchive.h"
#include "foundation/base/OVStoredFileNames.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVStoredRecord.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

class OVFlushRecorder {
 public:
  struct Flush {
    ino_t inode = 0;
    off_t size = 0;
  };

  OVFlushRecorder() { current().store(this); }
  OVFlushRecorder(const OVFlushRecorder&) = delete;
  OVFlushRecorder& operator=(const OVFlushRecorder&) = delete;
  ~OVFlushRecorder() { current().store(nullptr); }

  static std::atomic<OVFlushRecorder*>& current() {
    static std::atomic<OVFlushRecorder*> recorder{nullptr};
    return recorder;
  }

  void note(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    std::lock_guard lock(mutex_);
    flushes_.push_back({status.st_ino, status.st_size});
  }

  // The places, in the order of the flushes, where `entry` was flushed as it is now.
  std::vector<size_t> flushesOf(const fs::path& entry) const {
    struct stat status {};
    if (::stat(entry.c_str(), &status) != 0) return {};
    std::lock_guard lock(mutex_);
    std::vector<size_t> places;
    for (size_t k = 0; k < flushes_.size(); ++k) {
      if (flushes_[k].inode == status.st_ino &&
          (S_ISDIR(status.st_mode) || flushes_[k].size == status.st_size)) {
        places.push_back(k);
      }
    }
    return places;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Flush> flushes_;
};

}  // namespace

extern "C" int fsync(int fd) {
  if (OVFlushRecorder* recorder = OVFlushRecorder::current().load()) recorder->note(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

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
