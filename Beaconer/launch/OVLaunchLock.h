#pragma once

#include <filesystem>

#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/platform/OVFileLock.h"

// Two launches of Beaconer for one home share its records (the package registry, the hand-off
// record, the check-in policy, the runner folders): each reads them, changes them and writes
// them whole, so two at once can lose each other's changes. The units never start a second
// launch while one runs, but a launch started by hand can run beside theirs; so a launch runs
// under this lock, one lock file in the application data folder.
class OVLaunchLock {
 public:
  explicit OVLaunchLock(const OVSettings& settings);
  OVLaunchLock(const OVLaunchLock&) = delete;
  OVLaunchLock& operator=(const OVLaunchLock&) = delete;

  // <application data folder>/Beaconer.lock; empty without an application data folder.
  static std::filesystem::path lockFileURL(const OVSettings& settings);

  // Takes the lock until the object ends. The data folder is made private first (0700; made
  // when missing, tightened when this user's); a lock file of another user, made while the
  // folder was open to others, is never trusted: whatever it is (a file, a FIFO, a link, a
  // folder), it is set aside as a damaged copy, logged, and the lock taken in its place. A launch
  // that holds the lock is waited for, with a log line, at most settings.launchLockWait; past that,
  // and when the lock file is not a regular file, the call fails with *error filled. Without an
  // application data folder there is nothing to guard and the call succeeds.
  [[nodiscard]] bool take(OVError* error);

 private:
  std::filesystem::path file_;
  std::chrono::milliseconds wait_;
  OVFileLock lock_;
};
