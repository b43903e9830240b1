#include "testsupport/OVPrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "foundation/platform/OVPackageSignals.h"

OVPrivateBus::OVPrivateBus() {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("OVPrivateBus: pipe");
  const std::string addressFd = "--print-address=" + std::to_string(pipeFds[1]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("OVPrivateBus: fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A caller that takes its signals on a thread of its own has them blocked; the daemon must
    // still end when asked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::fcntl(pipeFds[1], F_SETFD, 0);
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    const char* arguments[] = {"dbus-daemon", "--session", "--nofork", addressFd.c_str(), nullptr};
    ::execvp(arguments[0], const_cast<char* const*>(arguments));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  char buffer[512];
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof buffer)) {
    ssize_t n = ::read(pipeFds[0], buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
    if (std::memchr(buffer, '\n', got) != nullptr) break;
  }
  ::close(pipeFds[0]);
  std::string text(buffer, got > 0 ? got : 0);
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  if (text.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("OVPrivateBus: dbus-daemon gave no address");
  }
  address_ = text;
}

OVPrivateBus::~OVPrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

struct OVPackageSignalListener::Bus {
  sd_bus* bus = nullptr;
  int wake = -1;
  std::atomic<bool> stopping{false};
};

namespace {

int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* sink = static_cast<std::function<void(OVPackageSignalListener::Signal)>*>(userdata);
  const char* name = nullptr;
  const char* bundleID = nullptr;
  if (sd_bus_message_read(message, "ss", &name, &bundleID) < 0) return 0;
  (*sink)({sd_bus_message_get_member(message), name, bundleID});
  return 0;
}

}  // namespace

OVPackageSignalListener::OVPackageSignalListener(const std::string& address)
    : bus_(std::make_unique<Bus>()) {
  int r = sd_bus_new(&bus_->bus);
  if (r >= 0) r = sd_bus_set_address(bus_->bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_->bus, 1);
  if (r >= 0) r = sd_bus_start(bus_->bus);
  auto* sink = new std::function<void(Signal)>([this](Signal signal) {
    std::lock_guard lock(mutex_);
    signals_.push_back(std::move(signal));
    arrived_.notify_all();
  });
  const std::string match = std::string("type='signal',interface='") + kOVPackageSignalsInterface +
                            "',path='" + kOVPackageSignalsObjectPath + "'";
  if (r >= 0) r = sd_bus_add_match(bus_->bus, nullptr, match.c_str(), onSignal, sink);
  if (r >= 0) {
    // The match is in place once the bus has answered a call made after it.
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", nullptr, &reply, "");
    sd_bus_message_unref(reply);
  }
  if (r < 0) {
    delete sink;
    sd_bus_unref(bus_->bus);
    throw std::runtime_error(std::string("OVPackageSignalListener: ") + std::strerror(-r));
  }
  bus_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this, sink] {
    run();
    delete sink;
  });
}

OVPackageSignalListener::~OVPackageSignalListener() {
  bus_->stopping = true;
  uint64_t one = 1;
  (void)!::write(bus_->wake, &one, sizeof one);
  thread_.join();
  sd_bus_flush_close_unref(bus_->bus);
  ::close(bus_->wake);
}

void OVPackageSignalListener::run() {
  while (!bus_->stopping) {
    int r = sd_bus_process(bus_->bus, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    struct pollfd fds[2] = {
        {sd_bus_get_fd(bus_->bus), static_cast<short>(sd_bus_get_events(bus_->bus)), 0},
        {bus_->wake, POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
}

std::vector<OVPackageSignalListener::Signal> OVPackageSignalListener::waitFor(
    size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, limit, [&] { return signals_.size() >= count; });
  return signals_;
}
