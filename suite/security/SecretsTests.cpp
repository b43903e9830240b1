// Secrets never reach a log, the console or a file other than the one meant to hold them. A
// distinct value is planted in every secret of an enrolment (password, PIN, web-login and silent
// tokens, the terms token, the certificate request's challenge, the server's cookie) and of
// Beaconer's check-ins (Wi-Fi, VPN, e-mail and Exchange passwords in configurations, a script's
// key, the command signing key), everything runs at the most verbose log level, and then every
// file below the homes and every console line is searched for each value, as text, hex and
// Base64.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/OVTermsOfService.h"
#include "enrolment/OVMutualAuthRegistrationManager.h"
#include "foundation/base/OVBase64.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/device/OVDevice.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVHTTPSession.h"
#include "foundation/platform/OVFileSystem.h"
#include "foundation/storage/OVApplicationData.h"
#include "foundation/storage/OVPropertyList.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "suite/security/SecuritySuite.h"
#include "testsupport/DeviceProvisioning.h"
#include "testsupport/EnrolmentServer.h"
#include "testsupport/OVScopedLogLevel.h"
#include "testsupport/OVTestScriptPayload.h"
#include "testsupport/OVTestWaits.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace security {
namespace {

// One planted value together with its rule: `what` names it in a finding, so a failure message
// tells the secrets apart, and `holders` lists the paths where leaks() tolerates it. The tests
// append to `holders` as each enrolment creates the file in question, so the list has to be
// complete before leaks() runs.
struct Secret {
  std::string what;
  std::string value;
  // The files meant to hold it; none for most.
  std::vector<fs::path> holders = {};
};

// Writes two lower-case digits per byte with no separator, so "pw" becomes "7077". The loop
// variable has to be unsigned: with a signed char a byte such as 0xAF would be negative, and `c >>
// 4` would index before the start of the digit table instead of giving 10.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// The forms a value may take in a log or a file: itself, hex (dumps of bytes), Base64.
std::vector<std::pair<const char*, std::string>> formsOf(const std::string& value) {
  // The whole value is encoded in one piece, from its bytes and its size, so a value that is raw
  // key bytes with zeros inside is covered in full.
  return {{"text", value},
          {"hex", hex(value)},
          {"Base64", ovu_base64Encode(
                         std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()))}};
}

// Where a planted value turns up other than in its holders; also a holder that others may read.
std::vector<std::string> leaks(const std::vector<Secret>& secrets,
                               const std::vector<fs::path>& roots,
                               const std::vector<std::string>& consoleLines) {
  // Collects one finding per place, secret and form instead of stopping at the first, so a failed
  // test lists the leaks together.
  std::vector<std::string> found;
  // `file` is the path to compare with the holders, while `where` is just the wording for the
  // message. Console lines come with an empty path.
  auto search = [&](const std::string& where, const std::string& text, const fs::path& file) {
    for (const Secret& secret : secrets) {
      for (const auto& [form, value] : formsOf(secret.value)) {
        // A plain substring search, so the value is found in the middle of a line or of a binary
        // file too. An empty value would match at position 0 of any text, which is why a secret
        // read from a file must be checked for content before it gets here.
        if (text.find(value) == std::string::npos) continue;
        bool holder = false;
        // Paths are compared as written, without resolving links or relative parts, so a holder
        // must be spelled the way the directory walk spells it: the root followed by the entries
        // below it. The empty path of a console line matches no holder, whatever the list
        // contains.
        for (const fs::path& allowed : secret.holders) holder |= !file.empty() && allowed == file;
        if (!holder) {
          // Being a holder is not enough: the file's mode must also give nothing to group or
          // others. Mode 0600 masked with 077 leaves 0 and passes; 0640 leaves 040 and is
          // reported.
          found.push_back(where + " holds the " + secret.what + " (" + form + ")");
        } else if ((fs::status(file).permissions() &
                    (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
          found.push_back(where + " holds the " + secret.what + " and others may read it");
        }
      }
    }
  };
  for (const fs::path& root : roots) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // is_regular_file() follows a link, hence the separate test for links. Without it a link to
      // a holder would be searched under the link's own path, which is not in the list, and be
      // reported. The target is still searched under its real path if it lies below a root.
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      search(entry.path().string(), ovTestReadFile(entry.path()), entry.path());
    }
  }
  for (const std::string& line : consoleLines)
    search("the console line \"" + line + "\"", line, {});
  return found;
}

// Takes note of an enrolment manager's states and errors and lets the test wait for them.
class EnrolmentClient : public OVMutualAuthRegistrationManagerClient {
 public:
  // Appends to a history instead of overwriting a current state, so a state that is quickly
  // followed by another is still there when the test asks for it. The mutex guards both lists,
  // since the callbacks and the waiting test may run on different threads.
  void registrationStateUpdated(OVRegistrationState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    changed_.notify_all();
  }
  void registrationError(const OVError& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  }
  // Looks through the whole history, so it returns at once if the state was already reached, even
  // if the manager has moved on since. It returns false after 60 seconds without it. As past
  // states count, it cannot tell a second visit to a state from the first.
  bool waitForState(OVRegistrationState state) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(states_.begin(), states_.end(), state) != states_.end();
    });
  }
  // Gives the first error received, or nothing after 60 seconds. The error stays in the list, so a
  // second call returns the same one again and does not wait for a newer one.
  std::optional<OVError> waitForError() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !errors_.empty(); });
    return errors_.empty() ? std::nullopt : std::optional(errors_.front());
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OVRegistrationState> states_;
  std::vector<OVError> errors_;
};

// One device enrolling in a home of its own.
struct Enrolment {
  // The settings are filled in before start(), which hands them to the device and the manager. The
  // expected owner of the managed file is the user running the test, because the test writes that
  // file itself.
  explicit Enrolment(const fs::path& caBundle) {
    home.settings().caBundle = caBundle;
    home.settings().silentRegistrationFile = home.path() / "managed/complete.plist";
    home.settings().silentRegistrationFileOwner = ::getuid();
  }
  // Cancels while the home and the client still exist, since members are destroyed after this body
  // has run. The pointer is null if start() was never called.
  ~Enrolment() {
    if (manager) manager->cancel();
  }
  // Gives the manager's work and its client's callbacks a serial queue each, so a callback does
  // not occupy the queue the enrolment runs on. The manager is kept in the member as well as
  // returned, so that the destructor can cancel it.
  std::shared_ptr<OVMutualAuthRegistrationManager> start() {
    OVMutualAuthRegistrationManager::Environment environment;
    environment.executor = std::make_shared<OVSerialQueue>("suite.secrets.enrolment");
    environment.clientExecutor = std::make_shared<OVSerialQueue>("suite.secrets.client");
    manager = OVMutualAuthRegistrationManager::initWithDelegate(
        client, std::make_shared<OVDevice>(home.settings()), home.settings(), environment);
    return manager;
  }

  // Declared first and therefore destroyed last: the manager and the client are released before
  // the home they were set up with.
  OVTestHome home;
  std::shared_ptr<EnrolmentClient> client = std::make_shared<EnrolmentClient>();
  std::shared_ptr<OVMutualAuthRegistrationManager> manager;
};

// Logs of this process go to `folder` at the most verbose level while it lives.
class VerboseLogFiles {
 public:
  // The level is raised by the member initialiser, before the log folder is configured, so the
  // files are opened with the verbose level already in force. On the way out the order is
  // reversed: the destructor body turns the log away from the folder, and then `level_` is
  // destroyed.
  explicit VerboseLogFiles(const fs::path& folder) : level_(OVLogLevelPacket) {
    OVLog::configure(folder, "Tidewell", "tester");
  }
  ~VerboseLogFiles() { OVLog::configure({}, "Tidewell", "tester"); }

 private:
  OVScopedLogLevel level_;
};

// Runs three enrolments against one server, each in its own home: password and PIN with terms, web
// login, and silent. Along the way it adds secrets that exist only at run time, the holders of
// each, and the homes to search. The search comes last, when all three are registered.
TEST(Secrets, EnrolmentsLeaveThemOnlyWhereTheyBelong) {
  OVTestHome shared;
  TestPKI pki(shared.path() / "pki");
  OVConsoleRecorder console;
  // The shared folder holds the logs, so it is a root from the start; each home is added once its
  // enrolment has succeeded.
  std::vector<fs::path> roots = {shared.path()};
  // The entries are used by index below: 0 password, 1 PIN, 2 terms token, 3 cookie, 4 silent
  // token. Later secrets are appended at the end, so these positions hold; inserting one in
  // between would plant the wrong values and give holders to the wrong secret.
  std::vector<Secret> secrets = {{"password", "pw-Q7xv2P9kLm"},
                                 {"PIN", "pin-48151623"},
                                 {"terms token", "tos-Zr8Wq1Ne"},
                                 {"server cookie", "cookie-Jh3Ks9Vb"},
                                 {"silent token", "silent-Pd4Rt7Yx"}};
  {
    // Declared first in the block so that it outlives the server and the enrolments, whose last
    // messages while shutting down still go to the log folder.
    VerboseLogFiles logs(shared.path() / "logs");

    // A password and a PIN, after the terms of service.
    Enrolment withPassword(pki.serverCA());
    EnrolmentServer server(pki, "https://127.0.0.1:1/checkin", withPassword.home.settings());
    server.addAccount({"both@example.com", EnrolmentServer::Scheme::PasswordAndPin,
                       secrets[0].value, secrets[1].value});
    // This account has no secret to plant in advance; its token comes from the server during the
    // login.
    server.addAccount({"web@example.com", EnrolmentServer::Scheme::WebLogin, "", ""});
    server.setSilentToken(secrets[4].value);
    server.setCookie(secrets[3].value);
    server.localServer().route("/terms", [](const LocalServer::Request&) {
      return LocalServer::Response{
          200, "application/json", R"({"results":{"termsOfService":"<p>Terms</p>"}})", {}};
    });
    server.requireTerms(server.url("/terms"), secrets[2].value);
    auto manager = withPassword.start();
    manager->updateAuthData(secrets[0].value, secrets[1].value);
    manager->updateUsernameAndServerAddress("both@example.com", server.serverAddress());
    // The demand for the terms arrives as an error, not as a state, and its userInfo carries the
    // address and the token for fetching them. The code is checked before userInfo is read, as
    // at() throws for a missing key.
    const std::optional<OVError> terms = withPassword.client->waitForError();
    ASSERT_TRUE(terms && terms->code == kOVProtocolErrorTermsOfService);
    {
      OVHTTPSession session(
          OVHTTPSession::Configuration::defaultConfiguration(withPassword.home.settings()));
      // A promise can only be moved, so the shared pointer makes the callback copyable. It also
      // keeps the promise alive for a late callback if an assertion leaves the test early.
      auto done = std::make_shared<std::promise<OVHTTPTaskResult>>();
      session.dataTask(
          OVTermsOfService::request(terms->userInfo.at(kOVErrorUserInfoTosURLKey),
                                    terms->userInfo.at(kOVErrorUserInfoTosAuthTokenKey)),
          [done](OVHTTPTaskResult result) { done->set_value(std::move(result)); });
      std::future<OVHTTPTaskResult> result = done->get_future();
      ASSERT_TRUE(ovTestBecomesReady(result, "the terms exchange to complete"));
      ASSERT_TRUE(OVTermsOfService::check(result.get()).termsHTML);
      session.invalidateAndCancel();
    }
    // Resumes the same manager that stopped at the terms; account, password and PIN are not given
    // again.
    manager->setTosAccepted(true);
    ASSERT_TRUE(withPassword.client->waitForState(OVRegistrationState::Registered));
    const fs::path record = OVRegistrationModel::registrationFile(withPassword.home.settings());
    // The registration record is where the cookie belongs. Each of the three homes has its own
    // record, so each one is added as a holder.
    secrets[3].holders.push_back(record);
    roots.push_back(withPassword.home.path());

    // A web login.
    Enrolment withWebLogin(pki.serverCA());
    server.requireTerms("", "");
    withWebLogin.start()->updateUsernameAndServerAddress("web@example.com", server.serverAddress());
    ASSERT_TRUE(withWebLogin.client->waitForState(OVRegistrationState::NeedsCredentials));
    // The token can be asked for only after the manager has reached NeedsCredentials, and its
    // value is not known before, so it joins the list here.
    const std::string webToken = server.webLoginToken("web@example.com");
    secrets.push_back({"web-login token", webToken});
    withWebLogin.manager->updateUsername("web@example.com", webToken, "");
    ASSERT_TRUE(withWebLogin.client->waitForState(OVRegistrationState::Registered));
    secrets[3].holders.push_back(
        OVRegistrationModel::registrationFile(withWebLogin.home.settings()));
    roots.push_back(withWebLogin.home.path());

    // A silent enrolment from the managed-preferences file, which holds its token.
    Enrolment silent(pki.serverCA());
    const fs::path file = silent.home.settings().silentRegistrationFile;
    ASSERT_TRUE(ovTestWriteSilentRegistrationFile(
        file, server.url(EnrolmentServer::kDeviceCapabilitiesPath), secrets[4].value));
    // As a holder, the managed file may contain the token, but leaks() still fails the test if
    // group or others have any access to it.
    secrets[4].holders.push_back(file);
    silent.start();
    ASSERT_TRUE(silent.client->waitForState(OVRegistrationState::Registered));
    secrets[3].holders.push_back(OVRegistrationModel::registrationFile(silent.home.settings()));
    roots.push_back(silent.home.path());

    // The server makes the challenges up during the enrolments, so they are collected once all
    // three are done.
    for (const std::string& challenge : server.challengesIssued()) {
      secrets.push_back({"certificate request challenge", challenge});
    }
    // At least one challenge per enrolment. Without this check an empty list would let the search
    // pass without having looked for any.
    ASSERT_GE(server.challengesIssued().size(), 3u);
    // The exchanges were logged in full, each secret in its place.
    const std::string log = ovTestReadFile(OVLog::primaryLogFileName());
    for (const char* field : {"password", "pin", "tosAuthToken", "challenge", "csr", "cookie",
                              "hybridNonce", "zeroTouchNonce"}) {
      EXPECT_THAT(log, HasSubstr(std::string(field) + ": <redacted>"));
    }
    // Searched inside the block, while the homes, the server and the log set-up are still alive.
    EXPECT_THAT(leaks(secrets, roots, console.lines()), IsEmpty());
  }
}

// The account and network configurations below only carry secrets: the client has no handler
// for them and acknowledges them as failed, so any configuration type that is not one it handles
// will do, and any valid value of the payloads' own enumerations.
constexpr int32_t kConfigurationTypeWithoutHandler = 1;
// Stops the build if the constant ever equals the one type it must not be, since the test depends
// on these configurations being carried and not acted on.
static_assert(kConfigurationTypeWithoutHandler != kOVConfigurationTypeClientServices);
constexpr int32_t kAnyPayloadEnumValue = 1;

// Takes a ready envelope, reopens it as a builder and attaches the payload under its extension.
// The extension and payload types are deduced, so one function serves all four kinds. The uuid,
// such as "wifi", is what the test later uses to look up the status the client reported.
std::shared_ptr<const Configuration> withPayload(const std::string& uuid, int32_t type,
                                                 const auto& extension, const auto& payload) {
  return CheckinAnswers::envelope(uuid, type)->toBuilder().setExtension(extension, payload).build();
}

class SecretsInBeaconer : public BeaconerSuiteTest {
 protected:
  // A fatal assertion in here only leaves this method, not the test that called it. Callers wrap
  // the call in ASSERT_NO_FATAL_FAILURE so that a failed run ends the test too.
  void runRunner() {
    ChildProgram::Result runner =
        home.runRunnerDouble({"--script-certificate", (home.path() / "runner-trust.cer").string()});
    ASSERT_EQ(runner.exitStatus, 0) << ovTestReadFile(home.runnerConsoleFile());
  }
};

// Follows the secrets through a forced check-in, the script's run, the upload of its result and
// the retirement. The search is done twice, before and after the retirement, because that step
// writes and removes files of its own.
TEST_F(SecretsInBeaconer, CheckinsAScriptAndTheRetireLeaveThemOnlyWhereTheyBelong) {
  const OVTestScriptPayload script =
      ovTestScriptPayload("echo planted", true, home.pki().scriptSigner());
  // The first seven values are planted by index in the payloads below, so their order matters:
  // secrets[4], for example, becomes the incoming mail password. The script key is listed both as
  // Base64 text and as raw bytes, which lets formsOf() look for the hex of the key itself and not
  // just of its Base64 text.
  std::vector<Secret> secrets = {
      {"Wi-Fi password", "wifi-Hn5Gt2Qa"},
      {"Wi-Fi EAP password", "eap-Lk8Mx3Zc"},
      {"VPN L2TP shared secret", "l2tp-Wq6Bn1Vd"},
      {"VPN IPSec shared secret", "ipsec-Ty4Ui9Op"},
      {"e-mail incoming password", "imap-As2Df7Gh"},
      {"e-mail outgoing password", "smtp-Jk5Lz8Xc"},
      {"Exchange password", "exchange-Vb3Nm6Qw"},
      {"script key", script.keyBase64},
      {"script key bytes", std::string(script.key.begin(), script.key.end())},
      {"command signing key",
       ovTestReadFile(home.settings().commandSigningKeyFile),
       {home.settings().commandSigningKeyFile}},
  };
  // Relies on the signing key being the last entry. An empty value would be found in any file and
  // make the search meaningless.
  ASSERT_FALSE(secrets.back().value.empty());
  auto bytes = [](const std::string& text) { return ovpb::Bytes(text.begin(), text.end()); };

  const auto wifi = WifiConfiguration::builder()
                        .setWifiType(kAnyPayloadEnumValue)
                        .setSsid("office")
                        .setHidden(false)
                        .setAutoJoin(true)
                        .setPassword(secrets[0].value)
                        .setEapDetails(WifiConfiguration_EAPDetails::builder()
                                           .setUsername("eap-user")
                                           .setUserPassword(secrets[1].value)
                                           .build())
                        .build();
  const auto ppp =
      VpnConfiguration_PPPCommon::builder().setVpnAuthMethod(kAnyPayloadEnumValue).build();
  // One configuration carries both the L2TP and the IPSec details, so a single payload plants two
  // secrets at different depths of the message.
  const auto vpn =
      VpnConfiguration::builder()
          .setVpnType(kAnyPayloadEnumValue)
          .setEnableVpn(true)
          .setVpnL2Tp(VpnConfiguration_L2TPDetail::builder()
                          .setPppCommon(ppp)
                          .setSharedSecret(bytes(secrets[2].value))
                          .build())
          .setVpnIpsec(VpnConfiguration_IPSecDetail::builder()
                           .setVpnAuthMethod(kAnyPayloadEnumValue)
                           .setSharedSecretCommon(VpnConfiguration_SharedSecretCommon::builder()
                                                      .setSharedSecret(bytes(secrets[3].value))
                                                      .build())
                           .build())
          .build();
  auto mailServer = [](const std::string& host, const std::string& password) {
    return EmailConfiguration_MailServer::builder()
        .setHost(host)
        .setPort(993)
        .setUseSsl(true)
        .setAuthenticationType(kAnyPayloadEnumValue)
        .setUsername("mail-user")
        .setPassword(password)
        .build();
  };
  // The two servers get different passwords, and the flag says so, which lets a finding name the
  // one that leaked.
  const auto email = EmailConfiguration::builder()
                         .setAccountType(kAnyPayloadEnumValue)
                         .setIncomingMailServer(mailServer("imap.example", secrets[4].value))
                         .setOutgoingMailServer(mailServer("smtp.example", secrets[5].value))
                         .setOutgoingPasswordSameAsIncoming(false)
                         .setPreventMove(false)
                         .setPreventAppSheet(false)
                         .setSmimeEnabled(false)
                         .build();
  const auto exchange = ExchangeConfiguration::builder()
                            .setHost("exchange.example")
                            .setUseSsl(true)
                            .setUsername("exchange-user")
                            .setPassword(secrets[6].value)
                            .setPreventMove(false)
                            .setPreventAppSheet(false)
                            .setSmimeEnabled(false)
                            .setSyncCalendar(true)
                            .setSyncContacts(true)
                            .setSyncEmail(true)
                            .setSyncTasks(true)
                            .build();
  // The same identifier publishes the script and gives the name of the file expected in the
  // runner's input folder.
  constexpr const char* kScript = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  // The answer has to be queued before the launch that fetches it.
  home.server().enqueueCheckin(
      *MacOSCheckinResponse::builder()
           .setStatus(kOVResponseStatusSuccess)
           .setCheckinHash("h-secrets")
           .addOtherConfigurations(withPayload("wifi", kConfigurationTypeWithoutHandler,
                                               WifiConfiguration::configuration(), wifi))
           .addOtherConfigurations(withPayload("vpn", kConfigurationTypeWithoutHandler,
                                               VpnConfiguration::configuration(), vpn))
           .addOtherConfigurations(withPayload("email", kConfigurationTypeWithoutHandler,
                                               EmailConfiguration::configuration(), email))
           .addOtherConfigurations(withPayload("exchange", kConfigurationTypeWithoutHandler,
                                               ExchangeConfiguration::configuration(), exchange))
           .setScriptManagementConfiguration(CheckinAnswers::scriptManagement(
               "script-policy", ovTestReadFile(home.pki().scriptSigningCA().certificate)))
           .addAgentScriptConfiguration(CheckinAnswers::agentScripts(
               "scripts", {home.server().publishScript(kScript, script)}))
           .build());
  ASSERT_NO_FATAL_FAILURE(launchForced());
  // One status per configuration shows that the client received each payload and answered for it
  // exactly once; otherwise the absence of its secret would prove nothing.
  for (const char* configuration : {"wifi", "vpn", "email", "exchange"}) {
    EXPECT_EQ(statusItems(home.server(), configuration).size(), 1u) << configuration;
  }
  // The script must be waiting in the input folder before the runner starts, or the run would have
  // nothing to do.
  ASSERT_TRUE(fs::exists(getScriptsInputDirectoryURL(home.settings(), "root", std::nullopt) /
                         (std::string(kScript) + ".plist")))
      << log();

  // The runner runs the script; the next launch uploads its result.
  ASSERT_NO_FATAL_FAILURE(runRunner());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_EQ(home.server().scriptResultsExchanges().size(), 1u) << log();
  // These field names cover the planted passwords, shared secrets and script key, and show that
  // the messages carrying them really were logged.
  for (const char* field : {"password", "userPassword", "sharedSecret", "key"}) {
    EXPECT_THAT(log(), HasSubstr(std::string(field) + ": <redacted>"));
  }
  // Only the signing key has a holder here, so any other planted value found below the home is a
  // failure. No console lines are passed.
  EXPECT_THAT(leaks(secrets, {home.path()}, {}), IsEmpty());

  // The server retires the device.
  home.server().enqueueCheckin(*CheckinAnswers::status(5, "retired"));
  ASSERT_NO_FATAL_FAILURE(launchForced());
  // The job file being gone shows that the retirement was carried out, so the search after it
  // looks at what a retired device leaves behind.
  EXPECT_FALSE(fs::exists(home.beaconerJobFile()));
  // The walk visits files that exist, so a holder removed by now is no finding.
  EXPECT_THAT(leaks(secrets, {home.path()}, {}), IsEmpty());
}

}  // namespace
}  // namespace security
