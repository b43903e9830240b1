/*
 * Tests deletion watches and change watches against real files in a temporary home folder. Each
 * test starts a watch with a callback from a shared counter, alters the file, and blocks until the
 * expected number of reports has come. Where the exact number or content matters, the watch is
 * ended before the results are compared. The counter is declared before the watch, because the
 * callback points back into it and must not outlive it.
 */
#include "foundation/platform/OVFileWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/OVFileDescriptor.h"
#include "testsupport/OVTestHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the reports of a watch and lets the test wait for them.
class ReportCounter {
 public:
  // The extra function runs before the count goes up and outside the lock, so whatever it recorded
  // is complete once a waiting test wakes.
  std::function<void()> callback(std::function<void()> alsoRun = nullptr) {
    return [this, alsoRun] {
      if (alsoRun) alsoRun();
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool waitForOne() { return waitFor(1); }
  // Reports that came before the call count too, since the condition is tested before sleeping.
  // More reports than asked for also satisfy it, so tests that need an exact number check the
  // count separately. After 30 seconds without enough reports it returns false.
  bool waitFor(int reports) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return count_ >= reports; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class OVFileWatchTest : public ::testing::Test {
 protected:
  fs::path file() const { return home_.path() / "registration.plist"; }
  OVTestHome home_;
};

TEST_F(OVFileWatchTest, RemovingOrReplacingTheFileIsOneDeletion) {
  const std::function<void(const fs::path&)> removals[] = {
      [](const fs::path& file) { fs::remove(file); },
      [](const fs::path& file) {
        ovTestWriteFile(file.string() + ".new", "new");
        // The name exists throughout, but the file that was being watched loses it to the new one.
        fs::rename(file.string() + ".new", file);
      },
      // Another process keeping the file open does not hide its removal.
      [](const fs::path& file) {
        OVFileDescriptor reader(::open(file.c_str(), O_RDONLY));
        ASSERT_TRUE(reader.valid());
        fs::remove(file);
      },
  };
  for (const auto& remove : removals) {
    ovTestWriteFile(file(), "old");
    ReportCounter counter;
    auto watch = OVFileDeletionWatch::start(file(), counter.callback());
    ASSERT_NE(watch, nullptr);
    remove(file());
    ASSERT_TRUE(counter.waitForOne());
    // Once the watch has ended, no late second report can come.
    watch.reset();
    EXPECT_EQ(counter.count(), 1);
    // The replacing case leaves its new file under the name; for the others this removes nothing
    // and does not throw.
    fs::remove(file());
  }
}

TEST_F(OVFileWatchTest, RenamingChangingOrChmoddingIsNoDeletion) {
  ovTestWriteFile(file(), "old");
  const fs::path moved = home_.path() / "moved.plist";
  // Starts as true, so the check at the end passes only if the callback ran and found the moved
  // file gone.
  std::atomic<bool> movedFileExistedAtReport{true};
  ReportCounter counter;
  auto watch = OVFileDeletionWatch::start(
      file(), counter.callback([&] { movedFileExistedAtReport = fs::exists(moved); }));
  ASSERT_NE(watch, nullptr);

  ovTestWriteFile(file(), "changed");
  ::chmod(file().c_str(), 0644);
  fs::rename(file(), moved);
  ::chmod(moved.c_str(), 0600);
  fs::remove(moved);

  // The one report comes from the removal at the end, not from anything before it.
  ASSERT_TRUE(counter.waitForOne());
  watch.reset();
  EXPECT_FALSE(movedFileExistedAtReport);
  EXPECT_EQ(counter.count(), 1);
}

TEST_F(OVFileWatchTest, AMissingFileCannotBeWatched) {
  OVError error;
  EXPECT_EQ(OVFileDeletionWatch::start(
                file(), [] {}, &error),
            nullptr);
  EXPECT_EQ(error.domain, "com.orvane.posix.error");
  EXPECT_EQ(error.code, ENOENT);

  // Here the folder itself is missing. A missing file in an existing folder can be watched for
  // changes, as the next test does.
  OVError folderError;
  EXPECT_EQ(OVFileChangeWatch::start(
                home_.path() / "missing" / "defaults.plist", [] {}, &folderError),
            nullptr);
  EXPECT_EQ(folderError.code, ENOENT);
}

TEST_F(OVFileWatchTest, EachNewContentUnderTheNameIsAChange) {
  std::mutex seenMutex;
  std::vector<std::string> seen;  // the file's content at each report
  ReportCounter counter;
  auto watch = OVFileChangeWatch::start(file(), counter.callback([&] {
    std::lock_guard lock(seenMutex);
    seen.push_back(fs::exists(file()) ? ovTestReadFile(file()) : "(none)");
  }));
  ASSERT_NE(watch, nullptr);

  // Other names of the folder, a lock file and the staged copy, are no change of the file:
  // the first report comes from the rename that puts the copy in place.
  const fs::path staged = home_.path() / ".registration.plist.tmp";
  ovTestWriteFile(home_.path() / "registration.plist.lock", "");
  ovTestWriteFile(staged, "first");
  fs::rename(staged, file());
  // The callback reads the file when it runs, so each step waits for its report; otherwise the
  // first report might already read "second".
  ASSERT_TRUE(counter.waitFor(1));
  ovTestWriteFile(file(), "second");
  ASSERT_TRUE(counter.waitFor(2));
  fs::remove(file());
  ASSERT_TRUE(counter.waitFor(3));

  watch.reset();
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "(none)"}));
}

TEST_F(OVFileWatchTest, AWatchMayBeEndedFromItsOwnCallback) {
  ovTestWriteFile(file(), "old");
  ReportCounter counter;
  std::unique_ptr<OVFileDeletionWatch> watch;
  std::mutex watchMutex;
  {
    // Held until the new watch is assigned: a callback that came earlier would reset a still empty
    // pointer, and the assignment would then bring the watch back.
    std::lock_guard lock(watchMutex);
    watch = OVFileDeletionWatch::start(file(), counter.callback([&] {
      std::lock_guard inner(watchMutex);
      // Counting follows this reset, so the callback still has to run to its end after its own
      // watch is gone.
      watch.reset();
    }));
  }
  ASSERT_NE(watch, nullptr);
  fs::remove(file());
  ASSERT_TRUE(counter.waitForOne());
  std::lock_guard lock(watchMutex);
  EXPECT_EQ(watch, nullptr);
}

}  // namespace
