/*
 * Exercises the check-in policy against real files in a test home: what a save writes, which
 * stored policies keep their hash on reload, and when a changed certificate is handed to the
 * runner. A typical test saves through one policy object, alters a file on disk, then loads a
 * second object and compares. Signing is replaced by a function passed to the policy, so the
 * hand-off can be checked as plain text or made to fail. The last test reads the recorded console
 * lines, which makes the wording of those messages part of what is checked.
 */
#include "Beaconer/checkin/OVCheckinPolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "foundation/log/OVLog.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/OVFolderCreations.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Signs nothing: the bytes of the hand-off file name the certificate they carry.
std::optional<std::string> fakeWrapper(const OVPlistData& certificate) {
  // The prefix proves that the bytes went through the wrapper, and the rest shows which
  // certificate was wrapped.
  return "wrapped:" + std::string(certificate.begin(), certificate.end());
}

// GoogleTest builds a new fixture for each test, so no test sees the home object of another. The
// data folder is made up front because a save without it fails, which one test below brings about
// on purpose. Loops within a test share one home and have to clear their own leftovers.
class OVCheckinPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_.dataFolder()); }

  const OVSettings& settings() { return home_.settings(); }
  fs::path policyFile() { return OVCheckinPolicy::fileURL(settings()); }
  fs::path certificateFile() { return OVCheckinPolicy::scriptSigningCertURL(settings()); }
  fs::path updateCertFile() { return OVCheckinPolicy::updateCertURL(settings()); }

  std::shared_ptr<OVCheckinPolicy> load() {
    return OVCheckinPolicy::initFromFile(settings(), fakeWrapper);
  }

  // A saved policy with hash "h1" and the given dates.
  void savePolicy(std::optional<OVPlistDate> lastCheckinAt = std::nullopt) {
    auto policy = OVCheckinPolicy::init(settings(), fakeWrapper);
    policy->setLastCheckinAt(lastCheckinAt);
    auto answer = CheckinAnswers::idle("h1");
    // Taking over the hash also stores the policy, so no separate save() is needed before the file
    // is read. A failed ASSERT here leaves this helper but not the calling test.
    ASSERT_TRUE(policy->updateHashFromCheckinResponse(*answer));
  }

  // The file clock may count from another epoch than the system clock, so the date is first
  // brought to the system clock's resolution and then converted.
  void setModified(const fs::path& file, OVPlistDate when) {
    const auto system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(when);
    fs::last_write_time(file, std::chrono::file_clock::from_sys(system));
  }

  // Carries "h2", so a test can tell this answer's hash from the "h1" that savePolicy() stores.
  static std::shared_ptr<const MacOSCheckinResponse> scriptPolicyAnswer(
      const std::string& certificate) {
    return MacOSCheckinResponse::builder()
        .setStatus(1)
        .setCheckinHash("h2")
        .setScriptManagementConfiguration(
            CheckinAnswers::scriptManagement("script-policy", certificate, 2048, 90))
        .build();
  }

  OVTestHome home_;
};

TEST_F(OVCheckinPolicyTest, ANewPolicyHasTheDefaultsAndAMissingFileGivesNone) {
  // A missing file gives a null pointer, not a policy with defaults; the caller has to fall back
  // to init() itself.
  EXPECT_EQ(load(), nullptr);
  auto policy = OVCheckinPolicy::init(settings(), fakeWrapper);
  EXPECT_EQ(policy->syncInterval(), 30);
  EXPECT_FALSE(policy->checkinHash());
  EXPECT_FALSE(policy->lastCheckinAt());
  EXPECT_FALSE(policy->scriptSigningCert());
}

TEST_F(OVCheckinPolicyTest, SaveWritesTheKeysAndItsOwnTime) {
  // Taken before the save, so the stored save time can't be earlier than this.
  const auto before = std::chrono::system_clock::now();
  savePolicy(OVPlistDate(1000s));
  auto stored = ovu_readPropertyListDictionary(policyFile());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->find("checkinHash")->string(), "h1");
  EXPECT_EQ(*stored->find("syncInterval")->integer(), 30);
  // Dates are stored as real numbers of seconds since 1970: 1000 s comes back as 1000.0.
  EXPECT_EQ(*stored->find("lastCheckinAt")->real(), 1000.0);
  // A value that was never set leaves its key out of the file.
  EXPECT_EQ(stored->find("scriptPolicyUUID"), nullptr);
  const double savedAt = *stored->find("lastSavedAt")->real();
  EXPECT_GE(savedAt, std::chrono::duration<double>(before.time_since_epoch()).count());
}

// Every launch saves the policy: from the second save on, checkin.plist and the spare beside
// it take turns, so a save makes no file and frees none.
TEST_F(OVCheckinPolicyTest, SavesTakeTurnsBetweenTheFileAndItsSpare) {
  auto policy = OVCheckinPolicy::init(settings(), fakeWrapper);
  ASSERT_TRUE(policy->save());
  ASSERT_TRUE(policy->save());
  const fs::path spare = OVCheckinPolicy::spareURL(settings());
  // A set ignores which name holds which inode. The third save may swap the two, but a newly made
  // file would bring in an inode that isn't here.
  const std::set<uint64_t> files = {ovu_fileStatus(policyFile())->inode,
                                    ovu_fileStatus(spare)->inode};

  policy->setLastCheckinAt(OVPlistDate(2000s));
  ASSERT_TRUE(policy->save());
  EXPECT_EQ(files, (std::set<uint64_t>{ovu_fileStatus(policyFile())->inode,
                                       ovu_fileStatus(spare)->inode}));
  // The spare must not be taken for the current file after the swap, so the newest date has to be
  // the one that loads.
  EXPECT_EQ(load()->lastCheckinAt(), OVPlistDate(2000s));
}

// The hash survives a load only while the certificate is there and checkin.plist was last
// written by the policy itself; the time of the last launch plays no part, so a conversation
// longer than the tolerance does not make the next launch start over.
TEST_F(OVCheckinPolicyTest, LoadKeepsTheHashOnlyForAPolicyItLastWroteItself) {
  // Each row changes one condition against the first, so a failure points at the rule that broke.
  struct Case {
    const char* name;
    bool certificate;
    std::optional<std::chrono::seconds> modifiedAfterSave;  // none: left as the save made it
    bool stampRemoved;
    bool hashKept;
  };
  const Case cases[] = {
      {"as saved", true, std::nullopt, false, true},
      {"changed 10 s after the save", true, 10s, false, true},
      {"changed 11 s after the save", true, 11s, false, false},
      {"no certificate", false, std::nullopt, false, false},
      {"no save time", true, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The home is shared by all rows, so a certificate left by the row before would hide the "no
    // certificate" case.
    fs::remove(certificateFile());
    if (c.certificate) ovTestWriteFile(certificateFile(), kCertificate);
    // The launch began a minute before the save, as after a long conversation.
    savePolicy(OVPlistDate(std::chrono::system_clock::now().time_since_epoch() - 60s));
    if (c.stampRemoved) {
      // Rewriting the file through the property list functions keeps every other key, so the
      // missing save time is the one difference in content.
      OVPlistDictionary stored = *ovu_readPropertyListDictionary(policyFile());
      stored.remove("lastSavedAt");
      ASSERT_TRUE(ovu_writePropertyList(policyFile(), stored));
    }
    // Counted from the stored save time and not from now, so the slowness of a test run doesn't
    // shift the boundary: 10 s is still within the tolerance, 11 s is past it.
    if (c.modifiedAfterSave)
      setModified(policyFile(), *load()->lastSavedAt() + *c.modifiedAfterSave);

    auto policy = load();
    ASSERT_NE(policy, nullptr);
    // Reading through the optional is fine even for a dropped hash, since a loaded policy then
    // still holds a value; a policy fresh from init() holds none.
    EXPECT_EQ(*policy->checkinHash(), c.hashKept ? "h1" : "");
  }
}

// Unreadable content ends like a missing file, in a null pointer.
TEST_F(OVCheckinPolicyTest, ADamagedFileIsNoPolicy) {
  ovTestWriteFile(policyFile(), "not a property list");
  EXPECT_EQ(load(), nullptr);
}

TEST_F(OVCheckinPolicyTest, FailuresCarryTheCheckinErrors) {
  auto policy = OVCheckinPolicy::init(settings(), fakeWrapper);
  // buildPartial() lets an answer exist without its hash, which is the failure wanted here.
  auto withoutHash = MacOSCheckinResponse::builder().setStatus(1).buildPartial();
  OVError error;
  EXPECT_FALSE(policy->updateHashFromCheckinResponse(*withoutHash, &error));
  EXPECT_EQ(error.domain, "com.orvane.checkin.error");
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(error.description, "There is no checkin hash in the response");
  // The refusal comes before anything is written, so no policy file appears.
  EXPECT_FALSE(fs::exists(policyFile()));

  // With its folder gone the policy file can't be written. The same error object is passed again,
  // so the code has to change from 3 to 1.
  fs::remove_all(home_.dataFolder());
  EXPECT_FALSE(policy->save(&error));
  EXPECT_EQ(error.domain, "com.orvane.checkin.error");
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, "checkin policy save error");
  // The outer error only says that the save failed; the cause travels in the underlying one.
  ASSERT_NE(error.underlying, nullptr);
}

TEST_F(OVCheckinPolicyTest, ConfigurationsSetTheIntervalAndTheScriptPolicy) {
  auto policy = OVCheckinPolicy::init(settings(), fakeWrapper);
  auto answer = MacOSCheckinResponse::builder()
                    .setStatus(1)
                    .setCheckinHash("h")
                    .setMacOsagentConfiguration(CheckinAnswers::agent("agent", 15))
                    .setScriptManagementConfiguration(
                        CheckinAnswers::scriptManagement("script-policy", kCertificate, 2048, 90))
                    .build();
  policy->setConfigurationParamsFromCheckinResponse(*answer);
  EXPECT_EQ(policy->syncInterval(), 15);
  EXPECT_EQ(policy->scriptMaxResultsSize(), 2048);
  EXPECT_EQ(policy->scriptMaxRunTime(), 90);
  EXPECT_EQ(policy->scriptPolicyUUID(), "script-policy");
  ASSERT_TRUE(policy->scriptSigningCert());
  EXPECT_EQ(std::string(policy->scriptSigningCert()->begin(), policy->scriptSigningCert()->end()),
            kCertificate);

  // Removing the script policy ends the use of the certificate for scripts, while certificate()
  // still gives one. Code that asks whether scripts may be verified has to go by
  // scriptSigningCert().
  policy->removeScriptPolicy();
  EXPECT_FALSE(policy->scriptSigningCert());
  EXPECT_TRUE(policy->certificate());
}

TEST_F(OVCheckinPolicyTest, AChangedCertificateIsHandedOverAtEverySaveAndKeepsTheNextLoadsHash) {
  ovTestWriteFile(certificateFile(), kCertificate);
  savePolicy();

  // The same bytes change nothing.
  auto policy = load();
  // The certificate file already holds these bytes, so the policy sees no change and the save
  // leaves the runner's folder alone.
  policy->setConfigurationParamsFromCheckinResponse(*scriptPolicyAnswer(kCertificate));
  ASSERT_TRUE(policy->save());
  EXPECT_FALSE(policy->isCertificateChanged());
  EXPECT_FALSE(fs::exists(updateCertFile()));

  policy->setConfigurationParamsFromCheckinResponse(*scriptPolicyAnswer("new certificate"));
  // The folder has to exist before the recorder can watch it, and the recorder has to be in place
  // before the save that writes into it.
  fs::create_directories(updateCertFile().parent_path());
  OVFolderCreations seenByRunner(updateCertFile().parent_path());
  ASSERT_TRUE(policy->updateHashFromCheckinResponse(*scriptPolicyAnswer("new certificate")));
  EXPECT_EQ(ovTestReadFile(certificateFile()), "new certificate");
  EXPECT_EQ(ovTestReadFile(updateCertFile()), "wrapped:new certificate");
  // The runner's job watches that folder: it sees the file only whole.
  EXPECT_THAT(seenByRunner.names(), ::testing::ElementsAre("updateCert.plist"));

  // The runner may have taken the file away. The policy object still counts its certificate as
  // changed, so a further save hands it over again.
  fs::remove(updateCertFile());
  ASSERT_TRUE(policy->save());
  EXPECT_EQ(ovTestReadFile(updateCertFile()), "wrapped:new certificate");

  // The new certificate and the policy were stored together, so the reload finds both and keeps
  // "h2".
  auto next = load();
  EXPECT_EQ(next->checkinHash(), "h2");
  EXPECT_EQ(next->scriptPolicyUUID(), "script-policy");
  EXPECT_TRUE(next->scriptSigningCert());
}

TEST_F(OVCheckinPolicyTest, ACertificateThatCannotBeSignedIsNotHandedToTheRunner) {
  OVConsoleRecorder console;
  // A wrapper that gives nothing stands for failed signing. The save still succeeds and stores the
  // certificate; only the hand-off is left out, with a log line.
  auto policy = OVCheckinPolicy::init(
      settings(), [](const OVPlistData&) { return std::optional<std::string>(); });
  policy->setConfigurationParamsFromCheckinResponse(*scriptPolicyAnswer(kCertificate));
  ASSERT_TRUE(policy->save());
  EXPECT_FALSE(fs::exists(updateCertFile()));
  EXPECT_EQ(ovTestReadFile(certificateFile()), kCertificate);
  EXPECT_TRUE(console.contains("Unable to update certificate - wrapping failed"));
}

}  // namespace

// A server that gives no script signing certificate leaves no scriptsign.cer: the ordinary
// state, said in one plain line by the first request that asks for every configuration, never
// by the load, and no error. A file that is there and cannot be read is said with its reason.
TEST_F(OVCheckinPolicyTest, NoScriptSigningCertificateIsSaidOnceAndNotAsAnError) {
  const unsigned level = OVLog::logLevel();
  // The notice expected below is logged at level Info, so the level is lowered to let it through;
  // the former one is put back at the end.
  OVLog::setLogLevel(OVLogLevelDebug);
  savePolicy();
  struct Case {
    const char* name;
    std::function<void()> make;
    size_t errorLines;
  };
  const Case cases[] = {
      {"none", [] {}, 0},
      {"a folder in its place", [this] { fs::create_directories(certificateFile()); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all() clears a file as well as a folder, whichever the earlier steps left at this
    // path.
    fs::remove_all(certificateFile());
    c.make();
    // Recording starts after the setup, so lines logged by savePolicy() are not counted.
    OVConsoleRecorder console;
    const std::shared_ptr<OVCheckinPolicy> loaded = load();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(console.count("Got an error when opening the scriptsign.cer: "), c.errorLines)
        << ::testing::PrintToString(console.lines());
    // The error line itself contains this word, so equal counts mean that no second line mentions
    // the file: 0 and 0 without it, 1 and 1 with a folder in its place.
    EXPECT_EQ(console.count("scriptsign"), c.errorLines);
    EXPECT_EQ(console.count("Resync"), 0u) << "a launch that asks nothing says it asks";
    // Asked twice on the same object, because the notice must be logged by the first request and
    // not repeated by the second.
    EXPECT_EQ(loaded->checkinHashToSend(), "");
    EXPECT_EQ(loaded->checkinHashToSend(), "");
    EXPECT_EQ(console.count("Info: Resync all the configs with server: it has given no script "
                            "signing certificate, so this launch asks it for every "
                            "configuration"),
              1u);
  }
  OVLog::setLogLevel(level);
}
