/*
 * Runs whole check-in conversations between a manager and a local management server and checks
 * both ends: the requests the server recorded and what the device's folder holds afterwards. A
 * test queues the server's answers first, then starts the conversation; the answers go out in the
 * order they were queued, and once none is left the server answers idle under a hash of its own.
 * An ordinary conversation therefore has one request more than it has queued answers, and the
 * extra one acknowledges the last of them. Registration, policy, push token and identity belong to
 * the test home, so a new manager in the same test starts from what the one before it left.
 */
#include "Beaconer/checkin/OVCheckinManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/OVErrorCodes.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/storage/OVAPNSToken.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVUserDefaults.h"
#include "protocol/command/CommandRoot.h"
#include "protocol/configurations/ConfigurationsRoot.h"
#include "testsupport/CheckinAnswers.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVLocalServerTest.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVScriptedTransport.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"
#include "testsupport/TestPKI.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kInstallCommand = 20;

// Answers install commands at once and queues `work` for them, as the install handling does.
class QueueingCommandHandler : public OVCommandHandler {
 public:
  using OVCommandHandler::OVCommandHandler;

  // An empty result says that this handler has nothing immediate to offer for the command type.
  // The answer itself is left as it came, although the parameter would allow replacing it.
  std::optional<OVImmediateCommandResult> prepareImmediateResultFromResponse(
      std::shared_ptr<const MacOSCheckinResponse>& response) override {
    // Read without a check, so the answer passed in must carry a command request.
    const std::shared_ptr<const Command>& command = response->commandRequest()->command();
    if (command->type() != kInstallCommand) return std::nullopt;
    // The uuid is the command's own, which lets a test find the command again in the next request.
    // The work is copied, so the member stays set for a further command.
    return OVImmediateCommandResult{
        prepareImmediateCommandResult(true, kInstallCommand, command->commandUuid()), work};
  }

  // Set by the test after the handler is installed and before the conversation starts, since it is
  // copied when the command arrives.
  OVCheckinWork work;
};

// Queued work that runs until it is asked to stop, however long that takes, and notes what it
// found then. Nothing here waits for a time: on a busy machine any time may pass.
struct WorkUntilStopped {
  // Written by the queued work and read by the test's thread, hence atomic. Both start as false,
  // so work that never ran fails the expectations.
  std::atomic<bool> stopped{false};
  std::atomic<bool> registrationPresentAtStop{false};

  // The returned work keeps a pointer to this object but its own copy of the settings. The object
  // must therefore outlive the work and whatever still holds it.
  OVCheckinWork work(const OVSettings& settings) {
    return [this, settings](std::stop_token stop, OVError*) {
      {
        // The lock ends with this block, so a woken waiter does not at once block on a mutex still
        // held here.
        std::lock_guard lock(mutex_);
        started_ = true;
      }
      changed_.notify_all();
      std::mutex mutex;
      // No one notifies this condition: the stop request itself wakes the wait. That takes the
      // _any variant, as std::condition_variable has no wait that accepts a stop token.
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // The predicate stays false, so a spurious wake-up goes back to waiting. The wait ends with
      // a stop request or at the limit, which keeps a missing stop from hanging the test.
      wake.wait_for(lock, stop, kOVTestWaitLimit, [] { return false; });
      // Looked up before the work returns, while whoever joins it is still waiting. Were the files
      // removed before the join, the registration could be gone here already.
      registrationPresentAtStop = fs::exists(OVRegistrationModel::registrationFile(settings));
      // Reads the token instead of assuming a stop, because the wait may also have ended at the
      // limit; in that case the flag stays false and the test fails.
      stopped = stop.stop_requested();
      return true;
    };
  }

  // Returns once the work runs, or once release() says the conversation is over without it.
  void waitUntilStartedOrReleased() {
    // The flags are looked at under the lock before any waiting, so a start or release that came
    // earlier is not missed.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kOVTestWaitLimit, [this] { return started_ || released_; })) {
      // A failure that does not end the function's caller: the held answer still goes out and the
      // conversation can finish.
      ADD_FAILURE() << "the work neither started nor was the conversation over";
    }
  }
  // Lets go of an answer that is still held for work that never started. When the work did start,
  // this changes nothing.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  // Guards started_ and released_, which the work, the held answer and the test set or read from
  // different places.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

// Gives each test an enrolled device and a server that knows nothing of earlier tests. The members
// are destroyed in reverse order, so the manager goes first, while the server and the home folder
// still exist.
class OVCheckinManagerTest : public OVLocalServerTest {
 protected:
  void SetUp() override {
    // The server comes first because the registration needs its check-in URL. A test may call this
    // again to enrol anew; the recorded exchanges and queued answers then start afresh with the
    // new server, while the home folder stays.
    server_ = std::make_unique<ManagementServer>(pki());
    ovTestProvisionDevice(home_.settings(), pki(), server_->checkinURL(), "device-7");
  }

  const OVSettings& settings() { return home_.settings(); }

  // The hand-off "signs" by copying the certificate.
  std::shared_ptr<OVCheckinManager> makeManager(std::shared_ptr<OVTransport> transport = nullptr) {
    // Without a transport of the test's own, the manager's requests reach the local server. The
    // job control is shared by the managers of a test, so its recorded calls add up over several
    // conversations.
    OVCheckinManager::Services services{.jobControl = jobControl_,
                                        .certificateWrapper =
                                            [](const OVPlistData& certificate) {
                                              // std::in_place builds the string inside the
                                              // optional straight from the certificate's byte
                                              // range.
                                              return std::optional<std::string>(std::in_place,
                                                                                certificate.begin(),
                                                                                certificate.end());
                                            },
                                        .transport = std::move(transport),
                                        .signalEmitter = nullptr};
    return OVCheckinManager::initWithDeviceInfo(std::make_shared<OVDevice>(settings()), settings(),
                                                services);
  }

  // One conversation of a fresh manager, as a forced launch starts it.
  bool checkIn(OVError* error = nullptr, bool forcedByServer = false) {
    // The manager is kept in the fixture, replacing the one before it. A new one has to take hash,
    // token and identity from the test home, which is what makes two calls behave like two
    // launches.
    manager_ = makeManager();
    if (!manager_) {
      ADD_FAILURE() << "no manager";
      return false;
    }
    manager_->setIsForcedByServer(forcedByServer);
    // The three flags are force, on time and held for the runner's answers, in that order. With
    // force set, the conversation does not depend on whether a check-in is due.
    return manager_->performCheckIn(true, false, false, error);
  }

  // Makes a new manager and puts a queueing handler in it. The manager owns the handler, so the
  // returned reference is good until manager_ is replaced or reset.
  QueueingCommandHandler& queueingHandler() {
    manager_ = makeManager();
    auto handler = std::make_unique<QueueingCommandHandler>("device-7");
    // Taken before the move, after which the local pointer is empty.
    QueueingCommandHandler& held = *handler;
    manager_->setCommandHandler(std::move(handler));
    return held;
  }

  // Returns the requests of all conversations with the present server, oldest first, so counts add
  // up: two requests in one conversation and one in the next give three. An undecodable request
  // fails the test but keeps its place in the list.
  std::vector<std::shared_ptr<const MacOSCheckinRequest>> requests() {
    std::vector<std::shared_ptr<const MacOSCheckinRequest>> decoded;
    for (const auto& exchange : server_->checkinExchanges()) {
      EXPECT_NE(exchange.request, nullptr) << "a request that does not decode";
      decoded.push_back(exchange.request);
    }
    return decoded;
  }

  // The hash as checkin.plist holds it (a load may clear it).
  std::optional<std::string> storedHash() {
    // Reads the property list itself instead of loading a policy. A missing file, a missing key
    // and a value that is no string all give no hash.
    auto stored = ovu_readPropertyListDictionary(OVCheckinPolicy::fileURL(settings()));
    const OVPlistValue* hash = stored ? stored->find("checkinHash") : nullptr;
    return hash && hash->string() ? std::optional<std::string>(*hash->string()) : std::nullopt;
  }

  // Two different values leave a token the server has not yet acknowledged, which the next
  // conversation sends before anything else.
  void writeTokens(const std::string& current, const std::string& lastSent) {
    OVAPNSToken token;
    token.setCurrent(current);
    token.setLastSent(lastSent);
    ASSERT_TRUE(token.saveToURL(OVAPNSToken::fileURL(settings())));
  }

  OVTestHome home_;
  std::unique_ptr<ManagementServer> server_;
  std::shared_ptr<OVRecordingJobControl> jobControl_ = std::make_shared<OVRecordingJobControl>();
  std::shared_ptr<OVCheckinManager> manager_;
};

TEST_F(OVCheckinManagerTest, OnlyAnEnrolledDeviceGetsAManager) {
  EXPECT_NE(makeManager(), nullptr);

  OVConsoleRecorder console;
  // The registration stays in place, so the message can still name the URL and shows that the
  // identity alone is missing.
  OVLSecIdentity::deleteIdentityFromKeyChain(settings());
  EXPECT_EQ(makeManager(), nullptr);
  EXPECT_TRUE(console.contains("registration.plist not valid: checkin URL is " +
                               server_->checkinURL() + ", identityref is (null)"));

  // Now identity and registration are both missing, and the console names the file.
  fs::remove(OVRegistrationModel::registrationFile(settings()));
  EXPECT_EQ(makeManager(), nullptr);
  EXPECT_TRUE(console.contains("registration.plist file doesn't exist"));
  EXPECT_TRUE(server_->checkinExchanges().empty());
}

TEST_F(OVCheckinManagerTest, ConfigurationsAreAppliedAndAcknowledgedInTheNextExchange) {
  server_->enqueueCheckin(*MacOSCheckinResponse::builder()
                               .setStatus(1)
                               .setCheckinHash("h-configs")
                               .setMacOsagentConfiguration(CheckinAnswers::agent("agent", 15))
                               .addOtherConfigurations(CheckinAnswers::clientServices(
                                   "services", {{6, "https://store.example/apps"}}))
                               .addOtherConfigurations(CheckinAnswers::envelope("mail", 12))
                               .build());

  ASSERT_TRUE(checkIn());

  // One queued answer gives two requests: the first fetches the configurations, the second reports
  // on them.
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->checkinHash(), "");
  EXPECT_FALSE(sent[0]->hasConfigurationInformation());
  EXPECT_FALSE(sent[0]->hasCommandResult());
  EXPECT_EQ(sent[0]->deviceDetails()->platformType(), 5);
  EXPECT_EQ(sent[1]->checkinHash(), "h-configs");
  // The agent configuration comes first, then the others in the order they were added. The first
  // two report 2 and their effects are checked below; the mail envelope reports 7.
  const auto& items = sent[1]->configurationInformation()->configurationStatusItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->uuid(), "agent");
  EXPECT_EQ(items[0]->status(), 2);
  EXPECT_EQ(items[1]->uuid(), "services");
  EXPECT_EQ(items[1]->status(), 2);
  EXPECT_EQ(items[2]->uuid(), "mail");
  EXPECT_EQ(items[2]->status(), 7);

  for (const auto& exchange : server_->checkinExchanges()) {
    EXPECT_EQ(exchange.http.clientCommonName, "device-7");
  }
  // Not "h-configs": the second exchange brought the server's own hash, and that replaced it.
  EXPECT_EQ(storedHash(), server_->checkinHash());
  // Loaded from disk, so this shows that the interval was saved and not merely held by the
  // manager.
  EXPECT_EQ(OVCheckinPolicy::initFromFile(settings(), nullptr)->syncInterval(), 15);
  EXPECT_EQ(OVUserDefaults::standardUserDefaults(settings()).stringForKey("AppStorePageURL"),
            "https://store.example/apps");
}

TEST_F(OVCheckinManagerTest, AChangedPushTokenIsSentFirstAndAcknowledgedByAnIdleAnswer) {
  writeTokens("token-2", "token-1");
  ASSERT_TRUE(checkIn());

  auto sent = requests();
  // The first request carries the token, the second is the ordinary check-in that follows it.
  ASSERT_EQ(sent.size(), 2u);
  const auto& result = sent[0]->commandResult();
  EXPECT_EQ(result->command()->type(), 17);
  // The server sent no command that this result could answer, so the uuid comes from the device.
  // Its text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
  EXPECT_EQ(result->command()->commandUuid().size(), 36u);
  EXPECT_EQ(result->status(), 1);
  EXPECT_EQ(result->platformType(), 5);
  // True because this conversation was not forced by the server; the next test sets that flag and
  // expects false.
  EXPECT_TRUE(result->forceReportCommands());
  auto token = result->getExtension(ApnsUpdateResult::result());
  EXPECT_EQ(token->apnsDeviceToken(), "token-2");
  EXPECT_EQ(token->clientAppBundleId(), OVTestHome::kBundleIdentifier);
  EXPECT_FALSE(sent[1]->hasCommandResult());
  EXPECT_EQ(OVAPNSToken::initFromURL(OVAPNSToken::fileURL(settings()))->lastSent(), "token-2");

  // Acknowledged: the next conversation sends it no more.
  ASSERT_TRUE(checkIn());
  // Two requests from the first conversation and one from the second. A token sent again would
  // make it four.
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(OVCheckinManagerTest, ATokenAnswerOtherThanIdleLeavesTheTokenToSendAgain) {
  writeTokens("token-2", "token-1");
  server_->enqueueCheckin(*CheckinAnswers::status(1, "h-token"));
  ASSERT_TRUE(checkIn(nullptr, true));
  // The conversation goes on after such an answer, so the ordinary check-in still follows the
  // token.
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_FALSE(requests()[0]->commandResult()->forceReportCommands());
  // The current token stays "token-2", so the two values still differ and the next conversation
  // has it to send.
  EXPECT_EQ(OVAPNSToken::initFromURL(OVAPNSToken::fileURL(settings()))->lastSent(), "token-1");
}

// Linux has no push service, so a computer has no token record at every check-in: that is its
// usual state and reaches no level of the journal's errors. A record that cannot be read is a
// fault and does.
TEST_F(OVCheckinManagerTest, NoPushTokenIsTheUsualStateAndADamagedRecordAnError) {
  // Picks lines by their prefix, so a message about the missing token at a lower level is not
  // counted.
  auto errors = [](const OVConsoleRecorder& console) {
    std::vector<std::string> found;
    for (const std::string& line : console.lines()) {
      if (line.starts_with("Error:")) found.push_back(line);
    }
    return found;
  };
  {
    OVConsoleRecorder console;
    ASSERT_TRUE(checkIn());
    EXPECT_EQ(errors(console), std::vector<std::string>{});
  }
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // check-in reads it.
  std::ofstream(OVAPNSToken::fileURL(settings())) << "not a property list";
  OVConsoleRecorder console;
  ASSERT_TRUE(checkIn());
  // Exactly one error line, and the check-in above still succeeded: a damaged token record does
  // not keep the device from checking in.
  EXPECT_EQ(errors(console), std::vector<std::string>{"Error: The APNS token was not saved"});
}

// Retiring removes the files that queued work may still use, so that work is stopped and
// joined first; nothing of it runs once the conversation has returned.
TEST_F(OVCheckinManagerTest, Status5And401RetireAfterStoppingTheQueuedWork) {
  struct Case {
    const char* name;
    ManagementServer::Answer answer;
    bool result;
  };
  const Case cases[] = {
      {"status 5", ManagementServer::Answer::message(*CheckinAnswers::status(5, "h")), true},
      {"HTTP 401", ManagementServer::Answer::httpStatus(401), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has retired the device, so each case enrols it anew with a server of its
    // own.
    SetUp();
    WorkUntilStopped work;
    QueueingCommandHandler& handler = queueingHandler();
    handler.work = work.work(settings());
    // The retiring answer waits for the work to run: the queue skips work stopped before it
    // started, which on a busy machine would leave nothing to stop.
    server_->setCheckinObserver([&work](const ManagementServer::CheckinExchange& exchange) {
      // The first request has no result and is answered at once. The second brings the install
      // result and is held until the work runs, so the retiring answer meets work in progress.
      if (exchange.request && exchange.request->hasCommandResult()) {
        work.waitUntilStartedOrReleased();
      }
    });
    server_->enqueueCheckin(*CheckinAnswers::command(kInstallCommand, "install-1", "h"));
    server_->enqueueCheckin(c.answer);

    OVError error;
    // Retiring on status 5 counts as a conversation that succeeded; a 401 retires as well but is
    // reported as a failure.
    EXPECT_EQ(manager_->performCheckIn(true, false, false, &error), c.result);
    // Should the work never have run, the held answer goes now, so the server can stop.
    work.release();

    // Set just before the work returns, so it also shows that the conversation waited for the work
    // to end.
    EXPECT_TRUE(work.stopped);
    // Together with the next check this proves the order: the registration was there when the work
    // stopped and is gone after the conversation.
    EXPECT_TRUE(work.registrationPresentAtStop);
    EXPECT_FALSE(fs::exists(OVRegistrationModel::registrationFile(settings())));
    EXPECT_FALSE(fs::exists(OVCheckinPolicy::fileURL(settings())));
    EXPECT_FALSE(OVLSecIdentity::loadIdentityFromKeyChain(settings())->isConfigured());
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]->commandResult()->command()->commandUuid(), "install-1");
    EXPECT_EQ(sent[1]->commandResult()->status(), 1);
    // The 401 itself is the underlying error; the outer one, 605, is the code a failed check-in
    // also carries in the tests below.
    if (!c.result) {
      EXPECT_EQ(error.domain, "com.orvane.protocol.error");
      EXPECT_EQ(error.code, 605);
      ASSERT_NE(error.underlying, nullptr);
      EXPECT_EQ(error.underlying->domain, "com.orvane.http.error");
      EXPECT_EQ(error.underlying->code, 401);
    }
    // The manager's handler still holds work that points to the local object, so it goes before
    // that object does.
    manager_.reset();
  }
}

TEST_F(OVCheckinManagerTest, QueuedWorkFinishesBeforeTheConversationReturns) {
  std::promise<void> resultDelivered;
  server_->setCheckinObserver([&](const ManagementServer::CheckinExchange& exchange) {
    // A promise can be fulfilled once, and a second set_value would throw. The test therefore
    // queues a single command and has no push token to send.
    if (exchange.request && exchange.request->hasCommandResult()) resultDelivered.set_value();
  });
  std::atomic<bool> finished{false};
  std::atomic<bool> stopped{false};
  QueueingCommandHandler& handler = queueingHandler();
  // The work outlasts the exchange that acknowledges its command.
  handler.work = [&, delivered = resultDelivered.get_future().share()](std::stop_token stop,
                                                                       OVError*) {
    // Keeps the work running until the server has received the result. A conversation that
    // returned without joining it could leave finished false.
    delivered.wait_for(kOVTestWaitLimit);
    // Read at the end of the work: an ordinary end of the conversation waits for queued work
    // without asking it to stop.
    stopped = stop.stop_requested();
    finished = true;
    return true;
  };
  server_->enqueueCheckin(*CheckinAnswers::command(kInstallCommand, "install-1", "h"));

  EXPECT_TRUE(manager_->performCheckIn(true, false, false, nullptr));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(fs::exists(OVRegistrationModel::registrationFile(settings())));
}

TEST_F(OVCheckinManagerTest, UnexpectedStatusesAndFailedExchangesFailWithoutRetiring) {
  struct Case {
    const char* name;
    ManagementServer::Answer answer;
    std::string description;
    std::string underlyingDomain;  // empty: no underlying error
    long underlyingCode;
    std::string logLine;  // empty: none to look for
  };
  const Case cases[] = {
      {"status 2 with messages",
       ManagementServer::Answer::message(
           *CheckinAnswers::status(2, "h-bad", {"quota exceeded", "try later"})),
       "quota exceeded; try later", "", 0,
       "Unexpected status (2) when doing device checkin: quota exceeded; try later"},
      {"status 3 without messages",
       ManagementServer::Answer::message(*CheckinAnswers::status(3, "h-bad")), "", "", 0,
       "Unexpected status (3) when doing device checkin: "},
      {"a body that does not decode", ManagementServer::Answer::body("\x0a\xff\xff garbage"), "",
       "com.orvane.protocol.error", 604, ""},
      {"a server error", ManagementServer::Answer::httpStatus(500), "internal server error",
       "com.orvane.http.error", 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a good check-in that stores "h-before", so a hash wrongly taken from
    // the failing answer would show up as "h-bad".
    server_->enqueueCheckin(*CheckinAnswers::idle("h-before"));
    ASSERT_TRUE(checkIn());
    server_->enqueueCheckin(c.answer);

    // Created after the good check-in, so the lines looked at come from the failing one.
    OVConsoleRecorder console;
    OVError error;
    EXPECT_FALSE(checkIn(&error));
    if (!c.logLine.empty()) {
      const std::vector<std::string> lines = console.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        // Compares the end of the line, so whatever is logged before the message does not matter,
        // while text added after the server's messages would fail.
        return line.ends_with(c.logLine);
      })) << c.logLine;
    }
    EXPECT_EQ(error.domain, "com.orvane.protocol.error");
    // The same outer code in all four cases; what tells them apart is the description and the
    // underlying error, such as 604 for a body that does not decode and 500 for the server error.
    EXPECT_EQ(error.code, 605);
    EXPECT_EQ(error.description, c.description);
    if (c.underlyingDomain.empty()) {
      EXPECT_EQ(error.underlying, nullptr);
    } else {
      ASSERT_NE(error.underlying, nullptr);
      EXPECT_EQ(error.underlying->domain, c.underlyingDomain);
      EXPECT_EQ(error.underlying->code, c.underlyingCode);
    }
    EXPECT_EQ(storedHash(), "h-before");
    EXPECT_TRUE(fs::exists(OVRegistrationModel::registrationFile(settings())));
    // The job control is shared by the managers of all rounds, so no conversation up to here, good
    // or failed, has touched a job.
    EXPECT_TRUE(jobControl_->calls.empty());
  }
}

// The hash of an answer stands for everything in it. An answer with a command and
// configurations has its command handled and its configurations left, so its hash is not
// kept: the next request shows the old hash, and the server sends the configurations again.
TEST_F(OVCheckinManagerTest, AHashIsStoredOnlyOnceItsAnswerHasBeenHandled) {
  // Takes the builder as a parameter so that the same configuration can go into an empty answer or
  // be added to one that already has a command.
  const auto agentAnswer = [](MacOSCheckinResponse_Builder builder, const std::string& hash,
                              int32_t interval) {
    return builder.setStatus(1)
        .setCheckinHash(hash)
        .setMacOsagentConfiguration(CheckinAnswers::agent("agent", interval))
        .build();
  };
  server_->enqueueCheckin(*agentAnswer(MacOSCheckinResponse::builder(), "h-old", 10));
  // Command and configurations in one answer, under the same hash as the answer after it, which
  // brings the configurations alone.
  server_->enqueueCheckin(
      *agentAnswer(CheckinAnswers::command(5, "unknown-1", "h-new")->toBuilder(), "h-new", 15));
  server_->enqueueCheckin(*agentAnswer(MacOSCheckinResponse::builder(), "h-new", 15));
  OVError error;
  ASSERT_TRUE(checkIn(&error));

  const auto sent = requests();
  // Three queued answers and the server's own make four. Request 0 gets "h-old" with interval 10,
  // request 1 gets the command with "h-new", request 2 returns the command's result and gets the
  // configurations again, and request 3 reports on them.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]->checkinHash(), "h-old");
  // The command's result goes out under the old hash, and the configurations come again.
  EXPECT_EQ(sent[2]->checkinHash(), "h-old");
  EXPECT_EQ(sent[2]->commandResult()->command()->type(), 5);
  EXPECT_EQ(sent[2]->commandResult()->status(), 2);
  EXPECT_FALSE(sent[2]->hasConfigurationInformation());
  EXPECT_EQ(sent[3]->checkinHash(), "h-new");
  ASSERT_EQ(sent[3]->configurationInformation()->configurationStatusItems().size(), 1u);
  EXPECT_EQ(sent[3]->configurationInformation()->configurationStatusItemsAtIndex(0)->uuid(),
            "agent");
  // The 15 comes from the third answer; the first one had set 10.
  EXPECT_EQ(OVCheckinPolicy::initFromFile(settings(), nullptr)->syncInterval(), 15);
  // The conversation returned true and still filled in the error: an unknown command is reported
  // without failing the check-in.
  EXPECT_EQ(error.code, 605);
  EXPECT_EQ(error.description, "Unknown command with type (5)");
}

TEST_F(OVCheckinManagerTest, AConversationOfFiveExchangesMakesOneTLSHandshake) {
  writeTokens("token-2", "token-1");
  // Used up by the token exchange. The three answers after it bring configurations, a command and
  // configurations, and the server's own answer to the last report makes the fifth exchange.
  server_->enqueueCheckin(*CheckinAnswers::idle("h1"));
  server_->enqueueCheckin(*MacOSCheckinResponse::builder()
                               .setStatus(1)
                               .setCheckinHash("h2")
                               .setMacOsagentConfiguration(CheckinAnswers::agent("agent", 20))
                               .build());
  server_->enqueueCheckin(*CheckinAnswers::command(5, "unknown-1", "h3"));
  server_->enqueueCheckin(*MacOSCheckinResponse::builder()
                               .setStatus(1)
                               .setCheckinHash("h4")
                               .addOtherConfigurations(CheckinAnswers::envelope("mail", 12))
                               .build());

  ASSERT_TRUE(checkIn());

  const auto exchanges = server_->checkinExchanges();
  ASSERT_EQ(exchanges.size(), 5u);
  EXPECT_EQ(server_->handshakeCount(), 1u);
  std::set<int> connections;
  // A new connection would normally come from another client port, so a single port in the set
  // supports what the handshake count says: token exchange and check-in share one connection.
  for (const auto& exchange : exchanges) connections.insert(exchange.http.remotePort);
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(OVCheckinManagerTest, ALaunchForResultsAloneWithNoResultsSendsNothing) {
  manager_ = makeManager();
  // Having nothing to send is a success, not an error.
  EXPECT_TRUE(manager_->performCheckIn(false, false, true, nullptr));
  EXPECT_TRUE(server_->checkinExchanges().empty());
}

// An exchange that never completes is cancelled at the limit and fails the conversation as a
// time-out.
TEST_F(OVCheckinManagerTest, AnExchangeThatNeverEndsIsCancelledAtTheLimit) {
  auto silent = std::make_shared<OVScriptedTransport>();
  manager_ = makeManager(silent);
  // Set before the conversation starts, and short because the test has to wait the whole limit
  // out.
  manager_->setExchangeLimit(50ms);
  OVError error;
  EXPECT_FALSE(manager_->performCheckIn(true, false, false, &error));
  EXPECT_EQ(error.code, 605);
  ASSERT_NE(error.underlying, nullptr);
  EXPECT_EQ(error.underlying->domain, kOVTransportErrorDomain);
  EXPECT_EQ(error.underlying->code, kOVTransportErrorTimedOut);
  // One exchange in all: a time-out ends the conversation without another try.
  EXPECT_EQ(silent->exchanges().size(), 1u);
  EXPECT_TRUE(fs::exists(OVRegistrationModel::registrationFile(settings())));
}

// The push-token exchange acts on its answer only as the token's acknowledgement. When that
// answer carries configurations too, its hash is not stored: the conversation that follows still
// shows the hash the device had, so the server sends those configurations again.
TEST_F(OVCheckinManagerTest, ATokenAnswerCarryingConfigurationsLeavesTheStoredHash) {
  // With a script signing certificate kept, the next launch starts from the stored hash.
  ovTestWriteFile(OVCheckinPolicy::scriptSigningCertURL(settings()), "a certificate");
  server_->enqueueCheckin(*CheckinAnswers::idle("h-before"));
  ASSERT_TRUE(checkIn());
  writeTokens("token-2", "token-1");
  // The answer stays idle, so it acknowledges the token, though it brings a configuration and a
  // hash as well.
  server_->enqueueCheckin(*CheckinAnswers::idle("h-token")
                               ->toBuilder()
                               .setMacOsagentConfiguration(CheckinAnswers::agent("agent", 15))
                               .build());
  ASSERT_TRUE(checkIn());

  const auto sent = requests();
  // Request 0 belongs to the first conversation; the second one sends the token in request 1 and
  // checks in with request 2.
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_TRUE(sent[1]->hasCommandResult());
  EXPECT_EQ(sent[1]->commandResult()->command()->type(), 17);
  EXPECT_EQ(OVAPNSToken::initFromURL(OVAPNSToken::fileURL(settings()))->lastSent(), "token-2");
  // Had the token's answer been stored, "h-token" would stand here and the server could take its
  // configuration as received.
  EXPECT_EQ(sent[2]->checkinHash(), "h-before");
}

// A launch held for the runner's answers checks in only when one gives a result; a launch that
// is on time or forced checks in whatever the answers give.
TEST_F(OVCheckinManagerTest, AnOnTimeOrForcedLaunchChecksInThoughTheRunnerAnswersGiveNoResult) {
  struct Case {
    const char* name;
    bool force;
    bool onTime;
    size_t exchanges;
  };
  const Case cases[] = {
      {"forced", true, false, 1},
      {"on time", false, true, 1},
      {"for the answers alone", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server records all rounds together, so each case is judged by the difference.
    const size_t before = server_->checkinExchanges().size();
    manager_ = makeManager();
    ASSERT_NE(manager_, nullptr);
    // The third flag is set in every case; what varies is whether force or on time gives the
    // launch a reason of its own to check in.
    EXPECT_TRUE(manager_->performCheckIn(c.force, c.onTime, true, nullptr));
    EXPECT_EQ(server_->checkinExchanges().size() - before, c.exchanges);
  }
}

}  // namespace
