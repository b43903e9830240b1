/*
 * Carries out the network steps that turn a user name into a signed client certificate. Each step
 * builds one registration request from the manager's credentials, sends it, and has its answer or
 * failure handled on the manager's executor. The first answer settles how the user authenticates
 * and may redirect to a second step; either of the two can bring the certificate profile from
 * which a signing request is generated. The last step sends that signing request and turns the
 * returned certificate into an identity and a registration model. Progress lives in the manager,
 * so a step relies on what earlier answers stored there.
 */
#include "enrolment/OVEnrolmentExchanges.h"

#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <utility>

#include "enrolment/OVMutualAuthRegistrationManager.h"
#include "foundation/base/OVEscape.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/crypto/OVLSecIdentity.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVURLParts.h"
#include "foundation/storage/OVRegistrationModel.h"

namespace {

using Manager = OVMutualAuthRegistrationManager;

// Compared with the code of the first error in a signing answer; a match makes the failure a
// refusal instead of a certificate error.
constexpr const char* kBadCredentialsCode = "BAD_CREDENTIALS";
// The texts the client shows for these failures, whatever the step.
constexpr const char* kUndecodableCertText = "Unable to decode client cert";
constexpr const char* kUnimportableCertText = "Unable to import cert to the keychain";

// An absent value and an empty string count alike as not given.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// Builds an error in the protocol domain. The description may stay empty when the code alone says
// enough, and `underlying` keeps the cause when a lower layer reported one.
OVError protocolError(long code, std::string description = {},
                      std::shared_ptr<OVError> underlying = nullptr) {
  return OVError{kOVProtocolErrorDomain, code, std::move(description), std::move(underlying)};
}

// Tells the shared sending code which of the manager's queued requests to release when the request
// cannot be built.
enum class Step { EnrollCapabilities, DeviceCapabilities, Enroll };

void dequeue(Manager& manager, Step step) {
  switch (step) {
    case Step::EnrollCapabilities:
      manager.dequeueEnrollCapabilitiesRequest();
      break;
    case Step::DeviceCapabilities:
      manager.dequeueDeviceCapabilitiesRequest();
      break;
    case Step::Enroll:
      manager.dequeueEnrollmentRequest();
      break;
  }
}

// "scheme://host" of `url`, without user information, port or path; empty when `url` has no
// scheme and host.
std::string schemeAndHost(const std::string& url) {
  // A URL that does not parse gives an empty string, so text appended to it stays as it was.
  const std::optional<OVURLParts> parts = ovu_URLParts(url);
  return parts ? parts->scheme + "://" + parts->host : std::string();
}

// The request of a step: the device registration with the manager's credentials as they stand,
// and the step's own payload. Null when the credentials cannot be built: *error is filled when
// they cannot be enciphered, left empty when there is no user name any more.
std::shared_ptr<const RegistrationRequest> buildRegistrationRequest(
    const Manager& manager, int32_t type, bool termsAccepted,
    const std::function<void(RegistrationRequest_Builder&)>& payload, OVError* error) {
  // Credentials come first because nothing can be sent without them. The null result is passed on
  // with `error` untouched, since the caller tells the two causes apart by whether it was filled.
  std::shared_ptr<const RegistrationRequest_Credentials> credentials =
      manager.buildCredentialsRequest(error);
  if (!credentials) return nullptr;
  // Without device information, or without an identifier in it, the request still goes out with an
  // empty identifier.
  const std::shared_ptr<const OVDevice>& device = manager.deviceInfo();
  DeviceRegistrationRequest_Builder registration = DeviceRegistrationRequest::builder();
  registration.setCredentials(credentials)
      .setClientDeviceIdentifier(device ? device->deviceIdentifier().value_or("") : "")
      .setTermsAccepted(termsAccepted);
  // The detail is optional, and the field stays unset when the manager has none.
  if (manager.deviceRegistrationDetail()) {
    registration.setDeviceRegistrationDetail(manager.deviceRegistrationDetail());
  }
  RegistrationRequest_Builder request = RegistrationRequest::builder();
  // The type and the device registration are common to the steps; `payload` then adds to the same
  // builder, so it must not replace either of them.
  request.setType(type).setExtension(DeviceRegistrationRequest::request(), registration.build());
  payload(request);
  return request.build();
}

// Hands an answer or failure of an exchange over to the manager's executor.
void handOver(const std::weak_ptr<Manager>& weakManager, std::function<void(Manager&)> handle) {
  // When the manager is already gone, the answer is dropped, as there is no executor left to run
  // it on.
  std::shared_ptr<Manager> manager = weakManager.lock();
  if (!manager) return;
  // The task captures the weak pointer and not `manager`, so a queued task does not keep the
  // manager alive. It must therefore lock again, as the manager may go between queuing and
  // running.
  manager->executor()->async([weakManager, handle = std::move(handle)] {
    if (std::shared_ptr<Manager> self = weakManager.lock()) handle(*self);
  });
}

// Builds and sends the request of `step`, its answer going to `answered` and its failure to
// `failed` on the manager's executor.
void exchange(const std::shared_ptr<Manager>& manager, Step step, const std::string& url,
              int32_t type, bool termsAccepted,
              const std::function<void(RegistrationRequest_Builder&)>& payload,
              std::function<void(Manager&, const RegistrationResponse&)> answered,
              std::function<void(Manager&, const OVError&)> failed) {
  // Starts with an empty domain, which is what later separates a missing user name from a real
  // failure to encipher.
  OVError error;
  std::shared_ptr<const RegistrationRequest> request =
      buildRegistrationRequest(*manager, type, termsAccepted, payload, &error);
  if (!request) {
    // No request goes out, so no answer will come to release the step; it has to be dequeued here,
    // on both paths below.
    dequeue(*manager, step);
    if (error.domain.empty()) {
      // The user name went between queuing and sending: the inputs decide afresh.
      OVLog::log(OVLogLevelDebug, "No user name any more; the enrolment step is not sent");
      manager->updateCurrentState();
      return;
    }
    OVLog::log(OVLogLevelError, "Cannot build the enrolment credentials: %@", error);
    // The state changes before the error is broadcast, so a listener that looks at the state on
    // hearing the error finds it already failed.
    manager->changeCurrentState(OVRegistrationState::Failed);
    manager->broadcastError(error);
    return;
  }
  // The callbacks hold the manager weakly, so a request still under way does not extend its life.
  std::weak_ptr<Manager> weak = manager;
  // The message class and extension registry given here fix what the answer is parsed as; the cast
  // in the success callback depends on that class.
  manager->sendRequest(
      OVProtobufClient::buildRequest(url, manager->userAgent(), request.get()),
      &RegistrationResponse::messageClassInfo(), RegistrationRoot::extensionRegistry(),
      [weak, answered = std::move(answered)](const OVHTTPURLResponse&,
                                             std::shared_ptr<const ovpb::Message> message) {
        // The static cast has no check at run time. It holds because the request above names
        // RegistrationResponse as the class to parse.
        auto response = std::static_pointer_cast<const RegistrationResponse>(std::move(message));
        // The task holds a shared pointer to the response, so the reference passed to `answered`
        // stays valid until the handler has run.
        handOver(weak, [answered, response](Manager& self) { answered(self, *response); });
      },
      [weak, failed = std::move(failed)](const OVError& failure) {
        // The failure is copied into the task, because the reference belongs to the client's
        // callback and the handler runs later.
        handOver(weak, [failed, failure](Manager& self) { failed(self, failure); });
      });
}

}  // namespace

// The steps.

void OVEnrolmentExchanges::askForEnrollCapabilitiesWithUser(const std::shared_ptr<Manager>& manager,
                                                            const std::string& username,
                                                            const std::string& requestURL) {
  // The payload lambda may capture `username` by reference because `exchange` calls it before
  // returning. The answer lambda runs later and so takes copies of both strings.
  exchange(
      manager, Step::EnrollCapabilities, requestURL, kOVRegistrationTypeCapabilities, false,
      [&username](RegistrationRequest_Builder& request) {
        request.setExtension(AuthenticationSchemeRequest::request(),
                             AuthenticationSchemeRequest::builder().setUsername(username).build());
      },
      [username, requestURL](Manager& self, const RegistrationResponse& response) {
        enrollCapabilitiesAnswered(self, response, username, requestURL);
      },
      enrollCapabilitiesFailed);
}

// Adds no payload of its own: the device registration and credentials that the steps share are the
// whole request. `silently` is only carried along to the answer handler.
void OVEnrolmentExchanges::askForDeviceCapabilitiesWith(const std::shared_ptr<Manager>& manager,
                                                        const std::string& /*username*/,
                                                        const std::string& requestURL,
                                                        bool silently) {
  exchange(
      manager, Step::DeviceCapabilities, requestURL, kOVRegistrationTypeCapabilities, false,
      [](RegistrationRequest_Builder&) {},
      [requestURL, silently](Manager& self, const RegistrationResponse& response) {
        deviceCapabilitiesAnswered(self, response, requestURL, silently);
      },
      deviceCapabilitiesFailed);
}

void OVEnrolmentExchanges::enrollUser(const std::shared_ptr<Manager>& manager,
                                      const std::string& /*username*/,
                                      const std::string& /*authData*/,
                                      const std::vector<uint8_t>& csrData,
                                      const std::string& requestURL) {
  // Both parts must have been left by an earlier answer: the signing request itself and the
  // address for it. If either is missing, the step is released and fails before anything is built
  // or sent.
  if (!manager->csr() || !given(manager->certRequestURL())) {
    OVLog::log(OVLogLevelError, "ERROR cannot call nil certRequestURL");
    manager->dequeueEnrollmentRequest();
    manager->changeCurrentState(OVRegistrationState::Failed);
    manager->broadcastError(protocolError(kOVProtocolErrorNoCertificateRequest));
    return;
  }
  // The same identifier goes into the shared device registration and the signing payload, with an
  // empty string standing for an unknown device in both.
  const std::shared_ptr<const OVDevice>& device = manager->deviceInfo();
  const std::string serial = device ? device->deviceIdentifier().value_or("") : "";
  exchange(
      manager, Step::Enroll, requestURL, kOVRegistrationTypeCertificateSigning,
      manager->tosAcceptedByUser(),
      [&serial, &csrData](RegistrationRequest_Builder& request) {
        // `serial` and `csrData` are captured by reference, which holds because the payload runs
        // inside `exchange`; the signing request is copied into the message there.
        request.setExtension(CertificateSigningRegistrationRequest::request(),
                             CertificateSigningRegistrationRequest::builder()
                                 .setClientDeviceIdentifier(serial)
                                 .setCsr(ovpb::Bytes(csrData.begin(), csrData.end()))
                                 .build());
      },
      certificateSigningAnswered, certificateSigningFailed);
}

// Reading the answers.

bool OVEnrolmentExchanges::parseEnrollCapabilitesResponse(Manager& manager,
                                                          const RegistrationResponse& response,
                                                          const std::string& username,
                                                          const std::string& requestURL) {
  // Stores what the first answer offers in the manager and returns true only when a follow-up
  // device capabilities request was queued. Any status but success ends the reading here, leaving
  // the stored scheme and certificate request untouched.
  if (response.status() != kOVResponseStatusSuccess) {
    // Most often a user name the server does not know: the person is told, nothing failed here.
    OVLog::log(OVLogLevelInfo, "The server refused the user name (status %@)", response.status());
    // The error is broadcast only when a server name is set. Without one it stays silent, and the
    // calling handler asks for a server if no scheme is known.
    if (given(manager.server_fqdn())) {
      manager.broadcastError(protocolError(kOVProtocolErrorRefused, kUndecodableCertText));
    }
    return false;
  }
  if (!response.hasExtension(AuthenticationSchemeResponse::response())) {
    OVLog::log(OVLogLevelError, "Unable to decode AuthScheme that was returned from the server.");
    // A missing scheme is reported but does not end the method: the device registration and
    // redirect further down are still read.
    manager.broadcastError(protocolError(kOVProtocolErrorUndecodable, kUndecodableCertText));
  } else {
    auto scheme = response.getExtension(AuthenticationSchemeResponse::response());
    // Web login needs the presentation mode to be both present and equal to the web value;
    // anything else falls to the authentication mode below.
    if (scheme->hasPresentationMode() &&
        scheme->presentationMode() == kOVPresentationModeWebLogin) {
      std::string page = scheme->hasRegistrationAuthUrl() ? scheme->registrationAuthUrl() : "";
      // A page not beginning with "http" is taken as relative to the server: "/login" becomes the
      // request's scheme and host followed by "/login". An empty page is left empty and goes on to
      // the https check.
      if (!page.empty() && page.rfind("http", 0) != 0) page = schemeAndHost(requestURL) + page;
      // The page is shown in a web view and collects the user's password: only over https.
      if (ovu_isHTTPSURL(page)) {
        // The scheme is stored only on this branch; a page that fails the check leaves the
        // manager's authentication info as it was.
        manager.setAuthInfo(OVRegistrationAuthInfo::authInfoWithWebAuthURL(page));
      } else {
        OVLog::log(OVLogLevelError, "The web login page is not an https URL: \"%@\"",
                   ovu_URLForLog(page));
        manager.broadcastError(
            protocolError(kOVProtocolErrorUndecodable, "The web login page is not an https URL"));
      }
    } else {
      // A server that names no authentication mode gets the password mode.
      manager.setAuthInfo(OVRegistrationAuthInfo::authInfoWithAuthMode(
          scheme->hasAuthenticationMode() ? scheme->authenticationMode()
                                          : OVRegistrationAuthInfo::kAuthModePassword));
    }
    // Terms are taken up only when the scheme says they are enabled and the answer also carries
    // them; either one alone changes nothing.
    if (scheme->hasTosEnabled() && scheme->tosEnabled() &&
        response.hasExtension(TOSResponse::response())) {
      auto terms = response.getExtension(TOSResponse::response());
      // A field missing from the answer clears the stored value, so a URL and a token from
      // different answers are not mixed.
      manager.setTosUrl(terms->hasTosUrl() ? std::optional(terms->tosUrl()) : std::nullopt);
      manager.setTosToken(terms->hasTosAuthToken() ? std::optional(terms->tosAuthToken())
                                                   : std::nullopt);
      OVLog::log(OVLogLevelDebug, "TOS is required: url=%@", ovu_URLForLog(terms->tosUrl()));
    }
  }
  // The device registration is read first, whether or not a redirect is present, because reading
  // it also resets the stored certificate request. The redirect is followed only if this answer
  // did not itself yield a signing request and its address.
  if (!readDeviceRegistrationResponse(manager, response) &&
      response.hasExtension(DeviceRegistrationUrlResponse::response())) {
    auto redirect = response.getExtension(DeviceRegistrationUrlResponse::response());
    if (redirect->hasUrl()) {
      // Queued as not silent, with the redirect's address in place of the original one. Returning
      // true lets the caller hold back until that step answers.
      manager.queueDeviceCapabilitiesRequestWith(username, redirect->url(), false);
      return true;
    }
  }
  return false;
}

bool OVEnrolmentExchanges::readDeviceRegistrationResponse(Manager& manager,
                                                          const RegistrationResponse& response) {
  // All three values are cleared before anything is read, so that an answer without a profile
  // cannot leave the signing request of an earlier one in use.
  manager.setCertReqProfile(nullptr);
  manager.setCsr(nullptr);
  manager.setCertRequestURL(std::nullopt);
  if (!response.hasExtension(DeviceRegistrationResponse::response())) return false;
  auto registration = response.getExtension(DeviceRegistrationResponse::response());
  if (!registration->hasCertificateRequestProfile()) return false;
  std::shared_ptr<const CertificateRequestProfile> profile =
      registration->certificateRequestProfile();
  manager.setCertReqProfile(profile);
  OVError error;
  // Generation uses the key length, usage, algorithm, subject and challenge that the server's
  // profile prescribes. On failure the pointer is null and is stored as such, which makes the
  // method return false.
  std::shared_ptr<OVLSecCsr> csr = OVLSecCsr::generateCsrWithKeyLength(
      profile->keyLength(), profile->keyUsage(), profile->signatureAlgorithm(),
      profile->subjectAttributes(), profile->challenge(), manager.settings(), &error);
  manager.setCsr(csr);
  if (profile->hasClientCertResponseUrl()) {
    manager.setCertRequestURL(profile->clientCertResponseUrl());
  }
  // True means enrolment can go on: there is a signing request and an address to send it to. With
  // only one of them the profile stays stored, but the result is false.
  return csr && profile->hasClientCertResponseUrl();
}

// The answer handlers.

void OVEnrolmentExchanges::enrollCapabilitiesAnswered(Manager& manager,
                                                      const RegistrationResponse& response,
                                                      const std::string& username,
                                                      const std::string& requestURL) {
  OVLog::log(OVLogLevelDebug, "enroll-capabilities with status %@", response.status());
  // The step is released before the answer is read, whatever its status, so a refused user name
  // can be followed by a new request.
  manager.dequeueEnrollCapabilitiesRequest();
  const bool redirected = parseEnrollCapabilitesResponse(manager, response, username, requestURL);
  if (std::optional<OVRegistrationAuthInfo> scheme = manager.currentAuthInfo()) {
    // Complete credentials wait for the certificate request, which the redirected step's answer
    // brings, and that answer evaluates the inputs; asking for the certificate now could only
    // fail for want of one.
    if (redirected && scheme->credentialsComplete(manager.authData(), manager.PIN())) return;
    // Reached without a redirect, or with credentials still incomplete; in both cases the manager
    // can judge its inputs now.
    manager.updateCurrentState();
  } else if (!given(manager.server_fqdn())) {
    // With a server name set but no scheme, the state is left alone here; the error broadcast
    // while parsing is what tells the user.
    manager.changeCurrentState(OVRegistrationState::NeedsServer);
  }
}

// The outcome depends on the server name: with one, the step fails and the error is broadcast;
// without one, the failure only shows that a server must be entered, and no error goes out.
void OVEnrolmentExchanges::enrollCapabilitiesFailed(Manager& manager, const OVError& error) {
  OVLog::log(OVLogLevelDebug, "ERROR enroll-capabilities failed %@", error.description);
  manager.dequeueEnrollCapabilitiesRequest();
  if (given(manager.server_fqdn())) {
    manager.changeCurrentState(OVRegistrationState::Failed);
    manager.broadcastError(error);
  } else {
    manager.changeCurrentState(OVRegistrationState::NeedsServer);
  }
}

void OVEnrolmentExchanges::deviceCapabilitiesAnswered(Manager& manager,
                                                      const RegistrationResponse& response,
                                                      const std::string& requestURL,
                                                      bool silently) {
  OVLog::log(OVLogLevelDebug, "redirected enroll-capabilities with status %@", response.status());
  // A refusal and an unusable profile end alike: the step is released, the state becomes failed
  // and the same error code is broadcast. Only the log tells them apart.
  if (response.status() != kOVResponseStatusSuccess) {
    manager.dequeueDeviceCapabilitiesRequest();
    OVLog::log(OVLogLevelError, "ERROR invalid registration response from %@",
               ovu_URLForLog(requestURL));
    manager.changeCurrentState(OVRegistrationState::Failed);
    manager.broadcastError(protocolError(kOVProtocolErrorNoProfile));
    return;
  }
  if (!readDeviceRegistrationResponse(manager, response)) {
    manager.dequeueDeviceCapabilitiesRequest();
    manager.changeCurrentState(OVRegistrationState::Failed);
    OVLog::log(OVLogLevelError, "ERROR parsing registration response from %@",
               ovu_URLForLog(requestURL));
    manager.broadcastError(protocolError(kOVProtocolErrorNoProfile));
    return;
  }
  // At this point the manager holds the profile, a signing request and its address, which is what
  // the final step checks for before sending.
  manager.deviceRegistrationReceived(silently);
}

// Goes back to the start by resetting the manager, where the first step's failure sets a state
// instead.
void OVEnrolmentExchanges::deviceCapabilitiesFailed(Manager& manager, const OVError& error) {
  OVLog::log(OVLogLevelDebug, "ERROR redirected enroll-capabilities failed %@", error.description);
  OVError delivered = error;
  // Codes from 400 to 599 are read as HTTP statuses, so 404 is delivered in the HTTP domain with
  // the text for that status. A code such as -1 or 600 leaves the error as it came.
  if (error.code >= 400 && error.code <= 599) {
    delivered = OVError{kOVHTTPErrorDomain, error.code,
                        OVHTTPURLResponse::localizedStringForStatusCode(error.code), nullptr};
  }
  manager.dequeueDeviceCapabilitiesRequest();
  // The reset comes before the broadcast, so listeners hear the error once the manager has already
  // been reset. `delivered` is a local copy and is not affected.
  manager.reset();
  manager.broadcastError(delivered);
}

void OVEnrolmentExchanges::certificateSigningAnswered(Manager& manager,
                                                      const RegistrationResponse& response) {
  // Every answer frees the step, so that accepting the terms or correcting the credentials can
  // send it again.
  manager.dequeueEnrollmentRequest();
  const int32_t status = response.status();
  // The status is examined first, and the error list only when it is neither of the two known
  // values. Issued, terms required, listed errors and anything else thus each take one path.
  if (status == kOVResponseStatusCertificateIssued) {
    OVLog::log(OVLogLevelDebug, "Certificate Signing Request Success.");
    std::shared_ptr<const CertificateSigningRegistrationResponse> signing;
    if (response.hasExtension(CertificateSigningRegistrationResponse::response())) {
      signing = response.getExtension(CertificateSigningRegistrationResponse::response());
    }
    // Stays null when the extension or the certificate field is missing, so an absent certificate
    // is treated like one that cannot be decoded.
    OVX509Ptr certificate;
    if (signing && signing->hasX509CertificateResponse()) {
      certificate =
          OVLSecIdentity::decodeCert(signing->x509CertificateResponse()->x509Certificate());
    }
    if (!certificate) {
      OVLog::log(OVLogLevelError, "Unable to decode cert that was returned from the server.");
      manager.changeCurrentState(OVRegistrationState::Failed);
      manager.broadcastError(protocolError(kOVProtocolErrorCertificate, kUndecodableCertText));
      return;
    }
    // The request keeps its key until the identity holds it, so that a certificate that does
    // not fit can be asked for again with the same request.
    std::shared_ptr<OVLSecCsr> csr = manager.csr();
    OVPKeyPtr key;
    // EVP_PKEY_up_ref adds a reference for `key`, so the identity and the signing request each
    // release their own. Without it, both would release the same one. If no reference can be
    // taken, `key` stays null.
    if (csr && csr->pkey() && EVP_PKEY_up_ref(csr->pkey()) == 1) key.reset(csr->pkey());
    OVError error;
    std::shared_ptr<OVLSecIdentity> identity = OVLSecIdentity::initWithCert(
        std::move(certificate), std::move(key), manager.settings(), &error);
    if (!identity) {
      OVLog::log(OVLogLevelError, "Unable to create identity.");
      manager.changeCurrentState(OVRegistrationState::Failed);
      // The import error travels as the underlying error, so the shown text stays simple while the
      // cause is kept.
      manager.broadcastError(protocolError(kOVProtocolErrorCertificate, kUnimportableCertText,
                                           std::make_shared<OVError>(error)));
      return;
    }
    // Runs only after the identity exists. On the failure paths above, the signing request keeps
    // its key for another attempt.
    csr->cleanup();
    // The model must be in place before the state is evaluated on the next line, so that the
    // evaluation can take the finished registration into account.
    manager.setRegistrationModel(
        OVRegistrationModel::initWithCertSigningResponse(*signing, identity));
    manager.updateCurrentState();
    return;
  }
  // Terms still to be accepted do not count as a failed state. The address and token are stored in
  // the manager and also put in the error's user info, so a listener can present them from the
  // error alone.
  if (status == kOVResponseStatusTermsRequired) {
    if (!response.hasExtension(TOSResponse::response())) {
      OVLog::log(OVLogLevelError, "The server asks for terms of service but names none");
      return;
    }
    auto terms = response.getExtension(TOSResponse::response());
    manager.setTosUrl(terms->hasTosUrl() ? std::optional(terms->tosUrl()) : std::nullopt);
    manager.setTosToken(terms->hasTosAuthToken() ? std::optional(terms->tosAuthToken())
                                                 : std::nullopt);
    OVLog::log(OVLogLevelDebug, "TOS is required: url=%@", ovu_URLForLog(terms->tosUrl()));
    OVError error = protocolError(kOVProtocolErrorTermsOfService);
    error.userInfo[kOVErrorUserInfoTosURLKey] = terms->tosUrl();
    error.userInfo[kOVErrorUserInfoTosAuthTokenKey] = terms->tosAuthToken();
    manager.broadcastError(error);
    return;
  }
  if (!response.errors().empty()) {
    // Only the first of the listed errors is reported; its code chooses the error code and its
    // message becomes the description.
    const std::shared_ptr<const Constants_Error>& first = response.errorsAtIndex(0);
    long code = kOVProtocolErrorCertificate;
    if (first->code() == kBadCredentialsCode) {
      // A person's typing slip, which the window shows in these words: no error of the program.
      OVLog::log(OVLogLevelWarning,
                 "The certificate request was refused: Incorrect username or passcode");
      code = kOVProtocolErrorRefused;
    }
    // The text comes from the server, so control characters are escaped before it is broadcast for
    // display.
    manager.broadcastError(protocolError(code, ovu_escapeControlCharacters(first->message())));
    return;
  }
  // Escaped once and used for both the log and the broadcast, so a line break in the server's text
  // cannot split the log entry.
  const std::string message = ovu_escapeControlCharacters(response.message());
  OVLog::log(OVLogLevelError, "Unexpected status (%@) when doing Certificate Signing Request: %@",
             status, message);
  manager.broadcastError(protocolError(kOVProtocolErrorUnexpectedAnswer, message));
}

// Releases the step so it can be sent again and passes the error on unchanged. Unlike the first
// step's failure, it sets no state here.
void OVEnrolmentExchanges::certificateSigningFailed(Manager& manager, const OVError& error) {
  OVLog::log(OVLogLevelError, "Certificate Signing Request Error %@", error);
  manager.dequeueEnrollmentRequest();
  manager.broadcastError(error);
}
