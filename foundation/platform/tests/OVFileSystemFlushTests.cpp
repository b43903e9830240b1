// Whether what must be on disk before a call returns was flushed there, seen through the files
// fsync is asked to flush.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/platform/OVFileSystem.h"
#include "testsupport/OVFlushRecorder.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

extern "C" int fsync(int fd) { return ovTestRecordedFsync(fd); }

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
