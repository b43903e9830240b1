/*
 * Sends real check-in exchanges from the protobuf client to a local TLS server and judges them
 * from both ends. The fixture makes the client from the test home's settings, sends each request
 * from the test thread and blocks until a callback has filled in an Answer. The tests then compare
 * that answer with the requests the server recorded and with the console lines. A server needs its
 * answer queued or routed before the exchange starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/concurrency/OVGroup.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/device/OVDevice.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVProtobufClient.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What one exchange gave its caller.
struct Answer {
  // Kept apart from `failed` so that no callback (both false) and two callbacks (both true) can
  // each be told from a proper ending.
  bool succeeded = false;
  bool failed = false;
  OVHTTPURLResponse response;
  std::shared_ptr<const ovpb::Message> message;
  OVError error;
  std::thread::id thread;
  bool onDelegateQueue = false;
};

// The protobuf client over real TLS to a local server: the request on the wire, the client
// identity, server trust. The judging of answers is tested over a scripted transport.
class OVProtobufClientTLSTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    // Set before the device and the client are made, so that whatever they take from the settings
    // at construction already names the test CA.
    home_.settings().caBundle = pki().serverCA();
    device_ = std::make_shared<OVDevice>(home_.settings());
    client_ = std::make_shared<OVProtobufClient>(device_, home_.settings());
  }

  // Built anew on each call. The first test compares what the server received with a second build,
  // so two builds on one client must come out equal.
  std::shared_ptr<const MacOSCheckinRequest> checkinRequest() const {
    return MacOSCheckinRequest::builder()
        .setDeviceDetails(client_->deviceRegistrationDetail())
        .setCheckinHash("hash-1")
        .build();
  }

  // One check-in exchange, waited for the way Beaconer waits: on a group.
  Answer exchange(const std::string& url) {
    OVURLRequest request =
        OVProtobufClient::buildRequest(url, client_->userAgent(), checkinRequest().get());
    // Shared with the callbacks, so that one arriving after the wait below has timed out still
    // writes to live memory.
    auto answer = std::make_shared<Answer>();
    OVGroup group;
    auto entry = group.enterScoped();
    auto client = client_;
    client_->sendRequest(
        request, &MacOSCheckinResponse::messageClassInfo(), ConfigurationsRoot::extensionRegistry(),
        [answer, entry, client](const OVHTTPURLResponse& response,
                                std::shared_ptr<const ovpb::Message> message) {
          answer->succeeded = true;
          answer->response = response;
          answer->message = std::move(message);
          answer->thread = std::this_thread::get_id();
          answer->onDelegateQueue = client->session().isDelegateQueue();
          // Leaves last: the waiting thread reads the answer as soon as the group is empty, so
          // every field must be written by then.
          entry->leave();
        },
        [answer, entry, client](const OVError& error) {
          answer->failed = true;
          answer->error = error;
          answer->thread = std::this_thread::get_id();
          answer->onDelegateQueue = client->session().isDelegateQueue();
          entry->leave();
        });
    // Drops this function's own hold, which leaves the entry to the callbacks.
    entry.reset();
    EXPECT_TRUE(group.waitFor(30s)) << "no callback";
    EXPECT_NE(answer->succeeded, answer->failed) << "exactly one callback";
    return *answer;
  }

  // The first test looks for whole message dumps on the console, so the level is raised before the
  // client exists. Members go in reverse order: the fixture lets go of the client and the device
  // before the home and the recorder.
  OVScopedLogLevel logLevel_{OVLogLevelPacket};
  OVConsoleRecorder console_;
  OVTestHome home_;
  std::shared_ptr<OVDevice> device_;
  std::shared_ptr<OVProtobufClient> client_;
};

TEST_F(OVProtobufClientTLSTest, PostsTheRequestAndDecodesAProtobufAnswerOnTheDelegateQueue) {
  LocalServer& server = serve(pki().server());
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("hash-2").build();
  server.enqueue("/checkin", LocalServer::Response::protobuf(*answer));

  const Answer got = exchange(server.url("/checkin"));
  ASSERT_TRUE(got.succeeded) << got.error;
  EXPECT_EQ(got.response.statusCode, 200);
  // Compares addresses, since a message class is identified by its one class info object.
  ASSERT_EQ(&got.message->messageClass(), &MacOSCheckinResponse::messageClassInfo());
  EXPECT_TRUE(got.message->isEqual(*answer));
  EXPECT_NE(got.thread, std::this_thread::get_id());
  EXPECT_TRUE(got.onDelegateQueue);
  // Read right after the callback has left the group, so the client must let go of its task before
  // it calls back.
  EXPECT_FALSE(client_->sessionTask());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(requests[0].header("Accept"), "application/x-protobuf");
  EXPECT_EQ(requests[0].header("User-Agent"), device_->userAgent());
  // Decodes the bytes that crossed the wire, so the comparison covers the client's encoding too.
  auto sent = requests[0].message<MacOSCheckinRequest>(MacosRoot::extensionRegistry());
  EXPECT_TRUE(sent->isEqual(*checkinRequest()));

  EXPECT_TRUE(
      console_.contains("Protocol: (-->) Encoding message of type MacOSCheckinRequest "
                        "to send to " +
                        server.url("/checkin") + ":\n"));
  EXPECT_TRUE(console_.contains("Protocol: (<--) Decoding message of type MacOSCheckinResponse:\n" +
                                answer->redactedDescription() + "*** END MESSAGE"));
}

// Makes three exchanges with one client: before any identity is set, with a loaded one, and with
// an empty one in its place.
TEST_F(OVProtobufClientTLSTest, PresentsTheClientIdentityOnlyWhenItHasOne) {
  LocalServer::Options options = serverOptions(pki().server());
  // Makes the server ask for a client certificate without insisting on it: the first and third
  // exchanges succeed with none.
  options.clientCA = pki().deviceCA();
  LocalServer& server = serve(options);
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("h").build();
  // A route answers every request to the path, so one set-up serves all three exchanges.
  server.route("/checkin", [&](const LocalServer::Request&) {
    return LocalServer::Response::protobuf(*answer);
  });

  ASSERT_TRUE(exchange(server.url("/checkin")).succeeded);
  EXPECT_TRUE(console_.contains("Debug: client certificate challenge"));

  const TestPKI::Credential credential = pki().issueClientCredential("device-serial-42");
  fs::create_directories(home_.settings().keyStoreFolder);
  // The identity file holds the private key followed by the certificate, and its folder has to
  // exist before the write.
  ovTestWriteFile(OVLSecIdentity::identityFile(home_.settings()),
                  ovTestReadFile(credential.privateKey) + ovTestReadFile(credential.certificate));
  auto identity = OVLSecIdentity::loadIdentityFromKeyChain(home_.settings());
  ASSERT_TRUE(identity->isConfigured());
  client_->setIdentityRef(identity);
  EXPECT_EQ(client_->identityRef(), identity);
  ASSERT_TRUE(exchange(server.url("/checkin")).succeeded);

  // An empty identity rather than a null pointer. A connection kept from the second exchange would
  // still carry its certificate, so the third record also shows that the change reaches the next
  // exchange.
  client_->setIdentityRef(std::make_shared<OVLSecIdentity>());
  ASSERT_TRUE(exchange(server.url("/checkin")).succeeded);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].presentedClientCertificate);
  EXPECT_TRUE(requests[1].presentedClientCertificate);
  EXPECT_EQ(requests[1].clientCommonName, "device-serial-42");
  EXPECT_FALSE(requests[2].presentedClientCertificate);
}

TEST_F(OVProtobufClientTLSTest, ServersThatDoNotVerifyAreRefusedWithTheTransportError) {
  for (const TestPKI::Credential& identity : {pki().rogueServer(), pki().otherHostServer()}) {
    LocalServer& server = serve(identity);
    const Answer got = exchange(server.url("/checkin"));
    ASSERT_TRUE(got.failed);
    EXPECT_EQ(got.error.domain, kOVTransportErrorDomain);
    EXPECT_EQ(got.error.code, kOVTransportErrorServerCertificate);
    // The refusal comes during the handshake, before the request with its device details is sent.
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
