#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// Records, through inotify, every name that appears in one folder while it lives, whether
// created there or moved in: so a test can tell that a writer showed a watched folder nothing
// but its finished files. The kernel queues each event as the writer's call makes it, so the
// names are complete as soon as the writer returns.
class OVFolderCreations {
 public:
  explicit OVFolderCreations(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("OVFolderCreations: cannot watch " + folder.string());
    }
  }
  OVFolderCreations(const OVFolderCreations&) = delete;
  OVFolderCreations& operator=(const OVFolderCreations&) = delete;
  ~OVFolderCreations() { ::close(fd_); }

  // The names seen so far, in the order they appeared.
  const std::vector<std::string>& names() {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (ssize_t length; (length = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (event->len > 0) names_.emplace_back(event->name);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};
