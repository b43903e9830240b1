/*
 * Checks how the configurations in a server answer are applied and reported back. Most tests build
 * an answer, pass it through the fixture's helper, and compare the returned status items with the
 * state left behind: the shared policy, its file in the data folder and the store page in the user
 * defaults. In these reports status 2 stands for applied, 4 for removed and 7 for failed, the last
 * with a text that says why.
 */
#include "Beaconer/checkin/OVConfigurationHandler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/storage/OVUserDefaults.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreURL = "https://store.example/apps";

// Gives each test a home of its own. The handler works on the same policy object the fixture
// keeps, so a test sees what an answer changed by asking the policy directly.
class OVConfigurationHandlerTest : public ::testing::Test {
 protected:
  // The data folder must exist before an answer is handled, because the policy is saved into it;
  // one test removes the folder to make that save fail.
  void SetUp() override {
    fs::create_directories(home_.dataFolder());
    policy_ = OVCheckinPolicy::init(home_.settings(), nullptr);
    handler_ = std::make_unique<OVConfigurationHandler>(policy_, home_.settings());
  }

  // Reads the stored value through the defaults on each call, and gives nullopt when no store page
  // is kept.
  std::optional<std::string> storePage() {
    return OVUserDefaults::standardUserDefaults(home_.settings())
        .stringForKey(kOVAppStorePageURLKey);
  }

  // Adds the status and hash that these tests share to the caller's builder, then handles the
  // built answer. The result is null when there is nothing to report.
  std::shared_ptr<const ConfigurationStatusInformation> handle(
      MacOSCheckinResponse_Builder& answer) {
    return handler_->handleConfigurationFromResponse(
        *answer.setStatus(1).setCheckinHash("h").build(), false);
  }

  // Declared first and so destroyed last: the policy and the handler go away while the home they
  // were given still exists.
  OVTestHome home_;
  std::shared_ptr<OVCheckinPolicy> policy_;
  std::unique_ptr<OVConfigurationHandler> handler_;
};

TEST_F(OVConfigurationHandlerTest, AStatusItemCopiesTheEnvelope) {
  auto envelope = CheckinAnswers::envelope("uuid-1", 12, "Mail");
  auto item = OVConfigurationHandler::ackForConfig(*envelope, 7, std::nullopt);
  EXPECT_EQ(item->identifier(), envelope->identifier());
  EXPECT_EQ(item->uuid(), "uuid-1");
  EXPECT_EQ(item->name(), "Mail");
  EXPECT_EQ(item->priority(), envelope->priority());
  EXPECT_EQ(item->type(), 12);
  EXPECT_EQ(item->status(), 7);
  // Without an error text the item still carries the field, set to an empty string.
  EXPECT_TRUE(item->hasErrorLogMessage());
  EXPECT_EQ(item->errorLogMessage(), "");
  EXPECT_FALSE(item->hasLastStatusUpdateMsec());
}

TEST_F(OVConfigurationHandlerTest, AnAnswerWithoutConfigurationsSavesThePolicyAndReportsNothing) {
  auto answer = MacOSCheckinResponse::builder();
  // The report is null here, not an empty one, yet the policy is written all the same.
  EXPECT_EQ(handle(answer), nullptr);
  EXPECT_TRUE(fs::exists(OVCheckinPolicy::fileURL(home_.settings())));
}

TEST_F(OVConfigurationHandlerTest, TheAgentAndScriptPoliciesAreAppliedAndRemovedWithOneItemEach) {
  auto answer = MacOSCheckinResponse::builder();
  answer.setMacOsagentConfiguration(CheckinAnswers::agent("agent", 15))
      .setScriptManagementConfiguration(CheckinAnswers::scriptManagement("scripts", "cert"));
  auto report = handle(answer);
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->configurationStatusItems().size(), 2u);
  // The order is fixed: the agent's item comes before the script policy's.
  EXPECT_EQ(report->configurationStatusItemsAtIndex(0)->uuid(), "agent");
  EXPECT_EQ(report->configurationStatusItemsAtIndex(1)->uuid(), "scripts");
  for (const auto& item : report->configurationStatusItems()) EXPECT_EQ(item->status(), 2);
  EXPECT_EQ(policy_->syncInterval(), 15);
  EXPECT_NE(policy_->scriptSigningCert(), nullptr);

  // Removing any other configuration, even one of the script policy's type, leaves it in force.
  auto other = MacOSCheckinResponse::builder();
  other.addConfigurationsRemoved(CheckinAnswers::envelope("agent", 0))
      .addConfigurationsRemoved(CheckinAnswers::envelope(
          "other-scripts", CheckinAnswers::scriptManagement("scripts", "cert")->type()));
  report = handle(other);
  // Both removals are acknowledged, although neither takes the script policy away.
  ASSERT_EQ(report->configurationStatusItems().size(), 2u);
  EXPECT_NE(policy_->scriptSigningCert(), nullptr);
  // Loading the policy anew from its file shows that the saved state agrees with the one in
  // memory.
  EXPECT_EQ(OVCheckinPolicy::initFromFile(home_.settings(), nullptr)->scriptPolicyUUID(),
            "scripts");

  auto removal = MacOSCheckinResponse::builder();
  // This envelope has type 0, not the script policy's type, so the uuid alone decides what is
  // removed.
  removal.addConfigurationsRemoved(CheckinAnswers::envelope("scripts", 0));
  report = handle(removal);
  ASSERT_EQ(report->configurationStatusItems().size(), 1u);
  EXPECT_EQ(report->configurationStatusItemsAtIndex(0)->status(), 4);
  EXPECT_EQ(report->configurationStatusItemsAtIndex(0)->errorLogMessage(), "");
  EXPECT_EQ(policy_->scriptSigningCert(), nullptr);
  EXPECT_FALSE(OVCheckinPolicy::initFromFile(home_.settings(), nullptr)->scriptPolicyUUID());
}

TEST_F(OVConfigurationHandlerTest, APolicyThatCannotBeSavedFailsBothOfItsItems) {
  // Both policies are kept in the one file, so a save that fails is reported on both items with
  // the same text.
  fs::remove_all(home_.dataFolder());
  auto answer = MacOSCheckinResponse::builder();
  answer.setMacOsagentConfiguration(CheckinAnswers::agent("agent", 15))
      .setScriptManagementConfiguration(CheckinAnswers::scriptManagement("scripts", "cert"));
  auto report = handle(answer);
  ASSERT_EQ(report->configurationStatusItems().size(), 2u);
  for (const auto& item : report->configurationStatusItems()) {
    EXPECT_EQ(item->status(), 7);
    EXPECT_EQ(item->errorLogMessage(), "checkin policy save error");
  }
}

TEST_F(OVConfigurationHandlerTest, OnlyTheClientServicesConfigurationIsUnderstoodAmongTheOthers) {
  struct Case {
    const char* name;
    std::shared_ptr<const Configuration> envelope;
    int32_t status;
    std::string text;
    std::optional<std::string> storePage;
  };
  // Each pair is a service's type and its url: 6 is taken as the store page and 3 is passed over.
  // In the last case the 3 is skipped, the first 6 is stored and the second 6 is ignored.
  const Case cases[] = {
      {"another type", CheckinAnswers::envelope("mail", 12), 7,
       "There is no handler for such type of configuration", std::nullopt},
      {"client services without payload", CheckinAnswers::envelope("services", 15), 7,
       "The client services configuration extension doesn't exist", std::nullopt},
      {"no store service", CheckinAnswers::clientServices("services", {{3, "https://help"}}), 7,
       "The web app store url", std::nullopt},
      {"store page not https",
       CheckinAnswers::clientServices("services", {{6, "http://store.example/apps"}}), 7,
       "The web app store url is not an https URL", std::nullopt},
      {"the first store service",
       CheckinAnswers::clientServices(
           "services", {{3, "https://help"}, {6, kStoreURL}, {6, "https://second.example"}}),
       2, "", kStoreURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so a page stored by one case would otherwise show up in the check
    // of the next.
    ASSERT_TRUE(OVUserDefaults::standardUserDefaults(home_.settings())
                    .removeObjectForKey(kOVAppStorePageURLKey));
    auto answer = MacOSCheckinResponse::builder();
    answer.addOtherConfigurations(c.envelope);
    auto report = handle(answer);
    ASSERT_EQ(report->configurationStatusItems().size(), 1u);
    const auto& item = report->configurationStatusItemsAtIndex(0);
    EXPECT_EQ(item->uuid(), c.envelope->uuid());
    EXPECT_EQ(item->status(), c.status);
    EXPECT_EQ(item->errorLogMessage(), c.text);
    // A configuration that failed must leave no store page behind.
    EXPECT_EQ(storePage(), c.storePage);
  }
}

TEST_F(OVConfigurationHandlerTest, AgentScriptsGoToTheScriptStepOnlyUnderAScriptPolicy) {
  int calls = 0;
  // This step counts its calls and adds its item to the report the handler is filling, so the item
  // comes back with the handler's own.
  handler_->setAgentScriptStep(
      [&](const MacOSCheckinResponse& response, OVConfigurationStatusReport& report) {
        ++calls;
        report.add(OVConfigurationHandler::ackForConfig(
            *response.agentScriptConfigurationAtIndex(0), 2, std::nullopt));
      });
  // Set up before the answer is handled, so that the message logged on the way is recorded.
  OVConsoleRecorder console;
  auto answer = MacOSCheckinResponse::builder();
  answer.addAgentScriptConfiguration(CheckinAnswers::envelope("script-list", 0));
  // Acknowledged as failed, so that the server sends them again once a policy is in force.
  auto refused = handle(answer);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(console.contains("No script policy is found"));
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(refused->configurationStatusItems().size(), 1u);
  EXPECT_EQ(refused->configurationStatusItemsAtIndex(0)->status(), 7);
  EXPECT_EQ(refused->configurationStatusItemsAtIndex(0)->errorLogMessage(),
            "No script policy is found");

  auto withPolicy = MacOSCheckinResponse::builder();
  // Policy and scripts arrive in one answer: the step is reached only if the policy is applied
  // before the scripts are looked at.
  withPolicy.setScriptManagementConfiguration(CheckinAnswers::scriptManagement("scripts", "cert"))
      .addAgentScriptConfiguration(CheckinAnswers::envelope("script-list", 0));
  auto report = handle(withPolicy);
  // The counter runs over both answers: 0 after the refused one, 1 after this one.
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(report->configurationStatusItems().size(), 2u);
  // The script policy's own item takes index 0, so the step's item follows at 1.
  EXPECT_EQ(report->configurationStatusItemsAtIndex(1)->uuid(), "script-list");
}

}  // namespace
