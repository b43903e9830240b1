#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "foundation/net/OVHTTPSession.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  OVHTTPTaskResult result;
  std::thread::id thread;
  bool onDelegateQueue = false;
};

// Lets a server's handler hold its answer back until the test lets it go, ends, or has waited
// past the tests' limit (a test that failed before opening it must not hang the server).
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    if (!opened_) {
      opened_ = true;
      promise_.set_value();
    }
  }
  void wait() const { future_.wait_for(kOVTestWaitLimit); }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

class OVHTTPSessionTest : public OVLocalServerTest {
 protected:
  static OVHTTPSession::Configuration trustingServerCA() {
    OVHTTPSession::Configuration configuration;
    configuration.caBundle = pki().serverCA();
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
    if (future.wait_for(kOVTestWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return {};
    }
    return future.get();
  }

  static long errorCode(const Outcome& outcome) {
    return outcome.result.error ? outcome.result.error->code : 0;
  }

  static std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  }

  static OVTLSClientIdentity identityOf(const TestPKI::Credential& credential) {
    const std::string key = ovTestReadFile(credential.privateKey);
    return OVTLSClientIdentity{ovTestReadFile(credential.certificate),
                               OVSecretString(key.data(), key.size())};
  }

  // The credential as the crypto library's objects, with no PEM of its key to decode.
  static OVTLSClientIdentity decodedIdentityOf(const TestPKI::Credential& credential) {
    OVTLSClientIdentity identity;
    identity.certificatePEM = ovTestReadFile(credential.certificate);
    const std::string key = ovTestReadFile(credential.privateKey);
    std::unique_ptr<BIO, decltype(&BIO_free)> certificateText(
        BIO_new_mem_buf(identity.certificatePEM.data(),
                        static_cast<int>(identity.certificatePEM.size())),
        &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyText(
        BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), &BIO_free);
    identity.certificate.reset(PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr),
                               &X509_free);
    identity.privateKey.reset(PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr),
                              &EVP_PKEY_free);
    EXPECT_TRUE(identity.isDecoded());
    return identity;
  }

  // A server that asks for (but does not require) a certificate of the device CA.
  LocalServer& serveAskingForCertificates() {
    LocalServer::Options options = serverOptions(pki().server());
    options.clientCA = pki().deviceCA();
    return serve(options);
  }
};

TEST_F(OVHTTPSessionTest, CompletesOnTheDelegateQueueAndReusesTheConnection) {
  LocalServer& server = serve();
  server.route("/echo", [](const LocalServer::Request& request) {
    // Blanks around a header value are HTTP syntax, not part of the value.
    return LocalServer::Response{
        201, " text/plain  ", "echo:" + request.body, {{"X-Answer", "yes  "}}};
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
       {Case{"rogue CA", pki().rogueServer()}, Case{"other host", pki().otherHostServer()}}) {
    SCOPED_TRACE(refused.name);
    LocalServer& server = serve(refused.identity);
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

TEST_F(OVHTTPSessionTest, FollowsRedirectsOnlyWithinTheOriginOverHttps) {
  LocalServer& server = serve();
  LocalServer& elsewhere = serve();
  for (LocalServer* target : {&server, &elsewhere}) {
    target->route("/target", [](const LocalServer::Request& request) {
      return LocalServer::Response{200, "text/plain", "arrived via " + request.method, {}};
    });
  }
  const std::string port = std::to_string(server.port());
  server.enqueue("/moved", LocalServer::Response::redirect("/target", 307));
  OVHTTPSession session(trustingServerCA());

  const Outcome followed = exchange(session, post(server.url("/moved"), "body"));
  ASSERT_FALSE(followed.result.error) << followed.result.error->description;
  EXPECT_EQ(followed.result.response->url, server.url("/target"));
  EXPECT_EQ(text(followed.result.data), "arrived via POST");
  EXPECT_EQ(server.requests().back().body, "body");

  // The next hop would get the body and, when asked, the client certificate.
  const std::string refusedTargets[] = {
      "http://127.0.0.1:" + port + "/target",   // another scheme
      "https://localhost:" + port + "/target",  // another host name of the same server
      elsewhere.url("/target"),                 // another port
  };
  for (const std::string& location : refusedTargets) {
    SCOPED_TRACE(location);
    server.enqueue("/moved", LocalServer::Response::redirect(location, 307));
    const size_t seen = server.requests().size();
    const Outcome refused = exchange(session, post(server.url("/moved"), "secret body"));
    EXPECT_EQ(errorCode(refused), kOVTransportErrorRedirectRefused);
    EXPECT_EQ(server.requests().size(), seen + 1) << "only the redirecting request";
  }
  EXPECT_TRUE(elsewhere.requests().empty());

  OVURLRequest plain = post(server.url("/target"), "body");
  plain.url.replace(0, 5, "http");
  EXPECT_EQ(errorCode(exchange(session, plain)), kOVTransportErrorUnsupportedScheme);
}

TEST_F(OVHTTPSessionTest, TheTimeOutLimitsIdlenessNotTheWholeExchange) {
  LocalServer& server = serve();
  // Ten pieces, 60 ms apart: the answer takes twice the time-out, but never idles that long.
  server.route("/slow-but-live", [](const LocalServer::Request&) {
    LocalServer::Response response{200, "text/plain", "", {}};
    auto left = std::make_shared<int>(10);
    response.bodyStream = [left]() -> std::optional<std::string> {
      if (*left == 0) return std::nullopt;
      std::this_thread::sleep_for(60ms);
      return std::to_string((*left)--) + ";";
    };
    return response;
  });
  auto gate = std::make_shared<Gate>();
  server.route("/stalled", [gate](const LocalServer::Request&) {
    gate->wait();
    return LocalServer::Response{};
  });
  OVHTTPSession session(trustingServerCA());

  OVURLRequest live = post(server.url("/slow-but-live"), "x");
  live.timeoutInterval = 0.3;
  const Outcome completed = exchange(session, live);
  ASSERT_FALSE(completed.result.error) << completed.result.error->description;
  EXPECT_EQ(text(completed.result.data), "10;9;8;7;6;5;4;3;2;1;");

  OVURLRequest stalled = post(server.url("/stalled"), "x");
  stalled.timeoutInterval = 0.3;
  // Timed out while the server still held the answer back.
  const Outcome timedOut = exchange(session, stalled);
  EXPECT_EQ(errorCode(timedOut), kOVTransportErrorTimedOut);
  gate->open();
}

TEST_F(OVHTTPSessionTest, CancelsAndRefusesWorkOnceInvalidated) {
  LocalServer& server = serve();
  auto arrived = std::make_shared<std::promise<void>>();
  auto gate = std::make_shared<Gate>();
  server.route("/held", [arrived, gate](const LocalServer::Request&) {
    arrived->set_value();
    gate->wait();
    return LocalServer::Response{};
  });
  OVHTTPSession session(trustingServerCA());

  auto promise = std::make_shared<std::promise<OVHTTPTaskResult>>();
  auto task = session.dataTask(post(server.url("/held"), "x"), [promise](OVHTTPTaskResult result) {
    promise->set_value(std::move(result));
  });
  ASSERT_TRUE(ovTestBecomesReady(arrived->get_future(), "the request to reach the server"));
  task->cancel();
  task->cancel();
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(kOVTestWaitLimit), std::future_status::ready);
  const OVHTTPTaskResult cancelled = future.get();
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->domain, kOVTransportErrorDomain);
  EXPECT_EQ(cancelled.error->code, kOVTransportErrorCancelled);
  gate->open();

  session.invalidateAndCancel();
  EXPECT_EQ(errorCode(exchange(session, post(server.url("/held"), "x"))),
            kOVTransportErrorCancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The refusal of an invalidated session runs its completion with no lock of the session held:
// a completion that asks the session something, or starts the next exchange, goes on.
TEST_F(OVHTTPSessionTest, ACompletionAfterInvalidationMayCallTheSession) {
  // Left behind (not ended) if its worker hangs, so that the failure is reported, not waited on.
  auto* session = new OVHTTPSession(trustingServerCA());
  session->invalidateAndCancel();
  auto promise = std::make_shared<std::promise<std::pair<long, long>>>();
  session->dataTask(post("https://127.0.0.1:9/", "x"), [session, promise](OVHTTPTaskResult first) {
    const long firstCode = first.error ? first.error->code : 0;
    (void)session->hasClientIdentity();
    session->dataTask(post("https://127.0.0.1:9/", "x"),
                      [promise, firstCode](OVHTTPTaskResult second) {
                        promise->set_value({firstCode, second.error ? second.error->code : 0});
                      });
  });
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(kOVTestWaitLimit), std::future_status::ready)
      << "the session's worker hangs";
  EXPECT_EQ(future.get(), std::make_pair(kOVTransportErrorCancelled, kOVTransportErrorCancelled));
  delete session;
}

TEST_F(OVHTTPSessionTest, RefusesHeadersThatWouldBreakTheRequest) {
  LocalServer& server = serve();
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  OVHTTPSession session(trustingServerCA());
  const std::pair<std::string, std::string> unsendable[] = {
      {"X-Note", "a\r\nInjected: yes"},
      {"X-Note", "line\nbreak"},
      {"X-Note", std::string("nul\0byte", 8)},
      {"X-Bad\r\nInjected", "yes"},
  };
  for (const auto& [name, value] : unsendable) {
    SCOPED_TRACE(name);
    OVURLRequest request = post(server.url("/"), "x");
    request.headers.emplace_back(name, value);
    EXPECT_EQ(errorCode(exchange(session, request)), kOVTransportErrorInvalidRequest);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OVHTTPSessionTest, EndsAnAnswerPastTheSizeCapEarly) {
  LocalServer& server = serve();
  server.route("/large", [](const LocalServer::Request&) {
    LocalServer::Response response{200, "application/x-protobuf", "", {}};
    auto left = std::make_shared<int>(64);
    response.bodyStream = [left]() -> std::optional<std::string> {
      if ((*left)-- == 0) return std::nullopt;
      return std::string(1024, 'L');
    };
    return response;
  });
  server.route("/fits", [](const LocalServer::Request&) {
    return LocalServer::Response{200, "application/x-protobuf", std::string(4096, 'F'), {}};
  });
  OVHTTPSession::Configuration capped = trustingServerCA();
  capped.maximumAnswerBytes = 4096;
  OVHTTPSession session(capped);

  const Outcome tooLarge = exchange(session, post(server.url("/large"), "x"));
  ASSERT_TRUE(tooLarge.result.error);
  EXPECT_EQ(tooLarge.result.error->code, kOVTransportErrorTooLarge);
  EXPECT_LE(tooLarge.result.data.size(), 4096u);
  const Outcome fits = exchange(session, post(server.url("/fits"), "x"));
  EXPECT_FALSE(fits.result.error);
  EXPECT_EQ(fits.result.data.size(), 4096u);
}

TEST_F(OVHTTPSessionTest, FailsClosedWhenTheTLSPolicyCannotBeApplied) {
  LocalServer& server = serve();
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  // libcurl refuses a path this long; the exchange must not go on without the CA bundle.
  OVHTTPSession::Configuration configuration;
  configuration.caBundle = std::string(9 * 1024 * 1024, 'a');
  OVHTTPSession session(configuration);
  EXPECT_EQ(errorCode(exchange(session, post(server.url("/"), "x"))), kOVTransportErrorSetupFailed);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OVHTTPSessionTest, PresentsTheIdentityOnNewConnectionsOnly) {
  LocalServer& server = serveAskingForCertificates();
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  OVHTTPSession session(trustingServerCA());
  int challenges = 0;
  session.setClientCertificateChallengeObserver([&] {
    EXPECT_TRUE(session.isDelegateQueue());
    ++challenges;
  });

  exchange(session, post(server.url("/"), "anonymous"));
  session.setClientIdentity(identityOf(pki().issueClientCredential("device-7")));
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

TEST_F(OVHTTPSessionTest, PresentsIdentitiesHeldDecodedOnConnectionsOfTheirOwn) {
  LocalServer& server = serveAskingForCertificates();
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  OVHTTPSession session(trustingServerCA());
  const OVTLSClientIdentity first = decodedIdentityOf(pki().issueClientCredential("device-1"));
  const OVTLSClientIdentity second = decodedIdentityOf(pki().issueClientCredential("device-2"));

  exchange(session, post(server.url("/"), "anonymous"));
  session.setClientIdentity(first);
  exchange(session, post(server.url("/"), "first"));
  exchange(session, post(server.url("/"), "first again"));
  session.setClientIdentity(second);
  exchange(session, post(server.url("/"), "second"));
  session.setClientIdentity(identityOf(pki().issueClientCredential("device-3")));
  exchange(session, post(server.url("/"), "as PEM"));
  session.setClientIdentity(std::nullopt);
  exchange(session, post(server.url("/"), "anonymous again"));
  session.setClientIdentity(first);
  exchange(session, post(server.url("/"), "first once more"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 7u);
  const std::vector<std::string> presented = {"",         "device-1", "device-1", "device-2",
                                              "device-3", "",         "device-1"};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].presentedClientCertificate, !presented[i].empty()) << requests[i].body;
    EXPECT_EQ(requests[i].clientCommonName, presented[i]) << requests[i].body;
  }
  // A connection serves one identity only; each identity's own is reused.
  EXPECT_NE(requests[1].remotePort, requests[0].remotePort);
  EXPECT_EQ(requests[2].remotePort, requests[1].remotePort);
  EXPECT_NE(requests[3].remotePort, requests[1].remotePort);
  EXPECT_NE(requests[4].remotePort, requests[3].remotePort);
  EXPECT_EQ(requests[5].remotePort, requests[0].remotePort);
  EXPECT_EQ(requests[6].remotePort, requests[1].remotePort);
}

TEST_F(OVHTTPSessionTest, KeepsCookiesApartForEachIdentity) {
  LocalServer& server = serveAskingForCertificates();
  server.route("/", [](const LocalServer::Request& request) {
    LocalServer::Response response{200, "text/plain", request.header("Cookie"), {}};
    if (request.body == "log in") {
      response.headers.emplace_back("Set-Cookie",
                                    "session=" + request.clientCommonName + "; Path=/");
    }
    return response;
  });
  OVHTTPSession session(trustingServerCA());
  const OVTLSClientIdentity first = identityOf(pki().issueClientCredential("device-1"));
  const OVTLSClientIdentity second = identityOf(pki().issueClientCredential("device-2"));

  session.setClientIdentity(first);
  exchange(session, post(server.url("/"), "log in"));
  EXPECT_EQ(text(exchange(session, post(server.url("/"), "x")).result.data), "session=device-1");
  session.setClientIdentity(second);
  EXPECT_EQ(text(exchange(session, post(server.url("/"), "x")).result.data), "");
  session.setClientIdentity(std::nullopt);
  EXPECT_EQ(text(exchange(session, post(server.url("/"), "x")).result.data), "");
  session.setClientIdentity(first);
  EXPECT_EQ(text(exchange(session, post(server.url("/"), "x")).result.data), "session=device-1");
}

TEST_F(OVHTTPSessionTest, SessionMayEndInsideItsOwnCompletion) {
  LocalServer& server = serve();
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  auto session = std::make_shared<OVHTTPSession>(trustingServerCA());
  std::promise<void> done;
  session->dataTask(post(server.url("/"), "x"), [&done, session](OVHTTPTaskResult) mutable {
    session.reset();
    done.set_value();
  });
  session.reset();
  ASSERT_EQ(done.get_future().wait_for(kOVTestWaitLimit), std::future_status::ready);
}

// The end of a session wakes its idle queue twice (cancel, then stop); taking both wake-ups at
// once must not leave the queue waiting out its idle poll.
TEST_F(OVHTTPSessionTest, AnIdleSessionEndsWithoutWaitingOutItsPoll) {
  LocalServer& server = serve();
  server.route("/", [](const LocalServer::Request&) { return LocalServer::Response{}; });
  for (int round = 0; round < 3; ++round) {
    auto session = std::make_unique<OVHTTPSession>(trustingServerCA());
    ASSERT_FALSE(exchange(*session, post(server.url("/"), "x")).result.error);
    // The idle poll lasts ten seconds: an end that waited it out would take twice this bound,
    // which no busy machine comes near for joining one thread.
    const auto start = std::chrono::steady_clock::now();
    session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
