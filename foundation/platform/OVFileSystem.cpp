#include "foundation/platform/OVFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The rename is durable only once the folder's entry list is on disk too; a failure here
// leaves the new content in place, so it is not reported.
void syncFolder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

void removeFilesIn(int folderFd, const std::filesystem::path& folderPath,
                   const OVRemoveFailureHandler& onFailure) {
  int listFd = ::dup(folderFd);
  if (listFd < 0) {
    OVError error;
    ovu_setPOSIXError(&error, errno, "Cannot read the folder");
    onFailure(folderPath, error);
    return;
  }
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    OVError error;
    ovu_setPOSIXError(&error, errno, "Cannot read the folder");
    ::close(listFd);
    onFailure(folderPath, error);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);

  for (const std::string& name : names) {
    std::filesystem::path path = folderPath / name;
    struct stat status {};
    if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      OVError error;
      ovu_setPOSIXError(&error, errno, "Cannot inspect the entry");
      onFailure(path, error);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      // O_NOFOLLOW closes the gap in which the folder could be swapped for a link.
      FileDescriptor child(
          ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) {
        OVError error;
        ovu_setPOSIXError(&error, errno, "Cannot open the folder");
        onFailure(path, error);
        continue;
      }
      removeFilesIn(child.get(), path, onFailure);
      continue;
    }
    if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      OVError error;
      ovu_setPOSIXError(&error, errno, "Cannot remove the file");
      onFailure(path, error);
    }
  }
}

}  // namespace

bool ovu_createDirectory(const std::filesystem::path& folder, mode_t mode, OVError* error) {
  if (folder.empty()) {
    ovu_setError(error, kOVPOSIXErrorDomain, ENOENT, "No folder given");
    return false;
  }
  std::filesystem::path partial;
  for (const std::filesystem::path& component : folder) {
    partial /= component;
    if (component.empty()) continue;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    ovu_setPOSIXError(error, errno, "Cannot create the folder " + partial.string());
    return false;
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    ovu_setError(error, kOVPOSIXErrorDomain, ENOTDIR, folder.string() + " is not a folder");
    return false;
  }
  return true;
}

bool ovu_writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                             OVError* error) {
  if (file.filename().empty()) {
    ovu_setError(error, kOVPOSIXErrorDomain, EINVAL, "No file name given");
    return false;
  }
  std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    ovu_setPOSIXError(error, errno, "Cannot create a file beside " + file.string());
    return false;
  }
  auto fail = [&](const std::string& what) {
    int saved = errno;
    ::unlink(temporary.c_str());
    ovu_setPOSIXError(error, saved, what + " " + file.string());
    return false;
  };
  if (!ovu_writeAll(fd.get(), bytes)) return fail("Cannot write");
  if (::fchmod(fd.get(), mode) != 0) return fail("Cannot set the permissions of");
  if (::fsync(fd.get()) != 0) return fail("Cannot flush");
  if (::close(fd.release()) != 0) return fail("Cannot close");
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail("Cannot replace");
  syncFolder(folder);
  return true;
}

std::optional<std::string> ovu_readFile(const std::filesystem::path& file, size_t maxBytes,
                                        OVError* error) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    ovu_setPOSIXError(error, errno, "Cannot open " + file.string());
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot inspect " + file.string());
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    ovu_setError(error, kOVPOSIXErrorDomain, EINVAL, file.string() + " is not a regular file");
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ovu_setPOSIXError(error, errno, "Cannot read " + file.string());
      return std::nullopt;
    }
    if (got == 0) break;
    if (content.size() + static_cast<size_t>(got) > maxBytes) {
      ovu_setError(error, kOVPOSIXErrorDomain, EFBIG,
                   file.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  return content;
}

void ovu_removeFilesBelow(const std::filesystem::path& folder,
                          const OVRemoveFailureHandler& onFailure) {
  if (folder.empty()) return;
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing folder has nothing to remove; anything else (a link, a file) is reported.
    if (errno != ENOENT) {
      OVError error;
      ovu_setPOSIXError(&error, errno, "Cannot open the folder");
      onFailure(folder, error);
    }
    return;
  }
  removeFilesIn(fd.get(), folder, onFailure);
}

bool ovu_writeAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}
