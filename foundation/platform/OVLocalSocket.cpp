#include "foundation/platform/OVLocalSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kBacklog = 8;

// The address of `socket`; false when the path does not fit one with its terminating zero.
bool addressOf(const std::filesystem::path& socket, sockaddr_un* address) {
  const std::string& path = socket.native();
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

void setTimeout(int fd, int option, std::chrono::milliseconds limit) {
  const timeval timeout{static_cast<time_t>(limit.count() / 1000),
                        static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof(timeout));
}

int connectTo(int fd, const sockaddr_un& address) {
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (connected != 0 && errno == EINTR);
  return connected == 0 ? 0 : errno;
}

// True when the socket file at `address` is one nobody listens on any more: connecting to it
// is refused. A listener with a full backlog, or one that is slow to accept, is still alive.
bool isAbandonedSocket(const sockaddr_un& address) {
  struct stat status {};
  if (::lstat(address.sun_path, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  OVFileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  return probe && connectTo(probe.get(), address) == ECONNREFUSED;
}

}  // namespace

OVLocalListener ovu_listenLocalSocket(const std::filesystem::path& socket, OVError* error) {
  const std::string failure = "Can't listen at " + socket.string();
  sockaddr_un address;
  if (!addressOf(socket, &address)) {
    ovu_setPOSIXError(error, ENAMETOOLONG, failure);
    return {};
  }
  OVLocalListener listener;
  listener.descriptor.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) {
    ovu_setPOSIXError(error, errno, failure);
    return {};
  }
  const int fd = listener.descriptor.get();
  const auto bindAddress = [&] {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  };
  if (bindAddress() != 0) {
    const int bindError = errno;
    if (bindError != EADDRINUSE || !isAbandonedSocket(address)) {
      ovu_setPOSIXError(error, bindError,
                        bindError == EADDRINUSE ? failure + " (in use, or not a socket)" : failure);
      return {};
    }
    if (::unlink(address.sun_path) != 0 || bindAddress() != 0) {
      ovu_setPOSIXError(error, errno, failure);
      return {};
    }
  }
  struct stat made {};
  if (::lstat(address.sun_path, &made) != 0 || ::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    ovu_setPOSIXError(error, errno, failure);
    ::unlink(address.sun_path);
    return {};
  }
  listener.socket = socket;
  listener.device = made.st_dev;
  listener.inode = made.st_ino;
  return listener;
}

void ovu_removeLocalSocket(const OVLocalListener& listener) {
  if (!listener) return;
  struct stat status {};
  if (::lstat(listener.socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
      status.st_dev != listener.device || status.st_ino != listener.inode) {
    return;
  }
  ::unlink(listener.socket.c_str());
}

OVFileDescriptor ovu_acceptLocalConnection(int listener) {
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection >= 0 || errno != EINTR) return OVFileDescriptor(connection);
  }
}

std::optional<std::string> ovu_receiveLocalMessage(int connection, size_t limit) {
  std::string received(limit, '\0');
  ssize_t count;
  do {
    count = ::recv(connection, received.data(), received.size(), 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  received.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return received;
}

bool ovu_sendLocalMessage(const std::filesystem::path& socket, std::string_view message,
                          std::chrono::milliseconds limit, OVError* error) {
  sockaddr_un address;
  if (!addressOf(socket, &address)) {
    ovu_setPOSIXError(error, ENAMETOOLONG, "Can't connect to " + socket.string());
    return false;
  }
  OVFileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) {
    ovu_setPOSIXError(error, errno, "Can't connect to " + socket.string());
    return false;
  }
  // Connecting to a full backlog, sending and waiting for the close all end with the limit.
  setTimeout(connection.get(), SO_SNDTIMEO, limit);
  setTimeout(connection.get(), SO_RCVTIMEO, limit);
  if (const int refused = connectTo(connection.get(), address); refused != 0) {
    ovu_setPOSIXError(error, refused, "Can't connect to " + socket.string());
    return false;
  }
  // Where others could make the socket (a folder open to them), whoever listens is asked who
  // they are: only this user's own process is told anything.
  ucred peer{};
  socklen_t peerSize = sizeof(peer);
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
    ovu_setPOSIXError(error, errno, "Can't tell who listens at " + socket.string());
    return false;
  }
  if (peer.uid != ::geteuid()) {
    ovu_setPOSIXError(error, EPERM,
                      socket.string() + " is listened on by user " + std::to_string(peer.uid) +
                          ", not by this user");
    return false;
  }
  while (!message.empty()) {
    const ssize_t sent = ::send(connection.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      ovu_setPOSIXError(error, errno, "Can't send to " + socket.string());
      return false;
    }
    message.remove_prefix(static_cast<size_t>(sent));
  }
  // The wait for the close is one limit in all, also for a peer that keeps sending.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char ignored[64];
  for (;;) {
    // Rounded up, and a time-out that ends early only goes round again: the wait is never cut
    // short of the limit.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return true;
    setTimeout(connection.get(), SO_RCVTIMEO, left);
    const ssize_t received = ::recv(connection.get(), ignored, sizeof(ignored), 0);
    const bool timedOut = received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (received > 0 || timedOut || (received < 0 && errno == EINTR)) continue;
    return true;
  }
}
