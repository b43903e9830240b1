#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

// A file that can be added to but neither removed nor renamed while it lives, as a file system
// keeps a file it will not let go of: the append-only attribute, which root may set on file
// systems that keep attributes (ext4, XFS, Btrfs). valid() is false where it cannot be set; a
// test then skips what needs it. The attribute goes again at the end, so that the test's
// folder can be removed.
class OVAppendOnlyFile {
 public:
  explicit OVAppendOnlyFile(const std::filesystem::path& file) : file_(file) {
    valid_ = setAttribute(true);
  }
  OVAppendOnlyFile(const OVAppendOnlyFile&) = delete;
  OVAppendOnlyFile& operator=(const OVAppendOnlyFile&) = delete;
  ~OVAppendOnlyFile() {
    if (valid_) setAttribute(false);
  }

  bool valid() const { return valid_; }

 private:
  bool setAttribute(bool appendOnly) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = appendOnly ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path file_;
  bool valid_ = false;
};
