/*
 * Exercises OVRunnerDouble inside the test process, using files in the folders of a test home. A
 * test writes wrapped commands, certificates or scripts into an input folder, calls
 * processInputFolder() for one pass, then checks the returned entries, what left the input folder
 * and what appeared in the output folder. The base fixture provisions the signing key first,
 * because the same settings serve to wrap a command, to check it and to read its answer. The
 * derived fixture adds a PKI and folders per owner for scripts. Outcomes are scripted on the
 * runner before the pass; whatever is not scripted gets a default.
 */
#include "testsupport/OVRunnerDouble.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/base/OVBase64.h"
#include "foundation/crypto/OVCMSVerification.h"
#include "foundation/crypto/OVDigest.h"
#include "foundation/crypto/OVScriptPayload.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/runner/OVRunnerFileNames.h"
#include "foundation/runner/OVScript.h"
#include "foundation/runner/OVScriptResult.h"
#include "foundation/runner/OVWrappedCert.h"
#include "foundation/runner/OVWrappedScript.h"
#include "foundation/storage/OVApplicationData.h"
#include "testsupport/OVFolderCreations.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/OVTestSigningKey.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey = "0123456789ABCDEF";

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class OVRunnerDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ovTestProvisionSigningKey(home_, kKey);
    // A fatal failure in SetUp() keeps GoogleTest from running the test body, so the tests can
    // count on these three folders. They belong to root; a user's folders are made where they are
    // needed.
    for (const fs::path& folder : {input(), output(), cache()}) {
      ASSERT_TRUE(ovu_createDirectory(folder));
    }
  }

  const OVSettings& settings() { return home_.settings(); }
  fs::path input() { return getScriptsInputDirectoryURL(settings(), "root", std::nullopt); }
  fs::path output() { return getScriptsOutputDirectoryURL(settings(), "root", std::nullopt); }
  fs::path cache() { return getPackageCacheDirectoryURL(settings()); }

  // A package in the cache folder and the install command that names it, appended to `command`.
  OVWrappedCommandPtr addPackage(const OVWrappedCommandPtr& command, const std::string& bundleID) {
    const fs::path package = cache() / (bundleID + ".ovp");
    // The file must be written before it is hashed, as the command carries the digest of the
    // package at this moment. A later change to the file makes the two disagree.
    ovTestWriteFile(package, "PK package of " + bundleID);
    // A null command starts a new one. Callers carry on with the returned command, which is how
    // several packages end up in one file.
    return OVWrappedCommand::updateWrappedInstallCommand(command, package, bundleID,
                                                         *ovu_sha256OfFile(package), settings());
  }

  OVTestHome home_;
  OVConsoleRecorder console_;
};

TEST_F(OVRunnerDoubleTest, AnswersAnInventoryCommandWithTheScriptedApplications) {
  ASSERT_TRUE(OVWrappedCommand::wrappedCommandInventory(settings())
                  ->saveWithPath(input() / "command_INV-1.plist"));
  OVRunnerDouble runner(settings());
  runner.setInventory({{"com.a", "1.0", "App A"}, {"com.b", "2.0", "App B"}});
  // Has to watch before the pass starts, or the creation of the answer would go unseen. A
  // temporary file in this folder would show up as an extra name.
  OVFolderCreations seen(output());
  auto handled = runner.processInputFolder();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_TRUE(handled[0].accepted) << handled[0].detail;
  EXPECT_FALSE(fs::exists(input() / "command_INV-1.plist"));
  // Beaconer watches the folder and moves aside what it cannot use: the answer appears whole.
  EXPECT_THAT(seen.names(), ::testing::ElementsAre("command_INV-1.plist"));

  OVWrappedCommandPtr answer =
      OVWrappedCommand::wrappedCommandWithPlistFile(output() / "command_INV-1.plist");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getCommandType(settings()), 2u);
  auto applications = answer->getAllInventoryItems(settings());
  ASSERT_TRUE(applications);
  ASSERT_EQ(applications->size(), 2u);
  // The second item is the one compared, so the check also covers that the scripted order is kept.
  EXPECT_EQ((*applications)[1].bundleID, "com.b");
  EXPECT_EQ((*applications)[1].version, "2.0");
  EXPECT_EQ((*applications)[1].name, "App B");
}

TEST_F(OVRunnerDoubleTest, AnswersInstallsPerBundleIdentifierAsScripted) {
  OVWrappedCommandPtr command = addPackage(nullptr, "com.ok");
  // Results come back in the order in which the packages were added, so index 1 below is
  // "com.fails". The other two have no scripted outcome and succeed by default.
  command = addPackage(command, "com.fails");
  command = addPackage(command, "com.altered");
  ASSERT_TRUE(command);
  // A package changed after the command named it is not installed.
  OVWrappedCommandPtr changed = addPackage(nullptr, "com.changed");
  // addPackage() has already put the digest of the first content into the command. No outcome is
  // scripted for this package, so its failure comes from the changed file and not from the script.
  ovTestWriteFile(cache() / "com.changed.ovp", "another package");
  ASSERT_TRUE(command->saveWithPath(input() / "command_INST-1.plist"));
  ASSERT_TRUE(changed->saveWithPath(input() / "command_INST-2.plist"));

  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.fails", OVRunnerDouble::InstallOutcome::Failed);
  auto handled = runner.processInputFolder();
  ASSERT_EQ(handled.size(), 2u);

  auto results = OVWrappedCommand::wrappedCommandWithPlistFile(output() / "command_INST-1.plist")
                     ->getAllInstallItemsResults(settings());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_TRUE((*results)[0].result);
  EXPECT_EQ((*results)[1].ovpFileBundleId, "com.fails");
  EXPECT_FALSE((*results)[1].result);
  EXPECT_TRUE((*results)[2].result);

  auto changedResults =
      OVWrappedCommand::wrappedCommandWithPlistFile(output() / "command_INST-2.plist")
          ->getAllInstallItemsResults(settings());
  ASSERT_TRUE(changedResults);
  EXPECT_FALSE((*changedResults)[0].result);
}

TEST_F(OVRunnerDoubleTest, TamperedAnswerClaimsSuccessButFailsItsCheck) {
  ASSERT_TRUE(addPackage(nullptr, "com.altered")->saveWithPath(input() / "command_T-1.plist"));
  OVRunnerDouble runner(settings());
  runner.setInstallOutcome("com.altered", OVRunnerDouble::InstallOutcome::TamperedAnswer);
  runner.processInputFolder();

  OVWrappedCommandPtr answer =
      OVWrappedCommand::wrappedCommandWithPlistFile(output() / "command_T-1.plist");
  ASSERT_TRUE(answer);
  // Reads the results straight from the answer's "data" entry, past the check that
  // getAllInstallItemsResults() makes. The two readings together show that the answer claims
  // success and is still rejected.
  auto claimed = OVWrappedCommand::installResultsFromData(*answer->getSafeDataForKey("data"));
  ASSERT_TRUE(claimed);
  EXPECT_TRUE((*claimed)[0].result);
  EXPECT_FALSE(answer->getAllInstallItemsResults(settings()));
}

TEST_F(OVRunnerDoubleTest, RefusesCommandsItCannotTrustAndLeavesOtherFiles) {
  // Signed with another key than the runner's.
  OVTestHome other;
  // As long as kKey, so the two keys differ in content and not in length.
  ovTestProvisionSigningKey(other, "another key 0001");
  ASSERT_TRUE(OVWrappedCommand::wrappedCommandInventory(other.settings())
                  ->saveWithPath(input() / "command_FOREIGN.plist"));
  ovTestWriteFile(input() / "command_JUNK.plist", "not a property list");
  ovTestWriteFile(input() / "notes.txt", "left alone");

  OVRunnerDouble runner(settings());
  auto handled = runner.processInputFolder();
  // Only the two command files count as handled; notes.txt is neither reported nor removed.
  // FOREIGN sorts before JUNK, which fixes the indexes used below.
  ASSERT_EQ(handled.size(), 2u);
  for (const auto& h : handled) EXPECT_FALSE(h.accepted) << h.file;
  EXPECT_EQ(handled[0].detail, "signature does not match");
  EXPECT_EQ(handled[1].detail, "not a wrapped command");
  // A refused command gets no answer, yet its file is taken out of the input folder.
  EXPECT_TRUE(fs::is_empty(output()));
  EXPECT_TRUE(fs::exists(input() / "notes.txt"));
  EXPECT_FALSE(fs::exists(input() / "command_FOREIGN.plist"));
}

TEST_F(OVRunnerDoubleTest, AcceptsOnlyACertificateThatPassesItsCheck) {
  // Not a certificate that could be decoded. The runner still accepts it further down, so what is
  // tested is the check on the wrapped file and not the parsing of certificates.
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  OVWrappedCertPtr wrapped =
      OVWrappedCert::wrappedCertificateWithCertificate(bytes(certificate), settings());
  ASSERT_TRUE(wrapped);
  std::string file = *wrapped->plistData();
  std::string altered = file;
  // Swaps one letter and keeps the length, so the file stays well formed and just its content no
  // longer fits. If the text were not found, replace() would throw, so the test cannot go on with
  // an unaltered file.
  altered.replace(altered.find("MIIB"), 4, "MIIC");

  OVRunnerDouble runner(settings());
  ovTestWriteFile(input() / "updateCert.plist", altered);
  auto refused = runner.processInputFolder();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].accepted);
  EXPECT_FALSE(runner.acceptedCertificate());

  ovTestWriteFile(input() / "updateCert.plist", file);
  // The same runner takes the good file, so an earlier refusal does not stand in the way of a
  // later update.
  auto accepted = runner.processInputFolder();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(accepted[0].accepted);
  EXPECT_EQ(runner.acceptedCertificate(), bytes(certificate));
}

// Scripts: from the server's payload through Beaconer's checks to the runner and its result.
class OVRunnerDoubleScriptTest : public OVRunnerDoubleTest {
 protected:
  // The base class is built first and destroyed last, so home_ exists for as long as pki_ uses a
  // folder inside it.
  OVRunnerDoubleScriptTest() : pki_(home_.path() / "pki") {}

  using OVRunnerDoubleTest::input;
  using OVRunnerDoubleTest::output;

  std::vector<uint8_t> scriptSigningCA() {
    return bytes(ovTestReadFile(pki_.scriptSigningCA().certificate));
  }
  // Declaring these names again would hide the base's versions without an argument; the using
  // declarations above keep both forms callable.
  fs::path input(const std::string& owner) {
    return getScriptsInputDirectoryURL(settings(), owner, std::nullopt);
  }
  fs::path output(const std::string& owner) {
    return getScriptsOutputDirectoryURL(settings(), owner, std::nullopt);
  }

  // What Beaconer does with a downloaded script: decode, decrypt, check the signature against
  // the script signing certificate, and hand the runner of the script's owner the signed
  // payload as it came. Answers the owner.
  std::string deliver(const OVTestScriptPayload& payload, const std::string& scriptUUID) {
    std::optional<std::vector<uint8_t>> plain = decryptScriptPayload(
        ovu_dataFromBase64String(payload.body), ovu_dataFromBase64String(payload.keyBase64));
    EXPECT_TRUE(plain);
    // ASSERT macros need a function returning void, so this one reports with EXPECT and leaves by
    // hand. The empty owner matches neither "root" nor "user", so the caller's comparison fails as
    // well.
    if (!plain) return "";
    EXPECT_EQ(*plain, payload.signedScript);
    OVError error;
    // Yields the inner content only if the signature leads to the given authority. The content
    // serves here just to find out the owner.
    std::optional<std::vector<uint8_t>> content =
        decodeSignedDataValidatingRoot(*plain, scriptSigningCA(), &error);
    EXPECT_TRUE(content) << error;
    if (!content) return "";
    OVScriptPtr script = OVScript::initWithPlistData(
        {reinterpret_cast<const char*>(content->data()), content->size()});
    // A script that cannot be read counts as the user's.
    const std::string owner = script && script->getRunAsRoot() ? "root" : "user";
    // Passes on the signed bytes and not the decoded content, since the runner checks the
    // signature again for itself.
    write(OVWrappedScript::wrappedScriptWithScript(*plain, kConfig, scriptUUID), owner, scriptUUID);
    return owner;
  }

  void write(const OVWrappedScriptPtr& wrapped, const std::string& owner,
             const std::string& scriptUUID) {
    // Needed for the user's folder, which SetUp() does not create. For root it exists already, so
    // creating a folder that is there must count as success.
    EXPECT_TRUE(ovu_createDirectory(input(owner)));
    EXPECT_TRUE(ovu_writeFileAtomically(input(owner) / *ovu_wrappedScriptFileName(scriptUUID),
                                        *wrapped->plistData()));
  }

  static constexpr const char* kConfig = "0C1B7A5E-2D3F-4A6B-8C9D-0E1F2A3B4C5D";
  TestPKI pki_;
};

TEST_F(OVRunnerDoubleScriptTest, SignedEncryptedScriptReachesItsRunnerAndComesBackAsAResult) {
  struct Case {
    std::string scriptUUID;
    bool runAsRoot;
    bool padByte;
  };
  // One script for each owner, and one with the pad byte and one without, so both forms of the
  // payload go through decryption. The first UUID sorts before the second.
  const Case cases[] = {
      {"11111111-2222-4333-8444-555555555555", true, false},
      {"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", false, true},
  };
  OVRunnerDouble runner(settings());
  // The certificate is set directly here; another test lets it arrive as a file.
  runner.setScriptSigningCertificate(scriptSigningCA());
  runner.setScriptRun(cases[0].scriptUUID, {"root says hi\n", 0});
  runner.setScriptRun(cases[1].scriptUUID, {"user says no\n", 7});
  for (const Case& c : cases) {
    OVTestScriptPayload payload =
        ovTestScriptPayload("echo " + c.scriptUUID, c.runAsRoot, pki_.scriptSigner(), c.padByte);
    EXPECT_EQ(deliver(payload, c.scriptUUID), c.runAsRoot ? "root" : "user");
  }

  // Both folders must exist before the watchers below are attached to them, and the watchers
  // before the pass.
  ASSERT_TRUE(ovu_createDirectory(output("root")) && ovu_createDirectory(output("user")));
  OVFolderCreations seenByRoot(output("root"));
  OVFolderCreations seenByUser(output("user"));
  auto handled = runner.processInputFolder();
  EXPECT_THAT(seenByRoot.names(),
              ::testing::ElementsAre("result_" + cases[0].scriptUUID + ".plist"));
  EXPECT_THAT(seenByUser.names(),
              ::testing::ElementsAre("result_" + cases[1].scriptUUID + ".plist"));
  ASSERT_EQ(handled.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scriptUUID);
    const std::string owner = c.runAsRoot ? "root" : "user";
    const std::string file = c.scriptUUID + ".plist";
    EXPECT_FALSE(fs::exists(input(owner) / file));
    auto result = OVScriptResult::initFromURL(output(owner) / ("result_" + file));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->scriptUUID(), c.scriptUUID);
    // The configuration UUID travels from the wrapped script into the result without being
    // scripted on the runner.
    EXPECT_EQ(result->configUUID(), kConfig);
    const std::string text = c.runAsRoot ? "root says hi\n" : "user says no\n";
    EXPECT_EQ(result->scriptResult(), bytes(text));
    EXPECT_EQ(result->scriptResultCode(), c.runAsRoot ? 0 : 7);
  }
  EXPECT_TRUE(handled[0].accepted && handled[1].accepted);
  EXPECT_EQ(handled[1].detail, "ran as user, exit code 7");
}

TEST_F(OVRunnerDoubleScriptTest, CertificateUpdateOfThePassChecksItsScripts) {
  // The script's name sorts before "updateCert.plist"; the certificate is still taken first.
  const std::string scriptUUID = "00000000-0000-4000-8000-000000000001";
  write(OVWrappedScript::wrappedScriptWithScript(
            ovTestScriptPayload("id", true, pki_.scriptSigner()).signedScript, kConfig, scriptUUID),
        "root", scriptUUID);
  ASSERT_TRUE(ovu_writeFileAtomically(
      input() / "updateCert.plist",
      *OVWrappedCert::wrappedCertificateWithCertificate(scriptSigningCA(), settings())
           ->plistData()));

  // No certificate is set on this runner, so the script can be accepted only through the update
  // that arrives in the same pass.
  OVRunnerDouble runner(settings());
  auto handled = runner.processInputFolder();
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].file, "updateCert.plist");
  EXPECT_TRUE(handled[1].accepted) << handled[1].detail;
  EXPECT_EQ(runner.scriptSigningCertificate(), scriptSigningCA());
  auto result = OVScriptResult::initFromURL(output("root") / ("result_" + scriptUUID + ".plist"));
  ASSERT_TRUE(result);
  // No run is scripted for this UUID, so the default output appears: "ran " followed by the UUID.
  EXPECT_EQ(result->scriptResult(), bytes("ran " + scriptUUID));
}

TEST_F(OVRunnerDoubleScriptTest, RefusesScriptsItCannotTrustAndLeavesOtherFiles) {
  // The signature itself is intact, but its signer was issued by an authority other than the one
  // the runner is given.
  TestPKI::Credential rogue = pki_.issueSigner(pki_.rogueAuthority(), "rogue", "codeSigning");
  // The UUIDs differ in the last digit, so the rogue script sorts before the junk file and the
  // indexes below are fixed.
  const std::string rogueUUID = "00000000-0000-4000-8000-00000000000a";
  const std::string junkUUID = "00000000-0000-4000-8000-00000000000b";
  write(OVWrappedScript::wrappedScriptWithScript(
            ovTestScriptPayload("rm -rf /", false, rogue).signedScript, kConfig, rogueUUID),
        "user", rogueUUID);
  // Named like a script, so the runner takes it up and has to refuse it. The next two names are
  // not UUIDs and are passed over in this folder.
  ovTestWriteFile(input("user") / (junkUUID + ".plist"), "not a property list");
  ovTestWriteFile(input("user") / "notes.plist", "left alone");
  ovTestWriteFile(input("user") / "command_X-1.plist", "the user's runner takes no commands");

  OVRunnerDouble runner(settings());
  runner.setScriptSigningCertificate(scriptSigningCA());
  auto handled = runner.processInputFolder();
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_FALSE(handled[0].accepted);
  EXPECT_THAT(handled[0].detail,
              ::testing::StartsWith("signature refused: Certificate is Invalid"));
  EXPECT_FALSE(handled[1].accepted);
  EXPECT_EQ(handled[1].detail, "not a wrapped script");
  // Holds both when the output folder was never made and when it is there but empty.
  EXPECT_FALSE(fs::exists(output("user")) && !fs::is_empty(output("user")));
  EXPECT_TRUE(fs::exists(input("user") / "notes.plist"));
  EXPECT_TRUE(fs::exists(input("user") / "command_X-1.plist"));
  EXPECT_FALSE(fs::exists(input("user") / (rogueUUID + ".plist")));

  // Without a script signing certificate no script is run at all.
  const std::string goodUUID = "00000000-0000-4000-8000-00000000000c";
  write(OVWrappedScript::wrappedScriptWithScript(
            ovTestScriptPayload("id", false, pki_.scriptSigner()).signedScript, kConfig, goodUUID),
        "user", goodUUID);
  // Uses a new runner, because the first one already holds a certificate. A single handled file
  // also confirms that the refused ones were cleared away by the earlier pass.
  auto untrusted = OVRunnerDouble(settings()).processInputFolder();
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_FALSE(untrusted[0].accepted);
  EXPECT_EQ(untrusted[0].detail, "no script signing certificate to check it against");
}

}  // namespace
