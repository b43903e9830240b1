/*
 * Drives a protobuf-over-HTTP client against a transport that plays back queued answers, and
 * checks both what the caller receives and what the log shows. Typically a test queues an answer
 * on transport_, then exchange() sends a check-in, waits on a group for one of the two callbacks
 * and returns an Answer to compare. An answer must be queued before the exchange that is to
 * receive it, and queued answers are used in order. The console recorder gathers lines across
 * exchanges, so loops that search it clear it first. Two doubles cover the rest: a transport that
 * completes before returning, and a message that counts its printings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "foundation/base/OVEscape.h"
#include "foundation/concurrency/OVGroup.h"
#include "foundation/device/OVDevice.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVProtobufClient.h"
#include "protocol/command/CommandRoot.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "protocol/macos/MacosRoot.h"
#include "protocol/registration/RegistrationRoot.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVScriptedTransport.h"
#include "testsupport/OVTestHome.h"

using namespace std::chrono_literals;

namespace {

// Put into scripts and then searched for in the console: one constant for both, so a dump that
// leaks the key cannot slip past a search for a different text.
constexpr const char* kScriptKey = "c2VjcmV0IHNjcmlwdCBrZXkgb2YgMzIgYnl0ZXMhIQ==";
// Serves both as the address of the requests and as the URL the queued protobuf answers claim to
// come from.
constexpr const char* kURL = "https://server.test/checkin";

// What one exchange gave its caller.
struct Answer {
  // Both flags start false and each callback sets only its own, so neither set means no callback
  // came and both set means two did.
  bool succeeded = false;
  bool failed = false;
  OVHTTPURLResponse response;
  std::shared_ptr<const ovpb::Message> message;
  OVError error;
  // Taken inside the callback, to be compared with the thread of the test.
  std::thread::id thread;
  bool onDelegateQueue = false;
};

// The key sits two levels down, in a script inside an extension of the configuration, so redaction
// has to reach nested messages to hide it.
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

// A command whose payload is an extension: a parser whose registry does not know InstallAppRequest
// cannot give it back typed, which the check-in test depends on.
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

// Copies by iterator range, so zero bytes inside the encoding do not end the string early.
std::string encoded(const ovpb::Message& message) {
  const ovpb::Bytes bytes = message.data();
  return std::string(bytes.begin(), bytes.end());
}

// Uses the exact content type the client takes for protobuf. Tests about other content types call
// OVScriptedTransport::answer themselves.
OVHTTPTaskResult protobufAnswer(const ovpb::Message& message, long status = 200) {
  return OVScriptedTransport::answer(status, kOVProtobufContentType, encoded(message), kURL);
}

// The judging of answers, decoding and the dumps, over a scripted transport.
class OVProtobufClientTest : public ::testing::Test {
 protected:
  // The client is handed the same transport the fixture keeps, so a test can queue answers and
  // read the sent requests through transport_ while the client uses it.
  void SetUp() override {
    device_ = std::make_shared<OVDevice>(home_.settings());
    transport_ = std::make_shared<OVScriptedTransport>();
    client_ = std::make_shared<OVProtobufClient>(device_, transport_);
  }

  // Built anew at each call. Comparing a sent body with a second call works because the device
  // facts and the fixed hash do not change within a test.
  std::shared_ptr<const MacOSCheckinRequest> checkinRequest() const {
    return MacOSCheckinRequest::builder()
        .setDeviceDetails(client_->deviceRegistrationDetail())
        .setCheckinHash("hash-1")
        .build();
  }

  // One check-in exchange, waited for the way Beaconer waits: on a group.
  Answer exchange(
      const ovpb::MessageClass* responseClass = &MacOSCheckinResponse::messageClassInfo()) {
    OVURLRequest request =
        OVProtobufClient::buildRequest(kURL, client_->userAgent(), checkinRequest().get());
    // Shared with the callbacks rather than kept on the stack: if the wait below times out, a late
    // callback still writes to a live object.
    auto answer = std::make_shared<Answer>();
    OVGroup group;
    // The group counts as busy from here, before the request leaves, so the wait cannot end before
    // a callback has run.
    auto entry = group.enterScoped();
    auto client = client_;
    // Must run inside the callback, since it records the current thread and queue. It holds its
    // own reference to the client, which therefore lives at least as long as the callbacks.
    auto note = [answer, client] {
      answer->thread = std::this_thread::get_id();
      answer->onDelegateQueue = client->session().isDelegateQueue();
    };
    // Each callback fills in the whole answer before it leaves the group; leaving first would let
    // the waiting thread copy a half-written Answer. The configurations registry is passed on
    // purpose: it knows the script extension but not the command ones.
    client_->sendRequest(
        request, responseClass, ConfigurationsRoot::extensionRegistry(),
        [answer, entry, note](const OVHTTPURLResponse& response,
                              std::shared_ptr<const ovpb::Message> message) {
          answer->succeeded = true;
          answer->response = response;
          answer->message = std::move(message);
          note();
          entry->leave();
        },
        [answer, entry, note](const OVError& error) {
          answer->failed = true;
          answer->error = error;
          note();
          entry->leave();
        });
    // Drops the local reference, so that from here on only the callbacks hold the entry.
    entry.reset();
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // A timeout is reported and the empty Answer still returned, so the caller's own ASSERT on
    // succeeded or failed stops the test.
    EXPECT_TRUE(group.waitFor(30s)) << "no callback";
    // Equal flags are the failure: false and false means neither callback ran, true and true means
    // both did.
    EXPECT_NE(answer->succeeded, answer->failed) << "exactly one callback";
    return *answer;
  }

  // Joined only to be printed beside a failed expectation, so the reader sees what was logged
  // instead.
  std::string consoleText() const {
    std::string text;
    for (const std::string& line : console_.lines()) text += line + "\n";
    return text;
  }

  // High enough for the protocol dumps to be written, which many expectations look for. Declared
  // first among the members, so it is set before the client exists and destroyed after it.
  OVScopedLogLevel logLevel_{OVLogLevelPacket};
  OVConsoleRecorder console_;
  OVTestHome home_;
  std::shared_ptr<OVDevice> device_;
  std::shared_ptr<OVScriptedTransport> transport_;
  std::shared_ptr<OVProtobufClient> client_;
};

TEST_F(OVProtobufClientTest, PostsTheRequestAndDecodesAProtobufAnswerOnTheDelegateQueue) {
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("hash-2").build();
  transport_->enqueue(protobufAnswer(*answer));

  const Answer got = exchange();
  ASSERT_TRUE(got.succeeded) << got.error;
  EXPECT_EQ(got.response.statusCode, 200);
  // Compares addresses: a message class is identified by its single static descriptor, not by its
  // name.
  ASSERT_EQ(&got.message->messageClass(), &MacOSCheckinResponse::messageClassInfo());
  EXPECT_TRUE(got.message->isEqual(*answer));
  EXPECT_NE(got.thread, std::this_thread::get_id());
  EXPECT_TRUE(got.onDelegateQueue);
  // exchange() returns once the callback has left the group, so the client must let go of the task
  // before it calls back, not afterwards.
  EXPECT_FALSE(client_->sessionTask());

  const auto exchanges = transport_->exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  // What the transport was handed, so the headers, timeout and body are checked as they would
  // leave the client.
  const OVURLRequest& sent = exchanges[0].request;
  EXPECT_EQ(sent.url, kURL);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.valueForHTTPHeaderField("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(sent.valueForHTTPHeaderField("Accept"), "application/x-protobuf");
  EXPECT_EQ(sent.valueForHTTPHeaderField("User-Agent"), device_->userAgent());
  EXPECT_EQ(sent.timeoutInterval, 30);
  ASSERT_TRUE(sent.body);
  // Parsed back and compared as a message instead of byte by byte.
  EXPECT_TRUE(MacOSCheckinRequest::parseFromData(*sent.body, MacosRoot::extensionRegistry())
                  ->isEqual(*checkinRequest()));

  EXPECT_TRUE(console_.contains(
      std::string("Protocol: (-->) Encoding message of type MacOSCheckinRequest to send to ") +
      kURL + ":\n"));
  // The end mark follows the description directly: the description brings its own final newline.
  EXPECT_TRUE(console_.contains("Protocol: (<--) Decoding message of type MacOSCheckinResponse:\n" +
                                answer->redactedDescription() + "*** END MESSAGE"));
}

// Work only a talking client needs runs once, before its first request leaves.
TEST_F(OVProtobufClientTest, RunsItsPreparationOnceJustBeforeItsFirstRequest) {
  // Holds, for each run of the preparation, how many requests had already reached the transport.
  std::vector<size_t> sentBefore;
  client_->setFirstRequestPreparation(
      [this, &sentBefore] { sentBefore.push_back(transport_->exchanges().size()); });
  // Setting the preparation must not run it; it waits for a request.
  EXPECT_TRUE(sentBefore.empty());
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("hash-2").build();
  for (int exchanged = 0; exchanged < 2; ++exchanged) {
    transport_->enqueue(protobufAnswer(*answer));
    ASSERT_TRUE(exchange().succeeded);
  }
  // One element of value 0, not an empty vector: the preparation ran once, with nothing sent yet.
  // Running before both requests would give {0, 1}, and running just after the first one {1}.
  EXPECT_EQ(sentBefore, std::vector<size_t>{0});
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
  // The serial and the MAC address may be missing on the machine running the test. The field must
  // then be left unset, not set to an empty string, while its getter still reads as empty.
  EXPECT_EQ(detail.hasRsn(), device_->deviceIdentifier().has_value());
  EXPECT_EQ(detail.rsn(), device_->deviceIdentifier().value_or(""));
  EXPECT_EQ(detail.hasWifiMac(), device_->deviceMAC().has_value());
  EXPECT_EQ(client_->userAgent(), device_->userAgent());

  // A null message still makes a POST with the usual headers and timeout, only without a body.
  OVURLRequest request =
      OVProtobufClient::buildRequest("https://server.example/retire", "Agent/1", nullptr);
  EXPECT_EQ(request.method, "POST");
  EXPECT_FALSE(request.body);
  EXPECT_EQ(request.timeoutInterval, 30);
  EXPECT_EQ(request.valueForHTTPHeaderField("User-Agent"), "Agent/1");
}

TEST_F(OVProtobufClientTest, AnswersWithoutAProtobufMessageFailWith605) {
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("hash-2").build();
  // `description` is what the caller gets and `logged` a part of the console line. They are kept
  // apart because they differ: a body that is not UTF-8 gives the caller an empty description but
  // the log a placeholder.
  struct Case {
    const char* name;
    OVHTTPTaskResult result;
    const ovpb::MessageClass* responseClass;
    std::string description;
    const char* logged;
  };
  // The content type is matched whole, so a charset parameter is enough to make a valid protobuf
  // body count as unexpected. That body is then quoted in its redacted form, not as raw bytes.
  // Without a response class, even a body with bytes in it is reported as an empty response.
  const Case cases[] = {
      {"text body", OVScriptedTransport::answer(200, "text/plain", "maintenance tonight"),
       &MacOSCheckinResponse::messageClassInfo(), "maintenance tonight",
       "Protocol: (<--) Got response code 200 with non-protobuf body (expected message of type "
       "MacOSCheckinResponse). Response body: maintenance tonight"},
      {"protobuf body, content type with a parameter",
       OVScriptedTransport::answer(200, "application/x-protobuf; charset=binary", encoded(*answer)),
       &MacOSCheckinResponse::messageClassInfo(), answer->redactedDescription(),
       "with non-protobuf body (expected message of type MacOSCheckinResponse)"},
      {"body that is not UTF-8",
       OVScriptedTransport::answer(201, "application/octet-stream", "\xff\xfe\x80"),
       &MacOSCheckinResponse::messageClassInfo(), "",
       "Protocol: (<--) Got response code 201 with non-protobuf body (expected message of type "
       "MacOSCheckinResponse). Response body: <Could not be converted to a string>"},
      {"empty body", OVScriptedTransport::answer(200, "application/x-protobuf", ""),
       &MacOSCheckinResponse::messageClassInfo(), "",
       "Protocol: (<--) Got response code 200 but received empty response (expected message of "
       "type MacOSCheckinResponse)."},
      {"no response class",
       OVScriptedTransport::answer(200, "application/x-protobuf", encoded(*answer)), nullptr, "",
       "Protocol: (<--) Got response code 200 but received empty response (expected message of "
       "type (null))."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Several cases log nearly the same sentence, so a line left by the case before could satisfy
    // this one.
    console_.clear();
    transport_->enqueue(test.result);
    const Answer got = exchange(test.responseClass);
    ASSERT_TRUE(got.failed);
    EXPECT_EQ(got.error.domain, "com.orvane.protocol.error");
    EXPECT_EQ(got.error.code, 605);
    EXPECT_EQ(got.error.description, test.description);
    EXPECT_TRUE(console_.contains(test.logged)) << consoleText();
  }
}

TEST_F(OVProtobufClientTest, UnexpectedAnswersAreShownRedactedBoundedAndEscaped) {
  // Its encoding is valid UTF-8, so it would pass for text.
  auto script = Script::builder()
                    .setId(7)
                    .setUuid("script-uuid")
                    .setVersion(1)
                    .setScriptUrl("https://scripts.example/7")
                    .setKey(kScriptKey)
                    .build();
  transport_->enqueue(OVScriptedTransport::answer(200, "text/plain", encoded(*script)));
  // The expected class is Script, so the client can recognise the body as a message despite
  // text/plain and describe it redacted. The content type still makes the exchange fail.
  const Answer secret = exchange(&Script::messageClassInfo());
  ASSERT_TRUE(secret.failed);
  EXPECT_EQ(secret.error.code, 605);
  EXPECT_EQ(secret.error.description, script->redactedDescription());
  EXPECT_FALSE(console_.contains(kScriptKey)) << consoleText();
  // Quoted in one line: the body is the server's, whatever it decodes to.
  EXPECT_TRUE(console_.contains("Response body: " +
                                ovu_escapeControlCharacters(script->redactedDescription())));

  // A newline and a terminal escape come first, where the cut cannot remove them. The long tail
  // then forces the text to be shortened.
  const std::string forged = "maintenance\nError: forged line\x1b[2J" + std::string(100000, 'x');
  transport_->enqueue(OVScriptedTransport::answer(200, "text/html", forged));
  const Answer text = exchange();
  ASSERT_TRUE(text.failed);
  EXPECT_EQ(text.error.code, 605);
  // rfind with position 0 matches only at the start, so this tests for a prefix. The doubled
  // backslashes expect the control characters spelled out as visible text.
  EXPECT_EQ(text.error.description.rfind("maintenance\\nError: forged line\\x1b[2J", 0), 0u)
      << text.error.description.substr(0, 80);
  // The body has 34 + 100000 = 100034 bytes. Cut at 2048 it leaves 97986, and the note "... (97986
  // more bytes)" adds 22 characters; escaping the two control characters adds at most 4 more, 2074
  // in all.
  EXPECT_LT(text.error.description.size(), 2100u);
  EXPECT_NE(text.error.description.find("more bytes)"), std::string::npos);
  // A real newline before "Error:" would let the server's text pass for a log line of its own.
  EXPECT_FALSE(console_.contains("\nError: forged"));
  EXPECT_FALSE(console_.contains("\x1b"));
  EXPECT_TRUE(console_.contains("Response body: maintenance\\nError: forged line"));
}

TEST_F(OVProtobufClientTest, HTTPErrorsCarryTheStatusWhateverTheBody) {
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("hash-2").build();
  // A body that would decode under status 200: the status has to be judged before the content type
  // and the body.
  transport_->enqueue(protobufAnswer(*answer, 500));
  transport_->enqueue(OVScriptedTransport::answer(401, "text/html", "<h1>who are you</h1>"));

  const Answer serverError = exchange();
  ASSERT_TRUE(serverError.failed);
  EXPECT_EQ(serverError.error.domain, "com.orvane.http.error");
  EXPECT_EQ(serverError.error.code, 500);
  EXPECT_EQ(serverError.error.description, "internal server error");

  // The second queued answer. Its HTML must not show up in the description, which comes from the
  // status alone.
  const Answer unauthorized = exchange();
  EXPECT_EQ(unauthorized.error.code, 401);
  EXPECT_EQ(unauthorized.error.description, "unauthorized");
}

TEST_F(OVProtobufClientTest, TransportErrorsReachTheCallerUnchanged) {
  // Domain, code and text are all checked below, because the client must pass the error on and not
  // wrap it in one of its own.
  transport_->enqueue(OVScriptedTransport::failure(kOVTransportErrorTimedOut, "no byte in time"));
  const Answer got = exchange();
  ASSERT_TRUE(got.failed);
  EXPECT_EQ(got.error.domain, kOVTransportErrorDomain);
  EXPECT_EQ(got.error.code, kOVTransportErrorTimedOut);
  EXPECT_EQ(got.error.description, "no byte in time");
}

TEST_F(OVProtobufClientTest, UndecodableAnswersFailWith604AndLogTheException) {
  auto missingHash = MacOSCheckinResponse::builder().setStatus(1).buildPartial();
  // Two ways to fail. The first bytes open a length-delimited field 1 whose length never ends, as
  // both 0xff bytes announce another one to follow. The second body parses, but lacks the check-in
  // hash the message requires, which buildPartial() allows the test to leave out.
  const std::string cases[] = {std::string("\x0a\xff\xff", 3), encoded(*missingHash)};
  for (const std::string& body : cases) {
    console_.clear();
    transport_->enqueue(OVScriptedTransport::answer(200, "application/x-protobuf", body));
    const Answer got = exchange();
    ASSERT_TRUE(got.failed);
    EXPECT_EQ(got.error.domain, "com.orvane.protocol.error");
    EXPECT_EQ(got.error.code, 604);
    // The reason goes to the log only; the caller has just the code to go by.
    EXPECT_EQ(got.error.description, "");
    EXPECT_TRUE(console_.contains("Error: Exception when decoding protobuf: ")) << consoleText();
    // The dump of an answer is written only once decoding has succeeded.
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
  transport_->enqueue(protobufAnswer(*withCommand));
  transport_->enqueue(protobufAnswer(*withoutCommand));

  // With and without a command, because the two take different ways through decoding, and a dump
  // on either could show the key.
  for (const auto& sent : {withCommand, withoutCommand}) {
    console_.clear();
    const Answer got = exchange();
    ASSERT_TRUE(got.succeeded) << got.error;
    // A static cast does not check the type; it holds because this class was asked for. The
    // isEqual() below compares the contents.
    auto checkin = std::static_pointer_cast<const MacOSCheckinResponse>(got.message);
    EXPECT_TRUE(checkin->isEqual(*sent));
    auto scripts = checkin->agentScriptConfigurationAtIndex(0)->getExtension(
        AgentScriptConfiguration::configuration());
    // Redaction may change only the printed form. If it altered the message itself, the scripts
    // would reach the caller without their key.
    EXPECT_EQ(scripts->scriptAtIndex(0)->key(), kScriptKey) << "the caller's message is intact";
    EXPECT_FALSE(console_.contains(kScriptKey)) << consoleText();
    EXPECT_TRUE(console_.contains("<redacted>"));
  }

  // Decoded with the configurations registry, which knows no command extension: the answer is
  // decoded again with the command root's.
  transport_->enqueue(protobufAnswer(*withCommand));
  const Answer got = exchange();
  auto checkin = std::static_pointer_cast<const MacOSCheckinResponse>(got.message);
  // Present only if the second decoding took place; with the first registry alone the command's
  // extension would not be known.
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
  // The dump hides the password, but the body sent must still carry it, or enrolment would go out
  // without credentials.
  EXPECT_EQ(*built.body, request->data());
  // Shows that a dump was written at all. Without this, the check for the missing password would
  // also pass on an empty console.
  EXPECT_TRUE(console_.contains("ada"));
  EXPECT_FALSE(console_.contains("correct horse")) << consoleText();
}

TEST_F(OVProtobufClientTest, CancelGivesTheCancellationErrorAndClearsTheTask) {
  OVGroup group;
  auto entry = group.enterScoped();
  auto error = std::make_shared<OVError>();
  // No answer is queued, so the exchange is still open when the task is compared below. The
  // success callback leaves the group too: a wrong outcome then fails at once on the empty error
  // instead of after 30 seconds.
  std::shared_ptr<OVHTTPTask> task = client_->sendRequest(
      OVProtobufClient::buildRequest(kURL, "Agent/1", checkinRequest().get()),
      &MacOSCheckinResponse::messageClassInfo(), ConfigurationsRoot::extensionRegistry(),
      [entry](const OVHTTPURLResponse&, std::shared_ptr<const ovpb::Message>) { entry->leave(); },
      [entry, error](const OVError& failure) {
        *error = failure;
        entry->leave();
      });
  entry.reset();
  // The client keeps the very task it returned, which is what cancel() acts on.
  EXPECT_EQ(client_->sessionTask(), task);
  client_->cancel();
  ASSERT_TRUE(group.waitFor(30s));
  EXPECT_EQ(error->domain, kOVTransportErrorDomain);
  EXPECT_EQ(error->code, kOVTransportErrorCancelled);
  EXPECT_FALSE(client_->sessionTask());
}

// A transport may finish an exchange on its delegate queue before dataTask has returned (one
// invalidated completes at once): the client calls it without holding its own lock, which the
// completion takes, and keeps no finished task.
class TransportFinishingBeforeItReturns : public OVScriptedTransport {
 public:
  std::shared_ptr<OVHTTPTask> dataTask(OVURLRequest request, Completion completion) override {
    // Shared, since the completion may outlive this call when the wait below times out.
    auto finished = std::make_shared<std::promise<void>>();
    // The promise is fulfilled after the client's completion has returned, so a ready future means
    // the client is completely done with the exchange.
    std::shared_ptr<OVHTTPTask> task = OVScriptedTransport::dataTask(
        std::move(request), [completion = std::move(completion), finished](OVHTTPTaskResult r) {
          completion(std::move(r));
          finished->set_value();
        });
    // If the client held its lock across this call, the completion would block on it while this
    // thread waits for the completion. The time limit turns that deadlock into a false flag and a
    // failed test.
    finishedBeforeReturning = finished->get_future().wait_for(30s) == std::future_status::ready;
    return task;
  }

  bool finishedBeforeReturning = false;
};

TEST_F(OVProtobufClientTest, AnExchangeFinishedBeforeTheTransportReturnsIsNotKept) {
  auto transport = std::make_shared<TransportFinishingBeforeItReturns>();
  auto client = std::make_shared<OVProtobufClient>(device_, transport);
  transport->enqueue(OVScriptedTransport::failure(kOVTransportErrorCancelled, "cancelled"));
  auto error = std::make_shared<OVError>();
  // No group is needed: the transport waits for the completion inside this call, so the error is
  // already written when it returns.
  client->sendRequest(
      OVProtobufClient::buildRequest(kURL, "Agent/1", checkinRequest().get()),
      &MacOSCheckinResponse::messageClassInfo(), ConfigurationsRoot::extensionRegistry(),
      [](const OVHTTPURLResponse&, std::shared_ptr<const ovpb::Message>) {},
      [error](const OVError& failure) { *error = failure; });
  EXPECT_TRUE(transport->finishedBeforeReturning);
  EXPECT_EQ(error->code, kOVTransportErrorCancelled);
  // The client gets the task from the transport only after the completion has run. Storing it
  // then, without noticing that it is finished, would keep it forever.
  EXPECT_FALSE(client->sessionTask());
}

TEST_F(OVProtobufClientTest, ReportsClientCertificateChallengesAtLevelDebug) {
  transport_->challenge();
  OVGroup group;
  auto entry = group.enterScoped();
  // Queued behind the challenge as a marker: once it has run, the challenge has been reported.
  // This relies on the queue running its work in the order given.
  transport_->async([entry] { entry->leave(); });
  entry.reset();
  ASSERT_TRUE(group.waitFor(30s));
  EXPECT_TRUE(console_.contains("Debug: client certificate challenge"));
}

// A message that counts how often its printed form is made.
class CountingMessage : public ovpb::Message {
 public:
  static const ovpb::MessageClass& messageClassInfo() {
    // A static local, so every call gives the same address, by which message classes are compared.
    static const ovpb::MessageClass info{"ov.Counting", "CountingMessage", nullptr, nullptr};
    return info;
  }
  const ovpb::MessageClass& messageClass() const override { return messageClassInfo(); }
  bool isInitialized() const override { return true; }
  // Must agree with the writer below, which puts out no bytes.
  size_t serializedSize() const override { return 0; }
  void writeToCodedOutputStream(ovpb::CodedOutputStream&) const override {}
  bool isEqual(const ovpb::Message& other) const override { return &other == this; }
  uint64_t hash() const override { return 0; }
  // Counts the call and tells in its text which form was asked for, so a dump made without
  // redaction shows in the console as "counted: plain".
  void writeDescription(std::string& out, const std::string&, bool redact) const override {
    ++descriptions;
    out += redact ? "counted: redacted\n" : "counted: plain\n";
  }
  // Mutable because printing is a const operation on a message.
  mutable int descriptions = 0;
};

TEST_F(OVProtobufClientTest, DumpsAreNeitherFormattedNorWrittenBelowLevelProtocol) {
  CountingMessage message;
  logLevel_.set(OVLogLevelDebug);
  OVProtobufClient::dumpRequest("https://server.example/checkin", message);
  OVProtobufClient::dumpResponse(message);
  // The console could only show that nothing was written. The count also shows that the text was
  // not built and then thrown away.
  EXPECT_EQ(message.descriptions, 0);

  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("h").build();
  transport_->enqueue(protobufAnswer(*answer));
  // The same through a real exchange: the message still arrives when nothing is dumped.
  ASSERT_TRUE(exchange().succeeded);
  EXPECT_FALSE(console_.contains("(-->)"));
  EXPECT_FALSE(console_.contains("(<--)"));

  logLevel_.set(OVLogLevelProtocol);
  OVProtobufClient::dumpRequest("https://server.example/checkin", message);
  OVProtobufClient::dumpResponse(message);
  // Once for each of the two dumps, so neither formats its message twice.
  EXPECT_EQ(message.descriptions, 2);
  EXPECT_TRUE(
      console_.contains("Protocol: (-->) Encoding message of type CountingMessage to send "
                        "to https://server.example/checkin:\ncounted: redacted\n*** END "
                        "MESSAGE"));
  EXPECT_TRUE(console_.contains(
      "Protocol: (<--) Decoding message of type CountingMessage:\ncounted: redacted\n*** END "
      "MESSAGE"));
}

// A 4xx answer is the client's HTTP error whatever it carries: never decoded, even when its
// body is a message of the expected class under the protobuf content type.
TEST_F(OVProtobufClientTest, ClientErrorStatusesAreHTTPErrorsNeverDecoded) {
  auto answer = MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("hash-2").build();
  // The texts are the client's own wording. 499 stands for the 4xx codes without a text of their
  // own, which share a general one.
  const struct {
    long status;
    const char* text;
  } cases[] = {
      {400, "bad request"},
      {401, "unauthorized"},
      {403, "forbidden"},
      {404, "not found"},
      {409, "conflict"},
      {410, "no longer exists"},
      {422, "unprocessable request"},
      {429, "too many requests"},
      {499, "client error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    transport_->enqueue(protobufAnswer(*answer, c.status));
    const Answer got = exchange();
    ASSERT_TRUE(got.failed);
    EXPECT_EQ(got.message, nullptr);
    EXPECT_EQ(got.error.domain, "com.orvane.http.error");
    EXPECT_EQ(got.error.code, c.status);
    EXPECT_EQ(got.error.description, c.text);
    // No decoding error is attached either, as would be likely had the body been tried first.
    EXPECT_EQ(got.error.underlying, nullptr);
  }
}

// A long body quoted in an error description is cut where a character begins: a character of
// two, three or four bytes that straddles the limit is left out whole.
TEST_F(OVProtobufClientTest, ALongBodyIsCutWhereACharacterBegins) {
  // Has to equal the client's own limit, in bytes and not in characters; the lengths below are
  // worked out from it.
  constexpr size_t kLimit = 2048;
  for (const std::string character : {"\u00e9", "\u20ac", "\U0001F600"}) {
    // The character begins `before` bytes ahead of the limit; 0 puts a boundary at the limit.
    for (size_t before = 0; before < character.size(); ++before) {
      SCOPED_TRACE(::testing::Message() << character.size() << "-byte character, " << before
                                        << " bytes before the limit");
      // Padding of one-byte characters places the first long one exactly `before` bytes ahead of
      // the limit, and the loop after it runs at least 100 bytes past the limit so that a cut is
      // needed.
      std::string body(kLimit - before, 'a');
      while (body.size() < kLimit + 100) body += character;
      transport_->enqueue(OVScriptedTransport::answer(200, "text/plain", body));

      const Answer got = exchange();
      ASSERT_TRUE(got.failed);
      ASSERT_EQ(got.error.code, 605);
      // For the three-byte character with `before` 1, the padding is 2047 bytes and the first
      // character covers bytes 2047 to 2049. Cutting at 2048 would split it, so 2047 are kept. The
      // body grows to 2047 + 34 * 3 = 2149 bytes, and the note says 102 more bytes.
      const size_t kept = before == 0 ? kLimit : kLimit - before;
      EXPECT_EQ(got.error.description, body.substr(0, kept) + "... (" +
                                           std::to_string(body.size() - kept) + " more bytes)");
    }
  }
}

}  // namespace
