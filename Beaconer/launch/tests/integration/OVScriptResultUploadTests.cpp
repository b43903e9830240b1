/*
 * Runs the script result upload against a local management server and checks both what the server
 * received and where each file ended up. Most tests write result files into the runners' output
 * folders, call upload(), and then look at the recorded exchanges and at the output, staging and
 * rejected folders. What waits between uploads lives on disk, so repeated calls of upload() play
 * successive launches. Two parts are tested without an exchange: collect(), driven by a manual
 * clock, and applyAnswer(), given entries and answers built by hand.
 */
#include "Beaconer/launch/OVScriptResultUpload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Beaconer/launch/OVForceCheckin.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVAppendOnlyFile.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVManualClock.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVTestHome.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kConfig = "0b7e2c4a-1d3f-4a5b-8c6d-7e8f9a0b1c2d";
constexpr const char* kRootScript = "6f1c2a34-0b5d-4e8f-9a7b-1c2d3e4f5a6b";
constexpr const char* kUserScript = "7a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";

OVPlistData bytes(const std::string& text) { return OVPlistData(text.begin(), text.end()); }

class OVScriptResultUploadTest : public OVLocalServerTest {
 protected:
  // The order matters: the registration record needs the server's URLs, and the manager is made
  // from that record.
  void SetUp() override {
    server_ = std::make_unique<ManagementServer>(pki());
    ovTestProvisionDevice(home_.settings(), pki(), server_->checkinURL(), "device-7",
                          server_->scriptResultsURL());
    makeManager();
  }

  // A manager of the registration record as it is now, with both scripts in its registry.
  void makeManager() {
    manager_ = OVCheckinManager::initWithDeviceInfo(
        std::make_shared<OVDevice>(settings()), settings(),
        {std::make_shared<OVRecordingJobControl>(), nullptr, nullptr, nullptr});
    ASSERT_NE(manager_, nullptr);
    const auto configuration = CheckinAnswers::envelope(kConfig, 0, "Scripts");
    // Both scripts must be registered, because collect() rejects a result whose script and
    // configuration the registry does not know.
    for (const char* script : {kRootScript, kUserScript}) {
      registry().addScript(
          OVScriptInfo::initWithURL(OVURL::URLWithString(std::string("https://h/") + script),
                                    script, kConfig),
          *configuration);
    }
  }

  const OVSettings& settings() { return home_.settings(); }
  OVScriptConfigs& registry() { return manager_->scriptManager().scriptConfigs(); }

  fs::path output(const std::string& owner) {
    return getScriptsOutputDirectoryURL(settings(), owner, std::nullopt);
  }
  fs::path staging(const std::string& owner) {
    // The last argument tells the folders apart: "tmp" gives the staging folder of the owner,
    // while none gives the folder the runner writes to.
    return getScriptsOutputDirectoryURL(settings(), owner, "tmp");
  }
  fs::path rejected(const std::string& owner) {
    return getScriptsRejectedDirectoryURL(settings(), owner);
  }

  // A result file as the runner writes it, modified at `modified` seconds since 1970.
  fs::path writeResult(const fs::path& file, const std::string& script, const std::string& output,
                       int64_t code, int64_t modified = 1'700'000'000) {
    OVPlistDictionary result{{"scriptUUID", script},
                             {"configUUID", std::string(kConfig)},
                             {"scriptResult", bytes(output)},
                             {"scriptResultCode", code}};
    EXPECT_TRUE(ovu_writePropertyList(file, OVPlistValue(std::move(result))));
    // The time is set after the write, which would otherwise leave the current time. The upload
    // reports it as the completion time, so tests can expect exact values. File clock and system
    // clock may count from different epochs, hence the conversion.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(
                                  std::chrono::sys_seconds(std::chrono::seconds(modified))));
    return file;
  }

  bool upload(OVError* error = nullptr) { return uploadScriptResults(*manager_, error); }

  // The results of the `index`th upload the server received.
  std::vector<std::shared_ptr<const AgentScriptsExecutionResult_AgentScriptExecutionResult>>
  uploaded(size_t index) {
    const auto exchanges = server_->scriptResultsExchanges();
    EXPECT_GT(exchanges.size(), index);
    // A function that returns a value cannot use ASSERT, so a missing exchange or an unreadable
    // request gives an empty list. The callers' size checks then fail before an element is read.
    if (exchanges.size() <= index || !exchanges[index].request) return {};
    return exchanges[index].request->scriptResult();
  }

  OVTestHome home_;
  std::unique_ptr<ManagementServer> server_;
  std::shared_ptr<OVCheckinManager> manager_;
};

TEST_F(OVScriptResultUploadTest, NothingWaitingSendsNothing) {
  EXPECT_TRUE(upload());
  // The true result alone would not show this: an upload that sent an empty message would return
  // true as well.
  EXPECT_TRUE(server_->scriptResultsExchanges().empty());
}

TEST_F(OVScriptResultUploadTest, ResultsAreStagedSentOnceAndDeletedWhenAccepted) {
  writeResult(output("root") / "result_root.plist", kRootScript, "uid=0", 3, 1'700'000'123);
  writeResult(output("user") / "result_user.plist", kUserScript, "hello", 0, 1'700'000'456);
  // What is no script result stays for its own reader, and the scan goes on past it.
  ovTestWriteFile(output("root") / "command_C1.plist", "the runner's answer to a command");
  ovTestWriteFile(output("root") / "sub" / "result_nested.plist", "not entered");
  ASSERT_TRUE(ovu_writePropertyList(output("user") / kOVForceCheckinFile.name,
                                    OVPlistValue(OVPlistDictionary{{"initiatedByServer", true}})));
  // Old enough to be judged as results if they were taken for results: a file that does not
  // read as one is left alone only while it may still be being written.
  for (const fs::path& file :
       {output("root") / "command_C1.plist", output("user") / kOVForceCheckinFile.name}) {
    // An hour is well past the minute a file is given to settle, so its age cannot be what keeps
    // either file in place.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  OVError error;
  ASSERT_TRUE(upload(&error)) << error;

  ASSERT_EQ(server_->scriptResultsExchanges().size(), 1u);
  const auto results = uploaded(0);
  ASSERT_EQ(results.size(), 2u);
  // The user's result comes first although the root's was written first and finished earlier: the
  // folders are read in a fixed order, user before root, and the times play no part.
  EXPECT_EQ(results[0]->scriptUuid(), kUserScript);
  EXPECT_EQ(results[0]->configUuid(), kConfig);
  EXPECT_EQ(results[0]->scriptDetailedResults(), ovpb::Bytes(bytes("hello")));
  EXPECT_EQ(results[0]->exitCode(), 0);
  EXPECT_EQ(results[0]->scriptCompletedAt(), 1'700'000'456u);
  EXPECT_EQ(results[1]->scriptUuid(), kRootScript);
  EXPECT_EQ(results[1]->exitCode(), 3);
  EXPECT_EQ(results[1]->scriptCompletedAt(), 1'700'000'123u);

  for (const char* owner : {"root", "user"}) {
    EXPECT_FALSE(fs::exists(output(owner) / ("result_" + std::string(owner) + ".plist")));
    // Accepted results were moved here and then deleted. An empty staging folder together with the
    // missing output file shows that nothing is left to be sent again.
    EXPECT_TRUE(fs::is_empty(staging(owner))) << owner;
  }
  EXPECT_TRUE(fs::exists(output("root") / "command_C1.plist"));
  EXPECT_TRUE(fs::exists(output("root") / "sub" / "result_nested.plist"));
  EXPECT_TRUE(fs::exists(output("user") / kOVForceCheckinFile.name));
  // The registry learns the exit code and the completion from the file when it is collected, not
  // from the server's answer.
  EXPECT_EQ(registry().getScript(kRootScript, kConfig)->code(), 3);
  EXPECT_TRUE(registry().getScript(kUserScript, kConfig)->completedAt().has_value());
}

TEST_F(OVScriptResultUploadTest, ARefusedResultStaysStagedAndGoesFirstBesideALaterOneOfItsScript) {
  writeResult(output("user") / "result.plist", kUserScript, "first run", 1, 1'700'000'001);
  server_->setScriptResultStatus(2, "try again");
  // Status 2 refuses the result, but the server did answer, so the upload as a whole counts as
  // successful.
  ASSERT_TRUE(upload());
  ASSERT_TRUE(fs::exists(staging("user") / "result.plist"));

  // The script ran again and its runner chose the same name.
  writeResult(output("user") / "result.plist", kUserScript, "second run", 0, 1'700'000'002);
  server_->setScriptResultStatus(1);
  ASSERT_TRUE(upload());

  const auto results = uploaded(1);
  // The refused file holds the name result.plist in staging, so the new one is moved there under
  // another name. Had it replaced the first, only "second run" would arrive.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]->scriptDetailedResults(), ovpb::Bytes(bytes("first run")));
  EXPECT_EQ(results[0]->scriptCompletedAt(), 1'700'000'001u);
  EXPECT_EQ(results[1]->scriptDetailedResults(), ovpb::Bytes(bytes("second run")));
  EXPECT_EQ(results[1]->scriptCompletedAt(), 1'700'000'002u);
  // Both were accepted in one answer. Each item has to be matched with a different entry, or one
  // of the two files would be left here.
  EXPECT_TRUE(fs::is_empty(staging("user")));
  EXPECT_TRUE(fs::is_empty(output("user")));
}

TEST_F(OVScriptResultUploadTest, AFailedExchangeKeepsEveryResultStagedForTheNextLaunch) {
  const struct {
    const char* what;
    ManagementServer::Answer answer;
  } failures[] = {
      {"HTTP 500", ManagementServer::Answer::httpStatus(500)},
      {"no message", ManagementServer::Answer::body("\xff\xff not a message")},
  };
  // The files are written once, before the loop: the first round moves them into staging, and the
  // second has to find them there.
  writeResult(output("root") / "result_a.plist", kRootScript, "a", 0);
  writeResult(output("user") / "result_b.plist", kUserScript, "b", 0);
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.what);
    // A queued answer serves one exchange only, so the upload after the loop gets the server's
    // ordinary answer and succeeds.
    server_->enqueueScriptResults(failure.answer);
    OVError error;
    EXPECT_FALSE(upload(&error));
    EXPECT_EQ(error.domain, kOVProtocolErrorDomain);
    EXPECT_EQ(error.code, kOVProtocolErrorUnexpectedAnswer);
    EXPECT_TRUE(fs::exists(staging("root") / "result_a.plist"));
    EXPECT_TRUE(fs::exists(staging("user") / "result_b.plist"));
  }
  ASSERT_TRUE(upload());
  // Index 2, because the two failed exchanges were recorded as 0 and 1.
  EXPECT_EQ(uploaded(2).size(), 2u);
  EXPECT_TRUE(fs::is_empty(staging("root")));
  EXPECT_TRUE(fs::is_empty(staging("user")));
}

TEST_F(OVScriptResultUploadTest, UnusableFilesAreKeptAsideAndNeverSent) {
  const fs::path elsewhere = home_.path() / "elsewhere.plist";
  writeResult(elsewhere, kRootScript, "not in the folder", 0);
  // This file reads as a result, so there is nothing to wait for: it is rejected at once because
  // its script is not in the registry.
  writeResult(output("root") / "unknown_script.plist", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", "x",
              0);
  ASSERT_TRUE(
      ovu_writePropertyList(output("root") / "no_result.plist",
                            OVPlistValue(OVPlistDictionary{{"scriptUUID", std::string(kRootScript)},
                                                           {"configUUID", std::string(kConfig)}})));
  // The content opens like a binary property list but has nothing behind it that could be parsed.
  ovTestWriteFile(output("user") / "garbage.plist", std::string("bplist00\xff\x01", 10));
  // Unchanged for long enough to be judged (a file still being written is left alone).
  for (const fs::path& file :
       {output("root") / "no_result.plist", output("user") / "garbage.plist"}) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // This file has just been written, yet it is rejected without delay: only files in an output
  // folder are given time to settle.
  ovTestWriteFile(staging("user") / "empty.plist", "");
  // The target is a valid result of a registered script, so if links were followed it would be
  // sent and the check for no exchange would fail.
  fs::create_symlink(elsewhere, output("root") / "link.plist");
  // A FIFO without a writer would block the launch if it were opened like a plain file.
  ASSERT_EQ(::mkfifo((output("user") / "fifo.plist").c_str(), 0600), 0);

  ASSERT_TRUE(upload());

  // With every file set aside nothing is left to send, so the upload succeeds without reaching the
  // server.
  EXPECT_TRUE(server_->scriptResultsExchanges().empty());
  for (const char* name : {"unknown_script.plist", "no_result.plist"}) {
    EXPECT_TRUE(fs::exists(rejected("root") / name)) << name;
  }
  EXPECT_EQ(ovTestReadFile(rejected("user") / "garbage.plist"),
            std::string("bplist00\xff\x01", 10));
  EXPECT_TRUE(fs::exists(rejected("user") / "empty.plist"));
  // Links and special files are not read here; the launch moves them aside at its end.
  EXPECT_TRUE(fs::is_symlink(output("root") / "link.plist"));
  EXPECT_TRUE(fs::exists(output("user") / "fifo.plist"));
  EXPECT_TRUE(fs::exists(elsewhere));
}

// A runner that writes its result in place may be caught half-way: the file stays in the output
// folder, neither staged nor rejected, until it reads or has stayed unchanged for a minute.
TEST_F(OVScriptResultUploadTest, AResultThatDoesNotReadYetWaitsInTheOutputFolderForAMinute) {
  // File times below are set from this clock and judged by it, so a minute can pass without
  // waiting.
  OVManualClock clock;
  const fs::path complete = writeResult(output("user") / "complete.plist", kUserScript, "done", 0);
  const std::string whole = ovTestReadFile(complete);
  const fs::path writing = output("root") / "writing.plist";
  // The first half of a valid file stands for a write in progress; it does not parse until the
  // rest is there.
  ovTestWriteFile(writing, whole.substr(0, whole.size() / 2));
  fs::last_write_time(writing, std::chrono::file_clock::from_sys(clock.wallNow() - 5s));

  OVScriptResultUpload upload(settings(), registry(), clock);
  std::vector<OVScriptResultUpload::Entry> entries = upload.collect();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].scriptUUID, kUserScript);
  EXPECT_TRUE(fs::exists(writing));
  // Not even the folder exists, so nothing of the root's has been rejected so far.
  EXPECT_FALSE(fs::exists(rejected("root")));

  // Finished in place: it is read like any other result.
  ovTestWriteFile(writing, whole);
  fs::last_write_time(writing, std::chrono::file_clock::from_sys(clock.wallNow()));
  entries = upload.collect();
  // The first result is returned again because collect() deletes nothing: it stays staged until an
  // answer accepts it. The finished file is the second.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(fs::exists(writing));

  // One that never reads is judged once it has not changed for a minute.
  const fs::path never = output("root") / "never.plist";
  ovTestWriteFile(never, whole.substr(0, whole.size() / 2));
  // Its age is 0 seconds at the next collect(), so it stays, and exactly 60 after the clock moves
  // on, which is enough for it to be judged.
  fs::last_write_time(never, std::chrono::file_clock::from_sys(clock.wallNow()));
  EXPECT_EQ(upload.collect().size(), 2u);
  EXPECT_TRUE(fs::exists(never));
  clock.advance(60s);
  // The count is still two: the unreadable file goes from the output folder to the rejected one
  // without ever becoming an entry.
  EXPECT_EQ(upload.collect().size(), 2u);
  EXPECT_FALSE(fs::exists(never));
  EXPECT_TRUE(fs::exists(rejected("root") / "never.plist"));
}

TEST(OVScriptResultFile, OnlyPlainFilesHoldingAResultAreScriptResults) {
  OVTestHome home;
  const fs::path result = home.path() / "result.plist";
  // The "scriptResult" key alone is enough here; whether the script is known is judged later, by
  // collect().
  ASSERT_TRUE(ovu_writePropertyList(
      result, OVPlistValue(OVPlistDictionary{{"scriptResult", bytes("out")}})));
  const fs::path noResult = home.path() / "other.plist";
  ASSERT_TRUE(ovu_writePropertyList(
      noResult, OVPlistValue(OVPlistDictionary{{"scriptUUID", std::string(kRootScript)}})));
  fs::create_symlink(result, home.path() / "link.plist");

  EXPECT_TRUE(OVScriptResultUpload::isScriptResultFile(result));
  EXPECT_FALSE(OVScriptResultUpload::isScriptResultFile(noResult));
  // The link's target passed the same check just above, so it is being a link that rules it out.
  EXPECT_FALSE(OVScriptResultUpload::isScriptResultFile(home.path() / "link.plist"));
  EXPECT_FALSE(OVScriptResultUpload::isScriptResultFile(home.path()));
  // A missing path gives false like a folder does, so a file that vanishes between listing and
  // check needs no handling of its own.
  EXPECT_FALSE(OVScriptResultUpload::isScriptResultFile(home.path() / "missing.plist"));
}

// Two results of one script that its runner wrote under one name, both waiting while uploads
// fail: each keeps a staged file of its own, and both go out once the server answers.
TEST_F(OVScriptResultUploadTest, ASecondResultOfTheSameNameIsStagedBesideTheFirstAndBothAreSent) {
  for (const char* run : {"first run", "second run"}) {
    writeResult(output("user") / "result.plist", kUserScript, run, 0);
    server_->enqueueScriptResults(ManagementServer::Answer::httpStatus(500));
    EXPECT_FALSE(upload());
    // The file leaves the output folder although the upload failed, which frees the name for the
    // runner's next result.
    EXPECT_FALSE(fs::exists(output("user") / "result.plist"));
  }
  // The files are counted rather than looked up, since the name given to the second one is not
  // fixed.
  std::vector<std::string> staged;
  for (const auto& entry : fs::directory_iterator(staging("user"))) {
    staged.push_back(ovTestReadFile(entry.path()));
  }
  ASSERT_EQ(staged.size(), 2u);

  ASSERT_TRUE(upload());
  const auto results = uploaded(2);
  ASSERT_EQ(results.size(), 2u);
  // Staged files are taken in name order, so the free name given to the second result has to sort
  // after result.plist for the older run to go first.
  EXPECT_EQ(results[0]->scriptDetailedResults(), ovpb::Bytes(bytes("first run")));
  EXPECT_EQ(results[1]->scriptDetailedResults(), ovpb::Bytes(bytes("second run")));
  EXPECT_TRUE(fs::is_empty(staging("user")));
}

TEST_F(OVScriptResultUploadTest, WithoutAScriptResultsURLTheUploadFailsAndKeepsEveryResult) {
  // The record is written again without the last argument, the script results URL. The manager
  // from SetUp was made from the old record, so a new one is needed.
  ovTestProvisionDevice(home_.settings(), pki(), server_->checkinURL(), "device-7");
  makeManager();
  ASSERT_FALSE(manager_->registrationModel()->scriptResultsURL());
  writeResult(output("root") / "result_a.plist", kRootScript, "a", 0);
  writeResult(output("user") / "result_b.plist", kUserScript, "b", 0);

  OVError error;
  EXPECT_FALSE(upload(&error));
  EXPECT_EQ(error.domain, kOVProtocolErrorDomain);
  EXPECT_EQ(error.code, kOVProtocolErrorUnexpectedAnswer);
  EXPECT_EQ(error.description, "The registration has no script results URL");
  EXPECT_TRUE(server_->scriptResultsExchanges().empty());
  // Results are staged before the missing URL ends the upload, so they wait there for a launch
  // whose record names one.
  EXPECT_TRUE(fs::exists(staging("root") / "result_a.plist"));
  EXPECT_TRUE(fs::exists(staging("user") / "result_b.plist"));
}

// A result the server accepted that can neither be staged nor removed stays where the runner
// left it: it is sent once, not again at every later upload.
TEST_F(OVScriptResultUploadTest, AResultThatCannotLeaveItsFolderIsSentOnce) {
  OVConsoleRecorder console;
  const fs::path result = writeResult(output("root") / "result.plist", kRootScript, "once", 0);
  // An append-only file can be neither renamed nor unlinked, so staging fails and the result is
  // sent from the output folder, and deleting it after acceptance fails too.
  const OVAppendOnlyFile kept(result);
  if (!kept.valid()) GTEST_SKIP() << "no append-only files here";
  for (int launch = 0; launch < 3; ++launch) ASSERT_TRUE(upload());
  // The first launch sends the result and records the file as stuck; the other two find that
  // record, have nothing to send, and still succeed.
  ASSERT_EQ(server_->scriptResultsExchanges().size(), 1u);
  EXPECT_EQ(uploaded(0).size(), 1u);
  EXPECT_TRUE(fs::exists(result));
  // The message appears once over three launches, so the later ones skip the file silently.
  EXPECT_EQ(console.count("it is left where it is and not named again"), 1u);
}

// The server answers for each result by its script and configuration; a script that ran under
// two configurations, or two scripts of one configuration, are told apart by both together.
TEST(OVScriptResultAnswer, EachAnswerItemSettlesTheResultOfItsScriptAndConfiguration) {
  using Item = std::tuple<std::string, std::string, int32_t>;
  // An item is script, configuration and status; `kept` names the files that must remain, each
  // called script-configuration.
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<std::string> kept;
  };
  // Three results wait in each case: S-A, S-B and T-A. In the first, the item for S and B must
  // delete only S-B; matching by script alone would hit S-A, which comes first. In the second,
  // matching by configuration alone would make the same mistake with T and A. In the third, status
  // 2 leaves S-A in place while S-B goes.
  const Case cases[] = {
      {"the script under its second configuration", {{"S", "B", 1}}, {"S-A", "T-A"}},
      {"the second script of a configuration", {{"T", "A", 1}}, {"S-A", "S-B"}},
      {"one refused, one accepted", {{"S", "A", 2}, {"S", "B", 1}}, {"S-A", "T-A"}},
      {"a pair that was not uploaded", {{"T", "B", 1}}, {"S-A", "S-B", "T-A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OVTestHome home;
    std::vector<OVScriptResultUpload::Entry> entries;
    for (const auto& [script, config] :
         std::vector<std::pair<std::string, std::string>>{{"S", "A"}, {"S", "B"}, {"T", "A"}}) {
      const fs::path file = home.path() / (script + "-" + config);
      ovTestWriteFile(file, "result");
      entries.push_back({file, script, config, bytes("result"), 0, {}});
    }
    AgentScriptsExecutionResultResponse_Builder answer =
        AgentScriptsExecutionResultResponse::builder();
    for (const auto& [script, config, status] : c.items) {
      answer.addScriptResult(
          AgentScriptsExecutionResultResponse_AgentScriptExecutionResult::builder()
              .setScriptUuid(script)
              .setConfigUuid(config)
              .setStatus(status)
              .build());
    }

    OVScriptResultUpload::applyAnswer(*answer.build(), entries, home.settings());

    std::vector<std::string> kept;
    for (const auto& entry : entries) {
      if (fs::exists(entry.file)) kept.push_back(entry.file.filename().string());
    }
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
