#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/OVFileDescriptor.h"

extern char** environ;

// What the descriptors of a program started now refer to ("/path", "socket:[inode]", ...),
// beyond its standard three, counted by target. The program is started as a library or toolkit
// of the process might start one: with a plain posix_spawn that closes nothing, so that it
// inherits every descriptor that is not close-on-exec.
inline std::map<std::string, int> ovTestInheritedDescriptors() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {{"(no pipe for the listing)", 1}};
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
  if (spawned != 0) return {{"(the listing did not start)", 1}};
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
    // The standard three, and the folder the listing itself reads.
    if (std::stoi(number) <= STDERR_FILENO || target.starts_with("/proc/")) continue;
    ++targets[target];
  }
  return targets;
}

// The targets a program started now inherits beyond those in `before`.
inline std::vector<std::string> ovTestDescriptorsInheritedSince(
    const std::map<std::string, int>& before) {
  std::vector<std::string> added;
  for (const auto& [target, count] : ovTestInheritedDescriptors()) {
    const auto earlier = before.find(target);
    if (count > (earlier == before.end() ? 0 : earlier->second)) added.push_back(target);
  }
  return added;
}
