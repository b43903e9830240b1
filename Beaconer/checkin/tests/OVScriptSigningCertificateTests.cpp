// The script signing certificate decides whether a script policy is in force: an empty one is
// none at all, on disk and in memory alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Beaconer/checkin/OVCheckinPolicy.h"
#include "Beaconer/checkin/OVConfigurationHandler.h"
#include "foundation/log/OVLog.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSigningCertificatePEM =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

class OVScriptSigningCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_.dataFolder()); }

  const OVSettings& settings() { return home_.settings(); }
  fs::path certificateFile() { return OVCheckinPolicy::scriptSigningCertURL(settings()); }

  std::shared_ptr<OVCheckinPolicy> load() {
    return OVCheckinPolicy::initFromFile(settings(), nullptr);
  }

  // A policy as the previous launch left it: hash "h1", saved by itself.
  void savePolicy() {
    auto policy = OVCheckinPolicy::init(settings(), nullptr);
    ASSERT_TRUE(policy->updateHashFromCheckinResponse(*CheckinAnswers::idle("h1")));
  }

  // Configurations of a script policy named "script-policy" with `certificate` and one list of
  // agent scripts, handled the way a check-in answer is; `scriptStepCalls` counts the hand-overs
  // to the script manager.
  std::shared_ptr<const ConfigurationStatusInformation> handleScriptPolicy(
      const std::shared_ptr<OVCheckinPolicy>& policy, const std::string& certificate,
      int& scriptStepCalls) {
    OVConfigurationHandler handler(policy, settings());
    handler.setAgentScriptStep(
        [&](const MacOSCheckinResponse&, OVConfigurationStatusReport&) { ++scriptStepCalls; });
    auto answer = MacOSCheckinResponse::builder()
                      .setStatus(1)
                      .setCheckinHash("h2")
                      .setScriptManagementConfiguration(
                          CheckinAnswers::scriptManagement("script-policy", certificate))
                      .addAgentScriptConfiguration(CheckinAnswers::envelope("script-list", 0))
                      .build();
    return handler.handleConfigurationFromResponse(*answer, false);
  }

  OVTestHome home_;
};

TEST_F(OVScriptSigningCertificateTest, AnEmptyCertificateFileMakesTheNextCheckinResync) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty scriptsign.cer" : "scriptsign.cer with a certificate");
    ovTestWriteFile(certificateFile(), empty ? "" : kSigningCertificatePEM);
    savePolicy();
    auto policy = load();
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->checkinHash(), empty ? "" : "h1");
  }
}

TEST_F(OVScriptSigningCertificateTest, AScriptPolicyWithAnEmptyCertificateRunsNoScripts) {
  auto policy = OVCheckinPolicy::init(settings(), nullptr);
  int scriptStepCalls = 0;
  OVConsoleRecorder console;
  auto report = handleScriptPolicy(policy, "", scriptStepCalls);

  EXPECT_EQ(policy->scriptPolicyUUID(), "script-policy");
  EXPECT_EQ(scriptStepCalls, 0);
  EXPECT_TRUE(console.contains("No script policy is found"));
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->configurationStatusItems().size(), 2u);
  EXPECT_EQ(report->configurationStatusItemsAtIndex(1)->uuid(), "script-list");
  EXPECT_EQ(report->configurationStatusItemsAtIndex(1)->status(), 7);
}

// A policy that no longer brings a certificate takes the kept one away with it, so that no later
// launch keeps its hash or verifies scripts against a certificate the server has withdrawn.
TEST_F(OVScriptSigningCertificateTest, APolicyWithoutCertificateRemovesTheKeptCertificateFile) {
  ovTestWriteFile(certificateFile(), kSigningCertificatePEM);
  savePolicy();
  auto policy = load();
  ASSERT_NE(policy, nullptr);
  int scriptStepCalls = 0;
  handleScriptPolicy(policy, kSigningCertificatePEM, scriptStepCalls);
  ASSERT_EQ(scriptStepCalls, 1);
  ASSERT_TRUE(fs::exists(certificateFile()));

  handleScriptPolicy(policy, "", scriptStepCalls);
  EXPECT_EQ(scriptStepCalls, 1);
  EXPECT_FALSE(fs::exists(certificateFile()));
  auto next = load();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->checkinHash(), "");
  EXPECT_EQ(next->scriptSigningCert(), nullptr);
}

}  // namespace
