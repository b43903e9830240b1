#pragma once

#include <chrono>
#include <filesystem>

#include "foundation/base/OVError.h"
#include "foundation/platform/OVFileDescriptor.h"

// An exclusive advisory lock (flock) on a lock file, held from a successful lock() until the
// object ends. Read-modify-write cycles of files shared between processes run under it; the
// lock file itself is never replaced, unlike the files it guards.
class OVFileLock {
 public:
  explicit OVFileLock(std::filesystem::path lockFile);
  OVFileLock(const OVFileLock&) = delete;
  OVFileLock& operator=(const OVFileLock&) = delete;

  // Creates the lock file (0600) when missing and waits for the lock, at most `timeout`: a
  // holder that never lets go fails the call with ETIMEDOUT instead of stopping the caller.
  // A link or anything but a regular file at the lock file's name is refused, and so is a file
  // that another user owns (EPERM).
  [[nodiscard]] bool lock(std::chrono::milliseconds timeout, OVError* error = nullptr);

 private:
  std::filesystem::path lockFile_;
  OVFileDescriptor fd_;
};
