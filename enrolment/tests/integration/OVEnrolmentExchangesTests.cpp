/*
 * Runs complete enrolments of OVMutualAuthRegistrationManager against local test servers. The
 * manager works on one serial queue and reports to a WaitingClient on another; the client notes
 * states and errors and lets the test thread block until the wanted one has come. Only after such
 * a wait do the tests look at the manager, the key store and the requests the enrolment server
 * kept. The servers, their certificates and the settings belong to the fixture and outlast each
 * manager, so a test that enrols twice needs a new client and has to delete the stored identity in
 * between.
 */
#include "enrolment/OVEnrolmentExchanges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "enrolment/OVMutualAuthRegistrationManager.h"
#include "enrolment/OVSilentRegistration.h"
#include "foundation/concurrency/OVGroup.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/crypto/OVStringCrypto.h"
#include "foundation/device/OVDevice.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/EnrolmentAnswers.h"
#include "testsupport/EnrolmentServer.h"
#include "testsupport/ManagementServer.h"
#include "testsupport/OVTestHome.h"
#include "testsupport/OVTestWaits.h"
#include "testsupport/TestPKI.h"

using ::testing::HasSubstr;
using ::testing::Not;
using Manager = OVMutualAuthRegistrationManager;
using Scheme = EnrolmentServer::Scheme;

namespace {

// A wait ends as soon as its condition holds, so the long limit costs time only in a failing test.
constexpr auto kPatience = std::chrono::seconds(60);

// Takes note of states and errors and lets the test wait for them.
class WaitingClient : public OVMutualAuthRegistrationManagerClient {
 public:
  // Runs on the client queue while the test thread reads, hence the lock. The events_ list mixes
  // states and errors so that their order relative to each other can be checked, which the two
  // separate lists can't show.
  void registrationStateUpdated(OVRegistrationState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    events_.push_back("state " + std::to_string(static_cast<unsigned>(state)));
    changed_.notify_all();
  }
  void registrationError(const OVError& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    events_.push_back("error " + std::to_string(error.code));
    changed_.notify_all();
  }

  // Waits until `state` has been reported.
  bool waitForState(OVRegistrationState state) {
    // Searches all states so far, so one that came and went before the call still counts. For the
    // same reason a second wait for a state returns at once, and tests with several rounds use a
    // new client for each.
    return waitUntil([&] { return std::count(states_.begin(), states_.end(), state) > 0; });
  }
  // Waits until `count` errors have arrived; the last one.
  OVError waitForError(size_t count = 1) {
    // Waiting takes and releases the mutex itself, so the lock below comes only afterwards; the
    // mutex isn't recursive.
    EXPECT_TRUE(waitUntil([&] { return errors_.size() >= count; })) << eventsText();
    std::lock_guard lock(mutex_);
    // Gives the error numbered `count`, even if more have come since. After a timeout it is an
    // empty OVError, so the test goes on to its own checks with the failure already recorded.
    return errors_.size() >= count ? errors_[count - 1] : OVError{};
  }

  std::vector<OVError> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string eventsText() const {
    std::string text;
    // Works on the copy from events(), which takes the lock, so this must not be called with
    // mutex_ held.
    for (const std::string& event : events()) text += event + "; ";
    return text;
  }

 private:
  bool waitUntil(const std::function<bool()>& done) {
    // The condition is tested before the first sleep, so an event that came earlier isn't missed.
    // It runs with mutex_ held: it may read the lists directly, but calling errors() or events()
    // from it would deadlock.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, done);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OVRegistrationState> states_;
  std::vector<OVError> errors_;
  std::vector<std::string> events_;
};

class EnrolmentExchangesTest : public ::testing::Test {
 protected:
  EnrolmentExchangesTest() {
    // Makes the device trust the test PKI, without which the HTTPS connections to the local
    // servers would fail.
    home.settings().caBundle = pki.serverCA();
    // Only the path is set. As long as no file is there, the manager waits for a user; the silent
    // test writes one before it makes its manager.
    home.settings().silentRegistrationFile = home.path() / "managed/complete.plist";
    home.settings().silentRegistrationFileOwner = ::getuid();
    // An account is a user name, its scheme, the password and the PIN; what the scheme doesn't use
    // stays empty.
    server.addAccount({"ada@example.com", Scheme::Password, "correct horse", ""});
    server.addAccount({"pin@example.com", Scheme::Pin, "", "4711"});
    server.addAccount({"both@example.com", Scheme::PasswordAndPin, "battery staple", "0815"});
    server.addAccount({"web@example.com", Scheme::WebLogin, "", ""});
  }

  ~EnrolmentExchangesTest() override {
    // The manager and its HTTPS session end before the servers.
    manager.reset();
  }

  // Hands over the `client` of the moment, so a test that wants a new one has to replace it first.
  // A manager may start enrolling without further calls when a silent registration file exists.
  std::shared_ptr<Manager> makeManager() {
    Manager::Environment environment;
    environment.executor = executor;
    environment.clientExecutor = clientExecutor;
    manager = Manager::initWithDelegate(client, std::make_shared<OVDevice>(home.settings()),
                                        home.settings(), environment);
    return manager;
  }

  // A manager given the user, the server's address and `password`/`pin` at once, as a wizard
  // that already knows them would.
  std::shared_ptr<Manager> enrol(const std::string& username, const std::string& password,
                                 const std::string& pin = "") {
    makeManager();
    // The secrets come before the server has named its scheme or a certificate request exists. The
    // manager has to hold them until the signing step, which these tests thereby check as well.
    manager->updateAuthData(password, pin);
    manager->updateUsernameAndServerAddress(username, server.serverAddress());
    return manager;
  }

  // Lets what the manager and the client have been handed run, including what that hands on.
  void settle() {
    // One sync waits only for what was queued before it. Repeating it also covers work that queued
    // work adds in turn, up to a few steps deep. The client queue comes last because the manager's
    // work feeds it. Answers still on the network are not waited for.
    for (int i = 0; i < 4; ++i) executor->sync([] {});
    clientExecutor->sync([] {});
  }

  // The certificate-signing requests the server received.
  std::vector<std::shared_ptr<const RegistrationRequest>> signingRequests() const {
    // In the order of arrival and including refused ones, so back() is the latest attempt and the
    // size is the number of attempts.
    return server.requests(EnrolmentServer::kCertificateSigningPath);
  }

  // One check-in with the identity and check-in URL of `record`, over mutual TLS.
  std::shared_ptr<const MacOSCheckinResponse> checkInWith(const OVRegistrationModel& record) {
    auto device = std::make_shared<OVDevice>(home.settings());
    auto client = std::make_shared<OVProtobufClient>(device, home.settings());
    // The identity is read from the key store instead of being taken from the manager, so the
    // check-in shows that what was stored is enough by itself.
    client->setIdentityRef(OVLSecIdentity::loadIdentityFromKeyChain(home.settings()));
    auto request = MacOSCheckinRequest::builder()
                       .setDeviceDetails(client->deviceRegistrationDetail())
                       .setCheckinHash("")
                       .build();
    // Shared with the completion, which may still come after a wait that gave up.
    auto answer = std::make_shared<std::shared_ptr<const MacOSCheckinResponse>>();
    OVGroup group;
    auto entry = group.enterScoped();
    client->sendRequest(
        OVProtobufClient::buildRequest(record.checkinURL()->absoluteString(), client->userAgent(),
                                       request.get()),
        &MacOSCheckinResponse::messageClassInfo(), MacosRoot::extensionRegistry(),
        [answer, entry](const OVHTTPURLResponse&, std::shared_ptr<const ovpb::Message> message) {
          *answer = std::static_pointer_cast<const MacOSCheckinResponse>(message);
          // Leaving comes after the answer is stored; the other way round the waiting thread could
          // read it too early.
          entry->leave();
        },
        [entry](const OVError& error) {
          ADD_FAILURE() << error;
          entry->leave();
        });
    // Gives up this function's own hold, so that during the wait the entry belongs to the
    // completions alone.
    entry.reset();
    if (!group.waitFor(kOVTestWaitLimit)) {
      ADD_FAILURE() << "waited " << kOVTestWaitLimit.count() << " s for the check-in's answer";
      return nullptr;
    }
    // Null if the error completion ran, so callers have to check before using it.
    return *answer;
  }

  // The order of these members matters: the PKI lives in the home, both servers take their
  // certificates from the PKI, and the enrolment server is told the check-in server's URL.
  // Destruction runs the other way.
  OVTestHome home;
  TestPKI pki{home.path() / "pki"};
  ManagementServer checkins{pki};
  EnrolmentServer server{pki, checkins.checkinURL(), home.settings()};
  // With a queue each, the client's callbacks don't run in between the manager's own steps;
  // settle() has to drain both.
  std::shared_ptr<OVSerialQueue> executor = std::make_shared<OVSerialQueue>("enrolment");
  std::shared_ptr<OVSerialQueue> clientExecutor = std::make_shared<OVSerialQueue>("wizard");
  std::shared_ptr<WaitingClient> client = std::make_shared<WaitingClient>();
  std::shared_ptr<Manager> manager;
};

TEST_F(EnrolmentExchangesTest, APasswordEnrolsTheDeviceWhichThenChecksInWithItsNewIdentity) {
  enrol("ada@example.com", "correct horse");
  ASSERT_TRUE(client->waitForState(OVRegistrationState::Registered)) << client->eventsText();
  EXPECT_TRUE(client->errors().empty()) << client->eventsText();

  // The three steps, in order, with what each must carry.
  std::vector<EnrolmentServer::Exchange> exchanges = server.exchanges();
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].http.path, EnrolmentServer::kEnrollCapabilitiesPath);
  EXPECT_EQ(exchanges[1].http.path, EnrolmentServer::kDeviceCapabilitiesPath);
  EXPECT_EQ(exchanges[2].http.path, EnrolmentServer::kCertificateSigningPath);
  // No certificate has been issued at this point, so the first request can't present one.
  EXPECT_FALSE(exchanges[0].http.presentedClientCertificate);
  const RegistrationRequest& capabilities = *exchanges[0].request;
  EXPECT_EQ(capabilities.type(), 3);
  EXPECT_EQ(capabilities.getExtension(AuthenticationSchemeRequest::request())->username(),
            "ada@example.com");
  auto credentials = capabilities.getExtension(DeviceRegistrationRequest::request())->credentials();
  // The cipher uses no random part, so the same text and key give the same digits and the expected
  // value can simply be computed here.
  EXPECT_EQ(credentials->username(), ovu_encryptToHex("ada@example.com", home.settings()));
  const RegistrationRequest& signing = *exchanges[2].request;
  EXPECT_EQ(signing.type(), 4);
  auto registration = signing.getExtension(DeviceRegistrationRequest::request());
  // Nobody has asked for terms, so the request must not claim that they were accepted.
  EXPECT_FALSE(registration->termsAccepted());
  EXPECT_EQ(registration->credentials()->password(),
            ovu_encryptToHex("correct horse", home.settings()));
  EXPECT_EQ(registration->deviceRegistrationDetail()->platformType(), 5);
  // The server got the very request the manager holds, which ties the issued certificate to the
  // manager's key.
  EXPECT_EQ(signing.getExtension(CertificateSigningRegistrationRequest::request())->csr(),
            manager->csr()->csrData());

  // The record and the identity in the key store; the key has left the request.
  std::shared_ptr<OVRegistrationModel> record = manager->currentRegistrationModel();
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->isRegistered());
  EXPECT_EQ(record->checkinURL()->absoluteString(), checkins.checkinURL());
  EXPECT_EQ(record->clientId(),
            "client-" + OVDevice(home.settings()).deviceIdentifier().value_or(""));
  EXPECT_EQ(manager->csr()->pkey(), nullptr);
  EXPECT_TRUE(OVLSecIdentity::loadIdentityFromKeyChain(home.settings())->isConfigured());
  // A single certificate shows that no step was quietly repeated.
  EXPECT_EQ(server.certificatesIssued(), 1u);

  std::shared_ptr<const MacOSCheckinResponse> answer = checkInWith(*record);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->status(), 1);
  ASSERT_EQ(checkins.checkinExchanges().size(), 1u);
  // This name comes from the certificate presented in the TLS handshake, so the check-in really
  // used the identity just issued.
  EXPECT_EQ(checkins.checkinExchanges()[0].http.clientCommonName,
            "enrolled " + OVDevice(home.settings()).deviceIdentifier().value_or(""));
}

TEST_F(EnrolmentExchangesTest, EachNativeSchemeEnrolsWithTheCredentialsItNeeds) {
  struct Case {
    const char* user;
    const char* password;
    const char* pin;
  };
  for (const Case& c :
       {Case{"pin@example.com", "", "4711"}, Case{"both@example.com", "battery staple", "0815"}}) {
    SCOPED_TRACE(c.user);
    // A used client would still hold Registered from the previous user and end the next wait at
    // once.
    client = std::make_shared<WaitingClient>();
    enrol(c.user, c.password, c.pin);
    ASSERT_TRUE(client->waitForState(OVRegistrationState::Registered)) << client->eventsText();
    // The server keeps the requests of both rounds; the last one belongs to the current user.
    auto sent = signingRequests().back()->getExtension(DeviceRegistrationRequest::request());
    EXPECT_EQ(sent->credentials()->pin(), ovu_encryptToHex(c.pin, home.settings()));
    // The next user has to start from a key store without an identity, or the round would not be
    // an enrolment from scratch.
    OVLSecIdentity::deleteIdentityFromKeyChain(home.settings());
    manager.reset();
  }
}

TEST_F(EnrolmentExchangesTest, AWebLoginSendsItsTokenAsItCame) {
  makeManager();
  // No password is given, so the manager learns the scheme from the server and then stops in
  // NeedsCredentials.
  manager->updateUsernameAndServerAddress("web@example.com", server.serverAddress());
  ASSERT_TRUE(client->waitForState(OVRegistrationState::NeedsCredentials)) << client->eventsText();
  std::optional<OVRegistrationAuthInfo> scheme = manager->currentAuthInfo();
  ASSERT_TRUE(scheme.has_value());
  // A web scheme carries the address of a login page where the native ones ask for a password or
  // PIN in the program's own window.
  EXPECT_FALSE(scheme->useNativeUI());
  EXPECT_EQ(scheme->webAuthURL(), server.url(EnrolmentServer::kWebLoginPath));

  // The web page ends the login with the user and a token.
  const std::string token = server.webLoginToken("web@example.com");
  // The token takes the place of the password, and the user name comes with it because the web
  // page decides who logged in.
  manager->updateUsername("web@example.com", token, "");
  ASSERT_TRUE(client->waitForState(OVRegistrationState::Registered)) << client->eventsText();
  auto credentials =
      signingRequests().back()->getExtension(DeviceRegistrationRequest::request())->credentials();
  // Compared as plain text: with a web login nothing is enciphered, and the token travels as the
  // hybrid nonce and not as a password.
  EXPECT_EQ(credentials->username(), "web@example.com");
  EXPECT_EQ(credentials->hybridNonce(), token);
  EXPECT_FALSE(credentials->hasPassword());
}

TEST_F(EnrolmentExchangesTest, ASilentTokenEnrolsWithoutTheUser) {
  server.setSilentToken("silent-token-1");
  const std::filesystem::path file = home.settings().silentRegistrationFile;
  // The file has to exist before the manager is made and must carry the token the server was just
  // given. Mode 0644 matters, as a file others can write to is refused.
  ASSERT_TRUE(ovTestWriteSilentRegistrationFile(
      file, server.url(EnrolmentServer::kDeviceCapabilitiesPath), "silent-token-1", 0644));

  // Nothing else is handed over: neither user name nor address, both of which the silent
  // registration supplies.
  makeManager();
  ASSERT_TRUE(client->waitForState(OVRegistrationState::Registered)) << client->eventsText();
  EXPECT_TRUE(client->errors().empty());
  // Two exchanges instead of three, because the file already names the device-capabilities URL and
  // the step that would find it falls away.
  ASSERT_EQ(server.exchanges().size(), 2u);
  auto first = server.exchanges()[0].request->getExtension(DeviceRegistrationRequest::request());
  // The first request goes out with an empty nonce; the token itself is sent only with the signing
  // request below.
  EXPECT_EQ(first->credentials()->zeroTouchNonce(), "");
  auto signing = signingRequests().back()->getExtension(DeviceRegistrationRequest::request());
  EXPECT_EQ(signing->credentials()->username(), kOVSilentRegistrationUsername);
  EXPECT_EQ(signing->credentials()->zeroTouchNonce(), "silent-token-1");
}

TEST_F(EnrolmentExchangesTest, TermsOfServiceAreAskedForThenTheSameRequestIsSentAccepted) {
  server.requireTerms("https://terms.example/tos", "tos-secret-token");
  enrol("ada@example.com", "correct horse");
  // Terms are reported as an error with a code of its own, and the page's address and token come
  // in its userInfo.
  const OVError terms = client->waitForError();
  EXPECT_EQ(terms.domain, kOVProtocolErrorDomain);
  EXPECT_EQ(terms.code, kOVProtocolErrorTermsOfService);
  EXPECT_EQ(terms.userInfo.at(kOVErrorUserInfoTosURLKey), "https://terms.example/tos");
  EXPECT_EQ(terms.userInfo.at(kOVErrorUserInfoTosAuthTokenKey), "tos-secret-token");
  // The token is there for the caller, but the error's text may end up in a log and must not show
  // it.
  EXPECT_THAT(ovu_errorText(terms), Not(HasSubstr("tos-secret-token")));
  EXPECT_TRUE(manager->tosRequired());
  EXPECT_NE(manager->currentRegistrationState(), OVRegistrationState::Registered);

  // Accepting is enough to send the request again; the test hands over no password a second time.
  manager->setTosAccepted(true);
  ASSERT_TRUE(client->waitForState(OVRegistrationState::Registered)) << client->eventsText();
  std::vector<std::shared_ptr<const RegistrationRequest>> sent = signingRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1]->getExtension(DeviceRegistrationRequest::request())->termsAccepted());
  // Equal signing requests mean that the key and the request were kept and not made anew for the
  // second attempt.
  EXPECT_EQ(sent[0]->getExtension(CertificateSigningRegistrationRequest::request())->csr(),
            sent[1]->getExtension(CertificateSigningRegistrationRequest::request())->csr());
}

// A mistyped password is the person's slip, not the program's error: it is logged as a warning,
// in the words the window shows.
TEST_F(EnrolmentExchangesTest, BadCredentialsAreReportedAndACorrectedPasswordEnrols) {
  // Recording starts before the enrolment, so the counts below cover everything it logs.
  OVConsoleRecorder console;
  enrol("ada@example.com", "wrong horse");
  const OVError refused = client->waitForError();
  EXPECT_EQ(refused.code, kOVProtocolErrorRefused);
  EXPECT_EQ(refused.description, "The user name or password is wrong");
  EXPECT_EQ(manager->currentRegistrationModel(), nullptr);
  // The streamed text is evaluated only if the check fails, and then there is at least one line
  // for front() to return.
  EXPECT_EQ(console.count("Error: "), 0u) << console.lines().front();
  EXPECT_EQ(console.count("Warning: The certificate request was refused: Incorrect username or "
                          "passcode"),
            1u);

  // Only the password is given again; the manager still has the user name, the server and the
  // certificate request.
  manager->updateAuthData("correct horse", "");
  ASSERT_TRUE(client->waitForState(OVRegistrationState::Registered)) << client->eventsText();
  // One refused attempt and one accepted, so the correction caused exactly one further request.
  EXPECT_EQ(signingRequests().size(), 2u);
}

TEST_F(EnrolmentExchangesTest, ACertificateThatCannotBeUsedFailsAndTheSameRequestCanTryAgain) {
  struct Case {
    EnrolmentServer::IssuedCertificate issued;
    const char* description;
  };
  // The first certificate can't be parsed at all; the second can, but doesn't match the key of the
  // request and fails only at the import.
  for (const Case& c :
       {Case{EnrolmentServer::IssuedCertificate::Undecodable, "Unable to decode client cert"},
        Case{EnrolmentServer::IssuedCertificate::ForAnotherKey,
             "Unable to import cert to the keychain"}}) {
    SCOPED_TRACE(c.description);
    client = std::make_shared<WaitingClient>();
    server.setIssuedCertificate(c.issued);
    enrol("ada@example.com", "correct horse");
    const OVError failure = client->waitForError();
    EXPECT_EQ(failure.code, kOVProtocolErrorCertificate);
    EXPECT_EQ(failure.description, c.description);
    EXPECT_EQ(manager->currentRegistrationState(), OVRegistrationState::Failed);
    // A failed import must leave nothing behind in the key store.
    EXPECT_FALSE(OVLSecIdentity::loadIdentityFromKeyChain(home.settings())->isConfigured());

    // The request kept its key: asked again, a proper certificate completes the enrolment.
    server.setIssuedCertificate(EnrolmentServer::IssuedCertificate::Signed);
    // The password is the one already sent; unlike the call with a corrected password, this one
    // passes true as its third argument.
    manager->updateAuthData("correct horse", "", true);
    ASSERT_TRUE(client->waitForState(OVRegistrationState::Registered)) << client->eventsText();
    // Without this the identity of the first round would still be there when the second checks
    // that none was stored.
    OVLSecIdentity::deleteIdentityFromKeyChain(home.settings());
    manager.reset();
  }
}

TEST_F(EnrolmentExchangesTest, AnswersWithoutAProfileFailTheEnrolment) {
  // The scheme alone: no profile and nowhere to ask for one.
  auto schemeOnly = EnrolmentAnswers::passwordScheme();
  // The queued answer replaces the server's usual one for a single request to this path, so the
  // second enrolment below gets past this step again.
  server.localServer().enqueue(EnrolmentServer::kEnrollCapabilitiesPath,
                               LocalServer::Response::protobuf(*schemeOnly));
  enrol("ada@example.com", "correct horse");
  EXPECT_EQ(client->waitForError().code, kOVProtocolErrorNoCertificateRequest);
  EXPECT_EQ(manager->currentRegistrationState(), OVRegistrationState::Failed);

  // A device-capabilities answer without its profile.
  client = std::make_shared<WaitingClient>();
  // This time the first step succeeds and the next one fails, which has an error code of its own.
  server.localServer().enqueue(
      EnrolmentServer::kDeviceCapabilitiesPath,
      LocalServer::Response::protobuf(
          *RegistrationResponse::builder().setType(3).setStatus(1).build()));
  enrol("ada@example.com", "correct horse");
  EXPECT_EQ(client->waitForError().code, kOVProtocolErrorNoProfile);
  EXPECT_EQ(manager->currentRegistrationState(), OVRegistrationState::Failed);
  // The password typed early is not tried without a certificate request.
  settle();
  EXPECT_EQ(client->errors().size(), 1u) << client->eventsText();
  // Covers both enrolments, since they share the server.
  EXPECT_TRUE(signingRequests().empty());
}

TEST_F(EnrolmentExchangesTest, AnHTTPErrorOfDeviceCapabilitiesResetsTheEnrolment) {
  server.localServer().enqueue(EnrolmentServer::kDeviceCapabilitiesPath,
                               LocalServer::Response{403, "text/plain", "forbidden", {}});
  enrol("ada@example.com", "correct horse");
  const OVError failure = client->waitForError();
  EXPECT_EQ(failure.domain, kOVHTTPErrorDomain);
  EXPECT_EQ(failure.code, 403);
  EXPECT_EQ(failure.description, OVHTTPURLResponse::localizedStringForStatusCode(403));
  // Unlike an answer without a profile, which ends in Failed, an HTTP error here takes the manager
  // back to the start and makes it forget the user name.
  EXPECT_EQ(manager->currentRegistrationState(), OVRegistrationState::NeedsUsername);
  EXPECT_EQ(manager->username(), std::nullopt);
  std::vector<std::string> events = client->events();
  // The index below is unsigned and would wrap around with fewer than two events.
  ASSERT_GE(events.size(), 2u);
  // The state change is reported just before the error, so a client showing the error has already
  // gone back to the start.
  EXPECT_EQ(events[events.size() - 2], "state 0") << client->eventsText();
}

TEST_F(EnrolmentExchangesTest, AnUnknownUserFailsOnlyWhenTheUserNamedTheServer) {
  // Named server: the refusal is an error for the person, and a plain answer for the log.
  OVConsoleRecorder console;
  // Here enrol() passes the server's address along with the name, as if the person had typed it.
  enrol("nobody@example.com", "pw");
  const OVError refused = client->waitForError();
  EXPECT_EQ(refused.code, kOVProtocolErrorRefused);
  EXPECT_EQ(refused.description, "Unable to decode client cert");
  EXPECT_TRUE(console.contains("Info: The server refused the user name (status "));
  EXPECT_FALSE(console.contains("Unable to decode AuthScheme"));
  EXPECT_EQ(console.count("Error: "), 0u);

  // The remembered server: the user is asked for a server address instead.
  client = std::make_shared<WaitingClient>();
  // Has to be stored before the manager is made, and takes the place of the address that the call
  // below leaves out.
  ASSERT_TRUE(OVUserDefaults::standardUserDefaults(home.settings())
                  .setObject("ORBServer", OVPlistValue(server.serverAddress())));
  makeManager();
  manager->updateUsernameAndServerAddress("nobody@example.com", std::nullopt);
  ASSERT_TRUE(client->waitForState(OVRegistrationState::NeedsServer)) << client->eventsText();
  // Being asked for a server is a normal next step here, so no error may come with it.
  EXPECT_TRUE(client->errors().empty());
  // The last request went to the discovery path, so the manager had tried to find a server by
  // itself before it asked.
  EXPECT_EQ(server.exchanges().back().http.path, EnrolmentServer::kDiscoveryPath);
}

}  // namespace
