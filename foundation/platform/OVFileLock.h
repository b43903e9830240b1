#pragma once

#include <filesystem>

#include "foundation/base/OVError.h"

// An exclusive advisory lock (flock) on a lock file, held from a successful lock() until the
// object ends. Read-modify-write cycles of files shared between processes run under it; the
// lock file itself is never replaced, unlike the files it guards.
class OVFileLock {
 public:
  explicit OVFileLock(std::filesystem::path lockFile);
  OVFileLock(const OVFileLock&) = delete;
  OVFileLock& operator=(const OVFileLock&) = delete;
  ~OVFileLock();

  // Creates the lock file (0600) when missing and waits for the lock.
  bool lock(OVError* error = nullptr);

 private:
  std::filesystem::path lockFile_;
  int fd_ = -1;
};
