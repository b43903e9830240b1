// Names the server chooses (command, script and configuration UUIDs, bundle identifiers, package
// names) and the label of a job file never leave their folder: whatever they hold, the real
// Beaconer either refuses them or keeps them as data, and they reach a file for the runner or a
// job only as data that reads back intact.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/runner/OVWrappedCommand.h"
#include "foundation/storage/OVApplicationData.h"
#include "suite/security/SecuritySuite.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace security {
namespace {

constexpr const char* kGoodScript = "3e2d1c0b-4a5f-4e6d-9c8b-7a6f5e4d3c2b";

struct HostileName {
  const char* name;
  std::string text;
};

// Each holds `marker`, so that a file it named anywhere can be found by name.
std::vector<HostileName> hostileNames(const std::string& marker, const fs::path& home) {
  return {
      {"parent folders", "../../" + marker},
      {"far above the home", "../../../../../../../../../../" + marker},
      {"a folder of its own", marker + "/inner"},
      {"an absolute path", (home / marker).string()},
      {"NUL", marker + std::string("\0tail", 5)},
      {"newline", marker + "\n<Error>: a line of its own"},
      {"carriage return and escape", marker + "\r\x1b[2J"},
      {"tab and delete", marker + "\t\x7f"},
      {"dot-dot alone", ".."},
  };
}

// Every entry below `folder` whose name holds `marker` or a control character.
std::vector<std::string> badlyNamedEntries(const fs::path& folder, const std::string& marker) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(folder, error);
       entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    bool control = false;
    for (unsigned char c : name) control |= c < 0x20 || c == 0x7f;
    if (control || name.find(marker) != std::string::npos) found.push_back(entry->path().string());
  }
  return found;
}

class ServerNames : public BeaconerSuiteTest {
 protected:
  // Launches until the server has given every answer scripted (a refused command may end a
  // conversation early), at most `launches` times.
  void launchUntilAnswered(int launches) {
    for (int i = 0; i < launches && home.server().scriptedAnswersLeft() > 0; ++i) {
      ASSERT_NO_FATAL_FAILURE(launchForced());
    }
    EXPECT_EQ(home.server().scriptedAnswersLeft(), 0u);
  }

  std::string marker = "HOSTILE" + home.path().filename().string();
};

TEST_F(ServerNames, NeverLeaveTheirFolderAndReachTheRunnerOnlyAsData) {
  const std::string zip = ovTestZipArchive({{"payload", "editor"}});
  const std::string package = home.server().publishPackage("editor.zip", zip);
  const OVTestScriptPayload script = ovTestScriptPayload("id -u", true, home.pki().scriptSigner());
  home.server().localServer().route("/script", [body = script.body](const LocalServer::Request&) {
    return LocalServer::Response{200, "text/plain", body, {}};
  });
  const std::string scriptURL = home.server().localServer().url("/script");
  const fs::path rootInput = getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt);

  int round = 0;
  for (const HostileName& hostile : hostileNames(marker, home.path())) {
    SCOPED_TRACE(hostile.name);
    const std::string good = "ROUND-" + std::to_string(++round);
    // The name as command UUIDs, then as bundle identifier and package name of a command with
    // a plain UUID, then as the UUID of a configuration and of its script.
    home.server().enqueueCheckin(*CheckinAnswers::command(3, hostile.text, "h-inventory-" + good));
    home.server().enqueueCheckin(*CheckinAnswers::install(
        hostile.text, "h-install-" + good,
        {{"com.example.plain" + good, "1.0", "Plain", package, ovTestSHA256Hex(zip)}}));
    home.server().enqueueCheckin(*CheckinAnswers::install(
        good, "h-named-" + good,
        {{hostile.text + good, "1.0", hostile.text, package, ovTestSHA256Hex(zip)}}));
    const std::string refusedConfig = hostile.text + "-refused";
    const std::string keptConfig = hostile.text + "-kept" + good;
    home.server().enqueueCheckin(*scriptAnswer(
        home.pki(), {agentScripts(refusedConfig, {{hostile.text, scriptURL, script.keyBase64}}),
                     agentScripts(keptConfig, {{kGoodScript, scriptURL, script.keyBase64}})}));
    ASSERT_NO_FATAL_FAILURE(launchUntilAnswered(6));

    EXPECT_THAT(badlyNamedEntries(home.path(), marker), ::testing::IsEmpty());
    // Logged, the names stay inside the line that quotes them.
    EXPECT_THAT(log(), Not(HasSubstr("\n<Error>: a line of its own")));
    for (const auto& entry : fs::directory_iterator(home.path().parent_path())) {
      EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(marker)));
    }

    // The command with the plain UUID reaches the runner with the names intact, or, where a
    // property list cannot hold them (NUL), not at all.
    const bool holdsNUL = hostile.text.find('\0') != std::string::npos;
    const fs::path command = rootInput / ("command_" + good + ".plist");
    if (holdsNUL) {
      EXPECT_FALSE(fs::exists(command));
    } else {
      ASSERT_TRUE(fs::exists(command)) << log();
      auto wrapped = OVWrappedCommand::wrappedCommandWithPlistFile(command);
      ASSERT_TRUE(wrapped);
      const auto items = wrapped->getAllInstallItems(home.settings());
      ASSERT_TRUE(items && items->size() == 1u);
      EXPECT_EQ((*items)[0].ovpFileBundleId, hostile.text + good);
      EXPECT_EQ(fs::path((*items)[0].ovpFilePath).parent_path(),
                getPackageCacheDirectoryURL(home.settings()));
    }

    // The script with a plain UUID is kept under its own name, unless its configuration's
    // UUID cannot be written (NUL); the script with the hostile UUID is refused.
    const auto refused = statusItems(home.server(), refusedConfig);
    const auto kept = statusItems(home.server(), keptConfig);
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(refused[0]->status(), kOVConfigurationStatusFailed);
    EXPECT_EQ(kept[0]->status(),
              holdsNUL ? kOVConfigurationStatusFailed : kOVConfigurationStatusApplied)
        << kept[0]->errorLogMessage();
    EXPECT_EQ(fs::exists(rootInput / (std::string(kGoodScript) + ".plist")), !holdsNUL);
    fs::remove(rootInput / (std::string(kGoodScript) + ".plist"));
  }
}

TEST_F(ServerNames, AJobLabelThatIsNoPlainNameNeverReachesTheJobControl) {
  int interval = 20;
  for (const HostileName& hostile : hostileNames(marker, home.path())) {
    // A job file is XML, which cannot hold NUL.
    if (hostile.text.find('\0') != std::string::npos) continue;
    SCOPED_TRACE(hostile.name);
    std::optional<OVPlistDictionary> job = home.beaconerJob();
    ASSERT_TRUE(job);
    job->set("Label", OVPlistValue(hostile.text));
    ASSERT_TRUE(ovu_writePropertyList(home.beaconerJobFile(), OVPlistValue(*job), 0644));
    // A new interval makes Beaconer rewrite and reload its job.
    ++interval;
    home.server().enqueueCheckin(
        *MacOSCheckinResponse::builder()
             .setStatus(kOVResponseStatusSuccess)
             .setCheckinHash("h-" + std::to_string(interval))
             .setMacOsagentConfiguration(CheckinAnswers::agent("agent", interval))
             .build());
    ASSERT_NO_FATAL_FAILURE(launchForced());
    for (const std::string& call : home.jobControlCalls()) {
      EXPECT_THAT(call, Not(HasSubstr(marker)));
    }
    EXPECT_THAT(badlyNamedEntries(home.path(), marker), ::testing::IsEmpty());
    EXPECT_THAT(log(), HasSubstr("has no usable Label"));
  }
}

}  // namespace
}  // namespace security
