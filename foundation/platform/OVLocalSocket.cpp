#include "foundation/platform/OVLocalSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kBacklog = 8;

// The address of `socket`; false when the path does not fit one.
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

}  // namespace

OVFileDescriptor ovu_listenLocalSocket(const std::filesystem::path& socket, OVError* error) {
  sockaddr_un address;
  if (!addressOf(socket, &address)) {
    ovu_setPOSIXError(error, ENAMETOOLONG, "Can't listen at " + socket.string());
    return {};
  }
  OVFileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener) {
    ovu_setPOSIXError(error, errno, "Can't listen at " + socket.string());
    return {};
  }
  const auto bindAddress = [&] {
    return ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  };
  if (bindAddress() != 0 &&
      !(errno == EADDRINUSE && ::unlink(address.sun_path) == 0 && bindAddress() == 0)) {
    ovu_setPOSIXError(error, errno, "Can't listen at " + socket.string());
    return {};
  }
  if (::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    ovu_setPOSIXError(error, errno, "Can't listen at " + socket.string());
    ::unlink(address.sun_path);
    return {};
  }
  return listener;
}

OVFileDescriptor ovu_acceptLocalConnection(int listener) {
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection >= 0 || errno != EINTR) return OVFileDescriptor(connection);
  }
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
  int connected;
  do {
    connected =
        ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    ovu_setPOSIXError(error, errno, "Can't connect to " + socket.string());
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
  char ignored[64];
  for (;;) {
    const ssize_t received = ::recv(connection.get(), ignored, sizeof(ignored), 0);
    if (received > 0 || (received < 0 && errno == EINTR)) continue;
    return true;
  }
}
