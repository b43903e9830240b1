#include "testsupport/PackageFileServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace {

// What the file is read and written in: a few hundred TLS records per write, so that a call's
// own cost is nothing beside the bytes it moves.
constexpr size_t kChunkBytes = size_t{4} << 20;
// A request head longer than this is refused.
constexpr size_t kMaxRequestHeadBytes = 16 * 1024;

bool writeAll(SSL* connection, std::string_view bytes) {
  size_t written = 0;
  return bytes.empty() || (SSL_write_ex(connection, bytes.data(), bytes.size(), &written) == 1 &&
                           written == bytes.size());
}

bool sendStatus(SSL* connection, const char* status) {
  const std::string body = std::string(status) + "\n";
  return writeAll(connection, std::string("HTTP/1.1 ") + status +
                                  "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                  body);
}

// Closing a socket with bytes from the client still unread (its close_notify, the rest of a
// request) resets the connection, and a client whose next write then fails may not have read
// the answer yet. So the server ends its side and waits for the client to end its own.
void closeGracefully(int socket) {
  ::shutdown(socket, SHUT_WR);
  char discarded[4096];
  for (;;) {
    pollfd wait{socket, POLLIN, 0};
    if (::poll(&wait, 1, 5000) <= 0) return;
    const ssize_t received = ::recv(socket, discarded, sizeof discarded, 0);
    if (received == 0 || (received < 0 && errno != EINTR)) return;
  }
}

}  // namespace

PackageFileServer::PackageFileServer(const TestPKI::Credential& identity)
    : context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
  if (!context_ ||
      SSL_CTX_use_certificate_chain_file(context_.get(), identity.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_.get(), identity.privateKey.c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_check_private_key(context_.get()) != 1) {
    throw std::runtime_error("package file server: TLS set-up failed");
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopSignal_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || stopSignal_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    if (stopSignal_ >= 0) ::close(stopSignal_);
    throw std::runtime_error("package file server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptConnections(); });
}

PackageFileServer::~PackageFileServer() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t woken = ::write(stopSignal_, &one, sizeof one);
  acceptor_.join();
  {
    // A connection whose client went quiet would otherwise hold its thread in a read.
    std::lock_guard lock(mutex_);
    for (int socket : openSockets_) ::shutdown(socket, SHUT_RDWR);
  }
  for (std::thread& connection : connections_) connection.join();
  ::close(listener_);
  ::close(stopSignal_);
}

std::string PackageFileServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string PackageFileServer::publish(const std::string& path, const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  files_[path] = file;
  return url(path);
}

void PackageFileServer::acceptConnections() {
  // A client that leaves mid-body makes the next write raise SIGPIPE in the writing thread;
  // blocked here, and so in every connection thread, it only makes the write fail.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {stopSignal_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    std::lock_guard lock(mutex_);
    openSockets_.insert(socket);
    connections_.emplace_back([this, socket] { serve(socket); });
  }
}

void PackageFileServer::serve(int socket) {
  SSL* connection = SSL_new(context_.get());
  if (connection != nullptr && SSL_set_fd(connection, socket) == 1 && SSL_accept(connection) == 1) {
    if (answer(connection)) ++bodiesSent_;
    // Refused at once on a connection whose client left: nothing is sent then.
    SSL_shutdown(connection);
    closeGracefully(socket);
  }
  SSL_free(connection);
  std::lock_guard lock(mutex_);
  openSockets_.erase(socket);
  ::close(socket);
}

bool PackageFileServer::answer(SSL* connection) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    size_t received = 0;
    if (head.size() > kMaxRequestHeadBytes) {
      sendStatus(connection, "400 Bad Request");
      return false;
    }
    if (SSL_read_ex(connection, buffer, sizeof buffer, &received) != 1) return false;
    head.append(buffer, received);
  }
  // "GET /path?query HTTP/1.1"
  const size_t methodEnd = head.find(' ');
  const size_t targetEnd = head.find(' ', methodEnd + 1);
  if (methodEnd == std::string::npos || targetEnd == std::string::npos) {
    sendStatus(connection, "400 Bad Request");
    return false;
  }
  if (head.compare(0, methodEnd, "GET") != 0) {
    sendStatus(connection, "405 Method Not Allowed");
    return false;
  }
  std::string path = head.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  path = path.substr(0, path.find('?'));
  std::filesystem::path file;
  {
    std::lock_guard lock(mutex_);
    auto published = files_.find(path);
    if (published != files_.end()) file = published->second;
  }
  const int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    if (fd >= 0) ::close(fd);
    sendStatus(connection, "404 Not Found");
    return false;
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  bool sent = writeAll(connection,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                       "Content-Length: " +
                           std::to_string(size) + "\r\nConnection: close\r\n\r\n");
  std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
  for (uint64_t offset = 0; sent && offset < size;) {
    const ssize_t read = ::pread(fd, chunk.get(), kChunkBytes, static_cast<off_t>(offset));
    if (read < 0 && errno == EINTR) continue;
    // A file that shrank since its length was sent ends the body short, as a file server's
    // would: the client sees a cut-short download.
    if (read <= 0) sent = false;
    if (sent) sent = writeAll(connection, std::string_view(chunk.get(), static_cast<size_t>(read)));
    if (sent) offset += static_cast<uint64_t>(read);
  }
  ::close(fd);
  return sent;
}
