// URLs from the server are used only over https: package downloads, scripts, the app-store page,
// the web-login page and the terms of service, and no redirect leads any client to plain http.
// The plain-http targets are a port that records connections, so a refusal is seen as no
// connection at all, not only as an error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include "app/core/OVDeskhand.h"
#include "app/core/OVTermsOfService.h"
#include "enrolment/OVEnrolmentExchanges.h"
#include "enrolment/OVMutualAuthRegistrationManager.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/device/OVDevice.h"
#include "foundation/net/OVHTTPSession.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVUserDefaults.h"
#include "suite/security/SecuritySuite.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/EnrolmentServer.h"
#include "testsupport/OVRecordingJobControl.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/OVTestWaits.h"
#include "testsupport/OVTestZip.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace security {
namespace {

// Neither round may keep the script, so both can use the same UUID and look for the same file.
constexpr const char* kScriptAtRefusedURL = "5b4a3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

class URLRefusalInBeaconer : public BeaconerSuiteTest {
 protected:
  // An https URL on the management server that redirects to `target`.
  std::string redirectTo(const std::string& path, const std::string& target) {
    // The target is captured by value, because the route goes on answering after this function has
    // returned.
    home.server().packageServer().route(path, [target](const LocalServer::Request&) {
      return LocalServer::Response::redirect(target);
    });
    // packageURL takes a name below the package path, so that prefix is cut off again. The path
    // given must therefore begin with kPackagePath; one shorter than it would make substr throw.
    return home.server().packageURL(
        path.substr(std::string(ManagementServer::kPackagePath).size()));
  }

  // True once the command has been written for the runner, under the name "command_", the UUID and
  // ".plist" in the root input folder.
  bool commandWritten(const std::string& uuid) {
    return fs::exists(getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt) /
                      ("command_" + uuid + ".plist"));
  }

  // Shared by all rounds of a test. Nothing ever accepts its connections, so one made in an early
  // round would stay waiting and fail the later rounds as well.
  PlainPort plain;
};

// The second URL is the harder case: it begins as https on the management server, which Beaconer
// trusts, and only the answer points to plain http. Checking the URL in the command alone would
// let it through.
TEST_F(URLRefusalInBeaconer, PackagesAreNotFetchedOverPlainHTTPNorRedirectedThere) {
  const std::string zip = ovTestZipArchive({{"payload", "editor"}});
  const std::vector<std::pair<const char*, std::string>> urls = {
      {"http", plain.url("/editor.zip")},
      {"redirect to http", redirectTo("/packages/moved.zip", plain.url("/editor.zip"))},
  };
  int command = 0;
  for (const auto& [name, url] : urls) {
    SCOPED_TRACE(name);
    const std::string uuid = "INSTALL-" + std::to_string(++command);
    home.server().enqueueCheckin(*CheckinAnswers::install(
        uuid, "h-" + uuid,
        {{"com.example." + uuid, "2.1", "Editor " + uuid, url, ovTestSHA256Hex(zip)}}));
    ASSERT_NO_FATAL_FAILURE(launchForced());
    // Asked only after the launch has ended, so a connection Beaconer made would already be
    // waiting on the port.
    EXPECT_FALSE(plain.connected());
    EXPECT_FALSE(commandWritten(uuid));
    // The identifier in the message holds the round's UUID, com.example.INSTALL-1 and then
    // com.example.INSTALL-2, so the first round's line cannot stand in for the second's.
    EXPECT_THAT(log(), HasSubstr("The package com.example." + uuid +
                                 " is not installed and is reported failed to the server: its "
                                 "download failed"));
  }
}

// Signature, signing CA and key are all in order, as in the TLS test of scripts, so the URL is the
// only ground for a failure.
TEST_F(URLRefusalInBeaconer, ScriptsAreNotFetchedOverPlainHTTPNorRedirectedThere) {
  const OVTestScriptPayload payload = ovTestScriptPayload("id -u", true, home.pki().scriptSigner());
  const std::vector<std::pair<const char*, std::string>> urls = {
      {"http", plain.url("/script")},
      {"redirect to http", redirectTo("/packages/moved-script", plain.url("/script"))},
  };
  int round = 0;
  for (const auto& [name, url] : urls) {
    SCOPED_TRACE(name);
    const std::string config = "scripts-" + std::to_string(++round);
    home.server().enqueueCheckin(*scriptAnswer(
        home.pki(), {agentScripts(config, {{kScriptAtRefusedURL, url, payload.keyBase64}})}));
    ASSERT_NO_FATAL_FAILURE(launchForced());
    EXPECT_FALSE(plain.connected());
    // The check-in itself goes over https and works, so the refusal is reported to the server as
    // the failed status of this round's configuration.
    const auto items = statusItems(home.server(), config);
    ASSERT_EQ(items.size(), 1u) << log();
    EXPECT_EQ(items[0]->status(), kOVConfigurationStatusFailed);
    // A kept script lies under its own UUID in the runner's input folder, so a missing file means
    // the runner gets nothing to run.
    EXPECT_FALSE(fs::exists(getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt) /
                            (std::string(kScriptAtRefusedURL) + ".plist")));
  }
}

// This URL is not fetched during the launch but stored for later use, so the refusal shows in the
// failed status and in the missing preference, not at the port.
TEST_F(URLRefusalInBeaconer, AnAppStorePageOverPlainHTTPIsRefused) {
  home.server().enqueueCheckin(
      *MacOSCheckinResponse::builder()
           .setStatus(kOVResponseStatusSuccess)
           .setCheckinHash("store")
           .addOtherConfigurations(CheckinAnswers::clientServices(
               "client-services", {{kOVClientServiceTypeWebAppStore, plain.url("/apps")}}))
           .build());
  ASSERT_NO_FATAL_FAILURE(launchForced());
  const auto items = statusItems(home.server(), "client-services");
  ASSERT_EQ(items.size(), 1u) << log();
  EXPECT_EQ(items[0]->status(), kOVConfigurationStatusFailed);
  // The home is new for this test, so no value from before can be there: nullopt means the refused
  // URL was not stored.
  EXPECT_EQ(OVUserDefaults::standardUserDefaults(home.settings()).stringForKey("AppStorePageURL"),
            std::nullopt);
}

TEST_F(URLRefusalInBeaconer, ACheckinRedirectedToPlainHTTPGoesNowhere) {
  // By the HTTP standard a 307 keeps the method and the body, so a client that followed it would
  // send the whole check-in over plain http.
  home.server().enqueueCheckin(
      ManagementServer::Answer{LocalServer::Response::redirect(plain.url("/checkin"), 307)});
  // The launch must still end with status 0; the redirect counts as a failed check-in, not as a
  // failed program.
  ASSERT_NO_FATAL_FAILURE(launchForced());
  EXPECT_FALSE(plain.connected());
  EXPECT_THAT(log(), HasSubstr("Check in error: "));
}

// Takes note of the enrolment manager's first error.
class Errors : public OVMutualAuthRegistrationManagerClient {
 public:
  // A promise takes only one value, and a second set_value would throw, so call_once lets just the
  // first error through.
  void registrationError(const OVError& error) override {
    std::call_once(first_, [&] { errors.set_value(error); });
  }
  // The test takes the future from here, which a promise allows only once. An error that arrives
  // before that is kept and not lost.
  std::promise<OVError> errors;

 private:
  std::once_flag first_;
};

// Everything in the capabilities answer reports success except that its login page is an http URL,
// so the error has to come from that URL.
TEST(URLRefusal, TheEnrolmentTakesNoWebLoginPageOverPlainHTTP) {
  OVTestHome home;
  TestPKI pki(home.path() / "pki");
  home.settings().caBundle = pki.serverCA();
  EnrolmentServer server(pki, "https://127.0.0.1:1/checkin", home.settings());
  server.addAccount({"web@example.com", EnrolmentServer::Scheme::WebLogin, "", ""});
  PlainPort plain;
  // Queued before the manager is given an address, since that call starts the exchange that
  // fetches this answer.
  server.localServer().enqueue(
      EnrolmentServer::kEnrollCapabilitiesPath,
      LocalServer::Response::protobuf(
          *RegistrationResponse::builder()
               .setType(kOVRegistrationTypeCapabilities)
               .setStatus(kOVResponseStatusSuccess)
               .setExtension(AuthenticationSchemeResponse::response(),
                             AuthenticationSchemeResponse::builder()
                                 .setAuthenticationMode(kOVAuthenticationModePassword)
                                 .setPartialSignup(false)
                                 .setPinResetByUser(false)
                                 .setPresentationMode(2)
                                 .setRegistrationAuthUrl(plain.url("/sso"))
                                 .build())
               .build()));
  auto client = std::make_shared<Errors>();
  OVMutualAuthRegistrationManager::Environment environment;
  environment.executor = std::make_shared<OVSerialQueue>("suite.enrolment");
  environment.clientExecutor = std::make_shared<OVSerialQueue>("suite.enrolment.client");
  auto manager = OVMutualAuthRegistrationManager::initWithDelegate(
      client, std::make_shared<OVDevice>(home.settings()), home.settings(), environment);
  // No password is set beforehand: the name and the address are enough to make the manager ask for
  // the server's capabilities.
  manager->updateUsernameAndServerAddress("web@example.com", server.serverAddress());
  std::future<OVError> error = client->errors.get_future();
  // An ASSERT, because get() on the next line would wait forever if no error came.
  ASSERT_EQ(error.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // An answer with such a URL is treated as one that cannot be decoded, so the enrolment stops
  // instead of going on without the page.
  EXPECT_EQ(error.get().code, kOVProtocolErrorUndecodable);
  // Without login information there is no page that could be shown to the user.
  EXPECT_FALSE(manager->currentAuthInfo().has_value());
  EXPECT_FALSE(plain.connected());
  manager->cancel();
}

TEST(URLRefusal, TheTermsOfServiceAreNotAskedForOverPlainHTTP) {
  OVTestHome home;
  TestPKI pki(home.path() / "pki");
  home.settings().caBundle = pki.serverCA();
  PlainPort plain;
  // Presents the genuine certificate, so the client does reach the redirect and cannot fail
  // earlier for a TLS reason.
  LocalServer server(LocalServer::Options{pki.server(), std::nullopt, false});
  // The handler holds a reference to the port, which is declared before the server and so outlives
  // it.
  server.route("/terms", [&plain](const LocalServer::Request&) {
    return LocalServer::Response::redirect(plain.url("/terms"), 307);
  });
  const std::vector<std::pair<const char*, std::string>> urls = {
      {"http", plain.url("/terms")},
      {"redirect to http", server.url("/terms")},
  };
  for (const auto& [name, url] : urls) {
    SCOPED_TRACE(name);
    OVHTTPSession session(OVHTTPSession::Configuration::defaultConfiguration(home.settings()));
    auto done = std::make_shared<std::promise<OVHTTPTaskResult>>();
    session.dataTask(OVTermsOfService::request(url, "terms-token"),
                     [done](OVHTTPTaskResult result) { done->set_value(std::move(result)); });
    // Taken before the wait, and the result is read only once it is ready, so an exchange that
    // never completes fails the test instead of blocking it.
    std::future<OVHTTPTaskResult> result = done->get_future();
    ASSERT_TRUE(ovTestBecomesReady(result, "the terms exchange to complete"));
    const OVTermsOfService::Answer answer = OVTermsOfService::check(result.get());
    // Both ways must end without terms and with a failure text. The wording is left open, as a
    // refused URL and a refused redirect need not read alike.
    EXPECT_FALSE(answer.termsHTML);
    EXPECT_FALSE(answer.failure.empty());
    // The terms token travels with the request, so a connection here would mean a client ready to
    // send it unencrypted.
    EXPECT_FALSE(plain.connected());
    session.invalidateAndCancel();
  }
}

// The https page shows that the opener works and leaves a record; only then does an empty record
// for the http page mean that it was refused.
TEST(URLRefusal, TidewellOpensNoProfilePageOverPlainHTTP) {
  OVTestHome home;
  TestPKI pki(home.path() / "pki");
  ManagementServer server(pki);
  ovTestProvisionDevice(home.settings(), pki, server.checkinURL());
  // The opener's command records the arguments it was started with.
  const fs::path opened = home.path() / "opened.txt";
  // Set before the loop, because ovu_commandURLOpener is given these settings when each round
  // builds its opener.
  home.settings().urlOpenerCommand = {OV_COMMAND_RECORDER, opened.string()};
  auto provisioned = OVRegistrationModel::initFromFile(home.settings());
  const std::vector<std::pair<std::string, bool>> pages = {
      {"https://127.0.0.1/profile", true},
      {"http://127.0.0.1/profile", false},
  };
  for (const auto& [page, opens] : pages) {
    SCOPED_TRACE(page);
    // Without this the record of the https round would still be there and would look like an
    // opened http page.
    fs::remove(opened);
    // The profile counts as not installed, which gives installProfiles a reason to open the page.
    // The two rounds differ only in the page's scheme.
    auto answer = CertificateSigningRegistrationResponse::builder()
                      .setCheckinUrl(server.checkinURL())
                      .setProfileInstallUrl(page)
                      .setMdmProfileInstalled(false)
                      .buildPartial();
    auto deskhand = std::make_shared<OVDeskhand>(
        home.settings(), std::make_shared<OVDevice>(home.settings()),
        std::make_shared<OVRecordingJobControl>(), ovu_commandURLOpener(home.settings()));
    deskhand->setRegistrationModel(
        OVRegistrationModel::initWithCertSigningResponse(*answer, provisioned->identity()));
    deskhand->installProfiles();
    EXPECT_EQ(ovTestReadFile(opened), opens ? page + "\n" : "");
    deskhand->clean();
  }
}

}  // namespace
}  // namespace security
