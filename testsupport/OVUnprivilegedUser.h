#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// Tidewell refuses to run as root, so a test that runs as root starts it as this user (nobody).
inline constexpr uid_t kOVTestUnprivilegedUser = 65534;

// The arguments that put a program started after them under the unprivileged user when the test
// runs as root; none otherwise.
inline std::vector<std::string> ovTestAsUnprivilegedUser() {
  if (::geteuid() != 0) return {};
  const std::string id = std::to_string(kOVTestUnprivilegedUser);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// When the test runs as root, gives `home` and everything below it to the unprivileged user, so
// that a program started as that user finds a home of its own; otherwise leaves it as it is.
inline ::testing::AssertionResult ovTestHandHomeToUnprivilegedUser(
    const std::filesystem::path& home) {
  if (::geteuid() != 0) return ::testing::AssertionSuccess();
  namespace fs = std::filesystem;
  fs::permissions(home, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  if (::lchown(home.c_str(), kOVTestUnprivilegedUser, kOVTestUnprivilegedUser) != 0) {
    return ::testing::AssertionFailure()
           << "cannot give " << home << " away: " << std::strerror(errno);
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home)) {
    if (::lchown(entry.path().c_str(), kOVTestUnprivilegedUser, kOVTestUnprivilegedUser) != 0) {
      return ::testing::AssertionFailure()
             << "cannot give " << entry.path() << " away: " << std::strerror(errno);
    }
  }
  return ::testing::AssertionSuccess();
}
