/*
 * Runs the runner double as a separate program and checks it from outside: exit status, printed
 * lines and the files it leaves. Each test prepares a home with a signing key, puts wrapped files
 * into the input folders, starts the program with ovu_runProcess() and reads the answer from the
 * output folder. The two processes share nothing but the disk and the command line, so the data
 * root, bundle folder, key file and key owner are passed as arguments. One test covers an
 * inventory command, the other a signed script with the certificate that vouches for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/platform/OVFileSystem.h"
#include "foundation/platform/OVProcess.h"
#include "foundation/runner/OVScriptResult.h"
#include "foundation/runner/OVWrappedCert.h"
#include "foundation/runner/OVWrappedCommand.h"
#include "foundation/runner/OVWrappedScript.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/OVTestSigningKey.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;

namespace {

TEST(OVRunnerDoubleProgram, AnswersARealCommandFile) {
  OVTestHome home;
  // The key must be in place before the command is wrapped, since the program checks the command
  // against the same key file.
  ovTestProvisionSigningKey(home, "0123456789ABCDEF");
  const OVSettings& settings = home.settings();
  const fs::path input = getScriptsInputDirectoryURL(settings, "root", std::nullopt);
  const fs::path output = getScriptsOutputDirectoryURL(settings, "root", std::nullopt);
  ASSERT_TRUE(ovu_createDirectory(input));
  ASSERT_TRUE(ovu_createDirectory(output));
  ASSERT_TRUE(OVWrappedCommand::wrappedCommandInventory(settings)->saveWithPath(
      input / "command_P-1.plist"));

  OVProcessRequest request;
  // "--app" takes three values: bundle identifier, version and name. Given once, it makes the
  // inventory of one application that the output and the answer are checked for.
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
  // Checked apart from the exit status, which says something about the program only if it was
  // started.
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_THAT(result.standardOutput,
              ::testing::HasSubstr("accepted command_P-1.plist: inventory of 1 applications"));

  // The answer bears the command's own file name and differs only in its folder.
  auto answer = OVWrappedCommand::wrappedCommandWithPlistFile(output / "command_P-1.plist");
  ASSERT_TRUE(answer);
  auto applications = answer->getAllInventoryItems(settings);
  ASSERT_TRUE(applications);
  ASSERT_EQ(applications->size(), 1u);
  EXPECT_EQ((*applications)[0].version, "3.1");

  // Replaces the whole argument list. Status 2 sets a command line the program does not accept
  // apart from the 0 of a successful run.
  request.arguments = {OV_RUNNER_DOUBLE_PROGRAM, "--unknown", "value"};
  EXPECT_EQ(ovu_runProcess(request).exitStatus, 2);
}

TEST(OVRunnerDoubleProgram, RunsAScriptSignedByTheCertificateItKeeps) {
  OVTestHome home;
  ovTestProvisionSigningKey(home, "0123456789ABCDEF");
  const OVSettings& settings = home.settings();
  TestPKI pki(home.path() / "pki");
  const std::string scriptUUID = "5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D";
  // The script is built with run-as-root false and so belongs in the user's folder, while the
  // certificate update goes to root's. One run of the program has to serve both.
  const fs::path input = getScriptsInputDirectoryURL(settings, "user", std::nullopt);
  const fs::path rootInput = getScriptsInputDirectoryURL(settings, "root", std::nullopt);
  ASSERT_TRUE(ovu_createDirectory(input));
  ASSERT_TRUE(ovu_createDirectory(rootInput));
  const std::string signedScript = [&] {
    auto bytes = ovTestScriptPayload("echo hi", false, pki.scriptSigner()).signedScript;
    return std::string(bytes.begin(), bytes.end());
  }();
  auto wrapped = OVWrappedScript::wrappedScriptWithScript(
      {reinterpret_cast<const uint8_t*>(signedScript.data()), signedScript.size()}, "CONFIG-1",
      scriptUUID);
  ASSERT_TRUE(ovu_writeFileAtomically(input / (scriptUUID + ".plist"), *wrapped->plistData()));
  // Beaconer hands the runner the script signing certificate; the double keeps it in its file.
  const std::string certificate = ovTestReadFile(pki.scriptSigningCA().certificate);
  ASSERT_TRUE(ovu_writeFileAtomically(
      rootInput / "updateCert.plist",
      *OVWrappedCert::wrappedCertificateWithCertificate(
           {reinterpret_cast<const uint8_t*>(certificate.data()), certificate.size()}, settings)
           ->plistData()));
  // The test names this file but does not write it; the first run is expected to fill it with the
  // certificate.
  const fs::path kept = home.path() / "runner-trust.pem";

  OVProcessRequest request;
  // The last four arguments script the run: the UUID, an exit code and the output. The code is
  // negative, which also shows that a value starting with a dash is not taken for an option and
  // that its sign survives into the result file.
  request.arguments = {OV_RUNNER_DOUBLE_PROGRAM,
                       "--data-root",
                       settings.dataRoot.string(),
                       "--bundle-folder",
                       settings.mainBundleFolder.string(),
                       "--key-file",
                       settings.commandSigningKeyFile.string(),
                       "--key-owner",
                       std::to_string(settings.commandSigningKeyOwner),
                       "--script-certificate",
                       kept.string(),
                       "--script-run",
                       scriptUUID,
                       "-2",
                       "said hi"};
  OVProcessResult result = ovu_runProcess(request);
  ASSERT_TRUE(result.launched);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_THAT(result.standardOutput,
              ::testing::HasSubstr("accepted " + scriptUUID + ".plist: ran as user, exit code -2"));
  // The certificate is kept byte for byte as it was before wrapping.
  EXPECT_EQ(ovTestReadFile(kept), certificate);
  auto scriptResult =
      OVScriptResult::initFromURL(getScriptsOutputDirectoryURL(settings, "user", std::nullopt) /
                                  ("result_" + scriptUUID + ".plist"));
  ASSERT_TRUE(scriptResult);
  EXPECT_EQ(scriptResult->scriptResultCode(), -2);
  EXPECT_EQ(scriptResult->scriptResult(), OVPlistData({'s', 'a', 'i', 'd', ' ', 'h', 'i'}));

  // The next run still trusts the kept certificate.
  ASSERT_TRUE(ovu_writeFileAtomically(input / (scriptUUID + ".plist"), *wrapped->plistData()));
  // Drops "--script-run" and its three values, so the run falls back to exit code 0. That differs
  // from the -2 of the first run, so the line checked below cannot be a repeat of it. No new
  // updateCert.plist is written for this run.
  request.arguments.resize(request.arguments.size() - 4);
  result = ovu_runProcess(request);
  EXPECT_THAT(result.standardOutput,
              ::testing::HasSubstr("accepted " + scriptUUID + ".plist: ran as user, exit code 0"));
}

}  // namespace
