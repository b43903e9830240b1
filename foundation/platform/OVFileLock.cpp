#include "foundation/platform/OVFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/platform/OVFileSystem.h"

OVFileLock::OVFileLock(std::filesystem::path lockFile) : lockFile_(std::move(lockFile)) {}

OVFileLock::~OVFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool OVFileLock::lock(OVError* error) {
  if (fd_ >= 0) return true;
  int fd = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kOVPrivateFileMode);
  if (fd < 0) {
    ovu_setPOSIXError(error, errno, "Cannot open the lock file " + lockFile_.string());
    return false;
  }
  int result;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ovu_setPOSIXError(error, errno, "Cannot lock " + lockFile_.string());
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}
