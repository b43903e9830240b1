#include "foundation/platform/OVFileLock.h"

#include <fcntl.h>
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

// Whether the open `fd` of `file` is a regular file the user owns; otherwise false, with an error
// that ends in `refusal`. A file another user made in the user's folder is theirs to hold for
// ever, and to write anything into.
bool isTheUsersOwnFile(int fd, const std::filesystem::path& file, const std::string& refusal,
                       OVError* error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot look at " + file.string());
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    ovu_setError(error, kOVPOSIXErrorDomain, EINVAL, file.string() + " is not a regular file");
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    ovu_setError(error, kOVPOSIXErrorDomain, EPERM,
                 file.string() + " belongs to another user (" + std::to_string(status.st_uid) +
                     "); " + refusal);
    return false;
  }
  return true;
}

}  // namespace

OVFileLock::OVFileLock(std::filesystem::path lockFile) : lockFile_(std::move(lockFile)) {}

bool OVFileLock::lock(std::chrono::milliseconds timeout, OVError* error) {
  if (fd_) return true;
  OVFileDescriptor fd = ovu_openFileForAppending(lockFile_, kOVPrivateFileMode, error);
  if (!fd) return false;
  if (!isTheUsersOwnFile(fd.get(), lockFile_, "it is not used as a lock", error)) return false;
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

bool OVFileLock::writeNote(std::string_view note, OVError* error) {
  if (!fd_) {
    ovu_setError(error, kOVPOSIXErrorDomain, ENOLCK, lockFile_.string() + " is not held");
    return false;
  }
  // Opened for appending: after the truncation the note is the file's only content.
  if (::ftruncate(fd_.get(), 0) != 0 || !ovu_writeAll(fd_.get(), note)) {
    ovu_setPOSIXError(error, errno, "Cannot write " + lockFile_.string());
    return false;
  }
  return true;
}

std::optional<std::string> OVFileLock::readNote(const std::filesystem::path& lockFile,
                                                size_t maxBytes, OVError* error) {
  OVFileDescriptor fd(
      ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    ovu_setPOSIXError(error, errno, "Cannot open " + lockFile.string());
    return std::nullopt;
  }
  if (!isTheUsersOwnFile(fd.get(), lockFile, "its note is not read", error)) return std::nullopt;
  return ovu_readToEnd(fd.get(), maxBytes, lockFile, error);
}
