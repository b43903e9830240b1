/*
 * Tests how the answers of the enrolment exchanges move the manager, in two ways. The first test
 * passes a built answer straight to the parser and looks at the scheme the manager then holds. The
 * second runs the real steps over a scripted transport: the answers are queued up front, a user
 * name is entered, settle() pumps until the queues are empty, and the steps, states and errors are
 * compared with a table row. Both loop over cases on one fixture, so each case makes its own
 * manager and clears the client's shared records.
 */
#include "enrolment/OVEnrolmentExchanges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "enrolment/tests/EnrolmentTestSupport.h"
#include "foundation/base/OVErrorCodes.h"
#include "testsupport/OVTestWaits.h"

namespace {

using EnrolmentExchangesUnitTest = EnrolmentManagerTest;

// Everything but the page stays the same from case to case, so the page alone decides the outcome.
// Without `page` the field is left unset rather than set to empty text.
std::shared_ptr<const RegistrationResponse> webLoginAnswer(const std::optional<std::string>& page) {
  AuthenticationSchemeResponse_Builder scheme = AuthenticationSchemeResponse::builder();
  scheme.setAuthenticationMode(1).setPartialSignup(false).setPinResetByUser(false);
  scheme.setPresentationMode(2);
  if (page) scheme.setRegistrationAuthUrl(*page);
  return RegistrationResponse::builder()
      .setType(3)
      .setStatus(1)
      .setExtension(AuthenticationSchemeResponse::response(), scheme.build())
      .build();
}

TEST_F(EnrolmentExchangesUnitTest, AWebLoginPageIsTakenOnlyAsAnHTTPSPage) {
  const std::string askedAt = "https://mdm.example:8443/api/v2/Enrollment/enroll-capabilities";
  struct Case {
    const char* name;
    std::optional<std::string> page;
    std::optional<std::string> taken;  // none: refused with 604
  };
  const std::vector<Case> cases = {
      {"a path is put on the scheme and host, without the port", "/sso/login",
       "https://mdm.example/sso/login"},
      {"a full https URL stays as it is", "https://sso.example/login?x=1",
       "https://sso.example/login?x=1"},
      {"http is refused", "http://sso.example/login", std::nullopt},
      {"no page is refused", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client outlives each case's manager, so an error from the case before would otherwise be
    // counted in this one.
    client->clear();
    auto manager = managerWithUser();
    auto answer = webLoginAnswer(c.page);
    // The scripted steps send nothing, so the answer reaches the manager only through this call.
    // The user name is the one managerWithUser() enters by default.
    onManager(manager, [&](Manager& m) {
      OVEnrolmentExchanges::parseEnrollCapabilitesResponse(m, *answer, "ada@example.com", askedAt);
    });
    std::optional<OVRegistrationAuthInfo> scheme = manager->currentAuthInfo();
    if (c.taken) {
      // Fatal on failure, because the lines below dereference the optional.
      ASSERT_TRUE(scheme.has_value());
      EXPECT_FALSE(scheme->useNativeUI());
      EXPECT_EQ(scheme->webAuthURL(), c.taken);
      EXPECT_TRUE(client->errors().empty());
    } else {
      // A refused page must leave the manager with no scheme at all, not with a native one, and
      // must be reported exactly once.
      EXPECT_FALSE(scheme.has_value());
      ASSERT_EQ(client->errors().size(), 1u);
      EXPECT_EQ(client->errors()[0].code, kOVProtocolErrorUndecodable);
    }
  }
}

// The exchanges' own judgement of the three steps' answers: the real steps over a scripted
// transport, each case a user with a password going as far as the answers take it.
class EnrolmentAnswersTest : public EnrolmentManagerTest {
 protected:
  static constexpr const char* kServer = "mdm.example.com";
  // This URL and the next are given out by the answers, in scheme() and profile(). A request to
  // either shows that the manager followed what it was told.
  static constexpr const char* kDeviceURL = "https://mdm.example.com/devices";
  static constexpr const char* kSigningURL = "https://mdm.example.com/sign";

  using Expected = std::pair<std::string, long>;  // an error's domain and code

  // The HTTP status is fixed at 200, so the cases built on this vary the message's own status. The
  // bytes are copied by range, which keeps zero bytes within the message.
  static OVHTTPTaskResult protobuf(const std::shared_ptr<const RegistrationResponse>& response) {
    const ovpb::Bytes bytes = response->data();
    return OVScriptedTransport::answer(200, kOVProtobufContentType,
                                       std::string(bytes.begin(), bytes.end()));
  }

  // Mode 1 needs the secret alone, so the password the test enters completes the credentials and
  // no PIN is asked for.
  static std::shared_ptr<const AuthenticationSchemeResponse> passwordScheme() {
    return AuthenticationSchemeResponse::builder()
        .setAuthenticationMode(1)
        .setPartialSignup(false)
        .setPinResetByUser(false)
        .build();
  }

  // Its signing URL is what leads to the third step. The same profile serves in the device answer
  // and, in one case, inside the first answer, where it makes the device step needless.
  static std::shared_ptr<const DeviceRegistrationResponse> profile() {
    return DeviceRegistrationResponse::builder()
        .setCertificateRequestProfile(
            CertificateRequestProfile::builder()
                .setClientCertResponseUrl(kSigningURL)
                .setSignatureAlgorithm(4)
                .setKeyUsage(0xA0)
                .addSubjectAttributes(
                    Constants_KeyValuePair::builder().setKey("CN").setVal("device").build())
                .setChallenge("one-time")
                .setKeyLength(2048)
                .build())
        .build();
  }

  // The first step's answer: a password scheme and where to ask for the profile.
  static OVHTTPTaskResult scheme() {
    return protobuf(
        RegistrationResponse::builder()
            .setType(3)
            .setStatus(1)
            .setExtension(AuthenticationSchemeResponse::response(), passwordScheme())
            .setExtension(DeviceRegistrationUrlResponse::response(),
                          DeviceRegistrationUrlResponse::builder().setUrl(kDeviceURL).build())
            .build());
  }

  // Also serves as a faulty first answer, since both steps' answers have type 3: device(2, false)
  // is a refusal and device(1, false) is a success without a scheme.
  static OVHTTPTaskResult device(int32_t status, bool withProfile = true) {
    RegistrationResponse_Builder answer = RegistrationResponse::builder();
    answer.setType(3).setStatus(status);
    if (withProfile) answer.setExtension(DeviceRegistrationResponse::response(), profile());
    return protobuf(answer.build());
  }

  // A certificate-signing answer with `status` and error entries of `codes`.
  static OVHTTPTaskResult signing(int32_t status, const std::vector<std::string>& codes = {}) {
    // The entries keep the order of `codes`, and that order matters: the table expects
    // "BAD_CREDENTIALS" before "OTHER" to give the refusal error, and the reverse to give the
    // certificate error. Without codes the answer has a message but no entries.
    RegistrationResponse_Builder answer = RegistrationResponse::builder();
    answer.setType(4).setStatus(status).setMessage("refused");
    for (const std::string& code : codes) {
      answer.addErrors(Constants_Error::builder()
                           .setErrorType(1)
                           .setCode(code)
                           .setMessage("says " + code)
                           .build());
    }
    return protobuf(answer.build());
  }

  // The table expects a terms-of-service error when the terms come along, and no error when status
  // 4 comes without them.
  static OVHTTPTaskResult termsRequired(bool withTerms) {
    RegistrationResponse_Builder answer = RegistrationResponse::builder();
    answer.setType(4).setStatus(4);
    if (withTerms) {
      answer.setExtension(TOSResponse::response(), TOSResponse::builder()
                                                       .setTosUrl("https://mdm.example.com/tos")
                                                       .setTosAuthToken("t")
                                                       .build());
    }
    return protobuf(answer.build());
  }

  // The text goes in as the certificate's bytes unchecked, so a well-formed answer can carry
  // something that is no certificate.
  static OVHTTPTaskResult issued(const std::string& certificate) {
    auto certificateResponse =
        CertificateSigningRegistrationResponse::builder()
            .setX509CertificateResponse(
                X509CertificateResponse::builder()
                    .setStatus(1)
                    .setX509Certificate(ovpb::Bytes(certificate.begin(), certificate.end()))
                    .build())
            .setCheckinUrl("https://mdm.example.com/checkin")
            .setWebAppStorefrontUrl("https://mdm.example.com/store")
            .build();
    return protobuf(
        RegistrationResponse::builder()
            .setType(4)
            .setStatus(3)
            .setExtension(CertificateSigningRegistrationResponse::response(), certificateResponse)
            .build());
  }

  // Fails below HTTP, so the expected error is in the transport's domain, while an answer of 500
  // is expected in the HTTP domain.
  static OVHTTPTaskResult connectionLost() {
    return OVScriptedTransport::failure(kOVTransportErrorConnectionLost, "The connection was lost");
  }

  // Runs the manager's queue and the client's until the transport has nothing more to hand
  // back: an exchange completes on the transport's queue and its answer hops to the manager's.
  void settle() {
    // Bounds the whole loop, so queues that keep refilling end in a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + kOVTestWaitLimit;
    do {
      // One round may not be enough: a pump can start an exchange whose answer then arrives as new
      // work for the manager. The rounds go on until both executors are empty.
      pump();
      // Shared with the posted task, so if the wait gives up and this method returns, the task
      // still has a live promise to set.
      auto drained = std::make_shared<std::promise<void>>();
      // A marker behind the work already on the transport's queue: once it has run, the exchanges
      // queued before it have handed back their answers.
      transport->async([drained] { drained->set_value(); });
      // A failed assertion here returns from settle() alone; the calling test carries on to its
      // own checks.
      ASSERT_TRUE(ovTestBecomesReady(drained->get_future(), "the transport to drain"));
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the queues never settled";
    } while (executor->pendingCount() > 0 || clientExecutor->pendingCount() > 0);
  }

  // The steps the manager took, by where it sent them.
  std::vector<std::string> stepsTaken() const {
    std::vector<std::string> taken;
    for (const OVScriptedTransport::Exchange& exchange : transport->exchanges()) {
      const std::string& url = exchange.request.url;
      // The manager makes up the first step's address, so a part of its path is matched, while the
      // other two must equal the URLs given out. An address that fits none is listed whole, which
      // shows it in the failure text.
      taken.push_back(url.find("/enroll-capabilities") != std::string::npos ? "capabilities"
                      : url == kDeviceURL                                   ? "device"
                      : url == kSigningURL                                  ? "signing"
                                                                            : url);
    }
    return taken;
  }

  // Null until the test assigns it, which must happen before settle() or stepsTaken() is called.
  std::shared_ptr<OVScriptedTransport> transport;
};

TEST_F(EnrolmentAnswersTest, EachAnswerOfTheThreeStepsLeadsToItsStateAndError) {
  // An empty domain with code 0 marks a case that expects no error; the final comparison turns it
  // into an empty list.
  const Expected none{"", 0};
  const Expected http500{kOVHTTPErrorDomain, 500};
  const Expected lost{kOVTransportErrorDomain, kOVTransportErrorConnectionLost};
  auto protocol = [](long code) { return Expected{kOVProtocolErrorDomain, code}; };
  const std::vector<std::string> allThree = {"capabilities", "device", "signing"};
  const std::vector<std::string> twoSteps = {"capabilities", "device"};
  struct Case {
    const char* name;
    bool serverEntered;
    std::vector<OVHTTPTaskResult> answers;
    std::vector<std::string> steps;
    std::vector<OVRegistrationState> states;  // reported once the user name was entered
    Expected error;
  };
  // Several rows differ in one thing only. With a server entered, a lost connection in the first
  // step gives Failed and the transport's error, and a refusal gives an error with no new state;
  // without a server both give NeedsServer and no error. HTTP 500 in the device step leads to
  // NeedsUsername, but in the signing step it brings the error alone. The steps column also shows
  // where a run ends: after a failed device step no signing request may follow.
  const std::vector<Case> cases = {
      // The first step.
      {"the first step fails with a server entered",
       true,
       {connectionLost()},
       {"capabilities"},
       {OVRegistrationState::Failed},
       lost},
      {"the first step fails without a server",
       false,
       {connectionLost()},
       {"capabilities"},
       {OVRegistrationState::NeedsServer},
       none},
      {"the first step refused with a server entered",
       true,
       {device(2, false)},
       {"capabilities"},
       {},
       protocol(kOVProtocolErrorRefused)},
      {"the first step refused without a server",
       false,
       {device(2, false)},
       {"capabilities"},
       {OVRegistrationState::NeedsServer},
       none},
      {"the first step without a scheme",
       true,
       {device(1, false)},
       {"capabilities"},
       {},
       protocol(kOVProtocolErrorUndecodable)},
      {"a profile inside the first answer is used at once",
       true,
       {protobuf(RegistrationResponse::builder()
                     .setType(3)
                     .setStatus(1)
                     .setExtension(AuthenticationSchemeResponse::response(), passwordScheme())
                     .setExtension(DeviceRegistrationResponse::response(), profile())
                     .build()),
        signing(2, {"BAD_CREDENTIALS"})},
       {"capabilities", "signing"},
       {},
       protocol(kOVProtocolErrorRefused)},
      // The device-capabilities step.
      {"the profile's answer with another status",
       true,
       {scheme(), device(2)},
       twoSteps,
       {OVRegistrationState::Failed},
       protocol(kOVProtocolErrorNoProfile)},
      {"the profile's answer without a profile",
       true,
       {scheme(), device(1, false)},
       twoSteps,
       {OVRegistrationState::Failed},
       protocol(kOVProtocolErrorNoProfile)},
      {"the profile's exchange fails with HTTP 500",
       true,
       {scheme(), OVScriptedTransport::answer(500, "", "")},
       twoSteps,
       {OVRegistrationState::NeedsUsername},
       http500},
      // The certificate-signing step.
      {"bad credentials",
       true,
       {scheme(), device(1), signing(2, {"BAD_CREDENTIALS", "OTHER"})},
       allThree,
       {},
       protocol(kOVProtocolErrorRefused)},
      {"another error entry first",
       true,
       {scheme(), device(1), signing(2, {"OTHER", "BAD_CREDENTIALS"})},
       allThree,
       {},
       protocol(kOVProtocolErrorCertificate)},
      {"no error entries",
       true,
       {scheme(), device(1), signing(2)},
       allThree,
       {},
       protocol(kOVProtocolErrorUnexpectedAnswer)},
      {"terms of service required",
       true,
       {scheme(), device(1), termsRequired(true)},
       allThree,
       {},
       protocol(kOVProtocolErrorTermsOfService)},
      {"status 4 without terms",
       true,
       {scheme(), device(1), termsRequired(false)},
       allThree,
       {},
       none},
      {"a certificate that is not one",
       true,
       {scheme(), device(1), issued("not a certificate")},
       allThree,
       {OVRegistrationState::Failed},
       protocol(kOVProtocolErrorCertificate)},
      {"the exchange fails", true, {scheme(), device(1), connectionLost()}, allThree, {}, lost},
      {"the exchange fails with HTTP 500",
       true,
       {scheme(), device(1), OVScriptedTransport::answer(500, "", "")},
       allThree,
       {},
       http500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so that neither recorded exchanges nor unused answers carry over to the
    // next.
    transport = std::make_shared<OVScriptedTransport>();
    // Queued in the order of the steps: {scheme(), device(1), signing(2)} answers the
    // capabilities, device and signing requests in turn.
    for (const OVHTTPTaskResult& answer : c.answers) transport->enqueue(answer);
    // `steps` stays unset, unlike in makeManager(), so the manager runs the real steps over the
    // transport.
    Manager::Environment environment;
    environment.executor = executor;
    environment.clientExecutor = clientExecutor;
    environment.transport = transport;
    environment.clock = &clock;
    auto manager = Manager::initWithDelegate(client, std::make_shared<OVDevice>(home.settings()),
                                             home.settings(), environment);
    // Entered ahead of the user name, so the password is already held when the answers ask for it
    // and the run can reach the signing step without a stop. The PIN is empty, which counts as not
    // given.
    manager->updateAuthData("correct horse", "");
    settle();
    // Drops what the manager reported at its start and for the password alone, so the row's states
    // begin with the user name.
    client->clear();

    manager->updateUsernameAndServerAddress(
        "ada@example.com", c.serverEntered ? std::optional<std::string>(kServer) : std::nullopt);
    settle();
    // Compares the whole list, so a repeated or extra request fails the case just as a missing one
    // does.
    EXPECT_EQ(stepsTaken(), c.steps);
    EXPECT_EQ(client->states(), c.states);
    std::vector<Expected> errors;
    // Keeps the domain and code and leaves out the message, so the wording of errors may change
    // without breaking the table.
    for (const OVError& error : client->errors()) errors.emplace_back(error.domain, error.code);
    // Allows one error at most, so a failure reported twice fails the case too.
    EXPECT_EQ(errors, c.error == none ? std::vector<Expected>{} : std::vector<Expected>{c.error});
    // Lets go of the manager before the next case uses the same executors and client. The clearing
    // comes after it, so anything reported while the manager goes away is dropped as well.
    manager.reset();
    client->clear();
  }
}

}  // namespace
