#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "foundation/net/OVHTTPSession.h"
#include "testsupport/LocalServer.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  OVHTTPTaskResult result;
  std::thread::id thread;
  bool onDelegateQueue = false;
};

class OVHTTPSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("ov-session-pki-" + std::to_string(::getpid()));
    pki_ = new TestPKI(folder_);
  }
  static void TearDownTestSuite() {
    delete pki_;
    fs::remove_all(folder_);
  }

  static LocalServer::Options serverOptions(const TestPKI::Credential& identity) {
    LocalServer::Options options;
    options.identity = identity;
    return options;
  }

  static OVHTTPSession::Configuration trustingServerCA() {
    OVHTTPSession::Configuration configuration;
    configuration.caBundle = pki_->serverCA();
    return configuration;
  }

  static OVURLRequest post(const std::string& url, const std::string& body) {
    OVURLRequest request;
    request.url = url;
    request.method = "POST";
    request.body = std::vector<uint8_t>(body.begin(), body.end());
    request.addValue("text/plain", "Content-Type");
    return request;
  }

  // Runs one exchange and waits for its completion.
  static Outcome exchange(OVHTTPSession& session, OVURLRequest request) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> future = promise->get_future();
    session.dataTask(std::move(request), [&session, promise](OVHTTPTaskResult result) {
      promise->set_value(
          Outcome{std::move(result), std::this_thread::get_id(), session.isDelegateQueue()});
    });
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return {};
    }
    return future.get();
  }

  static std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }

  static OVTLSClientIdentity identityOf(const TestPKI::Credential& credential) {
    FILE* certificateFile = std::fopen(credential.certificate.c_str(), "r");
    FILE* keyFile = std::fopen(credential.privateKey.c_str(), "r");
    X509* certificate = PEM_read_X509(certificateFile, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    std::fclose(certificateFile);
    std::fclose(keyFile);
    std::optional<OVTLSClientIdentity> identity =
        OVTLSClientIdentity::fromOpenSSL(certificate, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    EXPECT_TRUE(identity);
    return identity.value_or(OVTLSClientIdentity{});
  }

  static inline fs::path folder_;
  static inline TestPKI* pki_ = nullptr;
};

TEST_F(OVHTTPSessionTest, CompletesOnTheDelegateQueueAndReusesTheConnection) {
  LocalServer server(serverOptions(pki_->server()));
  server.route("/echo", [](const LocalServer::Request& request) {
    return LocalServer::Response{201, "text/plain", "echo:" + request.body, {{"X-Answer", "yes"}}};
  });
  OVHTTPSession session(trustingServerCA());

  OVURLRequest request = post(server.url("/echo"), "first");
  request.addValue("a", "X-Multi");
  request.addValue("b", "x-multi");
  const Outcome first = exchange(session, request);
  ASSERT_FALSE(first.result.error) << first.result.error->description;
  ASSERT_TRUE(first.result.response);
  EXPECT_EQ(first.result.response->statusCode, 201);
  EXPECT_EQ(first.result.response->url, server.url("/echo"));
  EXPECT_EQ(first.result.response->valueForHTTPHeaderField("x-answer"), "yes");
  EXPECT_EQ(first.result.response->contentType(), "text/plain");
  EXPECT_EQ(text(first.result.data), "echo:first");
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_TRUE(first.onDelegateQueue);
  EXPECT_FALSE(session.isDelegateQueue());

  const Outcome second = exchange(session, post(server.url("/echo"), "second"));
  EXPECT_EQ(text(second.result.data), "echo:second");
  EXPECT_EQ(second.thread, first.thread);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "first");
  EXPECT_EQ(requests[0].header("X-Multi"), "a,b");
  EXPECT_EQ(requests[0].header("Expect"), "");
  EXPECT_EQ(requests[1].remotePort, requests[0].remotePort) << "connection not reused";
}

TEST_F(OVHTTPSessionTest, RefusesServersThatDoNotVerify) {
  struct Case {
    const char* name;
    TestPKI::Credential identity;
  };
  for (const Case& refused :
       {Case{"rogue CA", pki_->rogueServer()}, Case{"other host", pki_->otherHostServer()}}) {
    SCOPED_TRACE(refused.name);
    LocalServer server(serverOptions(refused.identity));
    server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
    OVHTTPSession session(trustingServerCA());
    const Outcome outcome = exchange(session, post(server.url("/"), "x"));
    ASSERT_TRUE(outcome.result.error);
    EXPECT_EQ(outcome.result.error->domain, kOVTransportErrorDomain);
    EXPECT_EQ(outcome.result.error->code, kOVTransportErrorServerCertificate);
    EXPECT_FALSE(outcome.result.response);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(OVHTTPSessionTest, FollowsRedirectsOnHttpsOnly) {
  LocalServer server(serverOptions(pki_->server()));
  server.route("/target", [](const LocalServer::Request& request) {
    return LocalServer::Response{200, "text/plain", "arrived via " + request.method, {}};
  });
  server.enqueue("/moved", LocalServer::Response::redirect(server.url("/target"), 307));
  server.enqueue("/moved", LocalServer::Response::redirect(
                               "http://127.0.0.1:" + std::to_string(server.port()) + "/target"));
  OVHTTPSession session(trustingServerCA());

  const Outcome followed = exchange(session, post(server.url("/moved"), "body"));
  ASSERT_FALSE(followed.result.error) << followed.result.error->description;
  EXPECT_EQ(followed.result.response->url, server.url("/target"));
  EXPECT_EQ(text(followed.result.data), "arrived via POST");

  const Outcome refused = exchange(session, post(server.url("/moved"), "body"));
  ASSERT_TRUE(refused.result.error);
  EXPECT_EQ(refused.result.error->code, kOVTransportErrorUnsupportedScheme);

  OVURLRequest plain = post(server.url("/target"), "body");
  plain.url.replace(0, 5, "http");
  const Outcome plainRefused = exchange(session, plain);
  ASSERT_TRUE(plainRefused.result.error);
  EXPECT_EQ(plainRefused.result.error->code, kOVTransportErrorUnsupportedScheme);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(OVHTTPSessionTest, TimesOutCancelsAndRefusesWorkOnceInvalidated) {
  LocalServer server(serverOptions(pki_->server()));
  server.route("/slow", [](const LocalServer::Request&) {
    std::this_thread::sleep_for(1500ms);
    return LocalServer::Response{};
  });
  OVHTTPSession session(trustingServerCA());

  OVURLRequest hurried = post(server.url("/slow"), "x");
  hurried.timeoutInterval = 0.3;
  const Outcome timedOut = exchange(session, hurried);
  ASSERT_TRUE(timedOut.result.error);
  EXPECT_EQ(timedOut.result.error->code, kOVTransportErrorTimedOut);

  auto promise = std::make_shared<std::promise<OVHTTPTaskResult>>();
  auto started = std::chrono::steady_clock::now();
  auto task = session.dataTask(post(server.url("/slow"), "x"), [promise](OVHTTPTaskResult result) {
    promise->set_value(std::move(result));
  });
  std::this_thread::sleep_for(100ms);
  task->cancel();
  task->cancel();
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const OVHTTPTaskResult cancelled = future.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->domain, kOVTransportErrorDomain);
  EXPECT_EQ(cancelled.error->code, kOVTransportErrorCancelled);

  session.invalidateAndCancel();
  const Outcome refused = exchange(session, post(server.url("/slow"), "x"));
  ASSERT_TRUE(refused.result.error);
  EXPECT_EQ(refused.result.error->code, kOVTransportErrorCancelled);
}

TEST_F(OVHTTPSessionTest, PresentsTheIdentityOnNewConnectionsOnly) {
  LocalServer::Options options = serverOptions(pki_->server());
  options.clientCA = pki_->deviceCA();
  LocalServer server(options);
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  OVHTTPSession session(trustingServerCA());
  int challenges = 0;
  session.setClientCertificateChallengeObserver([&] {
    EXPECT_TRUE(session.isDelegateQueue());
    ++challenges;
  });

  exchange(session, post(server.url("/"), "anonymous"));
  session.setClientIdentity(identityOf(pki_->issueClientCredential("device-7")));
  EXPECT_TRUE(session.hasClientIdentity());
  exchange(session, post(server.url("/"), "identified"));
  exchange(session, post(server.url("/"), "identified again"));
  session.setClientIdentity(std::nullopt);
  exchange(session, post(server.url("/"), "anonymous again"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[0].presentedClientCertificate);
  EXPECT_TRUE(requests[1].presentedClientCertificate);
  EXPECT_EQ(requests[1].clientCommonName, "device-7");
  EXPECT_NE(requests[1].remotePort, requests[0].remotePort);
  EXPECT_EQ(requests[2].remotePort, requests[1].remotePort);
  EXPECT_FALSE(requests[3].presentedClientCertificate);
  EXPECT_GE(challenges, 2);
}

TEST_F(OVHTTPSessionTest, SessionMayEndInsideItsOwnCompletion) {
  LocalServer server(serverOptions(pki_->server()));
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  auto session = std::make_shared<OVHTTPSession>(trustingServerCA());
  std::promise<void> done;
  session->dataTask(post(server.url("/"), "x"), [&done, session](OVHTTPTaskResult) mutable {
    session.reset();
    done.set_value();
  });
  session.reset();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
