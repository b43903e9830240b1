#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/runtime/ExtensionRegistry.h"
#include "protocol/runtime/Message.h"
#include "testsupport/TestPKI.h"

namespace httplib {
class SSLServer;
}

// An HTTPS server on 127.0.0.1 with an ephemeral port for tests and the demo. It answers each
// request from the responses scripted for its path (in order), else from a route, else with
// 404, and records every request it saw.
//
// Connections are kept open between requests for a second. Ending a server closes the
// connections its clients still keep, so it never waits for them.
class LocalServer {
 public:
  struct Options {
    TestPKI::Credential identity;  // the server's certificate and key
    // Client certificates are asked for and verified against this CA when set.
    std::optional<std::filesystem::path> clientCA;
    bool requireClientCertificate = false;
  };

  struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string> headers;
    bool presentedClientCertificate = false;
    std::string clientCommonName;
    // The client's port: requests that share a connection share it.
    int remotePort = 0;

    std::string header(const std::string& name) const;

    // The body parsed as a `M`; throws the message runtime's exception when it is not one.
    template <class M>
    std::shared_ptr<const M> message(
        const ovpb::ExtensionRegistry& registry = ovpb::ExtensionRegistry::empty()) const {
      return M::parseFromData(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                              registry);
    }
  };

  struct Response {
    int status = 200;
    std::string contentType = "application/x-protobuf";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is sent in chunks instead of `body`: each call gives the next chunk
    // (it may sleep first), and nothing ends the body. For slow, stalling and endless bodies;
    // the stream also ends when the client has gone.
    std::function<std::optional<std::string>()> bodyStream = nullptr;

    // `message` encoded, as "application/x-protobuf".
    static Response protobuf(const ovpb::Message& message, int status = 200);
    // A redirect to `location`.
    static Response redirect(const std::string& location, int status = 302);
  };

  using Handler = std::function<Response(const Request&)>;

  // An idle connection is kept far longer than any pause of a test's client, so that the server
  // never closes one just as the client sends its next request on it (the client then sees a
  // broken pipe). Ending the server closes the connections it still holds, so nothing waits on
  // this. Each kept connection holds one serving thread, hence the generous pool. Reading a
  // request and writing an answer get as long: the library's own five seconds are a pause that
  // a client on a loaded machine (many test programs, sanitizers) can take between its
  // handshake and its request, and the exchange would fail for the test's machine, not for
  // what it checks.
  static constexpr int kKeepAliveSeconds = 30;
  static constexpr size_t kServingThreads = 32;

  explicit LocalServer(Options options);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;

  // Answers every request for `path` (any method) that no scripted response is waiting for.
  void route(const std::string& path, Handler handler);
  // Answers the next request for `path` once.
  void enqueue(const std::string& path, Response response);
  std::vector<Request> requests() const;
  // TLS handshakes completed so far, one per connection: the clients that reuse their
  // connection make only one.
  size_t handshakeCount() const { return handshakes_.load(); }

  class Connections;

 private:
  Response answer(const Request& request);

  std::shared_ptr<Connections> connections_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<size_t> handshakes_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, std::deque<Response>> scripted_;
  std::vector<Request> requests_;
};
