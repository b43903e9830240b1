/*
 * Runs a dbus-daemon as a child process and collects package signals from a bus. The bus
 * constructor gives the daemon the write end of a pipe and reads back the address printed there;
 * the destructor ends the daemon and reaps it. The listener connects to an address, registers a
 * match with itself as user data and only then starts the thread that serves the connection. From
 * there signals go through onSignal to receive(), which wakes waitFor(); the two share signals_
 * under one mutex.
 */
#include "testsupport/OVPrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "foundation/platform/OVPackageSignals.h"
#include "testsupport/OVBusThread.h"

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
  // The address may arrive in pieces, so reading goes on to the newline. The parent's write end is
  // closed by now, so a daemon that dies without printing ends the loop instead of blocking it.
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
  // The child is reaped here because the destructor does not run when a constructor throws.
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

namespace {

int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* listener = static_cast<OVPackageSignalListener*>(userdata);
  const char* name = nullptr;
  const char* bundleID = nullptr;
  // The two strings belong to the message; the Signal built below copies them before the message
  // goes away.
  if (sd_bus_message_read(message, "ss", &name, &bundleID) < 0) return 0;
  listener->receive({sd_bus_message_get_member(message), name, bundleID});
  return 0;
}

}  // namespace

OVPackageSignalListener::OVPackageSignalListener(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = ovTestConnectBus(address, &bus);
  const std::string match = std::string("type='signal',interface='") + kOVPackageSignalsInterface +
                            "',path='" + kOVPackageSignalsObjectPath + "'";
  // With no slot asked for, the match lives as long as the bus connection.
  if (r >= 0) r = sd_bus_add_match(bus, nullptr, match.c_str(), onSignal, this);
  if (r >= 0) {
    // The match is in place once the bus has answered a call made after it.
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", nullptr, &reply, "");
    sd_bus_message_unref(reply);
  }
  if (r < 0) {
    sd_bus_unref(bus);
    throw std::runtime_error(std::string("OVPackageSignalListener: ") + std::strerror(-r));
  }
  serving_ = std::make_unique<OVBusThread>(bus);
}

// The thread hands signals to this object, so it ends first.
OVPackageSignalListener::~OVPackageSignalListener() { serving_.reset(); }

void OVPackageSignalListener::receive(Signal signal) {
  std::lock_guard lock(mutex_);
  signals_.push_back(std::move(signal));
  arrived_.notify_all();
}

std::vector<OVPackageSignalListener::Signal> OVPackageSignalListener::waitFor(
    size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Signals are never removed, so `count` is a total since the listener was made: after two have
  // arrived, waitFor(3) waits for one more. On a time-out the result is shorter than `count`.
  arrived_.wait_for(lock, limit, [&] { return signals_.size() >= count; });
  return signals_;
}
