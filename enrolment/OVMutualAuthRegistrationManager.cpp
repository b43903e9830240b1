/*
 * Drives an enrolment as a state machine that one evaluation, updateCurrentState, moves forward.
 * Client calls change the stored inputs on the manager's executor and then evaluate them. The
 * evaluation either reports a state to the client or queues a step that talks to the server. A
 * step's answer frees the single step slot, stores its results through the setters and leads to
 * another evaluation, until a registration record exists. The fields sit behind a mutex that is
 * not recursive, so code here copies what it needs under the lock and calls the client or queues
 * steps after releasing it.
 */
#include "enrolment/OVMutualAuthRegistrationManager.h"

#include <cassert>
#include <utility>

#include "enrolment/OVEnrolmentExchanges.h"
#include "enrolment/OVRegistrationCredentials.h"
#include "enrolment/OVSilentRegistration.h"
#include "foundation/base/OVFormat.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVHTTPSession.h"
#include "foundation/storage/OVSettingsFile.h"
#include "foundation/storage/OVSharedNames.h"
#include "foundation/storage/OVUserDefaults.h"

namespace {

// Uses the transport it is given and otherwise builds an HTTPS session. It takes the settings as a
// parameter because it runs while the base class is being constructed, before settings_ exists.
std::shared_ptr<OVTransport> transportFor(const OVSettings& settings,
                                          std::shared_ptr<OVTransport> transport) {
  if (transport) return transport;
  return std::make_shared<OVHTTPSession>(
      OVHTTPSession::Configuration::defaultConfiguration(settings));
}

// An empty string counts as absent here, so a stored "" for the user name, the secret or the
// server is treated like no value.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// The clock is kept by reference, so a clock passed in the environment must outlive the manager.
// The constructor starts nothing, because weakSelf needs a shared_ptr that already owns the
// object.
OVMutualAuthRegistrationManager::OVMutualAuthRegistrationManager(
    std::weak_ptr<OVMutualAuthRegistrationManagerClient> client,
    std::shared_ptr<const OVDevice> deviceInfo, const OVSettings& settings, Environment environment)
    : OVProtobufClient(std::move(deviceInfo),
                       transportFor(settings, std::move(environment.transport))),
      settings_(settings),
      clientDelegate_(std::move(client)),
      executor_(std::move(environment.executor)),
      clientExecutor_(std::move(environment.clientExecutor)),
      steps_(environment.steps ? std::move(environment.steps)
                               : std::make_shared<OVEnrolmentExchanges>()),
      clock_(environment.clock ? *environment.clock : OVClock::system()) {
  assert(executor_ && clientExecutor_ && steps_);
}

std::shared_ptr<OVMutualAuthRegistrationManager> OVMutualAuthRegistrationManager::initWithDelegate(
    std::weak_ptr<OVMutualAuthRegistrationManagerClient> client,
    std::shared_ptr<const OVDevice> deviceInfo, const OVSettings& settings,
    Environment environment) {
  std::shared_ptr<OVMutualAuthRegistrationManager> manager(new OVMutualAuthRegistrationManager(
      std::move(client), std::move(deviceInfo), settings, std::move(environment)));
  // If the caller is already on the manager's executor, this runs before initWithDelegate returns,
  // so the client can get its first state before it holds the manager. Otherwise it is posted, and
  // it is dropped if the manager has gone by then.
  manager->onExecutor([](OVMutualAuthRegistrationManager& self) {
    // The flag has to be set before the evaluation, which otherwise would pass over the silent
    // branch even though the silent user name is already stored.
    self.setIsSilentRegistration(self.readSilentRegistrationParamsAndReturnStatus());
    self.updateCurrentState();
  });
  return manager;
}

// shared_from_this works only while a shared_ptr owns the object, so this must not be reached from
// the constructor or the destructor.
std::weak_ptr<OVMutualAuthRegistrationManager> OVMutualAuthRegistrationManager::weakSelf() {
  return std::static_pointer_cast<OVMutualAuthRegistrationManager>(shared_from_this());
}

// Work handed in from another thread runs later, so the callers capture their arguments by value:
// references to the caller's strings could be dead by then.
void OVMutualAuthRegistrationManager::onExecutor(
    std::function<void(OVMutualAuthRegistrationManager&)> work) {
  // Running in place keeps nested calls in order: a client that changes an input from within a
  // state report has that change applied and evaluated before its call returns.
  if (executor_->isCurrent()) {
    work(*this);
    return;
  }
  // The weak pointer lets queued work expire with the manager, and the locked copy keeps the
  // manager alive while the work runs.
  executor_->async([weak = weakSelf(), work = std::move(work)] {
    if (std::shared_ptr<OVMutualAuthRegistrationManager> self = weak.lock()) work(*self);
  });
}

void OVMutualAuthRegistrationManager::assertOnExecutor() const {
  assert(executor_->isCurrent() && "the manager's state changes only on its executor");
}

// Client operations.

void OVMutualAuthRegistrationManager::updateUsernameAndServerAddress(
    const std::string& username, const std::optional<std::string>& serverAddress) {
  onExecutor([username, serverAddress](OVMutualAuthRegistrationManager& self) {
    {
      std::lock_guard lock(self.mutex_);
      Fields& fields = self.fields_;
      // An empty name is ignored here, whereas updateUsername clears the stored name on one. A new
      // name drops the scheme, which belongs to the old user, so the next evaluation asks the
      // server again.
      if (!username.empty() && fields.username != username) {
        fields.username = username;
        fields.authInfo.reset();
      }
      if (fields.serverFQDN != serverAddress) {
        fields.serverFQDN = serverAddress;
        fields.authInfo.reset();
      }
    }
    // Evaluated even when both values were equal, so repeating the same input serves as a retry:
    // with a user name but no scheme yet, it queues the capabilities step again if none is
    // pending.
    self.updateCurrentState();
  });
}

void OVMutualAuthRegistrationManager::updateURLwithServer(
    const std::optional<std::string>& serverAddress) {
  onExecutor([serverAddress](OVMutualAuthRegistrationManager& self) {
    bool evaluate = false;
    {
      std::lock_guard lock(self.mutex_);
      Fields& fields = self.fields_;
      bool changed = false;
      // Unlike updateUsernameAndServerAddress, this leaves the scheme in place, and an absent
      // address means "no change" instead of "clear".
      if (serverAddress && serverAddress->empty() && fields.serverFQDN) {
        fields.serverFQDN.reset();
        changed = true;
      } else if (serverAddress && fields.serverFQDN != serverAddress) {
        fields.serverFQDN = serverAddress;
        changed = true;
      }
      // During silent enrolment the new address is stored without an evaluation, so typing in the
      // server field does not start a step. The flag is read under the same lock as the change.
      evaluate = changed && !fields.isSilentRegistration;
    }
    if (evaluate) self.updateCurrentState();
  });
}

void OVMutualAuthRegistrationManager::updateAuthData(const std::string& authData,
                                                     const std::string& pin) {
  updateAuthData(authData, pin, false);
}

void OVMutualAuthRegistrationManager::updateAuthData(const std::string& authData,
                                                     const std::string& pin,
                                                     bool stateNeedsUpdating) {
  onExecutor([authData, pin, stateNeedsUpdating](OVMutualAuthRegistrationManager& self) {
    self.applyAuthData(authData, pin, stateNeedsUpdating);
  });
}

void OVMutualAuthRegistrationManager::updateUsername(const std::string& username,
                                                     const std::string& authData,
                                                     const std::string& pin) {
  onExecutor([username, authData, pin](OVMutualAuthRegistrationManager& self) {
    bool changed = false;
    {
      std::lock_guard lock(self.mutex_);
      Fields& fields = self.fields_;
      if (username.empty() && fields.username) {
        fields.username.reset();
        changed = true;
      } else if (!username.empty() && fields.username != username) {
        fields.username = username;
        changed = true;
      }
    }
    // The name change is passed on as `changed`, so name, secret and PIN lead to one evaluation at
    // most. The scheme is kept, as the secret that comes with the name is meant to complete it.
    self.applyAuthData(authData, pin, changed);
  });
}

// `changed` carries in what the caller already altered, or its wish to evaluate regardless. For
// example, with the same secret, the same PIN and `changed` false nothing is evaluated; with a new
// secret and no PIN before or after, `changed` turns true and one evaluation follows.
void OVMutualAuthRegistrationManager::applyAuthData(const std::string& authData,
                                                    const std::string& pin, bool changed) {
  bool evaluate = false;
  {
    std::lock_guard lock(mutex_);
    if (authData.empty() && fields_.authData) {
      fields_.authData.reset();
      changed = true;
    } else if (!authData.empty() && fields_.authData != authData) {
      fields_.authData = authData;
      changed = true;
    }
    if (pin.empty() && fields_.pin) {
      // Clearing the PIN is evaluated whatever else changed.
      fields_.pin.reset();
      evaluate = true;
    } else if (pin.empty() || fields_.pin == pin) {
      // Reached when the PIN stays as it was, either absent on both sides or equal, so the secret
      // and the caller's flag decide.
      evaluate = changed;
    } else {
      fields_.pin = pin;
      evaluate = true;
    }
  }
  // Called after the lock is released, because updateCurrentState takes the same mutex.
  if (evaluate) updateCurrentState();
}

void OVMutualAuthRegistrationManager::setTosAccepted(bool accepted) {
  onExecutor([accepted](OVMutualAuthRegistrationManager& self) {
    self.write(&Fields::tosAcceptedByUser, accepted);
    self.updateCurrentState();
  });
}

void OVMutualAuthRegistrationManager::reset() {
  onExecutor([](OVMutualAuthRegistrationManager& self) { self.performReset(); });
}

// The step slot is left alone: a step still in flight holds it until its answer comes, and a step
// wanted before then is dropped and evaluated again later. Must run on the executor, as
// updateCurrentState asserts.
void OVMutualAuthRegistrationManager::performReset() {
  OVLog::log(OVLogLevelDebug, "The enrolment starts over");
  {
    std::lock_guard lock(mutex_);
    fields_.username.reset();
    fields_.serverFQDN.reset();
    fields_.certRequestURL.reset();
    fields_.authInfo.reset();
    fields_.isSilentRegistration = false;
    fields_.deviceRegistationURL.reset();
    fields_.zeroTouchNonce.reset();
    fields_.currentState = OVRegistrationState::NeedsUsername;
  }
  // With the user name gone this reports NeedsUsername, unless a registration record is stored:
  // the record is checked first, so the report is then Registered.
  updateCurrentState();
}

bool OVMutualAuthRegistrationManager::tosRequired() const { return given(read(&Fields::tosUrl)); }

void OVMutualAuthRegistrationManager::fetchTosInfo(
    const std::function<void(const std::optional<std::string>& url,
                             const std::optional<std::string>& token)>& callback) const {
  if (!callback) return;
  std::optional<std::string> url;
  std::optional<std::string> token;
  {
    std::lock_guard lock(mutex_);
    url = fields_.tosUrl;
    token = fields_.tosToken;
  }
  // Called on copies with the lock released, so the callback may use the manager's getters without
  // deadlock.
  callback(url, token);
}

OVRegistrationState OVMutualAuthRegistrationManager::currentRegistrationState() const {
  return read(&Fields::currentState);
}

std::shared_ptr<OVRegistrationModel> OVMutualAuthRegistrationManager::currentRegistrationModel()
    const {
  return read(&Fields::registrationModel);
}

std::optional<OVRegistrationAuthInfo> OVMutualAuthRegistrationManager::currentAuthInfo() const {
  return read(&Fields::authInfo);
}

bool OVMutualAuthRegistrationManager::isSilentRegistration() const {
  return read(&Fields::isSilentRegistration);
}

// The driver and the steps.

void OVMutualAuthRegistrationManager::updateCurrentState() {
  assertOnExecutor();
  // The choice is made under the lock and acted on after it, since reporting, queueing and
  // building the URL each take the mutex again.
  enum class Next { Report, DeviceCapabilities, Enroll, EnrollCapabilities } next;
  OVRegistrationState state = OVRegistrationState::NeedsUsername;
  std::string username;
  std::string deviceURL;
  {
    std::lock_guard lock(mutex_);
    // This evaluation stands for any that a pending step made the manager drop.
    fields_.evaluationDropped = false;
    // The record comes first, so once it is stored no later input starts another step.
    if (fields_.registrationModel) {
      next = Next::Report;
      state = OVRegistrationState::Registered;
    } else if (!given(fields_.username)) {
      next = Next::Report;
      state = OVRegistrationState::NeedsUsername;
    } else if (fields_.isSilentRegistration && !given(fields_.authData)) {
      next = Next::DeviceCapabilities;
      username = *fields_.username;
      deviceURL = fields_.deviceRegistationURL.value_or("");
    } else if (fields_.authInfo) {
      if (fields_.authInfo->credentialsComplete(fields_.authData, fields_.pin)) {
        next = Next::Enroll;
      } else {
        next = Next::Report;
        state = OVRegistrationState::NeedsCredentials;
      }
    } else {
      next = Next::EnrollCapabilities;
      username = *fields_.username;
    }
  }
  switch (next) {
    case Next::Report:
      changeCurrentState(state);
      break;
    case Next::DeviceCapabilities:
      queueDeviceCapabilitiesRequestWith(username, deviceURL, true);
      break;
    case Next::Enroll:
      finalizeEnrollment();
      break;
    case Next::EnrollCapabilities: {
      // Worked out here because it reads the server through a getter that locks. It is an empty
      // string when neither an entered server, a remembered one nor a discovery host is there.
      const std::string url = enrollCapabilitiesURL();
      if (url.empty()) {
        OVLog::log(OVLogLevelWarning,
                   "No server address was entered and the settings file %@ names no usable "
                   "enrolmentDiscoveryHost: no server is looked up, the user is asked for one",
                   ovu_settingsFileURL(settings_));
        changeCurrentState(OVRegistrationState::NeedsServer);
        break;
      }
      queueEnrollCapabilitiesRequestWithUser(username, url);
      break;
    }
  }
}

// The state is stored before the client is told, so a client that asks currentRegistrationState
// from the callback sees the new value. The call is direct, and the client may re-enter the
// manager from it.
void OVMutualAuthRegistrationManager::changeCurrentState(OVRegistrationState state) {
  assertOnExecutor();
  {
    std::lock_guard lock(mutex_);
    fields_.currentState = state;
  }
  if (std::shared_ptr<OVMutualAuthRegistrationManagerClient> client = clientDelegate_.lock()) {
    client->registrationStateUpdated(state);
  }
}

void OVMutualAuthRegistrationManager::broadcastError(const OVError& error) {
  assertOnExecutor();
  // The reset comes before the error is posted, so the client has been sent the state that follows
  // from it by the time the error is queued. The user can then enrol by hand.
  if (isSilentRegistration()) {
    OVLog::log(OVLogLevelDebug, "Silent registration failed!");
    write(&Fields::isSilentRegistration, false);
    performReset();
  }
  // Holds the client weakly: an error still waiting when the client goes away is dropped.
  clientExecutor_->async([client = clientDelegate_, error] {
    if (std::shared_ptr<OVMutualAuthRegistrationManagerClient> strong = client.lock()) {
      strong->registrationError(error);
    }
  });
}

// Claims the slot at once but runs the step in a later turn of the executor, so the caller's work
// finishes before the exchange starts. The slot stays taken until the matching dequeue.
bool OVMutualAuthRegistrationManager::queueStep(
    Step step,
    std::function<void(OVEnrolmentSteps&, const std::shared_ptr<OVMutualAuthRegistrationManager>&)>
        run) {
  assertOnExecutor();
  {
    std::lock_guard lock(mutex_);
    if (fields_.pendingStep) {
      // Remembers that something was wanted instead of storing the request. The later evaluation
      // reads the inputs afresh, so three edits during one pending step cost one evaluation, not
      // three steps.
      fields_.evaluationDropped = true;
      OVLog::log(OVLogLevelDebug, "An enrolment step is pending; the next waits for its answer");
      return false;
    }
    fields_.pendingStep = step;
  }
  // The steps object is shared into the closure, while the manager is held weakly, so a waiting
  // step does not keep a discarded manager alive.
  executor_->async([weak = weakSelf(), steps = steps_, run = std::move(run)] {
    if (std::shared_ptr<OVMutualAuthRegistrationManager> self = weak.lock()) run(*steps, self);
  });
  return true;
}

void OVMutualAuthRegistrationManager::queueEnrollCapabilitiesRequestWithUser(
    const std::string& username, const std::string& url) {
  queueStep(Step::EnrollCapabilities,
            [username, url](OVEnrolmentSteps& steps,
                            const std::shared_ptr<OVMutualAuthRegistrationManager>& self) {
              steps.askForEnrollCapabilitiesWithUser(self, username, url);
            });
}

void OVMutualAuthRegistrationManager::queueDeviceCapabilitiesRequestWith(
    const std::string& username, const std::string& url, bool silently) {
  queueStep(
      Step::DeviceCapabilities,
      [username, url, silently](OVEnrolmentSteps& steps,
                                const std::shared_ptr<OVMutualAuthRegistrationManager>& self) {
        steps.askForDeviceCapabilitiesWith(self, username, url, silently);
      });
}

// Copies the inputs at queueing time, with missing ones passed as empty values. The certificate
// request and its URL must therefore be stored before the evaluation that leads here; changes made
// afterwards do not reach these copies.
void OVMutualAuthRegistrationManager::finalizeEnrollment() {
  std::string username;
  std::string authData;
  std::string url;
  std::vector<uint8_t> csrData;
  {
    std::lock_guard lock(mutex_);
    username = fields_.username.value_or("");
    authData = fields_.authData.value_or("");
    url = fields_.certRequestURL.value_or("");
    if (fields_.csr) csrData = fields_.csr->csrData();
  }
  queueStep(Step::Enroll, [username, authData, csrData, url](
                              OVEnrolmentSteps& steps,
                              const std::shared_ptr<OVMutualAuthRegistrationManager>& self) {
    steps.enrollUser(self, username, authData, csrData, url);
  });
}

void OVMutualAuthRegistrationManager::dequeue(Step step) {
  assertOnExecutor();
  {
    std::lock_guard lock(mutex_);
    // An answer frees its own step's slot only, so a repeated dequeue, or one for another step,
    // does nothing.
    if (fields_.pendingStep != step) return;
    fields_.pendingStep.reset();
    // The flag is left set here; the evaluation itself clears it. That lets the posted task below
    // tell whether one has run in the meantime.
    if (!fields_.evaluationDropped) return;
  }
  // The evaluation runs after the answer's own handling, which may make it unnecessary.
  executor_->async([weak = weakSelf()] {
    std::shared_ptr<OVMutualAuthRegistrationManager> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // If the answer's handler has evaluated already, the flag is false and this stops. If the
      // handler queued another step, the flag stays set and that step's own dequeue posts this
      // check again.
      if (!self->fields_.evaluationDropped || self->fields_.pendingStep) return;
    }
    self->updateCurrentState();
  });
}

void OVMutualAuthRegistrationManager::dequeueEnrollCapabilitiesRequest() {
  dequeue(Step::EnrollCapabilities);
}

void OVMutualAuthRegistrationManager::dequeueDeviceCapabilitiesRequest() {
  dequeue(Step::DeviceCapabilities);
}

void OVMutualAuthRegistrationManager::dequeueEnrollmentRequest() { dequeue(Step::Enroll); }

void OVMutualAuthRegistrationManager::deviceRegistrationReceived(bool silently) {
  assertOnExecutor();
  // Frees the slot before the evaluation below, which could not queue the certificate-signing step
  // otherwise. When the answer's handler has already freed it, this is a no-op.
  dequeue(Step::DeviceCapabilities);
  // Without a secret the silent branch of updateCurrentState would ask for the device capabilities
  // again. The read releases the mutex before the write takes it, so the two do not deadlock.
  if (silently) write(&Fields::authData, read(&Fields::zeroTouchNonce));
  updateCurrentState();
}

std::shared_ptr<const RegistrationRequest_Credentials>
OVMutualAuthRegistrationManager::buildCredentialsRequest(OVError* error) const {
  // The inputs are copied under one lock so that they belong together, and the credentials are
  // built from the copy without holding up other readers.
  OVCredentialInputs inputs;
  {
    std::lock_guard lock(mutex_);
    inputs.username = fields_.username;
    inputs.authData = fields_.authData;
    inputs.pin = fields_.pin;
    inputs.isSilentRegistration = fields_.isSilentRegistration;
    inputs.authInfo = fields_.authInfo;
  }
  return ovu_buildCredentials(inputs, settings_, error);
}

// Stores the parameters but not the silent flag, which initWithDelegate sets from the result. When
// there are no valid parameters the fields stay untouched and ordinary enrolment follows.
bool OVMutualAuthRegistrationManager::readSilentRegistrationParamsAndReturnStatus() {
  assertOnExecutor();
  // Read before the lock is taken, so getters on other threads do not wait for the file.
  std::optional<OVSilentRegistrationParams> params =
      ovu_readSilentRegistrationParams(settings_, clock_);
  if (!params) return false;
  std::lock_guard lock(mutex_);
  fields_.username = kOVSilentRegistrationUsername;
  fields_.deviceRegistationURL = params->clientRegistrationURL;
  fields_.zeroTouchNonce = params->token;
  // Presetting the scheme spares silent enrolment the enrolment-capabilities step: once the token
  // is the secret, the evaluation goes on to the credentials check.
  fields_.authInfo =
      OVRegistrationAuthInfo::authInfoWithAuthMode(OVRegistrationAuthInfo::kAuthModePassword);
  return true;
}

std::string OVMutualAuthRegistrationManager::enrollCapabilitiesURL() const {
  // Takes the mutex inside server_fqdn, so this must not be called with the lock held.
  std::optional<std::string> server = server_fqdn();
  // An entered server and a fallback host are asked under different paths, so the two formats
  // cannot be swapped.
  if (given(server)) return ovu_format("https://%@/api/v2/Enrollment/enroll-capabilities", server);
  std::optional<std::string> remembered =
      OVUserDefaults::standardUserDefaults(settings_).stringForKey(kOVServerDefaultKey);
  const std::string& host = given(remembered) ? *remembered : settings_.enrolmentDiscoveryHost;
  if (host.empty()) return {};
  return ovu_format("https://%@/api/protocol/deskhand/v1/enroll-capabilities", host);
}

// Fields.

std::optional<std::string> OVMutualAuthRegistrationManager::username() const {
  return read(&Fields::username);
}
// The plain setters store a value and nothing more: they neither evaluate the state nor drop the
// scheme, so a step that uses them has to trigger the evaluation itself. They assert that they run
// on the executor.
void OVMutualAuthRegistrationManager::setUsername(std::optional<std::string> username) {
  write(&Fields::username, std::move(username));
}
std::optional<std::string> OVMutualAuthRegistrationManager::server_fqdn() const {
  return read(&Fields::serverFQDN);
}
void OVMutualAuthRegistrationManager::setServer_fqdn(std::optional<std::string> serverFQDN) {
  write(&Fields::serverFQDN, std::move(serverFQDN));
}
// Storing no scheme makes the next evaluation ask the server for one, provided that a user name is
// set and silent enrolment is not still waiting for its secret.
void OVMutualAuthRegistrationManager::setAuthInfo(std::optional<OVRegistrationAuthInfo> authInfo) {
  write(&Fields::authInfo, std::move(authInfo));
}
std::optional<std::string> OVMutualAuthRegistrationManager::authData() const {
  return read(&Fields::authData);
}
void OVMutualAuthRegistrationManager::setAuthData(std::optional<std::string> authData) {
  write(&Fields::authData, std::move(authData));
}
std::optional<std::string> OVMutualAuthRegistrationManager::PIN() const {
  return read(&Fields::pin);
}
void OVMutualAuthRegistrationManager::setPIN(std::optional<std::string> pin) {
  write(&Fields::pin, std::move(pin));
}
std::optional<std::string> OVMutualAuthRegistrationManager::tosUrl() const {
  return read(&Fields::tosUrl);
}
void OVMutualAuthRegistrationManager::setTosUrl(std::optional<std::string> tosUrl) {
  write(&Fields::tosUrl, std::move(tosUrl));
}
std::optional<std::string> OVMutualAuthRegistrationManager::tosToken() const {
  return read(&Fields::tosToken);
}
void OVMutualAuthRegistrationManager::setTosToken(std::optional<std::string> tosToken) {
  write(&Fields::tosToken, std::move(tosToken));
}
bool OVMutualAuthRegistrationManager::tosAcceptedByUser() const {
  return read(&Fields::tosAcceptedByUser);
}
void OVMutualAuthRegistrationManager::setIsSilentRegistration(bool silent) {
  write(&Fields::isSilentRegistration, silent);
}
std::optional<std::string> OVMutualAuthRegistrationManager::deviceRegistationURL() const {
  return read(&Fields::deviceRegistationURL);
}
void OVMutualAuthRegistrationManager::setDeviceRegistationURL(std::optional<std::string> url) {
  write(&Fields::deviceRegistationURL, std::move(url));
}
std::optional<std::string> OVMutualAuthRegistrationManager::zeroTouchNonce() const {
  return read(&Fields::zeroTouchNonce);
}
// Held apart from the secret until the device-capabilities answer, when deviceRegistrationReceived
// copies it into authData.
void OVMutualAuthRegistrationManager::setZeroTouchNonce(std::optional<std::string> nonce) {
  write(&Fields::zeroTouchNonce, std::move(nonce));
}
std::shared_ptr<const CertificateRequestProfile> OVMutualAuthRegistrationManager::certReqProfile()
    const {
  return read(&Fields::certReqProfile);
}
void OVMutualAuthRegistrationManager::setCertReqProfile(
    std::shared_ptr<const CertificateRequestProfile> profile) {
  write(&Fields::certReqProfile, std::move(profile));
}
// Gives out shared ownership of the same object. The mutex guards the pointer, not what it points
// to.
std::shared_ptr<OVLSecCsr> OVMutualAuthRegistrationManager::csr() const {
  return read(&Fields::csr);
}
void OVMutualAuthRegistrationManager::setCsr(std::shared_ptr<OVLSecCsr> csr) {
  write(&Fields::csr, std::move(csr));
}
std::optional<std::string> OVMutualAuthRegistrationManager::certRequestURL() const {
  return read(&Fields::certRequestURL);
}
void OVMutualAuthRegistrationManager::setCertRequestURL(std::optional<std::string> url) {
  write(&Fields::certRequestURL, std::move(url));
}
// The client hears of the record at the next evaluation, which then reports Registered; storing it
// reports nothing.
void OVMutualAuthRegistrationManager::setRegistrationModel(
    std::shared_ptr<OVRegistrationModel> model) {
  write(&Fields::registrationModel, std::move(model));
}
