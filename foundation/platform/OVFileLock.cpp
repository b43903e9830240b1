#include "foundation/platform/OVFileLock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "foundation/platform/OVFileSystem.h"

namespace {

constexpr std::chrono::milliseconds kFirstRetry{1};
constexpr std::chrono::milliseconds kLongestRetry{50};

}  // namespace

OVFileLock::OVFileLock(std::filesystem::path lockFile) : lockFile_(std::move(lockFile)) {}

bool OVFileLock::lock(std::chrono::milliseconds timeout, OVError* error) {
  if (fd_) return true;
  OVFileDescriptor fd = ovu_openFileForAppending(lockFile_, kOVPrivateFileMode, error);
  if (!fd) return false;
  // A lock file another user made in the user's folder is theirs to hold for ever.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot look at " + lockFile_.string());
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    ovu_setError(error, kOVPOSIXErrorDomain, EPERM,
                 lockFile_.string() + " belongs to another user (" + std::to_string(status.st_uid) +
                     "); it is not used as a lock");
    return false;
  }
  // flock has no time-out of its own; a blocking flock could only be cut short by a signal.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause = kFirstRetry;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      ovu_setPOSIXError(error, errno, "Cannot lock " + lockFile_.string());
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ovu_setError(error, kOVPOSIXErrorDomain, ETIMEDOUT,
                   lockFile_.string() + " is held by another process; gave up after " +
                       std::to_string(timeout.count()) + " ms");
      return false;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestRetry);
  }
  fd_ = std::move(fd);
  return true;
}
