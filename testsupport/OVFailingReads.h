#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

// Reads that fail for reasons other than the file's content, as a busy or failing machine
// makes them, for tests that run as root (whom no permission stops).

// Makes `file` a link to a file that opens as a regular file and fails every read with EIO (the
// reading process's own memory at address 0, which is never mapped).
inline void ovTestLinkToAFileThatFailsEveryRead(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/proc/self/mem", file);
}

#if defined(__SANITIZE_ADDRESS__)
#define OV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OV_TEST_SANITIZED 1
#endif
#endif

// Whether a test may take every descriptor from the process. The sanitizers open descriptors of
// their own while the code runs (the type check makes a pipe to probe memory), so under them a
// process without a free descriptor fails in the sanitizer, not in the code under test.
#ifdef OV_TEST_SANITIZED
inline constexpr bool kOVTestDescriptorsMayRunOut = false;
#else
inline constexpr bool kOVTestDescriptorsMayRunOut = true;
#endif

// While it lives, the process has no file descriptor to spare beyond `spare`: every further open
// fails with EMFILE, as when a process has used up its limit. Work on files that are already
// open goes on. Keep its life short: every thread of the process is affected.
class OVNoFreeDescriptors {
 public:
  explicit OVNoFreeDescriptors(int spare = 0) {
    if (::getrlimit(RLIMIT_NOFILE, &previous_) != 0) throw std::runtime_error("getrlimit failed");
    // The lowest free descriptor is where the next open would land; a limit there refuses it.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0) throw std::runtime_error("cannot open /dev/null");
    ::close(lowestFree);
    rlimit limited = previous_;
    limited.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
    if (::setrlimit(RLIMIT_NOFILE, &limited) != 0) throw std::runtime_error("setrlimit failed");
  }
  OVNoFreeDescriptors(const OVNoFreeDescriptors&) = delete;
  OVNoFreeDescriptors& operator=(const OVNoFreeDescriptors&) = delete;
  ~OVNoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &previous_); }

 private:
  rlimit previous_{};
};
