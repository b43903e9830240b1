#pragma once

#include <unistd.h>

#include <utility>

// Owns one open file descriptor and closes it when it ends; -1 owns nothing.
class OVFileDescriptor {
 public:
  OVFileDescriptor() = default;
  explicit OVFileDescriptor(int fd) : fd_(fd) {}
  OVFileDescriptor(OVFileDescriptor&& other) noexcept : fd_(other.release()) {}
  OVFileDescriptor& operator=(OVFileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OVFileDescriptor(const OVFileDescriptor&) = delete;
  OVFileDescriptor& operator=(const OVFileDescriptor&) = delete;
  ~OVFileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Closes the descriptor owned so far and owns `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};
