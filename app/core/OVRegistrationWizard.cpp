#include "app/core/OVRegistrationWizard.h"

#include <filesystem>
#include <system_error>

#include "app/core/OVAppStoreCertificate.h"
#include "app/core/OVTermsOfService.h"
#include "app/core/OVWebLoginCallback.h"
#include "app/core/OVWizardMessages.h"
#include "foundation/base/OVErrorCodes.h"
#include "foundation/base/OVURL.h"
#include "foundation/log/OVLog.h"
#include "foundation/platform/OVConsole.h"
#include "foundation/platform/OVURLParts.h"
#include "foundation/storage/OVPropertyList.h"

// The manager's client: hands each report over to the wizard's executor, tagged with the
// manager it came from.
class OVRegistrationWizard::Relay : public OVMutualAuthRegistrationManagerClient {
 public:
  Relay(std::weak_ptr<OVRegistrationWizard> wizard, std::shared_ptr<OVExecutor> executor,
        uint64_t generation)
      : wizard_(std::move(wizard)), executor_(std::move(executor)), generation_(generation) {}

  void registrationStateUpdated(OVRegistrationState state) override {
    executor_->async([wizard = wizard_, generation = generation_, state] {
      if (auto strong = wizard.lock()) strong->managerStateUpdated(generation, state);
    });
  }

  void enrolmentStarted() {
    executor_->async([wizard = wizard_, generation = generation_] {
      if (auto strong = wizard.lock()) strong->enrolmentStarted(generation);
    });
  }

  void registrationError(const OVError& error) override {
    executor_->async([wizard = wizard_, generation = generation_, error] {
      if (auto strong = wizard.lock()) strong->managerError(generation, error);
    });
  }

 private:
  std::weak_ptr<OVRegistrationWizard> wizard_;
  std::shared_ptr<OVExecutor> executor_;
  uint64_t generation_;
};

std::shared_ptr<OVRegistrationWizard> OVRegistrationWizard::create(const OVSettings& settings,
                                                                   Environment environment) {
  return std::shared_ptr<OVRegistrationWizard>(
      new OVRegistrationWizard(settings, std::move(environment)));
}

OVRegistrationWizard::OVRegistrationWizard(const OVSettings& settings, Environment environment)
    : settings_(settings),
      environment_(std::move(environment)),
      defaults_(OVUserDefaults::standardUserDefaults(settings_)) {}

OVRegistrationWizard::~OVRegistrationWizard() {
  if (termsTask_) termsTask_->cancel();
  if (enrolment_) enrolment_->cancel();
}

void OVRegistrationWizard::makeEnrolment() {
  ++generation_;
  silentTaken_ = false;
  credentialsWithdrawn_ = false;
  relay_ = std::make_shared<Relay>(weak_from_this(), environment_.executor, generation_);
  enrolment_ = environment_.makeEnrolment(relay_);
  if (enrolment_) enrolment_->whenStarted([relay = relay_] { relay->enrolmentStarted(); });
}

void OVRegistrationWizard::dropEnrolment() {
  // A new generation first: whatever the old manager or a terms exchange still reports is
  // ignored from here on.
  ++generation_;
  if (termsTask_) termsTask_->cancel();
  termsTask_.reset();
  termsInProgress_ = false;
  if (enrolment_) enrolment_->cancel();
  enrolment_.reset();
  relay_.reset();
}

std::optional<std::string> OVRegistrationWizard::loadConfiguration(const OVSettings& settings) {
  const std::filesystem::path file = settings.mainBundleFolder / kConfigurationFile;
  std::optional<std::string> server;
  std::error_code missing;
  // Most installations ship no preset: a missing file is no error.
  if (!settings.mainBundleFolder.empty() && std::filesystem::exists(file, missing)) {
    OVError error;
    std::optional<OVPlistDictionary> configuration = ovu_readPropertyListDictionary(file, &error);
    if (!configuration) {
      OVLog::log(OVLogLevelError, "Can't read the server preset %@: %@", file, error);
    } else if (const OVPlistValue* value = configuration->find(kConfigurationServerKey)) {
      if (value->string()) {
        server = *value->string();
      } else {
        OVLog::log(OVLogLevelWarning, "Skipping the value of key %@ of %@: it is not a text",
                   kConfigurationServerKey, file);
      }
    }
  }
  OVLog::log(OVLogLevelDebug, "Deskhand server %@", server.value_or("(null)"));
  if (server && server->empty()) server.reset();
  return server;
}

std::optional<std::string> OVRegistrationWizard::presetServerAddress() const {
  std::optional<std::string> server = defaults_.stringForKey(kOVServerNameKey);
  if (!server || server->empty()) return configuredServer_;
  return server;
}

void OVRegistrationWizard::load() {
  configuredServer_ = loadConfiguration(settings_);
  if (configuredServer_) serverAddress_ = configuredServer_;
  registered_ = environment_.deviceSetup->isRegistered();
  if (!registered_) {
    makeEnrolment();
    takeSilentEnrolment();
    serverAddress_ = presetServerAddress();
    if (enrolment_) enrolment_->updateURLwithServer(serverAddress_);
  }
  eulaPage_.shown = !defaults_.boolForKey(kDontShowEULAKey);
  if (!defaults_.objectForKey(kOVAppStorePageURLKey)) {
    // Only a placeholder for Beaconer to fill: nothing depends on it being written.
    (void)defaults_.setObject(kOVAppStorePageURLKey, OVPlistValue(std::string()));
  }
  appStorePageURL_ = defaults_.stringForKey(kOVAppStorePageURLKey).value_or("");

  if (registered_) {
    resetUsernamePage();
    setState(OVWizardState::Registered);
  } else {
    setState(OVWizardState::ServerAndUsername);
  }
}

bool OVRegistrationWizard::takeSilentEnrolment() {
  if (silentTaken_ || !enrolment_ || !enrolment_->isSilentRegistration()) return false;
  silentTaken_ = true;
  // Unwritten, the licence shows again at the next start: no enrolment depends on it.
  (void)defaults_.setObject(kDontShowEULAKey, OVPlistValue(true));
  OVLog::log(OVLogLevelDebug, "Start silent registration!");
  return true;
}

void OVRegistrationWizard::enrolmentStarted(uint64_t generation) {
  // The manager usually learns that it is silent only after load() asked it, and then reports
  // nothing until the enrolment ends: this is the moment to hide the licence and the server page.
  if (generation != generation_ || !takeSilentEnrolment()) return;
  eulaPage_.shown = false;
  if (state_ == OVWizardState::ServerAndUsername) {
    setState(OVWizardState::ServerAndUsername);
  } else {
    changed(state_);
  }
}

void OVRegistrationWizard::managerStateUpdated(uint64_t generation, OVRegistrationState state) {
  if (generation != generation_) return;
  OVLog::log(OVLogLevelDebug, "Change state to %@ from %@", static_cast<unsigned long>(state),
             static_cast<unsigned long>(state_));
  switch (state) {
    case OVRegistrationState::NeedsUsername:
      messageSpinnerPage_.showBusy(false);
      serverUsernamePage_.serverFieldShown = false;
      setState(OVWizardState::ServerAndUsername);
      // A new manager reports this a moment after the page appeared, when a quick typist may
      // already have typed the name: Next follows what the field holds, as it does for a key.
      enableBackAndNext(false, !serverUsernamePage_.username().empty());
      break;
    case OVRegistrationState::NeedsServer:
      messageSpinnerPage_.showBusy(false);
      messageSpinnerPage_.message = OVPageMessage{OVPageMessage::Info, kOVServerNotFoundText};
      serverUsernamePage_.serverFieldShown = true;
      serverUsernamePage_.focus = OVServerUsernamePage::ServerAddressField;
      enableBackAndNext(false, false);
      break;
    case OVRegistrationState::NeedsCredentials: {
      const std::optional<OVRegistrationAuthInfo> info = enrolment_->currentAuthInfo();
      // On the server page two such reports ask nothing new: the answer to Back's clearing of
      // the credentials, and one made before Next changed the user name or server, which left
      // the manager without a scheme while it asks the server again (its answer follows).
      if (state_ == OVWizardState::ServerAndUsername && (credentialsWithdrawn_ || !info)) {
        OVLog::log(OVLogLevelDebug, "The server page stays: the credentials were withdrawn");
        break;
      }
      messageSpinnerPage_.showBusy(false);
      authMethod_ = info ? info->authMode() : 0;
      // Agreeing to the terms keeps the spinner turning until this report; the user now types
      // the credentials the manager still lacks.
      if (passwordPage_.busy) passwordPage_.showBusy(false);
      setState(info && info->useNativeUI() ? OVWizardState::NativeCredentials
                                           : OVWizardState::WebLogin);
      // Terms accepted in this attempt stay accepted: the manager reports this state again
      // right after the acceptance, since the credentials are still missing.
      if (enrolment_->tosRequired() && !tosAccepted_) requestTermsOfService();
      break;
    }
    case OVRegistrationState::Registered:
      environment_.deviceSetup->finishRegistration(enrolment_->currentRegistrationModel());
      registered_ = true;
      setState(OVWizardState::Registered);
      break;
    case OVRegistrationState::Failed:
      // The error follows through registrationError.
      break;
  }
}

void OVRegistrationWizard::managerError(uint64_t generation, const OVError& error) {
  if (generation != generation_) return;
  std::string text = ovu_wizardErrorText(error);
  if (error.domain == kOVProtocolErrorDomain && error.code == kOVProtocolErrorTermsOfService) {
    requestTermsOfService();
  }
  if (ovu_failedBeforeAnyAnswer(error)) {
    // The page says what to check; the transport's own reason is for whoever reads the log.
    OVLog::log(OVLogLevelInfo, "No answer from the server: %@", error);
  }
  if (state_ == OVWizardState::ServerAndUsername) {
    // The remembered address hides the server field. When its server gave no answer (it cannot
    // be reached, or it is a server that takes no enrolment, such as the check-in server of an
    // earlier enrolment) the field comes back, holding that address, or Next could only try the
    // same address again.
    if (serverAddress_ && ovu_failedBeforeAnyAnswer(error)) {
      serverUsernamePage_.serverFieldShown = true;
      serverUsernamePage_.serverAddressText = *serverAddress_;
      serverUsernamePage_.focus = OVServerUsernamePage::ServerAddressField;
      if (!ovu_addressIsTheLikelyFault(error)) text = kOVServerCannotEnrolText;
    }
    // The server knows no such user: the name is what to correct, wherever the keyboard was.
    if (error.domain == kOVProtocolErrorDomain && error.code == kOVProtocolErrorRefused) {
      serverUsernamePage_.focus = OVServerUsernamePage::UsernameField;
    }
    messageSpinnerPage_.displayErrorMessage(text);
    changed(state_);
  } else if (ovu_asksForCredentials(state_)) {
    showContinueRegistrationError(text);
  }
}

void OVRegistrationWizard::setState(OVWizardState state) {
  const OVWizardState old = state_;
  state_ = state;
  changeToUXState(state, old);
  if (state == OVWizardState::Registered) environment_.deviceSetup->monitorRegistration();
}

void OVRegistrationWizard::changeToUXState(OVWizardState newState, OVWizardState oldState) {
  environment_.surfaces->removeAppStorePage();
  updateNavigationButtons(newState);
  OVLog::log(OVLogLevelDebug, "Change UI state to %@ from %@", static_cast<unsigned long>(newState),
             static_cast<unsigned long>(oldState));
  switch (newState) {
    case OVWizardState::ServerAndUsername:
      prepareServerUsernamePage();
      if (hiddenState()) {
        messageSpinnerPage_.showBusy(true);
        messageSpinnerPage_.message =
            OVPageMessage{OVPageMessage::Info, "Registration in progress..."};
      }
      break;
    case OVWizardState::NativeCredentials:
    case OVWizardState::WebLogin:
      resetUsernamePage();
      passwordPage_.setPasswordAndOrPIN(authenticationMethodForPasswordPage());
      if (newState == OVWizardState::WebLogin) {
        const auto info = enrolment_ ? enrolment_->currentAuthInfo() : std::nullopt;
        environment_.surfaces->startWebLogin(info ? info->webAuthURL().value_or("") : "");
      }
      break;
    case OVWizardState::Registered: {
      resetUsernamePage();
      std::weak_ptr<OVRegistrationWizard> weak = weak_from_this();
      if (environment_.timer) {
        environment_.timer(kAppStorePageDelay, [weak] {
          if (auto wizard = weak.lock()) wizard->showAppStoreWebPage();
        });
      }
      break;
    }
  }
  // A page that stays is not let go: a repeated report keeps what it shows (an error text, say).
  if (oldState != newState) {
    if (ovu_asksForCredentials(oldState)) passwordPage_.reset();
    if (oldState == OVWizardState::WebLogin) environment_.surfaces->hideWebLogin();
  }
  changed(oldState);
}

void OVRegistrationWizard::updateNavigationButtons(OVWizardState state) {
  switch (state) {
    case OVWizardState::ServerAndUsername:
      buttonPanel_ = OVButtonPanel{};
      buttonPanel_.nextEnabled = !serverUsernamePage_.username().empty();
      break;
    case OVWizardState::NativeCredentials:
    case OVWizardState::WebLogin:
      buttonPanel_ = OVButtonPanel{};
      buttonPanel_.backShown = true;
      buttonPanel_.backEnabled = true;
      buttonPanel_.nextTitle = "Register";
      buttonPanel_.nextEnabled = ovu_credentialsNextEnabled(authMethod_, passwordPage_);
      break;
    case OVWizardState::Registered:
      buttonPanel_.shown = false;
      break;
  }
}

void OVRegistrationWizard::prepareServerUsernamePage() {
  serverUsernamePage_.hidden = hiddenState();
  if (username_ && !username_->empty()) serverUsernamePage_.usernameText = *username_;
  const std::optional<std::string> server = serverAddressForPages();
  if (server && !server->empty()) serverUsernamePage_.serverAddressText = *server;
  // The page only ever hides the field here; only the manager's asking for a server shows it.
  if (!enableServerAddressField()) serverUsernamePage_.serverFieldShown = false;
  serverUsernamePage_.focus = OVServerUsernamePage::UsernameField;
}

void OVRegistrationWizard::resetUsernamePage() {
  usernamePage_.registered = registered_;
  const std::optional<std::string> server = serverAddressForPages();
  if (registered_) {
    if (server && !server->empty()) {
      setServerLine(usernamePage_.registeredServerLine, OVUsernamePage::kCheckinServerCaption,
                    server);
    }
    return;
  }
  // Remembered for the pages only: the page shows the name whether or not it was written.
  (void)defaults_.setObject(kOVRegisteredUserNameKey, OVPlistValue(username_.value_or("")));
  if (username_ && !username_->empty()) {
    usernamePage_.usernameLine = OVUsernamePage::line(OVUsernamePage::kUsernameCaption, username_);
  }
  setServerLine(usernamePage_.serverLine, OVUsernamePage::kServerCaption, server);
}

void OVRegistrationWizard::setServerLine(std::string& line, const char* caption,
                                         const std::optional<std::string>& value) {
  // Remembered for the About window only: the line shows the server either way.
  (void)defaults_.setObject(kOVServerNameKey, OVPlistValue(value.value_or("")));
  line = OVUsernamePage::line(caption, value);
}

void OVRegistrationWizard::showContinueRegistrationError(const std::string& text) {
  passwordPage_.showBusy(false);
  passwordPage_.message = OVPageMessage{OVPageMessage::Error, text};
  passwordPage_.fieldsEnabled = true;
  enableBackAndNext(true, true);
}

void OVRegistrationWizard::enableBackAndNext(bool back, bool next) {
  buttonPanel_.backEnabled = back;
  buttonPanel_.nextEnabled = next;
  changed(state_);
}

void OVRegistrationWizard::changed(OVWizardState oldState) {
  environment_.surfaces->pagesChanged(state_, oldState);
}

bool OVRegistrationWizard::enableServerAddressField() const {
  return enrolment_ && enrolment_->currentRegistrationState() != OVRegistrationState::NeedsUsername;
}

bool OVRegistrationWizard::hiddenState() const {
  return enrolment_ && enrolment_->isSilentRegistration();
}

std::optional<std::string> OVRegistrationWizard::serverAddressForPages() const {
  if (registered_) return environment_.deviceSetup->server();
  return serverAddress_;
}

OVPasswordFieldLayout OVRegistrationWizard::authenticationMethodForPasswordPage() const {
  return ovu_passwordFieldLayout(enrolment_ ? enrolment_->currentAuthInfo() : std::nullopt);
}

void OVRegistrationWizard::doNext() {
  if (!enrolment_) return;
  if (state_ == OVWizardState::ServerAndUsername) {
    serverAddress_ = serverUsernamePage_.serverAddress();
    username_ = serverUsernamePage_.username();
    credentialsWithdrawn_ = false;
    messageSpinnerPage_.showBusy(true);
    changed(state_);
    enrolment_->updateUsernameAndServerAddress(*username_, serverAddress_);
  } else if (state_ == OVWizardState::NativeCredentials) {
    passwordPage_.fieldsEnabled = false;
    password_ = passwordPage_.password();
    pin_ = passwordPage_.pin();
    passwordPage_.message.reset();
    passwordPage_.showBusy(true);
    enableBackAndNext(false, false);
    // Register always starts an attempt: after a refusal or a lost connection the user may try
    // the same password again, and the manager, seeing no change, would otherwise do nothing
    // while the spinner turns. Its one-step gate keeps a second press from sending twice.
    enrolment_->updateAuthData(password_.value_or(""), pin_, true);
  }
}

void OVRegistrationWizard::goBack() {
  if (!ovu_asksForCredentials(state_)) return;
  password_.reset();
  pin_.clear();
  credentialsWithdrawn_ = true;
  if (enrolment_) enrolment_->updateAuthData("", "", false);
  passwordPage_.reset();
  setState(OVWizardState::ServerAndUsername);
}

void OVRegistrationWizard::serverUsernameTextDidChange() {
  messageSpinnerPage_.message.reset();
  buttonPanel_.nextEnabled = !serverUsernamePage_.username().empty();
  changed(state_);
}

void OVRegistrationWizard::passwordTextDidChange() {
  passwordPage_.message.reset();
  buttonPanel_.nextEnabled = ovu_credentialsNextEnabled(authMethod_, passwordPage_);
  changed(state_);
}

void OVRegistrationWizard::eulaButtonClicked(const std::string& buttonIdentifier) {
  if (buttonIdentifier != OVEulaPage::kAgreeButton) return;
  // Unwritten, the licence shows again at the next start: the agreement itself stands.
  if (eulaPage_.dontShowAgain) (void)defaults_.setObject(kDontShowEULAKey, OVPlistValue(true));
  eulaPage_.shown = false;
  changed(state_);
}

bool OVRegistrationWizard::decideWebLoginNavigation(const std::string& url) {
  // The callback's query carries the one-time token: the console gets the place only.
  ovu_consoleLog(ovu_format("WebView URL: %@", ovu_URLForLog(url)));
  const std::optional<OVWebLoginCallback> callback = OVWebLoginCallback::parse(url);
  if (!callback) return true;
  if (callback->uid) username_ = callback->uid;
  passwordPage_.message.reset();
  passwordPage_.showBusy(true);
  changed(state_);
  if (enrolment_) {
    enrolment_->updateUsername(callback->uid.value_or(""), callback->token.value_or(""), "");
  }
  return false;
}

void OVRegistrationWizard::requestTermsOfService() {
  // Both the credentials state and error 602 ask for the terms; one request (and one sheet) at
  // a time.
  if (termsInProgress_ || !enrolment_) return;
  const auto [url, token] = enrolment_->tosInfo();
  termsInProgress_ = true;
  const std::string urlText = url.value_or("");
  OVLog::log(OVLogLevelDebug, "send TOS url:%@", ovu_URLForLog(urlText));
  std::weak_ptr<OVRegistrationWizard> weak = weak_from_this();
  const uint64_t generation = generation_;
  auto executor = environment_.executor;
  termsTask_ = environment_.termsTransport->dataTask(
      OVTermsOfService::request(urlText, token.value_or("")),
      [weak, generation, executor, urlText](OVHTTPTaskResult result) {
        executor->async([weak, generation, urlText, result = std::move(result)] {
          if (auto wizard = weak.lock()) wizard->termsAnswered(generation, result, urlText);
        });
      });
}

void OVRegistrationWizard::termsAnswered(uint64_t generation, const OVHTTPTaskResult& result,
                                         const std::string& url) {
  if (generation != generation_) return;
  termsTask_.reset();
  passwordPage_.showBusy(false);
  const OVTermsOfService::Answer answer = OVTermsOfService::check(result);
  if (!answer.termsHTML) {
    termsInProgress_ = false;
    // The token never reaches the log; the URL only as its place.
    const std::string place = ovu_URLForLog(url);
    switch (answer.kind) {
      case OVTermsOfService::Answer::TransportError:
        OVLog::log(OVLogLevelError, "TOS error from url session (url=%@): %@", place,
                   *result.error);
        break;
      case OVTermsOfService::Answer::StatusError:
        OVLog::log(OVLogLevelError, "TOS response error (%@) from url session (url=%@)",
                   result.response ? result.response->statusCode : 0L, place);
        break;
      case OVTermsOfService::Answer::ServerError:
        OVLog::log(OVLogLevelError, "TOS error from server (url=%@): %@", place,
                   answer.serverMessage);
        break;
      default:
        OVLog::log(OVLogLevelError, "TOS answer without terms (url=%@): %@", place, answer.failure);
        break;
    }
    enableBackAndNext(true, true);
    return;
  }
  changed(state_);
  std::weak_ptr<OVRegistrationWizard> weak = weak_from_this();
  auto executor = environment_.executor;
  environment_.surfaces->presentTermsOfService(*answer.termsHTML,
                                               [weak, generation, executor](bool accepted) {
                                                 executor->async([weak, generation, accepted] {
                                                   if (auto wizard = weak.lock())
                                                     wizard->termsDecided(generation, accepted);
                                                 });
                                               });
}

void OVRegistrationWizard::termsDecided(uint64_t generation, bool accepted) {
  if (generation != generation_ || !termsInProgress_) return;
  termsInProgress_ = false;
  OVLog::log(OVLogLevelDebug, "TOS is %@", accepted ? "accepted" : "declined");
  tosAccepted_ = accepted;
  if (accepted) {
    passwordPage_.message.reset();
    passwordPage_.showBusy(true);
    changed(state_);
    enrolment_->setTosAccepted(true);
  } else {
    enableBackAndNext(true, true);
    reset();
    messageSpinnerPage_.message = OVPageMessage{OVPageMessage::Info, kOVTermsDeclinedText};
    changed(state_);
  }
}

void OVRegistrationWizard::reloadAppStorePage() { showAppStoreWebPage(); }

void OVRegistrationWizard::showAppStoreWebPage() {
  if (state_ != OVWizardState::Registered) return;
  const std::string url = defaults_.stringForKey(kOVAppStorePageURLKey).value_or("");
  // The page gets the client certificate: only an https page is shown, and only with a
  // certificate to present. That is known before the surfaces are asked, as they would load the
  // web engine, the largest part of Tidewell's memory, for a page they then could not show. The
  // key store is looked at first: reading the URL loads libcurl, whose TLS libraries then stay
  // mapped, and without a certificate no page is shown whatever the URL.
  if (url.empty()) {
    environment_.surfaces->removeAppStorePage();
    return;
  }
  if (!OVAppStoreCertificate::availableInKeyStore(settings_.keyStoreFolder)) {
    OVLog::log(OVLogLevelInfo, "App store page %@ not shown: no app store certificate",
               ovu_URLForLog(url));
    environment_.surfaces->removeAppStorePage();
    return;
  }
  if (!ovu_isHTTPSURL(url)) {
    environment_.surfaces->removeAppStorePage();
    return;
  }
  environment_.surfaces->showAppStorePage(url);
}

void OVRegistrationWizard::registrationChanged() {
  if (state_ != OVWizardState::Registered) return;
  OVLog::log(OVLogLevelWarning, "Detected registration file deleted!");
  if (!environment_.deviceSetup->checkRegistration()) {
    reset();
    return;
  }
  // The record was replaced by a new file: watch that one, or its later deletion goes unseen.
  environment_.deviceSetup->monitorRegistration();
}

void OVRegistrationWizard::retireFinished(const std::optional<OVError>& error) {
  if (error) {
    OVLog::log(OVLogLevelError, "Retire error: %@", *error);
    return;
  }
  // A retire the server refused with 401 ends without error but leaves the registration.
  if (environment_.deviceSetup->checkRegistration()) {
    OVLog::log(OVLogLevelWarning, "Retire ended with the device still registered");
    return;
  }
  // The registration file's deletion may have reset the wizard already; a second reset would
  // only make another manager.
  if (state_ == OVWizardState::Registered) reset();
}

void OVRegistrationWizard::userDefaultsChanged() {
  const std::string url = defaults_.stringForKey(kOVAppStorePageURLKey).value_or("");
  if (url == appStorePageURL_) return;
  appStorePageURL_ = url;
  showAppStoreWebPage();
}

void OVRegistrationWizard::reset() {
  OVLog::log(OVLogLevelDebug, "The registration wizard starts over");
  environment_.deviceSetup->stopMonitoringRegistration();
  dropEnrolment();
  password_ = std::string();
  username_ = std::string();
  tosAccepted_ = false;
  registered_ = false;
  makeEnrolment();
  serverAddress_ = presetServerAddress();
  if (enrolment_) enrolment_->updateURLwithServer(serverAddress_);
  passwordPage_.reset();
  serverUsernamePage_.reset();
  resetUsernamePage();
  setState(OVWizardState::ServerAndUsername);
}
