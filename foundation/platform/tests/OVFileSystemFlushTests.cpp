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

// A write through the spare flushes the new bytes before the exchange whatever it is told, so a
// crash leaves the former content or the new, whole; the folder, which makes the exchange itself
// durable, is flushed then or left to the next write that flushes it.
TEST(OVFileSystemFlush, AWriteThroughTheSpareFlushesItsFolderOnlyWhenToldToNow) {
  const struct {
    OVFolderFlush folderFlush;
    bool folderFlushed;
  } cases[] = {{OVFolderFlush::Now, true}, {OVFolderFlush::WithNextWrite, false}};
  for (const auto& c : cases) {
    OVTestHome home;
    const fs::path file = home.path() / "record.plist";
    const fs::path spare = home.path() / ".record.plist.spare";
    ASSERT_TRUE(ovu_writeFileThroughSpare(file, spare, "first", c.folderFlush));
    OVFlushRecorder recorder;
    ASSERT_TRUE(ovu_writeFileThroughSpare(file, spare, "second", c.folderFlush));
    EXPECT_EQ(ovTestReadFile(file), "second");
    EXPECT_TRUE(recorder.flushed(file, 6));
    EXPECT_EQ(recorder.flushed(home.path()), c.folderFlushed);
  }
}

}  // namespace
