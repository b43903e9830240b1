#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/OVFileDescriptor.h"
#include "foundation/platform/OVFileLock.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVFileWatch.h"
#include "foundation/platform/OVLocalSocket.h"
#include "testsupport/OVInheritedDescriptors.h"
#include "testsupport/OVTestHome.h"

// Every descriptor the client opens is closed on exec: a program started while a record is
// being written (or a lock, a log, a watch or a listener is held) inherits none of them, and so
// can neither write the file that becomes the record nor hold a lock past this process's end.
TEST(OVFileDescriptor, AProgramStartedWhileFilesAreOpenInheritsNoneOfThem) {
  OVTestHome home;
  const std::map<std::string, int> before = ovTestInheritedDescriptors();

  OVStagedFile record(home.path(), ".record_", ".tmp", kOVPrivateFileMode);
  ASSERT_TRUE(record.valid());
  ASSERT_TRUE(record.append("being written"));
  OVFileLock lock(home.path() / "lock");
  ASSERT_TRUE(lock.lock(std::chrono::seconds(5)));
  OVFileDescriptor log = ovu_openFileForAppending(home.path() / "log", kOVPrivateFileMode);
  ASSERT_TRUE(log);
  ASSERT_TRUE(ovu_writeFileAtomically(home.path() / "settings", "read", kOVPrivateFileMode));
  OVFileDescriptor read = ovu_openRegularFile(home.path() / "settings");
  ASSERT_TRUE(read);
  std::unique_ptr<OVFileChangeWatch> watch =
      OVFileChangeWatch::start(home.path() / "settings", [] {});
  ASSERT_TRUE(watch);
  OVError error;
  OVLocalListener listener = ovu_listenLocalSocket(home.path() / "socket", &error);
  ASSERT_TRUE(listener) << error.description;

  EXPECT_THAT(ovTestDescriptorsInheritedSince(before), ::testing::IsEmpty());
}

// Removing the files below a folder reads each folder through a descriptor of its own. A program
// started meanwhile, by another thread, inherits none of them: programs are started over and
// over while trees of folders are walked, and no listing may name a folder of the tree. The
// trees are made with no descriptor of the test's own (mkdir only).
TEST(OVFileDescriptor, AProgramStartedWhileFilesAreRemovedInheritsNoFolder) {
  OVTestHome home;
  const std::filesystem::path tree = home.path() / "tree";
  std::atomic<bool> done{false};
  std::atomic<bool> found{false};
  int listings = 0;
  std::vector<std::string> inherited;
  std::thread starter([&] {
    while (!done) {
      ++listings;
      for (const auto& [target, count] : ovTestInheritedDescriptors()) {
        if (target.starts_with(tree.string())) inherited.push_back(target);
      }
      if (!inherited.empty()) found = true;
    }
  });
  for (int round = 0; round < 40 && !found; ++round) {
    for (int folder = 0; folder < 200; ++folder) {
      std::filesystem::create_directories(tree / std::to_string(folder) / "inner");
    }
    ovu_removeFilesBelow(tree, [](const std::filesystem::path& path, const OVError& error) {
      ADD_FAILURE() << path << ": " << error.description;
    });
  }
  done = true;
  starter.join();
  EXPECT_GT(listings, 1);
  EXPECT_THAT(inherited, ::testing::IsEmpty());
}
