#include "foundation/platform/OVFileWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "foundation/platform/OVFileDescriptor.h"

struct OVFileDeletionWatch::State {
  OVFileDescriptor notify;  // the inotify instance
  OVFileDescriptor stop;    // an eventfd that ends the thread
  // Holds the file's inode so that its link count can be read once names go. An O_PATH
  // descriptor grants neither reading nor writing.
  OVFileDescriptor held;
  std::function<void()> onDeleted;
  std::thread thread;

  bool linkCountIsZero() const {
    struct stat status {};
    return ::fstat(held.get(), &status) == 0 && status.st_nlink == 0;
  }

  // Reads the waiting events; true when they show the file deleted.
  bool deletedByEvents() {
    alignas(inotify_event) char buffer[4096];
    bool deleted = false;
    for (;;) {
      ssize_t length = ::read(notify.get(), buffer, sizeof buffer);
      if (length <= 0) break;
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // The kernel reports IN_DELETE_SELF only once no descriptor holds the inode, ours
        // included; the link count change (IN_ATTRIB) comes at the moment of the removal.
        if (event->mask & (IN_DELETE_SELF | IN_ATTRIB)) deleted = deleted || linkCountIsZero();
        at += sizeof(inotify_event) + event->len;
      }
    }
    return deleted;
  }

  void run() {
    pollfd waits[2] = {{notify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) return;
      if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (deletedByEvents()) {
        onDeleted();
        return;
      }
    }
  }
};

OVFileDeletionWatch::OVFileDeletionWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<OVFileDeletionWatch> OVFileDeletionWatch::start(const std::filesystem::path& file,
                                                                std::function<void()> onDeleted,
                                                                OVError* error) {
  auto state = std::make_shared<State>();
  state->held.reset(::open(file.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  if (!state->held) {
    ovu_setPOSIXError(error, errno, "Can't watch " + file.string());
    return nullptr;
  }
  state->notify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  state->stop.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->notify || !state->stop) {
    ovu_setPOSIXError(error, errno, "Can't watch " + file.string());
    return nullptr;
  }
  // The watch names the inode just held, through its descriptor, so a file swapped in between
  // cannot be the one watched.
  const std::string heldPath = "/proc/self/fd/" + std::to_string(state->held.get());
  if (::inotify_add_watch(state->notify.get(), heldPath.c_str(), IN_ATTRIB | IN_DELETE_SELF) < 0) {
    ovu_setPOSIXError(error, errno, "Can't watch " + file.string());
    return nullptr;
  }
  state->onDeleted = std::move(onDeleted);
  // The thread shares the state, so a watch ended from its own callback leaves it intact.
  state->thread = std::thread([shared = state] { shared->run(); });
  return std::unique_ptr<OVFileDeletionWatch>(new OVFileDeletionWatch(std::move(state)));
}

OVFileDeletionWatch::~OVFileDeletionWatch() {
  const uint64_t one = 1;
  (void)!::write(state_->stop.get(), &one, sizeof one);
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // Ended from the callback: the thread returns right after it and drops the state last.
    state_->thread.detach();
    return;
  }
  state_->thread.join();
}
