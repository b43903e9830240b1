#include "app/core/OVRegistrationWizard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "app/core/OVWizardMessages.h"
#include "app/core/tests/OVWizardTestDoubles.h"
#include "foundation/base/OVErrorCodes.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/OVPumpedExecutor.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVScriptedTransport.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"
#include "testsupport/TestPKI.h"

namespace {

class RecordingDeviceSetup : public OVWizardDeviceSetup {
 public:
  bool isRegistered() const override { return registered; }
  std::string server() const override { return "checkin.example.com"; }
  void finishRegistration(std::shared_ptr<OVRegistrationModel>) override {
    ++finished;
    registered = true;
  }
  void monitorRegistration() override {
    monitoring = true;
    ++monitorStarts;
  }
  void stopMonitoringRegistration() override { monitoring = false; }
  bool checkRegistration() const override { return fileExists; }

  bool registered = false;
  bool fileExists = true;
  bool monitoring = false;
  int monitorStarts = 0;
  int finished = 0;
};

class OVRegistrationWizardTests : public testing::Test {
 protected:
  void SetUp() override { home_.settings().keyStoreFolder = home_.path() / "keys"; }

  std::shared_ptr<OVRegistrationWizard> makeWizard() {
    OVRegistrationWizard::Environment environment;
    environment.executor = executor_;
    environment.makeEnrolment =
        [this](std::weak_ptr<OVMutualAuthRegistrationManagerClient> client) {
          auto enrolment = std::make_shared<ScriptedEnrolment>(client);
          enrolment->silent_ = nextSilent_;
          enrolments_.push_back(enrolment);
          // The manager reports its first state while it is being made.
          if (reportWhenMade_) enrolment->report(OVRegistrationState::NeedsUsername);
          return enrolment;
        };
    environment.deviceSetup = device_;
    environment.surfaces = surfaces_;
    environment.termsTransport = transport_;
    environment.timer = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      timers_.emplace_back(delay, std::move(work));
    };
    auto wizard = OVRegistrationWizard::create(home_.settings(), std::move(environment));
    wizard->load();
    executor_->runPending();
    return wizard;
  }

  OVUserDefaults defaults() { return OVUserDefaults::standardUserDefaults(home_.settings()); }

  // The terms answer comes back on the transport's queue, then hops to the wizard's executor.
  void pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kOVTestWaitLimit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (executor_->runPending() == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(done());
  }

  // Waits until the transport has delivered the terms answer it holds, then runs what that
  // handed to the wizard's executor.
  void drainTermsAnswer() {
    auto delivered = std::make_shared<std::promise<void>>();
    transport_->async([delivered] { delivered->set_value(); });
    ASSERT_TRUE(ovTestBecomesReady(delivered->get_future(), "the transport's terms answer"));
    executor_->runPending();
  }

  ScriptedEnrolment& enrolment() { return *enrolments_.back(); }

  // The certificate the app store page authenticates with, in the key store.
  void installAppStoreCertificate() {
    TestPKI pki(home_.path() / "pki");
    ovTestInstallAppStoreCertificate(home_.settings(), pki);
  }

  // Takes the wizard to the credentials state with the native form of `mode`.
  void toCredentials(OVRegistrationWizard& wizard, int32_t mode = 1) {
    wizard.serverUsernamePage().usernameText = " alice ";
    wizard.serverUsernameTextDidChange();
    wizard.doNext();
    enrolment().authInfo_ = OVRegistrationAuthInfo::authInfoWithAuthMode(mode);
    enrolment().report(OVRegistrationState::NeedsCredentials);
    executor_->runPending();
  }

  OVTestHome home_;
  std::shared_ptr<OVPumpedExecutor> executor_ = std::make_shared<OVPumpedExecutor>();
  std::shared_ptr<RecordingDeviceSetup> device_ = std::make_shared<RecordingDeviceSetup>();
  std::shared_ptr<RecordingSurfaces> surfaces_ = std::make_shared<RecordingSurfaces>();
  std::shared_ptr<OVScriptedTransport> transport_ = std::make_shared<OVScriptedTransport>();
  std::vector<std::shared_ptr<ScriptedEnrolment>> enrolments_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
  bool nextSilent_ = false;
  bool reportWhenMade_ = true;
};

TEST_F(OVRegistrationWizardTests, LoadsAtTheServerPageWithTheLicence) {
  ASSERT_TRUE(defaults().setObject("ServerName", OVPlistValue(std::string("mdm.example.com"))));
  auto wizard = makeWizard();
  ASSERT_EQ(enrolments_.size(), 1u);
  EXPECT_EQ(enrolment().calls, std::vector<std::string>{"url mdm.example.com"});
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_TRUE(wizard->eulaPage().shown);
  EXPECT_EQ(wizard->buttonPanel().nextTitle, "Next");
  EXPECT_FALSE(wizard->buttonPanel().backShown);
  EXPECT_FALSE(wizard->buttonPanel().nextEnabled);
  // The report made while the manager was being made reached the wizard: state 0 hides the
  // server field.
  EXPECT_FALSE(wizard->serverUsernamePage().serverFieldShown);
  EXPECT_EQ(defaults().stringForKey("AppStorePageURL"), "");

  wizard->eulaPage().dontShowAgain = true;
  wizard->eulaButtonClicked("Other");
  EXPECT_TRUE(wizard->eulaPage().shown);
  wizard->eulaButtonClicked("IAgree");
  EXPECT_FALSE(wizard->eulaPage().shown);
  EXPECT_TRUE(defaults().boolForKey("DontShowEULA"));
}

TEST_F(OVRegistrationWizardTests, SilentEnrolmentHidesTheServerPageAndTheLicence) {
  nextSilent_ = true;
  auto wizard = makeWizard();
  EXPECT_FALSE(wizard->eulaPage().shown);
  EXPECT_TRUE(wizard->serverUsernamePage().hidden);
  EXPECT_TRUE(wizard->messageSpinnerPage().busy);
  EXPECT_EQ(wizard->messageSpinnerPage().message,
            (OVPageMessage{OVPageMessage::Info, "Registration in progress..."}));
  enrolment().report(OVRegistrationState::Registered);
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
}

TEST_F(OVRegistrationWizardTests, WalksFromServerToCredentialsToRegistered) {
  auto wizard = makeWizard();
  wizard->serverUsernamePage().usernameText = " alice ";
  wizard->serverUsernamePage().serverAddressText = " ";
  wizard->serverUsernameTextDidChange();
  EXPECT_TRUE(wizard->buttonPanel().nextEnabled);
  wizard->doNext();
  EXPECT_TRUE(wizard->messageSpinnerPage().busy);
  EXPECT_EQ(enrolment().calls.back(), "user alice server -");

  // The manager found no server for the name by itself: the field comes with the reason.
  enrolment().report(OVRegistrationState::NeedsServer);
  executor_->runPending();
  EXPECT_TRUE(wizard->serverUsernamePage().serverFieldShown);
  EXPECT_EQ(wizard->serverUsernamePage().focus, OVServerUsernamePage::ServerAddressField);
  EXPECT_FALSE(wizard->messageSpinnerPage().busy);
  EXPECT_EQ(wizard->messageSpinnerPage().message,
            (OVPageMessage{OVPageMessage::Info,
                           "Tidewell could not find your organisation's server by itself: enter "
                           "its address."}));

  // The report arrives on another thread; the wizard handles it only on its executor.
  enrolment().authInfo_ =
      OVRegistrationAuthInfo::authInfoWithAuthMode(OVRegistrationAuthInfo::kAuthModePinAndPassword);
  std::thread([&] { enrolment().report(OVRegistrationState::NeedsCredentials); }).join();
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::NativeCredentials);
  EXPECT_EQ(wizard->passwordPage().layout, OVPasswordFieldLayout::PasswordAndPIN);
  EXPECT_EQ(wizard->buttonPanel().nextTitle, "Register");
  EXPECT_TRUE(wizard->buttonPanel().backEnabled);
  EXPECT_FALSE(wizard->buttonPanel().nextEnabled);
  EXPECT_EQ(wizard->usernamePage().usernameLine, "Username: alice");
  EXPECT_EQ(defaults().stringForKey("RegisteredUserName"), "alice");

  wizard->passwordPage().passwordText = "pw";
  wizard->passwordTextDidChange();
  EXPECT_FALSE(wizard->buttonPanel().nextEnabled);
  wizard->passwordPage().pinText = "1234";
  wizard->passwordTextDidChange();
  EXPECT_TRUE(wizard->buttonPanel().nextEnabled);
  wizard->doNext();
  EXPECT_EQ(enrolment().calls.back(), "auth 'pw' pin '1234' attempt");
  EXPECT_TRUE(wizard->passwordPage().busy);
  EXPECT_FALSE(wizard->buttonPanel().nextEnabled);

  installAppStoreCertificate();
  ASSERT_TRUE(defaults().setObject("AppStorePageURL",
                                   OVPlistValue(std::string("https://store.example/apps"))));
  enrolment().report(OVRegistrationState::Registered);
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
  EXPECT_EQ(device_->finished, 1);
  EXPECT_TRUE(device_->monitoring);
  EXPECT_FALSE(wizard->buttonPanel().shown);
  EXPECT_EQ(wizard->passwordPage().passwordText, "");

  // The app store page follows two seconds later.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].first, std::chrono::milliseconds(2000));
  timers_[0].second();
  EXPECT_EQ(surfaces_->events.back(), "store https://store.example/apps");
}

// The wizard's own words where it has them; a connection that failed says first what the person
// can check, then the transport's own reason on a line of its own.
TEST_F(OVRegistrationWizardTests, ErrorsShowOnThePageOfTheState) {
  struct Case {
    OVError error;
    std::string text;
  };
  const Case cases[] = {
      {{kOVProtocolErrorDomain, 603, "bad", nullptr}, "Incorrect username or passcode"},
      {{kOVHTTPErrorDomain, 500, "internal server error", nullptr},
       "The server failed to handle the request: internal server error"},
      {{kOVProtocolErrorDomain, kOVProtocolErrorNoProfile, "", nullptr}, "Unknown Error"},
      {{kOVTransportErrorDomain, kOVTransportErrorCannotConnect,
        "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", nullptr},
       "The server cannot be reached: check its address and your network."},
      {{kOVTransportErrorDomain, kOVTransportErrorCannotFindHost,
        "Could not resolve host: mdm.example.invalid", nullptr},
       "The server's name is unknown: check its address."},
      {{kOVTransportErrorDomain, kOVTransportErrorServerCertificate,
        "SSL certificate problem: unable to get local issuer certificate", nullptr},
       "The server is not trusted: its certificate could not be verified."},
      {{kOVTransportErrorDomain, kOVTransportErrorTimedOut, "", nullptr},
       "The server did not answer in time: check its address and your network."},
      {{kOVTransportErrorDomain, kOVTransportErrorTooLarge, "the answer is too large", nullptr},
       "The server's answer was larger than Tidewell takes: check its address."},
      {{kOVTransportErrorDomain, kOVTransportErrorConnectionLost,
        "getpeername() failed with errno 107: Transport endpoint is not connected", nullptr},
       "The connection to the server broke off: try again."},
      {{kOVTransportErrorDomain, kOVTransportErrorUnknown, "Send failure: Broken pipe", nullptr},
       "The exchange with the server failed: try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto wizard = makeWizard();
    enrolment().fail(c.error);
    executor_->runPending();
    EXPECT_EQ(wizard->messageSpinnerPage().message, (OVPageMessage{OVPageMessage::Error, c.text}));

    toCredentials(*wizard);
    wizard->passwordPage().passwordText = "pw";
    wizard->doNext();
    enrolment().fail(c.error);
    executor_->runPending();
    EXPECT_EQ(wizard->passwordPage().message, (OVPageMessage{OVPageMessage::Error, c.text}));
    EXPECT_FALSE(wizard->passwordPage().busy);
    EXPECT_TRUE(wizard->buttonPanel().backEnabled);
    EXPECT_TRUE(wizard->buttonPanel().nextEnabled);
    // A repeated report of the same state keeps the message.
    enrolment().report(OVRegistrationState::NeedsCredentials);
    executor_->runPending();
    EXPECT_EQ(wizard->passwordPage().message, (OVPageMessage{OVPageMessage::Error, c.text}));
  }
}

TEST_F(OVRegistrationWizardTests, BackReturnsToTheServerPageFromBothCredentialStates) {
  for (bool web : {false, true}) {
    SCOPED_TRACE(web);
    auto wizard = makeWizard();
    wizard->serverUsernamePage().usernameText = "alice";
    wizard->doNext();
    enrolment().authInfo_ =
        web ? OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://login.example/start")
            : OVRegistrationAuthInfo::authInfoWithAuthMode(1);
    enrolment().report(OVRegistrationState::NeedsCredentials);
    executor_->runPending();
    EXPECT_EQ(wizard->state(), web ? OVWizardState::WebLogin : OVWizardState::NativeCredentials);
    EXPECT_TRUE(wizard->buttonPanel().backShown);
    wizard->passwordPage().passwordText = "pw";
    surfaces_->events.clear();

    wizard->goBack();
    EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
    EXPECT_EQ(enrolment().calls.back(), "auth '' pin ''");
    EXPECT_EQ(wizard->passwordPage().passwordText, "");
    EXPECT_EQ(wizard->serverUsernamePage().usernameText, "alice");
    EXPECT_EQ(surfaces_->events,
              web ? std::vector<std::string>{"hide web"} : std::vector<std::string>{});
  }
}

// The manager answers Back's clearing of the credentials by asking for them again; the wizard
// stays on the server page until Next asks the manager again.
TEST_F(OVRegistrationWizardTests, BackStaysBackWhenTheManagerAsksForTheCredentialsAgain) {
  auto wizard = makeWizard();
  toCredentials(*wizard);
  wizard->goBack();
  enrolment().report(OVRegistrationState::NeedsCredentials);
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_TRUE(wizard->buttonPanel().nextEnabled);

  // The answer to Back may also come after Next gave a new name, which made the manager drop
  // its scheme and ask the server again; the server's answer is what leads on.
  wizard->serverUsernamePage().usernameText = "alicia";
  wizard->doNext();
  enrolment().authInfo_.reset();
  enrolment().report(OVRegistrationState::NeedsCredentials);
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_TRUE(wizard->messageSpinnerPage().busy);
  enrolment().authInfo_ = OVRegistrationAuthInfo::authInfoWithAuthMode(1);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::NativeCredentials);
}

// A new manager reports that it needs a user name a moment after the server page appeared: a
// name typed meanwhile keeps Next enabled, so Enter goes on.
TEST_F(OVRegistrationWizardTests, ANameTypedBeforeTheManagersFirstReportKeepsNextEnabled) {
  reportWhenMade_ = false;
  auto wizard = makeWizard();
  wizard->serverUsernamePage().usernameText = "alice";
  wizard->serverUsernameTextDidChange();
  enrolment().report(OVRegistrationState::NeedsUsername);
  executor_->runPending();
  EXPECT_TRUE(wizard->buttonPanel().nextEnabled);
  EXPECT_FALSE(wizard->buttonPanel().backEnabled);
}

TEST_F(OVRegistrationWizardTests, BackShowsTheServerFieldOnlyWhenTheManagerHadAskedForIt) {
  for (bool askedForServer : {false, true}) {
    SCOPED_TRACE(askedForServer);
    auto wizard = makeWizard();
    ASSERT_FALSE(wizard->serverUsernamePage().serverFieldShown);
    wizard->serverUsernamePage().usernameText = "alice";
    wizard->doNext();
    if (askedForServer) {
      enrolment().report(OVRegistrationState::NeedsServer);
      executor_->runPending();
      wizard->serverUsernamePage().serverAddressText = "mdm.example.com";
      wizard->doNext();
    }
    toCredentials(*wizard);
    wizard->goBack();
    EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
    EXPECT_EQ(wizard->serverUsernamePage().serverFieldShown, askedForServer);
  }
}

// The remembered server hides the server field. When it cannot be reached, the field comes back
// holding it, so that the user can correct it; any answer from the server keeps it hidden.
// The remembered address may be one that cannot be reached, or the check-in server of an
// earlier enrolment, which lets in only enrolled computers and breaks off the connection: either
// way the field comes back, with words of the wizard's own, never the transport's.
TEST_F(OVRegistrationWizardTests, ARememberedServerThatGaveNoAnswerCanBeCorrected) {
  struct Case {
    const char* name;
    OVError error;
    bool fieldShown;
    std::string text;
  };
  const Case cases[] = {
      {"cannot connect",
       {kOVTransportErrorDomain, kOVTransportErrorCannotConnect,
        "Failed to connect to mdm.example.com port 443", nullptr},
       true,
       "The server cannot be reached: check its address and your network."},
      {"no such host",
       {kOVTransportErrorDomain, kOVTransportErrorCannotFindHost, "", nullptr},
       true,
       "The server's name is unknown: check its address."},
      {"timed out",
       {kOVTransportErrorDomain, kOVTransportErrorTimedOut, "", nullptr},
       true,
       "The server did not answer in time: check its address and your network."},
      {"another server's certificate",
       {kOVTransportErrorDomain, kOVTransportErrorServerCertificate, "", nullptr},
       true,
       "The server is not trusted: its certificate could not be verified."},
      {"the connection broken off",
       {kOVTransportErrorDomain, kOVTransportErrorConnectionLost,
        "getpeername() failed with errno 107: Transport endpoint is not connected", nullptr},
       true,
       kOVServerCannotEnrolText},
      {"no answer",
       {kOVTransportErrorDomain, kOVTransportErrorNoResponse, "Empty reply from server", nullptr},
       true,
       kOVServerCannotEnrolText},
      {"a failure the transport does not name",
       {kOVTransportErrorDomain, kOVTransportErrorUnknown, "Send failure: Broken pipe", nullptr},
       true,
       kOVServerCannotEnrolText},
      {"an HTTP error",
       {kOVHTTPErrorDomain, 500, "internal server error", nullptr},
       false,
       "The server failed to handle the request: internal server error"},
      {"refused credentials",
       {kOVProtocolErrorDomain, kOVProtocolErrorRefused, "", nullptr},
       false,
       "Incorrect username or passcode"},
  };
  ASSERT_TRUE(defaults().setObject("ServerName", OVPlistValue(std::string("mdm.example.com"))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wizard = makeWizard();
    ASSERT_FALSE(wizard->serverUsernamePage().serverFieldShown);
    wizard->serverUsernamePage().usernameText = "alice";
    wizard->serverUsernameTextDidChange();
    wizard->doNext();
    EXPECT_EQ(enrolment().calls.back(), "user alice server mdm.example.com");

    enrolment().report(OVRegistrationState::Failed);
    enrolment().fail(c.error);
    executor_->runPending();
    EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
    EXPECT_EQ(wizard->messageSpinnerPage().message, (OVPageMessage{OVPageMessage::Error, c.text}));
    EXPECT_EQ(wizard->serverUsernamePage().serverFieldShown, c.fieldShown);
    EXPECT_EQ(wizard->serverUsernamePage().serverAddressText, "mdm.example.com");
    if (!c.fieldShown) continue;
    EXPECT_EQ(wizard->serverUsernamePage().focus, OVServerUsernamePage::ServerAddressField);
    wizard->serverUsernamePage().serverAddressText = "mdm.corrected.example";
    wizard->serverUsernameTextDidChange();
    ASSERT_TRUE(wizard->buttonPanel().nextEnabled);
    wizard->doNext();
    EXPECT_EQ(enrolment().calls.back(), "user alice server mdm.corrected.example");
  }
}

// Without a remembered server the manager looked for the server itself: an unreachable address
// is then not the user's to correct, and the server field stays as the manager left it.
TEST_F(OVRegistrationWizardTests, WithoutARememberedServerAnUnreachableServerKeepsTheFieldHidden) {
  auto wizard = makeWizard();
  ASSERT_FALSE(wizard->serverUsernamePage().serverFieldShown);
  wizard->serverUsernamePage().usernameText = "alice";
  wizard->serverUsernameTextDidChange();
  wizard->doNext();
  ASSERT_EQ(enrolment().calls.back(), "user alice server -");

  enrolment().report(OVRegistrationState::Failed);
  enrolment().fail({kOVTransportErrorDomain, kOVTransportErrorCannotConnect, "", nullptr});
  executor_->runPending();
  EXPECT_EQ(wizard->messageSpinnerPage().message->kind, OVPageMessage::Error);
  EXPECT_FALSE(wizard->serverUsernamePage().serverFieldShown);
  EXPECT_EQ(wizard->serverUsernamePage().serverAddressText, "");
  EXPECT_EQ(wizard->serverUsernamePage().focus, OVServerUsernamePage::UsernameField);
}

TEST_F(OVRegistrationWizardTests, WebLoginCallbackGoesToTheManagerWithoutReachingTheConsole) {
  OVConsoleRecorder console;
  auto wizard = makeWizard();
  wizard->serverUsernamePage().usernameText = "alice";
  wizard->doNext();
  enrolment().authInfo_ = OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://login.example/s");
  enrolment().report(OVRegistrationState::NeedsCredentials);
  executor_->runPending();
  EXPECT_EQ(surfaces_->events.back(), "web https://login.example/s");

  EXPECT_TRUE(wizard->decideWebLoginNavigation("https://login.example/form?session=s3cr3t"));
  EXPECT_TRUE(wizard->decideWebLoginNavigation("ORVANE://done?uid=bob&token=t0k3n"));
  EXPECT_FALSE(wizard->decideWebLoginNavigation("orvane://done?uid=bob&token=t0k%2Bn+"));
  EXPECT_EQ(enrolment().calls.back(), "web user 'bob' auth 't0k+n+' pin ''");
  EXPECT_EQ(wizard->username(), "bob");
  EXPECT_TRUE(wizard->passwordPage().busy);
  EXPECT_TRUE(console.contains("WebView URL: https://login.example/form"));
  for (const char* secret : {"s3cr3t", "t0k"}) EXPECT_FALSE(console.contains(secret)) << secret;
}

TEST_F(OVRegistrationWizardTests, TermsOpenOncePerRequestAndTheAnswerDecides) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    OVConsoleRecorder console;
    OVScopedLogLevel terminal(OVLogLevelInfo);
    auto wizard = makeWizard();
    transport_->enqueue(OVScriptedTransport::answer(
        200, "application/json", R"({"results": {"termsOfService": "<p>Terms</p>"}})"));
    enrolment().tosRequired_ = true;
    toCredentials(*wizard);
    // The manager's error 602 asks for the same terms: no second request.
    enrolment().fail({kOVProtocolErrorDomain, 602, "terms", nullptr});
    executor_->runPending();
    EXPECT_EQ(wizard->passwordPage().message, (OVPageMessage{OVPageMessage::Error, " "}));
    pumpUntil([&] { return surfaces_->termsAnswer != nullptr; });
    EXPECT_EQ(surfaces_->events.back(), "terms <p>Terms</p>");
    const auto exchanges = transport_->exchanges();
    ASSERT_EQ(exchanges.size(), accept ? 1u : 2u);
    EXPECT_EQ(exchanges.back().request.url, "https://mdm.example/tos");

    surfaces_->termsAnswer(accept);
    surfaces_->termsAnswer(accept);
    executor_->runPending();
    surfaces_->termsAnswer = nullptr;
    if (accept) {
      EXPECT_EQ(enrolment().calls.back(), "tos accepted");
      EXPECT_TRUE(wizard->passwordPage().busy);
      EXPECT_EQ(enrolments_.size(), 1u);
    } else {
      EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
      EXPECT_TRUE(enrolments_.front()->cancelled);
      // The first page says why the person is back there.
      EXPECT_EQ(wizard->messageSpinnerPage().message,
                (OVPageMessage{OVPageMessage::Info, kOVTermsDeclinedText}));
    }
    EXPECT_FALSE(console.contains("tos-nonce-secret"));
    // The terminal hears neither the answer nor the reset it starts: the page says it.
    EXPECT_FALSE(console.contains("Term"));
    EXPECT_FALSE(console.contains("reset"));
    enrolments_.clear();
  }
}

// The order a person follows when the server asks for its terms with its credentials form:
// the terms open, the user agrees, types the password and registers. The manager reports the
// credentials state again after the acceptance (the password is still missing): the terms stay
// accepted, and the form is the user's again.
TEST_F(OVRegistrationWizardTests, AcceptedTermsStayAcceptedAndThePasswordThenRegisters) {
  auto wizard = makeWizard();
  transport_->enqueue(OVScriptedTransport::answer(
      200, "application/json", R"({"results": {"termsOfService": "<p>Terms</p>"}})"));
  enrolment().tosRequired_ = true;
  toCredentials(*wizard);
  pumpUntil([&] { return surfaces_->termsAnswer != nullptr; });
  auto termsShown = [&] {
    return std::count(surfaces_->events.begin(), surfaces_->events.end(), "terms <p>Terms</p>");
  };
  EXPECT_EQ(termsShown(), 1);

  surfaces_->termsAnswer(true);
  executor_->runPending();
  EXPECT_EQ(enrolment().calls.back(), "tos accepted");
  EXPECT_TRUE(wizard->passwordPage().busy);
  enrolment().report(OVRegistrationState::NeedsCredentials);
  executor_->runPending();
  EXPECT_EQ(transport_->exchanges().size(), 1u);
  EXPECT_EQ(termsShown(), 1);
  EXPECT_EQ(wizard->state(), OVWizardState::NativeCredentials);
  EXPECT_FALSE(wizard->passwordPage().busy);
  EXPECT_TRUE(wizard->passwordPage().passwordFieldShown);
  EXPECT_TRUE(wizard->passwordPage().fieldsEnabled);
  EXPECT_FALSE(wizard->buttonPanel().nextEnabled);

  wizard->passwordPage().passwordText = "pw";
  wizard->passwordTextDidChange();
  ASSERT_TRUE(wizard->buttonPanel().nextEnabled);
  wizard->doNext();
  EXPECT_EQ(enrolment().calls.back(), "auth 'pw' pin '' attempt");
  enrolment().report(OVRegistrationState::Registered);
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
  EXPECT_EQ(transport_->exchanges().size(), 1u);
  EXPECT_EQ(termsShown(), 1);
}

// Terms accepted belong to the attempt they were accepted in: after a reset (a retire, the
// registration file deleted), the next attempt shows the terms again.
TEST_F(OVRegistrationWizardTests, AResetForgetsTermsAcceptedInTheAttemptBeforeIt) {
  auto wizard = makeWizard();
  const std::string answer = R"({"results": {"termsOfService": "<p>Terms</p>"}})";
  transport_->enqueue(OVScriptedTransport::answer(200, "application/json", answer));
  enrolment().tosRequired_ = true;
  toCredentials(*wizard);
  pumpUntil([&] { return surfaces_->termsAnswer != nullptr; });
  surfaces_->termsAnswer(true);
  surfaces_->termsAnswer = nullptr;
  executor_->runPending();
  ASSERT_EQ(enrolment().calls.back(), "tos accepted");

  wizard->reset();
  ASSERT_EQ(enrolments_.size(), 2u);
  transport_->enqueue(OVScriptedTransport::answer(200, "application/json", answer));
  enrolment().tosRequired_ = true;
  toCredentials(*wizard);
  pumpUntil([&] { return surfaces_->termsAnswer != nullptr; });
  EXPECT_EQ(transport_->exchanges().size(), 2u);
  EXPECT_EQ(std::count(surfaces_->events.begin(), surfaces_->events.end(), "terms <p>Terms</p>"),
            2);
}

TEST_F(OVRegistrationWizardTests, AFailedTermsRequestLetsTheUserRetryAndLogsWhyWithoutTheToken) {
  struct Case {
    const char* name;
    OVHTTPTaskResult answer;
    std::string logged;
  };
  const std::string url = "(url=https://mdm.example/tos)";
  const Case cases[] = {
      {"transport error", OVScriptedTransport::failure(-1004, "could not connect"),
       "TOS error from url session " + url + ": Error Domain="},
      {"empty answer with an error status", OVScriptedTransport::answer(503, "", ""),
       "TOS response error (503) from url session " + url},
      {"server's message",
       OVScriptedTransport::answer(400, "application/json", R"({"errorMsg": "token expired"})"),
       "TOS error from server " + url + ": token expired"},
      {"no JSON", OVScriptedTransport::answer(200, "text/html", "<html>"),
       "TOS answer without terms " + url + ": the answer is not JSON"},
      {"empty answer", OVScriptedTransport::answer(200, "", ""),
       "TOS answer without terms " + url + ": empty answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVConsoleRecorder console;
    auto wizard = makeWizard();
    // The credentials report asks for the terms while Next is still disabled (no password).
    enrolment().tosRequired_ = true;
    toCredentials(*wizard);
    ASSERT_EQ(transport_->exchanges().size(), 1u);
    EXPECT_FALSE(wizard->buttonPanel().nextEnabled);

    // The exchange waits for its answer until now.
    transport_->enqueue(c.answer);
    drainTermsAnswer();
    EXPECT_TRUE(wizard->buttonPanel().backEnabled);
    EXPECT_TRUE(wizard->buttonPanel().nextEnabled);
    EXPECT_FALSE(wizard->passwordPage().busy);
    EXPECT_EQ(surfaces_->termsAnswer, nullptr);
    EXPECT_EQ(wizard->state(), OVWizardState::NativeCredentials);
    EXPECT_TRUE(console.contains(c.logged));
    EXPECT_FALSE(console.contains("tos-nonce-secret"));

    // The next report asks again.
    enrolment().report(OVRegistrationState::NeedsCredentials);
    executor_->runPending();
    EXPECT_EQ(transport_->exchanges().size(), 2u);
    wizard.reset();
    transport_ = std::make_shared<OVScriptedTransport>();
    enrolments_.clear();
  }
}

TEST_F(OVRegistrationWizardTests, ResetDropsTheOldManagerAndIgnoresItsLateReports) {
  OVConsoleRecorder console;
  OVScopedLogLevel level(OVLogLevelInfo);
  auto wizard = makeWizard();
  toCredentials(*wizard);
  wizard->passwordPage().passwordText = "pw";
  wizard->doNext();
  auto old = enrolments_.back();
  // A late report, already handed to the executor when the reset happens.
  old->report(OVRegistrationState::Registered);
  wizard->reset();
  // The terminal (Info and above) hears nothing of it.
  EXPECT_FALSE(console.contains("reset"));
  EXPECT_FALSE(console.contains("starts over"));
  EXPECT_TRUE(old->cancelled);
  ASSERT_EQ(enrolments_.size(), 2u);
  old->report(OVRegistrationState::Registered);
  old->fail({kOVProtocolErrorDomain, 603, "bad", nullptr});
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_EQ(device_->finished, 0);
  EXPECT_FALSE(wizard->messageSpinnerPage().message.has_value());
}

// A reset empties the server page; Next waits for a user name from the moment the page is back,
// not from the new manager's first report, which comes later from the manager's own queue.
TEST_F(OVRegistrationWizardTests, AfterAResetNextWaitsForAUserNameBeforeTheNewManagerReports) {
  auto wizard = makeWizard();
  toCredentials(*wizard);
  wizard->passwordPage().passwordText = "pw";
  wizard->passwordTextDidChange();
  ASSERT_TRUE(wizard->buttonPanel().nextEnabled);

  reportWhenMade_ = false;
  wizard->reset();
  ASSERT_EQ(enrolments_.size(), 2u);
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_EQ(wizard->serverUsernamePage().usernameText, "");
  EXPECT_EQ(wizard->buttonPanel().nextTitle, "Next");
  EXPECT_FALSE(wizard->buttonPanel().backShown);
  EXPECT_FALSE(wizard->buttonPanel().nextEnabled);
  executor_->runPending();
  EXPECT_FALSE(wizard->buttonPanel().nextEnabled);

  wizard->serverUsernamePage().usernameText = " ";
  wizard->serverUsernameTextDidChange();
  EXPECT_FALSE(wizard->buttonPanel().nextEnabled);
  wizard->serverUsernamePage().usernameText = "bob";
  wizard->serverUsernameTextDidChange();
  EXPECT_TRUE(wizard->buttonPanel().nextEnabled);
}

TEST_F(OVRegistrationWizardTests, RegisteredDeviceStartsAtTheRegisteredPage) {
  installAppStoreCertificate();
  device_->registered = true;
  auto wizard = makeWizard();
  EXPECT_TRUE(enrolments_.empty());
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
  EXPECT_EQ(wizard->usernamePage().registeredServerLine, "Check-in server: checkin.example.com");
  EXPECT_TRUE(device_->monitoring);

  // A change of the app store page URL written by another program is noticed; an http page
  // or an empty URL removes the page.
  ASSERT_TRUE(defaults().setObject("AppStorePageURL",
                                   OVPlistValue(std::string("https://store.example/a"))));
  wizard->userDefaultsChanged();
  EXPECT_EQ(surfaces_->events.back(), "store https://store.example/a");
  surfaces_->events.clear();
  wizard->userDefaultsChanged();
  EXPECT_TRUE(surfaces_->events.empty());
  wizard->reloadAppStorePage();
  EXPECT_EQ(surfaces_->events.back(), "store https://store.example/a");
  const int removals = surfaces_->storeRemovals;
  ASSERT_TRUE(defaults().setObject("AppStorePageURL", OVPlistValue(std::string(""))));
  wizard->userDefaultsChanged();
  EXPECT_EQ(surfaces_->storeRemovals, removals + 1);

  // The registration file replaced by a new one: the new file is watched; deleted: back to
  // the start.
  const int monitorStarts = device_->monitorStarts;
  wizard->registrationChanged();
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
  EXPECT_EQ(device_->monitorStarts, monitorStarts + 1);
  device_->fileExists = false;
  device_->registered = false;
  wizard->registrationChanged();
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_FALSE(device_->monitoring);
  EXPECT_EQ(enrolments_.size(), 1u);
  // Command-R shows nothing outside the registered state.
  surfaces_->events.clear();
  wizard->reloadAppStorePage();
  EXPECT_TRUE(surfaces_->events.empty());
}

TEST_F(OVRegistrationWizardTests, OnlyARetireThatRemovedTheRegistrationResetsTheWizard) {
  device_->registered = true;
  auto wizard = makeWizard();
  // A failure changes nothing, nor does a refusal (401) that ends without error but leaves the
  // registration in place.
  wizard->retireFinished(OVError{kOVHTTPErrorDomain, 500, "server error", nullptr});
  wizard->retireFinished(std::nullopt);
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
  EXPECT_TRUE(enrolments_.empty());

  device_->fileExists = false;
  wizard->retireFinished(std::nullopt);
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_EQ(enrolments_.size(), 1u);
  // The registration file's deletion reset the wizard too: no second manager.
  wizard->retireFinished(std::nullopt);
  EXPECT_EQ(enrolments_.size(), 1u);
}

TEST_F(OVRegistrationWizardTests, TheProgramsFolderMayPresetTheServer) {
  struct Case {
    const char* name;
    std::optional<OVPlistValue> server;  // "server" of the preset file; none: no such key
    std::string rawFile;                 // written instead when not empty
    std::optional<std::string> serverName;
    std::string managerURL;
    std::string logged;
  };
  const OVPlistValue preset(std::string("mdm.preset.example"));
  const Case cases[] = {
      {"a preset", preset, "", std::nullopt, "url mdm.preset.example",
       "Deskhand server mdm.preset.example"},
      {"an empty default", preset, "", "", "url mdm.preset.example", ""},
      {"the default wins", preset, "", "mdm.example.com", "url mdm.example.com", ""},
      {"an empty preset", OVPlistValue(std::string()), "", std::nullopt, "url -", ""},
      {"a number", OVPlistValue(int64_t{7}), "", std::nullopt, "url -",
       "Skipping the value of key server"},
      {"a damaged file", std::nullopt, "<plist><dict><key>server", std::nullopt, "url -",
       "Can't read the server preset"},
      {"no file", std::nullopt, "", std::nullopt, "url -", "Deskhand server (null)"},
  };
  OVScopedLogLevel level(OVLogLevelDebug);
  home_.settings().mainBundleFolder = home_.path() / "bundle";
  const std::filesystem::path file = home_.settings().mainBundleFolder / "deskhand.plist";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (!c.rawFile.empty()) {
      ovTestWriteFile(file, c.rawFile);
    } else if (c.server) {
      ovTestWriteFile(file, *ovu_propertyListXMLData(OVPlistDictionary{{"server", *c.server}}));
    }
    if (c.serverName) {
      ASSERT_TRUE(defaults().setObject("ServerName", OVPlistValue(*c.serverName)));
    } else {
      ASSERT_TRUE(defaults().removeObjectForKey("ServerName"));
    }
    OVConsoleRecorder console;
    auto wizard = makeWizard();
    EXPECT_EQ(enrolment().calls.front(), c.managerURL);
    if (!c.logged.empty()) {
      EXPECT_TRUE(console.contains(c.logged));
    }
  }
  // The preset shows on the server page.
  std::filesystem::remove(file);
  ovTestWriteFile(file, *ovu_propertyListXMLData(OVPlistDictionary{{"server", preset}}));
  ASSERT_TRUE(defaults().removeObjectForKey("ServerName"));
  auto wizard = makeWizard();
  EXPECT_EQ(wizard->serverUsernamePage().serverAddressText, "mdm.preset.example");
}

// Next stays disabled on each page until what its rule asks for has been typed: a user name on
// the server page, the credentials of the authentication mode on the credentials pages.
TEST_F(OVRegistrationWizardTests, NextIsEnabledOnlyByEachPagesRule) {
  constexpr int32_t kServerPage = 0;
  constexpr int32_t kWebLogin = -1;
  struct Case {
    const char* name;
    int32_t mode;        // the native form's mode, or one of the pages above
    const char* first;   // the user name, or the password field (the PIN in mode 2)
    const char* second;  // the PIN field
    bool enabled;
  };
  const Case cases[] = {
      {"server page, no user name", kServerPage, "", "", false},
      {"server page, blanks", kServerPage, " \t\n", "", false},
      {"server page, a user name", kServerPage, " alice ", "", true},
      {"password, blanks", 1, "  ", "", false},
      {"password", 1, "pw", "", true},
      {"PIN, nothing", 2, "", "", false},
      {"PIN", 2, "1234", "", true},
      {"password and PIN, the password alone", 3, "pw", "", false},
      {"password and PIN, the PIN alone", 3, "", "1234", false},
      {"password and PIN", 3, "pw", "1234", true},
      {"web login, nothing typed", kWebLogin, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wizard = makeWizard();
    if (c.mode == kServerPage) {
      ASSERT_FALSE(wizard->buttonPanel().nextEnabled);
      wizard->serverUsernamePage().usernameText = c.first;
      wizard->serverUsernameTextDidChange();
    } else {
      if (c.mode == kWebLogin) {
        wizard->serverUsernamePage().usernameText = "alice";
        wizard->doNext();
        enrolment().authInfo_ =
            OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://login.example/start");
        enrolment().report(OVRegistrationState::NeedsCredentials);
        executor_->runPending();
        ASSERT_EQ(wizard->state(), OVWizardState::WebLogin);
      } else {
        toCredentials(*wizard, c.mode);
        ASSERT_EQ(wizard->state(), OVWizardState::NativeCredentials);
      }
      ASSERT_FALSE(wizard->buttonPanel().nextEnabled);
      wizard->passwordPage().passwordText = c.first;
      wizard->passwordPage().pinText = c.second;
      wizard->passwordTextDidChange();
    }
    EXPECT_EQ(wizard->buttonPanel().nextEnabled, c.enabled);
  }
}

// The web login stays up after a failed attempt, and the error stays under it: neither the
// manager's next report of the credentials state nor the web page takes it away.
TEST_F(OVRegistrationWizardTests, AnErrorShownDuringTheWebLoginStaysVisible) {
  auto wizard = makeWizard();
  wizard->serverUsernamePage().usernameText = "alice";
  wizard->doNext();
  enrolment().authInfo_ = OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://login.example/s");
  enrolment().report(OVRegistrationState::NeedsCredentials);
  executor_->runPending();
  ASSERT_EQ(wizard->state(), OVWizardState::WebLogin);
  EXPECT_FALSE(wizard->decideWebLoginNavigation("orvane://done?uid=bob&token=t0k3n"));
  ASSERT_TRUE(wizard->passwordPage().busy);
  surfaces_->events.clear();

  const OVPageMessage shown{OVPageMessage::Error, "Incorrect username or passcode"};
  enrolment().fail({kOVProtocolErrorDomain, 603, "bad", nullptr});
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::WebLogin);
  EXPECT_EQ(wizard->passwordPage().message, shown);
  EXPECT_FALSE(wizard->passwordPage().busy);
  EXPECT_TRUE(wizard->buttonPanel().backEnabled);

  enrolment().report(OVRegistrationState::NeedsCredentials);
  executor_->runPending();
  EXPECT_EQ(wizard->state(), OVWizardState::WebLogin);
  EXPECT_EQ(wizard->passwordPage().message, shown);
  EXPECT_EQ(std::count(surfaces_->events.begin(), surfaces_->events.end(), "hide web"), 0);
}

// The app store page is given the client certificate, so it opens for an https address only,
// and only when there is a certificate to give; anything else takes the page away without
// asking the surfaces for it.
TEST_F(OVRegistrationWizardTests, TheAppStorePageOpensOnlyForAnHTTPSAddressWithACertificate) {
  struct Case {
    const char* url;
    bool shown;
  };
  const Case cases[] = {
      {"https://store.example/apps", true},   {"http://store.example/apps", false},
      {"ftp://store.example/apps", false},    {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},         {"https:store.example/apps", false},
      {" https://store.example/apps", false}, {"", false},
  };
  device_->registered = true;
  auto wizard = makeWizard();
  {
    SCOPED_TRACE("no app store certificate");
    OVConsoleRecorder console;
    ASSERT_TRUE(defaults().setObject("AppStorePageURL",
                                     OVPlistValue(std::string("https://store.example/apps"))));
    surfaces_->events.clear();
    const int removals = surfaces_->storeRemovals;
    wizard->reloadAppStorePage();
    EXPECT_EQ(surfaces_->events, std::vector<std::string>{});
    EXPECT_EQ(surfaces_->storeRemovals, removals + 1);
    EXPECT_TRUE(console.contains(
        "App store page https://store.example/apps not shown: no app store certificate"));
  }
  installAppStoreCertificate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(defaults().setObject("AppStorePageURL", OVPlistValue(std::string(c.url))));
    surfaces_->events.clear();
    const int removals = surfaces_->storeRemovals;
    wizard->reloadAppStorePage();
    EXPECT_EQ(surfaces_->events, c.shown ? std::vector<std::string>{std::string("store ") + c.url}
                                         : std::vector<std::string>{});
    EXPECT_EQ(surfaces_->storeRemovals, removals + (c.shown ? 0 : 1));
  }
}

}  // namespace
