#include "app/core/OVManagerEnrolment.h"

#include <gtest/gtest.h>

#include "app/core/OVRegistrationWizard.h"
#include "testsupport/OVPumpedExecutor.h"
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
                                    const std::string&, const std::string&, bool) override {}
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

TEST(OVManagerEnrolmentTests, TheWizardDrivesTheEnrolmentManager) {
  OVTestHome home;
  home.settings().silentRegistrationFile.clear();
  auto loop = std::make_shared<OVPumpedExecutor>();
  std::vector<std::shared_ptr<OVPumpedExecutor>> managerQueues;
  std::vector<std::shared_ptr<RecordingSteps>> steps;
  auto makeEnvironment = [&] {
    managerQueues.push_back(std::make_shared<OVPumpedExecutor>());
    steps.push_back(std::make_shared<RecordingSteps>());
    return OVMutualAuthRegistrationManager::Environment{
        managerQueues.back(), loop, steps.back(), std::make_shared<OVScriptedTransport>(), nullptr};
  };
  auto pump = [&] {
    while (loop->runPending() + managerQueues.back()->runPending() > 0) {
    }
  };

  OVRegistrationWizard::Environment environment;
  environment.executor = loop;
  environment.makeEnrolment = OVManagerEnrolment::factory(
      std::make_shared<OVDevice>(home.settings()), home.settings(), makeEnvironment);
  environment.deviceSetup = std::make_shared<NoDevice>();
  environment.surfaces = std::make_shared<NoSurfaces>();
  environment.termsTransport = std::make_shared<OVScriptedTransport>();
  auto wizard = OVRegistrationWizard::create(home.settings(), environment);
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

}  // namespace
