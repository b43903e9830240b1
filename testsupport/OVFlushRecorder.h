#pragma once

// The files fsync flushed while a recorder lives, in turn. A test program that uses it stands in
// for the system's fsync (its definition takes the place of the C library's for every caller
// linked in):
//
//   extern "C" int fsync(int fd) { return ovTestRecordedFsync(fd); }
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

class OVFlushRecorder {
 public:
  OVFlushRecorder() { current().store(this); }
  OVFlushRecorder(const OVFlushRecorder&) = delete;
  OVFlushRecorder& operator=(const OVFlushRecorder&) = delete;
  ~OVFlushRecorder() { current().store(nullptr); }

  static std::atomic<OVFlushRecorder*>& current() {
    static std::atomic<OVFlushRecorder*> recorder{nullptr};
    return recorder;
  }

  void note(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    std::lock_guard lock(mutex_);
    flushes_.push_back({status.st_ino, status.st_size, S_ISDIR(status.st_mode)});
  }

  // The places, in the order of the flushes, where `entry` was flushed: a folder at any time, a
  // file holding as many bytes as it holds now.
  std::vector<size_t> flushesOf(const std::filesystem::path& entry) const {
    struct stat status {};
    if (::stat(entry.c_str(), &status) != 0) return {};
    return placesOf(status.st_ino,
                    S_ISDIR(status.st_mode) ? std::nullopt : std::optional<off_t>(status.st_size));
  }

  // Whether `entry` was flushed, holding `size` bytes when it is a file.
  bool flushed(const std::filesystem::path& entry, off_t size = 0) const {
    struct stat status {};
    if (::stat(entry.c_str(), &status) != 0) return false;
    return !placesOf(status.st_ino,
                     S_ISDIR(status.st_mode) ? std::nullopt : std::optional<off_t>(size))
                .empty();
  }

 private:
  struct Flush {
    ino_t inode = 0;
    off_t size = 0;
    bool folder = false;
  };

  std::vector<size_t> placesOf(ino_t inode, std::optional<off_t> size) const {
    std::lock_guard lock(mutex_);
    std::vector<size_t> places;
    for (size_t k = 0; k < flushes_.size(); ++k) {
      if (flushes_[k].inode == inode && (!size || flushes_[k].size == *size)) places.push_back(k);
    }
    return places;
  }

  mutable std::mutex mutex_;
  std::vector<Flush> flushes_;
};

// What the program's fsync does: notes the file for the recorder that lives, if any, and flushes
// it as the system would.
inline int ovTestRecordedFsync(int fd) {
  if (OVFlushRecorder* recorder = OVFlushRecorder::current().load()) recorder->note(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
