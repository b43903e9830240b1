#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "enrolment/OVEnrolmentSteps.h"
#include "enrolment/OVRegistrationAuthInfo.h"
#include "foundation/base/OVClock.h"
#include "foundation/base/OVError.h"
#include "foundation/base/OVSettings.h"
#include "foundation/concurrency/OVExecutor.h"
#include "foundation/crypto/OVLSecCsr.h"
#include "foundation/net/OVProtobufClient.h"
#include "foundation/storage/OVRegistrationModel.h"
#include "protocol/certificates/CertificatesRoot.h"

// Where an enrolment stands, as the manager reports it to its client. The numbers are the ones
// the wizard's log lines print.
enum class OVRegistrationState : unsigned {
  // No user name yet: at creation and after a reset.
  NeedsUsername = 0,
  // The server gave no authentication scheme and no server address was entered.
  NeedsServer = 1,
  // The scheme is known but the credentials it needs are incomplete.
  NeedsCredentials = 2,
  // The registration record exists.
  Registered = 3,
  // A step failed; an error is (or was) delivered.
  Failed = 4,
};

// What the manager tells its client (the wizard). Both calls do nothing unless overridden.
class OVMutualAuthRegistrationManagerClient {
 public:
  virtual ~OVMutualAuthRegistrationManagerClient() = default;

  // The state, reported on the manager's executor whenever it is evaluated, changed or not.
  virtual void registrationStateUpdated(OVRegistrationState /*state*/) {}
  // A failure, delivered on the client's executor.
  virtual void registrationError(const OVError& /*error*/) {}
};

// Enrols the device with the management server. The client feeds it what the user types; after
// every change of these inputs the manager decides what comes next (updateCurrentState): ask the
// user for something, reported as a state, or run the next enrolment step.
//
// All of the manager's state lives on its executor: the client's calls are handed over to it
// (and run at once when made on it), the steps run there one at a time, and their answers come
// back there. While a step is pending no other step is queued; the inputs are evaluated again
// once it is done, so a change made meanwhile is not lost. The client is held weakly and is
// always called outside the manager's lock: states on the manager's executor, errors on the
// client's executor. The getters may be called from any thread.
class OVMutualAuthRegistrationManager : public OVProtobufClient {
 public:
  struct Environment {
    // The manager's own executor, serial: its state and its steps.
    std::shared_ptr<OVExecutor> executor;
    // Where errors reach the client: Tidewell's user-interface loop.
    std::shared_ptr<OVExecutor> clientExecutor;
    // The enrolment steps; none means the exchanges with the management server.
    std::shared_ptr<OVEnrolmentSteps> steps;
    // The exchanges' transport; none means an HTTPS session made from the settings.
    std::shared_ptr<OVTransport> transport;
    // The clock the silent-enrolment token's expiry is judged by; none means the system's.
    const OVClock* clock = nullptr;
  };

  // A manager reporting to `client`. Its first evaluation, handed to its executor, reads the
  // silent-enrolment file and, when that is valid, starts the silent enrolment at once.
  static std::shared_ptr<OVMutualAuthRegistrationManager> initWithDelegate(
      std::weak_ptr<OVMutualAuthRegistrationManagerClient> client,
      std::shared_ptr<const OVDevice> deviceInfo, const OVSettings& settings,
      Environment environment);

  // Operations of the client; each is handed to the manager's executor.

  // Takes a user name that is not empty and differs from the present one, and a server address
  // that differs from the present one (absent included); either drops the authentication
  // scheme. Evaluates the state in every case.
  void updateUsernameAndServerAddress(const std::string& username,
                                      const std::optional<std::string>& serverAddress);
  // An empty address clears the present one, an absent or equal one changes nothing, any other
  // is taken. A change is evaluated, except during silent enrolment.
  void updateURLwithServer(const std::optional<std::string>& serverAddress);
  // The secret (password, web-login token) and the PIN; an empty one clears what is there.
  void updateAuthData(const std::string& authData, const std::string& pin);
  // The same, evaluating the state also when nothing changed if `stateNeedsUpdating`.
  void updateAuthData(const std::string& authData, const std::string& pin, bool stateNeedsUpdating);
  // After a web login: an empty user name clears the present one, another one is taken, then
  // the secret and PIN as above.
  void updateUsername(const std::string& username, const std::string& authData,
                      const std::string& pin);
  // Whether the user accepted the terms of service; evaluates the state.
  void setTosAccepted(bool accepted);
  // Forgets the user name, the server address, the scheme and the silent enrolment, and starts
  // over from NeedsUsername. What the user typed (secret, PIN), the terms of service, the
  // certificate request and a registration record are kept.
  void reset();

  // True when the server named terms of service.
  bool tosRequired() const;
  // Calls `callback` at once, on the calling thread, with the terms' URL and token.
  void fetchTosInfo(
      const std::function<void(const std::optional<std::string>& url,
                               const std::optional<std::string>& token)>& callback) const;

  OVRegistrationState currentRegistrationState() const;
  std::shared_ptr<OVRegistrationModel> currentRegistrationModel() const;
  std::optional<OVRegistrationAuthInfo> currentAuthInfo() const;
  bool isSilentRegistration() const;

  // Operations of the steps; each must run on the manager's executor.

  // Decides what comes next from the inputs: Registered with a record, NeedsUsername without a
  // user name, the device-capabilities step while silent enrolment lacks its secret, the
  // certificate-signing step once the scheme's credentials are complete (else
  // NeedsCredentials), and the enrolment-capabilities step while no scheme is known.
  void updateCurrentState();
  // Stores `state` and reports it to the client, also when it did not change.
  void changeCurrentState(OVRegistrationState state);
  // Hands `error` to the client on the client's executor. A failure during silent enrolment
  // ends it first: "Silent registration failed!" is logged and the manager resets (reporting
  // NeedsUsername).
  void broadcastError(const OVError& error);

  // Queue a step unless one is pending (then the request is dropped and the state is evaluated
  // again once the pending step is done).
  void queueEnrollCapabilitiesRequestWithUser(const std::string& username, const std::string& url);
  void queueDeviceCapabilitiesRequestWith(const std::string& username, const std::string& url,
                                          bool silently);
  // Queues the certificate-signing step with the certificate request and its URL.
  void finalizeEnrollment();
  // Clear the slot of a step whose answer or failure has arrived.
  void dequeueEnrollCapabilitiesRequest();
  void dequeueDeviceCapabilitiesRequest();
  void dequeueEnrollmentRequest();

  // The device-capabilities answer gave a certificate request: in silent enrolment the token
  // becomes the secret; in either mode the state is evaluated again, so the certificate-signing
  // step follows as soon as the credentials are complete.
  void deviceRegistrationReceived(bool silently);

  // The credentials of the next request, made afresh from the inputs as they stand; null
  // without a user name or, with *error filled, when they cannot be enciphered.
  std::shared_ptr<const RegistrationRequest_Credentials> buildCredentialsRequest(
      OVError* error = nullptr) const;

  // Reads the silent-enrolment file; when it is valid, takes its URL and token with the silent
  // user name and a password scheme, and gives true. Runs once, in the first evaluation.
  bool readSilentRegistrationParamsAndReturnStatus();

  // Where the enrolment-capabilities step asks: the entered server address, else the server
  // of the user default "ORBServer", else the discovery host of the settings; empty when the
  // settings have none (the settings file named one it refused), and the user is then asked
  // for the server.
  std::string enrollCapabilitiesURL() const;

  // The fields, read from any thread; written on the manager's executor.
  std::optional<std::string> username() const;
  void setUsername(std::optional<std::string> username);
  std::optional<std::string> server_fqdn() const;
  void setServer_fqdn(std::optional<std::string> serverFQDN);
  void setAuthInfo(std::optional<OVRegistrationAuthInfo> authInfo);
  std::optional<std::string> authData() const;
  void setAuthData(std::optional<std::string> authData);
  std::optional<std::string> PIN() const;
  void setPIN(std::optional<std::string> pin);
  std::optional<std::string> tosUrl() const;
  void setTosUrl(std::optional<std::string> tosUrl);
  std::optional<std::string> tosToken() const;
  void setTosToken(std::optional<std::string> tosToken);
  bool tosAcceptedByUser() const;
  void setIsSilentRegistration(bool silent);
  std::optional<std::string> deviceRegistationURL() const;
  void setDeviceRegistationURL(std::optional<std::string> url);
  std::optional<std::string> zeroTouchNonce() const;
  void setZeroTouchNonce(std::optional<std::string> nonce);
  std::shared_ptr<const CertificateRequestProfile> certReqProfile() const;
  void setCertReqProfile(std::shared_ptr<const CertificateRequestProfile> profile);
  std::shared_ptr<OVLSecCsr> csr() const;
  void setCsr(std::shared_ptr<OVLSecCsr> csr);
  std::optional<std::string> certRequestURL() const;
  void setCertRequestURL(std::optional<std::string> url);
  void setRegistrationModel(std::shared_ptr<OVRegistrationModel> model);

  const OVSettings& settings() const { return settings_; }
  const std::shared_ptr<OVExecutor>& executor() const { return executor_; }

 private:
  enum class Step { EnrollCapabilities, DeviceCapabilities, Enroll };

  struct Fields {
    std::optional<std::string> username;
    std::optional<std::string> serverFQDN;
    std::optional<OVRegistrationAuthInfo> authInfo;
    std::optional<std::string> authData;
    std::optional<std::string> pin;
    std::optional<std::string> tosUrl;
    std::optional<std::string> tosToken;
    bool tosAcceptedByUser = false;
    bool isSilentRegistration = false;
    std::optional<std::string> deviceRegistationURL;
    std::optional<std::string> zeroTouchNonce;
    std::shared_ptr<const CertificateRequestProfile> certReqProfile;
    std::shared_ptr<OVLSecCsr> csr;
    std::optional<std::string> certRequestURL;
    std::shared_ptr<OVRegistrationModel> registrationModel;
    OVRegistrationState currentState = OVRegistrationState::NeedsUsername;
    // The step queued and not yet answered; at most one.
    std::optional<Step> pendingStep;
    // A step was refused while another was pending and no evaluation has run since.
    bool evaluationDropped = false;
  };

  OVMutualAuthRegistrationManager(std::weak_ptr<OVMutualAuthRegistrationManagerClient> client,
                                  std::shared_ptr<const OVDevice> deviceInfo,
                                  const OVSettings& settings, Environment environment);

  std::weak_ptr<OVMutualAuthRegistrationManager> weakSelf();
  // Runs `work` now when called on the manager's executor, else hands it over.
  void onExecutor(std::function<void(OVMutualAuthRegistrationManager&)> work);
  void assertOnExecutor() const;
  // Everything a client change does, on the executor.
  void performReset();
  void applyAuthData(const std::string& authData, const std::string& pin, bool changed);
  // Marks `step` pending and hands `run` to the executor; false when another step is pending.
  bool queueStep(Step step,
                 std::function<void(OVEnrolmentSteps&,
                                    const std::shared_ptr<OVMutualAuthRegistrationManager>&)>
                     run);
  void dequeue(Step step);
  template <class T>
  T read(T Fields::*field) const {
    std::lock_guard lock(mutex_);
    return fields_.*field;
  }
  template <class T>
  void write(T Fields::*field, T value) {
    assertOnExecutor();
    std::lock_guard lock(mutex_);
    fields_.*field = std::move(value);
  }

  OVSettings settings_;
  std::weak_ptr<OVMutualAuthRegistrationManagerClient> clientDelegate_;
  std::shared_ptr<OVExecutor> executor_;
  std::shared_ptr<OVExecutor> clientExecutor_;
  std::shared_ptr<OVEnrolmentSteps> steps_;
  const OVClock& clock_;

  // Guards `fields_` for readers on other threads; written only on the executor, never held
  // while the client, a step or another object is called.
  mutable std::mutex mutex_;
  Fields fields_;
};
