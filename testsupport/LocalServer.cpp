#include "testsupport/LocalServer.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

// The connections the server's threads are serving, so that ending the server closes them at
// once instead of waiting for the client to go or the keep-alive time to pass. Each is kept as
// a duplicate descriptor: shutting that down ends the connection, and the number can never
// name another file while it is held.
class LocalServer::Connections {
 public:
  // Notes the connection that the calling thread serves.
  void noteServed(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_ || served_.count(std::this_thread::get_id()) != 0) return;
    const int duplicate = ::dup(fd);
    if (duplicate >= 0) served_[std::this_thread::get_id()] = duplicate;
  }

  // The calling thread is done with its connection.
  void forgetServed() {
    std::lock_guard lock(mutex_);
    auto found = served_.find(std::this_thread::get_id());
    if (found == served_.end()) return;
    ::close(found->second);
    served_.erase(found);
  }

  void closeAll() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [thread, fd] : served_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mutex_;
  bool stopping_ = false;
  std::map<std::thread::id, int> served_;
};

namespace {

// httplib's pool of threads, telling the connections when a thread is done with one.
class TrackingTaskQueue : public httplib::TaskQueue {
 public:
  TrackingTaskQueue(std::shared_ptr<LocalServer::Connections> connections, size_t threads)
      : connections_(std::move(connections)), pool_(threads) {}

  void enqueue(std::function<void()> work) override {
    pool_.enqueue([work = std::move(work), connections = connections_] {
      work();
      connections->forgetServed();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::shared_ptr<LocalServer::Connections> connections_;
  httplib::ThreadPool pool_;
};

std::string commonNameOf(X509* certificate) {
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

// Marks the connections already counted, since a connection may report the end of a handshake
// more than once (TLS 1.3 session tickets).
int countedConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void countHandshake(const SSL* connection, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  SSL* counted = const_cast<SSL*>(connection);
  if (SSL_get_ex_data(counted, countedConnectionIndex()) != nullptr) return;
  SSL_set_ex_data(counted, countedConnectionIndex(), counted);
  auto* handshakes =
      static_cast<std::atomic<size_t>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(connection)));
  if (handshakes != nullptr) handshakes->fetch_add(1);
}

}  // namespace

LocalServer::Response LocalServer::Response::protobuf(const ovpb::Message& message, int status) {
  const ovpb::Bytes bytes = message.data();
  return Response{status, "application/x-protobuf", std::string(bytes.begin(), bytes.end()), {}};
}

LocalServer::Response LocalServer::Response::redirect(const std::string& location, int status) {
  return Response{status, "text/plain", "", {{"Location", location}}};
}

std::string LocalServer::Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

LocalServer::LocalServer(Options options) : connections_(std::make_shared<Connections>()) {
  server_ = std::make_unique<httplib::SSLServer>([options, this](SSL_CTX& context) {
    SSL_CTX_set_app_data(&context, &handshakes_);
    SSL_CTX_set_info_callback(&context, countHandshake);
    if (SSL_CTX_use_certificate_chain_file(&context, options.identity.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&context, options.identity.privateKey.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    if (options.clientCA) {
      if (SSL_CTX_load_verify_locations(&context, options.clientCA->c_str(), nullptr) != 1) {
        return false;
      }
      SSL_CTX_set_client_CA_list(&context, SSL_load_client_CA_file(options.clientCA->c_str()));
      const int mode = SSL_VERIFY_PEER |
                       (options.requireClientCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
      SSL_CTX_set_verify(&context, mode, nullptr);
      // A client that resumes a session on a second connection (the check-in session does, for
      // downloads running beside an exchange) is refused with an internal error unless a
      // verifying server names its session context.
      static const unsigned char kSessionContext[] = "ov-local-server";
      SSL_CTX_set_session_id_context(&context, kSessionContext, sizeof kSessionContext - 1);
    }
    return true;
  });
  if (!server_->is_valid()) throw std::runtime_error("local server: TLS set-up failed");
  server_->new_task_queue = [connections = connections_] {
    return new TrackingTaskQueue(connections, kServingThreads);
  };
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  server_->set_read_timeout(kKeepAliveSeconds);
  server_->set_write_timeout(kKeepAliveSeconds);

  auto serve = [this](const httplib::Request& in, httplib::Response& out) {
    Request request;
    request.method = in.method;
    request.path = in.path;
    request.body = in.body;
    request.remotePort = in.remote_port;
    for (const auto& [name, value] : in.headers) request.headers.emplace(name, value);
    if (in.ssl != nullptr) {
      // httplib writes an answer's headers and its body separately; with Nagle's algorithm on,
      // the body would wait for the client to acknowledge the headers, which a client reading
      // its answer does only when its delayed ACK fires, some 40 ms later.
      const int noDelay = 1;
      ::setsockopt(SSL_get_fd(in.ssl), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      connections_->noteServed(SSL_get_fd(in.ssl));
      if (X509* peer = SSL_get1_peer_certificate(in.ssl)) {
        request.presentedClientCertificate = true;
        request.clientCommonName = commonNameOf(peer);
        X509_free(peer);
      }
    }
    const Response response = answer(request);
    out.status = response.status;
    for (const auto& [name, value] : response.headers) out.set_header(name, value);
    if (response.bodyStream) {
      out.set_chunked_content_provider(
          response.contentType, [stream = response.bodyStream](size_t, httplib::DataSink& sink) {
            if (!sink.is_writable()) return false;
            std::optional<std::string> chunk = stream();
            if (!chunk) {
              sink.done();
              return true;
            }
            // An empty chunk would end a chunked body, so it only passes the turn.
            return chunk->empty() || sink.write(chunk->data(), chunk->size());
          });
    } else {
      out.set_content(response.body, response.contentType);
    }
  };
  // A client may keep one connection for any number of exchanges.
  server_->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  server_->Get(".*", serve);
  server_->Post(".*", serve);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("local server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A server that cannot listen fails its test rather than hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      server_->stop();
      thread_.join();
      throw std::runtime_error("local server: does not start listening");
    }
    std::this_thread::yield();
  }
}

LocalServer::~LocalServer() {
  server_->stop();
  connections_->closeAll();
  if (thread_.joinable()) thread_.join();
}

std::string LocalServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void LocalServer::enqueue(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  scripted_[path].push_back(std::move(response));
}

std::vector<LocalServer::Request> LocalServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

LocalServer::Response LocalServer::answer(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto scripted = scripted_.find(request.path);
    if (scripted != scripted_.end() && !scripted->second.empty()) {
      Response response = std::move(scripted->second.front());
      scripted->second.pop_front();
      return response;
    }
    auto route = routes_.find(request.path);
    if (route == routes_.end()) return Response{404, "text/plain", "not found", {}};
    handler = route->second;
  }
  // Routes run outside the lock so that they may script further answers.
  return handler(request);
}
