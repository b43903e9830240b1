#pragma once

#include <openssl/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestPKI.h"

// An HTTPS server on 127.0.0.1 with an ephemeral port that serves files as a file server does:
// GET of a published path answers 200 with the file's length and its bytes read from disk as
// they are sent, in large writes, so that a client downloading a large package waits on itself
// and not on the server. Like the management server's package server it presents `identity` and
// asks for no client certificate. Each connection carries one request and is then closed.
//
// For the download benchmark: LocalServer's HTTP library writes a body in small pieces, which
// makes it, not the client, the limit of a large download.
class PackageFileServer {
 public:
  explicit PackageFileServer(const TestPKI::Credential& identity);
  // Closes the connections still open and waits for their threads.
  ~PackageFileServer();
  PackageFileServer(const PackageFileServer&) = delete;
  PackageFileServer& operator=(const PackageFileServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;

  // Serves the content of `file`, as it is on disk at each request, at `path`; gives its URL.
  std::string publish(const std::string& path, const std::filesystem::path& file);

  // Bodies sent whole so far.
  size_t bodiesSent() const { return bodiesSent_.load(); }

 private:
  void acceptConnections();
  void serve(int socket);
  // Answers one request read from `connection`; true when the whole body was sent.
  bool answer(SSL* connection);

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context_;
  int listener_ = -1;
  int stopSignal_ = -1;  // an eventfd the accepting thread waits on beside the listener
  int port_ = 0;
  std::atomic<size_t> bodiesSent_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> files_;
  std::set<int> openSockets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};
