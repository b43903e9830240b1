// Whether what must be on disk before a call returns was flushed there: a recorder stands in
// for the system's fsync in this test program (its definition takes the place of the C
// library's for every caller linked in) and notes each file it is asked to flush, then flushes
// it as the system would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/platform/OVFileSystem.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

// The files fsync flushed while it lives: each one's inode and its size at that moment.
class OVFlushRecorder {
 public:
  struct Flush {
    ino_t inode = 0;
    off_t size = 0;
    bool folder = false;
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
    flushes_.push_back({status.st_ino, status.st_size, S_ISDIR(status.st_mode)});
  }

  // Whether `entry` was flushed, holding `size` bytes when it is a file.
  bool flushed(const fs::path& entry, off_t size = 0) const {
    struct stat status {};
    if (::stat(entry.c_str(), &status) != 0) return false;
    std::lock_guard lock(mutex_);
    for (const Flush& flush : flushes_) {
      if (flush.inode == status.st_ino && (flush.folder || flush.size == size)) return true;
    }
    return false;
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

// A durable addition is on disk when the call returns: the file with the added bytes, and,
// for its first bytes, the folder's entry that names the file.
TEST(OVFileSystemFlush, ADurableAdditionIsFlushedBeforeTheCallReturns) {
  OVTestHome home;
  const fs::path file = home.path() / "journal";
  {
    OVFlushRecorder recorder;
    ASSERT_TRUE(ovu_appendToFileDurably(file, "one\n"));
    EXPECT_TRUE(recorder.flushed(file, 4));
    EXPECT_TRUE(recorder.flushed(home.path()));
  }
  OVFlushRecorder recorder;
  ASSERT_TRUE(ovu_appendToFileDurably(file, "two\n"));
  EXPECT_TRUE(recorder.flushed(file, 8));
}

}  // namespace
