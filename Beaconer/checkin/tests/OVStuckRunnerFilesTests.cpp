#include "Beaconer/checkin/OVStuckRunnerFiles.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVDamagedFiles.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

// A record that is no regular file can never be read or replaced: it is set aside like any
// such record, so that the entry it could not keep is named once, not at every launch.
TEST(OVStuckRunnerFilesTest, ARecordThatIsAFolderIsSetAsideAndTheEntryNamedOnce) {
  OVTestHome home;
  OVConsoleRecorder console;
  const fs::path record = OVStuckRunnerFiles::plistURL(home.settings());
  ASSERT_TRUE(ovu_createDirectory(record / "held"));
  const fs::path entry = home.path() / "stuck.plist";
  ovTestWriteFile(entry, "a result that cannot leave");

  for (int launch = 0; launch < 3; ++launch) {
    OVStuckRunnerFiles stuck(home.settings());
    stuck.note(entry, "cannot be moved");
  }
  EXPECT_EQ(console.count("it is left where it is and not named again"), 1u);
  EXPECT_FALSE(console.contains("cannot be saved"));
  EXPECT_TRUE(OVStuckRunnerFiles(home.settings()).contains(entry));
  const std::vector<fs::path> copies = ovu_damagedCopiesOf(record);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(fs::exists(copies.front() / "held"));
  EXPECT_TRUE(console.contains("is kept as " + copies.front().string()));
}

}  // namespace
