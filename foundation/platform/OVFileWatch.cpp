#include "foundation/platform/OVFileWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "foundation/platform/OVFileDescriptor.h"

// One inotify instance and the thread that reads it, shared by both kinds of watch.
struct OVFileDeletionWatch::State {
  OVFileDescriptor notify;  // the inotify instance
  OVFileDescriptor stop;    // an eventfd that ends the thread
  // Takes one event; true when it is one the watch reports.
  std::function<bool(const inotify_event&)> matches;
  std::function<void()> report;
  // A deletion is reported once; changes are reported for as long as the watch lives.
  bool reportOnce = false;
  std::thread thread;

  // Reads the waiting events; true when one of them matches.
  bool matchingEvents() {
    alignas(inotify_event) char buffer[4096];
    bool matched = false;
    for (;;) {
      ssize_t length = ::read(notify.get(), buffer, sizeof buffer);
      if (length <= 0) break;
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (matches(*event)) matched = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return matched;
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
      if (matchingEvents()) {
        report();
        if (reportOnce) return;
      }
    }
  }

  // Opens the inotify instance and the stop signal; false with *error when either fails.
  bool open(const std::filesystem::path& watched, OVError* error) {
    notify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    stop.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!notify || !stop) {
      ovu_setPOSIXError(error, errno, "Can't watch " + watched.string());
      return false;
    }
    return true;
  }

  // The thread shares the state, so a watch ended from its own callback leaves it intact.
  static void begin(const std::shared_ptr<State>& state) {
    state->thread = std::thread([shared = state] { shared->run(); });
  }

  static void end(State& state) {
    const uint64_t one = 1;
    (void)!::write(state.stop.get(), &one, sizeof one);
    if (state.thread.get_id() == std::this_thread::get_id()) {
      // Ended from the callback: the thread returns right after it and drops the state last.
      state.thread.detach();
      return;
    }
    state.thread.join();
  }
};

namespace {

// The events that leave new content, or none, under a name: a file still open for writing is
// not reported until it closes.
constexpr uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

bool linkCountIsZero(int held) {
  struct stat status {};
  return ::fstat(held, &status) == 0 && status.st_nlink == 0;
}

}  // namespace

OVFileDeletionWatch::OVFileDeletionWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<OVFileDeletionWatch> OVFileDeletionWatch::start(const std::filesystem::path& file,
                                                                std::function<void()> onDeleted,
                                                                OVError* error) {
  // Holds the file's inode so that its link count can be read once names go. An O_PATH
  // descriptor grants neither reading nor writing.
  auto held =
      std::make_shared<OVFileDescriptor>(::open(file.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  if (!*held) {
    ovu_setPOSIXError(error, errno, "Can't watch " + file.string());
    return nullptr;
  }
  auto state = std::make_shared<State>();
  if (!state->open(file, error)) return nullptr;
  // The watch names the inode just held, through its descriptor, so a file swapped in between
  // cannot be the one watched.
  const std::string heldPath = "/proc/self/fd/" + std::to_string(held->get());
  if (::inotify_add_watch(state->notify.get(), heldPath.c_str(), IN_ATTRIB | IN_DELETE_SELF) < 0) {
    ovu_setPOSIXError(error, errno, "Can't watch " + file.string());
    return nullptr;
  }
  // The kernel reports IN_DELETE_SELF only once no descriptor holds the inode, ours included;
  // the link count change (IN_ATTRIB) comes at the moment of the removal.
  state->matches = [held](const inotify_event& event) {
    return (event.mask & (IN_DELETE_SELF | IN_ATTRIB)) != 0 && linkCountIsZero(held->get());
  };
  state->report = std::move(onDeleted);
  state->reportOnce = true;
  State::begin(state);
  return std::unique_ptr<OVFileDeletionWatch>(new OVFileDeletionWatch(std::move(state)));
}

OVFileDeletionWatch::~OVFileDeletionWatch() { State::end(*state_); }

OVFileChangeWatch::OVFileChangeWatch(std::shared_ptr<OVFileDeletionWatch::State> state)
    : state_(std::move(state)) {}

std::unique_ptr<OVFileChangeWatch> OVFileChangeWatch::start(const std::filesystem::path& file,
                                                            std::function<void()> onChanged,
                                                            OVError* error) {
  using State = OVFileDeletionWatch::State;
  auto state = std::make_shared<State>();
  if (!state->open(file, error)) return nullptr;
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  if (::inotify_add_watch(state->notify.get(), folder.c_str(), kChanges | IN_ONLYDIR) < 0) {
    ovu_setPOSIXError(error, errno, "Can't watch " + file.string());
    return nullptr;
  }
  state->matches = [name = file.filename().string()](const inotify_event& event) {
    return (event.mask & kChanges) != 0 && event.len > 0 && name == event.name;
  };
  state->report = std::move(onChanged);
  State::begin(state);
  return std::unique_ptr<OVFileChangeWatch>(new OVFileChangeWatch(std::move(state)));
}

OVFileChangeWatch::~OVFileChangeWatch() { OVFileDeletionWatch::State::end(*state_); }
