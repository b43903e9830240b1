#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/OVFileDescriptor.h"
#include "foundation/platform/OVFileLock.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVFileWatch.h"
#include "foundation/platform/OVLocalSocket.h"
#include "testsupport/OVTestHome.h"

extern char** environ;

namespace {

// What the descriptors of a program started now refer to, beyond its standard three, counted by
// target. The program is started as a library or toolkit of the process might start one: with a
// plain posix_spawn that closes nothing, so that it inherits whatever is not close-on-exec.
std::map<std::string, int> inheritedDescriptors() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {{"no pipe", 1}};
  OVFileDescriptor readEnd(out[0]);
  OVFileDescriptor writeEnd(out[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  const char* arguments[] = {"find", "/proc/self/fd/", "-mindepth", "1",    "-maxdepth",
                             "1",    "-printf",        "%f %l\n",   nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/usr/bin/find", &actions, nullptr,
                                    const_cast<char**>(arguments), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {{"find not started", 1}};
  writeEnd.reset();
  std::string listing;
  char buffer[4096];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
    listing.append(buffer, n);
  int status = 0;
  ::waitpid(pid, &status, 0);

  std::map<std::string, int> targets;
  std::istringstream lines(listing);
  for (std::string number, target; lines >> number && std::getline(lines >> std::ws, target);) {
    // The standard three, and the folder find itself reads.
    if (std::stoi(number) <= STDERR_FILENO || target.starts_with("/proc/")) continue;
    ++targets[target];
  }
  return targets;
}

}  // namespace

// Every descriptor the client opens is closed on exec: a program started while a record is
// being written (or a lock, a log, a watch or a listener is held) inherits none of them, and so
// can neither write the file that becomes the record nor hold a lock past this process's end.
TEST(OVFileDescriptor, AProgramStartedWhileFilesAreOpenInheritsNoneOfThem) {
  OVTestHome home;
  const std::map<std::string, int> before = inheritedDescriptors();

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

  std::vector<std::string> inherited;
  for (const auto& [target, count] : inheritedDescriptors()) {
    const auto earlier = before.find(target);
    if (count > (earlier == before.end() ? 0 : earlier->second)) inherited.push_back(target);
  }
  EXPECT_THAT(inherited, ::testing::IsEmpty());
}
