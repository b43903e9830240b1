/*
 * Runs whole check-ins against a local management server and checks what becomes of the agent
 * scripts they bring: the wrapped files in the input folders, the saved registry and the status
 * items reported back. A test publishes its payloads, names them in configurations and passes
 * these to checkIn(), which queues the server's answer, performs the check-in and returns the
 * items of the last request. Hooks reach the manager just before and after that, and
 * CountingSession lets a test wait for a download's completion. Payloads, routes and settings must
 * be in place before checkIn(), because the conversation is over when it returns.
 */
#include "Beaconer/checkin/OVScriptManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Beaconer/checkin/OVCheckinManager.h"
#include "foundation/base/OVBase64.h"
#include "foundation/concurrency/OVSemaphore.h"
#include "foundation/net/OVHTTPSession.h"
#include "foundation/runner/OVRunnerFileNames.h"
#include "foundation/runner/OVWrappedScript.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestScriptPayload.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kRootScript = "6f1c2a34-0b5d-4e8f-9a7b-1c2d3e4f5a6b";
constexpr const char* kUserScript = "7a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";

// A file that cannot be opened gives an empty string and no error, so a missing file shows up only
// in what the caller makes of the text.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using ScriptSpec = CheckinAnswers::ScriptDescriptor;

// How long a test waits for an event before it fails instead of hanging.
constexpr std::chrono::seconds kPatience{30};

// The display name is derived from the uuid: "config-1" becomes "Scripts config-1", the name the
// registry test looks up in the saved file.
std::shared_ptr<const Configuration> agentScripts(const std::string& uuid,
                                                  const std::vector<ScriptSpec>& scripts) {
  return CheckinAnswers::agentScripts(uuid, scripts, "Scripts " + uuid);
}

// The check-in session, counting the script downloads whose completion has run.
class CountingSession : public OVTransport {
 public:
  explicit CountingSession(const OVSettings& settings)
      : inner_(OVHTTPSession::Configuration::defaultConfiguration(settings)) {}

  // Requests whose URL lacks the script path pass through uncounted, so check-in traffic never
  // signals scriptsDone().
  std::shared_ptr<OVHTTPTask> dataTask(OVURLRequest request, Completion completion) override {
    if (request.url.find(ManagementServer::kScriptPath) == std::string::npos) {
      return inner_.dataTask(std::move(request), std::move(completion));
    }
    // The closure holds its own copy of the semaphore and not `this`. Copies share one count,
    // which is what lets a waiter on scriptsDone() see the signal.
    return inner_.dataTask(std::move(request), [completion = std::move(completion),
                                                done = scriptsDone_](OVHTTPTaskResult result) {
      // The completion must return before the signal. In the other order a waiting test could go
      // on, and destroy the manager, while the completion is still running.
      completion(std::move(result));
      done.signal();
    });
  }
  void setClientIdentity(std::optional<OVTLSClientIdentity> identity) override {
    inner_.setClientIdentity(std::move(identity));
  }
  bool hasClientIdentity() const override { return inner_.hasClientIdentity(); }
  void setClientCertificateChallengeObserver(std::function<void()> observer) override {
    inner_.setClientCertificateChallengeObserver(std::move(observer));
  }
  void invalidateAndCancel() override { inner_.invalidateAndCancel(); }
  // Forwarded together with isDelegateQueue(), so the session that runs the work is also the one
  // that says whether the caller is on its queue.
  void async(std::function<void()> work) override { inner_.async(std::move(work)); }
  bool isDelegateQueue() const override { return inner_.isDelegateQueue(); }

  // Signalled once per script download, after its completion returned.
  const OVSemaphore& scriptsDone() const { return scriptsDone_; }

 private:
  OVHTTPSession inner_;
  OVSemaphore scriptsDone_;
};

class OVScriptManagerTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ManagementServer>(pki());
    ovTestProvisionDevice(home_.settings(), pki(), server_->checkinURL(), "device-7");
  }

  const OVSettings& settings() { return home_.settings(); }

  std::string scriptURL(const std::string& name) { return server_->scriptURL(name); }

  // The body is published together with `status`, so a refusal such as 404 can carry a text that
  // the test later expects as the error message.
  void serve(const std::string& name, std::string body, int status = 200) {
    server_->publishScriptBody(name, std::move(body), status);
  }

  // Run around the check-in by checkIn(), while its manager lives.
  struct Hooks {
    // Either hook may stay empty; checkIn() tests each one before calling it.
    std::function<void(OVCheckinManager&)> before;
    std::function<void(OVCheckinManager&)> after;
  };

  // One check-in that brings the script policy (signed by the test script signing CA) and
  // `configurations`; the status items the next request carried.
  std::vector<std::shared_ptr<const OVConfigurationStatusItem>> checkIn(
      const std::vector<std::shared_ptr<const Configuration>>& configurations,
      bool withPolicy = true, const Hooks& hooks = {},
      std::shared_ptr<OVTransport> transport = nullptr) {
    // The hash travels with the answer. The failed-save test relies on it: the next request must
    // not send "h-scripts" back.
    MacOSCheckinResponse_Builder answer =
        MacOSCheckinResponse::builder().setStatus(1).setCheckinHash("h-scripts");
    // The policy carries the certificate of the CA that issued the script signer. Leaving it out
    // makes the scripts arrive on a device that has no script policy.
    if (withPolicy) {
      answer.setScriptManagementConfiguration(CheckinAnswers::scriptManagement(
          "script-policy", readText(pki().scriptSigningCA().certificate)));
    }
    for (const auto& configuration : configurations)
      answer.addAgentScriptConfiguration(configuration);
    server_->enqueueCheckin(*answer.build());

    OVCheckinManager::Services services{.jobControl = std::make_shared<OVRecordingJobControl>(),
                                        .certificateWrapper =
                                            [](const OVPlistData& certificate) {
                                              // Hands the certificate bytes on unchanged;
                                              // std::in_place builds the string inside the
                                              // optional straight from the iterator pair.
                                              return std::optional<std::string>(std::in_place,
                                                                                certificate.begin(),
                                                                                certificate.end());
                                            },
                                        .transport = std::move(transport),
                                        .signalEmitter = nullptr};
    auto manager = OVCheckinManager::initWithDeviceInfo(std::make_shared<OVDevice>(settings()),
                                                        settings(), services);
    // ASSERT_NE cannot be used in a function that returns a value, so the expectation records the
    // failure and the next line leaves before the null manager is used.
    EXPECT_NE(manager, nullptr);
    if (!manager) return {};
    if (hooks.before) hooks.before(*manager);
    OVError error;
    EXPECT_TRUE(manager->performCheckIn(true, false, false, &error)) << error;
    // Runs before the manager goes out of scope, so a hook can read registry state that is held in
    // memory.
    if (hooks.after) hooks.after(*manager);
    const auto exchanges = server_->checkinExchanges();
    // One exchange brings the configurations and a later one reports on them, so fewer than two
    // means there is no report to read.
    EXPECT_GE(exchanges.size(), 2u);
    if (exchanges.size() < 2) return {};
    const auto& report = exchanges[exchanges.size() - 1].request->configurationInformation();
    if (!report) return {};
    std::vector<std::shared_ptr<const OVConfigurationStatusItem>> items;
    for (const auto& item : report->configurationStatusItems()) {
      // The policy's own item is dropped, so callers count script results alone: one configuration
      // with two scripts gives two items.
      if (item->uuid() != "script-policy") items.push_back(item);
    }
    return items;
  }

  // The uuid becomes part of the path, which is why a later test sends "../../evil" as an
  // identifier.
  fs::path wrappedFile(const std::string& owner, const std::string& uuid) {
    return getScriptsInputDirectoryURL(settings(), owner, std::nullopt) / (uuid + ".plist");
  }

  OVTestHome home_;
  std::unique_ptr<ManagementServer> server_;
};

TEST_F(OVScriptManagerTest, DownloadedScriptsAreVerifiedAndWrappedForTheirOwnersRunner) {
  // The boolean decides the owner: true puts the script in the "root" folder, false in the "user"
  // folder, as the expected table below shows.
  const OVTestScriptPayload root = ovTestScriptPayload("id -u", true, pki().scriptSigner());
  const OVTestScriptPayload user =
      ovTestScriptPayload("echo hi", false, pki().scriptSigner(), /*padByte=*/true);
  serve("root", root.body);
  serve("user", user.body);

  const auto items =
      checkIn({agentScripts("config-1", {{kRootScript, scriptURL("root"), root.keyBase64},
                                         {kUserScript, scriptURL("user"), user.keyBase64}})});

  ASSERT_EQ(items.size(), 2u);
  // There is one item per script, yet each carries the configuration's uuid. Status 2 is the
  // successful outcome; the failing tests expect 7.
  for (const auto& item : items) {
    EXPECT_EQ(item->uuid(), "config-1");
    EXPECT_EQ(item->status(), 2) << item->errorLogMessage();
  }
  const struct {
    const char* owner;
    const char* uuid;
    const OVTestScriptPayload* payload;
  } expected[] = {{"root", kRootScript, &root}, {"user", kUserScript, &user}};
  for (const auto& file : expected) {
    SCOPED_TRACE(file.owner);
    const auto wrapped =
        OVWrappedScript::wrappedScriptWithPlist(readText(wrappedFile(file.owner, file.uuid)));
    ASSERT_NE(wrapped, nullptr);
    ASSERT_NE(wrapped->getScript(), nullptr);
    EXPECT_EQ(*wrapped->getScript(), file.payload->signedScript);
    EXPECT_EQ(*wrapped->getScriptUUID(), file.uuid);
    EXPECT_EQ(*wrapped->getConfigUUID(), "config-1");
  }
  // A script belongs to one runner only, so the root script must not turn up in the user's folder
  // as well.
  EXPECT_FALSE(fs::exists(wrappedFile("user", kRootScript)));

  // The registry was saved after the batch; a new launch reads every entry as not downloaded.
  auto registry = OVScriptConfigs::initFromFile(settings());
  auto entry = registry->getScript(kRootScript, "config-1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->download_state(), OVScriptDownloadState::NotDownloaded);
  EXPECT_EQ(entry->scriptURL()->absoluteString(), scriptURL("root"));
  // The raw file is read too, because loading resets the state: the file holds 2 for a downloaded
  // script, while a registry loaded from it says NotDownloaded.
  auto stored = ovu_readPropertyListDictionary(OVScriptConfigs::fileURL(settings()));
  ASSERT_TRUE(stored);
  const OVPlistDictionary* config = stored->find("config-1")->dictionary();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(*config->find("Name")->string(), "Scripts config-1");
  EXPECT_EQ(*config->find(kUserScript)->dictionary()->find("download_state")->integer(), 2);
}

// Scripts the device took in but could not record in scripts.plist would be lost for good if
// a hash said the device holds them: no hash of that conversation is stored, so the server
// sends them again.
TEST_F(OVScriptManagerTest, AFailedSaveOfTheRegistryStoresNoHash) {
  const OVTestScriptPayload root = ovTestScriptPayload("id -u", true, pki().scriptSigner());
  serve("root", root.body);
  Hooks hooks;
  hooks.before = [&](OVCheckinManager&) {
    // The registry's new file cannot take the place of a folder.
    fs::create_directories(OVScriptConfigs::fileURL(settings()) / "in the way");
  };
  // Has to exist before the check-in, or the messages expected below would not be recorded.
  OVConsoleRecorder console;
  const auto items = checkIn(
      {agentScripts("config-1", {{kRootScript, scriptURL("root"), root.keyBase64}})}, true, hooks);

  ASSERT_EQ(items.size(), 1u);
  const auto exchanges = server_->checkinExchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  // Checks the hash in the same conversation: the request that follows the failed save must
  // already go out without it, not only the policy file on disk.
  EXPECT_EQ(exchanges[1].request->checkinHash(), "");
  const std::optional<OVPlistDictionary> policy =
      ovu_readPropertyListDictionary(OVCheckinPolicy::fileURL(settings()));
  ASSERT_TRUE(policy);
  const OVPlistValue* hash = policy->find("checkinHash");
  const std::string* storedHash = hash ? hash->string() : nullptr;
  // The message is evaluated only when the expectation fails, and that takes a non-null, non-empty
  // hash, so a null pointer never reaches the dereference.
  EXPECT_TRUE(storedHash == nullptr || storedHash->empty()) << *storedHash;
  EXPECT_TRUE(console.contains("Error: The script registry cannot be saved"));
  EXPECT_TRUE(console.contains("Error: The check-in hash is not stored"));
}

TEST_F(OVScriptManagerTest, EveryFailingScriptIsAcknowledgedAsFailedAndNeverWritten) {
  // This payload is well formed and comes with its matching key, but its signer was issued by an
  // authority other than the one in the policy. It therefore fails validation and not decryption.
  TestPKI::Credential rogue =
      pki().issueSigner(pki().rogueAuthority(), "Rogue scripts", "codeSigning");
  const OVTestScriptPayload rogueSigned = ovTestScriptPayload("rm -rf /", true, rogue);
  OVTestScriptPayload flipped = ovTestScriptPayload("echo", true, pki().scriptSigner());
  // One bit is changed after encryption while the key stays the same. The body has to be encoded
  // again, since the body is what the server sends.
  flipped.encrypted.back() ^= 0x01;
  flipped.body = ovu_base64Encode(flipped.encrypted);
  const OVTestScriptPayload good = ovTestScriptPayload("echo", false, pki().scriptSigner());
  serve("rogue", rogueSigned.body);
  serve("flipped", flipped.body);
  serve("missing", "no such script", 404);
  serve("good", good.body);

  // Each row pairs a script with the error text its status item must carry; for the 404 row that
  // text is the served body. Rows 0 and 2 are used by index further down, so their positions
  // matter.
  const struct {
    std::string uuid;
    std::string url;
    std::string key;
    std::string error;
  } cases[] = {
      {"11111111-1111-4111-8111-111111111111", scriptURL("rogue"), rogueSigned.keyBase64,
       "Script validation error"},
      {"22222222-2222-4222-8222-222222222222", scriptURL("flipped"), flipped.keyBase64,
       "Script decrypt error"},
      {"33333333-3333-4333-8333-333333333333", scriptURL("missing"), good.keyBase64,
       "no such script"},
      {"44444444-4444-4444-8444-444444444444", "not a url", good.keyBase64,
       "script download url doesn't exist"},
      {"55555555-5555-4555-8555-555555555555",
       "http://127.0.0.1:" + std::to_string(server_->port()) + "/scripts/good", good.keyBase64,
       "script download url is not an https URL"},
      // Verified, but the identifier would lead the file out of the input folder.
      {"../../evil", scriptURL("good"), good.keyBase64, "Script validation error"},
  };
  std::vector<ScriptSpec> scripts;
  for (const auto& c : cases) scripts.push_back({c.uuid, c.url, c.key});

  // The refused download keeps the HTTP status as its code, not only the body as its text.
  std::optional<OVError> notFound;
  Hooks hooks;
  hooks.after = [&](OVCheckinManager& manager) {
    // Read from the live registry and copied out, because the manager no longer exists once
    // checkIn() has returned.
    auto entry = manager.scriptManager().scriptConfigs().getScript(cases[2].uuid, "config-bad");
    if (entry) notFound = entry->download_error();
  };

  // Beside them, an agent-script envelope that lost its scripts extension.
  const auto items =
      checkIn({agentScripts("config-bad", scripts), CheckinAnswers::envelope("config-bare", 0)},
              true, hooks);
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->domain, kOVScriptErrorDomain);
  EXPECT_EQ(notFound->code, 404);
  EXPECT_EQ(notFound->description, "no such script");

  // Six scripts give one item each and the bare envelope gives one more, so seven in all.
  ASSERT_EQ(items.size(), std::size(cases) + 1);
  // All script items carry "config-bad", so the error text is what tells them apart. A multiset
  // keeps duplicates, which a set would merge.
  std::multiset<std::string> errors;
  for (const auto& item : items) {
    EXPECT_EQ(item->status(), 7);
    if (item->uuid() == "config-bare") {
      EXPECT_EQ(item->errorLogMessage(), "The agent script configuration extension doesn't exist");
      continue;
    }
    EXPECT_EQ(item->uuid(), "config-bad");
    errors.insert(item->errorLogMessage());
  }
  EXPECT_EQ(errors.size(), std::size(cases));
  for (const auto& c : cases) {
    // The rogue signature and the "../../evil" identifier both end in "Script validation error",
    // hence two of those and one of every other text.
    EXPECT_EQ(errors.count(c.error), c.error == "Script validation error" ? 2u : 1u) << c.error;
  }
  for (const char* owner : {"root", "user"}) {
    const fs::path folder = getScriptsInputDirectoryURL(settings(), owner, std::nullopt);
    for (const auto& file : fs::directory_iterator(folder)) {
      // The certificate update file is the only one accepted in these folders; anything else
      // counts as a script that was written despite its failure.
      if (file.path().filename() == kOVCertificateUpdateFile.name) continue;
      ADD_FAILURE() << "written: " << file.path();
    }
  }
  // Joined to the input folder, "../../evil" climbs two levels, so this is where the file would
  // have landed.
  EXPECT_FALSE(fs::exists(getClientDataDirectoryURL(settings()) / "evil.plist"));
  auto registry = OVScriptConfigs::initFromFile(settings());
  // A failed script still has its entry in the saved registry, although no wrapped file exists for
  // it.
  EXPECT_NE(registry->getScript(cases[0].uuid, "config-bad"), nullptr);
}

TEST_F(OVScriptManagerTest, AScriptGivenUpAfterTheLimitIsNeverHandedToTheRunner) {
  const OVTestScriptPayload late = ovTestScriptPayload("id -u", true, pki().scriptSigner());
  OVSemaphore release;
  OVSemaphore answered;
  // The handler holds the answer back until the test signals `release`, so the download is sure to
  // outlast the manager's limit. The wait is bounded, so the handler returns after 30 seconds at
  // the latest.
  server_->localServer().route(std::string(ManagementServer::kScriptPath) + "late",
                               [release, answered, body = late.body](const LocalServer::Request&) {
                                 release.waitFor(kPatience);
                                 answered.signal();
                                 return LocalServer::Response{200, "text/plain", body, {}};
                               });
  // Lets the stalled answer go however the test ends, so the server can stop.
  struct Release {
    OVSemaphore semaphore;
    ~Release() { semaphore.signal(); }
  } releaseOnExit{release};

  // The test keeps its own reference beside the one given to the manager, so the hook can wait on
  // the session's semaphore.
  auto session = std::make_shared<CountingSession>(settings());
  Hooks hooks;
  hooks.before = [](OVCheckinManager& manager) {
    // 150 ms keeps the test short and lies far below the 30 seconds for which the server may hold
    // the answer.
    manager.scriptManager().setDownloadLimit(std::chrono::milliseconds(150));
  };
  bool lateCompletionRan = false;
  hooks.after = [&](OVCheckinManager&) {
    // The batch gave the script up; now the server answers, and the download's completion runs
    // while the manager still lives.
    release.signal();
    EXPECT_TRUE(answered.waitFor(kPatience));
    // `answered` is signalled before the response is returned, so it proves only that the handler
    // was let go. This second wait shows that the client's completion has run, which is the moment
    // a late script could wrongly be written.
    lateCompletionRan = session->scriptsDone().waitFor(kPatience);
  };
  const auto items =
      checkIn({agentScripts("config-late", {{kRootScript, scriptURL("late"), late.keyBase64}})},
              /*withPolicy=*/true, hooks, session);

  EXPECT_TRUE(lateCompletionRan);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->uuid(), "config-late");
  EXPECT_EQ(items[0]->status(), 7);
  EXPECT_EQ(items[0]->errorLogMessage(), "script download did not finish in time");
  // Both folders are checked, so a late script filed under the wrong owner would be noticed too.
  EXPECT_FALSE(fs::exists(wrappedFile("root", kRootScript)));
  EXPECT_FALSE(fs::exists(wrappedFile("user", kRootScript)));
  // The registry was saved as the server was told: failed.
  auto stored = ovu_readPropertyListDictionary(OVScriptConfigs::fileURL(settings()));
  ASSERT_TRUE(stored);
  ASSERT_NE(stored->find("config-late"), nullptr);
  const OVPlistDictionary* config = stored->find("config-late")->dictionary();
  ASSERT_NE(config, nullptr);
  ASSERT_NE(config->find(kRootScript), nullptr);
  const OVPlistDictionary* entry = config->find(kRootScript)->dictionary();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry->find("download_state")->integer(),
            ovu_downloadStateNumber(OVScriptDownloadState::Failed));
}

TEST_F(OVScriptManagerTest, ADownloadLargerThanTheSessionsCapFails) {
  // Lowered before checkIn() creates the manager and its session. The body of 64 * 1024 = 65536
  // bytes is sixteen times this cap.
  home_.settings().protobufAnswerMaxBytes = 4096;
  serve("huge", std::string(64 * 1024, 'A'));
  const auto items =
      checkIn({agentScripts("config-big", {{kRootScript, scriptURL("huge"), "AAAA"}})});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->status(), 7);
  // Looks for the cap's number in the message, which ties the failure to the size limit and not to
  // the placeholder key or body.
  EXPECT_NE(items[0]->errorLogMessage().find("4096"), std::string::npos)
      << items[0]->errorLogMessage();
}

TEST_F(OVScriptManagerTest, ScriptsWithoutAScriptPolicyAreAcknowledgedAsFailed) {
  const auto items =
      checkIn({agentScripts("config-early", {{kRootScript, scriptURL("any"), "AAAA"}})},
              /*withPolicy=*/false);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->uuid(), "config-early");
  EXPECT_EQ(items[0]->status(), 7);
  EXPECT_EQ(items[0]->errorLogMessage(), "No script policy is found");
  // Nothing was published under "any". Either no request was recorded or each one was a check-in
  // exchange, so no script download was attempted without a policy.
  EXPECT_TRUE(server_->localServer().requests().empty() ||
              server_->localServer().requests().size() == server_->checkinExchanges().size());
}

}  // namespace
