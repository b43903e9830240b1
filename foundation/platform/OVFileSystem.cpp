#include "foundation/platform/OVFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/base/OVPathJoin.h"
#include "foundation/base/OVStoredFileNames.h"

namespace {

// A staged copy is named ".<name>.XXXXXX": the text around the file's name is the list's.
constexpr std::string_view kStagedBefore = kOVStagedCopyFile.name;
constexpr std::string_view kStagedBetween = kOVStagedCopyFile.after;
constexpr size_t kStagedRandomPart = std::string_view(kOVStagedCopyFile.random).size();

// The rename is durable only once the folder's entry list is on disk too; a failure here
// leaves the new content in place, so it is not reported.
void syncFolder(const std::filesystem::path& folder) {
  OVFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

bool refuse(OVError* error, int code, const std::string& why) {
  ovu_setError(error, kOVPOSIXErrorDomain, code, why);
  return false;
}

// `size`, when given, gets the file's size as the inspection found it.
bool isRegularFile(int fd, const std::filesystem::path& file, OVError* error,
                   size_t* size = nullptr) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot inspect " + file.string());
    return false;
  }
  if (!S_ISREG(status.st_mode))
    return refuse(error, EINVAL, file.string() + " is not a regular file");
  if (size) *size = static_cast<size_t>(status.st_size);
  return true;
}

OVFileStatus statusOf(const struct stat& status) {
  OVFileStatus result;
  result.size = static_cast<uint64_t>(status.st_size);
  result.device = static_cast<uint64_t>(status.st_dev);
  result.inode = static_cast<uint64_t>(status.st_ino);
  result.links = static_cast<uint64_t>(status.st_nlink);
  result.modifiedNanoseconds =
      static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  result.changedNanoseconds =
      static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  result.regularFile = S_ISREG(status.st_mode);
  result.folder = S_ISDIR(status.st_mode);
  result.symbolicLink = S_ISLNK(status.st_mode);
  return result;
}

// Errors of an open that refused to follow a link or to wait for a FIFO's other end, in words.
void setOpenError(OVError* error, int errnum, const std::filesystem::path& file) {
  if (errnum == ELOOP) {
    refuse(error, ELOOP, file.string() + " is a symbolic link");
  } else if (errnum == ENXIO) {
    refuse(error, ENXIO, file.string() + " is not a regular file");
  } else if (error != nullptr) {
    std::string what;
    what.reserve(12 + file.native().size());
    what += "Cannot open ";
    what += file.native();
    ovu_setPOSIXError(error, errnum, what);
  }
}

// rename() that keeps an entry already at `to`: 0, or -1 with errno (EEXIST when `to` is taken).
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without the no-replace rename still refuse to link over a file.
    moved = ::link(from.c_str(), to.c_str());
    if (moved == 0) ::unlink(from.c_str());
  }
  return moved;
}

void removeFilesIn(int folderFd, const std::filesystem::path& folderPath,
                   const OVRemoveFailureHandler& onFailure) {
  // Close-on-exec like every descriptor of the client: dup() would drop the flag.
  int listFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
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
      OVFileDescriptor child(
          ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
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

bool ovu_writeAllParts(int fd, std::initializer_list<std::string_view> parts) {
  // A short line is put together and written as every other write is; only a long text is
  // written where it lies.
  constexpr size_t kJoinedMostBytes = 64 * 1024;
  size_t total = 0;
  for (const std::string_view part : parts) total += part.size();
  if (total <= kJoinedMostBytes) {
    std::string joined;
    joined.reserve(total);
    for (const std::string_view part : parts) joined += part;
    return ovu_writeAll(fd, joined);
  }
  std::vector<iovec> pieces;
  pieces.reserve(parts.size());
  for (const std::string_view part : parts) {
    if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
  }
  size_t first = 0;
  while (first < pieces.size()) {
    const ssize_t written =
        ::writev(fd, pieces.data() + first, static_cast<int>(pieces.size() - first));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    auto left = static_cast<size_t>(written);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return true;
}

// Reads straight into the text it returns, sized for the `expectedBytes` the file held when it
// was inspected and a byte more, so that a file read whole ends with a read of nothing and no
// copy: a scratch buffer and a growing text made every page of a large file's bytes twice or
// three times, and each page a launch touches costs it a fault. A file that grew meanwhile, or
// whose size says nothing (those of /proc), doubles the text as it goes.
std::optional<std::string> ovu_readToEndExpecting(int fd, size_t expectedBytes, size_t maxBytes,
                                                  const std::filesystem::path& file,
                                                  OVError* error) {
  constexpr size_t kLeastGrowth = 65536;
  const size_t mostHeld = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  std::string content(std::min(expectedBytes, maxBytes) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      content.resize(std::min(std::max(content.size() * 2, kLeastGrowth), mostHeld));
    }
    ssize_t got = ::read(fd, content.data() + used, content.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ovu_setPOSIXError(error, errno, "Cannot read " + file.string());
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
    if (used > maxBytes) {
      refuse(error, EFBIG,
             file.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
      return std::nullopt;
    }
  }
  content.resize(used);
  return content;
}

std::optional<std::string> ovu_readToEnd(int fd, size_t maxBytes, const std::filesystem::path& file,
                                         OVError* error) {
  struct stat status {};
  const size_t expected = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                              ? static_cast<size_t>(status.st_size)
                              : 0;
  return ovu_readToEndExpecting(fd, expected, maxBytes, file, error);
}

bool ovu_readInPieces(int fd, size_t pieceSize,
                      const std::function<void(std::string_view piece)>& consume,
                      const std::filesystem::path& file, OVError* error) {
  std::string buffer(pieceSize == 0 ? 1 : pieceSize, '\0');
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ovu_setPOSIXError(error, errno, "Cannot read " + file.string());
      return false;
    }
    if (got == 0) return true;
    consume(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
}

namespace {

OVFileDescriptor openRegularFile(const std::filesystem::path& file, OVError* error,
                                 size_t* size = nullptr) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  OVFileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    setOpenError(error, errno, file);
    return fd;
  }
  if (!isRegularFile(fd.get(), file, error, size)) fd.reset();
  return fd;
}

}  // namespace

OVFileDescriptor ovu_openRegularFile(const std::filesystem::path& file, OVError* error) {
  return openRegularFile(file, error);
}

std::optional<std::string> ovu_readFile(const std::filesystem::path& file, size_t maxBytes,
                                        OVError* error) {
  size_t size = 0;
  OVFileDescriptor fd = openRegularFile(file, error, &size);
  if (!fd) return std::nullopt;
  return ovu_readToEndExpecting(fd.get(), size, maxBytes, file, error);
}

namespace {

OVFileDescriptor openForAppending(const std::filesystem::path& file, mode_t mode, bool* made,
                                  OVError* error) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  OVFileDescriptor fd;
  bool created = false;
  // The file is nearly always there already (a log, a journal, a lock), so it is opened first
  // and made only when missing. O_EXCL tells a file made here from one that was there, whose
  // mode is not ours to change; the second attempt covers a file made or removed by another
  // between the two opens.
  for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
    fd.reset(::open(file.c_str(), kFlags));
    if (fd || errno != ENOENT) break;
    fd.reset(::open(file.c_str(), kFlags | O_CREAT | O_EXCL, mode));
    if (fd) {
      created = true;
      break;
    }
    if (errno != EEXIST) break;
  }
  if (!fd) {
    setOpenError(error, errno, file);
    return fd;
  }
  if (!isRegularFile(fd.get(), file, error)) {
    fd.reset();
    return fd;
  }
  // The umask may have taken permissions away from a new file.
  if (created && ::fchmod(fd.get(), mode) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot set the permissions of " + file.string());
    fd.reset();
  }
  *made = created && fd;
  return fd;
}

}  // namespace

OVFileDescriptor ovu_openFileForAppending(const std::filesystem::path& file, mode_t mode,
                                          OVError* error) {
  bool made = false;
  return openForAppending(file, mode, &made, error);
}

bool ovu_appendToFileDurably(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                             OVError* error) {
  bool made = false;
  OVFileDescriptor fd = openForAppending(file, mode, &made, error);
  if (!fd) return false;
  // An empty file may be one an earlier call made and could not fill: its entry in the folder
  // is flushed with its first content.
  struct stat before {};
  const bool first = made || (::fstat(fd.get(), &before) == 0 && before.st_size == 0);
  if (!ovu_writeAll(fd.get(), bytes)) {
    ovu_setPOSIXError(error, errno, "Cannot write " + file.string());
    return false;
  }
  if (::fsync(fd.get()) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot flush " + file.string());
    return false;
  }
  if (::close(fd.release()) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot close " + file.string());
    return false;
  }
  if (first) syncFolder(folderOf(file));
  return true;
}

namespace {

// Creates `folder` after the missing folders above it, from the deepest one that exists down.
bool createMissingFolders(const std::filesystem::path& folder, mode_t mode, OVError* error) {
  if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST) return true;
  const std::filesystem::path parent = folder.parent_path();
  if (errno != ENOENT || parent.empty() || parent == folder) {
    ovu_setPOSIXError(error, errno, "Cannot create the folder " + folder.string());
    return false;
  }
  if (!createMissingFolders(parent, mode, error)) return false;
  if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST) return true;
  ovu_setPOSIXError(error, errno, "Cannot create the folder " + folder.string());
  return false;
}

}  // namespace

bool ovu_createDirectory(const std::filesystem::path& folder, mode_t mode, OVError* error) {
  if (folder.empty()) return refuse(error, ENOENT, "No folder given");
  // Nearly every call finds the folder there, at the cost of one look; only what is missing is
  // created, rather than trying every folder from the root down.
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      ovu_setPOSIXError(error, errno, "Cannot look at the folder " + folder.string());
      return false;
    }
    if (!createMissingFolders(folder, mode, error)) return false;
    if (::stat(folder.c_str(), &status) != 0) {
      ovu_setPOSIXError(error, errno, "Cannot look at the folder " + folder.string());
      return false;
    }
  }
  if (!S_ISDIR(status.st_mode)) return refuse(error, ENOTDIR, folder.string() + " is not a folder");
  return true;
}

std::optional<OVFileStatus> ovu_fileStatus(const std::filesystem::path& file, OVError* error) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot inspect " + file.string());
    return std::nullopt;
  }
  return statusOf(status);
}

std::optional<OVFileStatus> ovu_fileStatus(int fd, OVError* error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot inspect an open file");
    return std::nullopt;
  }
  return statusOf(status);
}

bool ovu_setFileMode(int fd, mode_t mode, OVError* error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot inspect an open file");
    return false;
  }
  if ((status.st_mode & 07777) == mode) return true;
  if (::fchmod(fd, mode) == 0) return true;
  ovu_setPOSIXError(error, errno, "Cannot set the permissions of an open file");
  return false;
}

bool ovu_removeFile(const std::filesystem::path& file, OVError* error) {
  if (::unlink(file.c_str()) == 0) return true;
  ovu_setPOSIXError(error, errno, "Cannot remove " + file.string());
  return false;
}

bool ovu_renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                    OVError* error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  ovu_setPOSIXError(error, errno, "Cannot move " + from.string() + " to " + to.string());
  return false;
}

bool ovu_renameFileWithoutReplacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to, OVError* error) {
  if (renameWithoutReplacing(from, to) == 0) {
    syncFolder(folderOf(to));
    return true;
  }
  ovu_setPOSIXError(error, errno, "Cannot move " + from.string() + " to " + to.string());
  return false;
}

bool ovu_makePrivateFolder(const std::filesystem::path& folder, OVFolderLink link, OVError* error) {
  const int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == OVFolderLink::Refuse ? O_NOFOLLOW : 0);
  // Nearly always there: opened first, and created only when missing.
  OVFileDescriptor fd(::open(folder.c_str(), flags));
  if (!fd && errno == ENOENT) {
    if (!ovu_createDirectory(folder, kOVPrivateFolderMode, error)) return false;
    fd.reset(::open(folder.c_str(), flags));
  }
  if (!fd) {
    int failure = errno;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      return refuse(error, ELOOP, folder.string() + " is a symbolic link");
    }
    if (failure == ENOTDIR) return refuse(error, ENOTDIR, folder.string() + " is not a folder");
    ovu_setPOSIXError(error, failure, "Cannot open the folder " + folder.string());
    return false;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot inspect " + folder.string());
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    return refuse(error, EPERM, folder.string() + " belongs to another user");
  }
  if ((status.st_mode & 07777) != kOVPrivateFolderMode &&
      ::fchmod(fd.get(), kOVPrivateFolderMode) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot restrict " + folder.string());
    return false;
  }
  return true;
}

OVStagedFile::OVStagedFile(const std::filesystem::path& folder, std::string_view prefix,
                           std::string_view suffix, mode_t mode, OVError* error) {
  const std::string name = std::string(prefix) + "XXXXXX" + std::string(suffix);
  // A cleaner may take a new file for abandoned between its creation and its lock; it removes
  // it only under the lock, so a file still linked once locked is this writer's for good.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string pattern = (folder / name).string();
    OVFileDescriptor fd(::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!fd) {
      ovu_setPOSIXError(error, errno, "Cannot create a file in " + folder.string());
      return;
    }
    // Without locks on this file system the copy is merely never taken for abandoned.
    const bool held = ::flock(fd.get(), LOCK_EX) == 0;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
      ovu_setPOSIXError(error, errno, "Cannot look at " + pattern);
      ::unlink(pattern.c_str());
      return;
    }
    if (status.st_nlink == 0) continue;
    path_ = pattern;
    if (::fchmod(fd.get(), mode) != 0) {
      ovu_setPOSIXError(error, errno, "Cannot set the permissions of " + path_.string());
      return;
    }
    if (held) {
      // Close-on-exec, as dup() would not make it: a program started meanwhile must not hold
      // a writable descriptor of what becomes the record, nor its lock.
      lock_.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!lock_) {
        ovu_setPOSIXError(error, errno, "Cannot hold " + path_.string());
        return;
      }
    }
    fd_ = std::move(fd);
    return;
  }
  ovu_setPOSIXError(error, EAGAIN, "Cannot keep a new file in " + folder.string());
}

bool OVStagedFile::append(std::string_view bytes) {
  // Large enough that the requests cost nothing, small enough that the disk works while the
  // content still arrives.
  constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;
  if (!ovu_writeAll(fd_.get(), bytes)) return false;
  appended_ += bytes.size();
  if (appended_ - writtenBack_ >= kWritebackBytes) {
    // Only a head start for commit()'s fsync, which stays the one that answers for the content:
    // a failure here is ignored, as it will be heard there.
    ::sync_file_range(fd_.get(), static_cast<off_t>(writtenBack_),
                      static_cast<off_t>(appended_ - writtenBack_), SYNC_FILE_RANGE_WRITE);
    writtenBack_ = appended_;
  }
  return true;
}

OVStagedFile::~OVStagedFile() {
  fd_.reset();
  if (!path_.empty() && !committed_) ::unlink(path_.c_str());
  lock_.reset();
}

bool OVStagedFile::commit(const std::filesystem::path& target, Replace replace, OVError* error) {
  return commit(target, replace, OVFolderFlush::Now, error);
}

bool OVStagedFile::commit(const std::filesystem::path& target, Replace replace,
                          OVFolderFlush folderFlush, OVError* error) {
  if (!fd_) return refuse(error, EBADF, "Nothing was staged for " + target.string());
  if (::fsync(fd_.get()) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot flush " + target.string());
    return false;
  }
  if (::close(fd_.release()) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot close " + target.string());
    return false;
  }
  int moved;
  if (replace == Replace::Allowed) {
    moved = ::rename(path_.c_str(), target.c_str());
  } else {
    moved = renameWithoutReplacing(path_, target);
  }
  if (moved != 0) {
    ovu_setPOSIXError(error, errno, "Cannot put " + target.string() + " in place");
    return false;
  }
  committed_ = true;
  lock_.reset();
  if (folderFlush == OVFolderFlush::Now) syncFolder(folderOf(target));
  return true;
}

bool ovu_writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                             OVError* error) {
  return ovu_writeFileAtomically(file, folderOf(file), bytes, mode, error);
}

namespace {

bool writeStagedCopy(const std::filesystem::path& file, const std::filesystem::path& stagingFolder,
                     std::string_view bytes, OVFolderFlush folderFlush, mode_t mode,
                     OVError* error) {
  if (file.filename().empty()) return refuse(error, EINVAL, "No file name given");
  const std::string prefix =
      std::string(kStagedBefore) + file.filename().string() + std::string(kStagedBetween);
  OVStagedFile staged(stagingFolder, prefix, "", mode, error);
  if (!staged.valid()) return false;
  if (!ovu_writeAll(staged.fd(), bytes)) {
    ovu_setPOSIXError(error, errno, "Cannot write " + file.string());
    return false;
  }
  return staged.commit(file, OVStagedFile::Replace::Allowed, folderFlush, error);
}

}  // namespace

bool ovu_writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                             OVFolderFlush folderFlush, mode_t mode, OVError* error) {
  return writeStagedCopy(file, folderOf(file), bytes, folderFlush, mode, error);
}

bool ovu_writeFileAtomically(const std::filesystem::path& file,
                             const std::filesystem::path& stagingFolder, std::string_view bytes,
                             mode_t mode, OVError* error) {
  return writeStagedCopy(file, stagingFolder, bytes, OVFolderFlush::Now, mode, error);
}

namespace {

// The spare, open for writing and locked, once its name is known still to lead to it: a writer
// that waited for the lock may hold the file that the writer before it has meanwhile put in the
// file's place. Empty when the spare is no plain file with a single name (a link followed could
// write elsewhere) or cannot be locked, for a staged copy to be used instead.
OVFileDescriptor lockedSpare(const std::filesystem::path& spare, mode_t mode) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    OVFileDescriptor fd(
        ::open(spare.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return {};
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1) return {};
    if (::lstat(spare.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      if ((held.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return {};
      return fd;
    }
  }
  return {};
}

}  // namespace

bool ovu_writeFileThroughSpare(const std::filesystem::path& file,
                               const std::filesystem::path& spare, std::string_view bytes,
                               mode_t mode, OVError* error) {
  return ovu_writeFileThroughSpare(file, spare, bytes, OVFolderFlush::Now, mode, error);
}

bool ovu_writeFileThroughSpare(const std::filesystem::path& file,
                               const std::filesystem::path& spare, std::string_view bytes,
                               OVFolderFlush folderFlush, mode_t mode, OVError* error) {
  OVFileDescriptor fd = lockedSpare(spare, mode);
  if (!fd) return ovu_writeFileAtomically(file, bytes, folderFlush, mode, error);
  if (!ovu_writeAll(fd.get(), bytes) ||
      ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot write " + file.string());
    return false;
  }
  if (::fsync(fd.get()) != 0) {
    ovu_setPOSIXError(error, errno, "Cannot flush " + file.string());
    return false;
  }
  // Only a plain file is exchanged. With no file yet, or anything else in its place (a folder, a
  // link), the spare takes the name as a staged copy would, and fails where that would.
  struct stat record {};
  int placed;
  if (::lstat(file.c_str(), &record) == 0 && S_ISREG(record.st_mode)) {
    placed = ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE);
    // A file system without the exchange.
    if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      placed = ::rename(spare.c_str(), file.c_str());
    }
  } else {
    placed = ::rename(spare.c_str(), file.c_str());
  }
  if (placed != 0) {
    ovu_setPOSIXError(error, errno, "Cannot put " + file.string() + " in place");
    return false;
  }
  if (folderFlush == OVFolderFlush::Now) syncFolder(folderOf(file));
  return true;
}

namespace {

// The staged copy's name, ".<name>.XXXXXX", as mkostemps() completes the pattern of
// ovu_writeFileAtomically().
bool isStagedCopyName(std::string_view name, const OVFileNameFilter& ofFile) {
  const size_t fixed = kStagedBefore.size() + kStagedBetween.size() + kStagedRandomPart;
  if (name.size() < fixed + 1 || !name.starts_with(kStagedBefore)) return false;
  const std::string_view random = name.substr(name.size() - kStagedRandomPart);
  const std::string_view file = name.substr(kStagedBefore.size(), name.size() - fixed);
  if (!name.substr(0, name.size() - kStagedRandomPart).ends_with(kStagedBetween)) return false;
  if (ofFile && !ofFile(file)) return false;
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

size_t ovu_removeAbandonedStagedCopies(const std::filesystem::path& folder,
                                       const OVFileNameFilter& ofFile,
                                       const OVRemoveFailureHandler& onFailure) {
  size_t removed = 0;
  // Read by name: a path for every file of the folder, as a directory iterator makes them, cost a
  // launch more than the look for copies, which are rare.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return 0;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !isStagedCopyName(name, ofFile)) continue;
    const std::filesystem::path copy = ovu_joinPath(folder, {name});
    OVFileDescriptor fd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // Its writer holds it while it lives, and lets go only after the rename.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    if (::lstat(copy.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      continue;
    }
    if (::unlink(copy.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT && onFailure) {
      OVError error;
      ovu_setPOSIXError(&error, errno, "Cannot remove " + copy.string());
      onFailure(copy, error);
    }
  }
  return removed;
}

void ovu_removeFilesBelow(const std::filesystem::path& folder,
                          const OVRemoveFailureHandler& onFailure) {
  if (folder.empty()) return;
  OVFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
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
