/*
 * Runs the registration wizard on the real enrolment manager, with the steps that would ask a
 * server replaced by a recorder. Wizard and manager work on queues that run just when the test
 * pumps them, so a press of Next shows its effect after pump(). A test then looks at what was
 * asked and, through answerLastStep, delivers an answer on the manager's queue. Each new manager
 * gets its own queue and recorder, and the helpers work on the newest of them.
 */
#include "app/core/OVManagerEnrolment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "app/core/OVRegistrationWizard.h"
#include "enrolment/OVEnrolmentExchanges.h"
#include "enrolment/OVSilentRegistration.h"
#include "foundation/base/OVErrorCodes.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVSettingsFile.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/EnrolmentAnswers.h"
#include "testsupport/OVPumpedExecutor.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVScriptedTransport.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"

namespace {

// Steps that only note what the manager asked for; the test answers in their place.
class RecordingSteps : public OVEnrolmentSteps {
 public:
  void askForEnrollCapabilitiesWithUser(
      const std::shared_ptr<OVMutualAuthRegistrationManager>& asker, const std::string& username,
      const std::string& requestURL) override {
    manager = asker;
    asked.push_back(username + " " + requestURL);
  }
  void askForDeviceCapabilitiesWith(const std::shared_ptr<OVMutualAuthRegistrationManager>& asker,
                                    const std::string& username, const std::string& url,
                                    bool silently) override {
    manager = asker;
    // The prefix lets a test tell a question from silent enrolment from one that a user started.
    asked.push_back((silently ? "silently " : "") + username + " " + url);
  }
  void enrollUser(const std::shared_ptr<OVMutualAuthRegistrationManager>& asker,
                  const std::string& username, const std::string& authData,
                  const std::vector<uint8_t>&, const std::string&) override {
    manager = asker;
    // The bytes and the last text are left out of the record; the tests compare the user name and
    // the password.
    asked.push_back("enroll " + username + " " + authData);
  }

  std::vector<std::string> asked;
  // Weak, so that the recorder does not keep a manager alive after the wizard has dropped it.
  // answerLastStep then fails on its assertion instead of answering a discarded manager.
  std::weak_ptr<OVMutualAuthRegistrationManager> manager;  // the last one that asked
};

// A device that stays unregistered whatever the wizard tells it, so a wizard that reaches
// Registered got there through the manager.
class NoDevice : public OVWizardDeviceSetup {
 public:
  bool isRegistered() const override { return false; }
  std::string server() const override { return ""; }
  void finishRegistration(std::shared_ptr<OVRegistrationModel>) override {}
  void monitorRegistration() override {}
  void stopMonitoringRegistration() override {}
  bool checkRegistration() const override { return false; }
};

// Drops what it is given, the callback for the terms of service included: a flow that came to the
// terms would stay there, waiting for an answer.
class NoSurfaces : public OVWizardSurfaces {
 public:
  void pagesChanged(OVWizardState, OVWizardState) override {}
  void startWebLogin(const std::string&) override {}
  void hideWebLogin() override {}
  void presentTermsOfService(const std::string&, std::function<void(bool)>) override {}
  void showAppStorePage(const std::string&) override {}
  void removeAppStorePage() override {}
};

// A wizard on the enrolment manager, each manager on a queue of its own that the test pumps.
class OVManagerEnrolmentTests : public testing::Test {
 protected:
  // Tests start without a silent registration file and so take the path with a user. The silent
  // test names its file before it makes the wizard.
  OVManagerEnrolmentTests() { home.settings().silentRegistrationFile.clear(); }

  std::shared_ptr<OVRegistrationWizard> makeWizard() {
    // Runs once for each manager, the first one and the one made by a reset. It adds to both lists
    // together, so their last entries belong to the same, newest manager. It captures the fixture,
    // which therefore has to outlive the wizard.
    auto makeEnvironment = [this] {
      managerQueues.push_back(std::make_shared<OVPumpedExecutor>());
      steps.push_back(std::make_shared<RecordingSteps>());
      return OVMutualAuthRegistrationManager::Environment{managerQueues.back(), loop, steps.back(),
                                                          std::make_shared<OVScriptedTransport>(),
                                                          nullptr};
    };
    OVRegistrationWizard::Environment environment;
    // The wizard runs on the same loop that the manager's environment is given, beside the
    // manager's own queue.
    environment.executor = loop;
    environment.makeEnrolment = OVManagerEnrolment::factory(
        std::make_shared<OVDevice>(home.settings()), home.settings(), makeEnvironment);
    environment.deviceSetup = std::make_shared<NoDevice>();
    environment.surfaces = std::make_shared<NoSurfaces>();
    environment.termsTransport = std::make_shared<OVScriptedTransport>();
    return OVRegistrationWizard::create(home.settings(), environment);
  }

  // Needs a manager to exist, as it takes the last queue. A failed assertion here ends just this
  // helper, and the test goes on.
  void pump() {
    const auto deadline = std::chrono::steady_clock::now() + kOVTestWaitLimit;
    // Work on one queue may post to the other, so both run until a round finds nothing on either.
    // The sum matters: with || the second queue would be skipped whenever the first had work. The
    // deadline turns two queues that feed each other forever into a failure.
    while (loop->runPending() + managerQueues.back()->runPending() > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the queues never ran dry";
    }
  }

  // Runs `handle` on the manager's queue with the manager that asked for the last step, as the
  // step's answer arrives there.
  void answerLastStep(std::function<void(OVMutualAuthRegistrationManager&)> handle) {
    // Empty when the newest manager has asked for nothing yet or is gone.
    std::shared_ptr<OVMutualAuthRegistrationManager> manager = steps.back()->manager.lock();
    ASSERT_TRUE(manager);
    // The job holds the manager strongly until it has run. pump() follows at once, so handlers may
    // refer to the test's local variables.
    managerQueues.back()->async([manager, handle = std::move(handle)] { handle(*manager); });
    pump();
  }

  OVTestHome home;
  std::shared_ptr<OVPumpedExecutor> loop = std::make_shared<OVPumpedExecutor>();
  // Queues of earlier managers stay here, since work may still be waiting on them after a reset.
  std::vector<std::shared_ptr<OVPumpedExecutor>> managerQueues;
  std::vector<std::shared_ptr<RecordingSteps>> steps;
};

TEST_F(OVManagerEnrolmentTests, TheWizardDrivesTheEnrolmentManager) {
  auto wizard = makeWizard();
  wizard->load();
  pump();
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_FALSE(wizard->enableServerAddressField());

  wizard->serverUsernamePage().usernameText = "alice@example.com";
  wizard->serverUsernamePage().serverAddressText = "mdm.example.com";
  wizard->doNext();
  pump();
  ASSERT_EQ(steps.back()->asked.size(), 1u);
  // Looking for the text from position 0 and expecting 0 asks whether the line starts with it; the
  // address after the name is left open here.
  EXPECT_EQ(steps.back()->asked[0].rfind("alice@example.com ", 0), 0u) << steps.back()->asked[0];

  // After a reset a fresh manager starts from nothing; the old one's queue may still run.
  auto oldQueue = managerQueues.back();
  wizard->reset();
  ASSERT_EQ(managerQueues.size(), 2u);
  // Runs what the discarded manager still had waiting, after its successor exists. None of it may
  // move the wizard or show up in the new recorder, as the checks below confirm.
  oldQueue->runPending();
  pump();
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_TRUE(steps.back()->asked.empty());
}

// An administrator pointed the client at their own discovery host but wrote it wrong: the user's
// name goes nowhere, and the window asks for the server as it does when discovery finds none.
TEST_F(OVManagerEnrolmentTests, ARefusedDiscoveryHostSendsNothingAndAsksForTheServer) {
  // The setting goes through a real settings file and the program's own reader, so the refusal
  // tested is the one a user would meet. The "/x" makes the value more than a host name, which
  // yields the one warning expected below.
  const std::filesystem::path file = ovu_settingsFileURL(home.settings());
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(ovu_writePropertyList(
      file, OVPlistValue(OVPlistDictionary{{"enrolmentDiscoveryHost", "mdm.corp.example/x"}})));
  OVSettingsEnvironment environment;
  environment.home = home.path();
  std::vector<std::string> warnings;
  // Just this setting is taken over; the others keep the values of the test home.
  home.settings().enrolmentDiscoveryHost =
      ovu_programSettings(environment, &warnings).enrolmentDiscoveryHost;
  ASSERT_EQ(warnings.size(), 1u);

  auto wizard = makeWizard();
  wizard->load();
  pump();
  // The field starts hidden, so finding it shown after Next is the effect of the refused host.
  EXPECT_FALSE(wizard->serverUsernamePage().serverFieldShown);
  wizard->serverUsernamePage().usernameText = "alice@example.com";
  wizard->doNext();
  pump();
  EXPECT_TRUE(steps.back()->asked.empty());
  EXPECT_EQ(wizard->state(), OVWizardState::ServerAndUsername);
  EXPECT_TRUE(wizard->serverUsernamePage().serverFieldShown);
  EXPECT_EQ(wizard->serverUsernamePage().focus, OVServerUsernamePage::ServerAddressField);

  wizard->serverUsernamePage().serverAddressText = "mdm.corp.example";
  wizard->doNext();
  pump();
  ASSERT_EQ(steps.back()->asked.size(), 1u);
  // The host typed into the window becomes a full https address with the path of the capabilities
  // question.
  EXPECT_EQ(steps.back()->asked[0],
            "alice@example.com https://mdm.corp.example/api/v2/Enrollment/enroll-capabilities");
}

TEST_F(OVManagerEnrolmentTests, RegisterTriesTheSamePasswordAgainAfterARefusalAndALostConnection) {
  auto wizard = makeWizard();
  wizard->load();
  pump();
  wizard->serverUsernamePage().usernameText = "alice@example.com";
  wizard->doNext();
  pump();
  // The server asks for a password.
  auto scheme = EnrolmentAnswers::passwordScheme();
  // Stands for the server's answer to the first question: it offers a password, which moves the
  // wizard on to the credentials page.
  answerLastStep([&](OVMutualAuthRegistrationManager& manager) {
    OVEnrolmentExchanges::enrollCapabilitiesAnswered(manager, *scheme, "alice@example.com",
                                                     "https://discovery.test/");
  });
  ASSERT_EQ(wizard->state(), OVWizardState::NativeCredentials);

  // A refusal arrives as an answer that carries errors, whereas a lost connection brings no answer
  // and enters through certificateSigningFailed. The page shows the client's own wording and not
  // the server's message.
  auto refusal = RegistrationResponse::builder()
                     .setType(4)
                     .setStatus(2)
                     .addErrors(Constants_Error::builder()
                                    .setErrorType(1)
                                    .setCode("BAD_CREDENTIALS")
                                    .setMessage("The user name or password is wrong")
                                    .build())
                     .build();
  struct Failure {
    const char* name;
    std::function<void(OVMutualAuthRegistrationManager&)> answer;
    std::string shown;
  };
  const std::vector<Failure> failures = {
      {"refused credentials",
       [&](OVMutualAuthRegistrationManager& manager) {
         OVEnrolmentExchanges::certificateSigningAnswered(manager, *refusal);
       },
       "Incorrect username or passcode"},
      {"a lost connection",
       [](OVMutualAuthRegistrationManager& manager) {
         OVEnrolmentExchanges::certificateSigningFailed(
             manager, OVError{kOVTransportErrorDomain, kOVTransportErrorConnectionLost,
                              "The connection was lost", nullptr});
       },
       "The connection to the server broke off: try again."},
  };
  wizard->passwordPage().passwordText = "correct horse";
  // Setting the text alone tells the wizard nothing; this call reports the change, as typing
  // would.
  wizard->passwordTextDidChange();
  // Counts the presses that failed. The recorder also holds the capabilities question, so the
  // first press makes 2 entries, the second 3, and the successful one after the loop 4.
  size_t attempts = 0;
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    // Register, with the same password every time: each press is an attempt.
    wizard->doNext();
    pump();
    ASSERT_EQ(steps.back()->asked.back(), "enroll alice@example.com correct horse");
    ASSERT_EQ(steps.back()->asked.size(), 2 + attempts++);
    EXPECT_TRUE(wizard->passwordPage().busy);
    answerLastStep(failure.answer);
    EXPECT_EQ(wizard->passwordPage().message, (OVPageMessage{OVPageMessage::Error, failure.shown}));
    EXPECT_FALSE(wizard->passwordPage().busy);
    EXPECT_TRUE(wizard->buttonPanel().nextEnabled);
    // The password stays in the field, so the next round can press Next again without typing it.
    EXPECT_EQ(wizard->passwordPage().passwordText, "correct horse");
  }

  wizard->doNext();
  pump();
  ASSERT_EQ(steps.back()->asked.size(), 2 + attempts);
  answerLastStep([](OVMutualAuthRegistrationManager& manager) {
    // Success in three steps, in this order: the waiting request is taken off, the model is put in
    // place, and then the state is worked out from both. An empty model is enough for the wizard
    // to count as registered.
    manager.dequeueEnrollmentRequest();
    manager.setRegistrationModel(std::make_shared<OVRegistrationModel>());
    manager.updateCurrentState();
  });
  EXPECT_EQ(wizard->state(), OVWizardState::Registered);
  EXPECT_TRUE(wizard->registered());
}

TEST_F(OVManagerEnrolmentTests, SilentEnrolmentHidesTheLicenceOnceTheManagerHasReadItsFile) {
  home.settings().silentRegistrationFile = home.path() / "managed/complete.plist";
  // The test writes the file as its own user, so that user is named as the owner to expect.
  home.settings().silentRegistrationFileOwner = ::getuid();
  ASSERT_TRUE(ovTestWriteSilentRegistrationFile(
      home.settings().silentRegistrationFile, "https://mdm.example/devices", "silent-token", 0644));
  // Set before the wizard loads, so that the line about the silent start, counted at the end, can
  // reach the recorder.
  OVScopedLogLevel level(OVLogLevelDebug);
  OVConsoleRecorder console;

  auto wizard = makeWizard();
  wizard->load();
  // The manager has not read its file yet: the wizard cannot know that it is silent.
  EXPECT_FALSE(wizard->hiddenState());
  // The manager reads its file on its own queue, so the first question goes out here, without a
  // press of Next.
  pump();
  ASSERT_EQ(steps.back()->asked.size(), 1u);
  EXPECT_EQ(steps.back()->asked[0], std::string("silently ") + kOVSilentRegistrationUsername +
                                        " https://mdm.example/devices");
  EXPECT_FALSE(wizard->eulaPage().shown);
  // The choice is stored in the user defaults as well as applied to the open window.
  EXPECT_TRUE(OVUserDefaults::standardUserDefaults(home.settings()).boolForKey("DontShowEULA"));
  EXPECT_TRUE(wizard->serverUsernamePage().hidden);
  EXPECT_TRUE(wizard->messageSpinnerPage().busy);
  EXPECT_EQ(wizard->messageSpinnerPage().message,
            (OVPageMessage{OVPageMessage::Info, "Registration in progress..."}));
  const auto lines = console.lines();
  // Counted and not just searched for, so that a silent registration started twice would fail with
  // 2.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Start silent registration!") != std::string::npos;
                          }),
            1);
}

}  // namespace
