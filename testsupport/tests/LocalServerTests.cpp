#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport/OVFinishesWithin.h"
#include "testsupport/OVLocalServerTest.h"

namespace {

// The caller of client() picks the CA, so a test can pair a server with an authority that did not
// issue its certificate.
class LocalServerTest : public OVLocalServerTest {
 protected:
  static std::unique_ptr<httplib::SSLClient> client(const LocalServer& server,
                                                    const std::filesystem::path& ca) {
    auto http = std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
    http->set_ca_cert_path(ca.c_str());
    http->enable_server_certificate_verification(true);
    return http;
  }

  static LocalServer::Options serverOnly(const TestPKI::Credential& identity) {
    return serverOptions(identity);
  }
};

TEST_F(LocalServerTest, AnswersScriptedResponsesInOrderThenRoutesThen404) {
  LocalServer server(serverOnly(pki().server()));
  // Two queued answers and a route share one path. Posts "a" and "b" use up the queue, so "c" is
  // the first to reach the route and comes back as "routed:c".
  server.enqueue("/checkin", {200, "application/x-protobuf", "first", {}});
  server.enqueue("/checkin", {500, "text/plain", "second", {}});
  server.route("/checkin", [](const LocalServer::Request& request) {
    return LocalServer::Response{200, "text/plain", "routed:" + request.body, {}};
  });
  auto http = client(server, pki().serverCA());
  auto first = http->Post("/checkin", "a", "application/x-protobuf");
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_EQ(first->body, "first");
  EXPECT_EQ(http->Post("/checkin", "b", "application/x-protobuf")->status, 500);
  EXPECT_EQ(http->Post("/checkin", "c", "application/x-protobuf")->body, "routed:c");
  EXPECT_EQ(http->Get("/elsewhere")->status, 404);

  const auto requests = server.requests();
  // The request answered with 404 is recorded too: three posts and one get make four.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "a");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-protobuf");
  EXPECT_FALSE(requests[0].presentedClientCertificate);
}

TEST_F(LocalServerTest, ServerCertificateOfTheRogueCAIsRefusedByAVerifyingClient) {
  LocalServer rogue(serverOnly(pki().rogueServer()));
  auto http = client(rogue, pki().serverCA());
  // An HTTP error status would still make the result true, so false means that no response came
  // back at all. That is why this server needs no route.
  EXPECT_FALSE(http->Get("/"));
}

TEST_F(LocalServerTest, RequiresAndRecordsClientCertificatesWhenAsked) {
  LocalServer::Options options = serverOnly(pki().server());
  // The authority says which client certificates are acceptable; the flag below turns a missing
  // one into a refusal.
  options.clientCA = pki().deviceCA();
  options.requireClientCertificate = true;
  LocalServer server(options);
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });

  auto anonymous = client(server, pki().serverCA());
  EXPECT_FALSE(anonymous->Get("/"));

  const auto device = pki().issueClientCredential("device-1");
  // client() has no way to present a certificate, so this one is built by hand with the same
  // verification settings.
  httplib::SSLClient identified("127.0.0.1", server.port(), device.certificate.string(),
                                device.privateKey.string());
  identified.set_ca_cert_path(pki().serverCA().c_str());
  identified.enable_server_certificate_verification(true);
  ASSERT_TRUE(identified.Get("/"));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The identified request is the latest one, so back() finds it whether or not the anonymous
  // attempt left a record.
  EXPECT_TRUE(requests.back().presentedClientCertificate);
  EXPECT_EQ(requests.back().clientCommonName, "device-1");
}

TEST_F(LocalServerTest, EndsAtOnceWhileAClientKeepsItsConnectionOpen) {
  // Held by pointer so that reset() can end the server inside the timed call while the client
  // still exists.
  auto server = std::make_unique<LocalServer>(serverOnly(pki().server()));
  server->route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  auto http = client(*server, pki().serverCA());
  http->set_keep_alive(true);
  ASSERT_TRUE(http->Get("/"));
  ASSERT_TRUE(http->Get("/"));
  // Equal remote ports show that both requests used one connection. Without that, the check below
  // could pass with no open connection to wait for.
  EXPECT_EQ(server->requests()[0].remotePort, server->requests()[1].remotePort);

  // The client keeps its connection until the server has ended. A server that waited for the
  // client would end only when its own keep-alive limit dropped the connection: the client lets
  // go at half that limit, and the server must have ended by then.
  EXPECT_TRUE(ovTestFinishesWithin(
      std::chrono::seconds(LocalServer::kKeepAliveSeconds) / 2, [&] { server.reset(); },
      [&] { http.reset(); }))
      << "the server waited for the client to let go of its connection";
}

// An answer's headers and body leave together: held back until the client acknowledged the
// headers, each exchange on a kept connection would wait out the client's delayed ACK (40 ms
// and more on Linux), and every test that talks to the server would measure that wait.
TEST_F(LocalServerTest, AnswersOnAKeptConnectionWithoutWaitingForTheClientsAcknowledgement) {
  LocalServer server(serverOnly(pki().server()));
  server.route("/", [](const LocalServer::Request&) {
    return LocalServer::Response{200, "application/x-protobuf", std::string(200, 'x'), {}};
  });
  auto http = client(server, pki().serverCA());
  http->set_keep_alive(true);
  // Keeps the client's own small writes from being held back, so that a delay can be put down to
  // the server's side.
  http->set_tcp_nodelay(true);
  // The first exchange pays for connecting and for the TLS handshake, so it stays out of the
  // samples.
  ASSERT_TRUE(http->Get("/"));
  std::vector<std::chrono::steady_clock::duration> exchanges;
  // An odd count has a true middle: after sorting, index 21 / 2 = 10 has ten samples on either
  // side, so up to ten slow exchanges cannot move the median past the limit.
  for (int i = 0; i < 21; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = http->Get("/");
    exchanges.push_back(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    ASSERT_EQ(answer->body.size(), 200u);
  }
  std::sort(exchanges.begin(), exchanges.end());
  // The median, so that a few exchanges slowed by a busy machine do not decide, held to the
  // delayed acknowledgement's own 40 ms, which every exchange would wait out.
  EXPECT_LT(exchanges[exchanges.size() / 2], std::chrono::milliseconds(40));
  // A single handshake shows that no sample included the setup of a new connection.
  EXPECT_EQ(server.handshakeCount(), 1u);
}

}  // namespace

TEST_F(LocalServerTest, StreamsABodyInChunksUntilTheStreamEnds) {
  LocalServer server(serverOnly(pki().server()));
  server.route("/stream", [](const LocalServer::Request&) {
    LocalServer::Response response{200, "application/octet-stream", "", {}};
    // Copies of the callable share this counter. It yields a block of '3', then '2', then '1', and
    // at zero returns nullopt, which ends the body.
    auto left = std::make_shared<int>(3);
    response.bodyStream = [left]() -> std::optional<std::string> {
      if (*left == 0) return std::nullopt;
      return std::string(1000, static_cast<char>('0' + (*left)--));
    };
    return response;
  });
  auto answer = client(server, pki().serverCA())->Get("/stream");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(answer->body, std::string(1000, '3') + std::string(1000, '2') + std::string(1000, '1'));
}

namespace {

// One handshake per connection, however many requests it carries.
TEST(LocalServerHandshakes, CountsOneHandshakePerConnection) {
  // The process ID keeps test processes that run at the same time out of each other's folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("ov-pki-handshakes-" + std::to_string(::getpid()));
  TestPKI pki(folder);
  LocalServer::Options options;
  options.identity = pki.server();
  {
    // The inner scope ends the clients and the server before the folder given to TestPKI is
    // removed.
    LocalServer server(options);
    server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
    httplib::SSLClient kept("127.0.0.1", server.port());
    kept.set_ca_cert_path(pki.serverCA().c_str());
    // Without keep-alive the client would open a connection for each of the seven requests.
    kept.set_keep_alive(true);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(kept.Get("/"));
    EXPECT_EQ(server.handshakeCount(), 1u);

    httplib::SSLClient other("127.0.0.1", server.port());
    other.set_ca_cert_path(pki.serverCA().c_str());
    ASSERT_TRUE(other.Get("/"));
    EXPECT_EQ(server.handshakeCount(), 2u);
    kept.stop();
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
