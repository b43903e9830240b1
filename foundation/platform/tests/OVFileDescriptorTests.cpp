#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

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
