// Every client of the system refuses a server whose certificate comes from a CA it does not
// trust, names another host or has expired: Beaconer's check-in (and with it the retire the
// server orders there), its package and script downloads, the enrolment and the terms of
// service. Each table starts with the genuine certificate, which the same path accepts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "app/core/OVDeskhand.h"
#include "app/core/OVTermsOfService.h"
#include "enrolment/OVMutualAuthRegistrationManager.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/device/OVDevice.h"
#include "foundation/net/OVHTTPSession.h"
#include "foundation/storage/OVApplicationData.h"
#include "suite/security/SecuritySuite.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/OVTestWaits.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace security {
namespace {

// All four rounds of the script test use this one UUID, so the configuration's UUID, "scripts-1"
// to "scripts-4", is what tells their results apart.
constexpr const char* kScriptOverTLS = "0d3c2b1a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The management server itself presents the certificate here. Each certificate needs a home of its
// own, because the genuine round ends with the job removed and would leave the next round nothing
// to lose.
TEST(TLSRefusal, BeaconerChecksInOnlyWithAServerItCanVerify) {
  for (const ServerCertificate& certificate : serverCertificates()) {
    SCOPED_TRACE(certificate.name);
    // The identity goes in as a function, not as a finished certificate: the PKI it picks from
    // belongs to the home, which does not exist before this line.
    BeaconerHome home(OV_BEACONER_PROGRAM, BeaconerHome::Device::Enrolled, certificate.identity);
    home.installBeaconerJob();
    // A retire ordered by the server would remove the job; a refused server orders nothing.
    home.server().enqueueCheckin(*CheckinAnswers::status(5, "retired"));
    ChildProgram::Result result = home.launchBeaconer();
    // A refused server is no failed launch: Beaconer logs the error and still ends with status 0,
    // so only the log and the server's records tell the rounds apart.
    ASSERT_EQ(result.exitStatus, 0) << ovTestReadFile(home.consoleFile());
    const std::string log = ovTestReadFile(home.logFile());
    if (certificate.trusted) {
      // One exchange and a missing job file belong together: the retire came as the answer to that
      // check-in and was carried out within the same launch.
      EXPECT_EQ(home.server().checkinExchanges().size(), 1u) << log;
      EXPECT_FALSE(fs::exists(home.beaconerJobFile()));
    } else {
      // No exchange at all, rather than a failed one: the client gives up in the TLS handshake,
      // before any request with the device's data is sent.
      EXPECT_TRUE(home.server().checkinExchanges().empty());
      EXPECT_THAT(log, HasSubstr("Check in error: "));
      EXPECT_THAT(log, HasSubstr(certificate.reason));
      EXPECT_TRUE(fs::exists(home.beaconerJobFile()));
    }
  }
}

// The management server keeps its default identity in these tests, so every check-in succeeds and
// only the separate download server presents the certificate under test.
class TLSRefusalOfDownloads : public BeaconerSuiteTest {};

TEST_F(TLSRefusalOfDownloads, PackagesComeOnlyFromAServerBeaconerCanVerify) {
  const std::string zip = ovTestZipArchive({{"payload", "editor"}});
  int command = 0;
  for (const ServerCertificate& certificate : serverCertificates()) {
    SCOPED_TRACE(certificate.name);
    // No paths are passed, because serverPresenting would answer them with "served"; the route
    // below must deliver the archive whose digest the command names.
    auto packages = serverPresenting(home.pki(), certificate, {});
    packages->route("/editor.zip", [zip](const LocalServer::Request&) {
      return LocalServer::Response{200, "application/zip", zip, {}};
    });
    // A package of its own each time: one still in progress would not be fetched again.
    const std::string uuid = "INSTALL-" + std::to_string(++command);
    // The digest is the one of the archive really served, so a refused round cannot be explained
    // by a checksum that does not match.
    home.server().enqueueCheckin(
        *CheckinAnswers::install(uuid, "h-" + uuid,
                                 {{"com.example.editor" + uuid, "2.1", "Editor",
                                   packages->url("/editor.zip"), ovTestSHA256Hex(zip)}}));
    ASSERT_NO_FATAL_FAILURE(launchForced());
    // The command file is what hands an installation to the runner. In the first round it is
    // command_INSTALL-1.plist in the root input folder, and it may exist only once the package has
    // arrived.
    const bool commandWritten =
        fs::exists(getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt) /
                   ("command_" + uuid + ".plist"));
    if (certificate.trusted) {
      // The server is new in each round, so its request count starts at zero and the one request
      // is this round's download.
      EXPECT_EQ(packages->requests().size(), 1u) << log();
      EXPECT_TRUE(commandWritten) << log();
    } else {
      EXPECT_TRUE(packages->requests().empty());
      EXPECT_FALSE(commandWritten);
      // The home and its log serve all rounds. The reasons of the three refused certificates
      // differ, so a line left by an earlier round cannot satisfy this check.
      EXPECT_THAT(log(), HasSubstr(certificate.reason));
    }
  }
}

TEST_F(TLSRefusalOfDownloads, ScriptsComeOnlyFromAServerBeaconerCanVerify) {
  // The script is signed by the signer of the home's own PKI, and scriptAnswer sends the matching
  // signing CA along. With signature and key in order, the transport is the only thing left that
  // can fail.
  const OVTestScriptPayload payload = ovTestScriptPayload("id -u", true, home.pki().scriptSigner());
  int round = 0;
  for (const ServerCertificate& certificate : serverCertificates()) {
    SCOPED_TRACE(certificate.name);
    auto scripts = serverPresenting(home.pki(), certificate, {});
    scripts->route("/script", [body = payload.body](const LocalServer::Request&) {
      return LocalServer::Response{200, "text/plain", body, {}};
    });
    const std::string config = "scripts-" + std::to_string(++round);
    home.server().enqueueCheckin(*scriptAnswer(
        home.pki(),
        {agentScripts(config, {{kScriptOverTLS, scripts->url("/script"), payload.keyBase64}})}));
    ASSERT_NO_FATAL_FAILURE(launchForced());
    // The result arrives in a check-in request that Beaconer sends after handling the answer,
    // still within the one launch. As statusItems searches all exchanges so far, the
    // configuration's unique name is what limits it to this round.
    const auto items = statusItems(home.server(), config);
    ASSERT_EQ(items.size(), 1u) << log();
    if (certificate.trusted) {
      EXPECT_EQ(scripts->requests().size(), 1u);
      EXPECT_EQ(items[0]->status(), kOVConfigurationStatusApplied) << items[0]->errorLogMessage();
    } else {
      EXPECT_TRUE(scripts->requests().empty());
      EXPECT_EQ(items[0]->status(), kOVConfigurationStatusFailed);
      // The reason is looked for in the status item and not in the log: the server has to learn
      // why the script was not applied.
      EXPECT_THAT(items[0]->errorLogMessage(), HasSubstr(certificate.reason));
    }
  }
}

// Takes note of the enrolment manager's first error.
class FirstError : public OVMutualAuthRegistrationManagerClient {
 public:
  // Later errors are dropped, so what the test examines is the cause and not something that
  // followed from it. The lock is needed because the callback may come on another thread than the
  // one waiting.
  void registrationError(const OVError& error) override {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = error;
    arrived_.notify_all();
  }
  // Returns at once if the error came before the call, since the predicate is checked first. After
  // 60 seconds without one it returns nullopt, which the test's ASSERT_TRUE turns into a failure
  // instead of a hang.
  std::optional<OVError> wait() {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return error_.has_value(); });
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<OVError> error_;
};

// The enrolment ends with an error in every round, even the genuine one, so the error alone proves
// nothing. What separates the rounds is whether the server saw a request and what the error says.
TEST(TLSRefusal, TheEnrolmentTalksOnlyToAServerItCanVerify) {
  OVTestHome home;
  TestPKI pki(home.path() / "pki");
  // The clients trust this CA through the settings, so it has to be set before the device and the
  // manager are built from them.
  home.settings().caBundle = pki.serverCA();
  for (const ServerCertificate& certificate : serverCertificates()) {
    SCOPED_TRACE(certificate.name);
    // Any answer of a verified server will do: a 404 fails the enrolment after the exchange.
    auto server = serverPresenting(pki, certificate, {});
    auto client = std::make_shared<FirstError>();
    OVMutualAuthRegistrationManager::Environment environment;
    environment.executor = std::make_shared<OVSerialQueue>("suite.enrolment");
    environment.clientExecutor = std::make_shared<OVSerialQueue>("suite.enrolment.client");
    auto manager = OVMutualAuthRegistrationManager::initWithDelegate(
        client, std::make_shared<OVDevice>(home.settings()), home.settings(), environment);
    // The password is set first, because naming the user and the server is what starts the
    // exchange.
    manager->updateAuthData("a password", "");
    manager->updateUsernameAndServerAddress("ada@example.com",
                                            "127.0.0.1:" + std::to_string(server->port()));
    const std::optional<OVError> error = client->wait();
    ASSERT_TRUE(error);
    if (certificate.trusted) {
      // One request shows that the handshake was completed and that the error is the 404, not a
      // refusal.
      EXPECT_EQ(server->requests().size(), 1u) << ovu_errorText(*error);
    } else {
      EXPECT_TRUE(server->requests().empty());
      EXPECT_THAT(ovu_errorText(*error), HasSubstr(certificate.reason));
    }
    // The manager is cancelled and released before the round's server and queues go out of scope.
    manager->cancel();
    manager.reset();
  }
}

TEST(TLSRefusal, TheTermsOfServiceComeOnlyFromAServerTidewellCanVerify) {
  OVTestHome home;
  TestPKI pki(home.path() / "pki");
  home.settings().caBundle = pki.serverCA();
  for (const ServerCertificate& certificate : serverCertificates()) {
    SCOPED_TRACE(certificate.name);
    auto server = serverPresenting(pki, certificate, {});
    server->route("/terms", [](const LocalServer::Request&) {
      return LocalServer::Response{
          200, "application/json", R"({"results":{"termsOfService":"<p>Terms</p>"}})", {}};
    });
    OVHTTPSession session(OVHTTPSession::Configuration::defaultConfiguration(home.settings()));
    // The promise is shared with the callback, so it stays alive for a late completion even if the
    // ASSERT below leaves the test early.
    auto done = std::make_shared<std::promise<OVHTTPTaskResult>>();
    session.dataTask(OVTermsOfService::request(server->url("/terms"), "terms-token"),
                     [done](OVHTTPTaskResult result) { done->set_value(std::move(result)); });
    std::future<OVHTTPTaskResult> result = done->get_future();
    // Must hold before get() is called below, which would otherwise block without limit.
    ASSERT_TRUE(ovTestBecomesReady(result, "the terms exchange to complete"));
    const OVTermsOfService::Answer answer = OVTermsOfService::check(result.get());
    if (certificate.trusted) {
      // The genuine round has to yield the text inside "termsOfService", so the whole path from
      // the request to the parsed answer is known to work before the refusals are judged.
      EXPECT_EQ(answer.termsHTML, "<p>Terms</p>") << answer.failure;
    } else {
      EXPECT_FALSE(answer.termsHTML);
      EXPECT_TRUE(server->requests().empty());
      EXPECT_THAT(answer.failure, HasSubstr(certificate.reason));
    }
    session.invalidateAndCancel();
  }
}

// Opens nothing; a page asked for would be a fault of the test.
class NoURLOpener : public OVURLOpener {
 public:
  bool openURL(const std::string&, OVError*) override { return false; }
};

// The device is enrolled before each round, with both its URLs on the server that presents the
// certificate. A home is not used twice, because a successful retire ends the registration.
TEST(TLSRefusal, TidewellRetiresOnlyWithAServerItCanVerify) {
  for (const ServerCertificate& certificate : serverCertificates()) {
    SCOPED_TRACE(certificate.name);
    OVTestHome home;
    TestPKI pki(home.path() / "pki");
    ManagementServer server(pki, certificate.identity(pki));
    // Provisioning has to come first: it writes the registration that initFromFile reads back, and
    // the identity in it is reused for the model below.
    ovTestProvisionDevice(home.settings(), pki, server.checkinURL());
    auto provisioned = OVRegistrationModel::initFromFile(home.settings());
    auto answer = CertificateSigningRegistrationResponse::builder()
                      .setCheckinUrl(server.checkinURL())
                      .setRetireUrl(server.retireURL())
                      .setMdmProfileInstalled(true)
                      .buildPartial();
    auto deskhand = std::make_shared<OVDeskhand>(
        home.settings(), std::make_shared<OVDevice>(home.settings()),
        std::make_shared<OVRecordingJobControl>(), std::make_shared<NoURLOpener>());
    ASSERT_TRUE(deskhand->finishRegistration(
        OVRegistrationModel::initWithCertSigningResponse(*answer, provisioned->identity())));
    auto done = std::make_shared<std::promise<std::optional<OVError>>>();
    deskhand->retire([done](const std::optional<OVError>& error) { done->set_value(error); });
    std::future<std::optional<OVError>> retired = done->get_future();
    ASSERT_TRUE(ovTestBecomesReady(retired, "the retire to complete"));
    const std::optional<OVError> error = retired.get();
    if (certificate.trusted) {
      // The message is evaluated only if the expectation fails, so an empty error is never
      // dereferenced.
      EXPECT_FALSE(error) << ovu_errorText(*error);
      EXPECT_EQ(server.retireRequests().size(), 1u);
      EXPECT_FALSE(deskhand->checkRegistration());
    } else {
      ASSERT_TRUE(error);
      EXPECT_THAT(ovu_errorText(*error), HasSubstr(certificate.reason));
      EXPECT_TRUE(server.retireRequests().empty());
      // A refused retire must not be taken for a completed one: the device stays registered as
      // long as no verified server has received the request.
      EXPECT_TRUE(deskhand->checkRegistration());
    }
    deskhand->clean();
  }
}

}  // namespace
}  // namespace security
