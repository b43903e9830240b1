#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/device/OVDevice.h"
#include "foundation/concurrency/OVGroup.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVProtobufClient.h"
#include "testsupport/OVTestHome.h"
#include "protocol/command/CommandRoot.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/registration/RegistrationRoot.h"
#include "testsupport/LocalServer.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kScriptKey = "c2VjcmV0IHNjcmlwdCBrZXkgb2YgMzIgYnl0ZXMhIQ==";

// What one exchange gave its caller.
struct Answer {
  bool succeeded = false;
  bool failed = false;
  OVHTTPURLResponse response;
  std::shared_ptr<const ovpb::Message> message;
  OVError error;
  std::thread::id thread;
  bool onDelegateQueue = false;
};

std::shared_ptr<const Configuration> agentScripts(const std::string& key) {
  auto script = Script::builder()
                    .setId(7)
                    .setUuid("script-uuid")
                    .setVersion(1)
                    .setScriptUrl("https://scripts.example/7")
                    .setKey(key)
                    .build();
  return Configuration::builder()
      .setIdentifier("agent-scripts")
      .setUuid("config-uuid")
      .setName("Scripts")
      .setPriority(1)
      .setExtension(AgentScriptConfiguration::configuration(),
                    AgentScriptConfiguration::builder().addScript(script).build())
      .build();
}

std::shared_ptr<const CommandRequest> installRequest() {
  auto identifier =
      App_AppIdentifier::builder().setAppType(2).setBundleId("com.example.tool").build();
  auto app = App::builder()
                 .setIdentifier(identifier)
                 .setName("Tool")
                 .setInstallUrl("https://apps.example/tool.zip")
                 .setAppManaged(true)
                 .setAppRequired(false)
                 .build();
  auto install = InstallAppRequest_InstallApp::builder()
                     .setIdentifier(identifier)
                     .setAvailability(1)
                     .setApp(app)
                     .setSignature("ab12")
                     .build();
  return CommandRequest::builder()
      .setCommand(Command::builder().setType(20).setCommandUuid("command-uuid").build())
      .setPriority(1)
      .setExtension(InstallAppRequest::request(),
                    InstallAppRequest::builder().addInstallApps(install).build())
      .build();
}

class OVProtobufClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("ov-client-pki-" + std::to_string(::getpid()));
    pki_ = new TestPKI(folder_);
  }
  static void TearDownTestSuite() {
    delete pki_;
    fs::remove_all(folder_);
  }

  void SetUp() override {
    home_.settings().caBundle = pki_->serverCA();
    OVLog::setLogLevel(OVLogLevelPacket);
    device_ = std::make_shared<OVDevice>(home_.settings());
    client_ = std::make_shared<OVProtobufClient>(device_, home_.settings());
  }
  // The client goes first: a server waits for the connections its clients keep open.
  void TearDown() override {
    client_.reset();
    servers_.clear();
    OVLog::setLogLevel(OVLog::kInitialLevel);
  }

  static LocalServer::Options serverOptions(const TestPKI::Credential& identity) {
    LocalServer::Options options;
    options.identity = identity;
    return options;
  }

  // A server that lives until the test's client has gone.
  LocalServer& serve(const LocalServer::Options& options) {
    servers_.push_back(std::make_unique<LocalServer>(options));
    return *servers_.back();
  }
  LocalServer& serve(const TestPKI::Credential& identity) { return serve(serverOptions(identity)); }

  std::shared_ptr<const MacOSCheckinRequest> checkinRequest() const {
    return MacOSCheckinRequest::builder()
        .setDeviceDetails(client_->deviceRegistrationDetail())
        .setCheckinHash("hash-1")
        .build();
  }

  // One check-in exchange, waited for the way Beaconer waits: on a group, without a time-out of
  // its own (the test gives up after a while).
  Answer exchange(const std::string& url, const ovpb::MessageClass* responseClass =
                                              &MacOSCheckinResponse::messageClassInfo()) {
    OVURLRequest request =
        OVProtobufClient::buildRequest(url, client_->userAgent(), checkinRequest().get());
    auto answer = std::make_shared<Answer>();
    OVGroup group;
    auto entry = group.enterScoped();
    auto client = client_;
    client_->sendRequest(
        request, responseClass, ConfigurationsRoot::extensionRegistry(),
        [answer, entry, client](const OVHTTPURLResponse& response,
                                std::shared_ptr<const ovpb::Message> message) {
          answer->succeeded = true;
          answer->response = response;
          answer->message = std::move(message);
          answer->thread = std::this_thread::get_id();
          answer->onDelegateQueue = client->session().isDelegateQueue();
          entry->leave();
        },
        [answer, entry, client](const OVError& error) {
          answer->failed = true;
          answer->error = error;
          answer->thread = std::this_thread::get_id();
          answer->onDelegateQueue = client->session().isDelegateQueue();
          entry->leave();
        });
    entry.reset();
    EXPECT_TRUE(group.waitFor(20s)) << "no callback";
    EXPECT_NE(answer->succeeded, answer->failed) << "exactly one callback";
    return *answer;
  }

  std::string consoleText() const {
    std::string text;
    for (const std::string& line : console_.lines()) text += line + "\n";
    return text;
  }

  static inline fs::path folder_;
  static inline TestPKI* pki_ = nullptr;
  OVConsoleRecorder console_;
  OVTestHome home_;
  std::shared_ptr<OVDevice> device_;
  std::vector<std::unique_ptr<LocalServer>> servers_;
  std::shared_ptr<OVProtobufClient> client_;
};

TEST_F(OVProtobufClientTest, PostsTheRequestAndDecodesAProtobufAnswerOnTheDelegateQueue) {
  LocalServer& server = serve(pki_->server());
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("hash-2").build();
  server.enqueue("/checkin", LocalServer::Response::protobuf(*answer));

  const Answer got = exchange(server.url("/checkin"));
  ASSERT_TRUE(got.succeeded) << got.error;
  EXPECT_EQ(got.response.statusCode, 200);
  ASSERT_EQ(&got.message->messageClass(), &MacOSCheckinResponse::messageClassInfo());
  EXPECT_TRUE(got.message->isEqual(*answer));
  EXPECT_NE(got.thread, std::this_thread::get_id());
  EXPECT_TRUE(got.onDelegateQueue);
  EXPECT_FALSE(client_->sessionTask());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(requests[0].header("Accept"), "application/x-protobuf");
  EXPECT_EQ(requests[0].header("User-Agent"), device_->userAgent());
  auto sent = requests[0].message<MacOSCheckinRequest>(MacosRoot::extensionRegistry());
  EXPECT_TRUE(sent->isEqual(*checkinRequest()));

  EXPECT_TRUE(
      console_.contains("Protocol: (-->) Encoding message of type MacOSCheckinRequest "
                        "to send to " +
                        server.url("/checkin") + ":\n"));
  EXPECT_TRUE(console_.contains("Protocol: (<--) Decoding message of type MacOSCheckinResponse:\n" +
                                answer->redactedDescription() + "*** END MESSAGE"));
}

TEST_F(OVProtobufClientTest, BuildsTheRegistrationDetailFromTheDeviceFacts) {
  const auto& detail = *client_->deviceRegistrationDetail();
  EXPECT_TRUE(detail.isInitialized());
  EXPECT_EQ(detail.platformType(), 5);
  EXPECT_EQ(detail.platformVersion(), device_->devicePlatformVersion());
  EXPECT_EQ(detail.deviceModelName(), device_->deviceModel());
  EXPECT_EQ(detail.clientVersion(), device_->clientFullVersion());
  EXPECT_EQ(detail.clientAppBundleId(), device_->clientAppBundleId().value_or(""));
  EXPECT_EQ(detail.locale(), device_->locale());
  EXPECT_EQ(detail.hasRsn(), device_->deviceIdentifier().has_value());
  EXPECT_EQ(detail.rsn(), device_->deviceIdentifier().value_or(""));
  EXPECT_EQ(detail.hasWifiMac(), device_->deviceMAC().has_value());
  EXPECT_EQ(client_->userAgent(), device_->userAgent());

  OVURLRequest request =
      OVProtobufClient::buildRequest("https://server.example/retire", "Agent/1", nullptr);
  EXPECT_EQ(request.method, "POST");
  EXPECT_FALSE(request.body);
  EXPECT_EQ(request.timeoutInterval, 30);
  EXPECT_EQ(request.valueForHTTPHeaderField("User-Agent"), "Agent/1");
}

TEST_F(OVProtobufClientTest, AnswersWithoutAProtobufMessageFailWith605) {
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("hash-2").build();
  const ovpb::Bytes bytes = answer->data();
  const std::string encoded(bytes.begin(), bytes.end());
  struct Case {
    const char* name;
    LocalServer::Response response;
    const ovpb::MessageClass* responseClass;
    std::string description;
    const char* logged;
  };
  const Case cases[] = {
      {"text body",
       {200, "text/plain", "maintenance tonight", {}},
       &MacOSCheckinResponse::messageClassInfo(),
       "maintenance tonight",
       "Protocol: (<--) Got response code 200 with non-protobuf body (expected message of type "
       "MacOSCheckinResponse). Response body: maintenance tonight"},
      {"protobuf body, content type with a parameter",
       {200, "application/x-protobuf; charset=binary", encoded, {}},
       &MacOSCheckinResponse::messageClassInfo(),
       encoded,
       "with non-protobuf body (expected message of type MacOSCheckinResponse)"},
      {"body that is not UTF-8",
       {201, "application/octet-stream", "\xff\xfe\x80", {}},
       &MacOSCheckinResponse::messageClassInfo(),
       "",
       "Protocol: (<--) Got response code 201 with non-protobuf body (expected message of type "
       "MacOSCheckinResponse). Response body: <Could not be converted to a string>"},
      {"empty body",
       {200, "application/x-protobuf", "", {}},
       &MacOSCheckinResponse::messageClassInfo(),
       "",
       "Protocol: (<--) Got response code 200 but received empty response (expected message of "
       "type MacOSCheckinResponse)."},
      {"no response class",
       {200, "application/x-protobuf", encoded, {}},
       nullptr,
       "",
       "Protocol: (<--) Got response code 200 but received empty response (expected message of "
       "type (null))."},
  };
  LocalServer& server = serve(pki_->server());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    console_.clear();
    server.enqueue("/checkin", test.response);
    const Answer got = exchange(server.url("/checkin"), test.responseClass);
    ASSERT_TRUE(got.failed);
    EXPECT_EQ(got.error.domain, "com.orvane.protocol.error");
    EXPECT_EQ(got.error.code, 605);
    EXPECT_EQ(got.error.description, test.description);
    EXPECT_TRUE(console_.contains(test.logged)) << consoleText();
  }
}

TEST_F(OVProtobufClientTest, HTTPErrorsCarryTheStatusWhateverTheBody) {
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("hash-2").build();
  LocalServer& server = serve(pki_->server());
  server.enqueue("/checkin", LocalServer::Response::protobuf(*answer, 500));
  server.enqueue("/checkin", {401, "text/html", "<h1>who are you</h1>", {}});

  const Answer serverError = exchange(server.url("/checkin"));
  ASSERT_TRUE(serverError.failed);
  EXPECT_EQ(serverError.error.domain, "com.orvane.http.error");
  EXPECT_EQ(serverError.error.code, 500);
  EXPECT_EQ(serverError.error.description, "internal server error");

  const Answer unauthorized = exchange(server.url("/checkin"));
  EXPECT_EQ(unauthorized.error.code, 401);
  EXPECT_EQ(unauthorized.error.description, "unauthorized");
}

TEST_F(OVProtobufClientTest, UndecodableAnswersFailWith604AndLogTheException) {
  auto missingHash = MacOSCheckinResponse::builder().setStatus(1).buildPartial()->data();
  const std::string cases[] = {std::string("\x0a\xff\xff", 3),
                               std::string(missingHash.begin(), missingHash.end())};
  LocalServer& server = serve(pki_->server());
  for (const std::string& body : cases) {
    console_.clear();
    server.enqueue("/checkin", {200, "application/x-protobuf", body, {}});
    const Answer got = exchange(server.url("/checkin"));
    ASSERT_TRUE(got.failed);
    EXPECT_EQ(got.error.domain, "com.orvane.protocol.error");
    EXPECT_EQ(got.error.code, 604);
    EXPECT_EQ(got.error.description, "");
    EXPECT_TRUE(console_.contains("Error: Exception when decoding protobuf: ")) << consoleText();
    EXPECT_FALSE(console_.contains("(<--) Decoding message"));
  }
}

TEST_F(OVProtobufClientTest, CheckinAnswersWithACommandComeBackTypedAndEveryDumpIsRedacted) {
  auto withCommand = MacOSCheckinResponse::builder()
                         .setStatus(1)
                         .setCheckinHash("hash-3")
                         .addAgentScriptConfiguration(agentScripts(kScriptKey))
                         .setCommandRequest(installRequest())
                         .build();
  auto withoutCommand = MacOSCheckinResponse::builder()
                            .setStatus(1)
                            .setCheckinHash("hash-4")
                            .addAgentScriptConfiguration(agentScripts(kScriptKey))
                            .build();
  LocalServer& server = serve(pki_->server());
  server.enqueue("/checkin", LocalServer::Response::protobuf(*withCommand));
  server.enqueue("/checkin", LocalServer::Response::protobuf(*withoutCommand));

  for (const auto& sent : {withCommand, withoutCommand}) {
    console_.clear();
    const Answer got = exchange(server.url("/checkin"));
    ASSERT_TRUE(got.succeeded) << got.error;
    auto checkin = std::static_pointer_cast<const MacOSCheckinResponse>(got.message);
    EXPECT_TRUE(checkin->isEqual(*sent));
    auto scripts = checkin->agentScriptConfigurationAtIndex(0)->getExtension(
        AgentScriptConfiguration::configuration());
    EXPECT_EQ(scripts->scriptAtIndex(0)->key(), kScriptKey) << "the caller's message is intact";
    EXPECT_FALSE(console_.contains(kScriptKey)) << consoleText();
    EXPECT_TRUE(console_.contains("<redacted>"));
  }

  // Decoded with the configurations registry, which knows no command extension: the answer is
  // decoded again with the command root's.
  console_.clear();
  server.enqueue("/checkin", LocalServer::Response::protobuf(*withCommand));
  const Answer got = exchange(server.url("/checkin"));
  auto checkin = std::static_pointer_cast<const MacOSCheckinResponse>(got.message);
  ASSERT_TRUE(checkin->commandRequest()->hasExtension(InstallAppRequest::request()));
  auto install = checkin->commandRequest()->getExtension(InstallAppRequest::request());
  ASSERT_EQ(install->installApps().size(), 1u);
  EXPECT_EQ(install->installAppsAtIndex(0)->app()->installUrl(), "https://apps.example/tool.zip");
}

TEST_F(OVProtobufClientTest, RequestDumpsAreRedacted) {
  auto credentials = RegistrationRequest_Credentials::builder()
                         .setUsername("ada")
                         .setPassword("correct horse battery staple")
                         .build();
  auto request = RegistrationRequest::builder()
                     .setType(4)
                     .setExtension(DeviceRegistrationRequest::request(),
                                   DeviceRegistrationRequest::builder()
                                       .setCredentials(credentials)
                                       .setClientDeviceIdentifier("serial")
                                       .setTermsAccepted(true)
                                       .build())
                     .build();
  OVURLRequest built =
      OVProtobufClient::buildRequest("https://server.example/enroll", "Agent/1", request.get());
  EXPECT_EQ(*built.body, request->data());
  EXPECT_TRUE(console_.contains("ada"));
  EXPECT_FALSE(console_.contains("correct horse")) << consoleText();
}

TEST_F(OVProtobufClientTest, PresentsTheClientIdentityOnlyWhenItHasOne) {
  LocalServer::Options options = serverOptions(pki_->server());
  options.clientCA = pki_->deviceCA();
  LocalServer& server = serve(options);
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("h").build();
  server.route("/checkin", [&](const LocalServer::Request&) {
    return LocalServer::Response::protobuf(*answer);
  });

  ASSERT_TRUE(exchange(server.url("/checkin")).succeeded);
  EXPECT_TRUE(console_.contains("Debug: client certificate challenge"));

  const TestPKI::Credential credential = pki_->issueClientCredential("device-serial-42");
  fs::create_directories(home_.settings().keyStoreFolder);
  ovTestWriteFile(OVLSecIdentity::identityFile(home_.settings()),
                  ovTestReadFile(credential.privateKey) + ovTestReadFile(credential.certificate));
  auto identity = OVLSecIdentity::loadIdentityFromKeyChain(home_.settings());
  ASSERT_TRUE(identity->isConfigured());
  client_->setIdentityRef(identity);
  EXPECT_EQ(client_->identityRef(), identity);
  ASSERT_TRUE(exchange(server.url("/checkin")).succeeded);

  client_->setIdentityRef(std::make_shared<OVLSecIdentity>());
  ASSERT_TRUE(exchange(server.url("/checkin")).succeeded);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].presentedClientCertificate);
  EXPECT_TRUE(requests[1].presentedClientCertificate);
  EXPECT_EQ(requests[1].clientCommonName, "device-serial-42");
  EXPECT_FALSE(requests[2].presentedClientCertificate);
}

TEST_F(OVProtobufClientTest, ServersThatDoNotVerifyAreRefusedWithTheTransportError) {
  for (const TestPKI::Credential& identity : {pki_->rogueServer(), pki_->otherHostServer()}) {
    LocalServer& server = serve(identity);
    const Answer got = exchange(server.url("/checkin"));
    ASSERT_TRUE(got.failed);
    EXPECT_EQ(got.error.domain, kOVTransportErrorDomain);
    EXPECT_EQ(got.error.code, kOVTransportErrorServerCertificate);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(OVProtobufClientTest, CancelGivesTheCancellationError) {
  LocalServer& server = serve(pki_->server());
  server.route("/checkin", [](const LocalServer::Request&) {
    std::this_thread::sleep_for(1s);
    return LocalServer::Response{};
  });
  OVGroup group;
  auto entry = group.enterScoped();
  auto error = std::make_shared<OVError>();
  client_->sendRequest(
      OVProtobufClient::buildRequest(server.url("/checkin"), "Agent/1", checkinRequest().get()),
      &MacOSCheckinResponse::messageClassInfo(), ConfigurationsRoot::extensionRegistry(),
      [entry](const OVHTTPURLResponse&, std::shared_ptr<const ovpb::Message>) { entry->leave(); },
      [entry, error](const OVError& failure) {
        *error = failure;
        entry->leave();
      });
  entry.reset();
  std::this_thread::sleep_for(100ms);
  client_->cancel();
  ASSERT_TRUE(group.waitFor(5s));
  EXPECT_EQ(error->domain, kOVTransportErrorDomain);
  EXPECT_EQ(error->code, kOVTransportErrorCancelled);
}

// A message that counts how often its printed form is made.
class CountingMessage : public ovpb::Message {
 public:
  static const ovpb::MessageClass& messageClassInfo() {
    static const ovpb::MessageClass info{"ov.Counting", "CountingMessage", nullptr, nullptr};
    return info;
  }
  const ovpb::MessageClass& messageClass() const override { return messageClassInfo(); }
  bool isInitialized() const override { return true; }
  size_t serializedSize() const override { return 0; }
  void writeToCodedOutputStream(ovpb::CodedOutputStream&) const override {}
  bool isEqual(const ovpb::Message& other) const override { return &other == this; }
  uint64_t hash() const override { return 0; }
  void writeDescription(std::string& out, const std::string&, bool redact) const override {
    ++descriptions;
    out += redact ? "counted: redacted\n" : "counted: plain\n";
  }
  mutable int descriptions = 0;
};

TEST_F(OVProtobufClientTest, DumpsAreNeitherFormattedNorWrittenBelowLevelProtocol) {
  CountingMessage message;
  OVLog::setLogLevel(OVLogLevelDebug);
  OVProtobufClient::dumpRequest("https://server.example/checkin", message);
  OVProtobufClient::dumpResponse(message);
  EXPECT_EQ(message.descriptions, 0);

  LocalServer& server = serve(pki_->server());
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("h").build();
  server.enqueue("/checkin", LocalServer::Response::protobuf(*answer));
  ASSERT_TRUE(exchange(server.url("/checkin")).succeeded);
  EXPECT_FALSE(console_.contains("(-->)"));
  EXPECT_FALSE(console_.contains("(<--)"));

  OVLog::setLogLevel(OVLogLevelProtocol);
  OVProtobufClient::dumpRequest("https://server.example/checkin", message);
  OVProtobufClient::dumpResponse(message);
  EXPECT_EQ(message.descriptions, 2);
  EXPECT_TRUE(
      console_.contains("Protocol: (-->) Encoding message of type CountingMessage to send "
                        "to https://server.example/checkin:\ncounted: redacted\n*** END "
                        "MESSAGE"));
  EXPECT_TRUE(console_.contains(
      "Protocol: (<--) Decoding message of type CountingMessage:\ncounted: redacted\n*** END "
      "MESSAGE"));
}

}  // namespace
