#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProcess.h"
#include "foundation/runner/OVWrappedCommand.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/OVTestSigningKey.h"

namespace fs = std::filesystem;

namespace {

TEST(OVRunnerDoubleProgram, AnswersARealCommandFile) {
  OVTestHome home;
  ovTestProvisionSigningKey(home, "0123456789ABCDEF");
  const OVSettings& settings = home.settings();
  const fs::path input = getScriptsInputDirectoryURL(settings, "root", std::nullopt);
  const fs::path output = getScriptsOutputDirectoryURL(settings, "root", std::nullopt);
  ASSERT_TRUE(ovu_createDirectory(input));
  ASSERT_TRUE(ovu_createDirectory(output));
  ASSERT_TRUE(OVWrappedCommand::wrappedCommandInventory(settings)->saveWithPath(
      input / "command_P-1.plist"));

  OVProcessRequest request;
  request.arguments = {OV_RUNNER_DOUBLE_PROGRAM,
                       "--data-root",
                       settings.dataRoot.string(),
                       "--bundle-folder",
                       settings.mainBundleFolder.string(),
                       "--key-file",
                       settings.commandSigningKeyFile.string(),
                       "--key-owner",
                       std::to_string(settings.commandSigningKeyOwner),
                       "--app",
                       "com.a",
                       "3.1",
                       "App A"};
  OVProcessResult result = ovu_runProcess(request);
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_THAT(result.standardOutput,
              ::testing::HasSubstr("accepted command_P-1.plist: inventory of 1 applications"));

  auto answer = OVWrappedCommand::wrappedCommandWithPlistFile(output / "command_P-1.plist");
  ASSERT_TRUE(answer);
  auto applications = answer->getAllInventoryItems(settings);
  ASSERT_TRUE(applications);
  ASSERT_EQ(applications->size(), 1u);
  EXPECT_EQ((*applications)[0].version, "3.1");

  request.arguments = {OV_RUNNER_DOUBLE_PROGRAM, "--unknown", "value"};
  EXPECT_EQ(ovu_runProcess(request).exitStatus, 2);
}

}  // namespace
