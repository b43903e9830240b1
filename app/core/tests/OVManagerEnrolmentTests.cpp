#include "app/core/OVManagerEnrolment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "app/core/OVRegistrationWizard.h"
#include "enrolment/OVSilentRegistration.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/OVPumpedExecutor.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVScriptedTransport.h"
#include "testsupport/OVTestHome.h"

namespace {

// Steps that only note what the manager asked for; their answers never come.
class RecordingSteps : public OVEnrolmentSteps {
 public:
  void askForEnrollCapabilitiesWithUser(const std::shared_ptr<OVMutualAuthRegistrationManager>&,
                                        const std::string& username,
                                        const std::string& requestURL) override {
    asked.push_back(username + " " + requestURL);
  }
  void askForDeviceCapabilitiesWith(const std::shared_ptr<OVMutualAuthRegistrationManager>&,
                                    const std::string& username, const std::string& url,
                                    bool silently) override {
    asked.push_back((silently ? "silently " : "") + username + " " + url);
  }
  void enrollUser(const std::shared_ptr<OVMutualAuthRegistrationManager>&, const std::string&,
                  const std::string&, const std::vector<uint8_t>&, const std::string&) override {}

  std::vector<std::string> asked;
};

class NoDevice : public OVWizardDeviceSetup {
 public:
  bool isRegistered() const override { return false; }
  std::string server() const override { return ""; }
  void finishRegistration(std::shared_ptr<OVRegistrationModel>) override {}
  void monitorRegistration() override {}
  void stopMonitoringRegistration() override {}
  bool checkRegistration() const override { return false; }
};

class NoSurfaces : public OVWizardSurfaces {
 public:
  void pagesChanged(unsigned, unsigned) override {}
  void startWebLogin(const std::string&) override {}
  void hideWebLogin() override {}
  void presentTermsOfService(const std::string&, std::function<void(bool)>) override {}
  void showAppStorePage(const std::string&) override {}
  void removeAppStorePage() override {}
};

// A wizard on the enrolment manager, each manager on a queue of its own that the test pumps.
class OVManagerEnrolmentTests : public testing::Test {
 protected:
  OVManagerEnrolmentTests() { home.settings().silentRegistrationFile.clear(); }

  std::shared_ptr<OVRegistrationWizard> makeWizard() {
    auto makeEnvironment = [this] {
      managerQueues.push_back(std::make_shared<OVPumpedExecutor>());
      steps.push_back(std::make_shared<RecordingSteps>());
      return OVMutualAuthRegistrationManager::Environment{managerQueues.back(), loop, steps.back(),
                                                          std::make_shared<OVScriptedTransport>(),
                                                          nullptr};
    };
    OVRegistrationWizard::Environment environment;
    environment.executor = loop;
    environment.makeEnrolment = OVManagerEnrolment::factory(
        std::make_shared<OVDevice>(home.settings()), home.settings(), makeEnvironment);
    environment.deviceSetup = std::make_shared<NoDevice>();
    environment.surfaces = std::make_shared<NoSurfaces>();
    environment.termsTransport = std::make_shared<OVScriptedTransport>();
    return OVRegistrationWizard::create(home.settings(), environment);
  }

  void pump() {
    while (loop->runPending() + managerQueues.back()->runPending() > 0) {
    }
  }

  OVTestHome home;
  std::shared_ptr<OVPumpedExecutor> loop = std::make_shared<OVPumpedExecutor>();
  std::vector<std::shared_ptr<OVPumpedExecutor>> managerQueues;
  std::vector<std::shared_ptr<RecordingSteps>> steps;
};

TEST_F(OVManagerEnrolmentTests, TheWizardDrivesTheEnrolmentManager) {
  auto wizard = makeWizard();
  wizard->load();
  pump();
  EXPECT_EQ(wizard->state(), 0u);
  EXPECT_FALSE(wizard->enableServerAddressField());

  wizard->serverUsernamePage().usernameText = "alice@example.com";
  wizard->serverUsernamePage().serverAddressText = "mdm.example.com";
  wizard->doNext();
  pump();
  ASSERT_EQ(steps.back()->asked.size(), 1u);
  EXPECT_EQ(steps.back()->asked[0].rfind("alice@example.com ", 0), 0u) << steps.back()->asked[0];

  // After a reset a fresh manager starts from nothing; the old one's queue may still run.
  auto oldQueue = managerQueues.back();
  wizard->reset();
  ASSERT_EQ(managerQueues.size(), 2u);
  oldQueue->runPending();
  pump();
  EXPECT_EQ(wizard->state(), 0u);
  EXPECT_TRUE(steps.back()->asked.empty());
}

TEST_F(OVManagerEnrolmentTests, SilentEnrolmentHidesTheLicenceOnceTheManagerHasReadItsFile) {
  home.settings().silentRegistrationFile = home.path() / "managed/complete.plist";
  home.settings().silentRegistrationFileOwner = ::getuid();
  ASSERT_TRUE(ovTestWriteSilentRegistrationFile(
      home.settings().silentRegistrationFile, "https://mdm.example/devices", "silent-token", 0644));
  OVScopedLogLevel level(OVLogLevelDebug);
  OVConsoleRecorder console;

  auto wizard = makeWizard();
  wizard->load();
  // The manager has not read its file yet: the wizard cannot know that it is silent.
  EXPECT_FALSE(wizard->hiddenState());
  pump();
  ASSERT_EQ(steps.back()->asked.size(), 1u);
  EXPECT_EQ(steps.back()->asked[0], std::string("silently ") + kOVSilentRegistrationUsername +
                                        " https://mdm.example/devices");
  EXPECT_FALSE(wizard->eulaPage().shown);
  EXPECT_TRUE(OVUserDefaults::standardUserDefaults(home.settings()).boolForKey("DontShowEULA"));
  EXPECT_TRUE(wizard->serverUsernamePage().hidden);
  EXPECT_TRUE(wizard->messageSpinnerPage().busy);
  EXPECT_EQ(wizard->messageSpinnerPage().message,
            (OVPageMessage{OVPageMessage::Info, "Registration in progress..."}));
  const auto lines = console.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Start silent registration!") != std::string::npos;
                          }),
            1);
}

}  // namespace
