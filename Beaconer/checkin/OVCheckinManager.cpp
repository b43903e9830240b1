#include "Beaconer/checkin/OVCheckinManager.h"

#include <openssl/x509.h>

#include <cerrno>
#include <mutex>

#include "Beaconer/checkin/OVCheckinQueue.h"
#include "foundation/base/OVErrorCodes.h"
#include "foundation/base/OVProtocolNumbers.h"
#include "foundation/concurrency/OVGroup.h"
#include "foundation/crypto/OVUUID.h"
#include "foundation/jobs/OVRetire.h"
#include "foundation/log/OVLog.h"
#include "foundation/net/OVHTTPSession.h"
#include "foundation/storage/OVAPNSToken.h"
#include "protocol/configurations/ConfigurationsRoot.h"

namespace {

// What the completion of one exchange leaves for the waiting conversation.
struct ExchangeOutcome {
  std::mutex mutex;
  std::shared_ptr<const ovpb::Message> response;
  std::optional<OVError> error;
};

std::string identityDescription(const std::shared_ptr<OVLSecIdentity>& identity) {
  if (!identity || !identity->isConfigured()) return "(null)";
  char subject[256] = {};
  X509_NAME_oneline(X509_get_subject_name(identity->certificate()), subject, sizeof subject);
  return subject;
}

bool carriesConfigurations(const MacOSCheckinResponse& response) {
  return response.hasMacOsagentConfiguration() || response.hasScriptManagementConfiguration() ||
         !response.agentScriptConfiguration().empty() ||
         !response.configurationsRemoved().empty() || !response.otherConfigurations().empty();
}

bool isIdle(const MacOSCheckinResponse& response) {
  if (!response.hasCommandRequest()) return false;
  const std::optional<OVCommandType> type =
      ovu_commandType(response.commandRequest()->command()->type());
  if (!type) return false;
  switch (*type) {
    case OVCommandType::Idle:
      return true;
    case OVCommandType::Inventory:
    case OVCommandType::InstallApplication:
    case OVCommandType::Unregister:
    case OVCommandType::PushToken:
    case OVCommandType::ApplicationStatus:
      return false;
  }
  return false;
}

// Whether a command of this type ends the conversation: the device is retired once the server
// has its acknowledgement.
bool endsTheConversation(int32_t number) {
  const std::optional<OVCommandType> type = ovu_commandType(number);
  if (!type) return false;
  switch (*type) {
    case OVCommandType::Unregister:
      return true;
    case OVCommandType::Idle:
    case OVCommandType::Inventory:
    case OVCommandType::PushToken:
    case OVCommandType::InstallApplication:
    case OVCommandType::ApplicationStatus:
      return false;
  }
  return false;
}

bool isUnauthorized(const OVError& error) {
  return error.underlying && error.underlying->domain == kOVHTTPErrorDomain &&
         error.underlying->code == kOVHTTPStatusUnauthorized;
}

std::string joinedMessages(const std::vector<std::string>& messages) {
  std::string joined;
  for (const std::string& message : messages) {
    if (!joined.empty()) joined += "; ";
    joined += message;
  }
  return joined;
}

}  // namespace

std::shared_ptr<OVCheckinManager> OVCheckinManager::initWithDeviceInfo(
    std::shared_ptr<const OVDevice> deviceInfo, const OVSharedSettings& settings,
    Services services) {
  auto manager = std::make_shared<OVCheckinManager>(ConstructionKey(), std::move(deviceInfo),
                                                    settings, std::move(services));
  const std::shared_ptr<OVRegistrationModel>& model = manager->registrationModel_;
  if (!model) {
    OVLog::log(OVLogLevelError, "registration.plist file doesn't exist");
    return nullptr;
  }
  // The identity is decoded, and handed to the session, by the first exchange: a launch with
  // nothing due never needs it.
  if (!model->hasCheckinURLAndIdentity()) {
    OVLog::log(OVLogLevelError,
               "registration.plist not valid: checkin URL is %@, identityref is %@",
               model->checkinURL() ? model->checkinURL()->absoluteString() : "(null)",
               identityDescription(model->identity()));
    return nullptr;
  }
  manager->checkinPolicy_ =
      OVCheckinPolicy::initFromFile(settings, manager->services_.certificateWrapper);
  if (!manager->checkinPolicy_) {
    manager->checkinPolicy_ =
        OVCheckinPolicy::init(settings, manager->services_.certificateWrapper);
  }
  manager->configurationHandler_ =
      std::make_unique<OVConfigurationHandler>(manager->checkinPolicy_, manager->settings_);
  manager->packageLedger_ = std::make_shared<OVPackageLedger>(settings);
  OVCommandContext commands{
      .settings = settings,
      .ledger = manager->packageLedger_,
      .notifications = std::make_shared<OVPackageNotifications>(manager->services_.signalEmitter),
      .downloads = std::make_shared<OVDownloadManager>(OVDownloadManager::Options::fromSettings(
          settings,
          [device = manager->deviceInfo()] {
            return device ? device->userAgent() : std::string();
          })),
      .notes = std::make_shared<OVPackageNotes>(settings)};
  // The serial number costs a keyed hash, which only a launch that reports a result needs.
  manager->commandHandler_ = std::make_unique<OVCommandHandler>(
      [device = manager->deviceInfo()]() -> std::string {
        return device ? device->deviceIdentifier().value_or("") : "";
      },
      std::move(commands));
  manager->scriptManager_ = std::make_unique<OVScriptManager>(
      manager->session(), manager->checkinPolicy_, manager->settings_);
  manager->configurationHandler_->setAgentScriptStep(
      [scripts = manager->scriptManager_.get()](const MacOSCheckinResponse& response,
                                                OVConfigurationStatusReport& report) {
        scripts->downloadAvailableScripts(report, response);
        // Written whole by rename, so a failed save leaves the previous registry. The failure
        // is logged, and no hash is stored until a save succeeds (updateHash), so that the
        // server sends these scripts again.
        (void)scripts->save();
      });
  return manager;
}

OVCheckinManager::OVCheckinManager(ConstructionKey, std::shared_ptr<const OVDevice> deviceInfo,
                                   const OVSharedSettings& settings, Services services)
    : OVProtobufClient(deviceInfo,
                       services.transport
                           ? services.transport
                           : std::make_shared<OVHTTPSession>(
                                 OVHTTPSession::Configuration::defaultConfiguration(settings))),
      settings_(settings),
      services_(std::move(services)),
      registrationModel_(OVRegistrationModel::initFromFile(settings)) {}

std::shared_ptr<const MacOSCheckinResponse> OVCheckinManager::sendCheckinRequest(
    const std::shared_ptr<const ConfigurationStatusInformation>& configurationStatus,
    const std::shared_ptr<const CommandResult>& commandResult, OVError* error) {
  MacOSCheckinRequest_Builder builder = MacOSCheckinRequest::builder();
  builder.setDeviceDetails(deviceRegistrationDetail())
      .setCheckinHash(checkinPolicy_->checkinHashToSend().value_or(""));
  if (configurationStatus) builder.setConfigurationInformation(configurationStatus);
  if (commandResult) {
    CommandResult_Builder result = commandResult->toBuilder();
    result.setForceReportCommands(!isForcedByServer_);
    builder.setCommandResult(result.build());
  }
  const std::shared_ptr<const MacOSCheckinRequest> request = builder.build();

  OVError failure;
  auto response = std::static_pointer_cast<const MacOSCheckinResponse>(
      exchange(registrationModel_->checkinURL()->absoluteString(), *request,
               &MacOSCheckinResponse::messageClassInfo(), &failure));
  if (response) {
    OVLog::log(OVLogLevelDebug, "Checkin request with status %@", response->status());
    return response;
  }
  OVLog::log(OVLogLevelError, "Checkin request Error %@", failure);
  ovu_setError(error, kOVProtocolErrorDomain, kOVProtocolErrorUnexpectedAnswer, failure.description,
               std::make_shared<OVError>(failure));
  return nullptr;
}

std::shared_ptr<const ovpb::Message> OVCheckinManager::exchange(
    const std::string& url, const ovpb::Message& request, const ovpb::MessageClass* responseClass,
    OVError* failure) {
  std::call_once(identityPrepared_, [this] {
    std::shared_ptr<OVLSecIdentity> identity = registrationModel_->identity();
    identityUsable_ = identity && identity->isConfigured();
    setIdentityRef(std::move(identity));
  });
  if (!identityUsable_) {
    // Without it the server would refuse the connection; it is not contacted at all.
    if (failure != nullptr) {
      *failure = OVError{kOVCryptoErrorDomain, kOVCryptoErrorIdentity,
                         "the client identity cannot be used", nullptr};
    }
    return nullptr;
  }
  auto outcome = std::make_shared<ExchangeOutcome>();
  OVGroup group;
  std::shared_ptr<OVGroupEntry> entry = group.enterScoped();
  std::shared_ptr<OVHTTPTask> task = sendRequest(
      buildRequest(url, userAgent(), &request), responseClass,
      ConfigurationsRoot::extensionRegistry(),
      [outcome, entry](const OVHTTPURLResponse&, std::shared_ptr<const ovpb::Message> message) {
        {
          std::lock_guard lock(outcome->mutex);
          outcome->response = std::move(message);
        }
        entry->leave();
      },
      [outcome, entry](const OVError& error) {
        {
          std::lock_guard lock(outcome->mutex);
          outcome->error = error;
        }
        entry->leave();
      });
  entry.reset();
  // Cancelling completes the exchange at once; whatever it reports, it failed by taking too long.
  if (!group.waitFor(exchangeLimit_)) {
    task->cancel();
    group.waitFor(kCancelGrace);
    std::lock_guard lock(outcome->mutex);
    if (!outcome->response) {
      outcome->error = OVError{kOVTransportErrorDomain, kOVTransportErrorTimedOut,
                               "the exchange did not complete in time", nullptr};
    }
  }

  std::lock_guard lock(outcome->mutex);
  // Moved out: the completion that filled it may outlive the exchange, and an answer may carry a
  // command of thousands of packages.
  if (outcome->response) return std::move(outcome->response);
  if (failure != nullptr) {
    *failure = outcome->error.value_or(
        OVError{kOVTransportErrorDomain, kOVTransportErrorNoResponse, "no response", nullptr});
  }
  return nullptr;
}

void OVCheckinManager::updateHash(const MacOSCheckinResponse& response) {
  if (!scriptManager_->registrySaved()) {
    // The hash would tell the server that the device holds the scripts that scripts.plist
    // lacks, and they would never come again; the previous hash makes the server send them.
    OVLog::log(OVLogLevelError,
               "The check-in hash is not stored: the scripts the device took in are not saved");
    return;
  }
  OVError error;
  if (!checkinPolicy_->takeHashFromCheckinResponse(response, &error)) {
    OVLog::log(OVLogLevelError, "sendCheckinRequest: can't update a hash from checkin response: %@",
               error.description);
  }
}

void OVCheckinManager::savePolicy() {
  if (!checkinPolicy_->hasUnsavedChanges()) return;
  OVError error;
  if (!checkinPolicy_->save(&error)) {
    OVLog::log(OVLogLevelError,
               "The check-in policy is not saved at the end of the conversation: %@", error);
  }
}

void OVCheckinManager::endConversation(const OVError* failure) {
  checkinPolicy_->setLastConversationEnd(
      std::chrono::system_clock::now(),
      failure != nullptr ? std::optional<std::string>(failure->description) : std::nullopt);
  savePolicy();
}

bool OVCheckinManager::shouldUpdateApnsToken() const {
  std::shared_ptr<OVAPNSToken> token = OVAPNSToken::initFromURL(OVAPNSToken::fileURL(settings_));
  if (!token) {
    OVLog::log(OVLogLevelWarning, "Beaconer could not load APNS token");
    return false;
  }
  // A record without a token has nothing to send, whatever it last sent.
  return token->current() && !token->current()->empty() && token->current() != token->lastSent();
}

std::shared_ptr<const CommandResult> OVCheckinManager::updateApnsCommandResultWithToken(
    const std::string& token) const {
  CommandResult_Builder builder = ovu_commandResultBuilder(
      kOVCommandTypePushToken, ovu_newUUIDString(), true, commandHandler_->serialNumber());
  const std::shared_ptr<const OVDevice>& device = deviceInfo();
  builder.setExtension(
      ApnsUpdateResult::result(),
      ApnsUpdateResult::builder()
          .setApnsDeviceToken(token)
          .setClientAppBundleId(device ? device->clientAppBundleId().value_or("") : std::string())
          .build());
  return builder.build();
}

void OVCheckinManager::sendApnsTokenIfNeeded() {
  const std::filesystem::path file = OVAPNSToken::fileURL(settings_);
  OVError readError;
  std::shared_ptr<OVAPNSToken> token =
      file.empty() ? nullptr : OVAPNSToken::initFromURL(file, &readError);
  if (!token) {
    // No push service on Linux gives Tidewell a token, so no record is the usual state, not a
    // fault; a record that cannot be read is one (and its reading said why).
    const bool none = file.empty() || (readError.underlying &&
                                       readError.underlying->domain == kOVPOSIXErrorDomain &&
                                       readError.underlying->code == ENOENT);
    if (none) {
      OVLog::log(OVLogLevelDebug, "No push token has been received: none to send");
    } else {
      OVLog::log(OVLogLevelError, "The APNS token was not saved");
    }
    return;
  }
  if (!shouldUpdateApnsToken()) return;

  OVLog::log(OVLogLevelInfo, "Sending an APNS token");
  const std::string current = token->current().value_or("");
  std::shared_ptr<const MacOSCheckinResponse> response =
      sendCheckinRequest(nullptr, updateApnsCommandResultWithToken(current), nullptr);
  if (!response || response->status() != kOVResponseStatusSuccess || !isIdle(*response)) {
    OVLog::log(OVLogLevelError, "Failed to send APNS token");
    return;
  }
  token->setLastSent(current);
  OVError error;
  if (!token->saveToURL(file, &error)) {
    OVLog::log(OVLogLevelError, "Failed to send APNS token: %@", error);
    return;
  }
  OVLog::log(OVLogLevelInfo, "The APNS token was handled by server successfully");
  // Nothing else of this answer is acted on, so its hash stands only when it carried nothing
  // else.
  if (!carriesConfigurations(*response)) updateHash(*response);
}

void OVCheckinManager::retireDevice() {
  if (services_.jobControl) {
    retire(settings_, *services_.jobControl);
  } else {
    retire(settings_);
  }
}

void OVCheckinManager::acknowledgeUnregister(const Command& command) {
  OVLog::log(OVLogLevelInfo,
             "The Unregister command has been received. Send an ack to the server and retire the "
             "device");
  std::shared_ptr<const MacOSCheckinResponse> response =
      sendCheckinRequest(nullptr,
                         commandHandler_->prepareImmediateCommandResult(
                             true, kOVCommandTypeUnregister, command.commandUuid()),
                         nullptr);
  if (response && response->status() == kOVResponseStatusSuccess && isIdle(*response)) {
    OVLog::log(OVLogLevelInfo, "The Unregister command ack was handled by server successfully");
  } else {
    OVLog::log(OVLogLevelError, "The server response for Unregister command ack is not IDLE");
  }
}

bool OVCheckinManager::performCheckIn(bool force, bool onTime, bool sendCommands, OVError* error) {
  sendApnsTokenIfNeeded();

  // Before any work of this conversation starts, so that only what earlier launches left
  // behind is given up; before the first result is chosen, so that the report of what an
  // earlier launch left on its way goes with the first request.
  commandHandler_->expireStalledPackages(runnerAnswerLimit_);
  std::shared_ptr<const CommandResult> pendingResult = commandHandler_->prepareCommandResult();
  std::shared_ptr<const ConfigurationStatusInformation> pendingStatus;
  if (sendCommands && !force && !onTime && !pendingResult) {
    OVLog::log(OVLogLevelDebug, "performCheckIn: there are no command results to send");
    savePolicy();
    return true;
  }

  for (;;) {
    OVCheckinQueue queue;
    for (;;) {
      OVError exchangeError;
      std::shared_ptr<const MacOSCheckinResponse> response =
          sendCheckinRequest(pendingStatus, pendingResult, &exchangeError);
      if (!response) return endAfterFailedExchange(queue, exchangeError, error);
      if (std::optional<bool> ended = endOnStatus(queue, *response, error)) return *ended;

      // Both pending items have been delivered.
      if (pendingResult) commandHandler_->resultDelivered();
      pendingResult = nullptr;
      pendingStatus = nullptr;
      if (response->hasCommandRequest()) {
        const Command& command = *response->commandRequest()->command();
        if (endsTheConversation(command.type())) {
          acknowledgeUnregister(command);
          queue.cancel();
          OVLog::log(OVLogLevelInfo, "Retire the device!!!");
          retireDevice();
          return true;
        }
        pendingResult = answerCommand(std::move(response), queue, error);
      } else {
        pendingStatus = configurationHandler_->handleConfigurationFromResponse(*response, force);
        updateHash(*response);
      }

      if (!pendingResult && !pendingStatus) break;
    }
    endConversation(nullptr);
    queue.finish(queuedWorkLimit_);
    // Every failure reported before the exchanges ended, so what remains is what the queued
    // work found on its way to the runner: the server hears of it in this conversation rather
    // than at the next launch, which may be hours away.
    if (!commandHandler_->hasWaitingRefusals()) return true;
    pendingResult = commandHandler_->prepareCommandResult();
    if (!pendingResult) return true;
  }
}

bool OVCheckinManager::endAfterFailedExchange(OVCheckinQueue& queue, const OVError& exchangeError,
                                              OVError* error) {
  if (error != nullptr) *error = exchangeError;
  if (isUnauthorized(exchangeError)) {
    queue.cancel();
    retireDevice();
  } else {
    endConversation(&exchangeError);
    queue.finish(queuedWorkLimit_);
  }
  return false;
}

std::optional<bool> OVCheckinManager::endOnStatus(OVCheckinQueue& queue,
                                                  const MacOSCheckinResponse& response,
                                                  OVError* error) {
  const int32_t status = response.status();
  if (status == kOVResponseStatusRetired) {
    OVLog::log(OVLogLevelError, "Retired received when doing device checkin");
    queue.cancel();
    retireDevice();
    return true;
  }
  if (status != kOVResponseStatusSuccess) {
    const std::string messages = joinedMessages(response.errorMessage());
    OVLog::log(OVLogLevelError, "Unexpected status (%@) when doing device checkin: %@", status,
               messages);
    OVError unexpected;
    ovu_setError(&unexpected, kOVProtocolErrorDomain, kOVProtocolErrorUnexpectedAnswer, messages);
    if (error != nullptr) *error = unexpected;
    endConversation(&unexpected);
    queue.finish(queuedWorkLimit_);
    return false;
  }
  return std::nullopt;
}

std::shared_ptr<const CommandResult> OVCheckinManager::answerCommand(
    std::shared_ptr<const MacOSCheckinResponse> response, OVCheckinQueue& queue, OVError* error) {
  // Copied: any message of the answer would keep the whole of its parse.
  const int32_t type = response->commandRequest()->command()->type();
  const std::string uuid = response->commandRequest()->command()->commandUuid();
  // A command answer's configurations are not handled; keeping the previous hash makes the
  // server send them again.
  if (carriesConfigurations(*response)) {
    OVLog::log(OVLogLevelInfo,
               "The answer carries a command and configurations; the configurations wait for "
               "the next answer");
  } else {
    updateHash(*response);
  }
  if (std::optional<OVImmediateCommandResult> immediate =
          commandHandler_->prepareImmediateResultFromResponse(response)) {
    if (immediate->work) queue.async(type, std::move(immediate->work));
    return immediate->result;
  }
  if (!commandHandler_->handleCommandFromResponse(*response, error)) {
    OVLog::log(OVLogLevelError,
               "Prepare an error response for the command with type %@ and UUID %@", type, uuid);
    return commandHandler_->prepareErrorCommandResultFromResponse(*response);
  }
  return commandHandler_->prepareCommandResult();
}
