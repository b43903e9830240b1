/*
 * These tests feed inputs to an enrolment manager and watch its two outputs: the states and errors
 * a recording client receives, and the steps a scripted step runner is asked to start. Most of
 * them run on executors the test drives by hand, so nothing posted takes effect until it is
 * pumped; one test uses real serial queues instead. The test plays the server: it dequeues the
 * pending step, sets what the answer would bring, then lets the manager evaluate. That order
 * matters, because an evaluation queues nothing while a step is pending. The rule under test is
 * that an evaluation either reports a state or queues the next step.
 */
#include "enrolment/OVMutualAuthRegistrationManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "enrolment/OVSilentRegistration.h"
#include "enrolment/tests/EnrolmentTestSupport.h"
#include "foundation/concurrency/OVGroup.h"
#include "foundation/concurrency/OVQueue.h"
#include "foundation/storage/OVSettingsFile.h"
#include "foundation/storage/OVUserDefaults.h"
#include "testsupport/OVScopedLogLevel.h"

using ::testing::ElementsAre;
using Kind = ScriptedSteps::Kind;

namespace {

// Only the code varies between these errors, and the client records it in its event text, as in
// "error 603".
OVError protocolError(long code) { return OVError{kOVProtocolErrorDomain, code, "", nullptr}; }

}  // namespace

// Creating the manager only posts the first evaluation. The client hears nothing until the
// executor runs, and with no user name the evaluation ends in a question and not in a step.
TEST_F(EnrolmentManagerTest, StartsByReportingNeedsUsernameOnItsExecutor) {
  auto manager = makeManager();
  EXPECT_TRUE(client->states().empty());
  pump();
  EXPECT_THAT(client->states(), ElementsAre(OVRegistrationState::NeedsUsername));
  EXPECT_EQ(manager->currentRegistrationState(), OVRegistrationState::NeedsUsername);
  EXPECT_TRUE(steps->calls.empty());
}

// Each row gets a manager that has a user name but no scheme, and applies its inputs before a
// single evaluation. Both outputs are checked, so a row also fails if the manager reports a state
// and queues a step at once.
TEST_F(EnrolmentManagerTest, UpdateCurrentStateDecidesFromTheInputs) {
  struct Case {
    const char* name;
    std::function<void(Manager&)> inputs;
    // A row sets exactly one of reported and step. The loop dereferences step whenever reported is
    // empty, so a row with neither would read an empty optional.
    std::optional<OVRegistrationState>
        reported;  // the state reported, or none when a step is queued
    std::optional<Kind> step;
  };
  // The rows show what the modes ask for: 1 the password, 2 the PIN, 3 both, and 9, which is not a
  // known mode, the same as 1.
  auto native = [](int32_t mode) { return OVRegistrationAuthInfo::authInfoWithAuthMode(mode); };
  // The rows that capture by reference use the native helper above, so the table must not outlive
  // this scope.
  const std::vector<Case> cases = {
      {"a record wins over everything",
       [](Manager& m) {
         // The user name is removed as well, so the row proves the order of the checks: were the
         // name looked at first, the result would be NeedsUsername.
         m.setRegistrationModel(std::make_shared<OVRegistrationModel>());
         m.setUsername(std::nullopt);
       },
       OVRegistrationState::Registered, std::nullopt},
      {"no user name", [](Manager& m) { m.setUsername(std::nullopt); },
       OVRegistrationState::NeedsUsername, std::nullopt},
      {"an empty user name counts as none", [](Manager& m) { m.setUsername(""); },
       OVRegistrationState::NeedsUsername, std::nullopt},
      {"no scheme yet", [](Manager&) {}, std::nullopt, Kind::EnrollCapabilities},
      {"silent enrolment without its secret",
       [&](Manager& m) {
         // Mode 1 without a password would normally report NeedsCredentials, as the next row
         // shows. The silent flag is decided first and leads to a step, since there is nobody to
         // ask.
         m.setIsSilentRegistration(true);
         m.setAuthInfo(native(1));
       },
       std::nullopt, Kind::DeviceCapabilities},
      {"password mode without a password", [&](Manager& m) { m.setAuthInfo(native(1)); },
       OVRegistrationState::NeedsCredentials, std::nullopt},
      {"password mode with a PIN only",
       [&](Manager& m) {
         // A PIN does not stand in for the password; each mode looks only at the secrets it needs.
         m.setAuthInfo(native(1));
         m.setPIN("1234");
       },
       OVRegistrationState::NeedsCredentials, std::nullopt},
      {"password mode with a password",
       [&](Manager& m) {
         m.setAuthInfo(native(1));
         m.setAuthData("secret");
       },
       std::nullopt, Kind::Enroll},
      {"PIN mode with a password only",
       [&](Manager& m) {
         m.setAuthInfo(native(2));
         m.setAuthData("secret");
       },
       OVRegistrationState::NeedsCredentials, std::nullopt},
      {"PIN mode with a PIN",
       [&](Manager& m) {
         m.setAuthInfo(native(2));
         m.setPIN("1234");
       },
       std::nullopt, Kind::Enroll},
      {"both modes with one of them",
       [&](Manager& m) {
         m.setAuthInfo(native(3));
         m.setPIN("1234");
       },
       OVRegistrationState::NeedsCredentials, std::nullopt},
      {"both modes with both",
       [&](Manager& m) {
         // The three setters only store their values. If setAuthInfo evaluated by itself, mode 3
         // would report NeedsCredentials here before the PIN and password arrive, and the row
         // would fail.
         m.setAuthInfo(native(3));
         m.setPIN("1234");
         m.setAuthData("secret");
       },
       std::nullopt, Kind::Enroll},
      {"an unknown mode needs the password",
       [&](Manager& m) {
         // There is no PIN in this row, so reaching Enroll shows that an unknown mode asks for the
         // password alone.
         m.setAuthInfo(native(9));
         m.setAuthData("secret");
       },
       std::nullopt, Kind::Enroll},
      {"a web login needs its token",
       [&](Manager& m) {
         // No token is given. It would be stored as the auth data, the same field that holds a
         // password.
         m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://login.test/"));
       },
       OVRegistrationState::NeedsCredentials, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The step recorder is shared by all rows, so calls left by the previous row would break the
    // assertion that a new manager has queued exactly one step.
    steps->calls.clear();
    auto manager = managerWithUser();
    ASSERT_THAT(steps->kinds(), ElementsAre(Kind::EnrollCapabilities));
    // The scheme's answer, with the inputs of the case, clears the step and evaluates.
    steps->calls.clear();
    // Getting a manager to this point has already reported NeedsUsername, which must not count
    // towards the row's result.
    client->clear();
    onManager(manager, [&](Manager& m) {
      // The pending step has to be dequeued first, or the evaluation at the end would queue
      // nothing and every row that expects a step would fail.
      m.dequeueEnrollCapabilitiesRequest();
      test.inputs(m);
      m.updateCurrentState();
    });
    if (test.reported) {
      EXPECT_THAT(client->states(), ElementsAre(*test.reported));
      EXPECT_EQ(manager->currentRegistrationState(), *test.reported);
      EXPECT_TRUE(steps->calls.empty());
    } else {
      EXPECT_TRUE(client->states().empty());
      // Matching the whole list also proves that one evaluation queues one step, not several.
      EXPECT_THAT(steps->kinds(), ElementsAre(*test.step));
    }
  }
}

// One manager is taken through all three steps in order, to check that each step receives the user
// name, address, secret or certificate request that was current when it was queued.
TEST_F(EnrolmentManagerTest, StepsAreQueuedWithTheirValues) {
  auto manager = managerWithUser("ada@example.com");
  ASSERT_EQ(steps->calls.size(), 1u);
  EXPECT_EQ(steps->calls[0].username, "ada@example.com");
  // No server address was given, so the request goes to the discovery host from the settings.
  EXPECT_EQ(steps->calls[0].url,
            "https://discovery.orvane.com/api/protocol/deskhand/v1/enroll-capabilities");

  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithAuthMode(1));
    // This step is queued directly with its own address, so it needs no evaluation, and the last
    // argument comes back as the step's silently flag.
    m.queueDeviceCapabilitiesRequestWith("ada@example.com", "https://server.test/devcaps", false);
  });
  ASSERT_EQ(steps->calls.size(), 2u);
  EXPECT_EQ(steps->calls[1].kind, Kind::DeviceCapabilities);
  EXPECT_EQ(steps->calls[1].url, "https://server.test/devcaps");
  EXPECT_FALSE(steps->calls[1].silently);

  OVError error;
  OVSettings settings = home.settings();
  // A real certificate request is generated so that the Enroll step has actual bytes to carry,
  // which are compared at the end.
  auto csr = OVLSecCsr::generateCsrWithKeyLength(2048, 0xA0, 4, {}, "", settings, &error);
  ASSERT_TRUE(csr) << error;
  // There is no dequeue call for the device-capabilities step here: deviceRegistrationReceived
  // itself makes room for the next one. Mode 1 has its password by then, so the evaluation goes on
  // to Enroll.
  onManager(manager, [&](Manager& m) {
    m.setCsr(csr);
    m.setCertRequestURL("https://server.test/sign");
    m.setAuthData("secret");
    m.deviceRegistrationReceived(false);
  });
  ASSERT_EQ(steps->calls.size(), 3u);
  EXPECT_EQ(steps->calls[2].kind, Kind::Enroll);
  EXPECT_EQ(steps->calls[2].url, "https://server.test/sign");
  EXPECT_EQ(steps->calls[2].authData, "secret");
  EXPECT_EQ(steps->calls[2].csrData, csr->csrData());
}

// The address has three sources, in falling order of preference: the server the user entered, the
// server remembered in the user defaults, and the discovery host. An entered server also gets a
// different path, under api/v2/Enrollment.
TEST_F(EnrolmentManagerTest, TheEnrolmentCapabilitiesURLFollowsTheServerAddress) {
  auto manager = makeManager();
  pump();
  EXPECT_EQ(manager->enrollCapabilitiesURL(),
            "https://discovery.orvane.com/api/protocol/deskhand/v1/enroll-capabilities");
  ASSERT_TRUE(OVUserDefaults::standardUserDefaults(home.settings())
                  .setObject("ORBServer", OVPlistValue("remembered.test")));
  // Nothing is pumped between storing the value and this check, so the address is worked out on
  // each call and not kept from an earlier one.
  EXPECT_EQ(manager->enrollCapabilitiesURL(),
            "https://remembered.test/api/protocol/deskhand/v1/enroll-capabilities");
  manager->updateUsernameAndServerAddress("ada@example.com", "mdm.example.com:8443");
  pump();
  // The port stays part of the host: "mdm.example.com:8443" is placed between the scheme and the
  // path unchanged.
  EXPECT_EQ(manager->enrollCapabilitiesURL(),
            "https://mdm.example.com:8443/api/v2/Enrollment/enroll-capabilities");
  EXPECT_EQ(steps->calls.back().url, manager->enrollCapabilitiesURL());
}

// The settings leave no discovery host when the settings file named one it refused: the user's
// name then goes to no server the user did not name, and the user is asked for one.
TEST_F(EnrolmentManagerTest, WithoutADiscoveryHostTheUserIsAskedForTheServerAndNothingIsSent) {
  home.settings().enrolmentDiscoveryHost.clear();
  OVConsoleRecorder console;
  auto manager = managerWithUser("ada@example.com");
  EXPECT_TRUE(steps->calls.empty());
  // The first evaluation has no user name yet. Once the name arrives, the next one finds no host
  // to send it to and asks for the server.
  EXPECT_THAT(client->states(),
              ElementsAre(OVRegistrationState::NeedsUsername, OVRegistrationState::NeedsServer));
  // An empty address means there is no server to ask, so a caller must not treat the result as a
  // usable URL.
  EXPECT_EQ(manager->enrollCapabilitiesURL(), "");
  // The message names both the setting and the file it belongs to, so the user can find what to
  // correct.
  EXPECT_TRUE(console.contains("enrolmentDiscoveryHost"));
  EXPECT_TRUE(console.contains(ovu_settingsFileURL(home.settings()).string()));

  // A server the user entered, or one remembered from an earlier enrolment, is asked as always.
  manager->updateUsernameAndServerAddress("ada@example.com", "mdm.example.com");
  pump();
  ASSERT_THAT(steps->kinds(), ElementsAre(Kind::EnrollCapabilities));
  EXPECT_EQ(steps->calls[0].url, "https://mdm.example.com/api/v2/Enrollment/enroll-capabilities");
  // A remembered server does not replace the entered one. It is used only after the entered
  // address is taken away with nullopt below.
  ASSERT_TRUE(OVUserDefaults::standardUserDefaults(home.settings())
                  .setObject("ORBServer", OVPlistValue("remembered.test")));
  EXPECT_EQ(manager->enrollCapabilitiesURL(),
            "https://mdm.example.com/api/v2/Enrollment/enroll-capabilities");
  manager->updateUsernameAndServerAddress("ada@example.com", std::nullopt);
  pump();
  EXPECT_EQ(manager->enrollCapabilitiesURL(),
            "https://remembered.test/api/protocol/deskhand/v1/enroll-capabilities");
}

// An empty string means different things for the two arguments: an empty user name is ignored,
// while an empty server address is a value of its own, distinct from nullopt. A real change of
// either drops the scheme, because it was the answer for the old user and server.
TEST_F(EnrolmentManagerTest, UserNameAndServerChangesDropTheSchemeAndAlwaysEvaluate) {
  auto manager = managerWithUser("ada@example.com");
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithAuthMode(1));
    m.updateCurrentState();
  });
  ASSERT_EQ(manager->currentRegistrationState(), OVRegistrationState::NeedsCredentials);

  // An empty user name keeps the present one and the scheme, and still evaluates.
  client->clear();
  manager->updateUsernameAndServerAddress("", std::nullopt);
  pump();
  EXPECT_EQ(manager->username(), "ada@example.com");
  EXPECT_TRUE(manager->currentAuthInfo());
  EXPECT_THAT(client->states(), ElementsAre(OVRegistrationState::NeedsCredentials));

  // A server address, empty included, differs from none: the scheme is asked for again.
  manager->updateUsernameAndServerAddress("ada@example.com", "");
  pump();
  EXPECT_EQ(manager->server_fqdn(), "");
  EXPECT_FALSE(manager->currentAuthInfo());
  // With the scheme gone, the evaluation is back at its first step and asks for the capabilities
  // once more.
  EXPECT_EQ(steps->calls.back().kind, Kind::EnrollCapabilities);

  // A scheme is put back so that the next change, which differs in the user name alone, has
  // something to drop.
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithAuthMode(1));
  });
  manager->updateUsernameAndServerAddress("grace@example.com", "");
  pump();
  EXPECT_EQ(manager->username(), "grace@example.com");
  EXPECT_FALSE(manager->currentAuthInfo());
}

// Evaluations are counted by the states reported. This works because the manager reports
// NeedsCredentials again even when that is already its state.
TEST_F(EnrolmentManagerTest, SecretAndPinChangesEvaluateOnlyWhenSomethingChanged) {
  auto manager = managerWithUser();
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithAuthMode(3));
  });
  // The rows form a sequence on one manager and each is compared with what the row before left
  // behind, so they cannot be reordered. For example, "1234" is new in the second row and
  // unchanged in the third.
  struct Case {
    const char* secret;
    const char* pin;
    bool evaluated;
  };
  // Mode 3 lacks one of the two until the last case, so every evaluation reports state 2.
  const std::vector<Case> cases = {
      {"", "", false},        // nothing to clear
      {"", "1234", true},     // a new PIN
      {"", "1234", false},    // the same PIN
      {"", "", true},         // clearing the PIN always evaluates
      {"secret", "", true},   // a new secret
      {"secret", "", false},  // the same secret
      {"", "", true},         // clearing the secret
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.secret) + "/" + test.pin);
    client->clear();
    manager->updateAuthData(test.secret, test.pin);
    pump();
    EXPECT_EQ(client->states().size(), test.evaluated ? 1u : 0u);
  }
  // Empty strings are stored as absent values, so later checks need only ask whether a secret is
  // there.
  EXPECT_FALSE(manager->authData());
  EXPECT_FALSE(manager->PIN());

  client->clear();
  // These are the values of the first row, which evaluated nothing. The third argument forces the
  // evaluation although nothing changed.
  manager->updateAuthData("", "", true);
  pump();
  EXPECT_EQ(client->states().size(), 1u);
}

// updateUsername takes the result of a web login. The token is kept as the auth data, so it
// reaches the Enroll step the same way a password does.
TEST_F(EnrolmentManagerTest, AWebLoginUpdatesTheUserNameAndTheToken) {
  auto manager = managerWithUser("ada@example.com");
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://login.test/"));
  });
  // The same user name and no token: nothing to evaluate.
  client->clear();
  manager->updateUsername("ada@example.com", "", "");
  pump();
  EXPECT_TRUE(client->states().empty());
  // Another user name alone evaluates.
  manager->updateUsername("grace@example.com", "", "");
  pump();
  EXPECT_EQ(manager->username(), "grace@example.com");
  EXPECT_THAT(client->states(), ElementsAre(OVRegistrationState::NeedsCredentials));
  // The token completes the web login's credentials.
  manager->updateUsername("grace@example.com", "token-1", "");
  pump();
  EXPECT_EQ(steps->calls.back().kind, Kind::Enroll);
  EXPECT_EQ(steps->calls.back().authData, "token-1");
  // An empty user name clears it and evaluates.
  onManager(manager, [](Manager& m) { m.dequeueEnrollmentRequest(); });
  client->clear();
  // This differs from updateUsernameAndServerAddress, where an empty user name keeps the present
  // one.
  manager->updateUsername("", "token-1", "");
  pump();
  EXPECT_FALSE(manager->username());
  EXPECT_THAT(client->states(), ElementsAre(OVRegistrationState::NeedsUsername));
}

// An empty address acts as a toggle here: it is stored when no address is present and removes one
// that is. The pending step is dequeued after each change, or the next evaluation would queue
// nothing.
TEST_F(EnrolmentManagerTest, TheServerAddressAloneEvaluatesUnlessSilent) {
  auto manager = managerWithUser();
  onManager(manager, [](Manager& m) { m.dequeueEnrollCapabilitiesRequest(); });
  steps->calls.clear();

  manager->updateURLwithServer(std::nullopt);  // absent: nothing
  manager->updateURLwithServer("");            // empty replaces absent
  pump();
  EXPECT_EQ(manager->server_fqdn(), "");
  ASSERT_THAT(steps->kinds(), ElementsAre(Kind::EnrollCapabilities));
  onManager(manager, [](Manager& m) { m.dequeueEnrollCapabilitiesRequest(); });

  manager->updateURLwithServer("");  // empty clears a present address
  pump();
  EXPECT_FALSE(manager->server_fqdn());
  // The count covers both changes: one step for storing the empty address and one for removing it.
  EXPECT_EQ(steps->calls.size(), 2u);
  onManager(manager, [](Manager& m) { m.dequeueEnrollCapabilitiesRequest(); });

  // In a silent enrolment a new address is stored but starts nothing, so neither a step nor a
  // question may appear below.
  onManager(manager, [](Manager& m) { m.setIsSilentRegistration(true); });
  steps->calls.clear();
  client->clear();
  manager->updateURLwithServer("mdm.example.com");
  pump();
  EXPECT_EQ(manager->server_fqdn(), "mdm.example.com");
  EXPECT_TRUE(steps->calls.empty());
  EXPECT_TRUE(client->states().empty());
}

// At most one step is in flight. The list of steps is never cleared in this test, so each check
// covers the whole history and would show any extra request.
TEST_F(EnrolmentManagerTest, AStepIsNeverQueuedWhileAnotherIsPending) {
  auto manager = managerWithUser();
  ASSERT_THAT(steps->kinds(), ElementsAre(Kind::EnrollCapabilities));
  // While the scheme is asked for, input changes queue nothing more.
  manager->updateAuthData("secret", "");
  manager->updateURLwithServer("mdm.example.com");
  manager->setTosAccepted(true);
  pump();
  EXPECT_THAT(steps->kinds(), ElementsAre(Kind::EnrollCapabilities));

  // The answer evaluates the inputs as they now stand: the password is there.
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithAuthMode(1));
    m.updateCurrentState();
  });
  EXPECT_THAT(steps->kinds(), ElementsAre(Kind::EnrollCapabilities, Kind::Enroll));

  // While certificate signing is pending, accepting the terms again does not send a second
  // request; its answer ends the enrolment and nothing else is sent.
  manager->setTosAccepted(true);
  pump();
  EXPECT_THAT(steps->kinds(), ElementsAre(Kind::EnrollCapabilities, Kind::Enroll));
  onManager(manager, [](Manager& m) {
    // The record is set before the state changes. With it in place, any evaluation still owed from
    // accepting the terms ends in Registered and cannot send a second signing request.
    m.dequeueEnrollmentRequest();
    m.setRegistrationModel(std::make_shared<OVRegistrationModel>());
    m.changeCurrentState(OVRegistrationState::Registered);
  });
  EXPECT_THAT(steps->kinds(), ElementsAre(Kind::EnrollCapabilities, Kind::Enroll));
  EXPECT_EQ(manager->currentRegistrationState(), OVRegistrationState::Registered);
}

// A change made during a step is stored at once, but its evaluation has to wait. The manager
// remembers that one is owed and makes it when the step ends, even if the step failed.
TEST_F(EnrolmentManagerTest, AnInputDroppedDuringAStepIsEvaluatedOnceTheStepIsDone) {
  auto manager = managerWithUser();
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithAuthMode(1));
  });
  manager->updateAuthData("wrong", "");
  pump();
  ASSERT_EQ(steps->calls.back().kind, Kind::Enroll);
  ASSERT_EQ(steps->calls.back().authData, "wrong");

  // The user corrects the password while the first one is being tried.
  manager->updateAuthData("right", "");
  pump();
  // The two calls are the capabilities step and the attempt with "wrong"; "right" is stored but
  // not yet sent.
  EXPECT_EQ(steps->calls.size(), 2u);

  // The failure delivers its error; then the corrected password is tried.
  onManager(manager, [](Manager& m) {
    // The step must be dequeued before the error is broadcast, since the owed evaluation can queue
    // the retry only when no step is pending.
    m.dequeueEnrollmentRequest();
    m.broadcastError(protocolError(603));
  });
  ASSERT_EQ(steps->calls.size(), 3u);
  EXPECT_EQ(steps->calls.back().kind, Kind::Enroll);
  EXPECT_EQ(steps->calls.back().authData, "right");
  // The client's events were not cleared, so states from earlier in the test are in the list too
  // and only the presence of the error is checked.
  EXPECT_THAT(client->events(), testing::Contains("error 603"));

  // Without a change during the step, a failure is not retried.
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollmentRequest();
    m.broadcastError(protocolError(603));
  });
  EXPECT_EQ(steps->calls.size(), 3u);
}

// The secret typed during the first step leaves an evaluation owed, and the answer then evaluates
// by itself. Together they must lead to one Enroll step, and not before the device-capabilities
// answer is in.
TEST_F(EnrolmentManagerTest, AnAnswerThatEvaluatesItselfIsNotEvaluatedTwice) {
  auto manager = managerWithUser();
  manager->updateAuthData("secret", "");  // dropped while the scheme is asked for
  pump();
  // The scheme's answer queues the device-capabilities step and evaluates; certificate
  // signing must wait for the certificate request.
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithAuthMode(1));
    // This step is queued before the evaluation on purpose. Mode 1 and the password are both
    // present, so the other order would go straight to Enroll.
    m.queueDeviceCapabilitiesRequestWith("ada@example.com", "https://server.test/devcaps", false);
    m.updateCurrentState();
  });
  EXPECT_THAT(steps->kinds(), ElementsAre(Kind::EnrollCapabilities, Kind::DeviceCapabilities));
  // In an interactive enrolment the device-capabilities answer evaluates again, and the
  // complete credentials lead on to certificate signing, once.
  onManager(manager, [](Manager& m) {
    m.setCertRequestURL("https://server.test/sign");
    m.deviceRegistrationReceived(false);
  });
  EXPECT_THAT(steps->kinds(),
              ElementsAre(Kind::EnrollCapabilities, Kind::DeviceCapabilities, Kind::Enroll));
  // An interactive answer leaves the typed secret alone, while a silent one replaces it with the
  // token from the silent file.
  EXPECT_EQ(manager->authData(), "secret");
}

// A reset drops what describes the current attempt: user name, server, scheme, request addresses,
// the silent flag and the nonce. The secrets, the terms and the certificate request stay.
TEST_F(EnrolmentManagerTest, ResetStartsOverAndKeepsWhatTheUserTyped) {
  OVConsoleRecorder console;
  // The message checked below is logged at debug level, so the level is lowered for this test.
  OVScopedLogLevel level(OVLogLevelDebug);
  auto manager = managerWithUser();
  OVError error;
  auto csr = OVLSecCsr::generateCsrWithKeyLength(2048, 0, 4, {}, "", home.settings(), &error);
  ASSERT_TRUE(csr) << error;
  auto profile = CertificateRequestProfile::builder().setClientCertResponseUrl("u").buildPartial();
  // Each field gets a value first, because a field that was still empty would pass the checks for
  // dropped values without proving anything.
  onManager(manager, [&](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setServer_fqdn("mdm.example.com");
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithAuthMode(3));
    m.setAuthData("secret");
    m.setPIN("1234");
    m.setTosUrl("https://tos.test/");
    m.setTosToken("tos-token");
    m.setCertReqProfile(profile);
    m.setCsr(csr);
    m.setCertRequestURL("https://server.test/sign");
    m.setIsSilentRegistration(true);
    m.setDeviceRegistationURL("https://server.test/devcaps");
    m.setZeroTouchNonce("nonce");
  });
  manager->setTosAccepted(true);
  pump();
  steps->calls.clear();
  client->clear();

  manager->reset();
  pump();
  EXPECT_TRUE(console.contains("Debug: The enrolment starts over"));
  // The user name is gone after the reset, so the evaluation asks for it and starts no step, even
  // though the password and PIN are still there.
  EXPECT_THAT(client->states(), ElementsAre(OVRegistrationState::NeedsUsername));
  EXPECT_TRUE(steps->calls.empty());
  EXPECT_FALSE(manager->username());
  EXPECT_FALSE(manager->server_fqdn());
  EXPECT_FALSE(manager->certRequestURL());
  EXPECT_FALSE(manager->currentAuthInfo());
  EXPECT_FALSE(manager->isSilentRegistration());
  EXPECT_FALSE(manager->deviceRegistationURL());
  EXPECT_FALSE(manager->zeroTouchNonce());
  EXPECT_EQ(manager->authData(), "secret");
  EXPECT_EQ(manager->PIN(), "1234");
  EXPECT_EQ(manager->tosUrl(), "https://tos.test/");
  EXPECT_EQ(manager->tosToken(), "tos-token");
  EXPECT_TRUE(manager->tosAcceptedByUser());
  // This follows from the terms address that was kept; the manager requires no terms until such an
  // address is set.
  EXPECT_TRUE(manager->tosRequired());
  EXPECT_EQ(manager->certReqProfile(), profile);
  EXPECT_EQ(manager->csr(), csr);

  // A record survives a reset, so the manager reports the enrolment as done.
  onManager(manager,
            [](Manager& m) { m.setRegistrationModel(std::make_shared<OVRegistrationModel>()); });
  client->clear();
  manager->reset();
  pump();
  EXPECT_THAT(client->states(), ElementsAre(OVRegistrationState::Registered));
}

// States are reported on the manager's own executor, but errors are handed on to the client's. The
// two are run separately here to show the error waiting in between.
TEST_F(EnrolmentManagerTest, ErrorsReachTheClientOnItsExecutorAndLeaveTheState) {
  auto manager = managerWithUser();
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.changeCurrentState(OVRegistrationState::Failed);
    m.changeCurrentState(OVRegistrationState::Failed);  // reported again though unchanged
  });
  client->clear();
  // The error is posted by hand so that only the manager's executor runs next and the client's can
  // be inspected before it does.
  executor->async([manager] { manager->broadcastError(protocolError(606)); });
  executor->runPending();
  EXPECT_TRUE(client->errors().empty());
  EXPECT_EQ(clientExecutor->pendingCount(), 1u);
  clientExecutor->runPending();
  ASSERT_EQ(client->errors().size(), 1u);
  EXPECT_EQ(client->errors()[0].code, 606);
  EXPECT_THAT(client->errorsOnClientExecutor(), ElementsAre(true));
  EXPECT_TRUE(client->states().empty());
  EXPECT_EQ(manager->currentRegistrationState(), OVRegistrationState::Failed);
}

// A silent enrolment has no user to correct its inputs, so a failure first returns the manager to
// the interactive start and only then passes on the error.
TEST_F(EnrolmentManagerTest, ASilentFailureResetsBeforeTheErrorIsDelivered) {
  OVConsoleRecorder console;
  OVScopedLogLevel level(OVLogLevelDebug);
  auto manager = managerWithUser("silent@example.com");
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.setIsSilentRegistration(true);
    m.setDeviceRegistationURL("https://server.test/devcaps");
    m.updateCurrentState();
  });
  ASSERT_EQ(steps->calls.back().kind, Kind::DeviceCapabilities);
  EXPECT_TRUE(steps->calls.back().silently);
  client->clear();
  onManager(manager, [](Manager& m) {
    m.dequeueDeviceCapabilitiesRequest();
    m.broadcastError(OVError{kOVHTTPErrorDomain, 500, "internal server error", nullptr});
  });
  // The order is the point of this check: "state 0" comes from the reset, so the client is back at
  // the start when the error arrives.
  EXPECT_THAT(client->events(), ElementsAre("state 0", "error 500"));
  EXPECT_TRUE(console.contains("Debug: Silent registration failed!"));
  // Clearing the flag also keeps the reset from repeating: the next failure is an interactive one
  // and leaves the state alone.
  EXPECT_FALSE(manager->isSilentRegistration());
  EXPECT_FALSE(manager->username());

  // Interactive now: another failure only delivers its error.
  console.clear();
  client->clear();
  onManager(manager, [](Manager& m) { m.broadcastError(protocolError(605)); });
  EXPECT_THAT(client->events(), ElementsAre("error 605"));
  EXPECT_FALSE(console.contains("Silent registration failed!"));
}

// The manager must not keep its client alive, and has to go on working when the client is gone or
// handles none of the calls.
TEST_F(EnrolmentManagerTest, AReleasedClientIsNotCalledAndADefaultClientHearsNothing) {
  auto manager = managerWithUser();
  ASSERT_EQ(steps->calls.size(), 1u);
  // The wizard goes away while the step runs; its answer and error find no one.
  client->clear();
  // If the manager held a strong reference, the client would survive the reset of the fixture's
  // pointer and expired() would be false.
  std::weak_ptr<RecordingClient> released = client;
  client.reset();
  EXPECT_TRUE(released.expired());
  onManager(manager, [](Manager& m) {
    m.dequeueEnrollCapabilitiesRequest();
    m.changeCurrentState(OVRegistrationState::Failed);
    m.broadcastError(protocolError(603));
  });
  EXPECT_EQ(manager->currentRegistrationState(), OVRegistrationState::Failed);

  // A client that overrides neither call receives nothing and the manager works on.
  auto silentClient = std::make_shared<OVMutualAuthRegistrationManagerClient>();
  // The second manager shares the executors and the step recorder with the first, so its step is
  // found at the end of the common list.
  Manager::Environment environment{executor, clientExecutor, steps,
                                   std::make_shared<OVScriptedTransport>(), &clock};
  auto other = Manager::initWithDelegate(silentClient, std::make_shared<OVDevice>(home.settings()),
                                         home.settings(), environment);
  other->updateUsernameAndServerAddress("ada@example.com", std::nullopt);
  pump();
  onManager(other, [](Manager& m) { m.broadcastError(protocolError(603)); });
  EXPECT_EQ(steps->calls.back().kind, Kind::EnrollCapabilities);
}

// The executor is run one item at a time to stop at the moment when the step is posted but has not
// started.
TEST_F(EnrolmentManagerTest, AManagerThatEndsFirstRunsNoQueuedStep) {
  auto manager = makeManager();
  manager->updateUsernameAndServerAddress("ada@example.com", std::nullopt);
  executor->runOne();  // the first evaluation
  executor->runOne();  // the user name: the step is handed to the executor
  ASSERT_EQ(executor->pendingCount(), 1u);
  // This releases the manager itself, unlike manager->reset(), which starts the enrolment over.
  // The posted step must neither keep the manager alive nor run without it.
  manager.reset();
  pump();
  EXPECT_TRUE(steps->calls.empty());
}

TEST_F(EnrolmentManagerTest, FetchTosInfoAnswersAtOnceOnTheCallingThread) {
  auto manager = makeManager();
  pump();
  EXPECT_FALSE(manager->tosRequired());
  onManager(manager, [](Manager& m) {
    m.setTosUrl("https://tos.test/");
    m.setTosToken(std::nullopt);
  });
  std::optional<std::string> url;
  // The token starts with a value, so finding it empty afterwards proves that the callback passed
  // on the missing token.
  std::optional<std::string> token = "unset";
  bool called = false;
  // The callback runs before fetchTosInfo returns. That is why it may write to these locals by
  // reference and why no pump is needed.
  manager->fetchTosInfo([&](const auto& u, const auto& t) {
    called = true;
    url = u;
    token = t;
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(url, "https://tos.test/");
  EXPECT_EQ(token, std::nullopt);
  EXPECT_TRUE(manager->tosRequired());
  // A null callback is accepted and must not be called.
  manager->fetchTosInfo(nullptr);
}

// Here the manager runs on real queues with their own timing, so the test waits on a group where
// the others pump.
TEST(OVMutualAuthRegistrationManager, RunsOnASerialQueueWithStatesReportedThere) {
  OVTestHome home;
  home.settings().silentRegistrationFile.clear();
  auto queue = std::make_shared<OVSerialQueue>("test.enrolment");
  auto clientLoop = std::make_shared<OVSerialQueue>("test.enrolment-client");
  auto steps = std::make_shared<ScriptedSteps>();

  struct QueueClient : OVMutualAuthRegistrationManagerClient {
    std::shared_ptr<OVSerialQueue> queue;
    std::shared_ptr<OVGroupEntry> entry;
    std::vector<bool> onQueue;
    // The callback runs on the queue under test. It notes that before leaving the group, so the
    // entry is in the list by the time the test thread wakes.
    void registrationStateUpdated(OVRegistrationState) override {
      onQueue.push_back(queue->isCurrent());
      entry->leave();
    }
  };
  auto client = std::make_shared<QueueClient>();
  client->queue = queue;
  OVGroup group;
  // The group is entered before the manager exists. The first report may come at once from another
  // thread, and waiting on a group not yet entered could end too early.
  client->entry = group.enterScoped();
  OVMutualAuthRegistrationManager::Environment environment{
      queue, clientLoop, steps, std::make_shared<OVScriptedTransport>(), nullptr};
  auto manager = OVMutualAuthRegistrationManager::initWithDelegate(
      client, std::make_shared<OVDevice>(home.settings()), home.settings(), environment);
  ASSERT_TRUE(group.waitFor(std::chrono::seconds(30)));
  // The group is left from inside the callback, so the manager may still be busy with that
  // evaluation. An empty block on the serial queue runs only after it has finished, which makes
  // the checks below stable.
  queue->sync([] {});
  EXPECT_THAT(client->onQueue, ElementsAre(true));
  EXPECT_EQ(manager->currentRegistrationState(), OVRegistrationState::NeedsUsername);
}

TEST_F(EnrolmentManagerTest, WithoutASilentFileTheEnrolmentIsInteractive) {
  OVConsoleRecorder console;
  OVScopedLogLevel level(OVLogLevelDebug);
  auto manager = makeManager();
  pump();
  // The text is compared exactly as it is logged, spelling included, so a change to the message
  // has to be made here as well.
  EXPECT_TRUE(console.contains("Debug: There is no silent registartion file"));
  EXPECT_FALSE(manager->isSilentRegistration());
  EXPECT_THAT(client->states(), ElementsAre(OVRegistrationState::NeedsUsername));
}

// With a valid silent file the manager goes from device capabilities to certificate signing to
// Registered. It never asks for a scheme or reports a state that needs the user.
TEST_F(EnrolmentManagerTest, ASilentFileEnrolsWithoutAskingAnything) {
  // The expiry is counted from the manual clock's start, 600 seconds ahead, and not from the
  // machine's time, so the file has the same content on every run.
  const long long expires = OVManualClock::kStartWallTime.count() + 600;
  // The file is written before the manager is made, so it is there for the first evaluation. Each
  // setting is wrapped in a dictionary of its own, with the content under "value".
  ovTestWriteFile(silentFile(),
                  "<plist version=\"1.0\"><dict><key>com.orvane.deskhand.silent.registration</key>"
                  "<dict><key>TokenExpiresAt</key><dict><key>value</key><integer>" +
                      std::to_string(expires) +
                      "</integer></dict><key>ClientRegistrationUrl</key><dict><key>value</key>"
                      "<string>https://mdm.test/devcaps</string></dict><key>Token</key><dict>"
                      "<key>value</key><string>zt-token</string></dict></dict></dict></plist>");
  auto manager = makeManager();
  pump();
  EXPECT_TRUE(manager->isSilentRegistration());
  EXPECT_TRUE(client->states().empty());
  ASSERT_THAT(steps->kinds(), ElementsAre(Kind::DeviceCapabilities));
  EXPECT_EQ(steps->calls[0].username, kOVSilentRegistrationUsername);
  EXPECT_EQ(steps->calls[0].url, "https://mdm.test/devcaps");
  EXPECT_TRUE(steps->calls[0].silently);
  // The device-capabilities request carries the silent user name and no token yet.
  auto credentials = manager->buildCredentialsRequest();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->username(), kOVSilentRegistrationUsername);
  // The nonce is present but empty at this point, which is not the same as a missing field; the
  // token itself is held back until the server has answered.
  EXPECT_TRUE(credentials->hasZeroTouchNonce());
  EXPECT_EQ(credentials->zeroTouchNonce(), "");

  // A usable answer makes the token the secret, and certificate signing follows.
  onManager(manager, [](Manager& m) {
    m.setCertRequestURL("https://mdm.test/sign");
    // Passing true takes the silent path, which turns the token into the secret. No scheme was set
    // in this test, so a silent enrolment reaches signing without one.
    m.deviceRegistrationReceived(true);
  });
  ASSERT_THAT(steps->kinds(), ElementsAre(Kind::DeviceCapabilities, Kind::Enroll));
  EXPECT_EQ(steps->calls[1].authData, "zt-token");
  credentials = manager->buildCredentialsRequest();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->zeroTouchNonce(), "zt-token");
  // The token travels as the nonce only and must not appear as a password too.
  EXPECT_FALSE(credentials->hasPassword());

  onManager(manager, [](Manager& m) {
    m.dequeueEnrollmentRequest();
    m.setRegistrationModel(std::make_shared<OVRegistrationModel>());
    m.changeCurrentState(OVRegistrationState::Registered);
  });
  EXPECT_THAT(client->states(), ElementsAre(OVRegistrationState::Registered));
  // Success keeps the silent flag, whereas a failure clears it through the reset.
  EXPECT_TRUE(manager->isSilentRegistration());
}

// The credentials are built anew on each call, so the same manager gives different ones as soon as
// its scheme and secret change.
TEST_F(EnrolmentManagerTest, CredentialsAreMadeFromTheInputsAsTheyStand) {
  auto manager = managerWithUser("ada@example.com");
  auto credentials = manager->buildCredentialsRequest();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->username().size(), 32u);
  EXPECT_FALSE(credentials->hasPassword());
  onManager(manager, [](Manager& m) {
    m.setAuthInfo(OVRegistrationAuthInfo::authInfoWithWebAuthURL("https://login.test/"));
    m.setAuthData("web-token");
  });
  credentials = manager->buildCredentialsRequest();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->username(), "ada@example.com");
  // For a web login the token goes out as the hybrid nonce, next to the user name as it was typed.
  EXPECT_EQ(credentials->hybridNonce(), "web-token");
}
